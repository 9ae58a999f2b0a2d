#include "dicomweb/QidoRequestProcessor.h"

#include "database/DicomObjectSelections.h"
#include "database/SeriesDAO.h"
#include "database/StudyDAO.h"
#include "dicom/objects/QueryKeyFilters.h"
#include "dicom/objects/QueryResultWriters.h"
#include "dicomweb/DicomWebWriters.h"
#include "dicomweb/MediaType.h"
#include "dicomweb/QidoParameters.h"
#include "dicomweb/RetrieveSteps.h"
#include "http/BodyWriter.h"

#include <memory>
#include <vector>

namespace {

const QString kJson = QStringLiteral("application/dicom+json");
const QString kXml = QStringLiteral("application/dicom+xml");

enum Levels { StudyLevel = 1, SeriesLevel = 2, InstanceLevel = 4 };

using Results = std::vector<std::unique_ptr<DcmDataset>>;

// The conditions of the query items at the levels the resource reads, then
// the path's UIDs, which override query items naming the same keys.
SearchFilter filterOf(const Http::Request &request, const Http::PathParameters &path, int levels)
{
    const Http::QueryItems items = Http::queryItems(request);
    SearchFilter filter;
    if (levels & StudyLevel)
        mergeSearchFilter(filter, studyFilterFromQuery(items));
    if (levels & SeriesLevel)
        mergeSearchFilter(filter, seriesFilterFromQuery(items));
    if (levels & InstanceLevel)
        mergeSearchFilter(filter, instanceFilterFromQuery(items));
    if (path.contains(PathParameter::study()))
        filter.insert(EntityField::StudyInstanceUID, path.value(PathParameter::study()));
    if (path.contains(PathParameter::series()))
        filter.insert(EntityField::SeriesInstanceUID, path.value(PathParameter::series()));
    return filter;
}

QList<DcmTagKey> tagKeys(const QList<DcmTag> &tags)
{
    QList<DcmTagKey> keys;
    for (const DcmTag &tag : tags)
        keys.append(tag);
    return keys;
}

Http::ResponseData answerWith(const QString &mediaType, const Results &results)
{
    if (results.empty()) {
        Http::ResponseData response(204);
        Http::addHeader(response.headers, QStringLiteral("content-type"), kJson);
        return response;
    }
    Http::ResponseData response(200);
    if (mediaType != kXml) {
        QList<DcmDataset *> datasets;
        for (const auto &result : results)
            datasets.append(result.get());
        QByteArray body;
        MetadataWriter::getMetadataInJSon(datasets, body);
        Http::addHeader(response.headers, QStringLiteral("content-type"), kJson);
        Http::ByteArrayBodyWriter::create(response, body);
        return response;
    }
    const QString boundary = makeMultipartBoundary();
    QList<Http::MultipartPart> parts;
    for (const auto &result : results) {
        Http::MultipartPart part;
        part.boundary = boundary;
        Http::addHeader(part.headers, QStringLiteral("content-type"), kXml);
        datasetToXml(*result, part.data);
        parts.append(std::move(part));
    }
    Http::addHeader(response.headers, QStringLiteral("content-type"), multipartRelatedContentType(kXml, boundary));
    Http::MultipartBodyWriter::create(response, parts);
    return response;
}

enum class Level { Study, Series, Instance };

// The one procedure of the six resources: negotiation, filter, search, writers.
Http::ResponseData search(const Http::Request &request, const Http::PathParameters &path, Level level, int levels)
{
    QidoParameters parameters(request);
    parameters.defaultMediaType = kJson;
    parameters.offeredMediaTypes = QStringList { kJson, kXml };
    const QString accept = Http::headerValue(request, QStringLiteral("accept"));
    if (accept.isEmpty())
        return emptyAnswer(406);
    const QString mediaType =
        negotiateMediaType(parameters.defaultMediaType, parameters.offeredMediaTypes, QString(), accept).text();

    const SearchFilter filter = filterOf(request, path, levels);
    const QList<DcmTagKey> included = tagKeys(parameters.includeFieldTags());
    const bool rich = !included.isEmpty();
    Results results;
    bool found = false;
    switch (level) {
    case Level::Study: {
        QVector<Study *> studies;
        found = StudyDAO::searchStudiesForQido(filter, &studies, parameters.fuzzy, parameters.limit, parameters.offset);
        for (Study *study : studies) {
            results.push_back(writeStudyQueryResult(*study, parameters.baseUrl(), included));
            delete study;
        }
        break;
    }
    case Level::Series: {
        QList<Series *> series;
        found = rich ? SeriesDAO::searchSeriesWithStudy(filter, &series, parameters.fuzzy, parameters.limit,
                                                        parameters.offset)
                     : SeriesDAO::searchSeriesForQido(filter, &series, parameters.fuzzy, parameters.limit,
                                                      parameters.offset);
        for (Series *one : series) {
            results.push_back(writeSeriesQueryResult(*one, parameters.baseUrl(), included));
            delete one;
        }
        break;
    }
    case Level::Instance: {
        QVector<DicomObject *> objects;
        found = rich ? DicomObjectsDAO::searchObjectsForQido(filter, &objects, parameters.fuzzy, parameters.limit,
                                                             parameters.offset)
                     : DicomObjectsDAO::selectObjectsForWado(filter, &objects, parameters.fuzzy, parameters.limit,
                                                             parameters.offset);
        for (DicomObject *object : objects) {
            results.push_back(writeInstanceQueryResult(*object, parameters.baseUrl(), included));
            delete object;
        }
        break;
    }
    }
    if (!found)
        return emptyAnswer(500);
    return answerWith(mediaType, results);
}

} // namespace

namespace QidoRequestProcessor {

Http::ResponseData searchStudies(const Http::Request &request, const Http::PathParameters &parameters)
{
    return search(request, parameters, Level::Study, StudyLevel);
}

Http::ResponseData searchSeries(const Http::Request &request, const Http::PathParameters &parameters)
{
    return search(request, parameters, Level::Series, StudyLevel | SeriesLevel);
}

Http::ResponseData searchStudySeries(const Http::Request &request, const Http::PathParameters &parameters)
{
    return search(request, parameters, Level::Series, SeriesLevel);
}

Http::ResponseData searchInstances(const Http::Request &request, const Http::PathParameters &parameters)
{
    return search(request, parameters, Level::Instance, StudyLevel | SeriesLevel | InstanceLevel);
}

Http::ResponseData searchStudyInstances(const Http::Request &request, const Http::PathParameters &parameters)
{
    return search(request, parameters, Level::Instance, SeriesLevel | InstanceLevel);
}

Http::ResponseData searchSeriesInstances(const Http::Request &request, const Http::PathParameters &parameters)
{
    return search(request, parameters, Level::Instance, InstanceLevel);
}

} // namespace QidoRequestProcessor
