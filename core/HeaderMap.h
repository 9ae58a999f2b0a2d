#pragma once

#include <QByteArray>
#include <QMultiMap>
#include <QString>
#include <QStringList>

// Header maps shared by the HTTP server and the e-mail writer.
namespace Http {

// Header name -> value, ordered by name (plain ordinal comparison, so upper
// case sorts before lower case); several values of one name are kept newest
// first.
using HeaderMap = QMultiMap<QString, QString>;

// Splits value at every ",\s?" (empty items kept) and inserts each item in
// order under the lower-cased name as that name's newest value.
void addHeader(HeaderMap &headers, const QString &name, const QString &value);
// Stores value under name exactly as given (no lower-casing, no splitting),
// replacing the newest value of that name when there is one.
void setHeader(HeaderMap &headers, const QString &name, const QString &value);
// Inserts every entry of source into target, keeping target's entries.
void mergeHeaders(HeaderMap &target, const HeaderMap &source);
// The newest value of the lower-cased name; empty text when absent.
QString headerValue(const HeaderMap &headers, const QString &name);
// Every value of the lower-cased name in arrival order joined with ", ": the
// header as the client sent it; empty text when absent.
QString joinedHeaderValue(const HeaderMap &headers, const QString &name);
// Every value of the lower-cased name, newest first.
QStringList headerValues(const HeaderMap &headers, const QString &name);
// Every name in map order, repeated once per value.
QStringList headerNames(const HeaderMap &headers);
// "name: value\r\n" in UTF-8 for every entry in map order.
QByteArray serializeHeaders(const HeaderMap &headers);
// The same with every lower-case name written in its usual case
// ("content-type" as "Content-Type", "etag" as "ETag"): some clients look
// for the header names of HTTP messages and multipart parts letter by letter.
// Names stored in another case (setHeader) are written as they are.
QByteArray serializeHeadersInUsualCase(const HeaderMap &headers);
// The usual case of a header name given in lower case.
QString usualHeaderCase(const QString &name);
// True when a name or value holds CR or LF, which would end the head early
// or smuggle in a line of its own; name then receives the header's name.
bool holdsLineBreak(const HeaderMap &headers, QString *name = nullptr);

// The class of a status or reply code (4 for 451); 1 outside 100..599.
constexpr int statusClass(int code)
{
    return code >= 100 && code <= 599 ? code / 100 : 1;
}

} // namespace Http
