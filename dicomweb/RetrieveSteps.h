#pragma once

#include "database/DicomObjectSelections.h"
#include "dicomweb/MediaType.h"
#include "dicomweb/RenderedParameters.h"
#include "http/ResourceHandler.h"

#include <QStringList>

#include <memory>
#include <vector>

// The steps every WADO-RS retrieve handler shares: offer, Accept header,
// negotiation, the filter of the path's UIDs and the lookup. A handler makes
// one, checks status(), then works on objects() in retrieval order.
class RetrieveSteps
{
public:
    // offered: the handler's media types, the default first unless given.
    RetrieveSteps(const Http::Request &request, const Http::PathParameters &pathParameters,
                  const QStringList &offered, const QString &defaultMediaType = QString(),
                  quint32 limit = DicomObjectsDAO::kAllObjects);

    // 200 when the handler goes on; else the answer (406, 404 or 500).
    int status() const { return failureStatus; }
    const MediaType &mediaType() const { return chosen; }
    const RenderedParameters &parameters() const { return rendered; }
    const std::vector<std::shared_ptr<DicomObject>> &objects() const { return found; }

private:
    RenderedParameters rendered;
    MediaType chosen;
    std::vector<std::shared_ptr<DicomObject>> found;
    int failureStatus = 200;
};

// The names of the UID path parameters.
namespace PathParameter {
const QString &study();
const QString &series();
const QString &instance();
} // namespace PathParameter

// An answer with an empty body.
Http::ResponseData emptyAnswer(int status);
