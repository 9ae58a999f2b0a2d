#pragma once

#include "database/Series.h"

#include <QString>

#include <memory>

// The study and series rows that the last object stored on this thread was
// indexed under, so that the next object of the same series (the common case
// on an association) needs no look-up of them. Each thread (association
// worker, exchange job) keeps its own; nothing is shared.
//
// The rows are trusted only while no series or study row of the index was
// rewritten or deleted by this process since they were kept
// (IndexGeneration::parentRows); the write of the next object checks them
// once more in the database. A failed or rolled back store forgets them.
namespace IncomingParentRows {

// A copy of the kept series with its study when both UIDs match and nothing
// changed them since; null otherwise.
std::unique_ptr<Series> find(const QString &studyUid, const QString &seriesUid);

// Keeps copies of the series and its study (both with their ids), replacing
// what was kept. They count as read when find() was last called on this
// thread: the store that found them missing looked them up after it.
void remember(const Series &series);

// Forgets what was kept.
void forget();

} // namespace IncomingParentRows
