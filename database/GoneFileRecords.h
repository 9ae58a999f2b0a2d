#pragma once

// Entries of DICOM_UNREMOVED_PATHS whose work is done and whose file is
// gone: the record of an overwrite's placement, which names the replaced
// file's second name from the rows' commit until that name is removed. Such
// a record is harmless while it stays (the garbage collector drops a record
// that leads nowhere), so it is not removed by a statement of its own for
// each object: records go together, once enough of them wait, or when the
// garbage collector's thread flushes them (every second), or at the stop.
namespace GoneFileRecords {

void add(int id);

// Removes every record added so far (none waiting: no statement).
void flush();

} // namespace GoneFileRecords
