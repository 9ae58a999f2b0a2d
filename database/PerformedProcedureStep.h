#pragma once

#include <QString>

#include <memory>

// One row of DICOM_MPPS: a performed procedure step reported by a modality,
// tied to the requested procedure and a scheduled step it performs. A
// performed step that names several scheduled steps (the group case) has one
// row per step, all with its status.
struct PerformedProcedureStep
{
    int id = 0; // assigned by the database, not read back on insert
    int requestedProcId = 0; // DICOM_REQUESTED_PROC.ID
    int scheduledProcStepId = 0; // DICOM_SCHEDULED_PROC_STEP.ID, 0 for none
    QString sopInstanceUid;
    QString studyUid;
    QString status; // the performed step's own: IN_PROGRESS, COMPLETED or DISCONTINUED
};

using PerformedProcedureStepPtr = std::shared_ptr<PerformedProcedureStep>;
