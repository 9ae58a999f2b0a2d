/*
 * Prepares a private folder, empties it and creates files in it without following links at the
 * final path component. ensurePrivate creates or checks the folder and refuses an unsuitable one
 * rather than repairing it; configuredPrivateFolder applies it to the configured path.
 * emptyContents opens the folder and hands the descriptor to removeEntriesAt, which walks down
 * through descriptors instead of paths, so renaming a folder above cannot redirect the removal.
 */
#include "core/TemporaryFolder.h"

#include "core/ConfigKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void setProblem(QString *problem, const QString &text)
{
    if (problem)
        *problem = text;
}

// Removes what lies inside the directory open as dirFd, without following links.
bool removeEntriesAt(int dirFd, const QByteArray &dirPath, QString *failedEntry)
{
    // On success the stream owns dirFd and closedir closes it; on failure it is closed by hand.
    // Callers therefore never close a descriptor they passed in.
    DIR *dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        if (failedEntry)
            *failedEntry = QFile::decodeName(dirPath);
        return false;
    }
    bool ok = true;
    while (dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // Used only to report a failure; the file operations go by descriptor and name.
        const QByteArray entryPath = dirPath + '/' + name;
        struct stat info;
        if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (S_ISDIR(info.st_mode)) {
            // O_NOFOLLOW makes this fail if the directory was swapped for a link after fstatat
            // looked at it.
            const int childFd = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (childFd < 0 || !removeEntriesAt(childFd, entryPath, failedEntry)) {
                ok = false;
                // When the recursive call failed it has already named the deeper entry, so the
                // name is set here only if the open itself failed.
                if (childFd < 0 && failedEntry)
                    *failedEntry = QFile::decodeName(entryPath);
                break;
            }
            // The directory must be empty by now, hence the recursion first. ENOENT counts as
            // success, since the entry is gone either way.
            if (::unlinkat(::dirfd(dir), name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                ok = false;
                if (failedEntry)
                    *failedEntry = QFile::decodeName(entryPath);
                break;
            }
        } else if (::unlinkat(::dirfd(dir), name, 0) != 0 && errno != ENOENT) {
            ok = false;
            if (failedEntry)
                *failedEntry = QFile::decodeName(entryPath);
            break;
        }
    }
    ::closedir(dir);
    return ok;
}

} // namespace

QString TemporaryFolder::configuredPrivateFolder()
{
    const QString folder = Config::storageDcmTemporaryFolder.value();
    return ensurePrivate(folder) ? folder : QString();
}

bool TemporaryFolder::ensurePrivate(const QString &path, QString *problem)
{
    if (path.isEmpty()) {
        setProblem(problem, QStringLiteral("no folder is set"));
        return false;
    }
    // lstat follows a link when the path ends in a slash. cleanPath drops that slash, so the link
    // check below sees the link itself.
    const QByteArray local = QFile::encodeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    struct stat info;
    if (::lstat(local.constData(), &info) != 0) {
        if (errno != ENOENT) {
            setProblem(problem, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        const QString parent = QFileInfo(QFile::decodeName(local)).path();
        if (!QDir().mkpath(parent)) {
            setProblem(problem, QStringLiteral("its parent folder cannot be created"));
            return false;
        }
        // EEXIST is accepted because another process may have created the folder since the first
        // lstat. The second lstat then puts whatever is there through the same checks.
        if (::mkdir(local.constData(), 0700) != 0 && errno != EEXIST) {
            setProblem(problem, QStringLiteral("it cannot be created: ") + QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (::lstat(local.constData(), &info) != 0) {
            setProblem(problem, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    if (S_ISLNK(info.st_mode)) {
        setProblem(problem, QStringLiteral("it is a symbolic link"));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        setProblem(problem, QStringLiteral("it is not a directory"));
        return false;
    }
    // The mode alone is not enough, because a folder's owner can change its mode at any time.
    if (info.st_uid != ::geteuid()) {
        setProblem(problem, QStringLiteral("it is owned by user id %1, not by the server's user (%2)")
                                .arg(info.st_uid)
                                .arg(::geteuid()));
        return false;
    }
    // The mask keeps the group and other bits: 0750 & 077 is 050, so the folder is refused and
    // reported as 0750, while 0700 leaves 0.
    if ((info.st_mode & 077) != 0) {
        setProblem(problem, QStringLiteral("its mode %1 gives access to group or others (0700 expected)")
                                .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
        return false;
    }
    return true;
}

bool TemporaryFolder::emptyContents(const QString &path, QString *failedEntry)
{
    const QByteArray local = QFile::encodeName(path);
    // O_NOFOLLOW also covers the folder itself: if path is a link, nothing behind it is emptied.
    const int fd = ::open(local.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (failedEntry)
            *failedEntry = path;
        return false;
    }
    return removeEntriesAt(fd, local, failedEntry);
}

bool TemporaryFolder::createPrivateFile(const QString &path)
{
    // The umask can only take bits away from 0600, so the file never starts with wider access. The
    // descriptor is closed at once, leaving the empty file for a later writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}
