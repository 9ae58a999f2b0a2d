/*
 * Converts text by walking the data set depth first, with the character set in force handed down
 * from item to item. The set is passed by value, so an item's own declaration reaches its nested
 * items but not its siblings. Values in pure ASCII stay untouched; others are decoded and stored
 * again as UTF-8. Items that declare a set are relabelled on the way, and the entry function
 * labels the top level when it had no declaration.
 */
#include "dicom/objects/DatasetUtf8.h"

#include "dicom/objects/CharacterSetConversion.h"

#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

namespace {

const char *const kUtf8 = "ISO_IR 192";

// The delimiters that end an ISO 2022 code extension inside a value of the
// representation; null for representations whose text is not affected by
// the character set.
const char *delimitersOf(DcmEVR vr)
{
    switch (vr) {
    case EVR_PN:
        return "\\=^";
    case EVR_SH:
    case EVR_LO:
    case EVR_UC:
        return "\\";
    case EVR_ST:
    case EVR_LT:
    case EVR_UT:
        // Empty is not null here: the text is still converted, but as one piece, because a
        // backslash is an ordinary character in these representations.
        return "";
    default:
        return nullptr;
    }
}

bool isPlainAscii(const char *raw, Uint32 length)
{
    for (Uint32 i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        // ESC (0x1B) counts as non-ASCII because ISO 2022 text can consist of 7-bit bytes only,
        // such as Japanese after ESC $ B.
        if (byte >= 0x80 || byte == 0x1B)
            return false;
    }
    return true;
}

// True when the item (or one nested in it) held non-ASCII text.
bool convertItem(DcmItem &item, QString characterSet)
{
    OFString own;
    const bool declared = item.findAndGetOFStringArray(DCM_SpecificCharacterSet, own, OFFalse).good();
    if (declared)
        characterSet = QString::fromLatin1(own.c_str());
    bool converted = false;
    for (unsigned long index = 0; index < item.card(); ++index) {
        DcmElement *element = item.getElement(index);
        if (auto *sequence = dynamic_cast<DcmSequenceOfItems *>(element)) {
            // The recursive call stands left of the ||, so later items are still converted once
            // one has returned true.
            for (unsigned long n = 0; n < sequence->card(); ++n)
                converted = convertItem(*sequence->getItem(n), characterSet) || converted;
            continue;
        }
        const char *delimiters = delimitersOf(element->ident());
        char *raw = nullptr;
        if (!delimiters || element->getString(raw).bad() || !raw)
            continue;
        const Uint32 length = element->getLength();
        if (isPlainAscii(raw, length))
            continue;
        const QByteArray utf8 =
            decodeDicomString(raw, int(length), characterSet, QString::fromLatin1(delimiters)).toUtf8();
        // The length can grow: the ISO_IR 100 byte E9 becomes the two bytes C3 A9.
        element->putString(utf8.constData(), Uint32(utf8.size()));
        converted = true;
    }
    if (declared && characterSet != QLatin1String(kUtf8))
        item.putAndInsertString(DCM_SpecificCharacterSet, kUtf8);
    return converted;
}

} // namespace

void convertDatasetToUtf8(DcmItem &dataset)
{
    const bool declared = dataset.tagExists(DCM_SpecificCharacterSet, OFFalse);
    // Text converted only inside a nested item counts too, so the top level then gets the label as
    // well.
    if (convertItem(dataset, QString()) && !declared)
        dataset.putAndInsertString(DCM_SpecificCharacterSet, kUtf8);
}
