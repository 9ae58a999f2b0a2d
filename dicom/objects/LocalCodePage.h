#pragma once

#include <QByteArray>
#include <QString>

// The "local 8-bit code page" of the DICOM text fallbacks, chosen explicitly
// instead of taken from the process locale (which is often "C" on a server and
// would turn every non-ASCII character into '?').
//
// Decoding never loses a byte: text that is valid UTF-8 (ASCII included) is
// read as UTF-8, anything else as ISO 8859-1, DICOM's most common extended
// repertoire, in which every byte is a character. Encoding writes UTF-8, which
// holds every character and reads back unchanged through decode().
namespace LocalCodePage {
QString decode(const char *bytes, int length);
QString decode(const QByteArray &bytes);
QByteArray encode(const QString &text);
} // namespace LocalCodePage
