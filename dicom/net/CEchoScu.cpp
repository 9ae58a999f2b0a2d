/*
 * Tests a remote peer with a single verification exchange on an association that lives no longer
 * than the call: connect, send the echo, take the association down, and only then turn the
 * toolkit's condition and the DIMSE status into the result and its text.
 */
#include "dicom/net/CEchoScu.h"

#include "core/Logger.h"
#include "dicom/net/AssociationUser.h"

bool performCEcho(const AETitle *ae, QString &message, int timeoutSeconds)
{
    // Has to come before the trace record, which already reads the entry's fields.
    if (!ae) {
        message = QString::fromLatin1(OFCondition(EC_IllegalParameter).text());
        return false;
    }
    LogRecord(LogLevel::Trace, LogCategory::DicomCore)
        << " Performing C-ECHO for AE: " << ae->aeTitle << " IP: " << ae->ip << " port: " << ae->port
        << (ae->useSecurePort ? " secure" : " not secure");

    AssociationUser user(0);
    OFCondition condition = user.connect(ae, UID_LittleEndianExplicitTransferSyntax);
    // Keeps the value of STATUS_Success when the echo never ran, so the condition must be judged
    // before the status; the other way round a refused association would pass as a success.
    DIC_US status = 0;
    if (condition.good()) {
        DcmDataset *statusDetail = nullptr;
        // Non-blocking, so that the time-out bounds the wait for the answer.
        condition = DIMSE_echoUser(user.association(), user.nextMessageId(),
                                   timeoutSeconds > 0 ? DIMSE_NONBLOCKING : DIMSE_BLOCKING, timeoutSeconds, &status,
                                   &statusDetail);
        delete statusDetail;
    }
    if (condition.bad())
        user.drop(); // the peer may not answer a release either
    else
        user.close();

    if (condition.bad()) {
        LogRecord(LogLevel::Error, LogCategory::DicomCore) << " C-ECHO failed: " << condition.text();
        message = QString::fromLocal8Bit(condition.text());
        return false;
    }
    if (status != STATUS_Success) {
        LogRecord(LogLevel::Trace, LogCategory::DicomCore) << " C-ECHO returns status: " << unsigned(status);
        message = QStringLiteral("C-Echo status code is %1").arg(status);
        return false;
    }
    LogRecord(LogLevel::Trace, LogCategory::DicomCore) << " C-ECHO successful";
    message = QStringLiteral("Success");
    return true;
}
