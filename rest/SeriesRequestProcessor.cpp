/*
 * Answers the HTTP requests for one stored series: its JSON record, a ZIP of its files, its object
 * list, a thumbnail, its removal and a move to another node. The handlers that need the row load
 * it through findSeries, which keeps a missing series apart from a failed query; lookupFailure
 * turns these into 404 and 500. Removal skips that lookup and passes the UIDs straight to
 * SeriesDAO. ZIP, move and removal answers are built in StoredObjectsResponses, and nothing is
 * kept between requests.
 */
#include "rest/SeriesRequestProcessor.h"

#include "database/DicomObjectSelections.h"
#include "database/DicomObjectsDAO.h"
#include "database/IndexRemoval.h"
#include "database/SeriesDAO.h"
#include "database/StudyDAO.h"
#include "http/Builders.h"
#include "http/ItemsPage.h"
#include "dicom/objects/ImageRendering.h"
#include "dicom/objects/Palette.h"
#include "rest/MediaTypeSelection.h"
#include "rest/ObjectImageRendering.h"
#include "rest/RecordJson.h"
#include "rest/StoredObjectsResponses.h"

#include <QJsonArray>
#include <QPainter>

#include <memory>

namespace SeriesRequestProcessor {

namespace {

const QString kStudyUid = QStringLiteral("study-uid");

QString seriesUidOf(const Http::PathParameters &parameters)
{
    return parameters.value(QStringLiteral("series-uid"));
}

// Failed is kept apart from Missing so that a database fault answers 500; a 404 would tell the
// client that the series does not exist.
enum class Lookup { Found, Missing, Failed };

constexpr int kThumbnailSide = 150;

// The series the path names; under a study, only when it belongs to it.
Lookup findSeries(const Http::PathParameters &parameters, std::unique_ptr<Series> *series)
{
    Series *found = nullptr;
    // The return value tells only whether the query ran; an unknown UID is a success that leaves
    // found null.
    if (!SeriesDAO::selectSeriesByUid(seriesUidOf(parameters), &found))
        return Lookup::Failed;
    series->reset(found);
    if (!found)
        return Lookup::Missing;
    if (parameters.contains(kStudyUid)) {
        const int studyId = StudyDAO::selectStudyId(parameters.value(kStudyUid));
        // An id of 0 counts as a failed query. Any other id must equal that of the series' own
        // study: a path study with id 9 and a series of study 7 give Missing, hence 404.
        if (studyId == 0)
            return Lookup::Failed;
        if (!found->study || studyId != found->study->id)
            return Lookup::Missing;
    }
    return Lookup::Found;
}

// The lookup's failure answer, or none (status 0) when the series was found.
Http::ResponseData lookupFailure(Lookup lookup)
{
    if (lookup == Lookup::Failed)
        return Http::internalServerError();
    if (lookup == Lookup::Missing)
        return Http::notFound();
    // 0 is no HTTP status, so callers can test failure.status != 0 without mistaking a real answer
    // for it.
    return Http::ResponseData(0);
}

} // namespace

Http::ResponseData getSeries(const Http::Request &request, const Http::PathParameters &parameters)
{
    const QString type = selectMediaType(Http::headerValues(request.headers, QStringLiteral("accept")),
                                         StoredObjectsResponses::recordMediaTypes());
    // Both media type decisions come before the lookup: an unsuitable accept header costs no
    // query, and the ZIP branch leaves the lookup to downloadSeries instead of doing it twice.
    if (type.isEmpty())
        return StoredObjectsResponses::notAcceptable();
    if (type == QLatin1String("application/zip"))
        return downloadSeries(request, parameters);
    std::unique_ptr<Series> series;
    Http::ResponseData failure = lookupFailure(findSeries(parameters, &series));
    if (failure.status != 0)
        return failure;
    return Http::okJsonObject(seriesToJson(series.get(), true));
}

Http::ResponseData downloadSeries(const Http::Request &, const Http::PathParameters &parameters)
{
    std::unique_ptr<Series> series;
    Http::ResponseData failure = lookupFailure(findSeries(parameters, &series));
    if (failure.status != 0)
        return failure;
    QStringList paths;
    // Only a failed query ends here; an empty list goes on to zipDownload, whose empty argument
    // decides its answer.
    if (!DicomObjectsDAO::selectPathsBySeriesId(series->id, &paths))
        return Http::internalServerError();
    return StoredObjectsResponses::zipDownload(paths, QStringLiteral("series_%1.zip").arg(series->uid));
}

Http::ResponseData removeSeries(const Http::Request &, const Http::PathParameters &parameters)
{
    // The outcome of this one DAO call picks the status. Under /v2/series the path has no study
    // UID, so the second argument is then an empty string.
    return StoredObjectsResponses::removalResponse(
        SeriesDAO::removeWithFiles(seriesUidOf(parameters), parameters.value(kStudyUid)));
}

Http::ResponseData getSeriesObjects(const Http::Request &, const Http::PathParameters &parameters)
{
    std::unique_ptr<Series> series;
    Http::ResponseData failure = lookupFailure(findSeries(parameters, &series));
    if (failure.status != 0)
        return failure;
    QVector<DicomObject *> objects;
    // The vector holds owning raw pointers. The result is tested only after the loop below, so
    // that objects delivered before a failure are freed as well.
    const bool selected = DicomObjectsDAO::selectObjectsBySeriesOrStudyUid(
        { { EntityField::SeriesInstanceUID, series->uid } }, &objects);
    sortInViewingOrder(objects);
    QJsonArray records;
    for (DicomObject *object : qAsConst(objects)) {
        records.append(objectToJson(object));
        delete object;
    }
    if (!selected)
        return Http::internalServerError();
    return Http::wholeListResponse(records);
}

Http::ResponseData getSeriesThumbnail(const Http::Request &, const Http::PathParameters &parameters)
{
    std::unique_ptr<Series> series;
    Http::ResponseData failure = lookupFailure(findSeries(parameters, &series));
    if (failure.status != 0)
        return failure;
    QVector<DicomObject *> objects;
    const bool selected = DicomObjectsDAO::selectObjectsBySeriesOrStudyUid(
        { { EntityField::SeriesInstanceUID, series->uid } }, &objects);
    // Only the first object is drawn.
    std::unique_ptr<DicomObject> first(objects.isEmpty() ? nullptr : objects.takeFirst());
    // takeFirst has taken the drawn object out of the vector, so this frees only the others and
    // first is not deleted twice.
    qDeleteAll(objects);
    if (!selected || !first)
        return Http::internalServerError();

    QImage image;
    const int rendered
        = makeThumbnailWithKeepingAspectRatio(*first, image, WindowLevel(0, 0), Palette::makeGreyLevel());
    if (rendered == ThumbnailResult::NoImage || rendered == ThumbnailResult::Undecodable)
        return Http::notFound(); // nothing to draw: no picture rather than an empty one
    if (rendered == ThumbnailResult::NotDrawable)
        return Http::notAcceptable(notDrawableText());
    if (rendered != ThumbnailResult::Done)
        return Http::internalServerError();
    bool fitted = false;
    const QImage scaled = fitImageOnBlack(image, kThumbnailSide, kThumbnailSide, fitted);
    if (!fitted)
        return Http::internalServerError();
    // A new QImage has uninitialized pixels, so the fill is needed for the borders that the scaled
    // picture leaves uncovered.
    QImage canvas(kThumbnailSide, kThumbnailSide, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::black);
    {
        // The inner block ends the painter before the canvas is encoded; an image should not be
        // read while a painter is still active on it.
        QPainter painter(&canvas);
        // Centres the picture: one of 150 × 100 is drawn at x = 75 - 75 = 0 and y = 75 - 50 = 25,
        // leaving 25 black rows above and below.
        painter.drawImage(kThumbnailSide / 2 - scaled.width() / 2, kThumbnailSide / 2 - scaled.height() / 2, scaled);
    }
    QByteArray bytes;
    // Empty output counts as a failure even when the encoder reports success, so no empty JPEG
    // goes out with status 200.
    if (!encodeImage(canvas, QStringLiteral("jpeg"), -1, bytes) || bytes.isEmpty())
        return Http::internalServerError();
    Http::ResponseData answer(200);
    Http::addHeader(answer.headers, QStringLiteral("content-type"), QStringLiteral("image/jpeg; charset=UTF-8"));
    Http::ByteArrayBodyWriter::create(answer, bytes);
    return answer;
}

Http::ResponseData moveSeries(const Http::Request &request, const Http::PathParameters &parameters)
{
    int aeTitleId = 0;
    // Checked first so that a malformed query gets its 400 without a database lookup;
    // moveToAeTitle reads the id again for itself.
    if (!StoredObjectsResponses::aeTitleIdFromQuery(request, &aeTitleId))
        return Http::badRequest();
    std::unique_ptr<Series> series;
    const Lookup lookup = findSeries(parameters, &series);
    if (lookup == Lookup::Failed)
        return Http::internalServerError();
    // A missing series is passed on as -1, which moveToAeTitle answers with 404.
    return StoredObjectsResponses::moveToAeTitle(request, 2, lookup == Lookup::Found ? series->id : -1);
}

} // namespace SeriesRequestProcessor
