#pragma once

#include "database/AETitle.h"
#include "dicom/net/StorageCommitmentHandlers.h"

#include <QMutex>
#include <QObject>
#include <QPair>
#include <QStringList>
#include <QWaitCondition>

// Asks a peer (the regional PACS) to commit stored instances and waits for
// its N-EVENT-REPORT, which arrives on another association and is handed over
// by the Store service through HandlerNEventReport. The object must live in a
// thread that runs an event loop, and commit() must be called from another
// thread: the report is delivered by a queued call while commit() waits.
class StorageCommitmentSCU : public QObject
{
    Q_OBJECT

public:
    using Instance = QPair<QString, QString>; // SOP class UID, SOP instance UID

    struct Outcome
    {
        bool reported = false; // a report arrived in time and was read
        QStringList committed; // SOP instance UIDs of the Referenced SOP Sequence
        QStringList failed; // SOP instance UIDs of the Failed SOP Sequence
    };

    explicit StorageCommitmentSCU(QObject *parent = nullptr);

    // Requests commitment of the instances from the peer and waits up to
    // timeoutMs for its report. True when the peer accepted the request and
    // reported in time; *outcome then holds the report.
    bool commit(const AETitle &peer, const QList<Instance> &instances, int timeoutMs, Outcome *outcome);

    Q_INVOKABLE void receiveNEventReport(int presentationContextId, T_DIMSE_Message request,
                                         QSharedPointer<DcmDataset> report);

private:
    bool sendRequest(const AETitle &peer, const QByteArray &transactionUid, const QList<Instance> &instances);

    QMutex mutex;
    QWaitCondition reportArrived;
    bool hasReport = false;
    int reportContextId = 0;
    Outcome received;
};
