/*
 * Decides from the request head whether a client may go on: its address is looked up among the
 * DICOMweb AE titles, the method and path are reduced to one right, and that right is tested
 * against the entry. A refusal sends its answer first and then returns Abort; Continue leaves the
 * response untouched. Refusals are logged through two rate-limited logs that live as long as the
 * process, keyed by client address.
 */
#include "dicomweb/WadoRightsCheckerMiddleware.h"

#include "core/ConfigKeys.h"
#include "core/LogThrottle.h"
#include "core/Logger.h"
#include "database/AETitle.h"
#include "dicom/net/AETitlesCache.h"
#include "http/Builders.h"
#include "http/ResourceHandler.h"

namespace {

void refuse(Http::Response &response, int status)
{
    Http::ResponseData answer(status);
    response.send(std::move(answer));
}

// A client that keeps asking would fill the log: a few lines per address
// and interval, then a count.
RateLimitedLog &unknownClients()
{
    static RateLimitedLog log(LogCategory::Wado, "WadoRightsCheckerMiddleware");
    return log;
}

// Kept apart from the log of unknown clients, with its own category and its own counts.
RateLimitedLog &missingRights()
{
    static RateLimitedLog log(LogCategory::DicomCore, "WadoRightsCheckerMiddleware");
    return log;
}

} // namespace

int classifyDicomWebRequest(const QString &path, const Http::Request &request)
{
    if (request.method.compare(QLatin1String("POST"), Qt::CaseInsensitive) == 0
        || request.method.compare(QLatin1String("PUT"), Qt::CaseInsensitive) == 0)
        return AETitle::Store;
    // HEAD reads what GET reads, without the body: it needs the same right.
    if (request.method.compare(QLatin1String("GET"), Qt::CaseInsensitive) != 0
        && request.method.compare(QLatin1String("HEAD"), Qt::CaseInsensitive) != 0)
        return 0;
    // Only the search resources themselves: every other GET, WADO-URI on any
    // path included, hands out objects or their contents.
    static const QStringList searchPaths { QStringLiteral("/studies"),
                                           QStringLiteral("/series"),
                                           QStringLiteral("/instances"),
                                           QStringLiteral("/studies/{study}/series"),
                                           QStringLiteral("/studies/{study}/instances"),
                                           QStringLiteral("/studies/{study}/series/{series}/instances") };
    // The captured values are not used, only whether the pattern matches: /studies/1.2/series is a
    // search, while /studies/1.2/series/3.4 and /studies/1.2/metadata match none and need the get
    // right.
    for (const QString &pattern : searchPaths) {
        QStringList values;
        if (Http::matchRoutePattern(pattern, path, values) == Http::RouteMatch::Match)
            return AETitle::Find;
    }
    return AETitle::GetMove;
}

QString missingRightText(int requestClass)
{
    switch (requestClass) {
    case AETitle::Find:
        return QStringLiteral("the find right (allowFind) is needed");
    case AETitle::GetMove:
        return QStringLiteral("the get right (allowGet) is needed");
    case AETitle::Store:
        return QStringLiteral("the store right (allowStore) is needed");
    // Reached with class 0, for example for DELETE.
    default:
        return QStringLiteral("this method is allowed to no client");
    }
}

Http::MiddlewareResult WadoRightsCheckerMiddleware::handle(const Http::Request &request, Http::Response &response)
{
    const QString client = Http::clientAddress(request);
    // Both conditions must hold in one entry: an entry of another type with the same address does
    // not admit the client. The address is compared as text.
    const AETitlePtr title = AETitlesCache::instance().findIf(
        [&client](const AETitlePtr &entry) { return entry->type == AETitle::DicomWeb && entry->ip == client; });
    if (!title) {
        // A client let in here has no entry, so no right is looked at.
        if (Config::dicomAcceptUnknown.value())
            return Http::MiddlewareResult::Continue;
        unknownClients().log(LogLevel::Info, client, [&client] {
            return QStringLiteral(" WADO Connection from ") + client
                + QStringLiteral(" can not find in accepted AETitle. Association will be rejected");
        });
        refuse(response, 401);
        return Http::MiddlewareResult::Abort;
    }
    // Must come before the classification, which gives 0 for OPTIONS and would end in a 403.
    if (request.method.compare(QLatin1String("OPTIONS"), Qt::CaseInsensitive) == 0)
        return Http::MiddlewareResult::Continue;
    const int requestClass = classifyDicomWebRequest(request.path(), request);
    // The rights are bits: an entry with 3 (search and retrieve) passes a search, as 3 & 1 is 1,
    // but not a store, as 3 & 4 is 0.
    if (requestClass != 0 && (title->rights & requestClass) != 0)
        return Http::MiddlewareResult::Continue;
    missingRights().log(LogLevel::Info, client, [&client] {
        return QStringLiteral(" WADO Connection from ") + client + QStringLiteral(" command is not allowed for calling AETitle");
    });
    response.send(Http::forbidden(missingRightText(requestClass)));
    return Http::MiddlewareResult::Abort;
}
