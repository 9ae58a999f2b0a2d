/*
 * Decides whether a new worklist procedure may be stored and names the first field that stands in
 * the way. checkNewProcedure bounds the step list, runs the procedure's texts through a table of
 * length rules, checks its codes, dates and study UID one by one, and last hands the steps to
 * checkStep, which works the same way. The checks of form let an empty text pass, so a missing
 * value is refused just where requireWorklistItem asks for it.
 */
#include "worklist/WorklistProcedureChecks.h"
#include "core/DicomDateTime.h"
#include "core/DicomUid.h"

#include "database/WorklistJson.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>

namespace {

namespace Key = MwlJsonKey;

// The value representations of the texts in the worklist items the
// modalities read.
enum class Vr { AE, CS, SH, LO, PN, DS };

// The limit counts for one value (one component group of a PN), not for the whole field. A Vr
// added to the enum needs its own case here, or it gets the 16 after the switch.
int maxLengthOf(Vr vr)
{
    switch (vr) {
    case Vr::LO:
    case Vr::PN: // per component group
        return 64;
    case Vr::AE:
    case Vr::CS:
    case Vr::SH:
    case Vr::DS:
        return 16;
    }
    return 16;
}

// One row of the tables below. Key and value are references, so a row must not outlive the
// procedure or step it was built from; the tables last just as long as the call to checkTexts.
struct TextField
{
    const QString &key;
    const QString &value;
    Vr vr;
    // Bounds the whole text, with its backslashes and equals signs, while the Vr bounds the single
    // value.
    int columnLength;
    bool multiValued = false; // values separated by backslashes
};

// The field must not be empty, since found() takes an empty field for no problem.
ProcedureProblem problem(const QString &field, const QString &reason)
{
    return { field, reason };
}

// Accepts "72.5", ".5", "5." and "1e2", also with spaces around them; refuses "72,5", a lone "."
// and a text of spaces, as at least one digit is needed.
bool isDecimalString(const QString &text)
{
    static const QRegularExpression decimal(
        QStringLiteral("^ *[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)? *$"));
    return decimal.match(text).hasMatch();
}

ProcedureProblem checkText(const TextField &field)
{
    // The backslash separates values in DICOM, so a single value with one in it would be read as
    // several.
    if (!field.multiValued && field.value.contains(QLatin1Char('\\')))
        return problem(field.key, QStringLiteral("one value only (no backslash)"));
    const int maxLength = maxLengthOf(field.vr);
    // An empty text splits into one empty value, which passes the checks in the loop.
    for (const QString &value : field.value.split(QLatin1Char('\\'))) {
        // A person's name has up to three component groups (alphabetic,
        // ideographic, phonetic), each of up to 64 characters.
        const QStringList parts = field.vr == Vr::PN ? value.split(QLatin1Char('=')) : QStringList { value };
        for (const QString &part : parts) {
            if (part.size() > maxLength)
                return problem(field.key, QStringLiteral("longer than %1 characters").arg(maxLength));
        }
        if (field.vr == Vr::DS && !value.isEmpty() && !isDecimalString(value))
            return problem(field.key, QStringLiteral("not a number"));
    }
    // Needed besides the limit per value: four AE titles of 16 characters with three backslashes
    // make 67, too long for a column of 64 although each title fits.
    if (field.value.size() > field.columnLength)
        return problem(field.key, QStringLiteral("longer than %1 characters").arg(field.columnLength));
    return {};
}

// The order of the table decides which of several bad fields is reported.
ProcedureProblem checkTexts(const QList<TextField> &fields)
{
    for (const TextField &field : fields) {
        const ProcedureProblem found = checkText(field);
        if (found.found())
            return found;
    }
    return {};
}

// Form is checked before presence. The start time may be missing even when a worklist item is
// required; a missing modality or start date is then refused.
ProcedureProblem checkStep(const ScheduledProcedureStep &step, bool requireWorklistItem)
{
    const ProcedureProblem badText = checkTexts({
        { Key::modality(), step.modality, Vr::CS, 16 },
        // A step may be meant for several stations.
        { Key::stationAeTitle(), step.stationAeTitle, Vr::AE, 64, true },
        { Key::stepDescription(), step.stepDescription, Vr::LO, 256 },
        { Key::physicianName(), step.physicianName, Vr::PN, 256 },
        { Key::spcsCodeValue(), step.spcsCodeValue, Vr::SH, 64 },
        { Key::spcsCodingSchemeVersion(), step.spcsCodingSchemeVersion, Vr::SH, 64 },
        { Key::spcsCodingSchemeDesignator(), step.spcsCodingSchemeDesignator, Vr::SH, 64 },
        { Key::spcsCodeMeaning(), step.spcsCodeMeaning, Vr::LO, 256 },
    });
    if (badText.found())
        return badText;
    if (!step.startDate.isEmpty() && !DicomDateTime::isDate(step.startDate))
        return problem(Key::startDate(), QStringLiteral("not a date (YYYYMMDD)"));
    if (!step.startTime.isEmpty() && !DicomDateTime::isTime(step.startTime))
        return problem(Key::startTime(), QStringLiteral("not a time (HHMMSS)"));
    // Trimmed, because a modality of spaces alone passes the text check but tells a station
    // nothing.
    if (requireWorklistItem && step.modality.trimmed().isEmpty())
        return problem(Key::modality(), QStringLiteral("missing"));
    if (requireWorklistItem && step.startDate.isEmpty())
        return problem(Key::startDate(), QStringLiteral("missing"));
    return {};
}

} // namespace

ProcedureProblem checkNewProcedure(const ScheduledProceduresWorklist &procedure, bool requireWorklistItem)
{
    // Comes first, so that the loop over the steps at the end has a bounded length: 100 steps
    // pass, 101 are refused.
    if (procedure.steps.size() > kMaxStepsOfProcedure)
        return problem(Key::step(), QStringLiteral("more than %1 steps").arg(kMaxStepsOfProcedure));
    if (requireWorklistItem && procedure.steps.isEmpty())
        return problem(Key::step(), QStringLiteral("no step"));
    const ProcedureProblem badText = checkTexts({
        { Key::patientId(), procedure.pid, Vr::LO, 64 },
        { Key::patientName(), procedure.patientName, Vr::PN, 256 },
        { Key::patientSex(), procedure.patientSex, Vr::CS, 16 },
        { Key::weight(), procedure.patientWeight, Vr::DS, 64 },
        { Key::accessionNumber(), procedure.accessionNumber, Vr::SH, 64 },
        { Key::admissionId(), procedure.admissionId, Vr::LO, 256 },
        { Key::procDescription(), procedure.procDescription, Vr::LO, 256 },
        { Key::rpcsCodeValue(), procedure.rpcsCodeValue, Vr::SH, 64 },
        { Key::rpcsCodingSchemeVersion(), procedure.rpcsCodingSchemeVersion, Vr::SH, 64 },
        { Key::rpcsCodingSchemeDesignator(), procedure.rpcsCodingSchemeDesignator, Vr::SH, 64 },
        { Key::rpcsCodeMeaning(), procedure.rpcsCodeMeaning, Vr::LO, 256 },
    });
    if (badText.found())
        return badText;
    // A modality's query matches the patient ID with these as wildcards.
    if (procedure.pid.contains(QLatin1Char('*')) || procedure.pid.contains(QLatin1Char('?')))
        return problem(Key::patientId(), QStringLiteral("wildcard characters (* or ?)"));
    // The comparison is case-sensitive, so "m" is refused; an empty sex passes.
    if (!procedure.patientSex.isEmpty() && procedure.patientSex != QLatin1String("M")
        && procedure.patientSex != QLatin1String("F") && procedure.patientSex != QLatin1String("O"))
        return problem(Key::patientSex(), QStringLiteral("not M, F or O"));
    if (requireWorklistItem && procedure.pid.trimmed().isEmpty())
        return problem(Key::patientId(), QStringLiteral("missing"));
    if (requireWorklistItem && procedure.patientName.trimmed().isEmpty())
        return problem(Key::patientName(), QStringLiteral("missing"));
    if (!procedure.patientDob.isEmpty() && !DicomDateTime::isDate(procedure.patientDob))
        return problem(Key::patientDob(), QStringLiteral("not a date (YYYYMMDD)"));
    // Checked in each case, since a number has no empty form: a procedure without the status must
    // carry a value from 0 to 4.
    if (procedure.pregnancyStatus < 0 || procedure.pregnancyStatus > 4)
        return problem(Key::pregnancyStatus(), QStringLiteral("not 0 to 4"));
    if (requireWorklistItem && procedure.studyUid.isEmpty())
        return problem(Key::studyUid(), QStringLiteral("missing (a UID or \":SERVER\")"));
    // Stands before the check of the form, so that a UID of 65 characters is answered with its
    // length as the reason.
    if (procedure.studyUid.size() > 64)
        return problem(Key::studyUid(), QStringLiteral("longer than 64 characters"));
    if (!procedure.studyUid.isEmpty() && !DicomUid::isValid(procedure.studyUid))
        return problem(Key::studyUid(), QStringLiteral("not a UID (digits and dots, no leading zero)"));
    // Steps are checked in their order and the first problem ends the loop. The problem names the
    // field, not the number of the step.
    for (const ScheduledProcedureStep &step : procedure.steps) {
        const ProcedureProblem stepProblem = checkStep(step, requireWorklistItem);
        if (stepProblem.found())
            return stepProblem;
    }
    return {};
}
