#pragma once

#include <QStringList>

class DicomObject;

// The object a file under a storage device belongs to, found through the
// index: the object row whose stored path (built from its study, series and
// own values, StoragePaths) is the file. A file's name is never read back as
// its object's UID, since a modality may hold a dot and a UID characters the
// path scheme escapes; it only narrows the search, to the rows whose SOP
// Instance UID the name may stand for or, when it may stand for too many, to
// the objects of the studies its folder may stand for. When both are too
// many, the name's texts as they stand may still find the owner; finding
// none then proves nothing.
namespace StoredFileOwner {

enum class Match {
    Owned, // an object row leads to the file
    Unowned, // the index shows that no object row leads to it
    Unknown, // the index cannot be read now
    Undecidable, // no owner found, but its name and folder are too ambiguous to tell
};

// *sopInstanceUids (when given): the UIDs of the rows that lead to the file.
Match find(const QString &path, QStringList *sopInstanceUids = nullptr);

// The SOP Instance UIDs that every object row leading to the file carries
// one of (its name's possible UIDs, StoragePaths); false when they are too
// many for one statement.
bool possibleOwnerUids(const QString &path, QStringList *sopInstanceUids);

// Whether the object's stored path leads to the file at the path: the same
// text once cleaned or, when it exists, the same file through links.
bool leadsTo(const DicomObject &object, const QString &path);

} // namespace StoredFileOwner
