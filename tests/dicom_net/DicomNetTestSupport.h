#pragma once

#include "database/AETitle.h"
#include "database/DatabaseConnectionPool.h"
#include "dicom/net/CStoreHandler.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <atomic>
#include <memory>
#include <thread>

namespace DicomNetTest {

// The AE title the services under test answer to.
constexpr const char *kServerTitle = "TEST_PACS";

using TestSupport::finishTool;
using TestSupport::runTool;
using TestSupport::startTool;
using ToolResult = TestSupport::ProcessResult;

// echoscu and storescu from callingTitle to the server on the port (plain).
QStringList peerArguments(const QString &callingTitle, int port, const QString &calledTitle = kServerTitle);
// Sends the files with storescu, 50 to an association; the first failed
// run, or a success.
ToolResult storeFiles(const QString &callingTitle, int port, const QString &calledTitle, const QStringList &paths);

// The files a storescu -v run saw acknowledged: each "Sending file" line,
// then the response to it.
QStringList acknowledgedFiles(const QString &output);
// The response a storescu -v run saw to each file it sent ("Success",
// "Unknown Status: 0x110", ...), by the file's path.
QMap<QString, QString> storeResponses(const QString &output);
// A STOW-RS body (boundary "stowboundary") holding the files, one part each;
// empty when one cannot be read.
QByteArray stowBody(const QStringList &files);

// A small CT image (rows x columns of 16-bit pixels) saved with a meta header
// in the transfer syntax; its SOP instance UID is the one given.
bool writeSampleObject(const QString &path, const QString &sopInstanceUid, E_TransferSyntax transferSyntax,
                       int rows = 16, int columns = 16);
// The bytes of a DICOM file after its meta header (the data set as sent).
QByteArray datasetBytes(const QString &path);
// The data set of a DICOM file written again in its own transfer syntax with
// explicit lengths, recalculated group lengths and no trailing padding: two files that hold the
// same data set give the same bytes, however their writers encoded them.
QByteArray normalisedDataset(const QString &path);
// The SOP instance UID of a DICOM file; empty when unreadable.
QString sopInstanceOf(const QString &path);
// Every DICOM file under the folder (recursively) by its SOP instance UID.
QMap<QString, QString> filesByInstance(const QString &folder);
// The transfer syntax UID of a DICOM file's meta header; empty when unreadable.
QString transferSyntaxOf(const QString &path);
// The data set of a sample object encoded in Implicit VR Little Endian.
QByteArray encodedDataset(const QString &sopInstanceUid, int rows, int columns);

// The stand-in for the incoming-object pipeline: moves each received file to
// a folder of its own (as the pipeline takes it away), counts the calls and
// how many ran at once, and answers as told.
class RecordingProcessor
{
public:
    explicit RecordingProcessor(const QString &keepFolder);

    IncomingObjectProcessor processor();
    void setResult(bool result);
    void setDelayMs(int delayMs);

    QStringList keptFiles() const;
    // Who sent each object, as "calling AE title@peer address".
    QStringList senders() const;
    int calls() const;
    int maxConcurrent() const;

private:
    bool process(const ReceivedObject &object);

    QString keepFolder;
    mutable QMutex mutex;
    QStringList kept;
    QStringList sentBy;
    bool result = true;
    int delayMs = 0;
    int running = 0;
    int mostRunning = 0;
};

// A DICOM requester of the test's own, for what the command-line tools
// cannot do: stay idle, or abort in the middle of a data set.
class TestRequester
{
public:
    TestRequester();
    ~TestRequester();
    TestRequester(const TestRequester &) = delete;
    TestRequester &operator=(const TestRequester &) = delete;

    // Requests an association proposing each SOP class with the transfer
    // syntaxes; true when it was acknowledged.
    bool connect(const QString &callingTitle, int port, const QList<QByteArray> &sopClasses,
                 const QString &calledTitle = kServerTitle,
                 const QList<QByteArray> &transferSyntaxes = { UID_LittleEndianImplicitTransferSyntax });
    // The accepted presentation context of the SOP class, 0 when none.
    T_ASC_PresentationContextID contextFor(const char *sopClass) const;
    // The transfer syntax accepted for the SOP class, empty when none.
    QByteArray acceptedTransferSyntax(const char *sopClass) const;
    // The answer to the context proposing the SOP class (acceptance or the
    // reason of its refusal); -1 when none proposed it.
    int resultFor(const char *sopClass) const;
    // Sends a C-STORE command and only the first sendBytes of its data set.
    bool sendPartialStore(const QString &sopInstanceUid, const QByteArray &dataset, int sendBytes);
    // Sends an N-GET request on the context of the SOP class and waits for
    // its response; false when nothing came back (the association ended).
    bool requestNGet(const char *sopClass, DIC_US *status);
    // A C-ECHO on the Verification context; false when no response came.
    bool requestEcho(DIC_US *status);
    // A C-CANCEL naming the message ID, on the context of the SOP class; it
    // gets no response.
    bool sendCancel(const char *sopClass, DIC_US messageId);
    void abort();
    void release();
    // Waits up to the time for the server to end the association.
    bool endedByPeerWithin(int seconds);

    OFCondition lastCondition = EC_Normal;
    T_ASC_RejectParameters rejection {};

private:
    T_ASC_Network *network = nullptr;
    T_ASC_Association *association = nullptr;
};

// One service test: a settings file of its own, a fresh database with the
// schema (PostgreSQL unless a derived test names another driver) and a pool
// on it, the log captured at DEBUG, and a temporary folder for received objects.
class ServiceTest : public ::testing::Test
{
protected:
    virtual QString driver() const { return QStringLiteral("QPSQL"); }
    void SetUp() override;
    void TearDown() override;

    // Writes the settings file (this server's AE title, accept_unknown off,
    // the temporary folder, time-outs, then the given keys) and loads it.
    void loadSettings(const QMap<QString, QString> &values = {});
    // Adds a DICOM AE title row and reloads the AE-title cache.
    void addAeTitle(const QString &title, const QString &ip, int rights, int type = AETitle::Dicom);
    QString logText() const { return log ? log->text() : QString(); }
    QString temporaryFolder() const { return dir.filePath(QStringLiteral("incoming")); }
    QStringList filesIn(const QString &folder) const;

    QTemporaryDir dir;
    std::unique_ptr<DatabaseTest::ScratchDatabase> database;
    std::unique_ptr<DatabaseConnectionPool> pool;
    std::unique_ptr<DatabaseTest::LogCapture> log;
};

// The associations of a peer address refused for their AE titles that a
// service's log accounts for: each in a line of its own, or counted in a line
// of those left out ("<service>: N more refused associations from <address>
// not logged").
int refusalsInLog(const QString &log, const QString &serviceName, const QString &address);

// A complete A-ASSOCIATE-RQ for Verification in Implicit VR Little Endian.
QByteArray associateRequest(const char *calledTitle, const char *callingTitle);
// Its parts, for requests of a test's own making: an item (type, reserved
// byte, 16-bit length, value); the presentation context item for
// Verification; the user information with a maximum length; a request of
// the given items after its fixed fields.
QByteArray pduItem(int type, const QByteArray &value);
QByteArray verificationContext();
QByteArray maximumLengthInformation();
QByteArray associateRequestWithItems(const char *calledTitle, const char *callingTitle, const QByteArray &items);

// A TCP peer of the test's own, below any DICOM toolkit: it connects from a
// loopback address of its choice (127.0.0.2 and on reach loopback too) and
// sends what it is told, or nothing at all.
class RawPeer
{
public:
    RawPeer();
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    bool connectTo(int port, const QString &fromAddress = QStringLiteral("127.0.0.1"));
    bool send(const QByteArray &bytes);
    // Sends the bytes one at a time with a pause between them, on a thread
    // of its own, until they are all sent or the server closes.
    void drip(const QByteArray &bytes, int pauseMs);
    void stopDripping();
    // True once the server has closed the connection (end of stream, reset).
    bool closedByServerWithin(int waitMs);
    // The type of the first PDU the server answers with; 0 when none came.
    int answerPduType(int waitMs);
    int descriptor() const { return socket; }

private:
    int socket;
    std::thread dripper;
    std::atomic<bool> stopping { false };
};

// Writes a server configuration (TestSupport::serverConfiguration) with the
// database section to folder/server.ini; its path and the Store service's
// port come back. False when it could not be written.
bool writeServerIni(const QString &folder, const QString &databaseSection, QString *configPath, int *storePort);

} // namespace DicomNetTest
