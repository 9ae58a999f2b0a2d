/*
 * Finds the item around a pixel data element by popping twice from a copy, which leaves the
 * caller's stack as it was.
 */
#include "dicom/objects/codecs/CodecStack.h"

#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcstack.h>

DcmItem *itemHoldingPixelData(const DcmStack &objStack)
{
    DcmStack localStack(objStack);
    (void)localStack.pop(); // the pixel data element
    DcmObject *holder = localStack.pop();
    if (!holder || (holder->ident() != EVR_dataset && holder->ident() != EVR_item))
        return nullptr;
    return static_cast<DcmItem *>(holder);
}
