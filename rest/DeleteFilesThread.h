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
    DeleteFilesThread(QStringList paths, QString directory);
    // Files already recorded in DICOM_UNREMOVED_PATHS (entry id -> path): an
    // entry goes once its file is removed, and stays when it cannot be.
    explicit DeleteFilesThread(QMap<int, QString> recordedPaths);

    // Parents of the directory are removed only below top (which stays).
    void setTopFolder(const QString &top) { topFolder = top; }

    void run() override;

private:
    void removeDirectoryAndEmptyParents();

    QStringList paths;
    QString directory;
    QString topFolder;
    QMap<int, QString> recordedPaths;
};
