/*
 * Answers the N-CREATE, N-SET, N-ACTION and N-GET requests on workitems. A handler wraps the
 * association in an Exchange, reads the data set where the command brings one, checks the SOP
 * class and turns the attributes into worklist objects. The decisions on states and ownership are
 * left to UPSResourceProcessor, whose status goes back in the response. A refusal is such a status
 * and the handler then returns the result of the send, so a bad condition comes from a failed send
 * and not from a refused request.
 */
#include "worklist/UpsDimseHandlers.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "database/RequestedProcedure.h"
#include "database/UWLDAO.h"
#include "dicom/net/DicomMiddlewares.h"
#include "dicom/net/DicomTimeouts.h"
#include "dicom/objects/DatasetMapping.h"
#include "dicom/objects/UpsAttributes.h"
#include "dicom/objects/WorklistWriters.h"
#include "worklist/UPSResourceProcessor.h"

#include <QDate>
#include <QDateTime>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstring>
#include <memory>

namespace {

namespace Status = UPSResourceProcessor::Status;

const char *const kUpsPush = "1.2.840.10008.5.1.4.34.6.1";
const char *const kUpsPull = "1.2.840.10008.5.1.4.34.6.3";
// Prefix of the UIDs generated for N-CREATE requests that bring no SOP Instance UID.
const char *const kWorkitemUidRoot = "1.2.276.0.7230010.3.1.4";
constexpr Uint16 kProcessingFailure = 0x0110;
// Not the 0x0115 of Status::InvalidAttributeValue: this is 0x0106, which Status calls
// UnacceptedAttributeValue. Here it answers a Start DateTime that cannot be split.
constexpr Uint16 kInvalidAttributeValue = 0x0106;
constexpr Uint16 kInvalidObjectInstance = 0x0117;
constexpr Uint16 kMissingAttribute = 0x0120;
constexpr Uint16 kNoSuchActionType = 0x0123;
constexpr Uint16 kSopClassNotSupported = 0x0211;

LogRecord upsLog(int level, int connectionNumber)
{
    return LogRecord(level, connectionNumber, LogCategory::UpsService);
}

// Trimming drops padding around the UID, so it can be compared and looked up exactly. A blank
// field becomes an empty text, which the callers test with isEmpty().
QString uidText(const char *uid)
{
    return QString::fromLatin1(uid).trimmed();
}

// One request being answered: where the answer goes and how its lines start.
struct Exchange
{
    // Borrowed from the handler's caller; an Exchange lives no longer than the handler call.
    T_ASC_Association *association;
    T_ASC_PresentationContextID presentationContextId;
    int connectionNumber;
    const char *command; // "N-Action", "N-Create", "N-Get", "N-Set"

    LogRecord log(int level) const { return upsLog(level, connectionNumber); }

    // Sends the response; a failed send is logged and ends the association.
    OFCondition send(T_DIMSE_Message &response, DcmDataset *dataset = nullptr) const
    {
        // The data set pointer may be null, but it has to agree with the response's DataSetType: a
        // response marked DIMSE_DATASET_PRESENT needs one, and one marked DIMSE_DATASET_NULL must
        // go without.
        const OFCondition condition = DIMSE_sendMessageUsingMemoryData(association, presentationContextId, &response,
                                                                       nullptr, dataset, nullptr, nullptr);
        if (condition.bad())
            log(LogLevel::Error) << " " << command << ": cannot send error response. Error: " << condition.text();
        return condition;
    }

    // The command's data set; a command sent without one gets an empty one.
    bool receive(const T_DIMSE_Message &message, std::unique_ptr<DcmDataset> *dataset) const
    {
        // With an empty data set in place of a null pointer the readers further on need no special
        // case: each attribute is simply missing.
        if (!Dicom::commandHasDataSet(message)) {
            dataset->reset(new DcmDataset);
            return true;
        }
        DcmDataset *received = nullptr;
        // A copy, because DCMTK writes the presentation context of the received data set through
        // this pointer and the Exchange is const.
        T_ASC_PresentationContextID dataContext = presentationContextId;
        // Non-blocking mode makes the timeout count, so a peer that announces a data set and never
        // sends it cannot hold the handler for ever.
        const OFCondition condition = DIMSE_receiveDataSetInMemory(
            association, DIMSE_NONBLOCKING, Dicom::dimseTimeout(), &dataContext, &received, nullptr, nullptr);
        // Ownership is taken before the result is looked at, so nothing received is leaked on the
        // failure path.
        dataset->reset(received);
        if (condition.good() && received)
            return true;
        log(LogLevel::Error) << command << ": cannot receive dataset. Error: "
                             << (condition.bad() ? condition.text() : "no data set");
        return false;
    }

    // N-CREATE is UPS Push only; the other commands serve UPS Pull too,
    // whose performers change state and attributes with them.
    bool servesSopClass(const QString &sopClass, bool pushOnly) const
    {
        // With pushOnly, UPS Pull (ending .6.3) is refused and UPS Push (ending .6.1) passes;
        // without it both pass. The comparison is exact, so sopClass has to come trimmed from
        // uidText().
        if (sopClass == QLatin1String(kUpsPush) || (!pushOnly && sopClass == QLatin1String(kUpsPull)))
            return true;
        log(LogLevel::Error) << command << ": requested SOP Class UID is not supported: " << sopClass;
        return false;
    }
};

// The message holds a union of all command structures. Zeroing it whole gives every field the
// callers do not set, among them the option bits, a defined value of 0.
T_DIMSE_Message emptyMessage(T_DIMSE_Command field)
{
    T_DIMSE_Message message;
    std::memset(&message, 0, sizeof(message));
    message.CommandField = field;
    return message;
}

// A template because DCMTK's response structures share these field names but no base type. The UID
// copies are cut to the size of the field and always terminated. DataSetType is set to "none"
// here, so a caller with a data set must change it after this call, not before.
template<typename Response>
void fillResponse(Response &response, DIC_US messageId, const char *sopClass, const char *sopInstance, Uint16 status)
{
    response.MessageIDBeingRespondedTo = messageId;
    OFStandard::strlcpy(response.AffectedSOPClassUID, sopClass, sizeof(response.AffectedSOPClassUID));
    OFStandard::strlcpy(response.AffectedSOPInstanceUID, sopInstance, sizeof(response.AffectedSOPInstanceUID));
    response.DimseStatus = status;
    response.DataSetType = DIMSE_DATASET_NULL;
}

// The action type is echoed from the request. With a data set, the type is switched to "present"
// after fillResponse() has reset it; without one the response is the command alone.
OFCondition sendActionResponse(const Exchange &exchange, const T_DIMSE_N_ActionRQ &request, Uint16 status,
                               DcmDataset *dataset = nullptr)
{
    T_DIMSE_Message response = emptyMessage(DIMSE_N_ACTION_RSP);
    T_DIMSE_N_ActionRSP &rsp = response.msg.NActionRSP;
    fillResponse(rsp, request.MessageID, request.RequestedSOPClassUID, request.RequestedSOPInstanceUID, status);
    rsp.ActionTypeID = request.ActionTypeID;
    // Optional fields are sent only when their bit is set: filling in ActionTypeID without
    // O_NACTION_ACTIONTYPEID would leave it out of the response.
    rsp.opts = O_NACTION_AFFECTEDSOPCLASSUID | O_NACTION_AFFECTEDSOPINSTANCEUID | O_NACTION_ACTIONTYPEID;
    if (dataset)
        rsp.DataSetType = DIMSE_DATASET_PRESENT;
    return exchange.send(response, dataset);
}

// The UID is a parameter of its own since the request's may be empty: after a successful create it
// is the generated one, and the response is where the requester learns it.
OFCondition sendCreateResponse(const Exchange &exchange, const T_DIMSE_N_CreateRQ &request, const QString &uid,
                               Uint16 status)
{
    T_DIMSE_Message response = emptyMessage(DIMSE_N_CREATE_RSP);
    T_DIMSE_N_CreateRSP &rsp = response.msg.NCreateRSP;
    fillResponse(rsp, request.MessageID, request.AffectedSOPClassUID, uid.toLatin1().constData(), status);
    rsp.opts = O_NCREATE_AFFECTEDSOPCLASSUID | O_NCREATE_AFFECTEDSOPINSTANCEUID;
    return exchange.send(response);
}

// The request's "requested" UIDs come back as the response's "affected" ones. An N-SET answer
// carries no data set here, whatever the status.
OFCondition sendSetResponse(const Exchange &exchange, const T_DIMSE_N_SetRQ &request, Uint16 status)
{
    T_DIMSE_Message response = emptyMessage(DIMSE_N_SET_RSP);
    T_DIMSE_N_SetRSP &rsp = response.msg.NSetRSP;
    fillResponse(rsp, request.MessageID, request.RequestedSOPClassUID, request.RequestedSOPInstanceUID, status);
    rsp.opts = O_NSET_AFFECTEDSOPCLASSUID | O_NSET_AFFECTEDSOPINSTANCEUID;
    return exchange.send(response);
}

// A data set is passed only with success; refusals use the default null and send the status alone.
OFCondition sendGetResponse(const Exchange &exchange, const T_DIMSE_N_GetRQ &request, Uint16 status,
                            DcmDataset *dataset = nullptr)
{
    T_DIMSE_Message response = emptyMessage(DIMSE_N_GET_RSP);
    T_DIMSE_N_GetRSP &rsp = response.msg.NGetRSP;
    fillResponse(rsp, request.MessageID, request.RequestedSOPClassUID, request.RequestedSOPInstanceUID, status);
    rsp.opts = O_NGET_AFFECTEDSOPCLASSUID | O_NGET_AFFECTEDSOPINSTANCEUID;
    if (dataset)
        rsp.DataSetType = DIMSE_DATASET_PRESENT;
    return exchange.send(response, dataset);
}

// Texts of one code sequence item. The texts can be used without the flag, as N-CREATE and N-SET
// do; the cancellation request stores its code only when complete is true.
struct CodeItem
{
    QString value, schemeVersion, schemeDesignator, meaning;
    bool complete = false; // all four attributes were found
};

// The first code item of a sequence; empty texts when it cannot be read.
CodeItem readCodeSequenceItem(DcmItem &dataset, const DcmTagKey &sequence)
{
    QList<QPair<DcmTagKey, QString>> pairs;
    CodeItem code;
    // An unreadable sequence is no error to the callers: they get the default item, four empty
    // texts and complete false, and go on.
    if (checkSequenceItems(dataset, sequence,
                           { DCM_CodeValue, DCM_CodingSchemeVersion, DCM_CodingSchemeDesignator, DCM_CodeMeaning },
                           &pairs)
            .bad())
        return code;
    for (const auto &pair : pairs) {
        // The last branch takes every tag that is not one of the first three. That is right only
        // while exactly four tags are asked for above; a fifth would land in the meaning.
        QString *target = pair.first == DCM_CodeValue ? &code.value
            : pair.first == DCM_CodingSchemeVersion   ? &code.schemeVersion
            : pair.first == DCM_CodingSchemeDesignator ? &code.schemeDesignator
                                                       : &code.meaning;
        *target = pair.second;
    }
    // A good read alone does not prove that four pairs came: with none, the texts stay empty and
    // the flag false.
    code.complete = pairs.size() >= 4;
    return code;
}

// Human Performer's Name and Organization of the Scheduled Human Performers
// Sequence; false when the sequence is absent or a non-empty one lacks them.
bool readScheduledHumanPerformer(DcmItem &dataset, QString *name, QString *organization)
{
    // The outputs are written only for pairs that were found, so callers pass empty texts and find
    // them still empty otherwise. N-CREATE refuses the request on false, while N-SET ignores the
    // result and takes the performer as not changed.
    QList<QPair<DcmTagKey, QString>> pairs;
    const OFCondition condition = checkSequenceItems(
        dataset, DCM_ScheduledHumanPerformersSequence, { DCM_HumanPerformerName, DCM_HumanPerformerOrganization },
        &pairs);
    if (condition.bad())
        return false;
    for (const auto &pair : pairs)
        *(pair.first == DCM_HumanPerformerName ? name : organization) = pair.second;
    return true;
}

// The requested procedure's code belongs to the workitem as a whole, the scheduled workitem code
// to its step; see applyWorkitemCode(). All four fields are overwritten, with empty texts too.
void applyProcedureCode(UnifiedProceduresWorklist &workitem, const CodeItem &code)
{
    workitem.rpcsCodeValue = code.value;
    workitem.rpcsCodingSchemeVersion = code.schemeVersion;
    workitem.rpcsCodingSchemeDesignator = code.schemeDesignator;
    workitem.rpcsCodeMeaning = code.meaning;
}

// Meant for a freshly made step: an item that could not be read leaves the four fields empty,
// which N-SET's merge of non-empty attributes takes as no change.
void applyWorkitemCode(UnifiedProcedureStep &step, const CodeItem &code)
{
    step.upcsCodeValue = code.value;
    step.upcsCodingSchemeVersion = code.schemeVersion;
    step.upcsCodingSchemeDesignator = code.schemeDesignator;
    step.upcsCodeMeaning = code.meaning;
}

// The result of the read is dropped, so a missing attribute and an empty one look alike. Code that
// must tell them apart, as N-CREATE does for its required attributes, calls getDecodedString()
// itself.
QString textOf(DcmItem &dataset, const DcmTagKey &tag, const QString &characterSet)
{
    QString text;
    getDecodedString(dataset, tag, &text, characterSet);
    return text.trimmed();
}

// The attributes that createWorkitem() may also take from the Referenced Request Sequence. A tag
// left out here is looked for at the top level only.
bool isRequestAttribute(const DcmTagKey &tag)
{
    return tag == DCM_RequestedProcedureID || tag == DCM_AccessionNumber || tag == DCM_StudyInstanceUID
        || tag == DCM_RequestedProcedureDescription;
}

// An attribute of N-CREATE that must be present (it may be empty).
struct RequiredAttribute
{
    // The tag also selects the extra checks in the reading loop, for the Transaction UID and the
    // Procedure Step State.
    DcmTagKey tag;
    const char *logName;
    // Points at a local of createWorkitem() or a field of its workitem or step, so the table must
    // not outlive that call.
    QString *target;
};

// ---- N-CREATE

OFCondition createWorkitem(const Exchange &exchange, const T_DIMSE_N_CreateRQ &request, DcmDataset &dataset)
{
    const QString characterSet = readCharacterSet(dataset);
    // Taken once, so that date and time come from the same instant. Two separate readings around
    // midnight could pair the old day with 000000 and put the change almost a day too early.
    const QDateTime started = QDateTime::currentDateTime();
    UnifiedProceduresWorklist workitem;
    UnifiedProcedureStep step;
    QString worklistLabel, startDateTime, requestedProcedureId, transactionUid, accessionNumber, admissionId, state;
    // The order of the rows decides which refusal is sent, since the loop stops at the first one.
    // A request with a filled Transaction UID and the state IN_PROGRESS gets 0x0110, not 0xC309,
    // because the Transaction UID stands before the state; a missing priority beats both with
    // 0x0120.
    const RequiredAttribute attributes[] = {
        { DCM_ScheduledProcedureStepPriority, "Step Priority", &step.priority },
        { DCM_InputReadinessState, "Input Readiness State", &step.readinessState },
        { DCM_ProcedureStepLabel, "Procedure Step Label", &step.stepDescription },
        { DCM_WorklistLabel, "Worklist Label", &worklistLabel },
        { DCM_ScheduledProcedureStepStartDateTime, "Start DateTime", &startDateTime },
        { DCM_RequestedProcedureID, "Requested Procedure ID", &requestedProcedureId },
        { DCM_TransactionUID, "Transaction UID", &transactionUid },
        { DCM_RequestedProcedureDescription, "Requested Procedure Description", &workitem.procDescription },
        { DCM_PatientID, "Patient ID", &workitem.pid },
        { DCM_PatientName, "Patient Name", &workitem.patientName },
        { DCM_PatientBirthDate, "Patient Birthday", &workitem.patientDob },
        { DCM_PatientSex, "Patient Sex", &workitem.patientSex },
        { DCM_AdmissionID, "Admission ID", &admissionId },
        { DCM_StudyInstanceUID, "Study Instance UID", &workitem.studyUid },
        { DCM_AccessionNumber, "Accession Number", &accessionNumber },
        { DCM_ProcedureStepState, "Procedure Step State", &state },
    };
    // Kept apart from the final uid below: refusals sent before the store is asked echo what the
    // requester gave, even when that is empty.
    const QString uidGiven = uidText(request.AffectedSOPInstanceUID);
    // The standard's place of the request attributes is the first item of
    // Referenced Request Sequence; the top level serves too.
    DcmItem *requestItem = nullptr;
    // Without a copy the item stays owned by the data set and must not be deleted. Null afterwards
    // means there is no item to fall back on.
    if (dataset.findAndGetSequenceItem(DCM_ReferencedRequestSequence, requestItem, 0, OFFalse).bad())
        requestItem = nullptr;
    for (const RequiredAttribute &attribute : attributes) {
        QString value;
        OFCondition read = getDecodedString(dataset, attribute.tag, &value, characterSet);
        // A filled top-level value wins. A missing one is replaced by the item's value even if
        // that is empty; an empty one only by a filled value. So an empty Accession Number above
        // and "A17" in the item give "A17", empty in both is accepted as empty, and missing in
        // both keeps the bad result and is refused below.
        if ((read.bad() || value.trimmed().isEmpty()) && requestItem && isRequestAttribute(attribute.tag)) {
            QString inItem;
            if (getDecodedString(*requestItem, attribute.tag, &inItem, characterSet).good()
                && (read.bad() || !inItem.trimmed().isEmpty())) {
                value = inItem;
                read = EC_Normal;
            }
        }
        if (read.bad()) {
            exchange.log(LogLevel::Error) << "N-Create: cannot acquire " << attribute.logName
                                          << ". Error: " << read.text();
            // A refusal is a status: the association goes on.
            return sendCreateResponse(exchange, request, uidGiven, kMissingAttribute);
        }
        *attribute.target = value.trimmed();
        // The Transaction UID becomes the owner key when a performer claims the workitem, and a
        // new one has no owner yet. The attribute itself must still be present, or the check above
        // refuses with 0x0120.
        if (attribute.tag == DCM_TransactionUID && !attribute.target->isEmpty()) {
            exchange.log(LogLevel::Error) << "N-Create: Transaction UID must be empty";
            return sendCreateResponse(exchange, request, uidGiven, kProcessingFailure);
        }
        // The value is trimmed by now, so padding does no harm. An empty state differs from
        // SCHEDULED and gets 0xC309, whereas a missing one has already been answered with 0x0120.
        if (attribute.tag == DCM_ProcedureStepState && state != QLatin1String(UpsState::Scheduled)) {
            exchange.log(LogLevel::Error)
                << "N-Create: when UPS creating, the state must be SCHEDULED. Actual state: " << state;
            return sendCreateResponse(exchange, request, uidGiven, Status::NotScheduledOnCreate);
        }
    }
    if (!readScheduledHumanPerformer(dataset, &step.performerName, &step.performerOrganization)) {
        exchange.log(LogLevel::Error) << "N-Create: cannot read Scheduled Human Performers Sequence";
        return sendCreateResponse(exchange, request, uidGiven, kMissingAttribute);
    }
    // Neither code is required: a sequence that cannot be read leaves empty fields and the
    // creation goes on.
    applyWorkitemCode(step, readCodeSequenceItem(dataset, DCM_ScheduledWorkitemCodeSequence));
    applyProcedureCode(workitem, readCodeSequenceItem(dataset, DCM_RequestedProcedureCodeSequence));

    QString uid = uidGiven;
    if (uid.isEmpty()) {
        // A DICOM UID has at most 64 characters, so the buffer holds any generated one with its
        // terminator.
        char generated[100];
        dcmGenerateUniqueIdentifier(generated, kWorkitemUidRoot);
        uid = QString::fromLatin1(generated);
    }
    workitem.patientId = -1;
    workitem.admissionId = WorklistCuts::admissionId(admissionId);
    workitem.setAccessionNumber(accessionNumber);
    step.instanceUid = uid;
    step.stepStatus = state;
    // An empty start is let through because create() fills it with the current date and time. Only
    // a text that is there and cannot be split is refused.
    if (!splitStartDateTime(startDateTime, &step.startDate, &step.startTime) && !startDateTime.isEmpty()) {
        exchange.log(LogLevel::Error) << "N-Create: Start DateTime is not a date-time: " << startDateTime;
        return sendCreateResponse(exchange, request, uidGiven, kInvalidAttributeValue);
    }
    step.updateDate = started.toString(QStringLiteral("yyyyMMdd"));
    step.updateTime = started.toString(QStringLiteral("HHmmss"));
    // Besides the fields mapped one by one, the step carries attributes taken from the received
    // data set. The step is filled completely before it is added to the workitem.
    step.dataset = UpsAttributes::fromReceived(dataset);
    workitem.addStep(step);

    quint16 status = Status::Success;
    if (!UPSResourceProcessor::create(workitem, &status)) {
        exchange.log(LogLevel::Error) << "N-Create: cannot create UWL";
        // A status set by create() goes out as it is, for instance 0x0111 for a UID already in
        // use. False with 0x0000 means an internal failure, which must not reach the requester as
        // success and becomes 0x0110. From here on the answer names the final uid.
        return sendCreateResponse(exchange, request, uid, status != Status::Success ? status : kProcessingFailure);
    }
    return sendCreateResponse(exchange, request, uid, Status::Success);
}

// ---- N-ACTION

OFCondition changeStateAction(const Exchange &exchange, const T_DIMSE_N_ActionRQ &request, DcmDataset &dataset,
                              const QString &uid)
{
    // The result of this read is not needed: a missing and an empty Transaction UID get the same
    // refusal, 0xC301, before the store is touched.
    QString transactionUid;
    getDecodedString(dataset, DCM_TransactionUID, &transactionUid, QString());
    transactionUid = transactionUid.trimmed();
    if (transactionUid.isEmpty()) {
        exchange.log(LogLevel::Error) << "N-Action: cannot find Transaction UID";
        return sendActionResponse(exchange, request, Status::WrongTransactionUid);
    }
    QString state;
    // Only a missing state is refused here. An empty or unknown one is passed on, and
    // changeState() judges it with the rest of the move.
    if (getDecodedString(dataset, DCM_ProcedureStepState, &state, QString()).bad()) {
        exchange.log(LogLevel::Error) << "N-Action: cannot find Procedure Step State";
        return sendActionResponse(exchange, request, kMissingAttribute);
    }
    quint16 status = Status::Success;
    // Just the pair of false and 0x0000 is rewritten to 0x0110. A refusal such as 0xC302, for a
    // workitem already in progress, keeps its own status and is not logged here.
    if (!UPSResourceProcessor::changeState(uid, transactionUid, state.trimmed(), &status)
        && status == Status::Success) {
        exchange.log(LogLevel::Error) << "N-Action: can't update UPS with UID: " << uid;
        status = kProcessingFailure;
    }
    return sendActionResponse(exchange, request, status);
}

// The reply to a cancellation request: "Not indicated" three times and the
// workitem's code item as it was before the request.
std::unique_ptr<DcmDataset> cancellationReply(const UnifiedProcedureStep &step)
{
    // The caller owns the reply and must keep it until the response has been sent, as the send
    // only borrows the pointer.
    auto reply = std::make_unique<DcmDataset>();
    const char *notIndicated = "Not indicated";
    reply->putAndInsertString(DCM_ReasonForCancellation, notIndicated);
    reply->putAndInsertString(DCM_ContactURI, notIndicated);
    reply->putAndInsertString(DCM_ContactDisplayName, notIndicated);
    DcmItem *code = nullptr;
    // Item number -2 tells DCMTK to append a new item, creating the sequence when it is not there.
    // The item belongs to the reply.
    if (reply->findOrCreateSequenceItem(DCM_ProcedureStepDiscontinuationReasonCodeSequence, code, -2).good()
        && code) {
        code->putAndInsertString(DCM_CodeValue, step.upcsCodeValue.toUtf8().constData());
        code->putAndInsertString(DCM_CodeMeaning, step.upcsCodeMeaning.toUtf8().constData());
        code->putAndInsertString(DCM_CodingSchemeDesignator, step.upcsCodingSchemeDesignator.toUtf8().constData());
        code->putAndInsertString(DCM_CodingSchemeVersion, step.upcsCodingSchemeVersion.toUtf8().constData());
    }
    return reply;
}

OFCondition requestCancelAction(const Exchange &exchange, const T_DIMSE_N_ActionRQ &request, DcmDataset &dataset,
                                const QString &uid)
{
    QString reason, contactUri, contactName;
    getDecodedString(dataset, DCM_ReasonForCancellation, &reason, QString());
    getDecodedString(dataset, DCM_ContactURI, &contactUri, QString());
    getDecodedString(dataset, DCM_ContactDisplayName, &contactName, QString());
    const CodeItem reasonCode = readCodeSequenceItem(dataset, DCM_ProcedureStepDiscontinuationReasonCodeSequence);
    // An incomplete reason does not refuse the cancellation; it only keeps the code from being
    // stored. A request with all texts but no coding scheme version, for example, can still cancel
    // the workitem and leaves its code as it was.
    const bool complete = !reason.trimmed().isEmpty() && !contactUri.trimmed().isEmpty()
        && !contactName.trimmed().isEmpty() && reasonCode.complete;

    // Read ahead of the cancellation because setCodeSequence() below replaces the very code item
    // the reply has to show. The handler has already found the workitem, so this also catches one
    // that disappeared in between.
    UnifiedProcedureStep before;
    if (!UWLDAO::getStep(uid, &before)) {
        exchange.log(LogLevel::Error) << "N-Action: cannot find UPS with UID: " << uid;
        return sendActionResponse(exchange, request, Status::NoSuchWorkitem);
    }
    quint16 status = Status::Success;
    if (!UPSResourceProcessor::cancel(uid, &status) && status == Status::Success)
        return sendActionResponse(exchange, request, kProcessingFailure);
    // The reason's code is written only after cancel() has succeeded: a refused request, such as
    // one for a workitem in progress (0xC312), must not alter the workitem. Mind the order of the
    // arguments, designator before version, the reverse of CodeItem's fields.
    if (complete && status == Status::Success
        && !UWLDAO::setCodeSequence(uid, reasonCode.value, reasonCode.schemeDesignator, reasonCode.schemeVersion,
                                    reasonCode.meaning)) {
        exchange.log(LogLevel::Error) << "N-Action: cannot change code sequence";
        return sendActionResponse(exchange, request, kProcessingFailure);
    }
    const std::unique_ptr<DcmDataset> reply = cancellationReply(before);
    // The reply also goes with a refusal by status, for example 0xC311 for a completed workitem;
    // only the earlier returns send none.
    return sendActionResponse(exchange, request, status, reply.get());
}

} // namespace

OFCondition handleUpsCreate(T_ASC_Association *association, T_DIMSE_Message *message,
                            T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    const Exchange exchange { association, presentationContextId, connectionNumber, "N-Create" };
    const T_DIMSE_N_CreateRQ &request = message->msg.NCreateRQ;
    const QString uidGiven = uidText(request.AffectedSOPInstanceUID);
    // The data set is read before any check: one left on the association
    // would be taken for the next command.
    std::unique_ptr<DcmDataset> dataset;
    if (!exchange.receive(*message, &dataset))
        return sendCreateResponse(exchange, request, uidGiven, kProcessingFailure);
    // N-CREATE names its class and instance in the "affected" fields, where the other three
    // commands use the "requested" ones. True limits it to UPS Push.
    if (!exchange.servesSopClass(uidText(request.AffectedSOPClassUID), true))
        return sendCreateResponse(exchange, request, uidGiven, kSopClassNotSupported);
    return createWorkitem(exchange, request, *dataset);
}

OFCondition handleUpsSet(T_ASC_Association *association, T_DIMSE_Message *message,
                         T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    const Exchange exchange { association, presentationContextId, connectionNumber, "N-Set" };
    const T_DIMSE_N_SetRQ &request = message->msg.NSetRQ;
    exchange.log(LogLevel::Trace) << "N-Set: execute request with SOP Class UID: " << request.RequestedSOPClassUID;
    // As in N-CREATE, the data set is taken off the association before the SOP class is checked,
    // so a refusal leaves nothing behind for the next command.
    std::unique_ptr<DcmDataset> dataset;
    if (!exchange.receive(*message, &dataset))
        return sendSetResponse(exchange, request, kProcessingFailure);
    if (!exchange.servesSopClass(uidText(request.RequestedSOPClassUID), false))
        return sendSetResponse(exchange, request, kSopClassNotSupported);
    const QString uid = uidText(request.RequestedSOPInstanceUID);
    // N-SET cannot make up a UID as N-CREATE does: without one there is no workitem to change, and
    // the answer is 0x0117.
    if (uid.isEmpty())
        return sendSetResponse(exchange, request, kInvalidObjectInstance);
    UnifiedProceduresWorklist changes;
    // The only reason for false is a Start DateTime that cannot be split, which is why the log
    // line and the status speak of nothing else. An empty Transaction UID is passed on, since a
    // SCHEDULED workitem is updated without one.
    if (!readUpsChanges(*dataset, uid, textOf(*dataset, DCM_TransactionUID, readCharacterSet(*dataset)), &changes)) {
        exchange.log(LogLevel::Error) << "N-Set: Start DateTime is not a date-time: "
                                      << textOf(*dataset, DCM_ScheduledProcedureStepStartDateTime, QString());
        return sendSetResponse(exchange, request, kInvalidAttributeValue);
    }
    quint16 status = Status::Success;
    // update() sets the status on entry, so the value read after the call is its own; the operands
    // must stay in this order.
    if (!UPSResourceProcessor::update(changes, &status) && status == Status::Success)
        status = kProcessingFailure;
    return sendSetResponse(exchange, request, status);
}

OFCondition handleUpsAction(T_ASC_Association *association, T_DIMSE_Message *message,
                            T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    const Exchange exchange { association, presentationContextId, connectionNumber, "N-Action" };
    const T_DIMSE_N_ActionRQ &request = message->msg.NActionRQ;
    std::unique_ptr<DcmDataset> dataset;
    if (!exchange.receive(*message, &dataset))
        return sendActionResponse(exchange, request, kProcessingFailure);
    if (!exchange.servesSopClass(uidText(request.RequestedSOPClassUID), false))
        return sendActionResponse(exchange, request, kSopClassNotSupported);
    const QString uid = uidText(request.RequestedSOPInstanceUID);
    bool found = false;
    // Two answers are kept apart: the returned flag tells whether the query worked, found whether
    // there is such a workitem. A database failure is thus 0x0110 and not reported as a missing
    // workitem, 0xC307.
    if (!UWLDAO::findStep(uid, &found)) {
        exchange.log(LogLevel::Error) << "N-Action: cannot receive UPS from database";
        return sendActionResponse(exchange, request, kProcessingFailure);
    }
    if (!found) {
        exchange.log(LogLevel::Error) << "N-Action: UPS with SOP Instance UID: " << uid << " is not exist";
        return sendActionResponse(exchange, request, Status::NoSuchWorkitem);
    }
    // Type 1 changes the state, type 2 requests cancellation. The workitem has been looked up by
    // now, so type 9 gives 0x0123 for an existing UID but 0xC307 for an unknown one.
    switch (request.ActionTypeID) {
    case 1:
        return changeStateAction(exchange, request, *dataset, uid);
    case 2:
        return requestCancelAction(exchange, request, *dataset, uid);
    default:
        exchange.log(LogLevel::Error) << "N-Action: received ActionType ID is not supported. "
                                      << "Received ActionType ID: " << request.ActionTypeID;
        return sendActionResponse(exchange, request, kNoSuchActionType);
    }
}

OFCondition handleUpsGet(T_ASC_Association *association, T_DIMSE_Message *message,
                         T_ASC_PresentationContextID presentationContextId, int connectionNumber)
{
    const Exchange exchange { association, presentationContextId, connectionNumber, "N-Get" };
    const T_DIMSE_N_GetRQ &request = message->msg.NGetRQ;
    // Nothing is received first, unlike in the other handlers: an N-GET request has no data set
    // that could be left on the association.
    if (!exchange.servesSopClass(uidText(request.RequestedSOPClassUID), false))
        return sendGetResponse(exchange, request, kSopClassNotSupported);
    const QString uid = uidText(request.RequestedSOPInstanceUID);
    if (uid.isEmpty()) {
        exchange.log(LogLevel::Error) << "N-Get: cannot receive SOP Instance UID";
        return sendGetResponse(exchange, request, Status::NoSuchWorkitem);
    }
    UnifiedProceduresWorklist workitem;
    // False stands for no such workitem as well as for a failed store, so both are answered with
    // 0xC307.
    if (!UPSResourceProcessor::findWorkitem(uid, &workitem)) {
        exchange.log(LogLevel::Error) << "N-Get: can't find UPS with Instance UID: " << uid;
        return sendGetResponse(exchange, request, Status::NoSuchWorkitem);
    }
    // The response is sent from this object's memory, so it has to live until sendGetResponse()
    // returns.
    const std::unique_ptr<DcmDataset> dataset = writeUpsDataset(workitem);
    return sendGetResponse(exchange, request, Status::Success, dataset.get());
}

// Builds a request for update() in which an empty field means "leave the stored value". Missing
// attributes are therefore no error. The result is assembled in a local and handed over at the
// end, so *changes is untouched when the function returns false.
bool readUpsChanges(DcmDataset &dataset, const QString &uid, const QString &transactionUid,
                    UnifiedProceduresWorklist *changes)
{
    const QString characterSet = readCharacterSet(dataset);
    UnifiedProceduresWorklist request;
    UnifiedProcedureStep step;
    // Whatever state a new step starts with must not pass for a requested change: the state moves
    // through N-ACTION, not through an update.
    step.stepStatus.clear();
    const QString start = textOf(dataset, DCM_ScheduledProcedureStepStartDateTime, characterSet);
    // An empty start is no change and passes; a text such as "tomorrow" stops the reading before
    // anything else is mapped.
    if (!splitStartDateTime(start, &step.startDate, &step.startTime) && !start.isEmpty())
        return false;
    request.studyUid = textOf(dataset, DCM_StudyInstanceUID, characterSet);
    applyProcedureCode(request, readCodeSequenceItem(dataset, DCM_RequestedProcedureCodeSequence));
    step.readinessState = textOf(dataset, DCM_InputReadinessState, characterSet);
    step.priority = textOf(dataset, DCM_ScheduledProcedureStepPriority, characterSet);
    step.stepDescription = textOf(dataset, DCM_ProcedureStepLabel, characterSet);
    // The result is ignored on purpose of the merge: without a readable sequence both texts stay
    // empty and the stored performer is kept.
    readScheduledHumanPerformer(dataset, &step.performerName, &step.performerOrganization);
    applyWorkitemCode(step, readCodeSequenceItem(dataset, DCM_ScheduledWorkitemCodeSequence));
    // These two address the update rather than change anything: instanceUid picks the stored
    // workitem, and the Transaction UID has to be the owner's when it is in progress.
    step.transactionUid = transactionUid;
    step.instanceUid = uid;
    const QDateTime started = QDateTime::currentDateTime();
    step.updateDate = started.toString(QStringLiteral("yyyyMMdd"));
    step.updateTime = started.toString(QStringLiteral("HHmmss"));
    // The attributes taken over here replace stored ones with the same tags; stored attributes the
    // request does not bring stay.
    step.dataset = UpsAttributes::fromReceived(dataset);
    request.addStep(step);
    *changes = request;
    return true;
}
