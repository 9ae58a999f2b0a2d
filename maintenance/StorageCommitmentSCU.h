#pragma once

#include "database/AETitle.h"
#include "dicom/net/StorageCommitmentHandlers.h"

#include <QMutex>
#include <QObject>
#include <QPair>
#include <QStringList>
#include <QWaitCondition>

// Asks a peer (the regional PACS) to commit stored instances and waits for
// its N-EVENT-REPORT, which arrives on another association: the Store service
// finds the requester through HandlerNEventReport and calls
// receiveNEventReport directly on that association's thread, so commit() may
// wait on any thread, with or without an event loop.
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
        // Every requested instance is in the Referenced SOP Sequence and none
        // is in the Failed SOP Sequence.
        bool allCommitted = false;
    };

    explicit StorageCommitmentSCU(QObject *parent = nullptr);

    // Requests commitment of the instances from the peer and waits up to
    // timeoutMs for its report. True when the peer accepted the request and
    // reported in time; *outcome then holds the report.
    bool commit(const AETitle &peer, const QList<Instance> &instances, int timeoutMs, Outcome *outcome);

    // The peer's report; called by the Store service on its association
    // thread. A report that comes after commit() stopped waiting is dropped.
    Q_INVOKABLE void receiveNEventReport(int presentationContextId, T_DIMSE_Message request,
                                         QSharedPointer<DcmDataset> report);

private:
    bool sendRequest(const AETitle &peer, const QByteArray &transactionUid, const QList<Instance> &instances);
    bool receiveNActionResponse(T_ASC_Association *association);
    // Evaluates a report into `received`; false when it could not be read.
    bool processNEventReport(const T_DIMSE_Message &request, DcmDataset *report);
    // The instance UIDs of one report sequence; false when the last item's
    // UID could not be read.
    bool parseReportSequence(DcmSequenceOfItems *sequence, QStringList *uids, int messageId);

    QMutex mutex;
    QWaitCondition reportArrived;
    QString peerTitle; // for the log
    QStringList requestedUids;
    bool waiting = false; // commit() still wants a report
    bool hasReport = false;
    int reportContextId = 0;
    Outcome received;
};
