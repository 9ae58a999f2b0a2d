/*
 * Answers N-CREATE and N-SET for modality performed procedure steps. Both handlers take the same
 * path: receive the data set, check the SOP class, let createPerformedStep or updatePerformedStep
 * validate the attributes and call MPPSDAO, then send a response that carries the resulting
 * status. Validation comes before the database is changed, and events are raised after MPPSDAO
 * reports success, one for each step change it returned. The helpers pass DIMSE status codes
 * upwards, while the OFCondition a handler returns speaks of the network exchange alone.
 */
#include "worklist/MppsHandlers.h"

#include "core/Logger.h"
#include "database/MPPSDAO.h"
#include "database/RequestedProcedure.h"
#include "dicom/net/DicomMiddlewares.h"
#include "dicom/net/DicomTimeouts.h"
#include "events/EventSource.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Prefix of the instance UIDs made here when an N-CREATE request names none.
const char *const kPerformedStepUidRoot = "1.2.276.0.7230010.3.1.4";
// The DICOM spelling, with a space. The stored step status is MwlStepStatus::InProgress, so the
// two must be converted and not compared directly.
const char *const kInProgressTerm = "IN PROGRESS";

LogRecord mppsLog(int level, int connectionNumber)
{
    return LogRecord(level, connectionNumber, LogCategory::MwlService);
}

// The data set of the command; a command sent without one gets an empty one
// (answered as missing attributes rather than waited for).
OFCondition receiveDataSet(T_ASC_Association *association, const T_DIMSE_Message &message,
                           T_ASC_PresentationContextID presentationContextId, std::unique_ptr<DcmDataset> *dataset)
{
    if (!Dicom::commandHasDataSet(message)) {
        dataset->reset(new DcmDataset);
        return EC_Normal;
    }
    // With a null pointer passed in, the toolkit allocates the data set itself and the caller has
    // to delete it.
    DcmDataset *received = nullptr;
    T_ASC_PresentationContextID dataContext = presentationContextId;
    const OFCondition condition = DIMSE_receiveDataSetInMemory(association, DIMSE_NONBLOCKING, Dicom::dimseTimeout(),
                                                               &dataContext, &received, nullptr, nullptr);
    // Ownership is taken before the condition is looked at, so that a data set is freed on the
    // error path too.
    dataset->reset(received);
    // Success without a data set is turned into an error, because the handlers dereference the
    // pointer after checking the condition alone.
    if (condition.good() && !received)
        return DIMSE_NULLKEY;
    return condition;
}

// Sends the command part alone: no status detail and no data set, which is why the responses must
// carry DIMSE_DATASET_NULL as their data set type.
OFCondition sendResponse(T_ASC_Association *association, T_ASC_PresentationContextID presentationContextId,
                         T_DIMSE_Message &response)
{
    return DIMSE_sendMessageUsingMemoryData(association, presentationContextId, &response, nullptr, nullptr, nullptr,
                                            nullptr);
}

// Absent and Empty are kept apart because they lead to different statuses: 0x0120 for a missing
// attribute, 0x0121 for a missing value.
enum class Presence { Absent, Empty, Present };

// An attribute at the item's own level and its text without padding.
Presence readText(DcmItem &item, const DcmTagKey &tag, QString *text)
{
    DcmElement *element = nullptr;
    // OFFalse keeps the search out of nested sequences; otherwise a value from a deeper item could
    // pass for this item's own. For an absent attribute the caller's text stays untouched.
    if (item.findAndGetElement(tag, element, OFFalse).bad() || !element)
        return Presence::Absent;
    // The whole value is read, several values joined by backslashes. One that consists of blanks
    // alone is empty after trimming and counts as Empty.
    OFString value;
    element->getOFStringArray(value);
    *text = QString::fromUtf8(value.c_str()).trimmed();
    return text->isEmpty() ? Presence::Empty : Presence::Present;
}

// An id of the worklist answers: empty reads as 0, a decimal number as its
// value; false for anything else.
bool readStepId(const QString &text, int *id)
{
    // As 0 stands for "not given", a sent id must be above 0: "17" gives 17, while "0", "-3" and
    // "A1" are refused.
    if (text.isEmpty()) {
        *id = 0;
        return true;
    }
    bool isNumber = false;
    *id = text.toInt(&isNumber, 10);
    return isNumber && *id > 0;
}

// The four attributes of one Scheduled Step Attributes item. Empty step and
// procedure ids and accession numbers (Type 2) are not given: a performed
// step that was not scheduled, or a modality that names its step alone.
Uint16 readStepReference(DcmItem &item, MPPSDAO::StepReference *reference, int connectionNumber)
{
    // The ids are first collected as text, so that presence is checked the same way for all four
    // attributes; they become numbers after the loop.
    QString stepId;
    QString procedureId;
    // One row for each attribute: where its text goes, whether it may be empty, and the log lines
    // for both failures. The study UID is the one that must have a value, as it ties the performed
    // step to a study even when the other three are empty.
    const struct
    {
        DcmTagKey tag;
        QString *target;
        bool mayBeEmpty;
        const char *absent;
        const char *empty;
    } attributes[] = {
        { DCM_ScheduledProcedureStepID, &stepId, true, "N-Create: cannot get DCM_ScheduledProcedureStepID tag",
          "N-Create: DCM_ScheduledProcedureStepID tag is empty" },
        { DCM_RequestedProcedureID, &procedureId, true, "N-Create: cannot get DCM_RequestedProcedureID tag",
          "N-Create: DCM_RequestedProcedureID tag is empty" },
        { DCM_StudyInstanceUID, &reference->studyUid, false, "N-Create: cannot get DCM_StudyInstanceUID tag",
          "N-Create: DCM_StudyInstanceUID tag is empty" },
        { DCM_AccessionNumber, &reference->accessionNumber, true, "N-Create: cannot get DCM_AccessionNumber tag",
          "N-Create: DCM_AccessionNumber tag is empty" },
    };
    for (const auto &attribute : attributes) {
        const Presence presence = readText(item, attribute.tag, attribute.target);
        // mayBeEmpty excuses an empty value, not a missing attribute: an item without the
        // accession number tag is refused with 0x0120, one with an empty tag passes.
        if (presence == Presence::Present || (presence == Presence::Empty && attribute.mayBeEmpty))
            continue;
        const bool absent = presence == Presence::Absent;
        mppsLog(LogLevel::Warn, connectionNumber) << (absent ? attribute.absent : attribute.empty);
        return absent ? STATUS_N_MissingAttribute : STATUS_N_MissingAttributeValue;
    }
    // An empty id leaves 0 in the reference. Unreadable ids are refused with 0x0106 and not
    // treated as "not given", which would lose the link to the scheduled step.
    if (!readStepId(stepId, &reference->scheduledProcStepId)
        || !readStepId(procedureId, &reference->requestedProcId)) {
        mppsLog(LogLevel::Warn, connectionNumber)
            << "N-Create: the scheduled step and requested procedure ids must be numbers: " << stepId << ", "
            << procedureId;
        return STATUS_N_InvalidAttributeValue;
    }
    return STATUS_N_Success;
}

// Every item of the request's Scheduled Step Attributes Sequence: several
// when one performed step does the work of several scheduled steps. The
// status of the first failure, else success. The sequence is Type 1 (a step
// that was not scheduled has one item of empty values): without an item
// nothing is stored, and the refusal is a failure (0x0120), never the
// attribute list warning a modality would take for a success.
Uint16 readCreateRequest(DcmDataset &dataset, QVector<MPPSDAO::StepReference> *references, int connectionNumber)
{
    DcmSequenceOfItems *sequence = nullptr;
    // A sequence that is there but has no item is refused like a missing one; the loop below would
    // otherwise report success with no references.
    if (dataset.findAndGetSequence(DCM_ScheduledStepAttributesSequence, sequence, OFFalse).bad() || !sequence
        || sequence->card() == 0) {
        mppsLog(LogLevel::Warn, connectionNumber)
            << (sequence ? "N-Create: DCM_ScheduledStepAttributesSequence has no item"
                         : "N-Create: cannot get DCM_ScheduledStepAttributesSequence tag");
        return STATUS_N_MissingAttribute;
    }
    // Items before a faulty one are already in references when the loop returns, so the caller
    // must not use the list unless the status is success.
    for (unsigned long i = 0; i < sequence->card(); ++i) {
        MPPSDAO::StepReference reference;
        const Uint16 status = readStepReference(*sequence->getItem(i), &reference, connectionNumber);
        if (status != STATUS_N_Success)
            return status;
        references->append(reference);
    }
    return STATUS_N_Success;
}

// A performed step starts IN PROGRESS (absent: 0x0120, another value: 0x0106).
Uint16 checkStartStatus(DcmDataset &dataset, int connectionNumber)
{
    QString performedStatus;
    // An empty status is not caught by the Absent check; it differs from IN PROGRESS and so ends
    // as 0x0106.
    const Presence presence = readText(dataset, DCM_PerformedProcedureStepStatus, &performedStatus);
    if (presence == Presence::Absent)
        return STATUS_N_MissingAttribute;
    if (performedStatus == QLatin1String(kInProgressTerm))
        return STATUS_N_Success;
    mppsLog(LogLevel::Warn, connectionNumber)
        << "N-Create: a performed procedure step must start IN PROGRESS, not " << performedStatus;
    return STATUS_N_InvalidAttributeValue;
}

// A step that ends needs its end date and time (0x0120 otherwise).
Uint16 checkEndOf(DcmDataset &dataset, const QString &stepStatus, int connectionNumber)
{
    // An interim update (empty stepStatus) and IN_PROGRESS do not end the step and pass without
    // dates.
    if (stepStatus != QLatin1String(MwlStepStatus::Completed) && stepStatus != QLatin1String(MwlStepStatus::Discontinued))
        return STATUS_N_Success;
    QString value;
    // Both attributes must have a value; the first one that is absent or empty refuses the update.
    for (const DcmTagKey &tag : { DCM_PerformedProcedureStepEndDate, DCM_PerformedProcedureStepEndTime }) {
        if (readText(dataset, tag, &value) != Presence::Present) {
            mppsLog(LogLevel::Warn, connectionNumber)
                << "N-Set: a performed procedure step that ends needs its end date and time";
            return STATUS_N_MissingAttribute;
        }
    }
    return STATUS_N_Success;
}

// Both handlers ask this before they touch the database, so a request for another class gets
// STATUS_N_SOPClassNotSupported and changes nothing.
bool isMppsClass(const char *sopClassUid)
{
    return std::strcmp(sopClassUid, UID_ModalityPerformedProcedureStepSOPClass) == 0;
}

// The sender of an N-CREATE may leave the instance UID to the server. The UID made here goes back
// in the response, which is how the modality learns what to name in its later N-SET.
QString performedStepUid(const T_DIMSE_N_CreateRQ &request)
{
    const QString given = QString::fromLatin1(request.AffectedSOPInstanceUID).trimmed();
    if (!given.isEmpty())
        return given;
    // A DICOM UID has at most 64 characters, so the buffer has room for it and the terminating
    // null.
    char uid[100];
    dcmGenerateUniqueIdentifier(uid, kPerformedStepUidRoot);
    return QString::fromLatin1(uid);
}

void raiseStatusChanged(const QString &accessionNumber, const QString &studyUid, const QString &status)
{
    emit EventSource::instance()->sendEvent(MwlStatusChangedEvent(accessionNumber, studyUid, status));
}

// Call this after the database call has succeeded, as listeners are told of the status as a fact.
// An empty list raises nothing.
void raiseStatusChanges(const QVector<MPPSDAO::StepChange> &changes)
{
    for (const MPPSDAO::StepChange &change : changes)
        raiseStatusChanged(change.accessionNumber, change.studyUid, change.status);
}

// Validates the request, has MPPSDAO store the performed step and move its scheduled steps, and
// then raises the events. Each refusal returns before the events, so they report changes that were
// made.
Uint16 createPerformedStep(DcmDataset &dataset, const QString &uid, int connectionNumber)
{
    QVector<MPPSDAO::StepReference> references;
    Uint16 status = readCreateRequest(dataset, &references, connectionNumber);
    if (status == STATUS_N_Success)
        status = checkStartStatus(dataset, connectionNumber);
    if (status != STATUS_N_Success)
        return status;

    QVector<MPPSDAO::StepChange> changes;
    // Each outcome of the store has its own status: a UID already in use gives 0x0111, ids that do
    // not belong together 0x0106, and a canceled step or a database failure 0x0110.
    switch (MPPSDAO::create(uid, references, &changes)) {
    case MPPSDAO::CreateResult::Duplicate:
        mppsLog(LogLevel::Warn, connectionNumber) << "N-Create error: duplicate sop instance";
        return STATUS_N_DuplicateSOPInstance;
    case MPPSDAO::CreateResult::WrongStep:
        mppsLog(LogLevel::Warn, connectionNumber)
            << "N-Create: a scheduled step of " << uid
            << " belongs to another requested procedure, accession number or study";
        return STATUS_N_InvalidAttributeValue;
    case MPPSDAO::CreateResult::StepCanceled:
        mppsLog(LogLevel::Warn, connectionNumber)
            << "N-Create: a scheduled step of " << uid << " is canceled and may not be performed";
        return STATUS_N_ProcessingFailure;
    case MPPSDAO::CreateResult::Failed:
        mppsLog(LogLevel::Warn, connectionNumber) << "N-Create: cannot insert MPPS or update status for " << uid;
        return STATUS_N_ProcessingFailure;
    case MPPSDAO::CreateResult::Created:
        break;
    }
    raiseStatusChanges(changes);
    return STATUS_N_Success;
}

// Finds the performed step, translates the sent status into a step status, checks the end
// attributes and has MPPSDAO apply the change. The step must exist before its attributes are
// judged, so an unknown UID is answered as such even when the data set is faulty too.
Uint16 updatePerformedStep(DcmDataset &dataset, const QString &uid, int connectionNumber)
{
    PerformedProcedureStepPtr mpps;
    // False means that the lookup itself failed. A lookup that worked but found nothing leaves
    // mpps null, which is answered with 0x0112 below.
    if (!MPPSDAO::findBySopInstanceUid(uid, &mpps)) {
        mppsLog(LogLevel::Warn, connectionNumber)
            << "N-SET: cannot get MPPS by RequestedSOPInstanceUID." << " Status will not be updated";
        return STATUS_N_ProcessingFailure;
    }
    if (!mpps)
        return STATUS_N_NoSuchSOPInstance;

    QString performedStatus;
    const Presence presence = readText(dataset, DCM_PerformedProcedureStepStatus, &performedStatus);
    // A status sent without a value is refused, whereas one left out altogether makes an interim
    // update.
    if (presence == Presence::Empty)
        return STATUS_N_MissingAttributeValue;
    // Without a status the update is an interim one (performed series and
    // the like), which changes nothing that is kept.
    const QString stepStatus
        = presence == Presence::Absent ? QString() : stepStatusOfPerformedStatus(performedStatus);
    // stepStatus is empty for an interim update as well as for an unknown term, so presence has to
    // tell the two apart.
    if (presence == Presence::Present && stepStatus.isEmpty()) {
        mppsLog(LogLevel::Warn, connectionNumber)
            << "N-Set: undefined Performed Procedure Step Status " << performedStatus;
        return STATUS_N_InvalidAttributeValue;
    }
    // Needs the translated status, hence its place after the term check.
    const Uint16 status = checkEndOf(dataset, stepStatus, connectionNumber);
    if (status != STATUS_N_Success)
        return status;

    QVector<MPPSDAO::StepChange> changes;
    // The result is judged again although the step was found above, because it may have been
    // removed between the two calls. An interim update comes here with an empty status.
    switch (MPPSDAO::setStatus(uid, stepStatus, &changes)) {
    case MPPSDAO::UpdateResult::Unknown:
        return STATUS_N_NoSuchSOPInstance; // removed meanwhile
    case MPPSDAO::UpdateResult::Over:
        mppsLog(LogLevel::Warn, connectionNumber)
            << "N-Set: performed procedure step " << uid << " is over and may no longer be updated";
        return STATUS_N_ProcessingFailure;
    case MPPSDAO::UpdateResult::Failed:
        return STATUS_N_ProcessingFailure;
    case MPPSDAO::UpdateResult::Updated:
        break;
    }
    // A procedure without accession number is told to nobody.
    changes.erase(std::remove_if(changes.begin(), changes.end(),
                                 [](const MPPSDAO::StepChange &change) { return change.accessionNumber.isEmpty(); }),
                  changes.end());
    raiseStatusChanges(changes);
    return STATUS_N_Success;
}

} // namespace

// The caller must treat an empty result as "not a known term". The comparison is exact: "in
// progress" and "IN_PROGRESS" both give an empty text.
QString stepStatusOfPerformedStatus(const QString &performedStatus)
{
    if (performedStatus == QLatin1String(kInProgressTerm))
        return QString::fromLatin1(MwlStepStatus::InProgress);
    if (performedStatus == QLatin1String(MwlStepStatus::Completed)
        || performedStatus == QLatin1String(MwlStepStatus::Discontinued))
        return performedStatus;
    return QString();
}

// A refused request still returns a good condition once its response is sent; a bad one means that
// receiving or sending failed.
OFCondition handleMppsCreate(T_ASC_Association *association, T_DIMSE_Message *message,
                             T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    std::unique_ptr<DcmDataset> dataset;
    OFCondition condition = receiveDataSet(association, *message, presentationContextId, &dataset);
    if (condition.bad()) {
        mppsLog(LogLevel::Error, connectionNumber) << "N-Create: cannot receive data set";
        return condition;
    }
    const T_DIMSE_N_CreateRQ &request = message->msg.NCreateRQ;
    // Worked out once, ahead of the checks, because the stored step and the response must carry
    // the same UID even if it was generated here.
    const QString uid = performedStepUid(request);
    const Uint16 status = isMppsClass(request.AffectedSOPClassUID) ? createPerformedStep(*dataset, uid, connectionNumber)
                                                                   : STATUS_N_SOPClassNotSupported;

    T_DIMSE_Message response;
    // Clears the whole message before rsp is filled, so that fields not set below go out as zero
    // and not as leftover stack content.
    std::memset(&response, 0, sizeof(response));
    response.CommandField = DIMSE_N_CREATE_RSP;
    T_DIMSE_N_CreateRSP &rsp = response.msg.NCreateRSP;
    rsp.MessageIDBeingRespondedTo = request.MessageID;
    // strlcpy cuts to the size of the target and terminates the text, so an overlong UID cannot
    // run past the fixed array.
    OFStandard::strlcpy(rsp.AffectedSOPClassUID, request.AffectedSOPClassUID, sizeof(rsp.AffectedSOPClassUID));
    OFStandard::strlcpy(rsp.AffectedSOPInstanceUID, uid.toLatin1().constData(), sizeof(rsp.AffectedSOPInstanceUID));
    rsp.DimseStatus = status;
    rsp.DataSetType = DIMSE_DATASET_NULL;
    // The class and instance UID are optional in the response; the toolkit sends them when these
    // flags are set.
    rsp.opts = O_NCREATE_AFFECTEDSOPCLASSUID | O_NCREATE_AFFECTEDSOPINSTANCEUID;
    condition = sendResponse(association, presentationContextId, response);
    if (condition.bad())
        mppsLog(LogLevel::Error, connectionNumber) << "N-Create: cannot send response. Text: " << condition.text();
    return condition;
}

// Runs like handleMppsCreate, but the instance UID must come from the request, as an update cannot
// make up the step it refers to.
OFCondition handleMppsSet(T_ASC_Association *association, T_DIMSE_Message *message,
                          T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    std::unique_ptr<DcmDataset> dataset;
    OFCondition condition = receiveDataSet(association, *message, presentationContextId, &dataset);
    if (condition.bad()) {
        mppsLog(LogLevel::Error, connectionNumber) << "N-Set: cannot receive data set";
        return condition;
    }
    const T_DIMSE_N_SetRQ &request = message->msg.NSetRQ;
    // The UID is trimmed for the lookup, since a padded one would not match the stored text; the
    // response below repeats it as it was sent.
    const Uint16 status = isMppsClass(request.RequestedSOPClassUID)
        ? updatePerformedStep(*dataset, QString::fromLatin1(request.RequestedSOPInstanceUID).trimmed(), connectionNumber)
        : STATUS_N_SOPClassNotSupported;

    T_DIMSE_Message response;
    std::memset(&response, 0, sizeof(response));
    response.CommandField = DIMSE_N_SET_RSP;
    T_DIMSE_N_SetRSP &rsp = response.msg.NSetRSP;
    rsp.MessageIDBeingRespondedTo = request.MessageID;
    OFStandard::strlcpy(rsp.AffectedSOPClassUID, request.RequestedSOPClassUID, sizeof(rsp.AffectedSOPClassUID));
    OFStandard::strlcpy(rsp.AffectedSOPInstanceUID, request.RequestedSOPInstanceUID,
                        sizeof(rsp.AffectedSOPInstanceUID));
    rsp.DimseStatus = status;
    rsp.DataSetType = DIMSE_DATASET_NULL;
    // As for N-CREATE, these flags make the toolkit send the two UIDs set above.
    rsp.opts = O_NSET_AFFECTEDSOPCLASSUID | O_NSET_AFFECTEDSOPINSTANCEUID;
    condition = sendResponse(association, presentationContextId, response);
    if (condition.bad())
        mppsLog(LogLevel::Error, connectionNumber) << "N-Set: cannot send data set";
    return condition;
}
