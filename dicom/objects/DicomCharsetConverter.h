#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class DcmSpecificCharacterSet;

// One conversion between two DICOM Specific Character Sets, done by the DICOM
// toolkit (over iconv). Built per value: a converter is never shared between
// threads.
class DicomCharsetConverter
{
public:
    DicomCharsetConverter();
    ~DicomCharsetConverter();
    DicomCharsetConverter(const DicomCharsetConverter &) = delete;
    DicomCharsetConverter &operator=(const DicomCharsetConverter &) = delete;

    // Selects the conversion; both texts are raw (0008,0005) values, all
    // values joined by backslashes, handed to the toolkit as Latin-1 bytes.
    // False when the toolkit refuses a term (unknown or not supported here).
    bool select(const QString &fromCharacterSet, const QString &toCharacterSet);
    // Converts bytes with the selected conversion. delimiters separate parts
    // that are encoded independently ("=^" for a person name). False on a
    // byte sequence the target cannot take or the source does not allow.
    bool convert(const char *bytes, size_t length, QByteArray *out, const QByteArray &delimiters = {}) const;
    bool isSelected() const { return selected; }

private:
    std::unique_ptr<DcmSpecificCharacterSet> toolkitConverter;
    bool selected = false;
};
