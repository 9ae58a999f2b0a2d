/*
 * Starts, reports on and deletes outgoing transfers over HTTP. Creating a session also starts it:
 * the request body goes unparsed to UploadContext::start(), which checks it and launches the
 * transfer, so the answer comes back while objects may still be under way. Later requests find the
 * session by its id to poll or remove it.
 */
#include "exchange/SenderRequestProcessor.h"

#include "core/Logger.h"
#include "exchange/ReceiverRequestProcessor.h"
#include "exchange/UploadContext.h"
#include "http/Builders.h"

namespace SenderRequestProcessor {

namespace {

using Registry = ContextManager<UploadContext>;

// Null for an unknown id. An ended session is still returned, so that its results can be read.
std::shared_ptr<UploadContext> sessionOf(const Http::PathParameters &parameters)
{
    return Registry::instance()->find(ExchangeResources::sessionIdOf(parameters));
}

// The "data-type" value; "dicom" when the parameter is absent.
QString dataTypeOf(const Http::Request &request)
{
    // The first occurrence wins. A parameter that is present but empty returns an empty string,
    // not the default, and create() refuses it.
    for (const auto &item : Http::queryItems(request)) {
        if (item.first == QLatin1String("data-type"))
            return item.second;
    }
    return QStringLiteral("dicom");
}

} // namespace

Http::ResponseData create(const Http::Request &request, const Http::PathParameters &)
{
    const QString dataType = dataTypeOf(request);
    // "DICOM" is accepted in any case, but "raw" must match exactly.
    const bool dicom = dataType.compare(QLatin1String("dicom"), Qt::CaseInsensitive) == 0;
    if (!dicom && dataType != QLatin1String("raw"))
        return Http::badRequest(QStringLiteral("Incorrect \"data-type\" parameter value: %1").arg(dataType));
    const std::shared_ptr<UploadContext> session = Registry::instance()->create();
    // The type has to be set before start(), which reads it once at its beginning.
    if (dicom)
        session->setDataType(UploadDataType::Dicom);
    QString errorText;
    int objectsCount = 0;
    int status = 500;
    if (!session->start(request.body, errorText, objectsCount, &status)) {
        LogRecord(LogLevel::Warn, LogCategory::Http) << "SenderRequestProcessor: failed to start upload process: " << errorText;
        // A session that never started is of no use to anybody.
        Registry::instance()->remove(session->id());
        // A 500 keeps its details in the log; the other statuses concern the caller's request and
        // carry the text.
        if (status == 500)
            return Http::internalServerError();
        return ExchangeResources::refusal(status, errorText);
    }
    return ExchangeResources::created(request, QStringLiteral("sender"), session->id(),
                                      { { QStringLiteral("id"), session->id() },
                                        { QStringLiteral("objectsCount"), objectsCount } });
}

Http::ResponseData get(const Http::Request &request, const Http::PathParameters &parameters)
{
    const std::shared_ptr<UploadContext> session = sessionOf(parameters);
    if (!session)
        return Http::notFound();
    return Http::okJsonObject(session->toJson(Http::queryValue(Http::queryItems(request), QStringLiteral("last-image"))));
}

Http::ResponseData remove(const Http::Request &, const Http::PathParameters &parameters)
{
    const std::shared_ptr<UploadContext> session = sessionOf(parameters);
    if (!session)
        return Http::notFound();
    // If this handler holds the last reference, the session's destructor runs as it returns and
    // waits for the transfer thread, so the answer can be delayed by the request in progress.
    Registry::instance()->remove(session->id());
    return Http::noContent(); // the last reference stops the thread after its current request
}

std::vector<Http::ResourceHandler> routes()
{
    using Http::ResourceHandler;
    return { ResourceHandler(QStringLiteral("/v2/sender")).post(&create),
             ResourceHandler(QStringLiteral("/v2/sender/{session-id}")).get(&get).del(&remove) };
}

} // namespace SenderRequestProcessor
