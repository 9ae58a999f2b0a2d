#pragma once

#include <QString>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>

// Puts a TLS layer under a DICOM network: the network's role (acceptor for
// listeners, requestor for outgoing associations), the private key and
// certificate of this side, and the certificates that a peer's certificate
// must verify against (a peer without one fails the handshake). Ciphers
// follow the BCP 195 profile, which current DICOM peers offer. True when the
// network carries a TLS layer afterwards. Relative paths are taken from the
// current directory; safe to call from several threads at once.
bool setupTlsTransportLayer(T_ASC_Network *network, const QString &privateKeyFile, const QString &certificateFile,
                            const QStringList &trustedCertificates);
