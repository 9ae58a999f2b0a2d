#include "http/CrossOriginMiddleware.h"

#include <QDebug>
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

// The request was addressed to this origin: the page is one of ours. A
// reverse proxy may pass the host the browser used as X-Forwarded-Host; a
// page cannot add that header without a preflight, which is refused.
bool isOwnOrigin(const Request &request, const QString &origin)
{
    const QStringList hosts { headerValue(request, QStringLiteral("host")),
                              headerValue(request, QStringLiteral("x-forwarded-host")).section(QLatin1Char(','), 0, 0) };
    for (const QString &value : hosts) {
        const QString host = value.trimmed().toLower();
        if (!host.isEmpty()
            && (origin == originOfUrl(QStringLiteral("http://") + host)
                || origin == originOfUrl(QStringLiteral("https://") + host)))
            return true;
    }
    return false;
}

} // namespace

MiddlewareResult CrossOriginMiddleware::handle(const Request &request, Response &response)
{
    bool named = false;
    const QString origin = requestOrigin(request, named);
    if (!named)
        return MiddlewareResult::Continue;
    // Compared exactly as the browser spells it ("null" included).
    if (!origin.isEmpty() && allowedOrigins.contains(origin)) {
        response.allowOrigin(origin);
        return MiddlewareResult::Continue;
    }
    if (!origin.isEmpty() && isOwnOrigin(request, origin))
        return MiddlewareResult::Continue;
    const bool preflight = request.method == QLatin1String("OPTIONS")
                           && !headerValue(request, QStringLiteral("access-control-request-method")).isEmpty();
    if (refuse == Refuse::AllRequests || preflight || isStateChanging(request.method)) {
        qWarning().noquote() << "request of another origin refused:" << request.method << origin.left(128);
        response.send(ResponseData(403));
        return MiddlewareResult::Abort;
    }
    return MiddlewareResult::Continue;
}

} // namespace Http
