// Moving received files into the storage: durable, replaceable, undoable.

#include "dicom/objects/StorageFiles.h"
#include "tests/incoming/IncomingTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace IncomingTest;

// Checks how a received file enters the storage tree and how that is taken back. placeFile moves a
// source onto a target and records in a StoredFilePlacement what it did, with any earlier file
// kept under a backup name. The caller then ends the placement with commitPlacement, which drops
// the backup, or undoPlacement, which restores the earlier state. A FileSync started beforehand
// can be handed to placeFile. The tests judge results by file bytes and by the full list of files
// under the storage. deviceOf returns 0 when stat fails.
quint64 deviceOf(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_dev) : 0;
}

// GoogleTest builds a new fixture for each test, so the folders, the target and the counter start
// afresh, and QTemporaryDir removes the whole tree at the end.
class StorageFilesTest : public ::testing::Test
{
protected:
    // Makes the target's folder but not the target itself, so a test that needs an archived file
    // has to write it first. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        incoming = dir.filePath(QStringLiteral("incoming"));
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(QDir().mkpath(incoming));
        ASSERT_TRUE(StorageFiles::makeFolder(storage + QStringLiteral("/2024/03/15")));
        target = storage + QStringLiteral("/2024/03/15/CT.1.2.3");
    }

    // Writes a file as if it had just arrived. The counter gives every call a new name, so two
    // files never collide even with equal bytes. An empty folder means the incoming one.
    QString received(const QByteArray &bytes, const QString &folder = QString())
    {
        const QString path = (folder.isEmpty() ? incoming : folder) + QStringLiteral("/received-%1").arg(++number);
        EXPECT_TRUE(writeBytes(path, bytes));
        return path;
    }

    QTemporaryDir dir;
    QString incoming;
    QString storage;
    QString target;
    int number = 0;
};

TEST_F(StorageFilesTest, MakeFolderCreatesEveryMissingParent)
{
    const QString folder = storage + QStringLiteral("/a/b/c");
    QString error;
    EXPECT_TRUE(StorageFiles::makeFolder(folder, &error)) << qPrintable(error);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_TRUE(StorageFiles::makeFolder(folder)) << "an existing folder is fine";

    const QString file = received("x");
    // A path below a regular file can't become a folder, which gives a failure that does not
    // depend on permissions.
    EXPECT_FALSE(StorageFiles::makeFolder(file + QStringLiteral("/sub"), &error)) << "under a file";
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(StorageFilesTest, NewFileIsMovedAndLeavesNothingElse)
{
    const QString source = received("new object");
    StoredFilePlacement placement;
    QString error;
    ASSERT_TRUE(StorageFiles::placeFile(source, target, &placement, &error)) << qPrintable(error);

    EXPECT_FALSE(QFileInfo::exists(source));
    EXPECT_EQ(fileBytes(target), QByteArray("new object"));
    EXPECT_TRUE(placement.placed);
    // An empty backup path means that no earlier file was replaced.
    EXPECT_TRUE(placement.backupPath.isEmpty());
    EXPECT_EQ(filesUnder(storage), QStringList { QStringLiteral("2024/03/15/CT.1.2.3") });

    // The commit clears placed, which turns a later undo into a successful call that changes
    // nothing.
    StorageFiles::commitPlacement(&placement);
    EXPECT_FALSE(placement.placed);
    EXPECT_TRUE(StorageFiles::undoPlacement(&placement)) << "a committed placement is not undone";
    EXPECT_EQ(fileBytes(target), QByteArray("new object"));
}

TEST_F(StorageFilesTest, ReplacementKeepsTheOldFileUntilCommitted)
{
    ASSERT_TRUE(writeBytes(target, "archived"));
    const QString source = received("replacement");
    StoredFilePlacement placement;
    ASSERT_TRUE(StorageFiles::placeFile(source, target, &placement));

    EXPECT_EQ(fileBytes(target), QByteArray("replacement"));
    // Must hold before the next lines, which read the backup through this path.
    ASSERT_FALSE(placement.backupPath.isEmpty());
    EXPECT_EQ(fileBytes(placement.backupPath), QByteArray("archived"));
    // Being in the target's folder keeps the backup on the same file system, where a plain rename
    // can put it back.
    EXPECT_EQ(QFileInfo(placement.backupPath).absolutePath(), QFileInfo(target).absolutePath());
    EXPECT_FALSE(placement.backupPath.contains(QStringLiteral("1.2.3"))) << "helper names are never taken from data";

    StorageFiles::commitPlacement(&placement);
    EXPECT_EQ(filesUnder(storage), QStringList { QStringLiteral("2024/03/15/CT.1.2.3") });
    EXPECT_EQ(fileBytes(target), QByteArray("replacement"));
}

TEST_F(StorageFilesTest, UndoPutsBackWhatWasThere)
{
    struct Case
    {
        const char *name;
        bool archivedBefore;
        QStringList filesAfterUndo;
        QByteArray targetAfterUndo;
    };
    const Case cases[] = {
        { "nothing there before: the placed file goes", false, {}, {} },
        { "a file there before: it comes back", true, { QStringLiteral("2024/03/15/CT.1.2.3") }, "archived" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets up its own starting state. The result is ignored because the target may
        // not exist.
        QFile::remove(target);
        if (c.archivedBefore) {
            ASSERT_TRUE(writeBytes(target, "archived"));
        }
        StoredFilePlacement placement;
        ASSERT_TRUE(StorageFiles::placeFile(received("failed one"), target, &placement));
        EXPECT_TRUE(StorageFiles::undoPlacement(&placement));
        // The list tells a missing target from an empty one; the bytes alone would not, as the
        // first case expects empty bytes for a file that is gone.
        EXPECT_EQ(filesUnder(storage), c.filesAfterUndo);
        EXPECT_EQ(fileBytes(target), c.targetAfterUndo);
        EXPECT_TRUE(StorageFiles::undoPlacement(&placement)) << "a second undo does nothing";
        EXPECT_EQ(filesUnder(storage), c.filesAfterUndo);
    }
}

// Two deliveries of one object: the second replaces the first one's file.
// Whichever fails, the other one's file must stay.
TEST_F(StorageFilesTest, UndoNeverTakesAnotherDeliverysFile)
{
    // The two placements overlap on one target: what the second sets aside as its backup is the
    // file that the first one placed.
    StoredFilePlacement first;
    StoredFilePlacement second;
    ASSERT_TRUE(StorageFiles::placeFile(received("first"), target, &first));
    ASSERT_TRUE(StorageFiles::placeFile(received("second"), target, &second));

    // The first delivery fails after the second has replaced its file.
    EXPECT_TRUE(StorageFiles::undoPlacement(&first));
    // The undo succeeds although it leaves the target alone, since the file there is no longer the
    // one that the first delivery placed.
    EXPECT_EQ(fileBytes(target), QByteArray("second"));
    StorageFiles::commitPlacement(&second);
    EXPECT_EQ(filesUnder(storage), QStringList { QStringLiteral("2024/03/15/CT.1.2.3") });

    // The other way round: the replacing delivery fails, the first is indexed.
    QFile::remove(target);
    ASSERT_TRUE(StorageFiles::placeFile(received("first"), target, &first));
    ASSERT_TRUE(StorageFiles::placeFile(received("second"), target, &second));
    // Committing the first must not touch the second's backup: it is the first's own file, which
    // the next undo has to bring back.
    StorageFiles::commitPlacement(&first);
    EXPECT_TRUE(StorageFiles::undoPlacement(&second));
    EXPECT_EQ(fileBytes(target), QByteArray("first"));
    EXPECT_EQ(filesUnder(storage), QStringList { QStringLiteral("2024/03/15/CT.1.2.3") });
}

TEST_F(StorageFilesTest, FailedMoveChangesNothing)
{
    ASSERT_TRUE(writeBytes(target, "archived"));
    StoredFilePlacement placement;
    QString error;
    // The source does not exist, so the move can't succeed. Whatever was prepared before the
    // failure, the archived file must be under its own name afterwards.
    EXPECT_FALSE(StorageFiles::placeFile(incoming + QStringLiteral("/missing"), target, &placement, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(placement.placed);
    EXPECT_EQ(fileBytes(target), QByteArray("archived"));
    EXPECT_EQ(filesUnder(storage), QStringList { QStringLiteral("2024/03/15/CT.1.2.3") }) << "no backup left";
}

TEST_F(StorageFilesTest, CopyIsSyncedAndRefusesToOverwrite)
{
    const QString source = received("payload");
    const QString copy = storage + QStringLiteral("/copy");
    ASSERT_TRUE(StorageFiles::copyFileSynced(source, copy));
    EXPECT_EQ(fileBytes(copy), QByteArray("payload"));
    EXPECT_TRUE(QFileInfo::exists(source));
    QString error;
    EXPECT_FALSE(StorageFiles::copyFileSynced(source, copy, &error)) << "the copy must be a new file";
    // The refused call must neither truncate nor remove the copy that is already there.
    EXPECT_EQ(fileBytes(copy), QByteArray("payload"));
}

// The temporary folder on tmpfs, the storage on disk: copy beside the target,
// sync, rename over it, and only then remove the received file.
TEST_F(StorageFilesTest, MoveWithoutReplacingLeavesAFileAlreadyThere)
{
    const QString first = received("stray");
    QString error;
    ASSERT_TRUE(StorageFiles::moveWithoutReplacing(first, target, &error)) << qPrintable(error);
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_EQ(fileBytes(target), QByteArray("stray"));

    const QString second = received("another copy");
    EXPECT_FALSE(StorageFiles::moveWithoutReplacing(second, target, &error));
    // A refused move leaves the source too, so the caller still has the file and decides what
    // becomes of it.
    EXPECT_EQ(fileBytes(second), QByteArray("another copy"));
    EXPECT_EQ(fileBytes(target), QByteArray("stray"));
}

// A rename can't cross file systems, so here placeFile has to copy the bytes. The result, the
// backup and the undo must be the same as for a move within one file system.
TEST_F(StorageFilesTest, MoveAcrossFileSystems)
{
    QTemporaryDir shm(QStringLiteral("/dev/shm/pacs-incoming-XXXXXX"));
    // The temporary folder may itself be on the file system of /dev/shm; the move would then be an
    // ordinary rename and prove nothing, so the test is skipped.
    if (!shm.isValid() || deviceOf(shm.path()) == deviceOf(storage))
        GTEST_SKIP() << "no second file system at /dev/shm";

    ASSERT_TRUE(writeBytes(target, "archived"));
    const QString source = received("from tmpfs", shm.path());
    StoredFilePlacement placement;
    QString error;
    ASSERT_TRUE(StorageFiles::placeFile(source, target, &placement, &error)) << qPrintable(error);
    EXPECT_FALSE(QFileInfo::exists(source));
    EXPECT_EQ(fileBytes(target), QByteArray("from tmpfs"));
    // stat follows symbolic links, so this also shows that the target's data is in the storage and
    // not merely linked from there.
    EXPECT_EQ(deviceOf(target), deviceOf(storage));
    EXPECT_EQ(filesUnder(storage).size(), 2) << "the target and the backup of the archived file";

    EXPECT_TRUE(StorageFiles::undoPlacement(&placement));
    EXPECT_EQ(fileBytes(target), QByteArray("archived"));
    EXPECT_EQ(filesUnder(storage), QStringList { QStringLiteral("2024/03/15/CT.1.2.3") });

    // A new file across file systems, taken out again.
    QFile::remove(target);
    ASSERT_TRUE(StorageFiles::placeFile(received("again", shm.path()), target, &placement));
    EXPECT_TRUE(filesUnder(shm.path()).isEmpty());
    // With no earlier file there is no backup to restore, so the undo only removes the placed
    // file.
    EXPECT_TRUE(StorageFiles::undoPlacement(&placement));
    EXPECT_TRUE(filesUnder(storage).isEmpty());
}

} // namespace

TEST_F(StorageFilesTest, EarlyFlushesAllFinishAndReportMissingFiles)
{
    // More flushes than the pool has threads: waits take the queued ones over.
    std::vector<std::shared_ptr<FileSync>> syncs;
    // Each flush gets its own 4096-byte file. The fill letter runs from a to z and starts again,
    // so file 26 holds the letter a like file 0.
    for (int i = 0; i < 40; ++i)
        syncs.push_back(FileSync::start(received(QByteArray(4096, char('a' + i % 26)))));
    for (const auto &sync : syncs) {
        QString error;
        EXPECT_TRUE(sync->wait(&error)) << qPrintable(error);
        EXPECT_TRUE(sync->wait()) << "a second wait gives the same answer";
    }

    // start returns an object even for a path that can't be opened. The failure comes out only
    // through wait, whose message names the path.
    auto missing = FileSync::start(incoming + QStringLiteral("/no-such-file"));
    QString error;
    EXPECT_FALSE(missing->wait(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("no-such-file"))) << qPrintable(error);
}

TEST_F(StorageFilesTest, PlacementUsesAnEarlyFlushOrFlushesItselfWhenThatFailed)
{
    const QString flushedEarly = received("flushed early");
    auto sync = FileSync::start(flushedEarly);
    StoredFilePlacement placement;
    QString error;
    // placeFile gets a plain pointer, while the shared_ptr here keeps the flush alive for the
    // whole call.
    ASSERT_TRUE(StorageFiles::placeFile(flushedEarly, target, &placement, &error, sync.get())) << qPrintable(error);
    EXPECT_EQ(fileBytes(target), QByteArray("flushed early"));
    StorageFiles::commitPlacement(&placement);

    // A flush that failed (here: of another path) does not stop the move.
    const QString second = received("second");
    auto failed = FileSync::start(incoming + QStringLiteral("/gone"));
    const QString other = storage + QStringLiteral("/2024/03/15/CT.1.2.4");
    // The placement can be used again because the commit above ended the first one. The early
    // flush is only a head start, so its failure must not become a failure of the move.
    ASSERT_TRUE(StorageFiles::placeFile(second, other, &placement, &error, failed.get())) << qPrintable(error);
    EXPECT_EQ(fileBytes(other), QByteArray("second"));
    EXPECT_FALSE(QFileInfo::exists(second));
}
