#include "rest/SystemRequestProcessor.h"

#include "core/BuildInfo.h"
#include "core/ServerState.h"
#include "http/Builders.h"

namespace SystemRequestProcessor {

Http::ResponseData getAbout(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject({ { QStringLiteral("version"), BuildInfo::applicationVersion() } });
}

Http::ResponseData getStatus(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject({ { QStringLiteral("needRestart"), ServerState::instance()->needRestart() } });
}

} // namespace SystemRequestProcessor
