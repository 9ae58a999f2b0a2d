#pragma once

#include "dicom/net/DimseHandler.h"

#include <QHash>
#include <QMetaType>
#include <QMutex>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <dcmtk/dcmdata/dcdatset.h>

// Storage Commitment Push Model (1.2.840.10008.1.20.1), both roles of the
// Store service.

// Failure Reasons (0008,1197): an instance the archive does not hold, and
// one it holds under another SOP class than the reference names.
constexpr Uint16 kNoSuchObjectInstance = 0x0112;
constexpr Uint16 kClassInstanceConflict = 0x0119;

// Answers an N-ACTION storage commitment request: responds at once, checks
// the referenced instances against the index and reports the outcome in an
// N-EVENT-REPORT over a new association to the requester's configured address.
OFCondition handleNAction(T_ASC_Association *association, T_DIMSE_Message *message,
                          T_ASC_PresentationContextID presentationContextId, int connectionNumber);
OFCondition processStorageCommitment(T_ASC_Association *association, T_DIMSE_Message *message,
                                     T_ASC_PresentationContextID presentationContextId, int connectionNumber);

// Receives an N-EVENT-REPORT for one of this server's own commitment
// requests and hands it to the requester waiting for it.
OFCondition handleNEventReport(T_ASC_Association *association, T_DIMSE_Message *message,
                               T_ASC_PresentationContextID presentationContextId, int connectionNumber);

// The process-wide registry of this server's open commitment transactions:
// transaction UID -> the requester object waiting for the report. The report
// is delivered by a direct call, on the reporting association's thread, of
// the requester's invokable
//   receiveNEventReport(int presentationContextId, T_DIMSE_Message request,
//                       QSharedPointer<DcmDataset> report)
// so the requester needs no event loop. A requester removes its transaction
// before it is destroyed.
class HandlerNEventReport
{
public:
    // Registers (or replaces) the transaction. A report is accepted only from
    // the peer the request went to: its AE title and, when given, its address.
    static void addTransaction(const char *transactionUid, QObject *requester, const QString &peerAeTitle,
                               const QString &peerAddress = QString());
    static void removeTransaction(const char *transactionUid);

    struct Entry
    {
        QPointer<QObject> requester;
        QString peerAeTitle;
        QString peerAddress;
    };
    enum Delivery { Delivered, NotDelivered, Unknown };
    // Hands the report to the requester of the transaction when the caller
    // is the peer the request went to (Unknown otherwise). The peer's address
    // is resolved without the registry's lock; removing the transaction waits
    // for a delivery under way.
    static Delivery deliver(const QString &transactionUid, const QString &callingTitle, const QString &peerHost,
                            int presentationContextId, const T_DIMSE_Message &request,
                            const QSharedPointer<DcmDataset> &report);

    // The entry of the transaction; false when there is none.
    static bool find(const QString &transactionUid, Entry *entry);

private:
    static QMutex mutex;
    static QHash<QString, Entry> transactions;
};

Q_DECLARE_METATYPE(T_DIMSE_Message)
Q_DECLARE_METATYPE(QSharedPointer<DcmDataset>)
