#pragma once

#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"
#include "database/StoredObjectState.h"

#include <QString>

#include <memory>

class DicomObject;
class KeyedLock;

// A write of one stored object's file or row from what work read of it
// earlier (a compression's commit, an index refresh's row update), held
// under the locks that every writer of the object takes, in their order,
// and begun only while what was read still holds:
//  - the object's store lock of this process (IncomingLocks, by its SOP
//    Instance UID), under which a store that overwrites it places its file
//    and writes its row: no overwrite lands between the look and the write;
//  - in a transaction, the object's series row (shared) and its own row
//    (for update): a removal waits, or has committed before.
// Then the look: the row holds the values read and the stored path leads to
// the file that was read.
class ObjectRewrite
{
public:
    enum class State {
        Unchanged, // go on: write on connection(), then commit()
        Changed, // stored again (or rewritten) since it was read: nothing may be written
        Gone, // its row is gone (removed meanwhile)
        Failed, // the database failed (logged; its cause is on the thread's failure watch)
    };

    ObjectRewrite(const DicomObject &object, const StoredObjectState &read);
    ObjectRewrite(const ObjectRewrite &) = delete;
    ObjectRewrite &operator=(const ObjectRewrite &) = delete;

    State state() const { return current; }
    // What changed, for the log line (Changed only).
    const QString &change() const { return changed; }
    SqlConnection &connection() { return sql; }
    bool commit() { return transaction.commit(); }

    // The INFO line of work that dropped its result for an object that
    // changed meanwhile: "<who>: object <file> (SOP Instance UID <uid>)
    // changed while it was <doing>; <what became of the result>".
    static void logChanged(const QString &who, const DicomObject &object, const QString &doing,
                           const QString &dropped, const QString &change = QString());

private:
    // Taken first and let go last: the rows go before it (the transaction
    // rolls back as it goes, unless committed), so a store waiting for it
    // finds them free.
    std::shared_ptr<KeyedLock> uidLock;
    SqlConnection sql;
    SqlTransaction transaction;
    State current = State::Failed;
    QString changed;
};
