#include "rest/AuthorizationMiddleware.h"

#include "core/ConfigKeys.h"
#include "core/LogThrottle.h"
#include "core/Logger.h"
#include "core/SecretCompare.h"
#include "http/Builders.h"
#include "rest/LoginThrottle.h"
#include "rest/SessionStore.h"

#include <QHostAddress>
#include <QHostInfo>

namespace {

const QString kSessionCookie = QStringLiteral("sid=");
const QString kMasterCookie = QStringLiteral("master=");

// The text after the first "=" up to the next "=" or the end.
QString cookieValue(const QString &item)
{
    const int start = item.indexOf(QLatin1Char('=')) + 1;
    if (start == 0)
        return QString();
    const int end = item.indexOf(QLatin1Char('='), start);
    return item.mid(start, end < 0 ? -1 : end - start);
}

Http::ResponseData unauthorized()
{
    return Http::ResponseData(401);
}

QString sessionCookieHeader(const QString &sid, bool expired = false)
{
    // HttpOnly: no script reads it; SameSite=Strict: no other site's page can
    // send it along with a request of its own.
    QString header = QStringLiteral("sid=%1; Path=/; HttpOnly; SameSite=Strict").arg(sid);
    if (expired)
        header += QStringLiteral("; Max-Age=0");
    return header;
}

// Every "sid" item of the request's cookie headers, newest header first.
QStringList sessionIds(const Http::Request &request)
{
    QStringList ids;
    for (const QString &cookies : Http::headerValues(request.headers, QStringLiteral("cookie"))) {
        for (const QString &item : cookies.split(QLatin1Char(';'))) {
            const QString trimmed = item.trimmed();
            if (trimmed.startsWith(kSessionCookie))
                ids.append(cookieValue(trimmed));
        }
    }
    return ids;
}

} // namespace

bool masterCookieAccepted(const QString &value, const QString &clientAddress)
{
    const QString master = Config::httpServerMasterCookie.value();
    if (master.isEmpty() || !SecretCompare::equalsIgnoringCase(value, master))
        return false;
    const QString acceptable = Config::httpServerAcceptableAddress.value();
    if (acceptable.isEmpty() || acceptable == clientAddress)
        return true;
    if (!QHostAddress(acceptable).isNull())
        return false; // a literal address that is not the client's
    const QList<QHostAddress> addresses = QHostInfo::fromName(acceptable).addresses();
    for (const QHostAddress &address : addresses) {
        if (address.toString() == clientAddress)
            return true;
    }
    return false;
}

AuthorizationMiddleware::AuthorizationMiddleware(const QStringList &uncheckedPatterns)
    : uncheckedPatterns(uncheckedPatterns)
{
}

bool AuthorizationMiddleware::isUnchecked(const QString &path) const
{
    for (const QString &pattern : uncheckedPatterns) {
        QStringList values;
        if (Http::matchRoutePattern(pattern, path, values) != Http::RouteMatch::NoMatch)
            return true;
    }
    return false;
}

bool AuthorizationMiddleware::authorizes(const QString &item, const QString &clientAddress) const
{
    if (item.startsWith(kMasterCookie) && masterCookieAccepted(cookieValue(item), clientAddress))
        return true;
    return item.startsWith(kSessionCookie) && SessionStore::instance().checkSession(clientAddress, cookieValue(item));
}

Http::MiddlewareResult AuthorizationMiddleware::handle(const Http::Request &request, Http::Response &response)
{
    const QString path = request.path();
    if (isUnchecked(path) || !path.startsWith(QLatin1String("/v2"))) {
        // Anyone may send these: their bodies stay small, and never reach
        // the temporary folder that received objects go through.
        response.limitBody(AnonymousBodyLimit);
        return Http::MiddlewareResult::Continue;
    }

    for (const QString &cookies : Http::headerValues(request.headers, QStringLiteral("cookie"))) {
        for (const QString &item : cookies.split(QLatin1Char(';'))) {
            if (authorizes(item.trimmed(), request.remoteAddress))
                return Http::MiddlewareResult::Continue;
        }
    }
    response.send(unauthorized());
    return Http::MiddlewareResult::Handled;
}

namespace {

Http::ResponseData loginLocked(int waitSeconds)
{
    Http::ResponseData refusal = Http::okText(QStringLiteral("Too many failed logins: try again later.\n"));
    refusal.status = 429;
    Http::setHeader(refusal.headers, QStringLiteral("Retry-After"), QString::number(waitSeconds));
    return refusal;
}

} // namespace

Http::MiddlewareResult LoginLockMiddleware::handle(const Http::Request &request, Http::Response &response)
{
    if (request.method != QLatin1String("POST") || request.path() != QLatin1String("/v2/login"))
        return Http::MiddlewareResult::Continue;
    const int waitSeconds = LoginThrottle::instance().secondsLocked(request.remoteAddress);
    if (waitSeconds <= 0)
        return Http::MiddlewareResult::Continue;
    // Guessing runs go on for hours: a few lines per address and interval.
    static RateLimitedLog refusals(LogCategory::Http, "LoginLockMiddleware");
    refusals.log(LogLevel::Info, request.remoteAddress, [&] {
        return QStringLiteral("LoginLockMiddleware: %1 from %2 refused (429): sign-in locked for %3 more seconds")
            .arg(Http::LogMiddleware::logText(request, true, false), request.remoteAddress)
            .arg(waitSeconds);
    });
    response.send(loginLocked(waitSeconds));
    return Http::MiddlewareResult::Handled;
}

Http::ResponseData login(const Http::Request &request, const Http::PathParameters &)
{
    // A locked address is refused before its password is even compared
    // (LoginLockMiddleware refuses most at the head already).
    LoginThrottle &throttle = LoginThrottle::instance();
    const int waitSeconds = throttle.secondsLocked(request.remoteAddress);
    if (waitSeconds > 0)
        return loginLocked(waitSeconds);
    Http::QueryItems items = Http::queryItems(request);
    // The front-end posts a form, so the password is in no URL a proxy logs.
    const QString contentType = Http::headerValue(request.headers, QStringLiteral("content-type"));
    if (contentType.startsWith(QLatin1String("application/x-www-form-urlencoded"), Qt::CaseInsensitive)) {
        QByteArray form = request.body;
        form.replace('+', ' '); // a form writes spaces as "+", and a real "+" as %2B
        items = Http::queryItems(form);
    }
    const QString givenLogin = Http::queryValue(items, QStringLiteral("login"));
    const QString givenPassword = Http::queryValue(items, QStringLiteral("password"));
    // Both compared, whatever the first gives, so the timing tells nothing.
    const bool loginMatches = SecretCompare::equalsIgnoringCase(givenLogin, Config::webAdminLogin.value());
    const bool passwordMatches = SecretCompare::equals(givenPassword, Config::webAdminPassword.value());
    if (!loginMatches || !passwordMatches) {
        // INFO: the lock that follows repeated failures is the warning; guessing runs
        // would still fill the log, so a line per address every few seconds.
        static LogThrottle failures;
        if (const int count = failures.note(request.remoteAddress)) {
            LogRecord(LogLevel::Info, LogCategory::Http)
                << "login: failed login from " << request.remoteAddress
                << (count > 1 ? QStringLiteral(" (%1 failed logins since the last line)").arg(count) : QString());
        }
        throttle.recordFailure(request.remoteAddress);
        return unauthorized();
    }
    const QString sid = SecretCompare::randomUuid();
    if (sid.isEmpty())
        return Http::internalServerError();
    throttle.recordSuccess(request.remoteAddress);
    SessionStore::instance().addSession(request.remoteAddress, sid);
    Http::ResponseData answer = Http::ok();
    Http::setHeader(answer.headers, QStringLiteral("Set-Cookie"), sessionCookieHeader(sid));
    return answer;
}

Http::ResponseData logout(const Http::Request &request, const Http::PathParameters &)
{
    for (const QString &sid : sessionIds(request)) {
        if (SessionStore::instance().removeSession(request.remoteAddress, sid)) {
            Http::ResponseData answer(204);
            Http::setHeader(answer.headers, QStringLiteral("Set-Cookie"), sessionCookieHeader(QString(), true));
            return answer;
        }
    }
    return unauthorized();
}
