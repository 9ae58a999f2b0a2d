#pragma once

class DcmItem;

// Rewrites every text value of the data set (nested items included) whose
// character set is not plain ASCII as UTF-8, decoding it with the character
// set in force for its item (CharacterSetConversion). When anything was
// converted, or a character set was declared, Specific Character Set then
// reads "ISO_IR 192". A data set of ASCII text without a declared set is
// left as it is.
void convertDatasetToUtf8(DcmItem &dataset);
