#include "database/RequestedProcedure.h"

namespace UpsState {
const char *const Scheduled = "SCHEDULED";
const char *const InProgress = "IN_PROGRESS";
const char *const Completed = "COMPLETED";
const char *const Canceled = "CANCELED";

bool isState(const QString &text)
{
    return text == QLatin1String(Scheduled) || text == QLatin1String(InProgress) || isFinal(text);
}

bool isFinal(const QString &text)
{
    return text == QLatin1String(Completed) || text == QLatin1String(Canceled);
}
} // namespace UpsState

QStringList allowedTransitionsFrom(const QString &state)
{
    if (state == QLatin1String(UpsState::InProgress))
        return { QString::fromLatin1(UpsState::Scheduled) };
    if (UpsState::isFinal(state))
        return { QString::fromLatin1(UpsState::InProgress) };
    return {};
}

UnifiedProceduresWorklist UnifiedProceduresWorklist::fromFields(const SearchFilter &fields)
{
    const auto text = [&fields](int key) { return fields.value(key).toString(); };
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
    step.startDate = text(EntityField::UpsStartDate);
    step.startTime = text(EntityField::UpsStartTime);
    step.updateDate = text(EntityField::UpsModificationDate);
    step.updateTime = text(EntityField::UpsModificationTime);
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
    for (auto field : { &UnifiedProcedureStep::readinessState, &UnifiedProcedureStep::priority,
                        &UnifiedProcedureStep::stepDescription, &UnifiedProcedureStep::performerName,
                        &UnifiedProcedureStep::performerOrganization, &UnifiedProcedureStep::startDate,
                        &UnifiedProcedureStep::startTime, &UnifiedProcedureStep::updateDate,
                        &UnifiedProcedureStep::updateTime, &UnifiedProcedureStep::upcsCodeValue,
                        &UnifiedProcedureStep::upcsCodingSchemeVersion,
                        &UnifiedProcedureStep::upcsCodingSchemeDesignator, &UnifiedProcedureStep::upcsCodeMeaning })
        takeIfSet(stored.*field, given.*field);
}
