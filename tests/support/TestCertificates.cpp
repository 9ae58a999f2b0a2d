/*
 * Builds a small certificate chain by running openssl step by step in one folder. All paths are
 * set first, then the authority is made, then each party's key, request and signed certificate,
 * and last the trusted folder. A failed step does not stop the later ones.
 */
#include "tests/support/TestCertificates.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>

TestSupport::TlsFiles TestSupport::makeCertificates(const QString &folder)
{
    TlsFiles files;
    const auto path = [&folder](const QString &name) { return folder + QLatin1Char('/') + name; };
    files.caCertificate = path(QStringLiteral("ca.pem"));
    files.serverKey = path(QStringLiteral("server.key"));
    files.serverCertificate = path(QStringLiteral("server.crt"));
    files.clientKey = path(QStringLiteral("client.key"));
    files.clientCertificate = path(QStringLiteral("client.crt"));
    files.trustedFolder = path(QStringLiteral("trusted"));

    const auto openssl = [&files](const QStringList &arguments) {
        const ProcessResult result = runTool(QStringLiteral("openssl"), arguments);
        // Only the first failure is kept, since later ones mostly follow from it.
        if (!result.succeeded() && files.error.isEmpty())
            files.error = QStringLiteral("openssl %1: %2").arg(arguments.join(QLatin1Char(' ')), result.output);
    };
    QDir().mkpath(folder);
    // The authority comes first: both signatures below need its key and certificate. -nodes leaves
    // the key unencrypted, so no passphrase is asked for.
    openssl({ "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2", "-nodes", "-keyout",
              path(QStringLiteral("ca.key")), "-out", files.caCertificate, "-subj", "/CN=Test CA" });
    for (const QString &party : { QStringLiteral("server"), QStringLiteral("client") }) {
        openssl({ "req", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", path(party + ".key"), "-out",
                  path(party + ".csr"), "-subj", "/CN=" + party });
        openssl({ "x509", "-req", "-in", path(party + ".csr"), "-CA", files.caCertificate, "-CAkey",
                  path(QStringLiteral("ca.key")), "-CAcreateserial", "-days", "2", "-sha256", "-out",
                  path(party + ".crt") });
    }
    QDir().mkpath(files.trustedFolder);
    // QFile::copy does not overwrite, so a ca.crt left in the folder from before counts as an
    // error.
    if (!QFile::copy(files.caCertificate, files.trustedFolder + QStringLiteral("/ca.crt")) && files.error.isEmpty())
        files.error = QStringLiteral("cannot copy the CA certificate");
    return files;
}
