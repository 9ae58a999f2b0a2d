#pragma once

#include <QString>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>

#include <memory>

// Puts a TLS layer under a DICOM network: the network's role (acceptor for
// listeners, requestor for outgoing associations), the private key and
// certificate of this side, and the certificates that a peer's certificate
// must verify against (a peer without one fails the handshake). Ciphers
// follow the BCP 195 profile, which current DICOM peers offer. True when the
// network carries a TLS layer afterwards. Relative paths are taken from the
// current directory; safe to call from several threads at once.
bool setupTlsTransportLayer(T_ASC_Network *network, const QString &privateKeyFile, const QString &certificateFile,
                            const QStringList &trustedCertificates);

// The same layer on its own, for networks that share one without owning it
// (the listener's accepted connections); null when it cannot be set up,
// with the reason in problem when one is given.
std::unique_ptr<DcmTransportLayer> createTlsTransportLayer(T_ASC_NetworkRole role, const QString &privateKeyFile,
                                                          const QString &certificateFile,
                                                          const QStringList &trustedCertificates,
                                                          QString *problem = nullptr);
