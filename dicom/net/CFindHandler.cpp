/*
 * Answers C-FIND queries from the local index, together with what the regional PACS search
 * contributes. The toolkit's provider calls cFindCallback once per response, and one CFindContext
 * carries the state between the calls: the first call parses the keys and starts the searches,
 * then each call takes one match. Studies are read one by one from an iterator, search after
 * search, while series and objects are loaded in full and picked by response number. A match
 * becomes a copy of the request whose keys are filled from the records or emptied. A pending
 * status brings another call; a final one ends the exchange.
 */
#include "dicom/net/CFindHandler.h"

#include "core/Logger.h"
#include "database/DicomObjectSelections.h"
#include "database/SeriesDAO.h"
#include "database/StudyDAO.h"
#include "dicom/net/CFindRegional.h"
#include "dicom/net/DicomTimeouts.h"
#include "dicom/objects/CharacterSetConversion.h"
#include "dicom/objects/DatasetMapping.h"
#include "dicom/objects/LocalCodePage.h"
#include "dicom/objects/QueryKeyFilters.h"

#include <QStringList>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <optional>

namespace {

// The DICOM term for UTF-8. The same constant encodes the texts and is written as Specific
// Character Set, so the label and the bytes cannot drift apart.
const QString responseCharacterSet = QStringLiteral("ISO_IR 192");

// A single query runs at most this many searches for the combinations of
// its UID lists; more is refused rather than put on the database.
constexpr int kMaxUidCombinations = 10000;

// How a record's text goes into a response.
enum class Encoding {
    CharacterSet, // the response's Specific Character Set
    Local, // the local 8-bit code page
};

// A record's value before encoding; putRecordValue turns the text into bytes by the encoding named
// here.
struct MappedValue
{
    QString text;
    Encoding encoding;
};

LogRecord findLog(int level, const CFindContext &context)
{
    return LogRecord(level, context.connectionNumber, LogCategory::StoreService);
}

std::optional<MappedValue> studyValue(const Study &study, const DcmTagKey &tag)
{
    // To answer a further key, add a row with its encoding. An empty text still counts as a value:
    // the key is then answered empty but mapped, while nullopt means that the table has no such
    // key and the next record may be asked.
    const struct
    {
        DcmTagKey tag;
        QString text;
        Encoding encoding;
    } rows[] = {
        { DCM_PatientID, study.pid, Encoding::CharacterSet },
        { DCM_PatientName, study.patientName, Encoding::CharacterSet },
        { DCM_PatientSex, study.patientSex, Encoding::CharacterSet },
        { DCM_PatientBirthDate, study.patientDob, Encoding::Local },
        { DCM_StudyInstanceUID, study.studyUid, Encoding::CharacterSet },
        { DCM_StudyID, study.studyId(), Encoding::Local },
        { DCM_NumberOfStudyRelatedInstances, QString::number(study.imagesCount), Encoding::Local },
        { DCM_NumberOfStudyRelatedSeries, QString::number(study.seriesCount), Encoding::Local },
        { DCM_AccessionNumber, study.accessionNumber(), Encoding::Local },
        { DCM_StudyDate, study.studyDate, Encoding::Local },
        { DCM_StudyTime, study.studyTime, Encoding::Local },
        { DCM_StudyDescription, study.description, Encoding::CharacterSet },
        { DCM_ReferringPhysicianName, study.physicianName, Encoding::CharacterSet },
        { DCM_InstitutionName, study.institutionName, Encoding::CharacterSet },
        { DCM_ModalitiesInStudy, study.modalities, Encoding::Local },
    };
    for (const auto &row : rows) {
        if (row.tag == tag)
            return MappedValue { row.text, row.encoding };
    }
    return std::nullopt;
}

std::optional<MappedValue> seriesValue(const Series &series, const DcmTagKey &tag)
{
    // The Study Instance UID is here as well as in the study table, for a series given without a
    // study record; recordValue asks the study first.
    const struct
    {
        DcmTagKey tag;
        QString text;
        Encoding encoding;
    } rows[] = {
        { DCM_StudyInstanceUID, series.study ? series.study->studyUid : QString(), Encoding::CharacterSet },
        { DCM_SeriesInstanceUID, series.uid, Encoding::CharacterSet },
        { DCM_SeriesNumber, series.number, Encoding::Local },
        { DCM_NumberOfSeriesRelatedInstances, QString::number(series.objectsCount), Encoding::Local },
        { DCM_SeriesDescription, series.description, Encoding::CharacterSet },
        { DCM_SeriesDate, series.date, Encoding::Local },
        { DCM_SeriesTime, series.time, Encoding::Local },
        { DCM_Modality, series.modality, Encoding::Local },
        { DCM_PerformedProcedureStepStartDate, series.ppsStartDate, Encoding::Local },
        { DCM_PerformedProcedureStepStartTime, series.ppsStartTime, Encoding::Local },
        { DCM_ScheduledProcedureStepID, series.spsId, Encoding::Local },
        { DCM_RequestedProcedureID, series.rpId, Encoding::Local },
        { DCM_BodyPartExamined, series.bodyPart, Encoding::Local },
    };
    for (const auto &row : rows) {
        if (row.tag == tag)
            return MappedValue { row.text, row.encoding };
    }
    return std::nullopt;
}

std::optional<MappedValue> objectValue(const DicomObject &object, const DcmTagKey &tag)
{
    // The Series Instance UID repeats the series table's key and is used only when no series
    // record is given.
    const struct
    {
        DcmTagKey tag;
        QString text;
        Encoding encoding;
    } rows[] = {
        { DCM_SeriesInstanceUID, object.series ? object.series->uid : QString(), Encoding::CharacterSet },
        { DCM_InstanceNumber, object.number, Encoding::Local },
        { DCM_SOPInstanceUID, object.sopInstanceUid, Encoding::CharacterSet },
        { DCM_SOPClassUID, object.sopClassUid, Encoding::Local },
        { DCM_ContentDate, object.date, Encoding::Local },
        { DCM_ContentTime, object.time, Encoding::Local },
        { DCM_TransferSyntaxUID, object.transferSyntaxUid, Encoding::Local },
    };
    for (const auto &row : rows) {
        if (row.tag == tag)
            return MappedValue { row.text, row.encoding };
    }
    return std::nullopt;
}

// The value of the first given record that keeps the key.
std::optional<MappedValue> recordValue(const DcmTagKey &tag, const Study *study, const Series *series,
                                       const DicomObject *object)
{
    // The order matters for keys found in two tables: with a study and a series given, the Study
    // Instance UID comes from the study, and the series table is not asked. A null record is
    // passed over.
    std::optional<MappedValue> value;
    if (study)
        value = studyValue(*study, tag);
    if (!value && series)
        value = seriesValue(*series, tag);
    if (!value && object)
        value = objectValue(*object, tag);
    return value;
}

QString tagText(const DcmTagKey &tag)
{
    // Four hexadecimal digits each, padded with zeros: Series Description gives (0008,103e).
    return QStringLiteral("(%1,%2)")
        .arg(tag.getGroup(), 4, 16, QLatin1Char('0'))
        .arg(tag.getElement(), 4, 16, QLatin1Char('0'));
}

const char *levelName(int level)
{
    switch (level) {
    case QueryRetrieveLevel::Series:
        return "SERIES";
    case QueryRetrieveLevel::Image:
        return "IMAGE";
    default:
        return "STUDY"; // PATIENT-level queries are answered with studies
    }
}

// A key given as "*" alone matches every value, an empty one included; as an
// SQL pattern it would pass over rows without a value.
void dropUniversalMatches(SearchFilter &filter)
{
    for (auto key = filter.begin(); key != filter.end();) {
        const QString text = key.value().toString();
        // Text made of nothing but asterisks is dropped, so "*" and "**" go while "CT*" stays a
        // pattern. An empty text stays in the filter, and so does a value that is not a string.
        const bool universal
            = key.value().type() == QVariant::String && !text.isEmpty() && text.count(QLatin1Char('*')) == text.size();
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        key = universal ? filter.erase(key) : std::next(key);
    }
}

// One filter per combination of the values of the keys' UID lists
// ("uid1\uid2"); the searches of the combinations find disjoint records, as
// a record has one UID per key. Empty list values are dropped, and a list of
// nothing but empty values matches everything. Nothing when the combinations
// are too many.
std::optional<QList<SearchFilter>> expandUidLists(const SearchFilter &filter, const QList<int> &keys)
{
    // Starts with the filter itself and multiplies it key by key: two study UIDs and three series
    // UIDs give 1, then 2, then 6 filters. A key that is absent or has a single value leaves the
    // number as it is, so a result is never an empty list.
    QList<SearchFilter> filters { filter };
    for (int key : keys) {
        if (!filter.contains(key))
            continue;
        const QString text = filter.value(key).toString();
        if (!text.contains(QLatin1Char('\\')))
            continue;
        QStringList uids = text.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        uids.removeDuplicates(); // a UID named twice is answered once
        // Tested before the filters of this key are built, so an oversized query costs no memory
        // for them. 100 study UIDs with 100 series UIDs make exactly 10000 and pass; one more
        // series UID makes 10100 and is refused. A list of only empty values counts as one, since
        // it still yields one filter for each partial one.
        if (filters.size() * qMax(1, uids.size()) > kMaxUidCombinations)
            return std::nullopt;
        QList<SearchFilter> expanded;
        for (const SearchFilter &partial : filters) {
            // The key is removed rather than left in place, because its text would still be the
            // bare separators and would be searched for as a value.
            if (uids.isEmpty()) {
                SearchFilter universal = partial;
                universal.remove(key);
                expanded.append(universal);
            }
            for (const QString &uid : uids) {
                SearchFilter single = partial;
                single.insert(key, uid);
                expanded.append(single);
            }
        }
        filters = expanded;
    }
    return filters;
}

std::optional<QList<SearchFilter>> expandOrLog(CFindContext &context, const SearchFilter &filter,
                                               const QList<int> &keys)
{
    auto filters = expandUidLists(filter, keys);
    if (!filters)
        findLog(LogLevel::Error, context)
            << "HandlerCFind: the UID lists of the query make more than " << kMaxUidCombinations << " searches";
    return filters;
}

// Starts the next pending study search; false when its query failed.
bool startNextStudySearch(CFindContext &context)
{
    // Needs at least one pending search, as takeFirst does not check for an empty list.
    context.studies.reset(); // gives its connection back first
    auto iterator = std::make_unique<StudiesIterator>(context.pendingStudySearches.takeFirst());
    iterator->search();
    // The failed search has already left the pending list and context.studies is null, so nothing
    // of it can be read later.
    if (!iterator->searched)
        return false;
    iterator->first();
    context.studies = std::move(iterator);
    return true;
}

// The next study of the running searches; null at the end, or with failed
// set when a search could not run.
std::unique_ptr<Study> nextStudy(CFindContext &context, bool *failed)
{
    // Loops because a search may find nothing: when the first of two UIDs has no study, the same
    // call goes on to the second. A null without the failed flag therefore means that all searches
    // are used up, not just the current one.
    for (;;) {
        if (context.studies) {
            if (std::unique_ptr<Study> study = context.studies->next())
                return study;
        }
        if (context.pendingStudySearches.isEmpty())
            return nullptr;
        if (!startNextStudySearch(context)) {
            *failed = true;
            return nullptr;
        }
    }
}

// The index's records of the studies and series that hold the matches, by
// UID, with their counts. False when a look-up failed.
bool lookUpParents(CFindContext &context, const QStringList &studyUids, const QStringList &seriesUids)
{
    // Many matches share a parent, so a UID already in the map is not looked up again. A look-up
    // that runs but finds no record is no error: the UID gets no entry, and parentStudy or
    // parentSeries falls back to the record carried by the match.
    for (const QString &uid : studyUids) {
        if (uid.isEmpty() || context.studiesByUid.contains(uid))
            continue;
        Study *study = nullptr;
        if (!StudyDAO::selectStudyByUid(uid, &study))
            return false;
        // The map takes ownership of the record; the pointers that parentStudy hands out point
        // into it.
        if (study)
            context.studiesByUid.insert(uid, std::shared_ptr<Study>(study));
    }
    for (const QString &uid : seriesUids) {
        if (uid.isEmpty() || context.seriesByUid.contains(uid))
            continue;
        Series *series = nullptr;
        if (!SeriesDAO::selectSeriesByUid(uid, &series))
            return false;
        if (series)
            context.seriesByUid.insert(uid, std::shared_ptr<Series>(series));
    }
    return true;
}

bool searchStudies(CFindContext &context, const SearchFilter &filter)
{
    // Only the first search runs here, so that its failure is reported before any match is sent.
    // The others wait in the pending list until nextStudy reaches them, and a failure there ends a
    // response sequence that may already have delivered matches.
    const auto filters = expandOrLog(context, filter, { EntityField::StudyInstanceUID });
    if (!filters)
        return false;
    context.pendingStudySearches = *filters;
    return startNextStudySearch(context);
}

bool searchSeries(CFindContext &context, const SearchFilter &filter)
{
    const auto filters
        = expandOrLog(context, filter, { EntityField::StudyInstanceUID, EntityField::SeriesInstanceUID });
    if (!filters)
        return false;
    QList<Series *> found;
    bool searched = true;
    // All combinations append to the same list, which is complete before the first response, as
    // the matches are picked from it by number.
    for (const SearchFilter &single : *filters) {
        searched = SeriesDAO::searchSeriesWithStudy(single, &found, false, DicomObjectsDAO::kAllObjects, 0);
        if (!searched)
            break;
    }
    // Handed over before the outcome is tested: when a later combination fails, the series found
    // by the earlier ones still get an owner and are freed with the context.
    for (Series *series : found)
        context.series.emplace_back(series);
    if (!searched)
        return false;
    findLog(LogLevel::Trace, context) << "HandlerCFind: " << int(context.series.size()) << " series found";

    // A series without a study adds an empty UID, which lookUpParents skips.
    QStringList studyUids;
    for (const auto &series : context.series)
        studyUids.append(series->study ? series->study->studyUid : QString());
    return lookUpParents(context, studyUids, {});
}

// A missing key and a key with an empty value count alike, as both give an empty string.
bool hasValue(const SearchFilter &filter, int key)
{
    return !filter.value(key).toString().isEmpty();
}

bool searchObjects(CFindContext &context, const SearchFilter &filter)
{
    const auto filters = expandOrLog(context, filter,
                                     { EntityField::StudyInstanceUID, EntityField::SeriesInstanceUID,
                                       EntityField::SOPInstanceUID, EntityField::SOPClassUID });
    if (!filters)
        return false;
    // The objects of a study or a series: a query naming neither would list
    // the whole archive.
    for (const SearchFilter &single : *filters) {
        // Checked after the expansion and for each single filter, because expanding can take a key
        // away: a Study Instance UID of separators alone is removed and no longer limits the
        // search. A value of "*" was dropped even earlier, by dropUniversalMatches.
        if (!hasValue(single, EntityField::SeriesInstanceUID) && !hasValue(single, EntityField::StudyInstanceUID)) {
            findLog(LogLevel::Error, context)
                << "HandlerCFind: an IMAGE level query needs a Study or Series Instance UID";
            return false;
        }
    }
    QVector<DicomObject *> found;
    bool searched = true;
    for (const SearchFilter &single : *filters) {
        searched = DicomObjectsDAO::searchObjectsForQido(single, &found, false, DicomObjectsDAO::kAllObjects, 0);
        if (!searched)
            break;
    }
    // As for the series, the objects get their owner before a failure can return.
    for (DicomObject *object : found)
        context.objects.emplace_back(object);
    if (!searched)
        return false;
    findLog(LogLevel::Trace, context) << "HandlerCFind: " << int(context.objects.size()) << " objects found";

    QStringList studyUids;
    QStringList seriesUids;
    for (const auto &object : context.objects) {
        // An object without a series has no parents to look up; it stays a match and is answered
        // from its own values.
        if (!object->series)
            continue;
        seriesUids.append(object->series->uid);
        studyUids.append(object->series->study ? object->series->study->studyUid : QString());
    }
    return lookUpParents(context, studyUids, seriesUids);
}

// The index's record of a study by UID, else the one the match carries.
const Study *parentStudy(const CFindContext &context, const Study *carried)
{
    if (!carried)
        return nullptr;
    // The looked-up record is preferred because it has the counts. The result is borrowed, either
    // from the context or from the match, and must not be deleted or used after them.
    const auto found = context.studiesByUid.constFind(carried->studyUid);
    return found != context.studiesByUid.constEnd() ? found->get() : carried;
}

const Series *parentSeries(const CFindContext &context, const Series *carried)
{
    if (!carried)
        return nullptr;
    const auto found = context.seriesByUid.constFind(carried->uid);
    return found != context.seriesByUid.constEnd() ? found->get() : carried;
}

DcmDataset *responseFor(const CFindContext &context, DcmDataset &request, const Study *study, const Series *series,
                        const DicomObject *object)
{
    // The copy gives the response exactly the keys that were asked for and leaves the request
    // intact, as the next match is built from it again. The caller owns the copy.
    auto *response = new DcmDataset(request);
    fillFindResponse(*response, study, series, object, responseCharacterSet, context.connectionNumber);
    // These two are set after the filling, which leaves them alone, and are inserted even when the
    // request had neither. The character set must be the one handed to fillFindResponse, or the
    // peer would misread the text.
    response->putAndInsertString(DCM_SpecificCharacterSet, responseCharacterSet.toLatin1().constData());
    response->putAndInsertString(DCM_QueryRetrieveLevel, levelName(context.level));
    return response;
}

// The response data set of match n (from 1); null when there is none left,
// with failed set when the database failed.
DcmDataset *nextResponse(CFindContext &context, DcmDataset &request, int n, bool *failed)
{
    switch (context.level) {
    case QueryRetrieveLevel::Patient:
    case QueryRetrieveLevel::Study: {
        // This level goes by the iterator and not by n. Once the local studies are used up,
        // nextStudy is still called for each regional one, so it relies on an exhausted iterator
        // answering null again.
        const std::unique_ptr<Study> study = nextStudy(context, failed);
        if (study) {
            // Must run before the response is built, since it works on the study record that the
            // response is filled from.
            mergeRegionalStudy(context, *study);
            return responseFor(context, request, study.get(), nullptr, nullptr);
        }
        // Studies from the regional side follow after the last local one. After a failed search
        // they are left out, so that the null result reaches the callback together with the
        // failure. The pointer is borrowed, not owned here.
        const Study *regional = *failed ? nullptr : nextRegionalStudy(context);
        return regional ? responseFor(context, request, regional, nullptr, nullptr) : nullptr;
    }
    case QueryRetrieveLevel::Series: {
        // n counts from 1 and the list from 0: with three series, n = 3 reads index 2, and n = 4
        // returns null, which the callback turns into the final success.
        if (n > int(context.series.size()))
            return nullptr;
        const Series *series = context.series.at(size_t(n - 1)).get();
        return responseFor(context, request, parentStudy(context, series->study), series, nullptr);
    }
    case QueryRetrieveLevel::Image: {
        if (n > int(context.objects.size()))
            return nullptr;
        const DicomObject *object = context.objects.at(size_t(n - 1)).get();
        // The parents are taken from the series the object carries. If it carries none, both are
        // null, and the keys that only a study or a series could answer come back empty.
        const Series *series = parentSeries(context, object->series);
        const Study *study = parentStudy(context, object->series ? object->series->study : nullptr);
        return responseFor(context, request, study, series, object);
    }
    default:
        return nullptr;
    }
}

// For the final statuses: anything but pending stops the provider, so the callback is not called
// again for this query.
void answerWithoutData(T_DIMSE_C_FindRSP *response, Uint16 status)
{
    response->DimseStatus = status;
}

} // namespace

OFCondition handleCFind(T_ASC_Association *association, T_DIMSE_Message *message,
                        T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    // Lives on this stack frame through all the callbacks, as the provider returns only when the
    // query is finished. The iterators and records it holds are freed on each way out.
    CFindContext context;
    context.connectionNumber = connectionNumber;
    // Tested before the provider runs: passing a query of the regional PACS on to that same PACS
    // could send it round in circles. No C-FIND response is sent from here in that case.
    if (isQueryFromRegionalPacs(association)) {
        findLog(LogLevel::Error, context)
            << "HandlerCFind: calling AE Title and regional AE Title is the same. Abort command to avoid loop";
        return EC_IllegalCall;
    }
    // Non-blocking mode makes the time-out apply while waiting for the peer's data; in blocking
    // mode the toolkit would ignore it.
    const OFCondition condition = DIMSE_findProvider(association, presentationContextId, &message->msg.CFindRQ,
                                                     cFindCallback, &context, DIMSE_NONBLOCKING, Dicom::dimseTimeout());
    if (condition.bad())
        findLog(LogLevel::Error, context) << "HandlerCFind: C-FIND provider failed. Text: " << condition.text();
    return condition;
}

void cFindCallback(void *callbackData, OFBool cancelled, T_DIMSE_C_FindRQ *request, DcmDataset *requestIdentifiers,
                   int responseCount, T_DIMSE_C_FindRSP *response, DcmDataset **responseIdentifiers,
                   DcmDataset **statusDetail)
{
    Q_UNUSED(request)
    auto &context = *static_cast<CFindContext *>(callbackData);
    *responseIdentifiers = nullptr;
    if (*statusDetail) {
        delete *statusDetail;
        *statusDetail = nullptr;
    }

    // Comes first, so that a cancelled query starts no search and fetches no further match.
    if (cancelled) {
        answerWithoutData(response, STATUS_FIND_Cancel_MatchingTerminatedDueToCancelRequest);
        return;
    }
    if (!requestIdentifiers) {
        answerWithoutData(response, STATUS_FIND_Failed_UnableToProcess);
        return;
    }
    // Only the first call searches; the later ones continue from the state in the context. A
    // failed search answers with a final status, so nextResponse never works on half-filled lists.
    if (responseCount == 1 && !searchForCFind(context, *requestIdentifiers)) {
        answerWithoutData(response, STATUS_FIND_Failed_UnableToProcess);
        return;
    }

    bool failed = false;
    // A null has two meanings, told apart by the flag: the end of the matches gives success, a
    // database failure gives an error status. A data set that is returned passes to the provider,
    // which frees it after sending.
    DcmDataset *identifier = nextResponse(context, *requestIdentifiers, responseCount, &failed);
    if (!identifier) {
        answerWithoutData(response, failed ? STATUS_FIND_Failed_UnableToProcess : STATUS_Success);
        return;
    }
    *responseIdentifiers = identifier;
    // Makes the provider call again with the response count raised by one, which nextResponse
    // takes as the number of the next series or object.
    response->DimseStatus = STATUS_FIND_Pending_MatchesAreContinuing;
}

bool searchForCFind(CFindContext &context, DcmDataset &identifier)
{
    // Stored in the context because nextResponse and responseFor need the level again on every
    // later call.
    context.level = readQueryRetrieveLevel(identifier);
    SearchFilter filter = readAllEntityFields(identifier);
    dropUniversalMatches(filter);

    bool result = false;
    switch (context.level) {
    case QueryRetrieveLevel::Patient:
    case QueryRetrieveLevel::Study:
        result = searchStudies(context, filter);
        break;
    case QueryRetrieveLevel::Series:
        result = searchSeries(context, filter);
        break;
    case QueryRetrieveLevel::Image:
        result = searchObjects(context, filter);
        break;
    default:
        findLog(LogLevel::Error, context) << "HandlerCFind: Cannot define search level";
        break;
    }
    // The regional side is asked only after the local search has started well, so a query that is
    // refused or fails here is not passed on. It gets the identifier as received, not the filter
    // with the universal keys dropped.
    if (result)
        searchRegionalPacs(context, identifier);
    findLog(LogLevel::Debug, context) << "HandlerCFind: find result is " << (result ? "true" : "false");
    return result;
}

bool putRecordValue(DcmDataset &response, const DcmTagKey &tag, const Study *study, const Series *series,
                    const DicomObject *object, const QString &characterSet, bool *mapped)
{
    // The return value speaks only of storing: a key that no record keeps returns true with mapped
    // set to false. A caller that has to tell the two apart must pass mapped.
    const std::optional<MappedValue> value = recordValue(tag, study, series, object);
    if (mapped)
        *mapped = value.has_value();
    if (!value)
        return true;
    const QByteArray bytes = value->encoding == Encoding::CharacterSet ? encodeDicomString(value->text, characterSet)
                                                                       : LocalCodePage::encode(value->text);
    // The array form takes backslashes in the text as separators of several values, and the last
    // argument replaces the element copied from the request.
    return response.putAndInsertOFStringArray(tag, OFString(bytes.constData(), size_t(bytes.size())), OFTrue).good();
}

void fillFindResponse(DcmDataset &response, const Study *study, const Series *series, const DicomObject *object,
                      const QString &characterSet, int connectionNumber)
{
    // The tags first: storing a value replaces the element.
    QList<DcmTagKey> tags;
    // Covers the top level only; items inside a sequence are not filled one by one.
    for (unsigned long i = 0; i < response.card(); ++i)
        tags.append(response.getElement(i)->getTag());

    for (const DcmTagKey &tag : tags) {
        if (tag == DCM_SpecificCharacterSet || tag == DCM_QueryRetrieveLevel)
            continue; // the caller sets both
        if (tag.getElement() == 0x0000) {
            // remove only detaches the element and leaves it to the caller, hence the delete.
            delete response.remove(tag); // a group length would no longer be right
            continue;
        }
        bool mapped = false;
        if (!putRecordValue(response, tag, study, series, object, characterSet, &mapped)) {
            LogRecord(LogLevel::Error, connectionNumber, LogCategory::StoreService)
                << "HandlerCFind: Error adding value to response dataset. Tag: " << tagText(tag);
            // putRecordValue has already set the flag when storing fails. Taking it back sends the
            // key through the emptying below, so the requester gets an empty value and not its own
            // search text.
            mapped = false;
        }
        if (!mapped) {
            // Nothing the server keeps: the key comes back empty, never with
            // what the request sent in it.
            DcmElement *element = nullptr;
            // The search stays on the top level, so a nested element with the same tag is not
            // emptied by mistake. The element itself remains, as a requested key has to appear in
            // the response even without a value.
            if (response.findAndGetElement(tag, element, OFFalse).good() && element)
                element->clear();
        }
    }
}
