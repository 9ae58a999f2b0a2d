/*
 * Answers the study-level routes from the index, with the DAO classes doing the database work and
 * the Http and StoredObjectsResponses helpers shaping the replies. The list route parses the page,
 * runs filterProblem and only then builds the filter, because searchFilterFromQuery checks nothing
 * itself. The other routes take the study UID from the path. A DAO look-up that returns false
 * becomes 500, while one that succeeds but leaves its pointer null means there is no such study.
 * Records come back as raw pointers that the handler has to delete.
 */
#include "rest/StudyRequestProcessor.h"
#include "core/DicomDateTime.h"

#include "database/DicomObjectsDAO.h"
#include "database/IndexRemoval.h"
#include "database/SeriesDAO.h"
#include "database/StudyDAO.h"
#include "http/Builders.h"
#include "http/ItemsPage.h"
#include "rest/MediaTypeSelection.h"
#include "rest/RecordJson.h"
#include "rest/StoredObjectsResponses.h"

#include <QDate>
#include <QJsonArray>
#include <QRegularExpression>

#include <memory>

namespace StudyRequestProcessor {

namespace {

QString studyUidOf(const Http::PathParameters &parameters)
{
    return parameters.value(QStringLiteral("study-uid"));
}

} // namespace

// Builds the filter without judging the values, so filterProblem must have passed the same items
// first. Empty items are left out and set no condition.
SearchFilter searchFilterFromQuery(const Http::QueryItems &items)
{
    const auto value = [&items](const char *name) { return Http::queryValue(items, QLatin1String(name)); };
    SearchFilter filter;
    const auto take = [&filter](int key, const QString &text) {
        if (!text.isEmpty())
            filter.insert(key, text);
    };
    // A name may be typed with plus signs for spaces: "DOE+JOHN" searches for "DOE JOHN".
    take(EntityField::PatientName, value("patient-name").replace(QLatin1Char('+'), QLatin1Char(' ')));
    take(EntityField::PatientID, value("patient-id"));
    take(EntityField::PatientSex, value("patient-sex"));
    take(EntityField::PatientBirthDate, value("patient-dob"));
    take(EntityField::StudyDate, value("study-date"));
    take(EntityField::AccessionNumber, value("accession-number"));
    // The backslash is the DICOM separator between values, so "CT|MR" becomes "CT\MR".
    take(EntityField::ModalitiesInStudy, value("modality").replace(QLatin1Char('|'), QLatin1Char('\\')));
    const QString after = value("study-date-after");
    const QString before = value("study-date-before");
    // Either bound may be missing, which leaves that side of the range open: after=20240101 alone
    // gives "20240101-", before=20240131 alone gives "-20240131". The result goes under the same
    // key as a plain study-date.
    if (!after.isEmpty() || !before.isEmpty())
        filter.insert(EntityField::StudyDate, after + QLatin1Char('-') + before);
    return filter;
}

// Stops at the first problem, so the text names one item even when several are wrong. Items that
// are absent or empty pass.
QString filterProblem(const Http::QueryItems &items)
{
    const auto value = [&items](const char *name) { return Http::queryValue(items, QLatin1String(name)); };
    for (const char *name : { "study-date", "patient-dob" }) {
        const QString text = value(name);
        if (!text.isEmpty() && !DicomDateTime::isDateOrTimeRange(text, false))
            return QStringLiteral("%1 is not a date YYYYMMDD or a range of dates").arg(QLatin1String(name));
    }
    // These two take a single date, not a range, because searchFilterFromQuery joins them with a
    // hyphen; a range here would produce text such as "20240101-20240131-".
    for (const char *name : { "study-date-after", "study-date-before" }) {
        const QString text = value(name);
        if (!text.isEmpty() && !DicomDateTime::isDate(text))
            return QStringLiteral("%1 is not a date YYYYMMDD").arg(QLatin1String(name));
    }
    const QString modalities = value("modality");
    if (!modalities.isEmpty()) {
        // Splits at the backslash as well as at "|", since both separate modalities once the
        // filter is built. Empty parts are kept by split, so "CT||MR" and "CT|" are both refused.
        static const QRegularExpression separators(QStringLiteral("[|\\\\]"));
        for (const QString &modality : modalities.split(separators)) {
            if (modality.isEmpty())
                return QStringLiteral("modality holds an empty member");
        }
    }
    return QString();
}

Http::ResponseData listStudies(const Http::Request &request, const Http::PathParameters &)
{
    Http::ItemsPage page;
    Http::ResponseData refusal;
    if (!Http::itemsPageFromRequest(request, page, refusal))
        return refusal;
    const Http::QueryItems items = Http::queryItems(request);
    const QString problem = filterProblem(items);
    if (!problem.isEmpty())
        return Http::badRequest(problem);
    const SearchFilter filter = searchFilterFromQuery(items);
    QString sortKey = Http::queryValue(items, QStringLiteral("sort-by-asc"));
    // sort-by-asc wins when both sort items are given. With neither, the search gets an empty key
    // and ascending false.
    const bool ascending = !sortKey.isEmpty();
    if (!ascending)
        sortKey = Http::queryValue(items, QStringLiteral("sort-by-desc"));
    QVector<Study *> studies;
    int total = 0;
    const bool found = StudyDAO::searchStudies(filter, &studies, &total, page.limit, page.offset, sortKey, ascending);
    QJsonArray records;
    // The records are converted and freed before the search result is looked at, so rows handed
    // over by a failed search are not leaked.
    for (Study *study : qAsConst(studies)) {
        records.append(studyToJson(study));
        delete study;
    }
    if (!found)
        return Http::internalServerError();
    return Http::itemsPageResponse(records, page, total);
}

Http::ResponseData getStudy(const Http::Request &request, const Http::PathParameters &parameters)
{
    // The Accept header is settled before any database work: ZIP goes to downloadStudy, no match
    // ends in 406, and any other offered type gets the JSON record.
    const QString type = selectMediaType(Http::headerValues(request.headers, QStringLiteral("accept")),
                                         StoredObjectsResponses::recordMediaTypes());
    if (type == QLatin1String("application/zip"))
        return downloadStudy(request, parameters);
    if (type.isEmpty())
        return StoredObjectsResponses::notAcceptable();
    Study *found = nullptr;
    if (!StudyDAO::selectStudyByUid(studyUidOf(parameters), &found))
        return Http::internalServerError();
    // Takes ownership, so the record is freed on each return below; a null pointer is fine here
    // and means 404.
    const std::unique_ptr<Study> study(found);
    if (!study)
        return Http::notFound();
    return Http::okJsonObject(studyToJson(study.get()));
}

// Does not look up the study itself: when no paths are found, the default Empty::NotFound makes
// zipDownload answer 404.
Http::ResponseData downloadStudy(const Http::Request &, const Http::PathParameters &parameters)
{
    const QString studyUid = studyUidOf(parameters);
    QStringList paths;
    if (!DicomObjectsDAO::selectPathsByStudyUid(studyUid, &paths))
        return Http::internalServerError();
    return StoredObjectsResponses::zipDownload(paths, QStringLiteral("study_%1.zip").arg(studyUid));
}

// Needs no look-up beforehand, as the removal result itself tells a database failure from a
// missing study.
Http::ResponseData removeStudy(const Http::Request &, const Http::PathParameters &parameters)
{
    return StoredObjectsResponses::removalResponse(StudyDAO::removeWithFiles(studyUidOf(parameters)));
}

Http::ResponseData getStudySeries(const Http::Request &, const Http::PathParameters &parameters)
{
    // The study is loaded first so that an unknown UID answers 404 instead of an empty list of
    // series.
    Study *found = nullptr;
    if (!StudyDAO::selectStudyByUid(studyUidOf(parameters), &found))
        return Http::internalServerError();
    const std::unique_ptr<Study> study(found);
    if (!study)
        return Http::notFound();
    QList<Series *> series;
    const bool searched = SeriesDAO::searchSeries({ { EntityField::StudyInstanceUID, study->studyUid } }, &series);
    sortInViewingOrder(series);
    QJsonArray records;
    // As in listStudies, every series is freed before a failed search returns.
    for (Series *one : qAsConst(series)) {
        records.append(seriesToJson(one, true));
        delete one;
    }
    if (!searched)
        return Http::internalServerError();
    return Http::wholeListResponse(records);
}

Http::ResponseData moveStudy(const Http::Request &request, const Http::PathParameters &parameters)
{
    // Checked here so that a bad destination is refused before the database is asked. The number
    // is not passed on; moveToAeTitle gets the request itself.
    int aeTitleId = 0;
    if (!StoredObjectsResponses::aeTitleIdFromQuery(request, &aeTitleId))
        return Http::badRequest();
    Study *found = nullptr;
    if (!StudyDAO::selectStudyByUid(studyUidOf(parameters), &found))
        return Http::internalServerError();
    const std::unique_ptr<Study> study(found);
    // An unknown study is passed on as -1, which leaves the 404 to moveToAeTitle.
    return StoredObjectsResponses::moveToAeTitle(request, 1, study ? study->id : -1);
}

} // namespace StudyRequestProcessor
