#include "dicom/objects/StorageFiles.h"

#include "core/PausePoints.h"
#include "core/FileIdentity.h"
#include "core/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRunnable>
#include <QThreadPool>
#include <QUuid>
#include <QWaitCondition>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct FileSync::State
{
    enum Phase { Queued, Running, Done };

    explicit State(const QString &path) : path(path) { }

    // Runs the flush unless another thread has taken it.
    void runIfQueued()
    {
        {
            QMutexLocker locker(&mutex);
            if (phase != Queued)
                return;
            phase = Running;
        }
        QString failure;
        const bool synced = StorageFiles::syncPath(path, &failure);
        QMutexLocker locker(&mutex);
        ok = synced;
        error = failure;
        phase = Done;
        done.wakeAll();
    }

    const QString path;
    QMutex mutex;
    QWaitCondition done;
    Phase phase = Queued;
    bool ok = false;
    QString error;
};

namespace {

class FileSyncTask : public QRunnable
{
public:
    explicit FileSyncTask(std::shared_ptr<FileSync::State> state) : state(std::move(state)) { }
    void run() override { state->runIfQueued(); }

private:
    std::shared_ptr<FileSync::State> state;
};

// Flushes wait for the disk, not for a processor: more of them than cores
// may run at once.
QThreadPool &fileSyncPool()
{
    static QThreadPool *const pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(8);
        return created;
    }();
    return *pool;
}

} // namespace

std::shared_ptr<FileSync> FileSync::start(const QString &path)
{
    auto state = std::make_shared<State>(path);
    fileSyncPool().start(new FileSyncTask(state));
    return std::shared_ptr<FileSync>(new FileSync(state));
}

bool FileSync::wait(QString *error)
{
    state->runIfQueued();
    QMutexLocker locker(&state->mutex);
    while (state->phase != State::Done)
        state->done.wait(&state->mutex);
    if (!state->ok && error)
        *error = state->error;
    return state->ok;
}

namespace StorageFiles {

namespace {

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// The system error of the last failure on this thread (lastFailureWasNoRoom).
thread_local int lastFailureCode = 0;

bool fail(QString *error, const QString &what, int errorCode = errno)
{
    lastFailureCode = errorCode;
    if (error)
        *error = what + QStringLiteral(": ") + qt_error_string(errorCode);
    return false;
}

int openReadOnly(const QString &path)
{
    int fd;
    do
        fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool syncDescriptor(int fd)
{
    int result;
    do
        result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

bool writeAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// A name for a helper file in the folder: new every time, and made of
// nothing that came with the received data.
QString helperFileName(const QString &folder, const char *kind)
{
    return folder + QStringLiteral("/.") + QLatin1String(kind) + QLatin1Char('-')
        + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool removeEntry(const QString &path)
{
    return ::unlink(nativePath(path).constData()) == 0 || errno == ENOENT;
}

QString folderOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

// How often a folder that a clean-up removes meanwhile is made again.
constexpr int kFolderAttempts = 5;

bool makeFolderOnce(const QString &absolute, QString *error)
{
    QStringList missing;
    for (QString current = absolute; !QFileInfo::exists(current);) {
        missing.prepend(current);
        const QString parent = folderOf(current);
        if (parent == current)
            break;
        current = parent;
    }
    if (!QDir().mkpath(absolute)) {
        const int mkdirError = errno; // before the look below sets its own
        if (!QFileInfo(absolute).isDir())
            return fail(error, QStringLiteral("cannot create ") + absolute, mkdirError);
    }
    // A new folder is only durable once its entry in the parent is.
    for (const QString &created : qAsConst(missing)) {
        if (!syncPath(folderOf(created), error))
            return false;
    }
    return QFileInfo(absolute).isDir() || fail(error, absolute + QStringLiteral(" is not a folder"), ENOTDIR);
}

} // namespace

bool lastFailureWasNoRoom()
{
    return lastFailureCode == ENOSPC || lastFailureCode == EDQUOT;
}

bool syncPath(const QString &path, QString *error)
{
    const int fd = openReadOnly(path);
    if (fd < 0)
        return fail(error, QStringLiteral("cannot open ") + path);
    const bool synced = syncDescriptor(fd);
    const int syncError = errno;
    ::close(fd);
    return synced || fail(error, QStringLiteral("cannot sync ") + path, syncError);
}

bool makeFolder(const QString &folder, QString *error)
{
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // An empty-folder clean-up may take a parent away between two steps:
    // the whole path is made again then.
    for (int attempt = 1;; ++attempt) {
        if (makeFolderOnce(absolute, error))
            return true;
        if (attempt == kFolderAttempts || QFileInfo::exists(absolute))
            return false;
    }
}

bool retryWhileFolderGone(const QString &target, const std::function<bool()> &put, QString *error)
{
    const QString folder = folderOf(target);
    for (int attempt = 1;; ++attempt) {
        if (put())
            return true;
        if (attempt == kFolderAttempts || QFileInfo(folder).isDir())
            return false;
        LogRecord(LogLevel::Debug, LogCategory::StoreService)
            << "StorageFiles: the folder " << folder << " was removed meanwhile; made again";
        if (!makeFolder(folder, error))
            return false;
    }
}

bool copyFileSynced(const QString &source, const QString &target, QString *error)
{
    const int in = openReadOnly(source);
    if (in < 0)
        return fail(error, QStringLiteral("cannot open ") + source);
    int out;
    do
        out = ::open(nativePath(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (out < 0 && errno == EINTR);
    if (out < 0) {
        const int openError = errno;
        ::close(in);
        return fail(error, QStringLiteral("cannot create ") + target, openError);
    }

    std::vector<char> buffer(1 << 20);
    bool ok = true;
    QString what;
    while (ok) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
            what = QStringLiteral("cannot read ") + source;
        } else if (got == 0) {
            break;
        } else if (!writeAll(out, buffer.data(), got)) {
            ok = false;
            what = QStringLiteral("cannot write ") + target;
        }
    }
    if (ok && !syncDescriptor(out)) {
        ok = false;
        what = QStringLiteral("cannot sync ") + target;
    }
    const int copyError = errno;
    // A close that fails may mean the data never reached the disk.
    if (::close(out) != 0 && ok) {
        ok = false;
        what = QStringLiteral("cannot close ") + target;
    }
    ::close(in);
    if (ok)
        return true;
    removeEntry(target);
    return fail(error, what, copyError);
}

namespace {

bool placeFileOnce(const QString &source, const QString &target, StoredFilePlacement *placement, QString *error,
                   FileSync *startedSync, const PlacementHelperNames &names)
{
    *placement = StoredFilePlacement();
    placement->sourcePath = source;
    placement->targetPath = target;
    const QString folder = folderOf(target);
    const QByteArray targetName = nativePath(target);

    // The file that is there now keeps a second name until the new one is
    // indexed: it is never deleted before its replacement is in place.
    struct stat existing;
    if (::lstat(targetName.constData(), &existing) == 0) {
        const QString backup = names.backup.isEmpty() ? helperFileName(folder, "replaced") : names.backup;
        PausePoints::pass("replacement.journaled");
        if (::link(targetName.constData(), nativePath(backup).constData()) != 0) {
            if (errno == EEXIST) // never over a file under that name
                return fail(error, QStringLiteral("cannot make ") + backup);
            if (!copyFileSynced(target, backup, error)) // a file system without hard links
                return false;
        }
        placement->backupPath = backup;
        PausePoints::pass("replacement.second-name-made");
    }
    const auto dropBackup = [placement] {
        if (!placement->backupPath.isEmpty())
            removeEntry(placement->backupPath);
        placement->backupPath.clear();
    };

    const int fd = openReadOnly(source);
    struct stat placed;
    if (fd < 0) {
        const int openError = errno;
        dropBackup();
        return fail(error, QStringLiteral("cannot open ") + source, openError);
    }
    // Nothing is replaced: the new name may come first, and the flushes of
    // the file and of its folder run at the same time. Until both are done
    // the caller does not count the file as stored, and an undo takes it back.
    if (placement->backupPath.isEmpty() && ::fstat(fd, &placed) == 0
        && ::rename(nativePath(source).constData(), targetName.constData()) == 0) {
        placement->device = quint64(placed.st_dev);
        placement->inode = quint64(placed.st_ino);
        placement->placed = true;
        const bool folderSynced = syncPath(folder, error);
        const bool dataSynced = (startedSync && startedSync->wait()) || syncDescriptor(fd);
        const int syncError = errno;
        ::close(fd);
        if (!dataSynced)
            return fail(error, QStringLiteral("cannot sync ") + target, syncError);
        return folderSynced;
    }

    // Received data is on disk before any name points at it.
    const bool syncedBefore = startedSync && startedSync->wait();
    const bool synced = (syncedBefore || syncDescriptor(fd)) && ::fstat(fd, &placed) == 0;
    const int syncError = errno;
    ::close(fd);
    if (!synced) {
        dropBackup();
        return fail(error, QStringLiteral("cannot sync ") + source, syncError);
    }

    bool sourceLeft = false;
    if (::rename(nativePath(source).constData(), targetName.constData()) != 0) {
        const int renameError = errno;
        if (renameError != EXDEV) {
            dropBackup();
            return fail(error, QStringLiteral("cannot move ") + source + QStringLiteral(" to ") + target, renameError);
        }
        // Another file system: copy beside the target, then rename over it.
        const QString staged = names.staging.isEmpty() ? helperFileName(folder, "incoming") : names.staging;
        if (!copyFileSynced(source, staged, error)) {
            dropBackup();
            return false;
        }
        if (::stat(nativePath(staged).constData(), &placed) != 0
            || ::rename(nativePath(staged).constData(), targetName.constData()) != 0) {
            const int stagedError = errno;
            removeEntry(staged);
            dropBackup();
            return fail(error, QStringLiteral("cannot move ") + staged + QStringLiteral(" to ") + target, stagedError);
        }
        sourceLeft = true;
    }
    placement->device = quint64(placed.st_dev);
    placement->inode = quint64(placed.st_ino);
    placement->placed = true;

    // The new entry is only durable once its folder is synced; until then
    // the caller must not count the file as stored (an undo puts it back).
    if (!syncPath(folder, error))
        return false;
    if (!placement->backupPath.isEmpty())
        PausePoints::pass("replacement.new-file-placed");
    if (sourceLeft && !removeEntry(source)) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService)
            << "StorageFiles: the received file " << source
            << " was copied but cannot be removed: " << qt_error_string(errno);
    }
    return true;
}

} // namespace

bool placeFile(const QString &source, const QString &target, StoredFilePlacement *placement, QString *error,
               FileSync *startedSync, const PlacementHelperNames &names)
{
    // A failed attempt leaves the source where it was.
    return retryWhileFolderGone(
        target, [&] { return placeFileOnce(source, target, placement, error, startedSync, names); }, error);
}

bool moveWithoutReplacing(const QString &source, const QString &target, QString *error)
{
    const QByteArray from = nativePath(source);
    const QByteArray to = nativePath(target);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return fail(error, QStringLiteral("cannot move ") + source + QStringLiteral(" to ") + target);
    // A file system without the flag: a second name first, which fails when
    // target exists, then the first name goes.
    if (::link(from.constData(), to.constData()) != 0)
        return fail(error, QStringLiteral("cannot move ") + source + QStringLiteral(" to ") + target);
    removeEntry(source);
    return true;
}

bool isSameFile(const QString &a, const QString &b)
{
    const FileIdentity first = FileIdentity::ofPath(a);
    return first.exists && first == FileIdentity::ofPath(b);
}

bool putBack(const QString &source, const QString &target)
{
    if (::rename(nativePath(source).constData(), nativePath(target).constData()) != 0)
        return false;
    syncPath(folderOf(target));
    return true;
}

bool isPlaced(const StoredFilePlacement &placement)
{
    struct stat now;
    return placement.placed && ::lstat(nativePath(placement.targetPath).constData(), &now) == 0
        && quint64(now.st_dev) == placement.device && quint64(now.st_ino) == placement.inode;
}

bool commitPlacement(StoredFilePlacement *placement)
{
    if (!placement)
        return true;
    bool removed = true;
    if (!placement->backupPath.isEmpty() && !removeEntry(placement->backupPath)) {
        LogRecord(LogLevel::Warn, LogCategory::StoreService)
            << "StorageFiles: cannot remove " << placement->backupPath << ": " << qt_error_string(errno);
        removed = false;
    }
    placement->backupPath.clear();
    placement->placed = false;
    return removed;
}

bool undoPlacement(StoredFilePlacement *placement, QString *error)
{
    if (!placement || !placement->placed)
        return true;
    const bool ours = isPlaced(*placement);
    placement->placed = false;
    const QByteArray targetName = nativePath(placement->targetPath);
    const QString folder = folderOf(placement->targetPath);

    if (!ours) {
        // Another run has put its file there since: that one stays.
        if (!placement->backupPath.isEmpty())
            removeEntry(placement->backupPath);
        placement->backupPath.clear();
        return true;
    }

    if (!placement->backupPath.isEmpty()) {
        const QString backup = placement->backupPath;
        placement->backupPath.clear();
        if (::rename(nativePath(backup).constData(), targetName.constData()) == 0) {
            syncPath(folder);
            return true;
        }
        // The new file is a good copy of the same object: it stays.
        LogRecord(LogLevel::Warn, LogCategory::StoreService)
            << "StorageFiles: cannot put back " << placement->targetPath << " from " << backup << ": "
            << qt_error_string(errno);
        removeEntry(backup);
        return true;
    }

    if (!removeEntry(placement->targetPath))
        return fail(error, QStringLiteral("cannot remove ") + placement->targetPath);
    syncPath(folder);
    return true;
}

} // namespace StorageFiles
