#pragma once

#include <QSet>

// Entries of DICOM_UNREMOVED_PATHS that the garbage collector looks at again
// soon (its short retry, seconds), not only at its next full pass (a day by
// default): those whose series was busy or whose index could not be read at
// their last try, and those a removal that failed left behind (an aside
// copy it could not put back, a store having put a file at its place since).
namespace RecordsLeftForLater {

void add(int id);
void add(const QSet<int> &ids);
// The entries noted so far; none are noted any longer.
QSet<int> take();
bool isEmpty();

} // namespace RecordsLeftForLater
