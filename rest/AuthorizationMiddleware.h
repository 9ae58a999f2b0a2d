#pragma once

#include "http/Middleware.h"
#include "http/ResourceHandler.h"

#include <QStringList>

// First middleware of the administration server's headers chain: every path
// under "/v2" needs a live login session ("sid" cookie) or the master cookie,
// else 401 before the body is read. Paths outside "/v2" (the front-end) and
// the unchecked patterns pass, with bodies of at most AnonymousBodyLimit
// bytes (413 beyond, before any of it is spooled).
class AuthorizationMiddleware : public Http::HeadersMiddleware
{
public:
    // A sign-in form, with room to spare.
    static constexpr qint64 AnonymousBodyLimit = 8 * 1024;

    explicit AuthorizationMiddleware(const QStringList &uncheckedPatterns);
    Http::MiddlewareResult handle(const Http::Request &request, Http::Response &response) override;

private:
    bool isUnchecked(const QString &path) const;
    bool authorizes(const QString &cookieItem, const QString &clientAddress) const;

    QStringList uncheckedPatterns;
};

// In the headers chain after AuthorizationMiddleware: a sign-in (POST
// /v2/login) from an address that failed too often is answered 429 with
// Retry-After at its head, so its body is never held and it makes no access
// log line; its refusals are logged at a bounded rate per address.
class LoginLockMiddleware : public Http::HeadersMiddleware
{
public:
    Http::MiddlewareResult handle(const Http::Request &request, Http::Response &response) override;
};

// True when the master cookie value is accepted from this client address.
bool masterCookieAccepted(const QString &value, const QString &clientAddress);

// POST /v2/login: login and password from the query, or from a form body;
// 200 with a new session cookie, else 401.
Http::ResponseData login(const Http::Request &request, const Http::PathParameters &);
// DELETE /v2/login: ends the caller's session; 204, or 401 without one.
Http::ResponseData logout(const Http::Request &request, const Http::PathParameters &);
