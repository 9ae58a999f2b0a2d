#include "dicomweb/QidoRequestProcessor.h"
#include "core/DicomDateTime.h"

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
#include "http/Builders.h"

#include <QDate>
#include <QRegularExpression>

#include <memory>
#include <vector>

namespace {

const QString kJson = QStringLiteral("application/dicom+json");
const QString kXml = QStringLiteral("application/dicom+xml");

constexpr int StudyLevel = SearchKeyLevels::Study;
constexpr int SeriesLevel = SearchKeyLevels::Series;
constexpr int InstanceLevel = SearchKeyLevels::Instance;

using Results = std::vector<std::unique_ptr<DcmDataset>>;

// Query values as the search conditions take them: an empty value or a lone
// "*" matches every value, empty ones included (no condition); a comma list
// of a text key matches any of its values ("\\" keeps working for the
// modalities); dates and times must read, no value holds a NUL. False (with
// the key's value) when a value cannot be used.
bool normalizeQueryValues(SearchFilter &filter, QString &badValue)
{
    for (auto it = filter.begin(); it != filter.end();) {
        const QString text = it.value().toString();
        if (text.contains(QChar(0))) {
            badValue = text;
            return false;
        }
        if (text.isEmpty() || text == QLatin1String("*")) {
            it = filter.erase(it);
            continue;
        }
        switch (searchKeyKind(it.key())) {
        case ConditionKind::Date:
        case ConditionKind::Time:
            if (!DicomDateTime::isDateOrTimeRange(text, searchKeyKind(it.key()) == ConditionKind::Time)) {
                badValue = text;
                return false;
            }
            break;
        case ConditionKind::ModalityList:
            it.value() = QString(text).replace(QLatin1Char(','), QLatin1Char('\\'));
            break;
        case ConditionKind::Text:
            if (text.contains(QLatin1Char(',')))
                it.value() = text.split(QLatin1Char(','));
            break;
        default:
            break;
        }
        ++it;
    }
    return true;
}

// The names of the query items that are neither control parameters nor
// keys the resource's levels read.
QStringList unsupportedKeys(const Http::QueryItems &items, int levels)
{
    QStringList names;
    for (const auto &item : items) {
        if (!isQidoControlKey(item.first) && !isSearchQueryKey(item.first, levels) && !names.contains(item.first))
            names.append(item.first);
    }
    return names;
}

// The conditions of the query items at the levels the resource reads, then
// the path's UIDs, matched literally, which override query items naming the
// same keys. False (with the answer's text) when a value or a path UID cannot
// be used.
bool filterOf(const Http::QueryItems &items, const Http::PathParameters &path, int levels, SearchFilter &filter,
              QString &problem)
{
    if (levels & StudyLevel)
        mergeSearchFilter(filter, studyFilterFromQuery(items));
    if (levels & SeriesLevel)
        mergeSearchFilter(filter, seriesFilterFromQuery(items));
    if (levels & InstanceLevel)
        mergeSearchFilter(filter, instanceFilterFromQuery(items));
    QString badValue;
    if (!normalizeQueryValues(filter, badValue)) {
        problem = QStringLiteral("Invalid value: ") + QString(badValue).remove(QChar(0));
        return false;
    }
    if (!insertPathUids(path, filter)) {
        problem = QStringLiteral("Invalid UID in the path");
        return false;
    }
    return true;
}

Http::ResponseData badRequest(const QString &text)
{
    Http::ResponseData response(400);
    Http::addHeader(response.headers, QStringLiteral("content-type"), QStringLiteral("text/plain; charset=utf-8"));
    Http::ByteArrayBodyWriter::create(response, text.toUtf8());
    return response;
}

// The Warning header that names the keys the search ignored.
void warnOfUnsupportedKeys(Http::ResponseData &response, const Http::Request &request, const QStringList &keys)
{
    if (keys.isEmpty())
        return;
    Http::setWarning(response, request,
               QStringLiteral("The following query keys are not supported: ") + keys.join(QStringLiteral(", ")));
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
    bool acceptable = false;
    const QString mediaType = negotiateMediaType(parameters.defaultMediaType, parameters.offeredMediaTypes,
                                                 QString(), acceptHeaderValue(request), &acceptable)
                                  .text();
    if (!acceptable)
        return emptyAnswer(406);

    if (!parameters.pagingReadable)
        return badRequest(QStringLiteral("limit and offset must be numbers from 0"));
    const Http::QueryItems items = Http::queryItems(request);
    SearchFilter filter;
    QString problem;
    if (!filterOf(items, path, levels, filter, problem))
        return badRequest(problem);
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
    Http::ResponseData response = answerWith(mediaType, results);
    warnOfUnsupportedKeys(response, request, unsupportedKeys(items, levels));
    return response;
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
