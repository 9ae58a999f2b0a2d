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

enum class CreateResult { Created, Duplicate, Failed };

// Stores the row and moves its scheduled step to IN_PROGRESS in one
// transaction, so that a failure leaves neither. A row that already has the
// SOP Instance UID (found first, or caught by the unique constraint when a
// concurrent create won) gives Duplicate and changes nothing.
CreateResult insertAndStartStep(const PerformedProcedureStep &mpps);

enum class UpdateResult { Updated, NotInProgress, Failed };

// Sets the status of a scheduled step only while it is IN_PROGRESS (a
// finished step is never moved back); the check and the change are one
// transaction. NotInProgress when the step is in another status or gone.
UpdateResult setStatusOfStepInProgress(int scheduledProcStepId, const QString &status);

} // namespace MPPSDAO
