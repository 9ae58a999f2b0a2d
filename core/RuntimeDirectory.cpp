/*
 * Finds the runtime folder: PACS_RUNTIME_DIR when set, else a subfolder of XDG_RUNTIME_DIR, else
 * one in the temporary folder named after the effective user id. For the latter two,
 * ensurePrivateFolder creates a candidate or checks the one already there, and a refusal moves on
 * to the next.
 */
#include "core/RuntimeDirectory.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isPrivateFolder(const QString &path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the directory test below. A folder of
    // mode 0750 fails as well: 0750 & 077 is 050, not 0.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool ensurePrivateFolder(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // A folder that already exists is no error here, but it still has to pass the check below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateFolder(path);
}

} // namespace

QString RuntimeDirectory::path()
{
    const QString configured = qEnvironmentVariable("PACS_RUNTIME_DIR");
    if (!configured.isEmpty()) {
        QDir().mkpath(configured);
        ::chmod(QFile::encodeName(configured).constData(), 0700);
        return QDir::cleanPath(QFileInfo(configured).absoluteFilePath());
    }
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && isPrivateFolder(xdg)) {
        const QString folder = xdg + QStringLiteral("/pacs-server");
        if (ensurePrivateFolder(folder))
            return folder;
    }
    const QString base = QDir::tempPath() + QStringLiteral("/pacs-server-") + QString::number(::geteuid());
    if (ensurePrivateFolder(base))
        return base;
    // Someone else holds the expected name: fall back to a fresh private folder.
    for (int i = 1; i < 100; ++i) {
        const QString candidate = base + QLatin1Char('.') + QString::number(i);
        if (ensurePrivateFolder(candidate))
            return candidate;
    }
    return base;
}
