#include "core/SystemHelpers.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"

#include <QDir>
#include <QFile>

#include <limits>
#include <sys/statvfs.h>

bool isSmtpConfigured()
{
    return !Config::smtpHost.value().isEmpty() && Config::smtpPort.value() >= 1 && !Config::smtpUser.value().isEmpty()
        && !Config::smtpPassword.value().isEmpty();
}

quint32 freeDiskSpaceMb(const QString &path)
{
    struct statvfs info;
    if (path.isEmpty() || ::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // f_bavail: blocks available to unprivileged users, as the calling user sees it.
    const unsigned long long megabytes = (static_cast<unsigned long long>(info.f_bavail) * info.f_frsize) >> 20;
    return megabytes > std::numeric_limits<quint32>::max() ? std::numeric_limits<quint32>::max() : quint32(megabytes);
}

bool removeFile(const QString &path)
{
    if (QFile::exists(path))
        return QFile::remove(path);
    LogRecord(LogLevel::Debug, LogCategory::Main) << "Remove file: File " << path << " doesn't exist";
    return true;
}

QStringList trustedCertificateFiles()
{
    const QDir folder(Config::dicomTlsTrustedCertsPath.value());
    const QFileInfoList entries = folder.entryInfoList({ QStringLiteral("*.cer"), QStringLiteral("*.crt") },
                                                       QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Unsorted);
    QStringList files;
    for (const QFileInfo &entry : entries)
        files.append(entry.filePath());
    return files;
}
