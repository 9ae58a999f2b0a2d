#pragma once

#include "database/EntityField.h"
#include "database/RequestedProcedure.h"

#include <QString>
#include <QVector>

// The modality worklist in the database: requested procedures in
// DICOM_REQUESTED_PROC with their scheduled steps in
// DICOM_SCHEDULED_PROC_STEP. Each function takes its own pooled connection,
// logs its failures and returns false on a database failure (out-parameters
// are then undefined).
//
// DICOM_REQUESTED_PROC also holds the procedure rows of UPS workitems (those
// a row of UNIFIED_PROCEDURE_STEP refers to). Every function here leaves
// them alone: the lookups and removals by study UID see modality worklist
// procedures only.
namespace MWLDAO {

// Writes the procedure and all its steps in one transaction: on success
// procedure.id and the steps' ids hold the new ids; on failure nothing is
// stored and the record is unchanged.
bool insert(ScheduledProceduresWorklist &procedure);

// As insert, unless a modality worklist procedure already has the study UID:
// then nothing is stored, *studyUidTaken is set and the result is true.
// Concurrent calls for one UID are serialised, so only one of them stores.
bool insertUnlessStudyUidTaken(ScheduledProceduresWorklist &procedure, bool *studyUidTaken);

// As insertUnlessStudyUidTaken, and unless the accession number (when not
// empty) is another modality worklist procedure's: then nothing is stored,
// *accessionNumberTaken is set and the result is true. Concurrent calls for
// one accession number are serialised as well.
bool insertUnlessStudyUidOrAccessionNumberTaken(ScheduledProceduresWorklist &procedure, bool *studyUidTaken,
                                                bool *accessionNumberTaken);

// As insert, unless a modality worklist procedure already has both the study
// UID and the accession number (the same order delivered again: *alreadyStored
// is set) or the study UID alone (another order: *studyUidTaken is set); then
// nothing is stored and the result is true. Serialised per study UID like
// insertUnlessStudyUidTaken.
bool insertUnlessStored(ScheduledProceduresWorklist &procedure, bool *alreadyStored, bool *studyUidTaken);

// One procedure per match, without steps but with the statuses of all its
// steps; procedures without steps never match. Worklist keys of the filter
// (36 to 55) select procedures with at least one matching step. sortKey is a
// JSON key of the procedure or step form (any letter case); a step column
// sorts by the procedure's smallest value ascending, largest descending.
// totalCount (when given) gets the number of matching procedures, whatever
// the page, a page past the end included.
bool searchProcedures(const SearchFilter &filter, QVector<ScheduledProceduresWorklist> *procedures,
                      int *totalCount, quint32 limit, quint32 offset, const QString &sortKey, bool ascending);

// One procedure per matching step, each holding exactly that step.
bool searchSteps(const SearchFilter &filter, QVector<ScheduledProceduresWorklist> *procedures, int *totalCount,
                 quint32 limit, quint32 offset, const QString &sortKey, bool ascending);

// Number of steps of the procedure with the study UID.
bool countSteps(const QString &studyUid, int *count);
bool setStepStatus(int stepId, const QString &status);
// Whether a modality worklist procedure has the study UID.
bool findProcedure(const QString &studyUid, bool *found);
// Whether the step belongs to a procedure with the study UID.
bool findStep(const QString &studyUid, int stepId, bool *found);
// Deletes the modality worklist procedures with the study UID, their steps
// and performed procedure steps with them.
bool removeProcedure(const QString &studyUid);
bool removeStep(int stepId);
// Appends the steps of the procedure with the study UID.
bool stepsOfProcedure(const QString &studyUid, QVector<ScheduledProcedureStep> *steps);
// Reads one step; an unknown id leaves *step as it was (still true).
bool getStep(int stepId, ScheduledProcedureStep *step);
// The status of a step of a procedure (the study UID is matched as a pattern,
// "*" as wild card); no row leaves *status as it was.
bool stepStatus(const QString &studyUid, int stepId, QString *status);
// Deletes every modality worklist procedure without a step in SCHEDULED or
// IN_PROGRESS and without a performed step in progress, procedures without
// steps included; UPS workitems stay.
bool removeFinishedProcedures();
// Sets the status of every step of every procedure with the accession number.
bool setStatusByAccessionNumber(const QString &accessionNumber, const QString &status);

} // namespace MWLDAO
