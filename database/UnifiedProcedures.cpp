/*
 * Converts unified procedure step data between its forms: state names, date-times, field maps and
 * workitem records. fromFields builds a workitem with one step from a field map, and mergeUpdate
 * lays such a request over a stored workitem. Date-times may stop after a whole component; the
 * missing tail is cut from a constant by the number of digits given. The functions keep no state
 * between calls.
 */
#include "database/RequestedProcedure.h"

#include "core/DicomDateTime.h"

#include <QDate>
#include <QTime>

namespace UpsState {
const char *const Scheduled = "SCHEDULED";
const char *const InProgress = "IN_PROGRESS";
const char *const Completed = "COMPLETED";
const char *const Canceled = "CANCELED";

// Exact match against the four stored names. The DICOM spelling with a space is refused, so such
// text has to pass fromDicomTerm first.
bool isState(const QString &text)
{
    return text == QLatin1String(Scheduled) || text == QLatin1String(InProgress) || isFinal(text);
}

bool isFinal(const QString &text)
{
    return text == QLatin1String(Completed) || text == QLatin1String(Canceled);
}

const char *const DicomInProgress = "IN PROGRESS";

// Only "IN PROGRESS" is replaced. Other texts, wrong ones included, come back unchanged, so this
// does not stand in for a check with isState.
QString fromDicomTerm(const QString &text)
{
    return text == QLatin1String(DicomInProgress) ? QString::fromLatin1(InProgress) : text;
}

QString dicomTerm(const QString &state)
{
    return state == QLatin1String(InProgress) ? QString::fromLatin1(DicomInProgress) : state;
}

bool isPriority(const QString &text)
{
    return text == QLatin1String("HIGH") || text == QLatin1String("MEDIUM") || text == QLatin1String("LOW");
}
} // namespace UpsState

bool splitStartDateTime(const QString &dateTime, QString *date, QString *time)
{
    date->clear();
    time->clear();
    QString digits;
    if (!DicomDateTime::isDateTime(dateTime, &digits))
        return false;
    // The digits after the year decide how much of the filler is skipped. "202403" has 6 digits,
    // so mid(2) gives "01000000" and the whole is "20240301000000": date "20240301", time
    // "000000". A full 14 digits skip the entire filler.
    const QString start = digits + QStringLiteral("0101000000").mid(digits.size() - 4);
    *date = start.left(8);
    *time = start.mid(8);
    return true;
}

namespace {

// One date-time of a matching value: its digits (year at least, whole
// components), without fraction and offset; empty when it is not one. A
// matching value names no offset behind UTC: its minus sign is a range's.
QString dateTimeDigits(const QString &value)
{
    QString digits;
    if (value.contains(QLatin1Char('-')) || !DicomDateTime::isDateTime(value, &digits))
        return QString();
    return digits;
}

} // namespace

// Both bounds are 14-digit texts that sort in time order; an open end stays empty. On false the
// lower bound may already be filled, when only the part after the dash was wrong.
bool dateTimeMatchBounds(const QString &value, QString *lower, QString *upper)
{
    lower->clear();
    upper->clear();
    const QString text = value.trimmed();
    // Without a dash both ends are the whole text, so "202403" covers "20240301000000" to
    // "20240331235959". The first dash splits a range; a second one stays in the upper part, where
    // dateTimeDigits refuses it.
    const int dash = text.indexOf(QLatin1Char('-'));
    const QString from = dash < 0 ? text : text.left(dash);
    const QString to = dash < 0 ? text : text.mid(dash + 1);
    if (from.isEmpty() && to.isEmpty())
        return false;
    if (!from.isEmpty()) {
        const QString digits = dateTimeDigits(from);
        if (digits.isEmpty())
            return false;
        *lower = digits + QStringLiteral("0101000000").mid(digits.size() - 4);
    }
    if (!to.isEmpty()) {
        // A missing day becomes 31 whatever the month: "202402" ends at "20240231235959", which is
        // no real date but sorts after all of February and before March. The bound is for
        // comparing as text.
        const QString digits = dateTimeDigits(to);
        if (digits.isEmpty())
            return false;
        *upper = digits + QStringLiteral("1231235959").mid(digits.size() - 4);
    }
    return true;
}

// The list holds the states that come before the given one: "SCHEDULED" for "IN_PROGRESS", and
// "IN_PROGRESS" for both final states. Other texts, "SCHEDULED" among them, get an empty list.
QStringList allowedTransitionsFrom(const QString &state)
{
    if (state == QLatin1String(UpsState::InProgress))
        return { QString::fromLatin1(UpsState::Scheduled) };
    if (UpsState::isFinal(state))
        return { QString::fromLatin1(UpsState::InProgress) };
    return {};
}

namespace {

// A date or time of a field map in the store's form ("yyyyMMdd", "HHmmss"),
// whether the reader gave a date, a time or a text.
QString storedForm(const QVariant &value)
{
    if (value.userType() == QMetaType::QDate)
        return value.toDate().isValid() ? value.toDate().toString(QStringLiteral("yyyyMMdd")) : QString();
    if (value.userType() == QMetaType::QTime)
        return value.toTime().isValid() ? value.toTime().toString(QStringLiteral("HHmmss")) : QString();
    return value.toString();
}

} // namespace

UnifiedProceduresWorklist UnifiedProceduresWorklist::fromFields(const SearchFilter &fields)
{
    const auto text = [&fields](int key) { return fields.value(key).toString(); };
    const auto stored = [&fields](int key) { return storedForm(fields.value(key)); };
    UnifiedProceduresWorklist workitem;
    workitem.pid = text(EntityField::WorklistPid);
    workitem.patientName = text(EntityField::WorklistPatientName);
    workitem.patientSex = text(EntityField::WorklistPatientSex);
    workitem.patientDob = text(EntityField::WorklistPatientBirthDate);
    workitem.patientWeight = text(EntityField::PatientWeight);
    workitem.studyUid = text(EntityField::StudyInstanceUID);
    workitem.setAccessionNumber(text(EntityField::WorklistAccessionNumber));
    workitem.procDescription = text(EntityField::RequestedProcedureDescription);

    UnifiedProcedureStep step;
    step.readinessState = text(EntityField::InputReadinessState);
    step.stepStatus = text(EntityField::ProcedureStepState);
    step.priority = text(EntityField::ProcedureStepPriority);
    step.stepDescription = text(EntityField::ProcedureStepLabel);
    step.performerName = text(EntityField::HumanPerformerName);
    step.performerOrganization = text(EntityField::HumanPerformerOrganization);
    step.instanceUid = text(EntityField::UpsInstanceUID);
    step.transactionUid = text(EntityField::TransactionUID);
    // The combined field wins by its mere presence: when it is malformed, splitStartDateTime
    // leaves date and time empty, and the separate fields are not read instead.
    if (fields.contains(EntityField::UpsStartDateTime)) {
        splitStartDateTime(text(EntityField::UpsStartDateTime), &step.startDate, &step.startTime);
    } else {
        step.startDate = stored(EntityField::UpsStartDate);
        step.startTime = stored(EntityField::UpsStartTime);
    }
    step.updateDate = stored(EntityField::UpsModificationDate);
    step.updateTime = stored(EntityField::UpsModificationTime);
    workitem.addStep(step);
    return workitem;
}

namespace {
void takeIfSet(QString &target, const QString &value)
{
    if (!value.isEmpty())
        target = value;
}
} // namespace

void UnifiedProceduresWorklist::mergeUpdate(const UnifiedProceduresWorklist &request)
{
    takeIfSet(rpcsCodeValue, request.rpcsCodeValue);
    takeIfSet(rpcsCodingSchemeVersion, request.rpcsCodingSchemeVersion);
    takeIfSet(rpcsCodingSchemeDesignator, request.rpcsCodingSchemeDesignator);
    takeIfSet(rpcsCodeMeaning, request.rpcsCodeMeaning);
    if (steps.isEmpty() || request.steps.isEmpty())
        return;
    UnifiedProcedureStep &stored = steps.last();
    const UnifiedProcedureStep &given = request.steps.last();
    // An empty text counts as not given, so a merge can replace a field but not clear it. Step
    // state, instance UID and transaction UID are not in this list, so the stored ones stay
    // whatever the request carries.
    for (auto field : { &UnifiedProcedureStep::readinessState, &UnifiedProcedureStep::priority,
                        &UnifiedProcedureStep::stepDescription, &UnifiedProcedureStep::performerName,
                        &UnifiedProcedureStep::performerOrganization, &UnifiedProcedureStep::startDate,
                        &UnifiedProcedureStep::startTime, &UnifiedProcedureStep::updateDate,
                        &UnifiedProcedureStep::updateTime, &UnifiedProcedureStep::upcsCodeValue,
                        &UnifiedProcedureStep::upcsCodingSchemeVersion,
                        &UnifiedProcedureStep::upcsCodingSchemeDesignator, &UnifiedProcedureStep::upcsCodeMeaning })
        takeIfSet(stored.*field, given.*field);
}
