#include "worklist/WorklistProcedureChecks.h"
#include "core/DicomDateTime.h"
#include "core/DicomUid.h"

#include "database/WorklistJson.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>

namespace {

namespace Key = MwlJsonKey;

struct TextField
{
    const QString &key;
    const QString &value;
    int columnLength;
};

ProcedureProblem problem(const QString &field, const QString &reason)
{
    return { field, reason };
}

ProcedureProblem tooLong(const QList<TextField> &fields)
{
    for (const TextField &field : fields) {
        if (field.value.size() > field.columnLength)
            return problem(field.key, QStringLiteral("longer than %1 characters").arg(field.columnLength));
    }
    return {};
}

ProcedureProblem checkStep(const ScheduledProcedureStep &step, bool requireWorklistItem)
{
    const ProcedureProblem longText = tooLong({
        { Key::modality(), step.modality, 16 },
        { Key::stationAeTitle(), step.stationAeTitle, 64 },
        { Key::startDate(), step.startDate, 32 },
        { Key::startTime(), step.startTime, 32 },
        { Key::stepDescription(), step.stepDescription, 256 },
        { Key::physicianName(), step.physicianName, 256 },
        { Key::spcsCodeValue(), step.spcsCodeValue, 64 },
        { Key::spcsCodingSchemeVersion(), step.spcsCodingSchemeVersion, 64 },
        { Key::spcsCodingSchemeDesignator(), step.spcsCodingSchemeDesignator, 64 },
        { Key::spcsCodeMeaning(), step.spcsCodeMeaning, 256 },
    });
    if (longText.found())
        return longText;
    if (!step.startDate.isEmpty() && !DicomDateTime::isDate(step.startDate))
        return problem(Key::startDate(), QStringLiteral("not a date (YYYYMMDD)"));
    if (!step.startTime.isEmpty() && !DicomDateTime::isTime(step.startTime))
        return problem(Key::startTime(), QStringLiteral("not a time (HHMMSS)"));
    if (requireWorklistItem && step.modality.trimmed().isEmpty())
        return problem(Key::modality(), QStringLiteral("missing"));
    if (requireWorklistItem && step.startDate.isEmpty())
        return problem(Key::startDate(), QStringLiteral("missing"));
    return {};
}

} // namespace

ProcedureProblem checkNewProcedure(const ScheduledProceduresWorklist &procedure, bool requireWorklistItem)
{
    if (procedure.steps.size() > kMaxStepsOfProcedure)
        return problem(Key::step(), QStringLiteral("more than %1 steps").arg(kMaxStepsOfProcedure));
    if (requireWorklistItem && procedure.steps.isEmpty())
        return problem(Key::step(), QStringLiteral("no step"));
    const ProcedureProblem longText = tooLong({
        { Key::patientId(), procedure.pid, 64 },
        { Key::patientName(), procedure.patientName, 256 },
        { Key::patientSex(), procedure.patientSex, 16 },
        { Key::weight(), procedure.patientWeight, 64 },
        { Key::accessionNumber(), procedure.accessionNumber, 64 },
        { Key::admissionId(), procedure.admissionId, 256 },
        { Key::procDescription(), procedure.procDescription, 256 },
        { Key::rpcsCodeValue(), procedure.rpcsCodeValue, 64 },
        { Key::rpcsCodingSchemeVersion(), procedure.rpcsCodingSchemeVersion, 64 },
        { Key::rpcsCodingSchemeDesignator(), procedure.rpcsCodingSchemeDesignator, 64 },
        { Key::rpcsCodeMeaning(), procedure.rpcsCodeMeaning, 256 },
    });
    if (longText.found())
        return longText;
    if (requireWorklistItem && procedure.pid.trimmed().isEmpty())
        return problem(Key::patientId(), QStringLiteral("missing"));
    if (requireWorklistItem && procedure.patientName.trimmed().isEmpty())
        return problem(Key::patientName(), QStringLiteral("missing"));
    if (!procedure.patientDob.isEmpty() && !DicomDateTime::isDate(procedure.patientDob))
        return problem(Key::patientDob(), QStringLiteral("not a date (YYYYMMDD)"));
    if (procedure.pregnancyStatus < 0 || procedure.pregnancyStatus > 4)
        return problem(Key::pregnancyStatus(), QStringLiteral("not 0 to 4"));
    if (requireWorklistItem && procedure.studyUid.isEmpty())
        return problem(Key::studyUid(), QStringLiteral("missing (a UID or \":SERVER\")"));
    if (procedure.studyUid.size() > 64)
        return problem(Key::studyUid(), QStringLiteral("longer than 64 characters"));
    if (!procedure.studyUid.isEmpty() && !DicomUid::isValid(procedure.studyUid))
        return problem(Key::studyUid(), QStringLiteral("not a UID (digits and dots, no leading zero)"));
    for (const ScheduledProcedureStep &step : procedure.steps) {
        const ProcedureProblem stepProblem = checkStep(step, requireWorklistItem);
        if (stepProblem.found())
            return stepProblem;
    }
    return {};
}
