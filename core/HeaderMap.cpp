/*
 * Fills, reads and writes header maps whose names are normally stored in lower case. addHeader and
 * the lookups lower the name they are given, so both meet at one key; setHeader finds and stores a
 * name exactly as given, so one with capitals stays out of the lookups' reach. The map puts the
 * newest value of a name first, which merging and joining have to turn round. The writers follow
 * map order and check nothing: holdsLineBreak is a separate call for the caller to make first.
 */
#include "core/HeaderMap.h"

#include <QRegularExpression>

#include <algorithm>

namespace Http {

namespace {

bool hasUpperCase(const QString &text)
{
    for (const QChar c : text) {
        if (c.isUpper())
            return true;
    }
    return false;
}

// Most names are given in lower case already: no copy then.
QString lowerCased(const QString &name)
{
    return hasUpperCase(name) ? name.toLower() : name;
}

} // namespace

void addHeader(HeaderMap &headers, const QString &name, const QString &value)
{
    // Takes at most one whitespace character with the comma: "a, b" gives "a" and "b", while a
    // second space would stay at the front of "b".
    static const QRegularExpression separator(QStringLiteral(",\\s?"));
    const QString key = lowerCased(name);
    if (!value.contains(QLatin1Char(','))) { // most values: no regular expression needed
        headers.insert(key, value);
        return;
    }
    const QStringList items = value.split(separator); // empty items are kept
    for (const QString &item : items)
        headers.insert(key, item);
}

void setHeader(HeaderMap &headers, const QString &name, const QString &value)
{
    // Of several values find gives the newest; the older ones stay in the map.
    const auto newest = headers.find(name);
    if (newest != headers.end())
        newest.value() = value;
    else
        headers.insert(name, value);
}

// For a name both maps hold, source's values end up ahead of target's, so headerValue then returns
// source's newest.
void mergeHeaders(HeaderMap &target, const HeaderMap &source)
{
    // Oldest first, so values of one name keep their newest-first order.
    for (auto it = source.constEnd(); it != source.constBegin();) {
        --it;
        target.insert(it.key(), it.value());
    }
}

QString headerValue(const HeaderMap &headers, const QString &name)
{
    return headers.value(lowerCased(name));
}

QString joinedHeaderValue(const HeaderMap &headers, const QString &name)
{
    QStringList values = headers.values(lowerCased(name));
    // The map gives newest first: "a, b" split by addHeader comes back as b, a and is turned round
    // here.
    std::reverse(values.begin(), values.end());
    return values.join(QStringLiteral(", "));
}

QStringList headerValues(const HeaderMap &headers, const QString &name)
{
    return headers.values(lowerCased(name));
}

QStringList headerNames(const HeaderMap &headers)
{
    QStringList names;
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        names << it.key();
    return names;
}

QByteArray serializeHeaders(const HeaderMap &headers)
{
    QByteArray bytes;
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        bytes += it.key().toUtf8() + ": " + it.value().toUtf8() + "\r\n";
    return bytes;
}

QString usualHeaderCase(const QString &name)
{
    // Names that raising the first letter of each word would spell differently: "etag" would
    // become "Etag".
    static const QMap<QString, QString> exceptions { { QStringLiteral("etag"), QStringLiteral("ETag") },
                                                     { QStringLiteral("www-authenticate"),
                                                       QStringLiteral("WWW-Authenticate") },
                                                     { QStringLiteral("content-md5"), QStringLiteral("Content-MD5") },
                                                     { QStringLiteral("mime-version"), QStringLiteral("MIME-Version") } };
    if (hasUpperCase(name))
        return name; // written as the handler chose
    const auto exception = exceptions.constFind(name);
    if (exception != exceptions.constEnd())
        return exception.value();
    QString text = name;
    bool wordStart = true;
    for (QChar &c : text) {
        if (wordStart)
            c = c.toUpper();
        // Only a hyphen starts a new word: in "content-type" the c and the t are raised, giving
        // "Content-Type".
        wordStart = c == QLatin1Char('-');
    }
    return text;
}

QByteArray serializeHeadersInUsualCase(const HeaderMap &headers)
{
    QByteArray bytes;
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        bytes += usualHeaderCase(it.key()).toUtf8();
        bytes += ": ";
        bytes += it.value().toUtf8();
        bytes += "\r\n";
    }
    return bytes;
}

namespace {

bool holdsLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

} // namespace

// Stops at the first such header in map order; name is left untouched when there is none.
bool holdsLineBreak(const HeaderMap &headers, QString *name)
{
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        if (holdsLineBreak(it.key()) || holdsLineBreak(it.value())) {
            if (name)
                *name = it.key();
            return true;
        }
    }
    return false;
}

} // namespace Http
