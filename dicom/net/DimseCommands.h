#pragma once

#include <QDebug>
#include <QString>

namespace Dicom {

// Display text of a DIMSE command field ("C-Store request", ...), used by
// every DICOM log line; "nothing" for 0 and for values outside the table.
const char *dimseCommandName(int commandField);

// Starts a connection-level message with the connection prefix: the thread
// id, the service name and " DicomConnection #" with the connection number.
//   connectionLog(qInfo(), serviceName, number) << ": association destroyed";
QDebug connectionLog(QDebug stream, const QString &serviceName, qint64 connectionNumber);

} // namespace Dicom
