#pragma once

#include "http/Request.h"
#include "http/Response.h"

#include <QString>

namespace Http {

struct MiddlewareResult
{
    bool abort = false;
    bool handled = false;

    static const MiddlewareResult Continue;
    static const MiddlewareResult Abort;
    static const MiddlewareResult Handled;
};

// Runs in the headers chain, as soon as the request head is parsed.
class HeadersMiddleware
{
public:
    virtual MiddlewareResult handle(const Request &request, Response &response) = 0;
    virtual ~HeadersMiddleware() = default;
};

// Runs in the request chain, once the whole message has arrived.
class RequestMiddleware
{
public:
    virtual MiddlewareResult handle(const Request &request, Response &response) = 0;
    virtual ~RequestMiddleware() = default;
};

// A middleware that can sit in either chain.
class Middleware : public HeadersMiddleware, public RequestMiddleware
{
public:
    MiddlewareResult handle(const Request &request, Response &response) override = 0;
};

// Logs "METHOD url" at INFO (password query values masked), with the body
// of a "text/plain" request when withBody is set.
class LogMiddleware : public Middleware
{
public:
    LogMiddleware(bool withQuery, bool withBody) : withQuery(withQuery), withBody(withBody) {}
    MiddlewareResult handle(const Request &request, Response &response) override;
    static QString logText(const Request &request, bool withQuery, bool withBody);

private:
    bool withQuery;
    bool withBody;
};

// 413 for a declared body over the limit (or over a smaller one an earlier
// headers middleware set for the request); a body of undeclared length is
// counted against the limit as it arrives.
class PayloadTooLargeMiddleware : public HeadersMiddleware
{
public:
    explicit PayloadTooLargeMiddleware(qint64 limitBytes) : limitBytes(limitBytes) {}
    MiddlewareResult handle(const Request &request, Response &response) override;

private:
    qint64 limitBytes;
};

// The end of the request chain: the stored 405, else 404.
class NotFoundMiddleware : public RequestMiddleware
{
public:
    MiddlewareResult handle(const Request &request, Response &response) override;
};

// The media type of a file by its name; "application/octet-stream" when
// the extension is unknown.
QString mimeTypeForFile(const QString &path);

// Files under a root folder (or a Qt resource path such as ":/WebAdmin"),
// with byte ranges.
class StaticResourcesMiddleware : public RequestMiddleware
{
public:
    explicit StaticResourcesMiddleware(const QString &root) : root(root) {}
    MiddlewareResult handle(const Request &request, Response &response) override;
    // Answers with one file; false (nothing sent) when it cannot be opened.
    bool sendFile(const Request &request, Response &response, const QString &file);

private:
    QString root;
};

// The Last-Modified text of a file: RFC 2822 in local time without the
// weekday ("05 Mar 2024 14:07:09 +0300"). Kept per thread, file and time:
// formatting local time is dear, and every request for a file would pay it.
QString lastModifiedText(const QString &file, qint64 modifiedMs);

} // namespace Http
