#pragma once

#include <QString>

#include <memory>

// One row of DICOM_MPPS: a performed procedure step reported by a modality,
// tied to the requested procedure and the scheduled step it performs. Only
// the link is kept; the step's status lives in the scheduled step's row.
struct PerformedProcedureStep
{
    int id = 0; // assigned by the database, not read back on insert
    int requestedProcId = 0; // DICOM_REQUESTED_PROC.ID
    int scheduledProcStepId = 0; // DICOM_SCHEDULED_PROC_STEP.ID
    QString sopInstanceUid;
    QString studyUid;
};

using PerformedProcedureStepPtr = std::shared_ptr<PerformedProcedureStep>;
