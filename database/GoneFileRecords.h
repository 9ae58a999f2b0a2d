#pragma once

#include <QList>

// Entries of DICOM_UNREMOVED_PATHS whose work is done and whose file is
// gone: the record of an overwrite's placement, which names the replaced
// file's second name from the rows' commit until that name is removed. Such
// a record is harmless while it stays (the garbage collector drops a record
// that leads nowhere), so it costs no statement of its own for each object:
// the records go together, in the transaction of a later overwrite's rows
// once enough of them wait (takeBatch), else when the garbage collector's
// thread flushes them (every second) or the server stops.
namespace GoneFileRecords {

void add(int id);

// The waiting records when there are enough of them to go in the caller's
// transaction (none waiting then); empty otherwise. Those whose transaction
// fails come back with giveBack.
QList<int> takeBatch();
void giveBack(const QList<int> &ids);

// Removes every record added so far in a statement of its own (none
// waiting: no statement).
void flush();

} // namespace GoneFileRecords
