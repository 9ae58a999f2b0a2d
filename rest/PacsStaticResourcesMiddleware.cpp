/*
 * Sends a front-end file when the path names one and index.html otherwise, leaving paths that
 * begin with /v2 to the handlers after it.
 */
#include "rest/PacsStaticResourcesMiddleware.h"

#include <QFileInfo>

PacsStaticResourcesMiddleware::PacsStaticResourcesMiddleware(const QString &root)
    : Http::StaticResourcesMiddleware(root), root(root)
{
}

Http::MiddlewareResult PacsStaticResourcesMiddleware::handle(const Http::Request &request, Http::Response &response)
{
    const QString path = request.path();
    // Tested first, or an unknown API path would be answered with index.html.
    if (path.startsWith(QLatin1String("/v2")))
        return Http::MiddlewareResult::Continue;
    const QString index = root + QStringLiteral("/index.html");
    if (path.isEmpty() || path == QLatin1String("/"))
        return sendFile(request, response, index) ? Http::MiddlewareResult::Handled : Http::MiddlewareResult::Continue;
    if (QFileInfo::exists(root + QLatin1Char('/') + path))
        return Http::StaticResourcesMiddleware::handle(request, response);
    if (sendFile(request, response, index))
        return Http::MiddlewareResult::Handled;
    // Reached only when index.html itself could not be sent; the base class then decides the
    // answer.
    return Http::StaticResourcesMiddleware::handle(request, response);
}
