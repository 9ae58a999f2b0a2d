/*
 * Creates, moves, updates and cancels UPS workitems, answering with a bool and a DICOM status.
 * changeState takes a workitem from SCHEDULED to IN_PROGRESS, which ties it to a Transaction UID,
 * and from there to COMPLETED or CANCELED, for which the same UID must be given. The state is read
 * first to choose a precise refusal, then moved by a conditional store call that reports whether a
 * row changed; if none did, the state is read again to explain why. A false result can come with
 * status 0x0000, for instance when a store call fails, so callers have to look at both values.
 */
#include "worklist/UPSResourceProcessor.h"

#include "core/Logger.h"
#include "database/UWLDAO.h"
#include "dicom/objects/UpsAttributes.h"

#include <QDateTime>

#include <limits>

namespace {

LogRecord resourceLog(int level)
{
    return LogRecord(level, LogCategory::Resource);
}

QString now(const char *format)
{
    return QDateTime::currentDateTime().toString(QLatin1String(format));
}

QString upsLine(const QString &uid, const char *ending)
{
    return QStringLiteral("UPSResourceProcessor: UPS with UID: ") + uid + QLatin1String(ending);
}

// The refusal of moving a workitem in state current to target; 0x0000 when
// the move may be tried.
quint16 refusalOf(const QString &uid, const QString &target, const QString &current)
{
    using namespace UPSResourceProcessor;
    // The tests run from the specific to the general. A request for the state the workitem already
    // has gets its own status, so these cases must stand before the test for final states, which
    // would catch them too: COMPLETED to COMPLETED gives AlreadyCompleted, COMPLETED to CANCELED
    // gives MayNoLongerBeUpdated.
    const bool toProgress = target == QLatin1String(UpsState::InProgress);
    const bool toCompleted = target == QLatin1String(UpsState::Completed);
    const bool toCanceled = target == QLatin1String(UpsState::Canceled);
    if (toProgress && current == QLatin1String(UpsState::InProgress)) {
        resourceLog(LogLevel::Error) << upsLine(uid, " is already in IN_PROGRESS state");
        return Status::AlreadyInProgress;
    }
    if (toCompleted && current == QLatin1String(UpsState::Completed)) {
        resourceLog(LogLevel::Warn) << upsLine(uid, " is already completed");
        return Status::AlreadyCompleted;
    }
    if (toCanceled && current == QLatin1String(UpsState::Canceled)) {
        resourceLog(LogLevel::Warn) << upsLine(uid, " is already canceled");
        return Status::AlreadyCanceled;
    }
    // A workitem must be claimed before it can be finished, so SCHEDULED leads only to IN_PROGRESS
    // here. Cancelling one that nobody has claimed goes through cancel() instead.
    if ((toCompleted || toCanceled) && current == QLatin1String(UpsState::Scheduled)) {
        resourceLog(LogLevel::Error) << upsLine(uid, " is not in IN_PROGRESS state. ") << "Transition from SCHEDULED to "
                                     << target << " is forbidden";
        return Status::NotInProgress;
    }
    if (UpsState::isFinal(current)) {
        resourceLog(LogLevel::Error) << upsLine(uid, " is already in final state");
        return Status::MayNoLongerBeUpdated;
    }
    // Left over are the allowed moves, SCHEDULED to IN_PROGRESS and IN_PROGRESS to COMPLETED or
    // CANCELED.
    return Status::Success;
}

// After a conditional move changed no row: the status the workitem's state
// of now calls for (another caller moved it meanwhile), else the fallback.
quint16 statusAfterLostRace(const QString &uid, const QString &target, quint16 fallback)
{
    QString current;
    // A state that cannot be read, or is empty, counts as a workitem that is gone.
    if (!UWLDAO::stepStatus(uid, &current) || current.isEmpty())
        return UPSResourceProcessor::Status::NoSuchWorkitem;
    const quint16 refusal = refusalOf(uid, target, current);
    // The fallback applies when the state alone would still allow the move. If a finish changed no
    // row while the workitem is still IN_PROGRESS, the state is not the reason, and the caller's
    // fallback, WrongTransactionUid, is returned.
    return refusal != UPSResourceProcessor::Status::Success ? refusal : fallback;
}

// When a workitem moving to a final state ended, as the performer set it
// (what COMPLETED requires: 0xC304 without it); empty when the workitem
// cannot be read.
quint16 finishOf(const QString &uid, const QString &target, QString *date, QString *time)
{
    UnifiedProceduresWorklist stored;
    // Success with date and time left untouched; changeState recognises this case by the empty
    // date and stops there.
    if (!UPSResourceProcessor::findWorkitem(uid, &stored))
        return UPSResourceProcessor::Status::Success;
    // last() is valid without a check, since findWorkitem accepts only candidates that have a
    // step.
    const QByteArray &kept = stored.steps.last().dataset;
    QString end;
    if (target == QLatin1String(UpsState::Completed)) {
        if (!UpsAttributes::meetCompletionRequirements(kept, &end)) {
            resourceLog(LogLevel::Error)
                << upsLine(uid, " cannot be completed: its Unified Procedure Step Performed Procedure Sequence needs "
                                "a Performed Procedure Step End DateTime and an Output Information Sequence");
            return UPSResourceProcessor::Status::FinalStateRequirementsNotMet;
        }
    } else {
        end = UpsAttributes::cancellationDateTime(kept);
    }
    // An end that does not split into a date and a time is replaced by the current moment.
    if (!splitStartDateTime(end, date, time)) {
        *date = now("yyyyMMdd");
        *time = now("HHmmss");
    }
    return UPSResourceProcessor::Status::Success;
}

// A priority given outside HIGH, MEDIUM and LOW; 0x0000 when none is given.
quint16 refusalOfPriority(const QString &priority)
{
    if (priority.isEmpty() || UpsState::isPriority(priority))
        return UPSResourceProcessor::Status::Success;
    resourceLog(LogLevel::Error) << "UPSResourceProcessor: " << priority
                                 << " is not a Scheduled Procedure Step Priority (HIGH, MEDIUM, LOW)";
    return UPSResourceProcessor::Status::UnacceptedAttributeValue;
}

} // namespace

namespace UPSResourceProcessor {

bool findWorkitem(const QString &uid, UnifiedProceduresWorklist *workitem)
{
    if (uid.isEmpty())
        return false;
    SearchFilter filter;
    filter.insert(EntityField::UpsInstanceUID, uid);
    QVector<UnifiedProceduresWorklist> found;
    // The limit is practically none (2147483647). As the UID is matched as a pattern, a small
    // limit could be used up by other workitems before the exact one is reached.
    if (!UWLDAO::search(filter, &found, nullptr, false, quint32(std::numeric_limits<qint32>::max()), 0))
        return false;
    // The key is matched as a DICOM pattern: only the workitem with exactly
    // this UID counts, never one that a wild card in the request caught.
    for (const UnifiedProceduresWorklist &candidate : found) {
        if (!candidate.steps.isEmpty() && candidate.steps.last().instanceUid == uid) {
            *workitem = candidate;
            return true;
        }
    }
    return false;
}

bool create(UnifiedProceduresWorklist &workitem, quint16 *status)
{
    *status = Status::Success;
    // The code below works on the last step, so a workitem without steps gets an empty one first.
    if (workitem.steps.isEmpty())
        workitem.addStep(UnifiedProcedureStep());
    UnifiedProcedureStep &step = workitem.steps.last();
    *status = refusalOfPriority(step.priority);
    if (*status != Status::Success)
        return false;
    // Date and time are filled in separately: a request with a start date but no start time keeps
    // its date and gets the current time. The values are written into the caller's workitem.
    if (step.startDate.isEmpty())
        step.startDate = now("yyyyMMdd");
    if (step.startTime.isEmpty())
        step.startTime = now("HHmmss");
    // Set whatever the request says, unlike the start above.
    step.updateDate = now("yyyyMMdd");
    step.updateTime = now("HHmmss");
    bool duplicate = false;
    const bool stored = UWLDAO::insert(workitem, &duplicate);
    // Checked apart from the return value: a failed insertion with status 0x0000 was not caused by
    // a duplicate.
    if (duplicate)
        *status = Status::DuplicateInstance;
    return stored;
}

bool changeState(const QString &uid, const QString &transactionUid, const QString &requestedState, quint16 *status)
{
    *status = Status::Success;
    // Translated once here; the comparisons and store calls below work with the UpsState spelling,
    // not with the term of the request.
    const QString targetState = UpsState::fromDicomTerm(requestedState);
    resourceLog(LogLevel::Trace) << "UPSResourceProcessor: Trying to change state for UWL with UID: " << uid << "to "
                                 << targetState << " using Transaction UID: " << transactionUid;
    // Checked before anything is read or written: a refused target leaves no trace.
    if (targetState == QLatin1String(UpsState::Scheduled)) {
        resourceLog(LogLevel::Error) << "UPSResourceProcessor: Change state to SCHEDULED is forbidden operation";
        *status = Status::MayOnlyBecomeScheduled;
        return false;
    }
    if (!UpsState::isState(targetState)) {
        resourceLog(LogLevel::Error) << "UPSResourceProcessor: " << targetState << " is not a UPS state";
        *status = Status::InvalidAttributeValue;
        return false;
    }
    QString current;
    // An empty state is treated like a failed read, since no transition can be judged from it.
    if (!UWLDAO::stepStatus(uid, &current) || current.isEmpty()) {
        resourceLog(LogLevel::Error) << "UPSResourceProcessor: Can't select status for UPS with UID: " << uid;
        *status = Status::NoSuchWorkitem;
        return false;
    }
    *status = refusalOf(uid, targetState, current);
    if (*status != Status::Success)
        return false;

    bool moved = false;
    if (targetState == QLatin1String(UpsState::InProgress)) {
        // Claim and start in one conditional statement: the loser of a race
        // finds the workitem in progress.
        if (!UWLDAO::claimAndStart(uid, transactionUid, &moved))
            return false;
        // The call worked but changed no row, so the workitem was no longer free to claim. The
        // status is taken from its state of now, with AlreadyInProgress if that state gives no
        // reason.
        if (!moved) {
            resourceLog(LogLevel::Error) << "UPSResourceProcessor: Can't setup Transaction UID to UWL with UID: " << uid;
            *status = statusAfterLostRace(uid, targetState, Status::AlreadyInProgress);
        }
        return moved;
    }
    // Only moves to COMPLETED or CANCELED get here. A false return of checkOwnership is a store
    // failure and leaves status at 0x0000, while owned being false is a refusal with a status of
    // its own.
    bool owned = false;
    if (!UWLDAO::checkOwnership(uid, transactionUid, &owned))
        return false;
    if (!owned) {
        resourceLog(LogLevel::Error) << "UPSResourceProcessor: Can't check ownership for UWL with UID: " << uid;
        *status = Status::WrongTransactionUid;
        return false;
    }
    QString finishDate, finishTime;
    *status = finishOf(uid, targetState, &finishDate, &finishTime);
    if (*status != Status::Success)
        return false;
    // finishOf could not read the workitem, so there is no end to store.
    if (finishDate.isEmpty())
        return false;
    // The Transaction UID is passed again although ownership was just checked: the workitem may
    // have changed since, and moved tells whether the conditions still held at the moment of
    // writing.
    if (!UWLDAO::finishOwned(uid, transactionUid, targetState, finishDate, finishTime, &moved))
        return false;
    if (!moved) {
        resourceLog(LogLevel::Error) << "UPSResourceProcessor: Can't update status for UWL with UID: " << uid;
        *status = statusAfterLostRace(uid, targetState, Status::WrongTransactionUid);
    }
    return moved;
}

bool update(const UnifiedProceduresWorklist &request, quint16 *status)
{
    *status = refusalOfPriority(request.steps.isEmpty() ? QString() : request.steps.last().priority);
    if (*status != Status::Success)
        return false;
    // A request without steps has no UID; findWorkitem refuses the empty string at once, and the
    // answer is NoSuchWorkitem.
    const QString uid = request.steps.isEmpty() ? QString() : request.steps.last().instanceUid;
    UnifiedProceduresWorklist stored;
    if (!findWorkitem(uid, &stored)) {
        resourceLog(LogLevel::Error) << "UPSResourceProcessor: Can't find UWL with UID: " << uid;
        *status = Status::NoSuchWorkitem;
        return false;
    }
    const UnifiedProcedureStep &step = stored.steps.last();
    if (UpsState::isFinal(step.stepStatus)) {
        resourceLog(LogLevel::Error) << "UPSResourceProcessor: Can't update UWL with Study UID: " << stored.studyUid
                                     << ". The UPS in final state";
        *status = Status::MayNoLongerBeUpdated;
        return false;
    }
    const QString given = request.steps.isEmpty() ? QString() : request.steps.last().transactionUid;
    // The stored Transaction UID tells whether the workitem is claimed. Unclaimed, it may be
    // updated only without a UID, so one that is given is refused here. Claimed, it needs the very
    // same UID, so a missing one fails the next test just like a different one.
    if (step.transactionUid.isEmpty() && !given.isEmpty()) {
        resourceLog(LogLevel::Error) << "UPSResourceProcessor: UPS is not in the IN_PROGRESS state";
        *status = Status::NotInProgress;
        return false;
    }
    if (!step.transactionUid.isEmpty() && step.transactionUid != given) {
        resourceLog(LogLevel::Error) << "UPSResourceProcessor: Can't confirm ownership";
        *status = Status::WrongTransactionUid;
        return false;
    }
    // Changes only the copy in memory; UWLDAO::update writes it. The tests above must stay before
    // this line, because step refers into stored and they have to judge the workitem as it was
    // read.
    stored.mergeUpdate(request);
    // The datasets are combined as well, so that attributes kept only there take part in the
    // update.
    if (!request.steps.isEmpty())
        stored.steps.last().dataset
            = UpsAttributes::merged(stored.steps.last().dataset, request.steps.last().dataset);
    bool updated = false;
    if (!UWLDAO::update(uid, stored, &updated) || !updated) {
        resourceLog(LogLevel::Error) << "UPSResourceProcessor: Can't update UWL with UID: " << uid;
        // Claimed or finished by another caller since it was read.
        if (!updated)
            *status = Status::WrongTransactionUid;
        return false;
    }
    return true;
}

// True means that the request has an answer, not that the workitem was canceled by it. After a
// cancellation status stays 0x0000; a completed, already canceled or in-progress workitem also
// returns true, with a status that says so.
bool cancel(const QString &uid, quint16 *status)
{
    *status = Status::Success;
    resourceLog(LogLevel::Trace) << "UPSResourceProcessor: Trying to cancel state for UWL with UID: " << uid;
    QString current;
    if (!UWLDAO::stepStatus(uid, &current) || current.isEmpty()) {
        resourceLog(LogLevel::Error) << "UPSResourceProcessor: Can't find UWL with Study UID: " << uid;
        *status = Status::NoSuchWorkitem;
        return false;
    }
    // Only an unclaimed workitem is canceled here. If the conditional call changes no row, current
    // is read again and the tests below answer for it: a workitem claimed in between ends as
    // PerformerNotContacted.
    if (current == QLatin1String(UpsState::Scheduled)) {
        bool canceled = false;
        if (!UWLDAO::cancelScheduled(uid, &canceled))
            return false;
        if (canceled)
            return true;
        // Claimed or finished meanwhile: answer for the state of now.
        if (!UWLDAO::stepStatus(uid, &current))
            return false;
    }
    if (current == QLatin1String(UpsState::Completed)) {
        resourceLog(LogLevel::Trace) << "UPSResourceProcessor: UPS already in COMPLETED state with UID: " << uid;
        *status = Status::CancelOfCompleted;
        return true;
    }
    if (current == QLatin1String(UpsState::Canceled)) {
        resourceLog(LogLevel::Trace) << "UPSResourceProcessor: UPS already in CANCELED state with UID: " << uid;
        *status = Status::AlreadyCanceled;
        return true;
    }
    if (current == QLatin1String(UpsState::InProgress)) {
        resourceLog(LogLevel::Info) << "UPSResourceProcessor: UPS with UID: " << uid
                                    << " is in progress; its performer cancels it with its Transaction UID";
        *status = Status::PerformerNotContacted;
        return true;
    }
    // Reached by a state none of the tests above answers, among them one that still reads
    // SCHEDULED after the attempt. The result is false and status stays 0x0000.
    resourceLog(LogLevel::Info) << "UPSResourceProcessor: There is no allowed transition statuses "
                                << "for UWL with Study UID: " << uid << ". Current UWL Status: " << current;
    return false;
}

} // namespace UPSResourceProcessor
