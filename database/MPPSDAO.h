#pragma once

#include "database/PerformedProcedureStep.h"

#include <QString>

// Performed procedure steps (DICOM_MPPS). Each function takes its own pooled
// connection, logs its failures and returns false on a database failure.
namespace MPPSDAO {

bool insert(const PerformedProcedureStep &mpps);

// *found is null when no row has the UID (still true).
bool findBySopInstanceUid(const QString &sopInstanceUid, PerformedProcedureStepPtr *found);

// Deletes the performed procedure steps of a scheduled step (true also when
// there were none).
bool removeByStep(int scheduledProcStepId);

// The accession number of a requested procedure; empty when there is none.
bool accessionNumberOfProcedure(int requestedProcId, QString *accessionNumber);

enum class CreateResult { Created, Duplicate, WrongStep, StepFinished, Failed };

// Stores the row and moves its scheduled step to IN_PROGRESS in one
// transaction, so that a failure leaves neither. A row that already has the
// SOP Instance UID (found first, or caught by the unique constraint when a
// concurrent create won) gives Duplicate and changes nothing. The step's row
// is locked and checked first: a step of another requested procedure,
// accession number or study gives WrongStep, a step that is COMPLETED,
// DISCONTINUED or CANCELED gives StepFinished; both change nothing. A step id
// of 0 (an unscheduled performed step) or of a step that does not exist
// stores the row and changes no step.
CreateResult insertAndStartStep(const PerformedProcedureStep &mpps, const QString &accessionNumber);

enum class UpdateResult { Updated, NotInProgress, Failed };

// Sets the status of a scheduled step only while it is IN_PROGRESS (a
// finished step is never moved back); the check and the change are one
// transaction. NotInProgress when the step is in another status or gone.
// An empty status only checks that the step is still in progress.
UpdateResult setStatusOfStepInProgress(int scheduledProcStepId, const QString &status);

} // namespace MPPSDAO
