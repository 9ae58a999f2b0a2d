/*
 * Answers C-FIND requests for the modality worklist and for unified procedure step workitems. The
 * toolkit's find provider calls mwlFindCallback once for each response; the first call runs the
 * search and keeps all matches in the WorklistFindContext, and each call hands out one of them
 * until none is left. That context is the state shared between the calls, and its ups flag chooses
 * the search, the writer and the log category. Before a search, the helpers here reshape the
 * filter read from the identifier into the form the store expects.
 */
#include "worklist/MwlFindHandler.h"
#include "core/DicomDateTime.h"

#include "core/Logger.h"
#include "database/MWLDAO.h"
#include "database/UWLDAO.h"
#include "dicom/net/DicomTimeouts.h"
#include "dicom/objects/DatasetMapping.h"
#include "dicom/objects/WorklistWriters.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmnet/dimse.h>

#include <QDate>
#include <QTime>

#include <limits>

namespace {

LogRecord mwlLog(int level, int connectionNumber)
{
    return LogRecord(level, connectionNumber, LogCategory::MwlService);
}

// The toolkit's dump of a message, only built when TRACE lines are written:
// a broad answer sends thousands of responses.
template<typename Message>
void traceMessage(const WorklistFindContext &context, const char *title, Message &message, DIMSE_direction direction,
                  DcmDataset *identifier)
{
    // Dumping a message is costly, so the level is checked before the text is built and not left
    // to the log record.
    if (!Logger::isInitialised() || Logger::currentLogLevel() > LogLevel::Trace)
        return;
    OFString text;
    DIMSE_dumpMessage(text, message, direction, identifier);
    LogRecord(LogLevel::Trace, context.connectionNumber, context.logCategory())
        << title << QString::fromLocal8Bit(text.c_str());
}

// A key given as "*" alone matches every value, an empty one included; as
// an SQL pattern it would pass over steps without a value.
void dropUniversalMatches(SearchFilter &filter)
{
    // erase returns the next position, so the iterator must not be advanced again after it. "*"
    // and "**" are dropped, "SMITH*" stays, and an empty value stays too.
    for (auto key = filter.begin(); key != filter.end();) {
        const QString text = key.value().toString();
        const bool universal = !text.isEmpty() && text.count(QLatin1Char('*')) == text.size();
        key = universal ? filter.erase(key) : std::next(key);
    }
}

// DICOM knows no "|" alternatives: the modality's values (several only as a
// list, separated by backslashes) are passed as list items, each matched whole.
void modalityAsValueList(SearchFilter &filter)
{
    // CT\MR becomes the list CT, MR; a single value becomes a list of one.
    const auto modality = filter.find(EntityField::StepModality);
    if (modality != filter.end())
        modality.value() = modality.value().toString().split(QLatin1Char('\\'));
}

// The UPS date and time keys come as dates and times; the store keeps them
// as texts "yyyyMMdd" and "HHmmss". A part that the value did not give
// (a date-time without its time) matches anything.
void storeFormOfUpsDateTimes(SearchFilter &filter)
{
    // Values of other types stay as they are. A date of 5 March 2024 becomes "20240305" and a time
    // of half past two in the afternoon "143000".
    for (auto key = filter.begin(); key != filter.end();) {
        const QVariant value = key.value();
        if (value.userType() == QMetaType::QDate || value.userType() == QMetaType::QTime) {
            const bool date = value.userType() == QMetaType::QDate;
            const bool valid = date ? value.toDate().isValid() : value.toTime().isValid();
            // An invalid date or time would turn into an empty text, so the key is removed and
            // puts no condition on the search.
            if (!valid) {
                key = filter.erase(key);
                continue;
            }
            key.value() = date ? value.toDate().toString(QStringLiteral("yyyyMMdd"))
                               : value.toTime().toString(QStringLiteral("HHmmss"));
        }
        ++key;
    }
}

// A level that is absent, empty or blank counts as not named. Used for UPS queries, which are
// refused when they name one.
bool namesQueryRetrieveLevel(DcmDataset &identifier)
{
    OFString level;
    if (identifier.findAndGetOFStringArray(DCM_QueryRetrieveLevel, level, OFFalse).bad())
        return false;
    return !QString::fromLatin1(level.c_str()).trimmed().isEmpty();
}

} // namespace

const char *WorklistFindContext::logCategory() const
{
    return ups ? LogCategory::UpsService : LogCategory::MwlService;
}

// Runs once for each request and fills worklists. On false the callback answers with
// failureStatus, so a failure that needs a particular status must set it before returning.
bool WorklistFindContext::searchMwl(DcmDataset &requestIdentifier)
{
    // A worklist query has no levels: a Query/Retrieve Level some modalities
    // send anyway is ignored.
    requestKeys = std::make_shared<DcmDataset>(requestIdentifier);
    SearchFilter filter = readWorklistFields(requestIdentifier);
    // Universal keys go first, while the modality is still a single text; a birth date or start
    // date of "*" is thereby also gone before the date check.
    dropUniversalMatches(filter);
    modalityAsValueList(filter);
    // A malformed date is refused here, as it would otherwise reach the search as a condition.
    for (int key : { int(EntityField::StepStartDate), int(EntityField::WorklistPatientBirthDate) }) {
        if (filter.contains(key) && !DicomDateTime::isDateOrTimeRange(filter.value(key).toString().trimmed(), false)) {
            mwlLog(LogLevel::Error, connectionNumber)
                << " HandlerCFind: not a DICOM date or date range: " << filter.value(key).toString();
            failureStatus = STATUS_FIND_Error_DataSetDoesNotMatchSOPClass;
            return false;
        }
    }
    // The limit is the highest qint32, 2147483647, so in practice all matches are fetched at once.
    return MWLDAO::searchSteps(filter, &worklists, nullptr, quint32(std::numeric_limits<qint32>::max()), 0,
                               QString(), true);
}

// responseCount starts at 1, so response 1 takes item 0. With two matches, calls 1 and 2 return
// true and call 3 returns false, which the callback turns into the final success. The released
// answer belongs to the find provider, which deletes it after sending.
bool WorklistFindContext::nextMwlResponse(T_DIMSE_C_FindRSP *response, DcmDataset **responseIdentifier,
                                          int responseCount) const
{
    if (responseCount < 1 || responseCount > worklists.size())
        return false;
    std::unique_ptr<DcmDataset> answer = writeWorklistResponse(worklists.at(responseCount - 1));
    if (requestKeys)
        addRequestedKeys(*answer, *requestKeys);
    *responseIdentifier = answer.release();
    response->DimseStatus = STATUS_FIND_Pending_MatchesAreContinuing;
    response->DataSetType = DIMSE_DATASET_PRESENT;
    return true;
}

namespace {

OFCondition runFindProvider(T_ASC_Association *association, T_DIMSE_Message *message,
                            T_ASC_PresentationContextID presentationContextId, WorklistFindContext &context)
{
    // Returns after the last response is sent, so the context may live on the caller's stack.
    // DIMSE_NONBLOCKING makes the timeout take effect.
    const OFCondition condition
        = DIMSE_findProvider(association, presentationContextId, &message->msg.CFindRQ, mwlFindCallback, &context,
                             DIMSE_NONBLOCKING, Dicom::dimseTimeout());
    if (condition.bad())
        LogRecord(LogLevel::Error, context.connectionNumber, context.logCategory())
            << " C-FIND provider failed. Text: " << condition.text();
    return condition;
}

} // namespace

// The counterpart of searchMwl for workitems. Unlike there, a Query/Retrieve Level refuses the
// query, and failureStatus is then left as it was.
bool WorklistFindContext::searchUps(DcmDataset &requestIdentifier)
{
    if (namesQueryRetrieveLevel(requestIdentifier)) {
        LogRecord(LogLevel::Error, connectionNumber, LogCategory::UpsService)
            << " HandlerCFind: Cannot define search level";
        return false;
    }
    // No state condition: workitems of every state, unless the identifier asks.
    requestKeys = std::make_shared<DcmDataset>(requestIdentifier);
    SearchFilter filter = readUpsFields(requestIdentifier);
    QString lower, upper;
    // The bounds are not used further; the call serves to refuse a malformed value before the
    // search.
    if (filter.contains(EntityField::UpsStartDateTime)
        && !dateTimeMatchBounds(filter.value(EntityField::UpsStartDateTime).toString(), &lower, &upper)) {
        LogRecord(LogLevel::Error, connectionNumber, LogCategory::UpsService)
            << " HandlerCFind: not a DICOM date-time or range: "
            << filter.value(EntityField::UpsStartDateTime).toString();
        failureStatus = STATUS_FIND_Error_DataSetDoesNotMatchSOPClass;
        return false;
    }
    // Never a matching key: it would tell a stranger which workitem a
    // performer holds.
    filter.remove(EntityField::TransactionUID);
    dropUniversalMatches(filter);
    // Comes after the removals, so that just the keys that remain are converted.
    storeFormOfUpsDateTimes(filter);
    return UWLDAO::search(filter, &workitems, nullptr, true, quint32(std::numeric_limits<qint32>::max()), 0);
}

// Counts like nextMwlResponse, but over workitems, and passes the ownership of the answer on in
// the same way.
bool WorklistFindContext::nextUpsResponse(T_DIMSE_C_FindRSP *response, DcmDataset **responseIdentifier,
                                          int responseCount) const
{
    if (responseCount < 1 || responseCount > workitems.size())
        return false;
    std::unique_ptr<DcmDataset> answer = writeUpsDataset(workitems.at(responseCount - 1));
    if (requestKeys)
        addRequestedKeys(*answer, *requestKeys);
    *responseIdentifier = answer.release();
    response->DimseStatus = STATUS_FIND_Pending_MatchesAreContinuing;
    response->DataSetType = DIMSE_DATASET_PRESENT;
    return true;
}

// Each request gets its own context, so no matches or keys carry over from an earlier query.
OFCondition handleMwlFind(T_ASC_Association *association, T_DIMSE_Message *message,
                          T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    WorklistFindContext context;
    context.connectionNumber = connectionNumber;
    return runFindProvider(association, message, presentationContextId, context);
}

OFCondition handleUpsFind(T_ASC_Association *association, T_DIMSE_Message *message,
                          T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    WorklistFindContext context;
    context.connectionNumber = connectionNumber;
    // Must be set before the provider starts, because the first callback already chooses its
    // search by it.
    context.ups = true;
    return runFindProvider(association, message, presentationContextId, context);
}

// Fills one response for each call. The provider calls again as long as the status is pending, so
// any other status set here ends the query.
void mwlFindCallback(void *callbackData, OFBool cancelled, T_DIMSE_C_FindRQ *request, DcmDataset *requestIdentifier,
                     int responseCount, T_DIMSE_C_FindRSP *response, DcmDataset **responseIdentifier,
                     DcmDataset **statusDetail)
{
    auto &context = *static_cast<WorklistFindContext *>(callbackData);
    *responseIdentifier = nullptr;
    if (*statusDetail) {
        delete *statusDetail;
        *statusDetail = nullptr;
    }
    response->MessageIDBeingRespondedTo = request->MessageID;
    OFStandard::strlcpy(response->AffectedSOPClassUID, request->AffectedSOPClassUID,
                        sizeof(response->AffectedSOPClassUID));
    // No data set is the default; the next...Response methods change it when they attach a match.
    response->DataSetType = DIMSE_DATASET_NULL;

    // A cancel wins over matches that are still waiting: none of them is sent any more.
    if (cancelled) {
        response->DimseStatus = STATUS_FIND_Cancel_MatchingTerminatedDueToCancelRequest;
    } else {
        bool answered = false;
        if (responseCount == 1) {
            traceMessage(context, " C-FIND SCP RQ: \n", *request, DIMSE_INCOMING, requestIdentifier);
            // A request without an identifier counts as a failed search, and the null check must
            // come first because the searches take a reference.
            const bool searched = requestIdentifier
                && (context.ups ? context.searchUps(*requestIdentifier) : context.searchMwl(*requestIdentifier));
            if (!searched) {
                response->DimseStatus = context.failureStatus;
                answered = true;
            }
        }
        // After a failed search this must not run, or the empty result would replace the failure
        // status with success.
        const bool matched = !answered
            && (context.ups ? context.nextUpsResponse(response, responseIdentifier, responseCount)
                            : context.nextMwlResponse(response, responseIdentifier, responseCount));
        // No match left, or none found at all: the final response is success without a data set.
        if (!answered && !matched)
            response->DimseStatus = STATUS_Success;
    }
    traceMessage(context, " C-FIND SCP RSP: \n", *response, DIMSE_OUTGOING, *responseIdentifier);
}
