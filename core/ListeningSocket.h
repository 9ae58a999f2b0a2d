#pragma once

#include <QString>

class QHostAddress;

// A TCP socket bound to the address and port and listening with the largest
// backlog the system allows, so that a burst of new connections waits in the
// kernel's queue instead of retrying after dropped SYNs (the backlog of
// Qt's own listen is 50). Close-on-exec, address reusable. The descriptor
// belongs to the caller; -1 with the reason when the port cannot be had.
int openListeningSocket(const QHostAddress &address, quint16 port, QString *errorText);

// "<call> failed: <the system's text for errno>", for failures of socket calls.
QString systemCallError(const char *call);
