#include "rest/DeleteFilesThread.h"

#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "database/UnremovedPathsDAO.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

DeleteFilesThread::DeleteFilesThread(QStringList paths, QString directory)
    : paths(std::move(paths)), directory(std::move(directory))
{
    setAutoDelete(true);
}

DeleteFilesThread::DeleteFilesThread(QMap<int, QString> recordedPaths) : recordedPaths(std::move(recordedPaths))
{
    setAutoDelete(true);
}

void DeleteFilesThread::run()
{
    QElapsedTimer timer;
    timer.start();
    for (const QString &path : qAsConst(paths)) {
        if (!removeFile(path)) {
            int id = 0;
            UnremovedPathsDAO::insert(path, &id);
        }
    }
    for (auto it = recordedPaths.cbegin(); it != recordedPaths.cend(); ++it) {
        if (removeFile(it.value()))
            UnremovedPathsDAO::remove(it.key());
    }
    if (!directory.isEmpty())
        removeDirectoryAndEmptyParents();
    LogRecord(LogLevel::Trace, LogCategory::Http)
        << "Deleting files time: " + QString::number(timer.elapsed()) + " msec";
}

void DeleteFilesThread::removeDirectoryAndEmptyParents()
{
    const QString absolute = QFileInfo(directory).absoluteFilePath();
    bool removed = true;
    if (topFolder.isEmpty()) {
        // rmpath goes up from the folder as long as each parent it leaves is empty.
        removed = QDir().rmpath(absolute);
    } else {
        const QString top = QDir::cleanPath(QFileInfo(topFolder).absoluteFilePath()) + QLatin1Char('/');
        removed = absolute.startsWith(top) && QDir().rmdir(absolute);
        for (QString parent = QFileInfo(absolute).absolutePath(); removed && parent.startsWith(top);
             parent = QFileInfo(parent).absolutePath()) {
            if (!QDir().rmdir(parent))
                break; // not empty: it stays, and so do the folders above it
        }
    }
    if (!removed)
        LogRecord(LogLevel::Warn, LogCategory::Http) << "Not all files or directory was removed from " + directory;
}
