#pragma once

#include <QtGlobal>

// Stored files that are no longer where the index derives their place from.
//
// A file's place comes from its study row (date, patient ID, study UID), so
// a study row whose date or patient ID was rewritten after its files were
// stored (as an index refresh used to do from a series of another date)
// leaves those files in a folder of the same study under the old values:
// unreachable, and left behind by a removal. They are looked for in the
// study's folders under every other date on the same storage device (and,
// when some are not there, once per process under every patient folder too)
// and moved to their place, under the lock of the study's rows (a removal of
// the study waits, and then finds them).
namespace StrandedFiles {

struct Outcome
{
    int moved = 0; // files put back at their place
    int superseded = 0; // a file is at the place already: the stray one is left to the garbage collector
    int notFound = 0; // objects whose file is nowhere to be found
};

// Looks at every object of the study; log lines carry the task number.
Outcome bringBack(int studyId, qint64 taskNumber);

} // namespace StrandedFiles
