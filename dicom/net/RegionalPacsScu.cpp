/*
 * Queries a remote archive with C-FIND and asks it with C-MOVE to send objects to this
 * application. FindSCU and MoveSCU each open an association for one request, wait for the
 * responses in the calling thread and close it before they return. C-FIND answers go through a
 * toolkit callback to the caller's handler, and RegionalFindAnswers turns them into study, series
 * or object records by its level. findRegionalObjects builds on that and splits a request into the
 * single-series queries that archives accept. MoveSCU yields just a status and counts, since the
 * objects themselves come in over other associations.
 */
#include "dicom/net/RegionalPacsScu.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "dicom/net/AssociationUser.h"
#include "dicom/objects/DatasetMapping.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>

namespace {

const char *const kExplicitLittleEndian = UID_LittleEndianExplicitTransferSyntax;
// The DICOM term for UTF-8; assumed for study and series answers that name no character set.
const QString kUtf8 = QStringLiteral("ISO_IR 192");

// A non-empty attribute value, decoded with the character set (empty: the
// bytes as UTF-8); empty when absent.
QString decoded(DcmDataset &dataset, const DcmTagKey &tag, const QString &characterSet)
{
    QString text;
    getDecodedString(dataset, tag, &text, characterSet);
    return text;
}

// A non-empty value taken as it is (dates, times, codes, UIDs).
QString plain(DcmDataset &dataset, const DcmTagKey &tag)
{
    OFString text;
    // Reads all values of the attribute, joined by backslashes, so that several modalities stay in
    // one string. OFFalse keeps the search to the top level: the same tag inside a sequence is not
    // taken for the answer's own.
    if (dataset.findAndGetOFStringArray(tag, text, OFFalse).bad())
        return QString();
    // DICOM pads values to an even length with a blank, which would make equal UIDs or codes
    // compare as different if it stayed.
    return QString::fromLatin1(text.c_str()).trimmed();
}

// Replaces the target when the answer has a non-empty value.
void take(QString *target, const QString &value)
{
    if (!value.isEmpty())
        *target = value;
}

QString printed(const OFString &text)
{
    return QString::fromLocal8Bit(text.c_str());
}

// Carries the handler through the toolkit's untyped callback pointer. The handler is borrowed, so
// it has to outlive the DIMSE_findUser call.
struct FindCallbackData
{
    const FindSCU::AnswerHandler *onAnswer = nullptr;
};

// The toolkit calls this for each pending response while DIMSE_findUser runs, and frees the
// identifiers after the call. A handler must therefore copy what it wants to keep and not store
// the data set's address.
void findScuCallback(void *callbackData, T_DIMSE_C_FindRQ *request, int responseCount, T_DIMSE_C_FindRSP *response,
                     DcmDataset *responseIdentifiers)
{
    Q_UNUSED(request)
    Q_UNUSED(responseCount)
    OFString text;
    DIMSE_dumpMessage(text, *response, DIMSE_INCOMING, responseIdentifiers);
    LogRecord(LogLevel::Trace, LogCategory::DicomCore) << "FindSCU: SCU callback response:\n" << printed(text);
    auto *data = static_cast<FindCallbackData *>(callbackData);
    // Pending responses without a data set and handlers that were not set are passed over, as
    // calling an empty function object would throw.
    if (data && data->onAnswer && *data->onAnswer && responseIdentifiers)
        (*data->onAnswer)(*responseIdentifiers);
}

// Opens the one-shot association and finds the context of the SOP class;
// logs with the prefix and returns the condition on failure.
OFCondition openAssociation(AssociationUser &user, const AETitle &remote, const char *sopClass, const char *logPrefix,
                            T_ASC_PresentationContextID *contextId)
{
    OFCondition condition = user.connect(&remote, kExplicitLittleEndian);
    if (condition.good()) {
        *contextId = user.acceptedContext(sopClass);
        // Valid presentation context IDs are odd numbers from 1 on, so 0 stands for "not
        // accepted". It becomes an error here, so that callers have one condition to test for both
        // a failed connection and a refused SOP class.
        if (*contextId == 0)
            condition = DIMSE_NOVALIDPRESENTATIONCONTEXTID;
    }
    if (condition.bad())
        LogRecord(LogLevel::Warn, LogCategory::DicomCore)
            << logPrefix << remote.aeTitle << ". Error: " << condition.text();
    return condition;
}

} // namespace

// The configured milliseconds as the whole seconds DIMSE calls take, rounded up: 1500 gives (1500
// + 999) / 1000 = 2, and 1 gives 1. Rounding down would turn 500 into 0, which the callers take as
// "wait without limit". Zero and negative settings give that 0 on purpose.
int regionalResponseTimeout()
{
    const int milliseconds = Config::regionalPacsConnectionTimeout.value();
    return milliseconds <= 0 ? 0 : (milliseconds + 999) / 1000;
}

// Stores one answer as a record of the level and tells whether the list grew. False means that the
// answer lacked its UID, that its series or object was known already, or that the level is
// unknown. Studies are appended without a comparison with earlier ones.
bool RegionalFindAnswers::add(DcmDataset &identifier)
{
    switch (level) {
    case 0:
    case 1: {
        std::unique_ptr<Study> study = studyFrom(identifier);
        if (!study)
            return false;
        studies.push_back(std::move(study));
        return true;
    }
    case 2: {
        std::unique_ptr<Series> record = seriesFrom(identifier);
        // The null test has to come first, because the merge reads the record's UID without
        // checking the pointer.
        return record && mergeRegionalSeries(series, std::move(record));
    }
    case 3: {
        std::unique_ptr<DicomObject> object = objectFrom(identifier);
        return object && mergeRegionalObject(objects, std::move(object));
    }
    default:
        LogRecord(LogLevel::Warn, LogCategory::DicomCore) << "FindSCU: unknown search level";
        return false;
    }
}

// Builds a study from an answer, or null without a Study Instance UID. Attributes that are absent
// or empty leave the record's defaults in place.
std::unique_ptr<Study> RegionalFindAnswers::studyFrom(DcmDataset &identifier)
{
    // Free text such as names and descriptions is decoded with this set; dates, times and codes
    // are read by plain(), which needs none.
    QString characterSet = readCharacterSet(identifier);
    if (characterSet.isEmpty())
        characterSet = kUtf8;
    const QString studyUid = decoded(identifier, DCM_StudyInstanceUID, characterSet).trimmed();
    if (studyUid.isEmpty())
        return nullptr;
    auto study = std::make_unique<Study>();
    study->studyUid = studyUid;
    take(&study->pid, decoded(identifier, DCM_PatientID, characterSet));
    take(&study->patientName, decoded(identifier, DCM_PatientName, characterSet));
    take(&study->patientSex, plain(identifier, DCM_PatientSex));
    take(&study->patientDob, plain(identifier, DCM_PatientBirthDate));
    const QString accessionNumber = plain(identifier, DCM_AccessionNumber);
    // The accession number goes through its setter, so take() cannot be used and the test for an
    // empty value is repeated here.
    if (!accessionNumber.isEmpty())
        study->setAccessionNumber(accessionNumber);
    take(&study->modalities, plain(identifier, DCM_ModalitiesInStudy));
    take(&study->studyDate, plain(identifier, DCM_StudyDate));
    take(&study->studyTime, plain(identifier, DCM_StudyTime));
    take(&study->description, decoded(identifier, DCM_StudyDescription, characterSet));
    // An absent or non-numeric count becomes 0.
    study->imagesCount = decoded(identifier, DCM_NumberOfStudyRelatedInstances, characterSet).trimmed().toInt();
    return study;
}

// Builds a series with a study of its own that carries just the UID, or null without a Series
// Instance UID. Two series of the same study thus do not share a Study object.
std::unique_ptr<Series> RegionalFindAnswers::seriesFrom(DcmDataset &identifier)
{
    QString characterSet = readCharacterSet(identifier);
    if (characterSet.isEmpty())
        characterSet = kUtf8;
    const QString seriesUid = plain(identifier, DCM_SeriesInstanceUID);
    if (seriesUid.isEmpty())
        return nullptr;
    auto study = std::make_unique<Study>();
    study->studyUid = decoded(identifier, DCM_StudyInstanceUID, characterSet).trimmed();
    // release() hands the study over, and the local pointer is null from here on: fill in the
    // study before this line.
    auto series = std::make_unique<Series>(study.release());
    series->uid = seriesUid;
    take(&series->date, plain(identifier, DCM_SeriesDate));
    take(&series->time, plain(identifier, DCM_SeriesTime));
    take(&series->number, plain(identifier, DCM_SeriesNumber));
    take(&series->modality, plain(identifier, DCM_Modality));
    take(&series->description, decoded(identifier, DCM_SeriesDescription, characterSet));
    series->objectsCount = plain(identifier, DCM_NumberOfSeriesRelatedInstances).toInt();
    return series;
}

std::unique_ptr<DicomObject> RegionalFindAnswers::objectFrom(DcmDataset &identifier)
{
    // An empty set is not replaced here, since decoded() then reads the bytes as UTF-8 anyway.
    const QString characterSet = readCharacterSet(identifier);
    const QString sopInstanceUid = decoded(identifier, DCM_SOPInstanceUID, characterSet).trimmed();
    if (sopInstanceUid.isEmpty())
        return nullptr;
    // Study, series and object are built from the outside in, each passed to the next one's
    // constructor. Only the SOP Instance UID is required; the study and series UIDs may stay
    // empty.
    auto study = std::make_unique<Study>();
    study->studyUid = plain(identifier, DCM_StudyInstanceUID);
    auto series = std::make_unique<Series>(study.release());
    series->uid = plain(identifier, DCM_SeriesInstanceUID);
    auto object = std::make_unique<DicomObject>(series.release());
    object->sopInstanceUid = sopInstanceUid;
    take(&object->number, plain(identifier, DCM_InstanceNumber));
    take(&object->date, plain(identifier, DCM_ContentDate));
    take(&object->time, plain(identifier, DCM_ContentTime));
    take(&object->sopClassUid, plain(identifier, DCM_SOPClassUID));
    take(&object->transferSyntaxUid, plain(identifier, DCM_TransferSyntaxUID));
    return object;
}

// Adds a series unless its UID is in the list. For a repeated one just the larger object count is
// kept: a known 12 and a new 20 leave 20, and the new record is dropped. The record must not be
// null.
bool mergeRegionalSeries(std::vector<std::unique_ptr<Series>> &list, std::unique_ptr<Series> series)
{
    for (const auto &known : list) {
        if (known->uid == series->uid) {
            known->objectsCount = std::max(known->objectsCount, series->objectsCount);
            return false;
        }
    }
    list.push_back(std::move(series));
    return true;
}

// Adds an object unless its SOP Instance UID is in the list; the first record wins and a repeated
// one is dropped whole. The object must not be null.
bool mergeRegionalObject(std::vector<std::unique_ptr<DicomObject>> &list, std::unique_ptr<DicomObject> object)
{
    for (const auto &known : list) {
        if (known->sopInstanceUid == object->sopInstanceUid)
            return false;
    }
    list.push_back(std::move(object));
    return true;
}

// Runs one Study Root query and hands each answer to the handler before it returns, so the handler
// may refer to the caller's locals. A good condition means that the exchange worked; a failure
// status of the archive shows only in finalStatus, which is left untouched when no association
// could be opened.
OFCondition FindSCU::find(const AETitle &remote, DcmDataset *identifier, const AnswerHandler &onAnswer,
                          DIC_US *finalStatus)
{
    LogRecord(LogLevel::Debug, LogCategory::DicomCore) << "FindSCU: sending request to " << remote.aeTitle;
    AssociationUser user;
    T_ASC_PresentationContextID contextId = 0;
    OFCondition condition = openAssociation(user, remote, UID_FINDStudyRootQueryRetrieveInformationModel,
                                            "FindSCU: error building association for CFind on ", &contextId);
    if (condition.bad())
        return condition;

    T_DIMSE_C_FindRQ request = newDimseRequest<T_DIMSE_C_FindRQ>(
        user.nextMessageId(), UID_FINDStudyRootQueryRetrieveInformationModel, DIMSE_PRIORITY_LOW);
    OFString text;
    DIMSE_dumpMessage(text, request, DIMSE_OUTGOING, identifier, contextId);
    LogRecord(LogLevel::Trace, LogCategory::DicomCore) << "C-FIND SCU RQ:\n" << printed(text);

    FindCallbackData callbackData { &onAnswer };
    // Zeroed, so the status equals STATUS_Success until a response arrives. That is why success
    // below also requires a good condition.
    T_DIMSE_C_FindRSP response {};
    DcmDataset *statusDetail = nullptr;
    int responseCount = 0;
    const int timeout = regionalResponseTimeout();
    // A time-out of 0 selects blocking mode, which waits without limit. Otherwise the seconds
    // bound the wait for each response and not the whole query, so a long list of answers may take
    // longer.
    condition = DIMSE_findUser(user.association(), contextId, &request, identifier, responseCount, findScuCallback,
                               &callbackData, timeout > 0 ? DIMSE_NONBLOCKING : DIMSE_BLOCKING, timeout, &response,
                               &statusDetail);
    // The toolkit allocates the detail and leaves it to the caller, also after a failure; deleting
    // null does nothing.
    delete statusDetail;
    if (condition.good()) {
        text.clear();
        DIMSE_dumpMessage(text, response, DIMSE_INCOMING);
        LogRecord(LogLevel::Trace, LogCategory::DicomCore) << "C-FIND SCU RSP:\n" << printed(text);
    }
    // After a failed exchange the association's state is unknown: abort it.
    if (condition.bad() && user.association())
        ASC_abortAssociation(user.association());
    user.close();

    if (finalStatus)
        *finalStatus = response.DimseStatus;
    if (condition.good() && response.DimseStatus == STATUS_Success)
        LogRecord(LogLevel::Debug, LogCategory::DicomCore) << "FindSCU: search succesfull";
    else
        LogRecord(LogLevel::Warn, LogCategory::DicomCore) << "FindSCU: searching failed. Error: " << condition.text()
                                                          << ". Status: " << unsigned(response.DimseStatus);
    return condition;
}

// Collects the answers as records. The level of the collector must fit the query level in the
// identifier. Records add up over several calls, which findRegionalObjects relies on.
OFCondition FindSCU::find(const AETitle &remote, DcmDataset *identifier, RegionalFindAnswers &answers)
{
    return find(remote, identifier, [&answers](DcmDataset &answer) { answers.add(answer); });
}

namespace {

// One IMAGE-level query for the objects of the study and series UIDs.
OFCondition findObjectsOfSeries(const AETitle &remote, const QString &studyUid, const QString &seriesUid,
                                RegionalFindAnswers &answers)
{
    DcmDataset identifier;
    // Declares the encoding of the values below, which are written as UTF-8.
    identifier.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    if (!studyUid.isEmpty())
        identifier.putAndInsertString(DCM_StudyInstanceUID, studyUid.toUtf8().constData());
    if (!seriesUid.isEmpty())
        identifier.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.toUtf8().constData());
    identifier.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
    // Empty elements ask the archive to return these attributes; objectFrom reads them from the
    // answers.
    for (const DcmTagKey &key : { DCM_SOPInstanceUID, DCM_SOPClassUID, DCM_TransferSyntaxUID, DCM_ContentDate,
                                  DCM_ContentTime, DCM_InstanceNumber })
        identifier.insertEmptyElement(key);
    return FindSCU::find(remote, &identifier, answers);
}

// The series UIDs of one study (a SERIES-level query).
OFCondition findSeriesOfStudy(const AETitle &remote, const QString &studyUid, QStringList *seriesUids)
{
    DcmDataset identifier;
    identifier.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    identifier.putAndInsertString(DCM_StudyInstanceUID, studyUid.toUtf8().constData());
    identifier.putAndInsertString(DCM_QueryRetrieveLevel, "SERIES");
    identifier.insertEmptyElement(DCM_SeriesInstanceUID);
    // Level 2 makes the collector build series records and drop repeated UIDs, so a series is
    // queried for objects once per study.
    RegionalFindAnswers answers(2);
    const OFCondition condition = FindSCU::find(remote, &identifier, answers);
    // Series that came before a failure are appended too; it is up to the caller to look at the
    // condition.
    for (const auto &series : answers.series)
        seriesUids->append(series->uid);
    return condition;
}

QStringList uidList(const QString &text)
{
    QStringList uids;
    const QStringList parts = text.split(QLatin1Char('\\'));
    for (const QString &part : parts) {
        if (!part.trimmed().isEmpty())
            uids.append(part.trimmed());
    }
    return uids;
}

} // namespace

OFCondition findRegionalObjects(const AETitle &remote, const QString &studyUid, const QString &seriesUid,
                                RegionalFindAnswers &answers)
{
    // Archives check the Study Root hierarchy: an IMAGE-level query names
    // one study and one series. Without series UIDs, the series of each
    // study are asked for first.
    const QStringList studies = uidList(studyUid);
    QStringList series = uidList(seriesUid);
    OFCondition result = EC_Normal;
    // Remembers the first failure while the remaining queries still run. A bad result can
    // therefore come with usable records in answers.
    const auto keep = [&result](const OFCondition &condition) {
        if (condition.bad() && result.good())
            result = condition;
    };
    // With series UIDs, one query goes out per series, and several studies are sent as a UID list
    // that matches any of them. With neither studies nor series the loop has nothing to do, and
    // the result is good without a query.
    if (!series.isEmpty() || studies.isEmpty()) {
        const QString study = studies.join(QLatin1Char('\\'));
        for (const QString &uid : qAsConst(series))
            keep(findObjectsOfSeries(remote, study, uid, answers));
        return result;
    }
    for (const QString &study : studies) {
        // findSeriesOfStudy appends, so the series of the study before would be asked for again
        // under this one.
        series.clear();
        const OFCondition condition = findSeriesOfStudy(remote, study, &series);
        keep(condition);
        // The series list may be cut short after a failure, so the study is skipped and the next
        // one tried.
        if (condition.bad())
            continue;
        for (const QString &uid : qAsConst(series))
            keep(findObjectsOfSeries(remote, study, uid, answers));
    }
    return result;
}

// Asks the archive to send the objects the identifier names to this application, and waits for the
// final response. The status and counts of the call are left in the members.
OFCondition MoveSCU::move(DcmDataset *identifier)
{
    // Cleared so that an early return does not show the figures of the last call. A finalStatus of
    // 0 then does not mean success: the returned condition decides.
    finalStatus = 0;
    completedCount = warningCount = failedCount = remainingCount = 0;
    LogRecord(LogLevel::Debug, LogCategory::DicomCore) << "MoveSCU: Sending request to " << remote.aeTitle;
    AssociationUser user;
    T_ASC_PresentationContextID contextId = 0;
    OFCondition condition = openAssociation(user, remote, UID_MOVEStudyRootQueryRetrieveInformationModel,
                                            "MoveSCU: Error building association for CMove on ", &contextId);
    if (condition.bad())
        return condition;

    T_DIMSE_C_MoveRQ request = newDimseRequest<T_DIMSE_C_MoveRQ>(
        user.nextMessageId(), UID_MOVEStudyRootQueryRetrieveInformationModel, DIMSE_PRIORITY_MEDIUM);
    // The destination is this application's own AE title, which the archive must know how to
    // reach. It is cut after the conversion, so that the limit of 16 counts bytes.
    OFStandard::strlcpy(request.MoveDestination, Config::dicomAeTitle.value().toLocal8Bit().left(16).constData(),
                        sizeof(request.MoveDestination));

    T_DIMSE_C_MoveRSP response {};
    DcmDataset *statusDetail = nullptr;
    DcmDataset *responseIdentifiers = nullptr;
    const int timeout = regionalResponseTimeout();
    // The objects come over the remote entity's own associations; the wait
    // between two responses is bounded by the time-out.
    condition = DIMSE_moveUser(user.association(), contextId, &request, identifier, nullptr, nullptr,
                               timeout > 0 ? DIMSE_NONBLOCKING : DIMSE_BLOCKING, timeout, nullptr, nullptr, nullptr,
                               &response, &statusDetail, &responseIdentifiers, OFTrue);
    // Neither data set is read; both belong to the caller after the call and may be null.
    delete statusDetail;
    delete responseIdentifiers;
    if (condition.bad() && user.association())
        ASC_abortAssociation(user.association());
    user.close();

    finalStatus = response.DimseStatus;
    completedCount = response.NumberOfCompletedSubOperations;
    warningCount = response.NumberOfWarningSubOperations;
    failedCount = response.NumberOfFailedSubOperations;
    remainingCount = response.NumberOfRemainingSubOperations;
    // Success, or a warning (some sub-operations failed): the objects that
    // came are used; any other final status is a failure.
    const bool completed = response.DimseStatus == STATUS_Success || (response.DimseStatus & 0xF000) == 0xB000;
    // Unlike find(), a failure status becomes a bad condition here. For example 0xB000 passes as a
    // warning, while 0xA702 masks to 0xA000 and is turned into an error. An error of the exchange
    // itself is kept as it is.
    if (condition.good() && !completed)
        condition = makeOFCondition(OFM_dcmnet, 0x0A1, OF_error, "C-MOVE ended with a failure status");
    // A warning status is logged in the second branch with its counts, although the returned
    // condition stays good.
    if (condition.good() && response.DimseStatus == STATUS_Success) {
        LogRecord(LogLevel::Debug, LogCategory::DicomCore) << "MoveSCU: Moving images successful";
    } else {
        LogRecord(LogLevel::Warn, LogCategory::DicomCore)
            << "MoveSCU: C-Move to " << remote.aeTitle << " failed. Completed images: " << completedCount
            << "; warning images: " << warningCount << "; failed images: " << failedCount
            << "; remaining images: " << remainingCount << ". Error: " << condition.text() << ". Status: 0x"
            << QString::number(response.DimseStatus, 16);
    }
    return condition;
}
