/*
 * Works out the scheme, host and path prefix the client addressed. Each of the three request
 * functions first looks at request.viaTrustedProxy, and with that flag unset no forwarding header
 * is read at all. With it set, a Forwarded parameter is tried first for host and scheme and its
 * X-Forwarded- counterpart only when that one is empty. Every value is checked before it is
 * returned, because callers may put it into URLs and headers.
 */
#include "http/Forwarding.h"

#include <QRegularExpression>

namespace Http {

namespace {

// The value of one parameter of the right-most Forwarded element that holds
// it; empty when none does.
QString forwardedParameter(const Request &request, const QString &name)
{
    // The list begins with the newest element, so the first hit of the loop is the right-most one.
    const QStringList elements = headerValues(request.headers, QStringLiteral("forwarded")); // newest first
    for (const QString &element : elements) {
        for (const QString &pair : element.split(QLatin1Char(';'))) {
            const int equals = pair.indexOf(QLatin1Char('='));
            // The name must not be empty and may be in any case. Quotes are removed because a host
            // with a port comes quoted: host="pacs:8010" gives pacs:8010.
            if (equals > 0 && pair.left(equals).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return pair.mid(equals + 1).trimmed().remove(QLatin1Char('"'));
        }
    }
    return QString();
}

// The right-most item of an X-Forwarded- header.
QString lastItem(const Request &request, const QString &header)
{
    return headerValue(request.headers, header).trimmed();
}

} // namespace

bool isUsableHost(const QString &host)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9._~\\-]+(:[0-9]{1,5})?$|^\\[[0-9A-Fa-f:.]+\\](:[0-9]{1,5})?$"));
    return pattern.match(host).hasMatch();
}

QString hostName(const QString &host)
{
    QString name = host.trimmed();
    if (name.startsWith(QLatin1Char('['))) {
        const int close = name.indexOf(QLatin1Char(']'));
        // "[::1]:8010" has its closing bracket at index 4, so three characters from index 1 are
        // taken: "::1".
        name = close < 0 ? name.mid(1) : name.mid(1, close - 1);
    } else if (name.count(QLatin1Char(':')) == 1) {
        // Exactly one colon separates a port. An IPv6 address without brackets has more of them
        // and stays whole.
        name = name.section(QLatin1Char(':'), 0, 0);
    }
    name = name.toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return name;
}

QString requestedHost(const Request &request)
{
    if (request.viaTrustedProxy) {
        QString forwarded = forwardedParameter(request, QStringLiteral("host"));
        if (forwarded.isEmpty())
            forwarded = lastItem(request, QStringLiteral("x-forwarded-host"));
        // An unusable forwarded host is passed over, and the Host header below decides.
        if (isUsableHost(forwarded))
            return forwarded;
    }
    const QString host = headerValue(request, QStringLiteral("host")).trimmed();
    return isUsableHost(host) ? host : QString();
}

QString requestedScheme(const Request &request)
{
    if (request.viaTrustedProxy) {
        QString proto = forwardedParameter(request, QStringLiteral("proto"));
        if (proto.isEmpty())
            proto = lastItem(request, QStringLiteral("x-forwarded-proto"));
        proto = proto.toLower();
        // Any other forwarded value, an empty one included, ends as "http".
        if (proto == QLatin1String("https"))
            return proto;
    }
    return QStringLiteral("http");
}

QString forwardedPrefix(const Request &request)
{
    if (!request.viaTrustedProxy)
        return QString();
    QString prefix = lastItem(request, QStringLiteral("x-forwarded-prefix"));
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    // Segments of path characters, none empty, "." or "..": the prefix goes
    // into links, headers and DICOM URL values as it stands.
    static const QRegularExpression segmentPattern(QStringLiteral("^[A-Za-z0-9._~!$&'()*+;=:@%\\-]+$"));
    const QStringList segments = prefix.split(QLatin1Char('/'));
    // "/dicom-web" splits into "" and "dicom-web". A missing header or a bare "/" leaves one empty
    // segment, and text without a leading "/" has a first segment that is not empty; both give no
    // prefix.
    if (segments.size() < 2 || !segments.first().isEmpty())
        return QString();
    for (int i = 1; i < segments.size(); ++i) {
        const QString &segment = segments.at(i);
        if (!segmentPattern.match(segment).hasMatch() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return QString();
    }
    return prefix;
}

} // namespace Http
