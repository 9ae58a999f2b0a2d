/*
 * Asks the system about a file by path or by open descriptor and turns either answer into one
 * comparable value. A failed look gives the default identity, so two failures compare equal.
 */
#include "core/FileIdentity.h"

#include <QFile>

#include <sys/stat.h>

namespace {

FileIdentity fromStat(const struct stat &info)
{
    FileIdentity identity;
    identity.exists = true;
    identity.device = quint64(info.st_dev);
    identity.inode = quint64(info.st_ino);
    identity.size = qint64(info.st_size);
    // One count of nanoseconds: 2 s and 5 ns give 2000000005.
    identity.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + qint64(info.st_mtim.tv_nsec);
    return identity;
}

} // namespace

FileIdentity FileIdentity::ofPath(const QString &path)
{
    struct stat info {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return FileIdentity();
    return fromStat(info);
}

FileIdentity FileIdentity::ofDescriptor(int fd)
{
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return FileIdentity();
    return fromStat(info);
}
