#pragma once

#include "database/PerformedProcedureStep.h"

#include <QString>
#include <QVector>

// Performed procedure steps (DICOM_MPPS). Each function takes its own pooled
// connection, logs its failures and returns false on a database failure.
//
// A performed step keeps its own status (IN_PROGRESS until an N-SET ends it,
// then COMPLETED or DISCONTINUED for good); the scheduled steps it names
// follow from the performed steps that name them: IN_PROGRESS while one of
// them is in progress, then COMPLETED when one of them completed, else
// DISCONTINUED. A COMPLETED scheduled step never moves again.
namespace MPPSDAO {

bool insert(const PerformedProcedureStep &mpps);

// The first row of the performed step; *found is null when no row has the
// UID (still true).
bool findBySopInstanceUid(const QString &sopInstanceUid, PerformedProcedureStepPtr *found);

// Deletes the rows of a scheduled step (true also when there were none); a
// performed step of several scheduled steps keeps the rows of the others.
bool removeByStep(int scheduledProcStepId);

// The accession number of a requested procedure; empty when there is none.
bool accessionNumberOfProcedure(int requestedProcId, QString *accessionNumber);

// A scheduled step named by a new performed step (an item of its Scheduled
// Step Attributes Sequence). An id of 0 and an empty accession number are
// not given.
struct StepReference
{
    int scheduledProcStepId = 0;
    int requestedProcId = 0;
    QString studyUid;
    QString accessionNumber;
};

// A scheduled step whose status a performed step changed, as its event tells
// it: the procedure's accession number, the study and the new status.
struct StepChange
{
    QString accessionNumber;
    QString studyUid;
    QString status;

    bool operator==(const StepChange &other) const
    {
        return accessionNumber == other.accessionNumber && studyUid == other.studyUid && status == other.status;
    }
};

enum class CreateResult { Created, Duplicate, WrongStep, StepCanceled, Failed };

// Stores the performed step, IN_PROGRESS, with one row per scheduled step it
// names (one row with step 0 when it names none), and moves the named steps
// that are not IN_PROGRESS or COMPLETED to IN_PROGRESS, all in one
// transaction: a failure leaves nothing. A UID already stored gives
// Duplicate. The named steps are locked and checked first: one of another
// requested procedure, accession number or study gives WrongStep, a CANCELED
// one StepCanceled; both store nothing. A step that does not exist is
// stored as named and moves nothing; it is told in *changes as IN_PROGRESS
// with the reference's accession number and study, the steps that moved
// with their procedure's.
CreateResult create(const QString &sopInstanceUid, const QVector<StepReference> &steps,
                    QVector<StepChange> *changes);

enum class UpdateResult { Updated, Unknown, Over, Failed };

// Gives the performed step the status (IN_PROGRESS, COMPLETED or
// DISCONTINUED; empty only checks) while it is IN_PROGRESS, and its
// scheduled steps the status that follows (see above), in one transaction.
// Unknown when no row has the UID, Over when it has ended already; both
// change nothing. *changes gets the scheduled steps that moved.
UpdateResult setStatus(const QString &sopInstanceUid, const QString &status, QVector<StepChange> *changes);

} // namespace MPPSDAO
