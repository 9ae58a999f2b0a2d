#pragma once

#include "exchange/Context.h"

#include <QJsonObject>
#include <QMutex>
#include <QThread>
#include <QVector>

#include <memory>

class DicomObject;
class ArchiveContext;

enum class ArchiveState { Ready = 0, Processing = 1, Finished = 2, Canceled = 3, Failed = 4 };

// Writes the ZIP archive of one session: one entry per object, named
// "<series UID>/<stored file name>", deflated at level 1 in 1 MiB pieces.
class ArchiveThread : public QThread
{
public:
    ArchiveThread(ArchiveContext *context, QVector<DicomObject *> objects, QString archivePath);
    ~ArchiveThread() override;

protected:
    void run() override;

private:
    // Writes the archive; empty on success, else the failure's cause.
    QString writeArchive();

    ArchiveContext *context; // not owned: the session waits for the thread before it goes
    QVector<DicomObject *> objects; // owned
    QString archivePath;
};

// An archiver session: a study or series packed into a ZIP archive in the
// background, then downloaded whole or by byte ranges. Every shared member is
// guarded by the session's mutex, which is never held while the archive is
// written. A session in a final state goes after a day without requests.
class ArchiveContext : public Context
{
public:
    ArchiveContext();
    ~ArchiveContext() override;

    qint64 lifetime() const override;

    // Selects the objects and starts the thread; false (state failed, with
    // its cause) when that cannot be done, *nothingFound set (when given)
    // when no stored object belongs to the study or series.
    bool start(const QString &studyUid, const QString &seriesUid, bool *nothingFound = nullptr);
    QJsonObject toJson() const;
    ArchiveState state() const;
    int filesCount() const;
    // "<id>_<uid>", the uid escaped as one file name.
    QString archiveName() const;
    QString archivePath() const;

    // For the thread.
    void recordProgress(const QString &seriesUid, const QString &sopInstanceUid);
    void finish(ArchiveState state, const QString &cause = {});

private:
    bool fail(const QString &warning, const QString &cause);
    QString directory() const;

    mutable QMutex mutex;
    ArchiveState currentState = ArchiveState::Ready;
    QString uid;
    int objectsCount = 0;
    QString currentSeriesUid;
    QString lastProcessedFilesUid;
    int filesProcessed = 0;
    QString cause;
    std::unique_ptr<ArchiveThread> thread;
};
