/*
 * Wraps the toolkit's character set converter in two steps: select() fixes the source and target
 * sets, then convert() can be called repeatedly until the next selection.
 */
#include "dicom/objects/DicomCharsetConverter.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcspchrs.h>

DicomCharsetConverter::DicomCharsetConverter() : toolkitConverter(new DcmSpecificCharacterSet) { }

// Defined here because the header only forward-declares the toolkit class, and unique_ptr needs
// the full type to delete it.
DicomCharsetConverter::~DicomCharsetConverter() = default;

bool DicomCharsetConverter::select(const QString &fromCharacterSet, const QString &toCharacterSet)
{
    const QByteArray from = fromCharacterSet.toLatin1();
    const QByteArray to = toCharacterSet.toLatin1();
    // A refused selection also clears an earlier good one, so convert() then returns false.
    selected = toolkitConverter
                   ->selectCharacterSet(OFString(from.constData(), size_t(from.size())),
                                        OFString(to.constData(), size_t(to.size())))
                   .good();
    return selected;
}

bool DicomCharsetConverter::convert(const char *bytes, size_t length, QByteArray *out,
                                    const QByteArray &delimiters) const
{
    if (!selected)
        return false;
    OFString converted;
    const OFString toolkitDelimiters(delimiters.constData(), size_t(delimiters.size()));
    // Null bytes are converted as an empty text. On failure, out keeps its previous content.
    if (toolkitConverter->convertString(bytes ? bytes : "", bytes ? length : 0, converted, toolkitDelimiters).bad())
        return false;
    *out = QByteArray(converted.c_str(), int(converted.length()));
    return true;
}
