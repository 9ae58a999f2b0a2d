// /v2/modules/dicom/tls/*: downloads equal the files; a replacement is parsed
// first, keeps the previous version in ".bak", gives keys mode 0600 and is
// used by the TLS services after a restart.
#include "tests/rest/AdminApiFixture.h"
#include "tests/support/TestCertificates.h"

#include <QDir>
#include <QFile>

using namespace AdminApi;
using namespace TestSupport;

namespace {

// A file that cannot be opened reads as empty. The comparisons below set it against a file from
// makeCertificates, so a missing file shows up as a difference.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class DicomTlsFilesTest : public AdminApiTest
{
protected:
    // echoscu over TLS to the secure Store service, checking its certificate against the CA.
    bool echoOverTls(const TlsFiles &client, const QString &serverCa)
    {
        // The client presents its own key and certificate, and +cf names the CA that must have
        // signed the server's certificate. TLS_PEER is the title the test registers before its
        // first echo.
        const QStringList arguments { QStringLiteral("+tls"), client.clientKey, client.clientCertificate,
                                      QStringLiteral("+cf"), serverCa, QStringLiteral("-aet"), QStringLiteral("TLS_PEER"),
                                      QStringLiteral("-aec"), QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"),
                                      QString::number(secureStorePort) };
        return waitForEcho(arguments);
    }
};

TEST_P(DicomTlsFilesTest, FilesAreReplacedSafelyAndUsedAfterARestart)
{
    // Two separate sets, so that an answer can be traced to one identity. The originals stay
    // untouched as references; the server works on copies of them.
    const TlsFiles first = makeCertificates(path(QStringLiteral("first")));
    const TlsFiles second = makeCertificates(path(QStringLiteral("second")));
    ASSERT_TRUE(first.error.isEmpty() && second.error.isEmpty()) << qPrintable(first.error + second.error);
    const QString certs = path(QStringLiteral("certs"));
    ASSERT_TRUE(QDir().mkpath(certs + QStringLiteral("/CA")));
    ASSERT_TRUE(QFile::copy(first.caCertificate, certs + QStringLiteral("/CA/CA.crt")));
    const QString scpKey = certs + QStringLiteral("/scp.key");
    const QString scpCertificate = certs + QStringLiteral("/scp.crt");
    ASSERT_TRUE(QFile::copy(first.serverKey, scpKey));
    ASSERT_TRUE(QFile::copy(first.serverCertificate, scpCertificate));
    // The doubled backslashes put single ones in the file, the way QSettings writes nested keys.
    // The trusted folder stays that of the first set for the whole test, so the first client is
    // still accepted after the server's identity changes.
    startServer(QStringLiteral("\n[dicom]\nstore_service\\secure\\enabled=true\ntls\\certs_path=%1\n"
                               "tls\\scp_private_key=%2\ntls\\scp_public_cert=%3\ntls\\trusted_certs_path=%4\n")
                    .arg(certs, scpKey, scpCertificate, first.trustedFolder));
    ASSERT_EQ(sendJson(QStringLiteral("POST"), QStringLiteral("/v2/aetitles"),
                       R"({"title":"TLS_PEER","address":"127.0.0.1","port":104,"type":"dicom"})")
                  .status,
              201);
    EXPECT_TRUE(echoOverTls(first, first.caCertificate)) << qPrintable(server.output());

    const Answer root = call(QStringLiteral("GET"), QStringLiteral("/v2/modules/dicom/tls/root"));
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.header(QStringLiteral("content-disposition")), QStringLiteral("attachment; filename=\"CA.crt\""));
    EXPECT_EQ(root.body.toUtf8(), contents(first.caCertificate));
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/modules/dicom/tls/scp-private")).body.toUtf8(),
              contents(first.serverKey));

    // Refusals touch no file.
    struct Case
    {
        const char *route;
        QString file;
        int status;
    };
    // Each file is readable but wrong for its route: key and certificate swapped, a text file that
    // is no certificate, and /dev/null, which reads as empty.
    const Case refused[] = {
        { "scp-private", first.serverCertificate, 400 }, // a certificate is no key
        { "scp-public", first.serverKey, 400 },
        { "root", configPath, 400 },
        { "root", QStringLiteral("/dev/null"), 400 },
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.route);
        EXPECT_EQ(sendFile(QStringLiteral("PUT"), QStringLiteral("/v2/modules/dicom/tls/") + QLatin1String(c.route), c.file).status,
                  c.status);
    }
    // The certificate itself is a proper one, so 415 comes from the content type alone.
    EXPECT_EQ(call(QStringLiteral("PUT"), QStringLiteral("/v2/modules/dicom/tls/root"),
                   { QStringLiteral("-H"), QStringLiteral("Content-Type: text/plain"), QStringLiteral("--data-binary"),
                     QStringLiteral("@") + second.caCertificate })
                  .status,
              415);
    EXPECT_EQ(contents(scpKey), contents(first.serverKey));
    EXPECT_EQ(contents(scpCertificate), contents(first.serverCertificate));
    EXPECT_FALSE(QFile::exists(scpKey + QStringLiteral(".bak")));
    // The match needs the space after the colon. The same text is expected to be found after the
    // replacement below, which shows that the search works.
    EXPECT_FALSE(call(QStringLiteral("GET"), QStringLiteral("/v2/system/status")).body.contains(QLatin1String("\"needRestart\": true")));

    // The second SCP identity replaces the first.
    EXPECT_EQ(sendFile(QStringLiteral("PUT"), QStringLiteral("/v2/modules/dicom/tls/scp-private"), second.serverKey).status, 204);
    // Key and certificate arrive in separate requests, so for a moment the files on disk do not
    // belong together. Each upload must therefore be accepted without comparing it with the other
    // file.
    EXPECT_EQ(sendFile(QStringLiteral("PUT"), QStringLiteral("/v2/modules/dicom/tls/scp-public"), second.serverCertificate).status,
              204);
    EXPECT_EQ(contents(scpKey), contents(second.serverKey));
    EXPECT_EQ(contents(scpKey + QStringLiteral(".bak")), contents(first.serverKey));
    // The mask leaves out the 0x0700 digit, Qt's rights of the current user, and keeps owner,
    // group and others. Mode 0600 gives 0x4000 | 0x2000 = 0x6000.
    EXPECT_EQ(int(QFile::permissions(scpKey) & 0x7077), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(int(QFile::permissions(scpKey + QStringLiteral(".bak")) & 0x7077), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_TRUE(call(QStringLiteral("GET"), QStringLiteral("/v2/system/status")).body.contains(QLatin1String("\"needRestart\": true")));
    // Until the restart the services keep the first identity.
    EXPECT_TRUE(echoOverTls(first, first.caCertificate));

    restartServer();
    EXPECT_TRUE(echoOverTls(first, second.caCertificate)) << qPrintable(server.output());
    // The echo just above succeeded, so the service is up and this failure comes from checking the
    // new certificate against the old CA.
    EXPECT_FALSE(runTool(QStringLiteral("echoscu"),
                         { QStringLiteral("+tls"), first.clientKey, first.clientCertificate, QStringLiteral("+cf"),
                           first.caCertificate, QStringLiteral("-aet"), QStringLiteral("TLS_PEER"), QStringLiteral("-aec"),
                           QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"), QString::number(secureStorePort) })
                     .succeeded());
}

INSTANTIATE_TEST_SUITE_P(Servers, DicomTlsFilesTest, testing::Values(QStringLiteral("QPSQL")), TestDatabase::testNameOf);

} // namespace
