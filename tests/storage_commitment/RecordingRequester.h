#pragma once

#include "dicom/net/StorageCommitmentHandlers.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <dcmtk/dcmdata/dcdeftag.h>

// Stands in for the server's storage commitment requester: records the
// reports the Store service hands to it.
class RecordingRequester : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE void receiveNEventReport(int presentationContextId, T_DIMSE_Message request,
                                         QSharedPointer<DcmDataset> report)
    {
        QMutexLocker locker(&mutex);
        ++calls;
        contextId = presentationContextId;
        messageId = request.msg.NEventReportRQ.MessageID;
        OFString uid;
        if (report)
            report->findAndGetOFString(DCM_TransactionUID, uid);
        transactionUid = QString::fromLatin1(uid.c_str());
    }

    mutable QMutex mutex;
    int calls = 0;
    int contextId = 0;
    int messageId = 0;
    QString transactionUid;
};
