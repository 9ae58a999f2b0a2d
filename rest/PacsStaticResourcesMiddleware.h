#pragma once

#include "http/Middleware.h"

// Serves the embedded web front-end for every path outside the REST API and
// answers index.html for any path it does not hold, so the application's own
// client-side routes load the application.
class PacsStaticResourcesMiddleware : public Http::StaticResourcesMiddleware
{
public:
    explicit PacsStaticResourcesMiddleware(const QString &root);
    Http::MiddlewareResult handle(const Http::Request &request, Http::Response &response) override;

private:
    QString root;
};
