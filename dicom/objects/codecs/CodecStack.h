#pragma once

#include <dcmtk/config/osconfig.h>

class DcmItem;
class DcmStack;

// The data set or item that holds the pixel data element at the top of a
// codec's object stack; null when the stack holds neither.
DcmItem *itemHoldingPixelData(const DcmStack &objStack);
