/*
 * Appends one compression step to what a data set already records: earlier values are read, joined
 * with the new one and written back. Ratios and methods are backslash-separated lists matched by
 * position, so the method list is built after the ratio list and measured against it. The first
 * write that fails stops the later ones, but those already made stay in the item.
 */
#include "dicom/objects/codecs/LossyCompressionMarks.h"

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>
#include <cstdio>

namespace LossyCompressionMarks {

namespace {

size_t countBackslashes(const std::string &text)
{
    return size_t(std::count(text.begin(), text.end(), '\\'));
}

} // namespace

std::string ratioText(double ratio)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.5G", ratio);
    return buffer;
}

OFCondition record(DcmItem *item, const std::string &description, const std::string &ratio, const char *method)
{
    std::string fullDescription = description;
    OFString oldDescription;
    if (item->findAndGetOFStringArray(DCM_DerivationDescription, oldDescription).good() && !oldDescription.empty()) {
        fullDescription += " [" + std::string(oldDescription.c_str()) + "]";
        // The attribute holds at most 1024 characters: 1020 are kept, and the four of "...]" fill
        // it up and close the bracket again.
        if (fullDescription.size() > 1024)
            fullDescription = fullDescription.substr(0, 1020) + "...]";
    }
    OFCondition result = item->putAndInsertString(DCM_DerivationDescription, fullDescription.c_str());
    if (result.good())
        result = DcmCodec::insertCodeSequence(item, DCM_DerivationCodeSequence, "DCM", "113040", "LossyCompression");
    if (result.good())
        result = item->putAndInsertString(DCM_LossyImageCompression, "01");

    std::string ratios = ratio;
    OFString oldRatios;
    if (item->findAndGetOFStringArray(DCM_LossyImageCompressionRatio, oldRatios).good() && !oldRatios.empty())
        ratios = std::string(oldRatios.c_str()) + "\\" + ratio;
    if (result.good())
        result = item->putAndInsertString(DCM_LossyImageCompressionRatio, ratios.c_str());

    std::string methods;
    OFString oldMethods;
    if (item->findAndGetOFStringArray(DCM_LossyImageCompressionMethod, oldMethods).good() && !oldMethods.empty())
        methods = std::string(oldMethods.c_str()) + "\\";
    // Earlier ratios may have no method beside them. With ratios "10\20\30" and no earlier method,
    // two backslashes go in first, so the new method becomes the third value, level with its
    // ratio.
    while (countBackslashes(methods) < countBackslashes(ratios))
        methods += "\\";
    methods += method;
    if (result.good())
        result = item->putAndInsertString(DCM_LossyImageCompressionMethod, methods.c_str());
    return result;
}

} // namespace LossyCompressionMarks
