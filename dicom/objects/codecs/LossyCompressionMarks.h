#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <string>

class DcmItem;

// What a lossy encoder records in the data set it compressed.
namespace LossyCompressionMarks {

// A compression ratio as the attributes hold it ("%.5G").
std::string ratioText(double ratio);

// Records one lossy compression: Derivation Description (this one, then the
// earlier one in brackets), the "Lossy Compression" derivation code, Lossy
// Image Compression "01", and the ratio and method after any earlier ones.
OFCondition record(DcmItem *item, const std::string &description, const std::string &ratio, const char *method);

} // namespace LossyCompressionMarks
