#pragma once

#include "http/Middleware.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

class QThreadPool;
#include <memory>

namespace Http {

using PathParameters = QMap<QString, QString>;
using RequestHandler = std::function<ResponseData(const Request &, const PathParameters &)>;

enum class RouteMatch { NoMatch = 0, Match = 1, PrefixMatch = 2 };

// Literal characters compared case-sensitively, "{name}" for one path
// segment (possibly empty), "*" at the end for any rest of the path.
RouteMatch matchRoute(const QString &pattern, const QString &path, PathParameters &parameters);
RouteMatch matchRoutePattern(const QString &pattern, const QString &path, QStringList &values);

// One route: a pattern with one handler per method. A route with a GET
// handler answers HEAD with it, unless it binds HEAD itself.
class ResourceHandler : public RequestMiddleware
{
public:
    explicit ResourceHandler(const QString &pattern);

    ResourceHandler &get(RequestHandler handler) { return bind(QStringLiteral("GET"), std::move(handler)); }
    ResourceHandler &post(RequestHandler handler) { return bind(QStringLiteral("POST"), std::move(handler)); }
    ResourceHandler &put(RequestHandler handler) { return bind(QStringLiteral("PUT"), std::move(handler)); }
    ResourceHandler &del(RequestHandler handler) { return bind(QStringLiteral("DELETE"), std::move(handler)); }
    ResourceHandler &options(RequestHandler handler) { return bind(QStringLiteral("OPTIONS"), std::move(handler)); }
    ResourceHandler &head(RequestHandler handler) { return bind(QStringLiteral("HEAD"), std::move(handler)); }

    // The handlers of this route wait on the network or on a long job (an
    // echo, a move): they run on a pool of their own, not on the worker
    // thread that serves other connections.
    ResourceHandler &offThread()
    {
        runsOffThread = true;
        return *this;
    }

    // The same for the requests the condition picks only (a ZIP download on
    // a route that mostly answers small JSON records).
    ResourceHandler &offThreadWhen(std::function<bool(const Request &)> condition)
    {
        offThreadCondition = std::move(condition);
        return *this;
    }

    std::unique_ptr<RequestMiddleware> toMiddleware() const { return std::make_unique<ResourceHandler>(*this); }
    MiddlewareResult handle(const Request &request, Response &response) override;
    // What the Allow header of a 405 names: the bound methods, with HEAD
    // wherever GET is.
    QStringList allowedMethods() const;

private:
    ResourceHandler &bind(const QString &method, RequestHandler handler);

    QString pattern;
    // The pattern up to its first parameter or "*": a path that does not
    // start with it is passed by at once (a request walks many routes).
    QString literalPrefix;
    QMap<QString, RequestHandler> handlers; // ordered: the Allow lines come sorted
    bool runsOffThread = false;
    std::function<bool(const Request &)> offThreadCondition;
};

// Where the handlers of offThread routes run.
QThreadPool &slowHandlerPool();

// 200 with an empty body: with the default cross-origin lines it answers
// every preflight request.
ResponseData optionsHandler(const Request &request, const PathParameters &parameters);

} // namespace Http
