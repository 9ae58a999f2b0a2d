#pragma once

#include <QString>

// Decodes DICOM text with Qt's codecs: every Specific Character Set that DICOM
// defines, single-valued or with ISO 2022 code extensions switched by escape
// sequences inside the value. It is the fallback for the character sets the
// DICOM toolkit refuses on this platform (glibc's iconv lacks JIS X 0208 and
// JIS X 0212 under the names the toolkit asks for; ISO 8859-15 is unknown to
// the toolkit), so that, for example, Japanese names still decode.
//
// Multi-byte sets are read through their EUC forms (JIS X 0208 and 0212 as
// EUC-JP, KS X 1001 as EUC-KR, GB 2312 as EUC-CN); JIS X 0201 katakana maps
// straight to the half-width forms and JIS X 0201 romaji is read as ASCII.
class Iso2022TextDecoder
{
public:
    // characterSet: the raw (0008,0005) value, values joined by backslashes.
    // False for an unknown term and for bytes the active sets cannot hold (a
    // high byte with no G1 set, an invalid multi-byte code); out is then left
    // unchanged.
    static bool decode(const char *bytes, int length, const QString &characterSet, QString *out);
    // True when every term of the character set is one this decoder knows.
    static bool supports(const QString &characterSet);
    // True when the bytes at position are ESC followed by the sequence (the
    // bytes after ESC, e.g. "$B"), all before length.
    static bool isEscapeSequenceAt(const char *bytes, int position, int length, const char *sequence);
};
