#pragma once

#include "database/DicomObject.h"
#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"

#include <QStringList>

#include <memory>
#include <vector>

// The series rows of the objects that carry the SOP Instance UIDs (one
// object's, as a rule), locked for work on an object's files that a removal
// of its series must not race (a removal holds these rows until it commits
// and moves every file of the series, and what lies beside each, aside).
// Held on a pooled connection of its own until the object goes; nothing is
// written.
class ObjectSeriesLock
{
public:
    enum class Wait {
        No, // a series row held by another transaction fails the lock at once
        Yes,
    };
    ObjectSeriesLock(const QStringList &sopInstanceUids, Wait wait);
    ObjectSeriesLock(const ObjectSeriesLock &) = delete;
    ObjectSeriesLock &operator=(const ObjectSeriesLock &) = delete;

    // False when the database could not be reached or a row was busy (not
    // logged: a busy series is to be tried again later).
    bool isHeld() const { return held; }

    // The object rows with the UIDs, each with its series, study and storage
    // device (enough for its file path); false when they cannot be read.
    bool readObjects(std::vector<std::unique_ptr<DicomObject>> *objects);

private:
    SqlConnection connection;
    SqlTransaction transaction;
    QStringList sopInstanceUids;
    bool held = false;
};
