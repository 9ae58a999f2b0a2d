/*
 * Supplies the wording shared by DICOM log lines: a name for a command field and a prefix for
 * connection messages. Neither keeps state.
 */
#include "dicom/net/DimseCommands.h"

#include <QThread>

const char *Dicom::dimseCommandName(int commandField)
{
    switch (commandField) {
    case 0x0001:
        return "C-Store request";
    // A response carries its request's code with bit 0x8000 set, so 0x0001 is answered by 0x8001.
    case 0x8001:
        return "C-Store response";
    case 0x0010:
        return "C-Get request";
    case 0x8010:
        return "C-Get response";
    case 0x0020:
        return "C-Find request";
    case 0x8020:
        return "C-Find response";
    case 0x0021:
        return "C-Move request";
    case 0x8021:
        return "C-Move response";
    case 0x0030:
        return "C-Echo request";
    case 0x8030:
        return "C-Echo response";
    // C-Cancel has no response of its own, hence no 0x8FFF case.
    case 0x0FFF:
        return "C-Cancel request";
    case 0x0100:
        return "N-Event-report request";
    case 0x8100:
        return "N-Event-report response";
    case 0x0110:
        return "N-Get request";
    case 0x8110:
        return "N-Get response";
    case 0x0120:
        return "N-Set request";
    case 0x8120:
        return "N-Set response";
    case 0x0130:
        return "N-Action request";
    case 0x8130:
        return "N-Action response";
    case 0x0140:
        return "N-Create request";
    case 0x8140:
        return "N-Create response";
    case 0x0150:
        return "N-Delete request";
    case 0x8150:
        return "N-Delete response";
    default:
        return "nothing";
    }
}

QDebug Dicom::connectionLog(QDebug stream, const QString &serviceName, qint64 connectionNumber)
{
    // Copies of a QDebug share one buffer, so the caller's further output joins this prefix in a
    // single message, written when the last copy goes.
    stream << QThread::currentThreadId() << " " << serviceName << " DicomConnection #" << connectionNumber;
    return stream;
}
