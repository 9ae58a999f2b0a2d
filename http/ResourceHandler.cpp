/*
 * Matches a request path against a route pattern and runs the handler bound to its method. A route
 * that does not fit returns Continue, so the next one in the chain gets its turn; one that fits
 * the path but not the method may leave a 405 in reserve. Handlers run on the calling thread, or
 * on slowHandlerPool when the route or its condition asks for it and the response can be deferred.
 */
#include "http/ResourceHandler.h"

#include "http/Builders.h"

#include <QThreadPool>
#include <QVarLengthArray>

#include <cstring>

namespace Http {

namespace {

// One parameter of a match: where its name and its value lie.
struct ParameterSpan
{
    int nameStart;
    int nameLength;
    int valueStart;
    int valueLength;
};

// Walks pattern and path once; the parameters are handed to store only when
// the path matches, so the many routes a request passes by cost no copies.
template<typename Store>
RouteMatch matchWith(const QString &pattern, const QString &path, Store store)
{
    // Up to eight parameters stay on the stack, without an allocation.
    QVarLengthArray<ParameterSpan, 8> spans;
    const auto matched = [&](RouteMatch match) {
        for (const ParameterSpan &span : spans)
            store(pattern.mid(span.nameStart, span.nameLength), path.mid(span.valueStart, span.valueLength));
        return match;
    };
    int p = 0;
    int s = 0;
    while (true) {
        // An exhausted pattern matches only an exhausted path; left-over path text is a mismatch.
        if (p == pattern.size())
            return s == path.size() ? matched(RouteMatch::Match) : RouteMatch::NoMatch;
        if (pattern.at(p) == QLatin1Char('*'))
            return matched(RouteMatch::PrefixMatch);
        if (s == path.size())
            return RouteMatch::NoMatch;
        if (pattern.at(p) == QLatin1Char('{')) {
            // An unclosed brace makes the pattern match nothing from here on.
            const int close = pattern.indexOf(QLatin1Char('}'), p);
            if (close < 0)
                return RouteMatch::NoMatch;
            int segmentEnd = path.indexOf(QLatin1Char('/'), s);
            if (segmentEnd < 0)
                segmentEnd = path.size();
            // For "/studies/{uid}" and "/studies/1.2", p and s are both 9 and close is 13, which
            // gives name start 10, length 3 and value start 9, length 3. A parameter takes the
            // path up to the next slash, so literal text after the brace in the same segment
            // cannot match.
            spans.append({ p + 1, close - p - 1, s, segmentEnd - s });
            p = close + 1;
            s = segmentEnd;
            continue;
        }
        if (pattern.at(p) != path.at(s))
            return RouteMatch::NoMatch;
        ++p;
        ++s;
    }
}

} // namespace

RouteMatch matchRoute(const QString &pattern, const QString &path, PathParameters &parameters)
{
    return matchWith(pattern, path, [&](const QString &name, const QString &value) { parameters.insert(name, value); });
}

RouteMatch matchRoutePattern(const QString &pattern, const QString &path, QStringList &values)
{
    return matchWith(pattern, path, [&](const QString &, const QString &value) { values << value; });
}

ResourceHandler::ResourceHandler(const QString &pattern) : pattern(pattern)
{
    // The text before the first parameter or star must stand in the path unchanged, which lets
    // handle reject most foreign paths by one comparison.
    int end = 0;
    while (end < pattern.size() && pattern.at(end) != QLatin1Char('{') && pattern.at(end) != QLatin1Char('*'))
        ++end;
    literalPrefix = pattern.left(end);
}

ResourceHandler &ResourceHandler::bind(const QString &method, RequestHandler handler)
{
    handlers.insert(method, std::move(handler));
    return *this;
}

MiddlewareResult ResourceHandler::handle(const Request &request, Response &response)
{
    const QString path = request.path();
    // The length is checked first, since memcmp would otherwise read past the end of a shorter
    // path.
    if (path.size() < literalPrefix.size()
        || std::memcmp(path.constData(), literalPrefix.constData(), size_t(literalPrefix.size()) * sizeof(QChar)) != 0)
        return MiddlewareResult::Continue;
    PathParameters parameters;
    const RouteMatch match = matchRoute(pattern, path, parameters);
    if (match == RouteMatch::NoMatch)
        return MiddlewareResult::Continue;
    auto handler = handlers.constFind(request.method);
    // HEAD is answered as GET without the body (the response leaves it out),
    // so its headers, Content-Length included, are those of the GET.
    if (handler == handlers.constEnd() && request.method == QLatin1String("HEAD"))
        handler = handlers.constFind(QStringLiteral("GET"));
    if (handler != handlers.constEnd()) {
        const bool away = runsOffThread || (offThreadCondition && offThreadCondition(request));
        // An empty sender means the response cannot be deferred; the handler then runs here, as
        // for any other route.
        Response::DeferredSender deliver = away ? response.defer() : nullptr;
        if (deliver) {
            // Copies: the job may outlive this request's connection.
            slowHandlerPool().start([run = *handler, request, parameters, deliver] { deliver(run(request, parameters)); });
            return MiddlewareResult::Handled;
        }
        response.send((*handler)(request, parameters));
        return MiddlewareResult::Handled;
    }
    // A prefix match leaves no 405, because a star pattern covers paths that other routes may own.
    if (match == RouteMatch::Match) {
        // Kept in reserve: a later route of the same path may still answer.
        auto notAllowed = std::make_unique<ResponseData>(405);
        addHeader(notAllowed->headers, QStringLiteral("Allow"), allowedMethods().join(QStringLiteral(", ")));
        response.setPendingResponse(std::move(notAllowed));
    }
    return MiddlewareResult::Continue;
}

QStringList ResourceHandler::allowedMethods() const
{
    QStringList methods = handlers.keys();
    // HEAD is listed because handle serves it through the GET handler; one bound explicitly is
    // already among the keys.
    if (handlers.contains(QStringLiteral("GET")) && !handlers.contains(QStringLiteral("HEAD")))
        methods.insert(methods.indexOf(QStringLiteral("GET")) + 1, QStringLiteral("HEAD"));
    return methods;
}

QThreadPool &slowHandlerPool()
{
    static QThreadPool pool;
    // A static initialiser runs once, even with concurrent first calls, so the size is set before
    // any caller gets the pool. Up to 32 jobs run at a time and further ones wait in its queue.
    static const bool sized = [] {
        pool.setMaxThreadCount(32);
        return true;
    }();
    Q_UNUSED(sized)
    return pool;
}

ResponseData optionsHandler(const Request &, const PathParameters &)
{
    return ok();
}

} // namespace Http
