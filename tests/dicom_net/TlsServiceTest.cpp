/*
 * Runs the store service in secure mode inside the test process and lets DCMTK's echoscu and
 * storescu connect to it as peers. The fixture makes the certificates, the processor that records
 * received objects and a known AE title. Each test first writes the TLS settings with
 * configureTls(), then creates and starts the service on a free port. Results are read from the
 * success of the tools, from the recorder and from the log. Trusted peers, refused peers and a key
 * that does not exist are covered.
 */
#include "dicom/net/StoreService.h"
#include "tests/dicom_net/DicomNetTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

using namespace DicomNetTest;

namespace {

class TlsServiceTest : public ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // A failed ASSERT in the base class only returns from its own SetUp(), so this one has to
        // stop by itself.
        if (HasFatalFailure())
            return;
        const QString folder = dir.filePath(QStringLiteral("certs"));
        QDir().mkpath(folder);
        tls = TestSupport::makeCertificates(folder);
        ASSERT_TRUE(tls.error.isEmpty()) << qPrintable(tls.error);
        recorder = std::make_unique<RecordingProcessor>(dir.filePath(QStringLiteral("kept")));
        // The peers call themselves by this title from this address, so a refusal in the tests is
        // not due to an unknown AE title.
        addAeTitle(QStringLiteral("SECURE_SCU"), QStringLiteral("127.0.0.1"), AETitle::Store);
    }

    void TearDown() override
    {
        // The service was given the recorder's processor, so it goes first, before the base class
        // clears up and before the recorder is destroyed.
        service.reset();
        ServiceTest::TearDown();
    }

    // The key is a parameter so that a test can name one that does not exist; the certificate and
    // the trusted folder stay the same.
    void configureTls(const QString &privateKey)
    {
        loadSettings({ { QStringLiteral("dicom/tls/scp_private_key"), privateKey },
                       { QStringLiteral("dicom/tls/scp_public_cert"), tls.serverCertificate },
                       { QStringLiteral("dicom/tls/trusted_certs_path"), tls.trustedFolder } });
    }

    // The TLS options of echoscu and storescu with a key and certificate.
    QStringList tlsOptions(const QString &key, const QString &certificate) const
    {
        // The +tls option takes the key first and the certificate second; +cf names the authority
        // the tool checks the server's certificate against.
        return { QStringLiteral("+tls"), key, certificate, QStringLiteral("+cf"), tls.caCertificate };
    }

    TestSupport::TlsFiles tls;
    std::unique_ptr<RecordingProcessor> recorder;
    std::unique_ptr<StoreService> service;
    int port = 0;
};

} // namespace

TEST_F(TlsServiceTest, EchoAndStoreOverTlsWithCertificatesSignedByATrustedAuthority)
{
    configureTls(tls.serverKey);
    port = TestSupport::freePort();
    service = std::make_unique<StoreService>(true, recorder->processor());
    ASSERT_TRUE(service->start(port)) << qPrintable(logText());
    // Exactly one such line: starting must report the mode, and must not repeat it.
    EXPECT_EQ(logText().count(QStringLiteral("\"Secure Store Service\" : security mode is enabled")), 1);

    const QStringList options = tlsOptions(tls.clientKey, tls.clientCertificate);
    const ToolResult echoed
        = runTool(QStringLiteral("echoscu"), options + peerArguments(QStringLiteral("SECURE_SCU"), port));
    EXPECT_TRUE(echoed.succeeded()) << qPrintable(echoed.output);

    const QString sample = dir.filePath(QStringLiteral("secure.dcm"));
    ASSERT_TRUE(writeSampleObject(sample, QStringLiteral("1.2.826.0.1.3680043.10.543.7.1"), EXS_LittleEndianExplicit));
    const ToolResult stored
        = runTool(QStringLiteral("storescu"),
                  options + peerArguments(QStringLiteral("SECURE_SCU"), port) + QStringList { sample });
    EXPECT_TRUE(stored.succeeded()) << qPrintable(stored.output);
    // Stops the test unless one object arrived, as first() below needs a file in the list.
    ASSERT_EQ(recorder->calls(), 1);
    // Compares the data sets and not the whole files, since the meta header belongs to the program
    // that wrote the file.
    EXPECT_EQ(datasetBytes(recorder->keptFiles().first()), datasetBytes(sample));
    EXPECT_EQ(logText().count(QStringLiteral("\"Secure Store Service\"  DicomConnection #")) > 0, true);
}

TEST_F(TlsServiceTest, PeersWithoutATrustedCertificateOrWithoutTlsAreTurnedAway)
{
    configureTls(tls.serverKey);
    port = TestSupport::freePort();
    service = std::make_unique<StoreService>(true, recorder->processor());
    ASSERT_TRUE(service->start(port)) << qPrintable(logText());

    // A client certificate that no trusted authority signed.
    const QString stranger = dir.filePath(QStringLiteral("certs/stranger"));
    // With -x509 the certificate is signed by its own key, and -nodes leaves that key without a
    // passphrase, so echoscu can load it unattended.
    const ToolResult made
        = runTool(QStringLiteral("openssl"),
                  { "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2", "-nodes", "-keyout",
                    stranger + ".key", "-out", stranger + ".crt", "-subj", "/CN=stranger" });
    ASSERT_TRUE(made.succeeded()) << qPrintable(made.output);
    // The tool still trusts the server's authority, so only the client certificate differs from
    // the connection that succeeds below.
    const ToolResult untrusted
        = runTool(QStringLiteral("echoscu"),
                  tlsOptions(stranger + ".key", stranger + ".crt") + peerArguments(QStringLiteral("SECURE_SCU"), port));
    EXPECT_FALSE(untrusted.succeeded()) << qPrintable(untrusted.output);

    // The same listener, called without any TLS options.
    const ToolResult plain = runTool(QStringLiteral("echoscu"), peerArguments(QStringLiteral("SECURE_SCU"), port));
    EXPECT_FALSE(plain.succeeded()) << qPrintable(plain.output);

    // The listener goes on serving trusted peers.
    const ToolResult trusted
        = runTool(QStringLiteral("echoscu"),
                  tlsOptions(tls.clientKey, tls.clientCertificate) + peerArguments(QStringLiteral("SECURE_SCU"), port));
    EXPECT_TRUE(trusted.succeeded()) << qPrintable(trusted.output);
}

TEST_F(TlsServiceTest, AMissingKeyDisablesTheServiceAndStartSaysSo)
{
    const QString missing = dir.filePath(QStringLiteral("certs/missing.key"));
    configureTls(missing);
    port = TestSupport::freePort();
    service = std::make_unique<StoreService>(true, recorder->processor());
    EXPECT_FALSE(service->start(port));

    const QString log = logText();
    // indexOf() gives -1 for missing text. With keyLine at least 0 and each later position greater
    // than the one before, the checks prove that all three lines exist and in which order.
    const int keyLine = log.indexOf(QStringLiteral("unable to load private TLS key from ' \"%1\" '").arg(missing));
    const int disabled = log.indexOf(
        QStringLiteral("\"Secure Store Service\" : can not initialize security layer; This port will be disabled"));
    const int stopped = log.indexOf(QStringLiteral("\"Secure Store Service\"  stopped"));
    EXPECT_GE(keyLine, 0) << qPrintable(log);
    EXPECT_GT(disabled, keyLine);
    EXPECT_GT(stopped, disabled);

    // A plain service beside it is unaffected.
    StoreService plain(false, recorder->processor());
    const int plainPort = TestSupport::freePort();
    ASSERT_TRUE(plain.start(plainPort));
    EXPECT_TRUE(runTool(QStringLiteral("echoscu"), peerArguments(QStringLiteral("SECURE_SCU"), plainPort)).succeeded());
}
