#pragma once

#include <QMap>
#include <QRunnable>
#include <QString>
#include <QStringList>

// Removes stored files, and optionally a folder with each parent that this
// empties, on the process-wide thread pool: start it with priority 0 and do
// not wait. A file that cannot be removed is recorded in
// DICOM_UNREMOVED_PATHS for the garbage collector.
class DeleteFilesThread : public QRunnable
{
public:
    // Which folders go after the files.
    enum class Folders {
        // The directory, then each parent that this empties.
        DirectoryAndEmptyParents,
        // The folders below the directory that the files leave empty,
        // deepest first; the directory and everything above it stay, and
        // paths outside it are not touched (a storage device's folder).
        EmptiedInsideDirectory,
    };

    DeleteFilesThread(QStringList paths, QString directory, Folders folders = Folders::DirectoryAndEmptyParents);
    // Files already recorded in DICOM_UNREMOVED_PATHS (entry id -> path): an
    // entry goes once its file is removed, and stays when it cannot be.
    explicit DeleteFilesThread(QMap<int, QString> recordedPaths);

    // Parents of the directory are removed only below top (which stays).
    void setTopFolder(const QString &top) { topFolder = top; }

    void run() override;

private:
    // Removes one file, recording it for the garbage collector when it stays.
    static bool removeOrRecord(const QString &path);
    void removeDirectoryAndEmptyParents();
    void removeInsideDirectory();

    QStringList paths;
    QString directory;
    Folders folders = Folders::DirectoryAndEmptyParents;
    QString topFolder;
    QMap<int, QString> recordedPaths;
};
