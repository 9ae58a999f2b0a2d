/*
 * Deletes files on a pool thread and then the folders they leave empty. run takes the files first,
 * since a folder can only be removed once it is empty, and folders decides how far the clearing
 * goes: from directory upwards, or only below it. A file from paths that stays is passed to
 * UnremovedPathsDAO, so the outcome does not depend on a caller waiting for it.
 */
#include "rest/DeleteFilesThread.h"

#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "database/IndexRemoval.h"
#include "database/UnremovedPathsDAO.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

DeleteFilesThread::DeleteFilesThread(QStringList paths, QString directory, Folders folders)
    : paths(std::move(paths)), directory(std::move(directory)), folders(folders)
{
    // The pool deletes the object after run, so it must be created with new and not be touched
    // once started.
    setAutoDelete(true);
}

// paths and directory stay empty here, so run removes nothing but the recorded files.
DeleteFilesThread::DeleteFilesThread(QMap<int, QString> recordedPaths) : recordedPaths(std::move(recordedPaths))
{
    setAutoDelete(true);
}

void DeleteFilesThread::run()
{
    QElapsedTimer timer;
    timer.start();
    if (folders == Folders::EmptiedInsideDirectory) {
        removeInsideDirectory();
    } else {
        for (const QString &path : qAsConst(paths))
            removeOrRecord(path);
    }
    removeRecordedFiles(recordedPaths); // with the folders they leave empty
    if (!directory.isEmpty() && folders == Folders::DirectoryAndEmptyParents)
        removeDirectoryAndEmptyParents();
    LogRecord(LogLevel::Trace, LogCategory::Http)
        << "Deleting files time: " + QString::number(timer.elapsed()) + " msec";
}

bool DeleteFilesThread::removeOrRecord(const QString &path)
{
    if (removeFile(path))
        return true;
    int id = 0;
    UnremovedPathsDAO::insert(path, &id);
    return false;
}

void DeleteFilesThread::removeDirectoryAndEmptyParents()
{
    const QString absolute = QFileInfo(directory).absoluteFilePath();
    bool removed = true;
    if (topFolder.isEmpty()) {
        // rmpath goes up from the folder as long as each parent it leaves is empty.
        removed = QDir().rmpath(absolute);
    } else {
        // With top "/s" and directory "/s/a/b" the prefix is "/s/": b and then a can go, the loop
        // ends at "/s", and "/s2/x" does not match.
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

void DeleteFilesThread::removeInsideDirectory()
{
    const QString root = QDir::cleanPath(directory);
    const QString prefix = root + QLatin1Char('/');
    QSet<QString> emptied;
    int failures = 0;
    for (const QString &path : qAsConst(paths)) {
        const QString file = QDir::cleanPath(path);
        if (!file.startsWith(prefix))
            continue;
        if (!removeOrRecord(file))
            ++failures;
        // Walks up from the file to root. For root "/s", "/s/a/b/1" adds "/s/a/b" and "/s/a"; a
        // second file in b stops at once, as its parents are already in the set.
        for (QString folder = QFileInfo(file).path(); folder.startsWith(prefix); folder = QFileInfo(folder).path()) {
            if (emptied.contains(folder))
                break;
            emptied.insert(folder);
        }
    }
    // Deepest first: a folder is empty only once its children are gone.
    QStringList ordered = emptied.values();
    std::sort(ordered.begin(), ordered.end(),
              [](const QString &a, const QString &b) { return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/')); });
    // The set holds candidates only: rmdir refuses a folder that still has something in it, so a
    // false result is expected and not looked at.
    for (const QString &folder : qAsConst(ordered))
        QDir().rmdir(folder);
    LogRecord(LogLevel::Info, LogCategory::Http) << "DeleteFilesThread: removed " << (paths.size() - failures)
                                                 << " files of " << root << ", " << failures << " left";
}
