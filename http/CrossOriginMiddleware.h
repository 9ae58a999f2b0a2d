#pragma once

#include "http/Middleware.h"
#include "http/OwnHostNames.h"

#include <QStringList>

namespace Http {

// The origin ("scheme://host[:port]") of a URL such as a Referer; empty
// when the text is no absolute http(s) URL.
QString originOfUrl(const QString &url);

// Keeps other sites' pages out, as soon as the head is parsed.
//
// A browser names itself by an Origin, a Referer, Sec-Fetch-* headers or
// the User-Agent of a browser engine; a client without any of them (curl, a
// modality, a proxy's probe) is no browser page and is not judged here. A browser's request must address the
// server under one of its own host names (OwnHostNames; behind a trusted
// proxy the host the proxy forwards): a page whose own name was re-pointed at
// the server (DNS rebinding) addresses it under that name and is refused
// with 403 on both ports, whatever it asks.
//
// The page's origin (Origin, or, for some requests, only the Referer) must
// then be the server's own (the addressed host, under http or https) or one
// of the configured origins (exact, no wildcard); only the configured ones
// get the headers that let a page of another origin read the answer. What a
// foreign origin is refused (403, the body never read) depends on the port:
// on the DICOMweb port every request, on the administration port the
// state-changing ones (POST, PUT, DELETE) and the preflights announcing
// them. A preflight of a foreign origin is refused on both.
class CrossOriginMiddleware : public HeadersMiddleware
{
public:
    enum class Refuse { AllRequests, StateChanging };

    CrossOriginMiddleware(const QStringList &allowedOrigins, const QStringList &hostNames, Refuse refuse)
        : allowedOrigins(allowedOrigins), hostNames(hostNames), refuse(refuse)
    {
    }
    MiddlewareResult handle(const Request &request, Response &response) override;

private:
    QStringList allowedOrigins;
    OwnHostNames hostNames;
    Refuse refuse;
};

} // namespace Http
