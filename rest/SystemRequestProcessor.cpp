/*
 * Answers two read-only requests, one with the application version and one with the server's
 * current needRestart flag.
 */
#include "rest/SystemRequestProcessor.h"

#include "core/BuildInfo.h"
#include "core/ServerState.h"
#include "http/Builders.h"

#include <QJsonDocument>

namespace SystemRequestProcessor {

Http::ResponseData getAbout(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject({ { QStringLiteral("version"), BuildInfo::applicationVersion() } });
}

Http::ResponseData getStatus(const Http::Request &, const Http::PathParameters &)
{
    // One of two bodies, written once: clients poll this route.
    static const QByteArray bodies[2] = {
        QJsonDocument(QJsonObject { { QStringLiteral("needRestart"), false } }).toJson(QJsonDocument::Indented),
        QJsonDocument(QJsonObject { { QStringLiteral("needRestart"), true } }).toJson(QJsonDocument::Indented),
    };
    // The flag is read on each request and only picks the body, so the array must keep false at
    // index 0 and true at index 1.
    return Http::okJsonBytes(bodies[ServerState::instance()->needRestart() ? 1 : 0]);
}

} // namespace SystemRequestProcessor
