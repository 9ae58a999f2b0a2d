#pragma once

#include "database/StoredObjectState.h"

#include <QHash>
#include <QString>

#include <functional>

class SqlConnection;

// A maintenance task's mark of its series (uploaded, compressed, entity
// version), written from what the task read of the series' objects: only
// while they are still what the task knew of them (StoredObjectState by
// object row id: the same rows, holding the same values, each leading to
// the same stored file). In one transaction: the series row, shared (as a
// store that adds or overwrites an object holds it), then the status row
// by the caller's write, then the look. The caller keeps the stores of this
// process away from the series meanwhile (dicom/objects' IncomingLocks): a
// store's reset of the flags reads them as its statement began, so one that
// began before this commit would leave the mark standing.
namespace SeriesMark {

enum class Outcome {
    Written,
    Changed, // an object changed, came or went meanwhile (*what says which), or the series is gone: nothing written
    Failed, // a statement failed (logged): nothing written
};

// write: the status change on the transaction's connection.
Outcome write(int seriesId, const QHash<int, StoredObjectState> &known,
              const std::function<bool(SqlConnection &)> &write, QString *what);

} // namespace SeriesMark
