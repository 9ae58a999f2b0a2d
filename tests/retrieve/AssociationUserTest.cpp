/*
 * Checks the outgoing side of DICOM associations: which presentation contexts are proposed, how a
 * C-ECHO ends, and how a pool keeps associations to the regional PACS for reuse. The peer is
 * either an in-process acceptor that records what it is offered, or storescp as a separate process
 * where real negotiation, TLS or forking matters. Settings and pool are shared by the whole
 * process, so the fixture loads the settings for each test, and a test gives back what it acquired
 * before the teardown closes the idle associations. Tests with a live regional PACS start it first
 * and then load the settings again with its port.
 */
#include "dicom/net/AssociationUser.h"
#include "dicom/net/CEchoScu.h"
#include "dicom/net/DicomAssociationPool.h"
#include "dicom/net/StorageProposal.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/retrieve/RetrieveTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dul.h>

#include <thread>

using namespace RetrieveTest;

namespace {

// UID of Explicit VR Little Endian, kept as plain text so that it fits both the const char pointer
// and the QByteArray parameters.
const char *const kExplicitLittleEndian = "1.2.840.10008.1.2.1";

// Outgoing associations under settings of their own, with the log captured.
class OutgoingAssociationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        qputenv("TCP_NODELAY", "1");
        // The capture starts before the settings are loaded and is new for each test, so counts of
        // log lines begin at zero.
        log = std::make_unique<DatabaseTest::LogCapture>(0);
        applySettings();
    }

    void TearDown() override
    {
        // The pool outlives the test. Idle associations are closed first, while settings and log
        // capture still exist; left open, they would turn up in the next test's idleCount.
        DicomAssociationPool::instance()->closeIdle();
        Configuration::Settings::instance().close();
        log.reset();
    }

    // Regional PACS at the port; short time-outs.
    void applySettings(int regionalPort = 0, const QMap<QString, QString> &extra = {})
    {
        // The default port 0 serves tests that never contact the regional PACS. The calling title
        // is longer than the 16 characters DICOM allows, which the proposal test relies on.
        QMap<QString, QString> values { { "dicom/ae_title", "RETRIEVE_SCU_WITH_A_LONG_TITLE" },
                                        { "regional_pacs/ae_title", "REGIONAL" },
                                        { "regional_pacs/address", "127.0.0.1" },
                                        { "regional_pacs/port", QString::number(regionalPort) },
                                        { "regional_pacs/connection_timeout", "5000" },
                                        { "regional_pacs/tcp_connection_timeout", "3000" } };
        // insert replaces an existing key, so extra can override the defaults as well as add to
        // them.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            values.insert(it.key(), it.value());
        // Writes the same file each time, so a test may call this again in the middle to change
        // the settings. A failing ASSERT leaves this helper, not the test that called it.
        ASSERT_TRUE(loadSettings(dir.filePath(QStringLiteral("settings.ini")), values));
    }

    // A plain peer on the local machine; a test that wants TLS sets useSecurePort on the copy it
    // gets.
    static AETitle peer(int port, const QString &title = QStringLiteral("PEER"))
    {
        AETitle ae(title);
        ae.ip = QStringLiteral("127.0.0.1");
        ae.port = port;
        ae.type = AETitle::Dicom;
        return ae;
    }

    QString logText() const { return log->text(); }

    QTemporaryDir dir;
    // Held by pointer so that SetUp and TearDown decide when capturing begins and ends.
    std::unique_ptr<DatabaseTest::LogCapture> log;
};

// What a storage association proposes per object: the class's common
// context (Explicit and Implicit VR Little Endian), and its own context for
// any other syntax, within 128 contexts.
TEST(StorageProposalTest, ContextsPerClassAndSyntaxWithinTheLimit)
{
    const QByteArray ct(UID_CTImageStorage);
    const QByteArray mr(UID_MRImageStorage);
    StorageProposal proposal;
    EXPECT_TRUE(proposal.add(ct, kExplicitLittleEndian));
    EXPECT_TRUE(proposal.add(ct, QByteArray())); // unknown syntax: nothing more
    // The second add returned true but created nothing: the class already has its common context.
    ASSERT_EQ(proposal.size(), 1);
    EXPECT_EQ(proposal.contexts().first().transferSyntaxes,
              (QList<QByteArray> { kExplicitLittleEndian, UID_LittleEndianImplicitTransferSyntax }));
    EXPECT_TRUE(proposal.covers(ct, UID_LittleEndianImplicitTransferSyntax));
    // The class is proposed, but not with this syntax; covers looks at the pair, not at the class
    // alone.
    EXPECT_FALSE(proposal.covers(ct, UID_JPEGLSLosslessTransferSyntax));
    EXPECT_FALSE(proposal.covers(mr, kExplicitLittleEndian));

    // Compressed and Implicit VR objects get a context of their syntax alone.
    EXPECT_TRUE(proposal.add(ct, UID_JPEGLSLosslessTransferSyntax));
    EXPECT_TRUE(proposal.add(mr, UID_LittleEndianImplicitTransferSyntax));
    EXPECT_TRUE(proposal.add(mr, UID_LittleEndianImplicitTransferSyntax));
    // The four are: CT common, CT in JPEG-LS, MR common and MR in Implicit VR. The repeated add of
    // MR finds its contexts there and counts nothing.
    EXPECT_EQ(proposal.size(), 4);
    EXPECT_TRUE(proposal.hasOwnContext(ct, UID_JPEGLSLosslessTransferSyntax));
    EXPECT_TRUE(proposal.hasOwnContext(mr, UID_LittleEndianImplicitTransferSyntax));
    // Explicit VR travels in the common context, so there is no separate one for it.
    EXPECT_FALSE(proposal.hasOwnContext(ct, kExplicitLittleEndian));
    for (const ProposedContext &context : proposal.contexts()) {
        // A context with a single syntax is an object's own one; its class must then have the
        // common context too, as the fallback.
        if (context.transferSyntaxes.size() == 1) {
            EXPECT_TRUE(proposal.hasClass(context.abstractSyntax));
        }
    }

    // Full: what does not fit whole is left out whole.
    StorageProposal full;
    // Each new class in Explicit VR takes exactly one context, so added ends as the index of the
    // first class not used yet. The loop stops one short of the limit.
    int added = 0;
    for (int i = 0; i < numberOfDcmAllStorageSOPClassUIDs && full.size() < 127; ++i, ++added)
        ASSERT_TRUE(full.add(dcmAllStorageSOPClassUIDs[i], kExplicitLittleEndian));
    ASSERT_EQ(full.size(), 127);
    const QByteArray next(dcmAllStorageSOPClassUIDs[added]);
    // A new class in a compressed syntax needs its common context and its own: 127 + 2 = 129, over
    // the limit of 128. Adding just one of the two would leave a half-usable class, hence the
    // checks that class and size are unchanged.
    EXPECT_FALSE(full.add(next, UID_JPEGLSLosslessTransferSyntax)); // two contexts, one left
    EXPECT_FALSE(full.hasClass(next));
    EXPECT_EQ(full.size(), 127);
    EXPECT_TRUE(full.add(next, kExplicitLittleEndian));
    // The one context left is enough for the same class in Explicit VR, which fills the proposal
    // to exactly 128.
    EXPECT_EQ(full.size(), kMaxPresentationContexts);
    EXPECT_FALSE(full.add(dcmAllStorageSOPClassUIDs[added + 1], kExplicitLittleEndian));
    EXPECT_TRUE(full.add(next, kExplicitLittleEndian)); // already there
}

TEST(ScuAbstractSyntaxes, ListsTheProposedClassesOnceInTheirOrder)
{
    const QList<QByteArray> &uids = scuAbstractSyntaxes();
    // A fixed number: whoever adds or removes a class has to change it here and in the proposal
    // test below, which expects as many contexts.
    ASSERT_EQ(uids.size(), 118);
    EXPECT_EQ(uids.first(), QByteArray(UID_VerificationSOPClass));
    EXPECT_EQ(uids.at(1), QByteArray(UID_FINDStudyRootQueryRetrieveInformationModel));
    EXPECT_EQ(uids.at(2), QByteArray(UID_MOVEStudyRootQueryRetrieveInformationModel));
    EXPECT_EQ(uids.at(3), QByteArray(UID_GETStudyRootQueryRetrieveInformationModel));
    EXPECT_EQ(uids.at(4), QByteArray(UID_StorageCommitmentPushModelSOPClass));
    EXPECT_EQ(uids.at(8), QByteArray("1.2.840.10008.5.1.4.1.1.1"));
    // The order is not a numeric one: 13.1.3 stands directly before 12.3. The position decides the
    // context id, so sorting the list would change what goes over the wire.
    EXPECT_EQ(uids.indexOf("1.2.840.10008.5.1.4.1.1.12.3"), uids.indexOf("1.2.840.10008.5.1.4.1.1.13.1.3") + 1);
    EXPECT_TRUE(uids.contains(UID_CTImageStorage));
    EXPECT_EQ(uids.last(), QByteArray("1.2.840.10008.5.1.4.45.1"));
    // A set drops duplicates, so equal sizes mean that no UID appears twice.
    EXPECT_EQ(QSet<QByteArray>(uids.begin(), uids.end()).size(), uids.size());
    // Same address, so callers may keep the reference.
    EXPECT_EQ(&scuAbstractSyntaxes(), &uids); // built once
}

// Looks at one association from both ends: what the user reports as accepted and what the acceptor
// saw in the request.
TEST_F(OutgoingAssociationTest, ProposesEveryClassWithTheAskedAndTheUncompressedSyntaxesAndReleasesOnClose)
{
    TestAcceptor acceptor;
    ASSERT_TRUE(acceptor.start());
    const AETitle remote = peer(acceptor.port());

    AssociationUser user;
    ASSERT_TRUE(user.connect(&remote, kExplicitLittleEndian).good()) << qPrintable(logText());
    ASSERT_TRUE(user.isConnected());
    EXPECT_NE(user.acceptedContext(UID_VerificationSOPClass), 0);
    // Verification is the first class in the list and so gets the first id, 1; 0 stands for no
    // accepted context.
    EXPECT_EQ(user.acceptedContext(UID_VerificationSOPClass), 1);
    EXPECT_EQ(user.acceptedContext(UID_CTImageStorage, kExplicitLittleEndian) % 2, 1);

    // A second connect keeps the association, whatever it asks for.
    const AETitle elsewhere = peer(1, QStringLiteral("ELSEWHERE"));
    // Nothing needs to listen on port 1: the call returns good because the user is still
    // connected. The single association counted below shows that no second request went out.
    EXPECT_TRUE(user.connect(&elsewhere, UID_JPEG2000TransferSyntax).good());

    ASSERT_EQ(acceptor.associationCount(), 1);
    const TestAcceptor::Proposal proposal = acceptor.proposals().first();
    EXPECT_EQ(proposal.callingTitle, QByteArray("RETRIEVE_SCU_WIT")); // cut to 16 characters
    EXPECT_EQ(proposal.calledTitle, QByteArray("PEER"));
    ASSERT_EQ(proposal.contextIds.size(), 118);
    for (int i = 0; i < proposal.contextIds.size(); ++i) {
        // Context ids are odd by the DICOM standard. Index 0 gives 1 and the last index, 117,
        // gives 235, which still fits the one byte of an id.
        EXPECT_EQ(proposal.contextIds.at(i), 2 * i + 1);
        EXPECT_EQ(proposal.abstractSyntaxes.at(i), scuAbstractSyntaxes().at(i));
        EXPECT_EQ(proposal.transferSyntaxes.at(i),
                  (QList<QByteArray> { kExplicitLittleEndian, UID_LittleEndianImplicitTransferSyntax }));
    }

    user.close();
    EXPECT_FALSE(user.isConnected());
    EXPECT_EQ(user.association(), nullptr);
    // The acceptor notices the release in its own time, so the count is waited for and not read at
    // once.
    EXPECT_TRUE(DatabaseTest::waitUntil([&] { return acceptor.releasedAssociations() == 1; }));
    user.close(); // safe on a closed user
}

// The caller gets DCMTK's own condition, while the details needed to find the cause go to the log.
TEST_F(OutgoingAssociationTest, RejectionIsLoggedWithItsCodeAndTheProposedSyntax)
{
    TestAcceptor acceptor(true);
    ASSERT_TRUE(acceptor.start());
    const AETitle remote = peer(acceptor.port());

    AssociationUser user;
    const OFCondition condition = user.connect(&remote, kExplicitLittleEndian);
    EXPECT_TRUE(condition == DUL_ASSOCIATIONREJECTED);
    EXPECT_FALSE(user.isConnected());
    const QString text = logText();
    EXPECT_TRUE(text.contains(QStringLiteral(" Association Rejected: DUL Association Rejected(769)\n")))
        << qPrintable(text);
    EXPECT_TRUE(text.contains(QStringLiteral("\n Proposed transfer syntax: 1.2.840.10008.1.2.1"))) << qPrintable(text);
    // A rejected user may try again (and is rejected again).
    EXPECT_TRUE(user.connect(&remote, kExplicitLittleEndian) == DUL_ASSOCIATIONREJECTED);
    // The acceptor counts rejected requests too, so 2 proves that the second try really went out
    // and was not answered from a remembered failure.
    EXPECT_EQ(acceptor.associationCount(), 2);
}

TEST_F(OutgoingAssociationTest, UnreachablePeerAndMissingRecordFail)
{
    AssociationUser user;
    // A missing peer record is reported as a condition before any connection is tried.
    EXPECT_TRUE(user.connect(nullptr, kExplicitLittleEndian) == EC_IllegalParameter);

    // The port was free a moment ago and nobody listens on it, so the connection is refused
    // quickly.
    const AETitle nobody = peer(TestSupport::freePort());
    EXPECT_TRUE(user.connect(&nobody, kExplicitLittleEndian).bad());
    EXPECT_FALSE(user.isConnected());
    EXPECT_TRUE(logText().contains(QStringLiteral(" Association Request Failed: \n"))) << qPrintable(logText());
}

// reject and status set up the acceptor; expected and message are what performCEcho has to return
// for them.
struct EchoCase
{
    const char *name;
    bool reject;
    Uint16 status;
    bool expected;
    const char *message;
};

// Joins the fixture's settings and log capture with a parameter, so each outcome runs as a test of
// its own.
class PerformCEchoTest : public OutgoingAssociationTest, public ::testing::WithParamInterface<EchoCase>
{
};

TEST_P(PerformCEchoTest, ReportsTheOutcomeAndLeavesNothingOpen)
{
    const EchoCase &echo = GetParam();
    TestAcceptor acceptor(echo.reject, echo.status);
    ASSERT_TRUE(acceptor.start());
    const AETitle remote = peer(acceptor.port(), QStringLiteral("ECHO_PEER"));

    QString message;
    EXPECT_EQ(performCEcho(&remote, message, 5), echo.expected);
    // The status is reported in decimal: 0x0110 becomes 272 and 0xB000 becomes 45056.
    EXPECT_EQ(message, QLatin1String(echo.message));
    // Holds for the rejected case as well, where no association came about.
    EXPECT_TRUE(DatabaseTest::waitUntil([&] { return acceptor.openAssociations() == 0; }));
    EXPECT_TRUE(logText().contains(
        QStringLiteral(" Performing C-ECHO for AE: ECHO_PEER IP: 127.0.0.1 port: %1 not secure").arg(acceptor.port())))
        << qPrintable(logText());
    // Only an accepted association can be released; after a rejection there is nothing to count.
    if (!echo.reject) {
        EXPECT_EQ(acceptor.releasedAssociations(), 1);
    }
}

// A warning status counts as a failed echo: only 0x0000 gives true. The names become part of the
// test names and therefore consist of letters alone.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PerformCEchoTest,
    ::testing::Values(EchoCase { "Success", false, 0x0000, true, "Success" },
                      EchoCase { "FailureStatus", false, 0x0110, false, "C-Echo status code is 272" },
                      EchoCase { "WarningStatus", false, 0xB000, false, "C-Echo status code is 45056" },
                      EchoCase { "Rejected", true, 0x0000, false, "DUL Association Rejected" }),
    [](const ::testing::TestParamInfo<EchoCase> &info) { return std::string(info.param.name); });

// storescp taking Implicit VR Little Endian alone, or Explicit VR alone,
// answers the echo: the syntax every entity supports is offered beside
// Explicit VR.
TEST_F(OutgoingAssociationTest, EchoReachesPeersTakingOneUncompressedSyntax)
{
    // +xi makes storescp prefer Implicit VR and +xe Explicit VR Little Endian. Each round takes a
    // new port, so the second does not depend on how fast the first one's port becomes free.
    for (const char *option : { "+xi", "+xe" }) {
        SCOPED_TRACE(option);
        const int port = TestSupport::freePort();
        PeerProcess storescp;
        ASSERT_TRUE(
            storescp.start(QStringLiteral("storescp"), { option, "-aet", "ONE_SYNTAX", QString::number(port) }, port));
        const AETitle remote = peer(port, QStringLiteral("ONE_SYNTAX"));
        QString message;
        EXPECT_TRUE(performCEcho(&remote, message, 5)) << qPrintable(message + "\n" + storescp.output());
        EXPECT_EQ(message, QStringLiteral("Success"));
    }
}

// The pool's upload associations propose the object's class alone: its own
// syntax in a context of its own when compressed, and the uncompressed
// little endian ones beside it; one idle user per syntax and class.
TEST_F(OutgoingAssociationTest, PoolProposesTheClassInItsSyntaxAndTheUncompressedOnes)
{
    TestAcceptor regional;
    ASSERT_TRUE(regional.start());
    // The acceptor's port is known only after its start, so the settings loaded by SetUp, with
    // port 0, are replaced here before the pool first connects.
    applySettings(regional.port());
    DicomAssociationPool *pool = DicomAssociationPool::instance();
    const QByteArray parametricMap("1.2.840.10008.5.1.4.1.1.30");

    AssociationUser *jpegLs = pool->acquire(EXS_JPEGLSLossless, parametricMap);
    ASSERT_NE(jpegLs, nullptr);
    TestAcceptor::Proposal proposal = regional.proposals().last();
    // Both contexts name the same class; they differ in their syntaxes, the compressed one coming
    // first.
    EXPECT_EQ(proposal.abstractSyntaxes, (QList<QByteArray> { parametricMap, parametricMap }));
    EXPECT_EQ(proposal.transferSyntaxes,
              (QList<QList<QByteArray>> { { UID_JPEGLSLosslessTransferSyntax },
                                          { kExplicitLittleEndian, UID_LittleEndianImplicitTransferSyntax } }));
    // Asks for the pair of class and syntax: the object can be sent as it is, without falling back
    // to an uncompressed form.
    EXPECT_NE(jpegLs->acceptedContext(parametricMap.constData(), UID_JPEGLSLosslessTransferSyntax), 0);

    AssociationUser *explicitCt = pool->acquire(EXS_LittleEndianExplicit, UID_CTImageStorage);
    ASSERT_NE(explicitCt, nullptr);
    proposal = regional.proposals().last();
    // An uncompressed object needs no context of its own, so one is enough.
    EXPECT_EQ(proposal.abstractSyntaxes, QList<QByteArray> { UID_CTImageStorage });
    EXPECT_EQ(proposal.transferSyntaxes.first(),
              (QList<QByteArray> { kExplicitLittleEndian, UID_LittleEndianImplicitTransferSyntax }));

    pool->release(jpegLs);
    pool->release(explicitCt);
    // Same syntax and same class: the idle user comes back, recognisable by its address.
    EXPECT_EQ(pool->acquire(EXS_LittleEndianExplicit, UID_CTImageStorage), explicitCt);
    // The idle JPEG-LS user was opened for the parametric map. The same syntax with another class
    // must not get it, because CT was never proposed there.
    AssociationUser *otherClass = pool->acquire(EXS_JPEGLSLossless, UID_CTImageStorage);
    ASSERT_NE(otherClass, nullptr);
    EXPECT_NE(otherClass, jpegLs);
    // One for the parametric map, one for explicit CT, one for CT in JPEG-LS; the reuse in between
    // added none.
    EXPECT_EQ(regional.associationCount(), 3);
    pool->release(otherClass);
    pool->release(explicitCt);
}

TEST_F(OutgoingAssociationTest, EchoToAnUnreachablePeerFailsWithTheConditionText)
{
    const AETitle nobody = peer(TestSupport::freePort());
    QString message;
    EXPECT_FALSE(performCEcho(&nobody, message, 3));
    EXPECT_FALSE(message.isEmpty());
    // The caller's message and the log line carry the same text, so a reported failure can be
    // looked up in the log.
    EXPECT_TRUE(logText().contains(QStringLiteral(" C-ECHO failed: ") + message)) << qPrintable(logText());
}

TEST_F(OutgoingAssociationTest, EchoOverTlsWithTheScuCertificate)
{
    const TlsFiles tls = makeCertificates(dir.filePath(QStringLiteral("tls")));
    ASSERT_TRUE(tls.error.isEmpty()) << qPrintable(tls.error);
    // The key, the certificate and the trusted folder have to be in the settings before the echo,
    // as performCEcho is given nothing but the peer.
    applySettings(0,
                  { { "dicom/tls/scu_private_key", tls.clientKey },
                    { "dicom/tls/scu_public_cert", tls.clientCertificate },
                    { "dicom/tls/trusted_certs_path", tls.trustedFolder } });

    const int port = TestSupport::freePort();
    PeerProcess storescp;
    // With --require-peer-cert storescp turns away a client without a valid certificate, so a
    // success proves that ours was presented and accepted.
    ASSERT_TRUE(storescp.start(QStringLiteral("storescp"),
                               { "--enable-tls", tls.serverKey, tls.serverCertificate, "--add-cert-file",
                                 tls.caCertificate, "--require-peer-cert", "-aet", "TLS_PEER", QString::number(port) },
                               port));

    AETitle secure = peer(port, QStringLiteral("TLS_PEER"));
    // The record's flag alone chooses TLS; address and port are given as for a plain peer.
    secure.useSecurePort = true;
    QString message;
    EXPECT_TRUE(performCEcho(&secure, message, 5)) << qPrintable(message + "\n" + storescp.output());
    EXPECT_EQ(message, QStringLiteral("Success"));
    EXPECT_TRUE(logText().contains(QStringLiteral(" port: %1 secure").arg(port)));

    // The same peer without TLS does not answer a plain association.
    AETitle plain = peer(port, QStringLiteral("TLS_PEER"));
    EXPECT_FALSE(performCEcho(&plain, message, 3));
}

TEST_F(OutgoingAssociationTest, PoolReusesIdleAssociationsOfTheSameTransferSyntaxOldestFirst)
{
    TestAcceptor regional;
    ASSERT_TRUE(regional.start());
    applySettings(regional.port());
    DicomAssociationPool *pool = DicomAssociationPool::instance();
    // The pool is shared by all tests, and the counts below hold only if it starts empty.
    ASSERT_EQ(pool->idleCount(), 0);

    AssociationUser *first = pool->acquire(EXS_LittleEndianExplicit);
    // The first user is still in use, so a second association has to be opened although the syntax
    // is the same.
    AssociationUser *second = pool->acquire(EXS_LittleEndianExplicit);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->transferSyntaxKey(), int(EXS_LittleEndianExplicit));
    EXPECT_EQ(regional.associationCount(), 2);
    EXPECT_EQ(regional.proposals().first().calledTitle, QByteArray("REGIONAL"));
    EXPECT_EQ(regional.proposals().first().transferSyntaxes.first(),
              (QList<QByteArray> { kExplicitLittleEndian, UID_LittleEndianImplicitTransferSyntax }));

    pool->release(first);
    pool->release(second);
    EXPECT_EQ(pool->idleCount(), 2);
    // Two users fit, and the one given back first is chosen. The unchanged association count shows
    // that it was not connected again.
    EXPECT_EQ(pool->acquire(EXS_LittleEndianExplicit), first); // released first, handed out as it is
    EXPECT_EQ(regional.associationCount(), 2);

    // Another transfer syntax gets a new association; the idle one stays.
    AssociationUser *implicit = pool->acquire(EXS_LittleEndianImplicit);
    ASSERT_NE(implicit, nullptr);
    EXPECT_EQ(regional.associationCount(), 3);
    // The syntax asked for is proposed first and the other uncompressed one after it, the reverse
    // of the explicit case above.
    EXPECT_EQ(regional.proposals().last().transferSyntaxes.first(),
              (QList<QByteArray> { UID_LittleEndianImplicitTransferSyntax, kExplicitLittleEndian }));
    EXPECT_EQ(pool->idleCount(), 1);

    // A user given back without its association is freed, never handed out.
    implicit->close();
    // Neither the closed user nor a null pointer may raise the idle count. The pointer must not be
    // used after this call, as the pool has taken the user over.
    pool->release(implicit);
    pool->release(nullptr);
    EXPECT_EQ(pool->idleCount(), 1);
    pool->release(first);
    EXPECT_EQ(pool->idleCount(), 2);
}

TEST_F(OutgoingAssociationTest, SweepClosesExpiredIdleAssociationsOnly)
{
    TestAcceptor regional;
    ASSERT_TRUE(regional.start());
    // With a time-out of 0 an association is expired as soon as it lies idle.
    applySettings(regional.port(), { { "regional_pacs/association_timeout", "0" } });
    DicomAssociationPool *pool = DicomAssociationPool::instance();

    pool->release(pool->acquire(EXS_LittleEndianExplicit)); // expires at once
    // The new time-out applies to the association released after this line. The first one keeps
    // its expiry, as the sweep below shows, so the time is not worked out anew when sweeping.
    applySettings(regional.port(), { { "regional_pacs/association_timeout", "600000" } });
    AssociationUser *kept = pool->acquire(EXS_BigEndianExplicit);
    ASSERT_NE(kept, nullptr);
    pool->release(kept);
    // The expired association is still counted: acquiring another syntax did not clear it away.
    ASSERT_EQ(pool->idleCount(), 2);

    pool->removeExpired();
    EXPECT_EQ(pool->idleCount(), 1);
    EXPECT_TRUE(DatabaseTest::waitUntil([&] { return regional.releasedAssociations() == 1; }));
    // The survivor is still usable and is handed out again as the same user.
    EXPECT_EQ(pool->acquire(EXS_BigEndianExplicit), kept);
    pool->release(kept);
}

// An idle association that the peer has ended (here by a release request of
// its own, the connection left open, as a peer that then hangs) is dropped
// when next asked for: no release request goes to it, whose answer would be
// waited for under the pool's lock, and a new association serves the caller.
TEST_F(OutgoingAssociationTest, PoolDropsAnAssociationThePeerEndedWithoutReleasingIt)
{
    TestAcceptor regional;
    // Applies to the first association, index 0; true makes the peer end it by itself.
    regional.setSilentAt(0, true);
    ASSERT_TRUE(regional.start());
    applySettings(regional.port());
    DicomAssociationPool *pool = DicomAssociationPool::instance();
    pool->release(pool->acquire(EXS_LittleEndianExplicit));
    ASSERT_EQ(pool->idleCount(), 1);
    // Without this wait the pool might be asked before the peer's release request has arrived and
    // would hand out the association as a live one.
    ASSERT_TRUE(DatabaseTest::waitUntil([&] { return regional.silentHasEnded(); }));

    AssociationUser *fresh = pool->acquire(EXS_LittleEndianExplicit);
    ASSERT_NE(fresh, nullptr);
    // The ended association and its replacement.
    EXPECT_EQ(regional.associationCount(), 2);
    // Waits for the connection to be closed before the list of PDUs is read, so that a late one
    // could not be missed.
    EXPECT_TRUE(DatabaseTest::waitUntil([&] { return regional.silentClosedByOtherSide(); }));
    EXPECT_EQ(regional.silentPduTypes(), QList<int>()) << "the ended association got a PDU";
    pool->release(fresh);
    EXPECT_EQ(pool->idleCount(), 1);
}

// The sweep releases expired associations after it has let go of the pool:
// one whose peer never answers the release holds up the sweep alone, while
// another caller takes and gives back an association.
TEST_F(OutgoingAssociationTest, SweepReleasesExpiredAssociationsOutsideThePoolLock)
{
    TestAcceptor regional;
    // false: the peer keeps the association open and just stops answering.
    regional.setSilentAt(0, false);
    ASSERT_TRUE(regional.start());
    applySettings(regional.port(), { { "regional_pacs/association_timeout", "0" } });
    DicomAssociationPool *pool = DicomAssociationPool::instance();
    pool->release(pool->acquire(EXS_LittleEndianExplicit)); // expires at once
    ASSERT_EQ(pool->idleCount(), 1);

    // From here to the join only EXPECT is used. An ASSERT would leave the function with a
    // joinable thread, whose destructor ends the process.
    std::thread sweep([pool] { pool->removeExpired(); });
    // The release request has reached the silent peer: the sweep now waits
    // for an answer that does not come.
    EXPECT_TRUE(DatabaseTest::waitUntil([&] { return !regional.silentPduTypes().isEmpty(); }));
    // Would block here if the sweep held the pool's lock while waiting for the peer.
    AssociationUser *other = pool->acquire(EXS_LittleEndianImplicit);
    EXPECT_NE(other, nullptr);
    pool->release(other);
    // Checked after the acquire and release have come back: the silent peer is still held, so both
    // were done while the sweep was waiting.
    EXPECT_TRUE(regional.silentIsHeld()) << "the pool waited for the sweep's release";
    // Must come before the join, which otherwise waits for a sweep that is itself waiting for the
    // peer.
    regional.letSilentGo();
    sweep.join();
    // 0x05 is the PDU type of an A-RELEASE-RQ. value(0) gives 0 if nothing arrived, so an empty
    // list fails the check without a crash.
    EXPECT_EQ(regional.silentPduTypes().value(0), 0x05) << "a live association is released, not dropped";
}

// storescp without --fork serves one association at a time: a new one goes
// unanswered while the first sits idle in the pool. The pool finds that the
// peer serves one, releases the idle one for the new kind and, from then on,
// makes a second thread wait for the one in use instead of asking for more.
TEST_F(OutgoingAssociationTest, PoolKeepsToTheOneAssociationAPeerServesAtOnce)
{
    const int port = TestSupport::freePort();
    PeerProcess storescp;
    ASSERT_TRUE(storescp.start(QStringLiteral("storescp"), { "-aet", "REGIONAL", QString::number(port) }, port));
    applySettings(port);
    DicomAssociationPool *pool = DicomAssociationPool::instance();

    pool->release(pool->acquire(EXS_LittleEndianExplicit, UID_CTImageStorage));
    ASSERT_EQ(pool->idleCount(), 1) << qPrintable(logText());
    // RLE cannot use the idle explicit association. The first request fails as the peer is busy,
    // the idle one is released, and the next request gets through.
    AssociationUser *rle = pool->acquire(EXS_RLELossless, UID_CTImageStorage);
    ASSERT_NE(rle, nullptr) << qPrintable(logText() + storescp.output());
    EXPECT_EQ(pool->peerLimit(), 1);
    EXPECT_EQ(pool->idleCount(), 0);
    // Exactly one failure: it is the price of learning the limit.
    EXPECT_EQ(log->count(QStringLiteral(" Association Request Failed: ")), 1) << qPrintable(logText());
    EXPECT_EQ(log->count(QStringLiteral("the regional PACS answered no new association while 1 were open to it")), 1);

    AssociationUser *waited = nullptr;
    // The thread writes to a local variable of this function, which is read only after the join.
    std::thread second([&] { waited = pool->acquire(EXS_LittleEndianExplicit, UID_CTImageStorage); });
    // Works in either order. If the thread already waits, this wakes it; if it has not asked yet,
    // it finds an idle association of the wrong kind, which can make way for its own.
    pool->release(rle);
    second.join();
    ASSERT_NE(waited, nullptr) << qPrintable(logText());
    // Still one failure: with the limit known, no request was sent that the peer could not serve.
    EXPECT_EQ(log->count(QStringLiteral(" Association Request Failed: ")), 1) << "the second thread asked for more";
    pool->release(waited);

    // Nothing open any more: the limit is forgotten.
    pool->closeIdle();
    // 0 means that no limit is known, so the next use starts without one.
    EXPECT_EQ(pool->peerLimit(), 0);
}

// storescp with --fork serves every association: associations of two kinds
// are held at once, the second made while the first is in use.
TEST_F(OutgoingAssociationTest, PoolHoldsSeveralAssociationsToAPeerThatServesThem)
{
    const int port = TestSupport::freePort();
    PeerProcess storescp;
    ASSERT_TRUE(
        storescp.start(QStringLiteral("storescp"), { "--fork", "-aet", "REGIONAL", QString::number(port) }, port));
    applySettings(port);
    DicomAssociationPool *pool = DicomAssociationPool::instance();

    AssociationUser *explicitCt = pool->acquire(EXS_LittleEndianExplicit, UID_CTImageStorage);
    AssociationUser *rle = nullptr;
    std::thread other([&] { rle = pool->acquire(EXS_RLELossless, UID_CTImageStorage); });
    // Joined while the explicit association is still held, so the second cannot have waited for
    // the first to come back.
    other.join();
    ASSERT_NE(explicitCt, nullptr) << qPrintable(logText());
    ASSERT_NE(rle, nullptr) << qPrintable(logText());
    // A limit is learnt only from an unanswered request, and there was none.
    EXPECT_EQ(pool->peerLimit(), 0);
    EXPECT_EQ(log->count(QStringLiteral(" Association Request Failed: ")), 0) << qPrintable(logText());
    pool->release(rle);
    pool->release(explicitCt);
    EXPECT_EQ(pool->idleCount(), 2);
}

// Failure is told by a null pointer, so callers have to check before use. The failed user does not
// stay behind in the idle list.
TEST_F(OutgoingAssociationTest, PoolReturnsNullWhenTheRegionalPacsIsUnreachable)
{
    applySettings(TestSupport::freePort());
    DicomAssociationPool *pool = DicomAssociationPool::instance();
    EXPECT_EQ(pool->acquire(EXS_LittleEndianExplicit), nullptr);
    EXPECT_EQ(pool->idleCount(), 0);
}

} // namespace
