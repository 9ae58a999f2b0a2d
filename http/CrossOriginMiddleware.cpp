#include "http/CrossOriginMiddleware.h"

#include "core/LogThrottle.h"
#include "core/Logger.h"
#include "http/BodyWriter.h"
#include "http/Forwarding.h"

#include <QDebug>
#include <QRegularExpression>
#include <QUrl>

namespace Http {

QString originOfUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QString();
    QString origin = scheme + QLatin1String("://") + url.host(QUrl::FullyEncoded).toLower();
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    if (url.port() >= 0 && url.port() != defaultPort)
        origin += QLatin1Char(':') + QString::number(url.port());
    return origin;
}

namespace {

bool isStateChanging(const QString &method)
{
    return method == QLatin1String("POST") || method == QLatin1String("PUT") || method == QLatin1String("DELETE")
           || method == QLatin1String("PATCH");
}

// The origin a browser page sent the request from; empty for clients that
// name none. A Referer stands for the origin only where no Origin is sent.
QString requestOrigin(const Request &request, bool &named)
{
    const QString origin = headerValue(request, QStringLiteral("origin")).trimmed();
    named = !origin.isEmpty();
    if (named)
        return origin;
    const QString referer = headerValue(request, QStringLiteral("referer")).trimmed();
    named = !referer.isEmpty();
    return named ? originOfUrl(referer) : QString();
}

// A browser names a page (Origin, Referer) or the kind of fetch (Sec-Fetch-*,
// sent only to https and localhost). Over plain http a page's own fetch can
// go without all of them (a same-origin GET without Referer), but not
// without the User-Agent of its browser engine, which script cannot change
// in Chromium or Safari. Other clients (curl, scripts, modalities, node's
// dicomweb-client) send none of these.
bool isFromBrowser(const Request &request)
{
    static const char *const names[] = { "origin", "referer", "sec-fetch-site", "sec-fetch-mode", "sec-fetch-dest",
                                         "sec-fetch-user" };
    for (const char *name : names) {
        if (request.headers.contains(QLatin1String(name)))
            return true;
    }
    static const QRegularExpression browserEngine(QStringLiteral("\\b(AppleWebKit|Gecko|Trident)/"));
    return browserEngine.match(headerValue(request, QStringLiteral("user-agent"))).hasMatch();
}

// The page is one of the server's own: the origin is the host the request
// addressed (which the host-name check let through).
bool isOwnOrigin(const QString &addressedHost, const QString &origin)
{
    const QString host = addressedHost.toLower();
    return !host.isEmpty()
        && (origin == originOfUrl(QStringLiteral("http://") + host)
            || origin == originOfUrl(QStringLiteral("https://") + host));
}

// A page that keeps asking would fill the log: a few lines per address
// every few seconds, then a count.
bool admitRefusalLine(const Request &request)
{
    static RateLimitedLog refusals(LogCategory::Main, "CrossOriginMiddleware");
    return refusals.admit(LogLevel::Warn, request.remoteAddress);
}

} // namespace

MiddlewareResult CrossOriginMiddleware::handle(const Request &request, Response &response)
{
    const QString host = requestedHost(request);
    if (isFromBrowser(request) && !hostNames.contains(host)) {
        if (admitRefusalLine(request))
            qWarning().noquote() << "request of a browser under an unknown host name refused:" << request.method
                                 << host.left(128) << "from" << request.remoteAddress;
        ResponseData refused(403);
        addHeader(refused.headers, QStringLiteral("content-type"), QStringLiteral("text/plain; charset=utf-8"));
        ByteArrayBodyWriter::create(refused,
                                    QByteArrayLiteral("This server does not answer pages under that host name; its "
                                                      "administrator can list the name in http_server/host_names.\n"));
        response.send(std::move(refused));
        return MiddlewareResult::Abort;
    }
    bool named = false;
    const QString origin = requestOrigin(request, named);
    if (!named)
        return MiddlewareResult::Continue;
    // Compared exactly as the browser spells it ("null" included).
    if (!origin.isEmpty() && allowedOrigins.contains(origin)) {
        response.allowOrigin(origin);
        return MiddlewareResult::Continue;
    }
    if (!origin.isEmpty() && isOwnOrigin(host, origin))
        return MiddlewareResult::Continue;
    const bool preflight = request.method == QLatin1String("OPTIONS")
                           && !headerValue(request, QStringLiteral("access-control-request-method")).isEmpty();
    if (refuse == Refuse::AllRequests || preflight || isStateChanging(request.method)) {
        if (admitRefusalLine(request))
            qWarning().noquote() << "request of another origin refused:" << request.method << origin.left(128)
                                 << "from" << request.remoteAddress;
        response.send(ResponseData(403));
        return MiddlewareResult::Abort;
    }
    return MiddlewareResult::Continue;
}

} // namespace Http
