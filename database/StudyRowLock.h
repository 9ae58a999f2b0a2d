#pragma once

#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"

// The row of a study and the rows of its series, locked in the order a
// removal takes them (study first, then its series), for work on the
// study's files that no removal of the study or of one of its series may
// race: such a removal waits until the lock goes, and then finds the files
// where they are. Stores into the study wait too. Held on a pooled
// connection of its own until the object goes.
class StudyRowLock
{
public:
    explicit StudyRowLock(int studyId);
    StudyRowLock(const StudyRowLock &) = delete;
    StudyRowLock &operator=(const StudyRowLock &) = delete;

    // False when the study row is gone or could not be locked (logged).
    bool isHeld() const { return held; }

    // For writes of the study's rows under the lock, which land with its end.
    SqlConnection &lockConnection() { return connection; }
    bool commit() { return transaction.commit(); }

private:
    SqlConnection connection;
    SqlTransaction transaction;
    bool held = false;
};
