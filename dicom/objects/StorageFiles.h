#pragma once

#include <QString>

#include <functional>
#include <memory>

// A received file moved into a storage device, with what it takes to undo the
// move while the index does not name it yet.
struct StoredFilePlacement
{
    QString sourcePath; // where the file came from
    QString targetPath; // where it is now
    // A second name of the file that was at targetPath before (a hard link,
    // or a copy where links are not supported); empty when there was none.
    QString backupPath;
    // Identity of the placed file: an undo leaves alone a file that another
    // run has put at targetPath since.
    quint64 device = 0;
    quint64 inode = 0;
    bool placed = false;
};

// A flush of a file's data to disk started ahead of the file's move, so that
// the wait for the disk overlaps with other work (the index look-ups of a
// received file). Runs on a small pool of its own; a wait for a flush that no
// pool thread has taken yet runs it on the waiting thread.
class FileSync
{
public:
    // Starts the flush of the file at path.
    static std::shared_ptr<FileSync> start(const QString &path);

    // Waits until the flush is done; true when it succeeded.
    bool wait(QString *error = nullptr);

    struct State;

private:
    explicit FileSync(std::shared_ptr<State> state) : state(std::move(state)) { }
    std::shared_ptr<State> state;
};

// Moving files into the storage so that no acknowledged object can be lost:
// every file and folder entry is synced to disk before a move is reported
// done, a stored file is only ever replaced by a rename over it (never
// deleted first), and helper files get names of their own (a new UUID),
// never names taken from received data.
namespace StorageFiles {

// Whether the last failure of these functions on the calling thread came
// from a file system without room (no space left, quota exceeded): a store
// that may pass once room is made, unlike one the device cannot take at all.
bool lastFailureWasNoRoom();

// Flushes a file's or a folder's contents and metadata to disk.
bool syncPath(const QString &path, QString *error = nullptr);

// Creates the folder with every missing parent and syncs the parent of each
// folder it created, so the new entries survive a crash. True when the folder
// exists afterwards. A parent that an empty-folder clean-up (the garbage
// collector, a removal) takes away meanwhile is made again.
bool makeFolder(const QString &folder, QString *error = nullptr);

// Runs put, which puts a file into the folder of target. When it fails
// because that folder is gone (an empty-folder clean-up took it after the
// caller made it, before the file was in), the folder is made again and put
// runs once more; a few times at most. put must leave things as they were
// when it fails.
bool retryWhileFolderGone(const QString &target, const std::function<bool()> &put, QString *error = nullptr);

// Copies a file into a new file (which must not exist) and syncs the copy.
bool copyFileSynced(const QString &source, const QString &target, QString *error = nullptr);

// The names a placement gives the files it makes beside its target: made
// from the placement's journal record (StoragePaths), so that what a crash
// leaves under them is found from the record; empty: new names of their own.
// A file already under such a name fails the placement.
struct PlacementHelperNames
{
    QString backup; // the second name of a file the placement replaces
    QString staging; // the copy made beside the target across file systems
};

// Puts the file at source to target, durably. The folder of target must exist.
//  - A file already at target gets a second name first (the backup), then the
//    new file replaces it in one rename; until commit or undo both exist.
//  - On one file system: the source is synced and renamed to target; when no
//    file is at target, it is renamed first and the file and its folder are
//    then synced at the same time (a placement whose sync fails is recorded,
//    and undoPlacement takes it back).
//  - Across file systems (a temporary folder on tmpfs, say): the source is
//    copied beside target under a new name, synced and renamed over target;
//    only then is the source removed.
// The folder of target is synced last. On failure the source is still there
// and target is as it was, except when only that last sync failed: the
// placement then records the placed file, and undoPlacement takes it back.
// A folder of target that a clean-up removes before the file is in is made
// again (retryWhileFolderGone).
// startedSync: a flush of source started earlier (FileSync::start); when it
// succeeded, source is not flushed again.
bool placeFile(const QString &source, const QString &target, StoredFilePlacement *placement, QString *error = nullptr,
               FileSync *startedSync = nullptr, const PlacementHelperNames &names = {});

// Moves a file to target in one rename when nothing is at target; false
// (and both left as they were) when a file is there already.
bool moveWithoutReplacing(const QString &source, const QString &target, QString *error = nullptr);

// Whether both names lead to one file (a second name made as a hard link,
// the first not replaced since).
bool isSameFile(const QString &a, const QString &b);

// Puts the file at source over target in one rename (a crash leaves one or
// the other, never neither) and makes the folder entry durable.
bool putBack(const QString &source, const QString &target);

// Whether the placed file is still at its target: not moved away (by a
// removal, say) nor replaced since.
bool isPlaced(const StoredFilePlacement &placement);

// The index now names the placed file: the backup of what it replaced goes.
// False when a backup is left (it could not be removed).
bool commitPlacement(StoredFilePlacement *placement);

// Undoes a placement that was not committed: the replaced file comes back
// under its name, or, when there was none, the placed file is removed. A file
// that another run has put at target since is left alone. False when the
// placed file had to go but could not be removed.
bool undoPlacement(StoredFilePlacement *placement, QString *error = nullptr);

} // namespace StorageFiles
