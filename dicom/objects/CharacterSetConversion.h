#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class DicomCharsetConverter;

// Conversion of DICOM text between the character set named by a data set's
// Specific Character Set (0008,0005) and Unicode. No operation fails: where a
// value cannot be converted it falls back to the local code page
// (LocalCodePage) or Latin-1, so a value is never lost, only possibly misread.
// Every call builds its own converters: safe on any thread.
//
// characterSet is always the raw (0008,0005) value with all its values joined
// by backslashes, e.g. "\ISO 2022 IR 87" (empty default repertoire, then the
// JIS X 0208 code extension).

// Decodes one raw value. delimiters separate parts of the value that are
// encoded independently: "=^" for a person name, empty for other VRs.
QString decodeDicomString(const char *raw, int length, const QString &characterSet, const QString &delimiters = {});
// The same for a NUL-terminated value.
QString decodeDicomString(const char *raw, const QString &characterSet, const QString &delimiters = {});
QString decodeDicomString(const QByteArray &raw, const QString &characterSet, const QString &delimiters = {});

// Converts one piece cut out of a value by decodeDicomString: with the whole
// character set first, then with each code extension alone (the one of the
// person-name group first), else in the local code page.
QString decodeDicomStringSegment(const DicomCharsetConverter &converter, const QStringList &characterSetValues,
                                 int groupIndex, const char *bytes, int length);

// Converts bytes with the one character-set term alone (given as both the
// default and the extension set); empty on failure.
QString decodeWithSingleCharacterSet(const char *bytes, int length, const QString &characterSet);

// Encodes text into the character set ("ISO_IR 192" gives UTF-8). An empty
// character set gives the local code page; a set the toolkit refuses or that
// cannot hold the text gives Latin-1.
QByteArray encodeDicomString(const QString &text, const QString &characterSet);
