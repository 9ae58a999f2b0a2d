#pragma once

#include <QString>

namespace TestSupport {

// A certificate authority with a server and a client certificate signed by
// it (RSA 2048, SHA-256, valid two days), made with openssl for TLS tests.
struct TlsFiles
{
    QString caCertificate;
    QString serverKey;
    QString serverCertificate;
    QString clientKey;
    QString clientCertificate;
    QString trustedFolder; // holds the CA certificate as "ca.crt"
    QString error; // empty when all were made
};
TlsFiles makeCertificates(const QString &folder);

} // namespace TestSupport
