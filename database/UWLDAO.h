#pragma once

#include "database/EntityField.h"
#include "database/RequestedProcedure.h"

#include <QString>
#include <QVector>

// The UPS workitems in the database: one row of DICOM_REQUESTED_PROC and one
// row of UNIFIED_PROCEDURE_STEP each, addressed by the step's INSTANCE_UID
// (the workitem's SOP Instance UID). Each function takes its own pooled
// connection, logs its failures and returns false on a database failure.
//
// Workitems are kept apart by conditional statements, not by locks held
// between calls: a claim, a state change and an update change a row only
// while it is still in the state (and under the owner) the caller expects,
// and the caller learns from the out-flag whether it won.
namespace UWLDAO {

// Writes the procedure row and its step in one transaction; the step is
// stored SCHEDULED without Transaction UID whatever the record holds. A
// workitem must hold exactly one step. When a workitem already has the SOP
// Instance UID nothing is stored, *duplicate is set and the result is false
// (concurrent inserts of one UID are serialised by a lock on the UID).
bool insert(UnifiedProceduresWorklist &workitem, bool *duplicate = nullptr);

// Appends one workitem per matching step (procedure keys 36 to 48, UPS keys
// 56 to 69, the study UID); total (when given) gets the number of matches.
bool search(const SearchFilter &filter, QVector<UnifiedProceduresWorklist> *workitems, int *total, bool fuzzy,
            quint32 limit, quint32 offset);

// The step with the UID (Transaction UID not read); an unknown UID leaves
// *step as it was.
bool getStep(const QString &uid, UnifiedProcedureStep *step);
bool findStep(const QString &uid, bool *found);
// The state of the step; an unknown UID leaves *status as it was.
bool stepStatus(const QString &uid, QString *status);

// Moves the step into status from its allowed previous state; fails without
// a statement when status has none.
bool setStatus(const QString &uid, const QString &status, bool *updated);

// The claim: a SCHEDULED step without Transaction UID takes the Transaction
// UID and moves to IN_PROGRESS in one statement; *claimed tells whether this
// call did it.
bool claimAndStart(const QString &uid, const QString &transactionUid, bool *claimed);
// Moves a step IN_PROGRESS under the Transaction UID to a final state that
// ended at finishDate ("yyyyMMdd") and finishTime ("HHmmss").
bool finishOwned(const QString &uid, const QString &transactionUid, const QString &finalState,
                 const QString &finishDate, const QString &finishTime, bool *updated);
// Moves a SCHEDULED step that nobody has claimed to CANCELED.
bool cancelScheduled(const QString &uid, bool *updated);

// Whether the step holds the Transaction UID or none at all.
bool checkOwnership(const QString &uid, const QString &transactionUid, bool *owned);

// Writes the stored workitem (already merged with a request) in one
// transaction: only while its step is not in a final state and holds its
// Transaction UID (or none when it has none); *updated tells whether it did.
// The state, the UIDs and the study UID never change here.
bool update(const QString &uid, const UnifiedProceduresWorklist &workitem, bool *updated);

bool setCodeSequence(const QString &uid, const QString &codeValue, const QString &codingSchemeDesignator,
                     const QString &codingSchemeVersion, const QString &codeMeaning);

} // namespace UWLDAO
