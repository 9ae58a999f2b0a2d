#pragma once

#include "http/Middleware.h"

#include <QStringList>

namespace Http {

// The origin ("scheme://host[:port]") of a URL such as a Referer; empty
// when the text is no absolute http(s) URL.
QString originOfUrl(const QString &url);

// Keeps other sites' pages out, as soon as the head is parsed. A browser
// names the page's origin in the Origin header (or, for some requests, only
// in the Referer); a client without either (curl, a modality, a proxy) is
// not a browser page and passes. The server's own origin (the Host the
// request was sent to) and the configured origins (exact, no wildcard) pass
// too; only the configured ones get the headers that let a page of another
// origin read the answer.
//
// What is refused (403, the body never read) depends on the port: the
// DICOMweb port refuses every request of a foreign origin, the
// administration port its state-changing ones (POST, PUT, DELETE) and the
// preflights announcing them. A preflight of a foreign origin is refused on
// both.
class CrossOriginMiddleware : public HeadersMiddleware
{
public:
    enum class Refuse { AllRequests, StateChanging };

    CrossOriginMiddleware(const QStringList &allowedOrigins, Refuse refuse)
        : allowedOrigins(allowedOrigins), refuse(refuse)
    {
    }
    MiddlewareResult handle(const Request &request, Response &response) override;

private:
    QStringList allowedOrigins;
    Refuse refuse;
};

} // namespace Http
