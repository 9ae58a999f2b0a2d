#pragma once

#include "core/FileIdentity.h"

#include <QString>

class DicomObject;

// The values of an object row that work on the object reads before it
// writes from them, with the row's place (its series and storage device).
struct ObjectRowValues
{
    int id = -1;
    int seriesId = -1;
    int storageDeviceId = -1;
    QString sopInstanceUid;
    QString sopClassUid;
    QString transferSyntaxUid;
    QString date;
    QString time;
    QString number; // as the row holds it
    int rows = 0;
    int columns = 0;
    int bitsAllocated = 0;
    int numberOfFrames = 0;

    static ObjectRowValues of(const DicomObject &object);
    // Whether the row now holds what was read (a record read with its number
    // as an integer in decimal matches the same number as the row holds it).
    bool stillHolds(const ObjectRowValues &now) const;
};

// What work on a stored object knows of it: its row as read (or as the work
// wrote it) and the file its path led to when it was read (or placed).
// An overwrite changes both, and places its file before its row.
struct StoredObjectState
{
    ObjectRowValues row;
    FileIdentity file;

    // What changed since, for a log line: the row (now: what it holds now)
    // or the file at the stored path; empty when neither did.
    QString changeSince(const ObjectRowValues &now, const QString &storedPath) const;
};
