#include "dicomweb/RetrieveSteps.h"

#include "database/DicomObjectSelections.h"
#include "database/EntityField.h"
#include "dicom/objects/ConvertObjectOperationHandler.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/StoredObjectFile.h"

namespace PathParameter {
const QString &study()
{
    static const QString name = QStringLiteral("study");
    return name;
}
const QString &series()
{
    static const QString name = QStringLiteral("series");
    return name;
}
const QString &instance()
{
    static const QString name = QStringLiteral("instance");
    return name;
}
} // namespace PathParameter

namespace {

// The path's UIDs as bound values of the lookup.
SearchFilter filterOf(const Http::PathParameters &pathParameters)
{
    SearchFilter filter;
    const std::pair<const QString &, int> keys[] = { { PathParameter::study(), EntityField::StudyInstanceUID },
                                                     { PathParameter::series(), EntityField::SeriesInstanceUID },
                                                     { PathParameter::instance(), EntityField::SOPInstanceUID } };
    for (const auto &key : keys) {
        if (pathParameters.contains(key.first))
            filter.insert(key.second, pathParameters.value(key.first));
    }
    return filter;
}

} // namespace

RetrieveSteps::RetrieveSteps(const Http::Request &request, const Http::PathParameters &pathParameters,
                             const QStringList &offered, const QString &defaultMediaType, quint32 limit)
    : rendered(request)
{
    rendered.offeredMediaTypes = offered;
    rendered.defaultMediaType = defaultMediaType.isEmpty() ? offered.value(0) : defaultMediaType;
    bool acceptable = false;
    chosen = rendered.mediaType(&acceptable);
    if (!acceptable) {
        failureStatus = 406;
        return;
    }
    QVector<DicomObject *> objects;
    const bool selected = DicomObjectsDAO::selectObjectsForWado(filterOf(pathParameters), &objects, false, limit, 0);
    found.reserve(size_t(objects.size()));
    for (DicomObject *object : objects)
        found.emplace_back(object);
    if (!selected)
        failureStatus = 500;
    else if (found.empty())
        failureStatus = 404;
}

Http::ResponseData emptyAnswer(int status)
{
    return Http::ResponseData(status);
}

Http::ResponseData multipartAnswer(int status, const QString &type, const QString &boundary,
                                   const QList<Http::MultipartPart> &parts)
{
    Http::ResponseData response(status);
    Http::addHeader(response.headers, QStringLiteral("content-type"), multipartRelatedContentType(type, boundary));
    Http::MultipartBodyWriter::create(response, parts);
    return response;
}

bool readStoredObject(const DicomObject &object, StoredObjectFile &file, QString *errorText)
{
    QString error;
    const bool read = file.open(object.filePath(), &error) && file.load(&error);
    if (errorText)
        *errorText = error;
    return read;
}

std::shared_ptr<DcmFileFormat> convertedObject(const std::shared_ptr<DicomObject> &object, E_TransferSyntax target)
{
    ConvertFileContextData data;
    data.object = object;
    data.transferSyntax = int(target);
    QVariant context = QVariant::fromValue(data);
    ConvertObjectOperationHandler handler;
    if (!handler.run(&context))
        return nullptr;
    return context.value<ConvertFileContextData>().fileFormat;
}
