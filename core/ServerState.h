#pragma once

#include <QObject>
#include <QReadWriteLock>
#include <QSet>
#include <QString>

#include <atomic>

// Facts that several threads share at run time: the active maintenance task
// kinds, whether a restart is needed and the DICOMweb service's address.
class ServerState : public QObject
{
    Q_OBJECT
public:
    // Bits of taskKinds().
    enum TaskKind : int { UploadTask = 1, CompressionTask = 2, RemovalTask = 4, IndexRefreshTask = 8 };
    // Task types as the maintenance schedule names them.
    enum TaskType : char { Upload = 0, Compression = 1, Removal = 2, IndexRefresh = 3 };

    // Created on first use, lives until exit.
    static ServerState *instance();

    int taskKinds() const;
    bool isTaskKindActive(int kind) const { return (taskKinds() & kind) != 0; }

    bool needRestart() const { return restartNeeded.load(); }
    void setNeedRestart(bool need) { restartNeeded.store(need); }

    QString boundAddress() const;
    void setBoundAddress(const QString &address);

signals:
    // Settings changed: the scheduler and the pipeline manager reread them.
    void updateServerState();

public slots:
    // The task types the schedule holds; a kind becomes active only when the
    // configuration enables it.
    void currentExistedTaskTypes(const QSet<char> &types);

private:
    ServerState();

    mutable QReadWriteLock lock;
    int kinds = 0;
    QString address;
    std::atomic<bool> restartNeeded { false };
};

Q_DECLARE_METATYPE(QSet<char>)
