// /v2/sender on the real server: studies pushed to a second server's
// receiver session (each server on its own database, both dialects every
// run), to a scripted node that shows the bytes on the wire, and through a
// server killed in the middle of a transfer.
#include "tests/exchange/ExchangeTestFixture.h"
#include "tests/support/NginxProxy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <QUrlQuery>

using namespace AdminApi;
using namespace ExchangeTests;
using namespace TestSupport;

namespace {

// A second server beside the test's own, on the other database.
class PeerServer : public ExchangeTest
{
public:
    // The driver is fixed here instead of being read from GetParam(), because the peer has to run
    // on a different database from the test that creates it.
    explicit PeerServer(QString driver) : driver(std::move(driver)) { }
    // GoogleTest declares TestBody() pure virtual, and TEST_P normally supplies it. The empty body
    // makes the fixture an ordinary object that a test can create for itself.
    void TestBody() override { }
    QString databaseDriver() const override { return driver; }

    // GoogleTest never runs this object, so the fixture's SetUp() is called by hand and stop() has
    // to call its counterpart. A fatal assertion inside SetUp() returns from SetUp() alone, hence
    // the check before the server is started. HasFatalFailure() looks at the running test, so the
    // caller checks it again afterwards.
    void start()
    {
        SetUp();
        if (!HasFatalFailure())
            startExchangeServer();
    }
    void stop() { TearDown(); }
    // Points straight at the peer's own port. Tests that put a relay or proxy in between build the
    // same /v2/receiver path on that node's port instead.
    QString receiverUrl(qint64 session) const
    {
        return QStringLiteral("http://127.0.0.1:%1/v2/receiver/%2").arg(httpPort).arg(session);
    }
    // The folder on disk, read directly where a test must see what an uncommitted session really
    // holds.
    QString receiverFolder(qint64 session) const
    {
        return temporaryFolder() + QStringLiteral("/Receiver/%1").arg(session);
    }

    using ExchangeTest::column;
    using ExchangeTest::count;
    using ExchangeTest::createReceiver;
    using ExchangeTest::exchange;
    using ExchangeTest::listOf;
    using ExchangeTest::masterCookie;
    using ExchangeTest::storedFiles;
    using ExchangeTest::httpPort;
    using ExchangeTest::storePort;

private:
    QString driver;
};

// The python node of tests/exchange: answers by its script (or relays to a
// port) and records each request's head and body.
class NodeStub
{
public:
    // The process pointer is null when start() was never reached. Otherwise the stub is killed and
    // waited for, so it has ended before its QProcess object is destroyed.
    ~NodeStub()
    {
        if (process) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    // Launches the script and learns its port from the file named "port" in the folder, waiting up
    // to 10 s for it. Give each stub a folder of its own: a port file left by an earlier stub
    // would satisfy the wait at once with the wrong number.
    bool start(const QString &folder, const QStringList &arguments)
    {
        // The parameter hides the member of the same name. The member is what has() and the other
        // readers use later, so it is set before anything is recorded.
        this->folder = folder;
        QDir().mkpath(folder);
        process = startTool(QStringLiteral("python3"),
                            QStringList { sourceDir() + QStringLiteral("/tests/exchange/node_stub.py") } + arguments);
        waitUntil([&] { return QFile::exists(folder + QStringLiteral("/port")); }, 10000, 50);
        port = fileBytes(folder + QStringLiteral("/port")).toInt();
        // toInt() gives 0 for text that is not a number, so a stub that wrote no port makes this
        // return false and the caller's ASSERT_TRUE stops the test.
        return port > 0;
    }
    // Answers request n of a connection with script entry n (the last one
    // for later requests).
    bool startScripted(const QString &folder, const QJsonArray &script)
    {
        // The script goes out as a bare JSON array, which applies to each connection alike. The
        // per-connection form below is an object with the key "connections", so the two can be
        // told apart.
        return startWithScript(folder, QJsonDocument(script));
    }
    // A script per connection in order (the last one for later connections).
    bool startScriptedPerConnection(const QString &folder, const QJsonArray &scripts)
    {
        return startWithScript(folder, QJsonDocument(QJsonObject { { QStringLiteral("connections"), scripts } }));
    }
    bool startWithScript(const QString &folder, const QJsonDocument &script)
    {
        QDir().mkpath(folder);
        const QString scriptFile = folder + QStringLiteral("/script.json");
        QFile file(scriptFile);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        // The script must be complete on disk before the process starts, so the file is closed,
        // and thereby flushed, ahead of start().
        file.write(script.toJson());
        file.close();
        return start(folder, { folder, scriptFile });
    }

    // The argument must begin with a slash, since it follows the port directly. It is inserted
    // last, so a percent sign with a digit inside it is not taken for a placeholder.
    QString url(const QString &pathAndQuery) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery);
    }
    // Records are named by connection and request, both counted from 0: "c1-r0.head" is the head
    // of the first request on the second connection, and "c1.closed" marks that connection's end.
    bool has(const QString &name) const { return QFile::exists(folder + QLatin1Char('/') + name); }
    // Splits the recorded head into the request line followed by the header lines, in the order
    // received. Tests compare whole lists, so a header added, dropped or moved by the sender shows
    // up as a failure.
    QStringList headLines(int connection, int request) const
    {
        return QString::fromLatin1(fileBytes(folder + QStringLiteral("/c%1-r%2.head").arg(connection).arg(request)))
            .split(QStringLiteral("\r\n"));
    }
    QByteArray body(int connection, int request) const
    {
        return fileBytes(folder + QStringLiteral("/c%1-r%2.body").arg(connection).arg(request));
    }
    // Waits until the stub recorded the file (a request or a closed connection).
    bool waitFor(const QString &name) const
    {
        // The limit of 60 s is generous because the sender works on its own thread in another
        // process. A false result means the record never came.
        return waitUntil([&] { return has(name); }, 60000, 50);
    }

    // 0 until start() has read the stub's port.
    int port = 0;

private:
    QString folder;
    std::unique_ptr<QProcess> process;
};

// The response is given in pieces so that a test can choose where it is cut, for example between a
// CR and its LF. Without a positive delay the key is left out of the entry.
QJsonObject answer(const QStringList &pieces, double delay = 0)
{
    QJsonObject entry { { QStringLiteral("pieces"), QJsonArray::fromStringList(pieces) } };
    if (delay > 0)
        entry.insert(QStringLiteral("delay"), delay);
    return entry;
}

// The node closes the connection after this answer.
QJsonObject answerThenClose(const QString &response)
{
    QJsonObject entry = answer({ response });
    entry.insert(QStringLiteral("close"), true);
    return entry;
}

// The node reads the request and closes the connection without answering.
const QJsonObject kDrop { { QStringLiteral("drop"), true } };

// The explicit zero length tells the client where the response ends without a close, so the
// connection can carry the next request.
const QString kOk = QStringLiteral("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

// The test's own server is the sender, and the target is either a NodeStub or the optional peer.
// The usual path is storeStudy(), then request() to build the body, startSession() to post it,
// waitForEnd() to poll it and uidsOf() to compare the delivered objects with what storeStudy()
// returned.
class SenderSessionsTest : public ExchangeTest
{
protected:
    // The peer is stopped by hand because GoogleTest does not know it, and before this fixture's
    // own cleanup. It is null in tests that never called startPeer().
    void TearDown() override
    {
        if (peer)
            peer->stop();
        ExchangeTest::TearDown();
    }

    void startPeer()
    {
        // Picks a driver other than the test's own. With two drivers A and B, a test running on A
        // gets a peer on B and the other way round. If the list held just the test's own driver,
        // this starting value would stay and both servers would use it.
        QString other = GetParam();
        for (const QString &driver : TestDatabase::drivers()) {
            if (driver != GetParam())
                other = driver;
        }
        // The member is set before start() runs, so TearDown() also stops a peer whose start
        // failed halfway.
        peer = std::make_unique<PeerServer>(other);
        peer->start();
    }

    // Stores seriesCount series of perSeries objects on this server, series
    // by series; the SOP instance UIDs in that order.
    QStringList storeStudy(const QString &study, int seriesCount, int perSeries)
    {
        // The UIDs follow from the counters: object 2 of series 1 is the study UID plus ".1.2", in
        // the series with ".1". For 3 series of 2 the list ends in .1.1, .1.2, .2.1, .2.2, .3.1,
        // .3.2, and tests expect the sender to deliver in that same order.
        QStringList sops;
        for (int s = 1; s <= seriesCount; ++s) {
            for (int o = 1; o <= perSeries; ++o) {
                const QString sop = study + QStringLiteral(".%1.%2").arg(s).arg(o);
                const QString file = writeImage(QStringLiteral("object-%1-%2").arg(s).arg(o), study,
                                                study + QStringLiteral(".%1").arg(s), sop);
                const ProcessResult stored = store(QStringLiteral("MODALITY"), file);
                // This has to be EXPECT: the ASSERT macros return without a value, which a
                // function returning a list does not allow. A failed store is therefore reported
                // and the loop goes on.
                EXPECT_TRUE(stored.succeeded()) << qPrintable(stored.output);
                sops << sop;
            }
        }
        return sops;
    }

    Answer postSender(const QJsonObject &body, const QString &query = {})
    {
        return postSenderBytes(QJsonDocument(body).toJson(QJsonDocument::Compact), query);
    }
    // Takes raw bytes so that a test can post a body that is not valid JSON. The bytes travel as a
    // command argument, so they must be valid UTF-8 and must not begin with "@", which
    // --data-binary reads as a file name.
    Answer postSenderBytes(const QByteArray &body, const QString &query = {})
    {
        return exchange(QStringLiteral("POST"), QStringLiteral("/v2/sender") + query,
                        { QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                          QStringLiteral("--data-binary"), QString::fromUtf8(body) });
    }
    // Both UIDs are written even when empty, so a series is selected by passing an empty study
    // UID. A body that lacks the two fields altogether has to be spelled out by hand, as
    // PostCasesAndUnknownSessions does.
    static QJsonObject request(const QString &url, const QJsonObject &headers, const QString &studyUid,
                               const QString &seriesUid = {})
    {
        QJsonObject destination { { QStringLiteral("url"), url } };
        // Without headers the key is absent from the destination, not present as an empty object.
        if (!headers.isEmpty())
            destination.insert(QStringLiteral("headers"), headers);
        return { { QStringLiteral("destination"), destination },
                 { QStringLiteral("studyUid"), studyUid },
                 { QStringLiteral("seriesUid"), seriesUid } };
    }
    // The login cookie of the receiving server, passed as a destination header. The sender puts it
    // on its upload requests, and the receiver lets them in by it.
    QJsonObject cookieOf(const PeerServer &server) const
    {
        return { { QStringLiteral("Cookie"), QStringLiteral("master=") + server.masterCookie } };
    }

    // Started and polled until the thread ended; the final state document
    // with the delivered list.
    qint64 startSession(const QJsonObject &body, const QString &query = {})
    {
        // A refused POST is reported but does not end the test, since this function returns a
        // value. The id then comes out as 0, so the caller's checks on the state fail as well.
        // JSON numbers are doubles in Qt, hence the conversion.
        const Answer created = postSender(body, query);
        EXPECT_EQ(created.status, 201) << qPrintable(created.head + created.body + server.output());
        return qint64(created.object().value(QStringLiteral("id")).toDouble());
    }
    // With last-image=1 the member objectUids is an array of the delivered objects, which uidsOf()
    // needs. Without it the same member is a single string, the last UID.
    QJsonObject stateOf(qint64 session)
    {
        return exchange(QStringLiteral("GET"), QStringLiteral("/v2/sender/%1?last-image=1").arg(session)).object();
    }
    // Polls every 100 ms for up to 120 s. Anything but "uploading" or "ready" ends the wait,
    // including the empty name of a session that does not exist. After a timeout the last state
    // seen is returned, still "uploading" or "ready", so callers must check the state name
    // themselves.
    QJsonObject waitForEnd(qint64 session)
    {
        QJsonObject state;
        waitUntil(
            [&] {
                state = stateOf(session);
                const QString name = state.value(QStringLiteral("state")).toString();
                return name != QLatin1String("uploading") && name != QLatin1String("ready");
            },
            120000, 100);
        return state;
    }
    // Keeps the order of the state document, so comparing the result with storeStudy()'s list
    // checks the sequence as well as the set. Each entry must name frame 0, also in DICOM mode.
    static QStringList uidsOf(const QJsonObject &state)
    {
        QStringList uids;
        for (const QJsonValue &object : state.value(QStringLiteral("objectUids")).toArray()) {
            EXPECT_EQ(object.toObject().value(QStringLiteral("frame")), QJsonValue(0));
            uids << object.toObject().value(QStringLiteral("uid")).toString();
        }
        return uids;
    }

    // Null until startPeer().
    std::unique_ptr<PeerServer> peer;
};

// Server to server, the study's three series one after the other; then
// refused by the peer without its cookie.
TEST_P(SenderSessionsTest, StudyGoesToAnotherServersReceiver)
{
    startExchangeServer();
    // A fatal assertion inside startExchangeServer() ends that function and not this one, so the
    // test has to ask before it goes on.
    ASSERT_FALSE(HasFatalFailure());
    startPeer();
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.9.44.1");
    const QStringList sops = storeStudy(study, 3, 2);

    const qint64 receiver = peer->createReceiver();
    // Posted without startSession() because the whole answer is needed here: the count, the id and
    // the Location header.
    const Answer created = postSender(request(peer->receiverUrl(receiver), cookieOf(*peer), study));
    ASSERT_EQ(created.status, 201) << qPrintable(created.head + created.body);
    // 3 series of 2 objects. The count is already known in the answer to the POST, before the
    // transfer has ended.
    EXPECT_EQ(created.object().value(QStringLiteral("objectsCount")).toInt(), 6);
    const qint64 session = qint64(created.object().value(QStringLiteral("id")).toDouble());
    EXPECT_EQ(created.header(QStringLiteral("location")),
              QStringLiteral("http://127.0.0.1:%1/v2/sender/%2").arg(httpPort).arg(session));

    const QJsonObject state = waitForEnd(session);
    EXPECT_EQ(state.value(QStringLiteral("state")).toString(), QStringLiteral("finished")) << qPrintable(server.output());
    EXPECT_EQ(state.value(QStringLiteral("objectsProcessed")).toInt(), 6);
    EXPECT_EQ(uidsOf(state), sops);
    // Asked without last-image, so objectUids is a plain string here.
    const QJsonObject brief = exchange(QStringLiteral("GET"), QStringLiteral("/v2/sender/%1").arg(session)).object();
    EXPECT_EQ(brief.value(QStringLiteral("objectUids")).toString(), sops.last());

    // The peer holds the uploads as pending files of the session until this commit. The query and
    // the file comparison below depend on it having succeeded.
    EXPECT_EQ(peer->exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1/commit").arg(receiver)).status, 204);
    const ProcessResult found = runTool(QStringLiteral("findscu"),
                                        { QStringLiteral("-S"), QStringLiteral("-aec"), QStringLiteral("PACS_TEST"),
                                          QStringLiteral("-k"), QStringLiteral("0008,0052=STUDY"), QStringLiteral("-k"),
                                          QStringLiteral("0020,000d=") + study, QStringLiteral("-k"), QStringLiteral("0010,0020"),
                                          QStringLiteral("127.0.0.1"), QString::number(peer->storePort) });
    // The patient ID was sent as an empty return key, so its value can appear in the output just
    // when the peer found the study and filled it in.
    EXPECT_TRUE(found.output.contains(QStringLiteral("EXCH-1"))) << qPrintable(found.output);
    // Compared by content hash per SOP Instance UID, because the two servers keep the same object
    // under different paths.
    const QHash<QString, QString> ours = storedFiles();
    const QHash<QString, QString> theirs = peer->storedFiles();
    for (const QString &sop : sops)
        EXPECT_EQ(sha256Of(theirs.value(sop)), sha256Of(ours.value(sop))) << qPrintable(sop);

    // Without the peer's cookie its receiver refuses the first object.
    const qint64 refusing = peer->createReceiver();
    // The same study and a working receiver, but an empty header object: the missing cookie is the
    // one difference from the transfer above.
    const qint64 refused = startSession(request(peer->receiverUrl(refusing), {}, study));
    const QJsonObject failed = waitForEnd(refused);
    EXPECT_EQ(failed.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(failed.value(QStringLiteral("objectsProcessed")).toInt(), 0);
    // The refused upload must leave nothing behind in the receiver session.
    EXPECT_TRUE(peer->listOf(refusing, QStringLiteral("pending")).isEmpty());
    // The server's log comes from another process and may lag behind its HTTP answers, so the line
    // is waited for instead of looked up once.
    EXPECT_TRUE(server.waitForOutput(QStringLiteral(": target node responded with code: "), 10000));
}

// What the node sees on the wire in DICOM mode, over one connection, with
// responses a compliant node may send.
TEST_P(SenderSessionsTest, DicomModeBytesOnTheWire)
{
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.9.44.2");
    // Four objects for the four scripted answers below, so each answer is read once.
    const QStringList sops = storeStudy(study, 1, 4);
    NodeStub node;
    // A header line of 3008 characters, to be skipped by a client that may receive it in several
    // reads.
    const QString longLine = QStringLiteral("x-long: ") + QString(3000, QLatin1Char('a'));
    // The first answer is cut between CR and LF and inside its 5-byte body, with a lower-case
    // header name and no space after the colon. The second is chunked: 7d0 is hexadecimal for
    // 2000, then come a chunk of 3 and the closing 0. The third has a 2000-byte body. Any body
    // byte left unread would be taken for the start of the next response on the same connection.
    ASSERT_TRUE(node.startScripted(
        path(QStringLiteral("node")),
        { answer({ QStringLiteral("HTTP/1.1 200 OK\r"), QStringLiteral("\n") + longLine + QStringLiteral("\r"),
                   QStringLiteral("\ncontent-length:5\r\n\r\nhel"), QStringLiteral("lo") }),
          answer({ QStringLiteral("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n"),
                   QString(2000, QLatin1Char('b')) + QStringLiteral("\r\n3\r\nend\r\n0\r\n\r\n") }),
          answer({ QStringLiteral("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n") + QString(2000, QLatin1Char('c')) }),
          answer({ kOk }) }));

    // QJsonObject sorts its keys, so Authorization goes out before X-Zeta although it is written
    // second here.
    const QJsonObject headers { { QStringLiteral("X-Zeta"), QStringLiteral("last") },
                                { QStringLiteral("Authorization"), QStringLiteral("Bearer token") } };
    const qint64 session = startSession(request(node.url(QStringLiteral("/node/in?x=1")), headers, study));
    const QJsonObject state = waitForEnd(session);
    EXPECT_EQ(state.value(QStringLiteral("state")).toString(), QStringLiteral("finished")) << qPrintable(server.output());
    EXPECT_EQ(uidsOf(state), sops);

    const QHash<QString, QString> stored = storedFiles();
    for (int r = 0; r < sops.size(); ++r) {
        // The file as the server stores it is the reference. Its size must be the announced
        // Content-Length and its bytes the request body.
        const QByteArray file = fileBytes(stored.value(sops.at(r)));
        // The whole head is compared, so the sender may add no header of its own beyond Host,
        // Content-Type and Content-Length. The path and query of the node's URL must appear
        // unchanged in the request line.
        EXPECT_EQ(node.headLines(0, r),
                  (QStringList { QStringLiteral("POST /node/in?x=1 HTTP/1.1"),
                                 QStringLiteral("Host: 127.0.0.1:%1").arg(node.port),
                                 QStringLiteral("Authorization: Bearer token"), QStringLiteral("X-Zeta: last"),
                                 QStringLiteral("Content-Type: application/octet-stream"),
                                 QStringLiteral("Content-Length: %1").arg(file.size()) }))
            << r;
        EXPECT_EQ(node.body(0, r), file) << r;
    }
    EXPECT_FALSE(node.has(QStringLiteral("c1-r0.head"))); // one connection for the session
}

// Refusals and silence: 201 is no delivery; a node that never answers fails
// the session after the response limit, and a DELETE meanwhile comes back.
TEST_P(SenderSessionsTest, NodeThatRefusesOrNeverAnswers)
{
    // The server process inherits this variable when it starts, so it has to be set before
    // startExchangeServer(). It shortens the wait for the silent node below to 3 s.
    qputenv("PACS_SENDER_RESPONSE_TIMEOUT_MS", "3000");
    startExchangeServer();
    // Removed before the assertion that may leave the test, so the short limit cannot reach
    // servers started later by this test program.
    qunsetenv("PACS_SENDER_RESPONSE_TIMEOUT_MS");
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.9.44.3");
    const QStringList sops = storeStudy(study, 1, 2);

    NodeStub refusing;
    // The single entry answers each request with 201, a success code in HTTP that the sender must
    // still count as a refusal, because it accepts 200 alone.
    ASSERT_TRUE(refusing.startScripted(path(QStringLiteral("refusing")),
                                       { answer({ QStringLiteral("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n") }) }));
    const QJsonObject refused = waitForEnd(startSession(request(refusing.url(QStringLiteral("/")), {}, study)));
    EXPECT_EQ(refused.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(refused.value(QStringLiteral("objectsProcessed")).toInt(), 0);
    EXPECT_TRUE(uidsOf(refused).isEmpty());
    // The reason names the first object: the session ends there and does not go on to the second.
    EXPECT_EQ(refused.value(QStringLiteral("reason")).toString(),
              QStringLiteral("object %1: target node responded with code: 201").arg(sops.first()));

    NodeStub silent;
    ASSERT_TRUE(silent.startScripted(path(QStringLiteral("silent")), { QJsonObject { { QStringLiteral("hang"), true } } }));
    const QJsonObject timedOut = waitForEnd(startSession(request(silent.url(QStringLiteral("/")), {}, study)));
    EXPECT_EQ(timedOut.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    // The log line is cut before its detail. The state document checked next carries the full
    // text, including the 3000 ms set through the environment.
    EXPECT_TRUE(server.waitForOutput(QStringLiteral(": reading upload request response failure: "), 10000));
    EXPECT_EQ(timedOut.value(QStringLiteral("reason")).toString(),
              QStringLiteral("object %1: reading upload request response failure: no response progress within 3000 ms")
                  .arg(sops.first()));

    // Nobody listens: the session fails before its first object.
    const QJsonObject unreachable
        = waitForEnd(startSession(request(QStringLiteral("http://127.0.0.1:%1/").arg(freePort()), {}, study)));
    // The connection is refused before any object is in hand, so the reason has no "object"
    // prefix. Its tail depends on the system's error text, so the check stops at the fixed
    // beginning.
    EXPECT_EQ(unreachable.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_TRUE(unreachable.value(QStringLiteral("reason"))
                    .toString()
                    .startsWith(QStringLiteral("unable to connect to target node: ")))
        << qPrintable(unreachable.value(QStringLiteral("reason")).toString());
    // A session that has not failed names no reason.
    EXPECT_FALSE(
        stateOf(startSession(request(silent.url(QStringLiteral("/")), {}, study))).contains(QStringLiteral("reason")));

    const qint64 deleted = startSession(request(silent.url(QStringLiteral("/")), {}, study));
    // Connections to this stub count on across sessions: the timed-out session took c0 and the one
    // just checked for a reason took c1, so this one is c2. Waiting for its recorded head makes
    // sure the DELETE arrives while the sender is waiting for a response.
    ASSERT_TRUE(silent.waitFor(QStringLiteral("c2-r0.head")));
    EXPECT_EQ(exchange(QStringLiteral("DELETE"), QStringLiteral("/v2/sender/%1").arg(deleted)).status, 204);
    // The session is gone as soon as the DELETE has been answered, even though its node never
    // replied.
    EXPECT_EQ(exchange(QStringLiteral("GET"), QStringLiteral("/v2/sender/%1").arg(deleted)).status, 404);
    // The stub would hang for ever, so this record shows that the sender gave up the connection.
    EXPECT_TRUE(silent.waitFor(QStringLiteral("c2.closed")));
}

// Nodes that close their connections, said or unsaid: every object arrives
// and the session ends finished, on as many connections as the node made it
// open. A kept connection that ends with a request unanswered has that
// request sent once more on a new one.
TEST_P(SenderSessionsTest, NodesThatCloseTheirConnections)
{
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.9.44.6");
    const QStringList sops = storeStudy(study, 1, 5);
    const QHash<QString, QString> stored = storedFiles();
    // A set of whole file contents. An object sent twice counts once in such a set, while a
    // truncated body would appear as a foreign member. The files differ at least in their SOP
    // Instance UIDs.
    QSet<QByteArray> files;
    for (const QString &sop : sops)
        files.insert(fileBytes(stored.value(sop)));

    const QString closing = QStringLiteral("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The last script entry repeats, which gives the connection counts for five objects. In the
    // first case requests 0 and 1 use c0, which then closes, the next two use c1 and the fifth
    // uses c2: three connections. Where HTTP/1.0 does not ask for keep-alive, each object needs
    // its own, so five.
    const struct
    {
        const char *name;
        QJsonArray script;
        // In the case of the kept connection that ends unanswered, object 1 is stored on c0 and
        // object 2 is dropped there. Object 2 is repeated on c1, where object 3 is dropped, and so
        // on until object 5 is stored on c4: five connections.
        int connections;
    } cases[] = {
        { "Connection: close on every second answer", { answer({ kOk }), answerThenClose(closing) }, 3 },
        { "HTTP/1.0", { answerThenClose(QStringLiteral("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")) }, 5 },
        { "HTTP/1.0 body ended by the close",
          { answerThenClose(QStringLiteral("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nstored")) },
          5 },
        { "HTTP/1.0 keep-alive",
          { answer({ QStringLiteral("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok") }) },
          1 },
        { "closed unsaid after each answer", { answerThenClose(kOk) }, 5 },
        { "kept connection ends unanswered", { answer({ kOk }), kDrop }, 5 },
        // An interim answer before the final one is passed over.
        { "interim answer first",
          { answer({ QStringLiteral("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") }) },
          1 },
    };
    int number = 0;
    for (const auto &item : cases) {
        // Adds the case name to a failure message, since the cases share the same assertions.
        SCOPED_TRACE(item.name);
        NodeStub node;
        // The number gives each case a folder of its own. Records of an earlier case would
        // otherwise be counted as connections of this one.
        ASSERT_TRUE(node.startScripted(path(QStringLiteral("node-%1").arg(++number)), item.script));
        const QJsonObject state = waitForEnd(startSession(request(node.url(QStringLiteral("/in")), {}, study)));
        EXPECT_EQ(state.value(QStringLiteral("state")).toString(), QStringLiteral("finished"))
            << qPrintable(state.value(QStringLiteral("reason")).toString());
        EXPECT_EQ(uidsOf(state), sops);
        // Connections are numbered from 0, so an expected count of 3 means that c2 exists and c3
        // does not.
        EXPECT_TRUE(node.has(QStringLiteral("c%1-r0.head").arg(item.connections - 1)));
        EXPECT_FALSE(node.has(QStringLiteral("c%1-r0.head").arg(item.connections)));
        // Every file arrived whole (a request sent twice, twice).
        QSet<QByteArray> received;
        // Requests are numbered without gaps, so the inner loop ends at the first missing body.
        // Dropped requests are included, because the stub records them before it closes.
        for (int c = 0; c < item.connections; ++c) {
            for (int r = 0; node.has(QStringLiteral("c%1-r%2.body").arg(c).arg(r)); ++r)
                received.insert(node.body(c, r));
        }
        EXPECT_EQ(received, files);
    }
}

// Through nginx, which closes a client's connection after its third request
// (its keepalive_requests, 1000 by default), into another server's receiver:
// the study arrives whole, on one connection per three objects.
TEST_P(SenderSessionsTest, ThroughNginxClosingEveryThirdRequest)
{
    if (!NginxProxy::installed())
        GTEST_SKIP() << "nginx is not installed";
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    startPeer();
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.9.44.8");
    // Two series of four, 8 objects in all.
    const QStringList sops = storeStudy(study, 2, 4);
    const QString folder = path(QStringLiteral("nginx"));
    // The size limit is switched off because nginx would otherwise refuse bodies over 1 MB with
    // 413. The log line holds the connection's serial number, the request's number on that
    // connection and the status, which the checks at the end read back as fields 0, 1 and 2.
    NginxProxy proxy(folder, peer->httpPort, QStringLiteral("127.0.0.1"),
                     QStringLiteral("  keepalive_requests 3;\n  client_max_body_size 0;\n"
                                    "  log_format connections '$connection $connection_requests $status';\n"
                                    "  access_log %1/logs/connections.log connections;\n")
                         .arg(folder));
    ASSERT_TRUE(proxy.running) << qPrintable(proxy.output());

    const qint64 receiver = peer->createReceiver();
    // The proxy passes the path on unchanged, so the peer's receiver path is appended to the
    // proxy's address. The cookie is still the peer's.
    const QJsonObject state = waitForEnd(
        startSession(request(proxy.base() + QStringLiteral("/v2/receiver/%1").arg(receiver), cookieOf(*peer), study)));
    EXPECT_EQ(state.value(QStringLiteral("state")).toString(), QStringLiteral("finished"))
        << qPrintable(state.value(QStringLiteral("reason")).toString());
    EXPECT_EQ(uidsOf(state), sops);
    // The receiver is created and committed directly at the peer. Those requests therefore do not
    // appear in nginx's log, which holds just the uploads.
    EXPECT_EQ(peer->exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1/commit").arg(receiver)).status,
              204);
    EXPECT_EQ(peer->count(QStringLiteral("DICOM_OBJECTS")), sops.size());

    // nginx's own account: 8 answers of 200 over 3 connections.
    const QStringList lines = QString::fromLatin1(fileBytes(folder + QStringLiteral("/logs/connections.log")))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QSet<QString> connections;
    for (const QString &line : lines) {
        connections.insert(line.section(QLatin1Char(' '), 0, 0));
        EXPECT_LE(line.section(QLatin1Char(' '), 1, 1).toInt(), 3) << qPrintable(line);
        EXPECT_EQ(line.section(QLatin1Char(' '), 2, 2), QStringLiteral("200")) << qPrintable(line);
    }
    // One line per object also shows that no upload reached nginx twice.
    EXPECT_EQ(lines.size(), sops.size());
    // At three requests per connection, 8 objects divide into 3, 3 and 2.
    EXPECT_EQ(connections.size(), 3);
}

// A node that takes a request and closes without answering fails the
// session, its reason in the state document: at once on a new connection,
// after the one repetition on a kept one.
TEST_P(SenderSessionsTest, NodeThatDropsARequestFailsTheSession)
{
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.9.44.7");
    const QStringList sops = storeStudy(study, 1, 3);
    // The placeholder takes the UID of the object whose request went unanswered.
    const QString unanswered = QStringLiteral("object %1: reading upload request response failure: "
                                              "the node closed the connection without answering");

    NodeStub fresh;
    // The very first request on the first connection is dropped. With no earlier answer on that
    // connection the sender has no reason to think a kept connection merely expired, so it does
    // not repeat the request.
    ASSERT_TRUE(fresh.startScripted(path(QStringLiteral("fresh")), QJsonArray { kDrop }));
    const QJsonObject first = waitForEnd(startSession(request(fresh.url(QStringLiteral("/")), {}, study)));
    EXPECT_EQ(first.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(first.value(QStringLiteral("objectsProcessed")).toInt(), 0);
    EXPECT_EQ(first.value(QStringLiteral("reason")).toString(), unanswered.arg(sops.at(0)));
    EXPECT_TRUE(fresh.waitFor(QStringLiteral("c0.closed")));
    // Looked up after the session has ended and c0 is recorded as closed, so a second connection
    // would have shown by now.
    EXPECT_FALSE(fresh.has(QStringLiteral("c1-r0.head")));

    NodeStub kept;
    // The first connection stores one object and drops the second request. The second connection
    // drops its first request, which is the repetition.
    ASSERT_TRUE(kept.startScriptedPerConnection(path(QStringLiteral("kept")),
                                                { QJsonArray { answer({ kOk }), kDrop }, QJsonArray { kDrop } }));
    const QJsonObject second = waitForEnd(startSession(request(kept.url(QStringLiteral("/")), {}, study)));
    EXPECT_EQ(second.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
    // The object delivered before the failure stays in the list of a failed session.
    EXPECT_EQ(uidsOf(second), QStringList { sops.at(0) });
    EXPECT_EQ(second.value(QStringLiteral("reason")).toString(), unanswered.arg(sops.at(1)));
    const QByteArray secondFile = fileBytes(storedFiles().value(sops.at(1)));
    // The dropped request and its repetition carry the same complete file: request 1 of c0 and
    // request 0 of c1.
    EXPECT_EQ(kept.body(0, 1), secondFile);
    EXPECT_EQ(kept.body(1, 0), secondFile);
    EXPECT_TRUE(kept.waitFor(QStringLiteral("c1.closed")));
    // One repetition is the limit. The request dropped on the new connection is not tried a third
    // time.
    EXPECT_FALSE(kept.has(QStringLiteral("c2-r0.head")));
    EXPECT_TRUE(server.waitForOutput(QStringLiteral("the request is sent again on a new one"), 10000));
}

// Raw mode: the series description first, then each object's first frame,
// each with the node's own query items first and "forward" last.
TEST_P(SenderSessionsTest, RawModeRequestsAndCancel)
{
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.9.44.4");
    const QStringList sops = storeStudy(study, 1, 3);
    const QString series = study + QStringLiteral(".1");
    NodeStub node;
    ASSERT_TRUE(node.startScripted(path(QStringLiteral("node")), { answer({ kOk }) }));
    const QString nodeUrl = node.url(QStringLiteral("/raw/in?own=1"));
    const QJsonObject headers { { QStringLiteral("Zeta"), QStringLiteral("z") }, { QStringLiteral("Alpha"), QStringLiteral("a") } };
    // Selected by series alone, with an empty study UID.
    const Answer created = postSender(request(nodeUrl, headers, {}, series), QStringLiteral("?data-type=raw"));
    ASSERT_EQ(created.status, 201) << qPrintable(created.body);
    // Counts the images. The node receives four requests, because the series description comes on
    // top of the three.
    EXPECT_EQ(created.object().value(QStringLiteral("objectsCount")).toInt(), 3);
    const QJsonObject state = waitForEnd(qint64(created.object().value(QStringLiteral("id")).toDouble()));
    EXPECT_EQ(state.value(QStringLiteral("state")).toString(), QStringLiteral("finished")) << qPrintable(server.output());
    EXPECT_EQ(uidsOf(state), sops);

    // The node's URL as a JSON array in the indented form that QJsonDocument writes by default,
    // final newline included. It is compared after percent-decoding.
    const QString forward = QStringLiteral("[\n    \"%1\"\n]\n").arg(nodeUrl);
    // Takes the target out of the request line, checks that the node's own query was kept at the
    // front, and returns the decoded items in order. section() from field 1 onwards keeps
    // everything after the first question mark, so another one inside the "forward" value does not
    // cut it short.
    auto itemsOf = [](const QStringList &head) {
        const QString target = head.value(0).section(QLatin1Char(' '), 1, 1);
        EXPECT_TRUE(target.startsWith(QStringLiteral("/raw/in?own=1&"))) << qPrintable(target);
        return QUrlQuery(target.section(QLatin1Char('?'), 1)).queryItems(QUrl::FullyDecoded);
    };
    const QStringList seriesHead = node.headLines(0, 0);
    using Items = QList<QPair<QString, QString>>;
    EXPECT_EQ(itemsOf(seriesHead), (Items { { QStringLiteral("own"), QStringLiteral("1") }, { QStringLiteral("forward"), forward } }));
    const QByteArray seriesBody = node.body(0, 0);
    // The request line was checked above, so the comparison starts at Host. The custom headers
    // come sorted by name, although Zeta was given first.
    EXPECT_EQ(seriesHead.mid(1),
              (QStringList { QStringLiteral("Host: 127.0.0.1:%1").arg(node.port), QStringLiteral("Alpha: a"),
                             QStringLiteral("Zeta: z"), QStringLiteral("Content-Type: application/json"),
                             QStringLiteral("Content-Length: %1").arg(seriesBody.size()) }));
    const QJsonObject seriesJson = QJsonDocument::fromJson(seriesBody).object();
    EXPECT_EQ(seriesJson.value(QStringLiteral("uid")).toString(), series);
    EXPECT_EQ(seriesJson.value(QStringLiteral("objectsCount")).toInt(), 3);
    EXPECT_FALSE(seriesJson.contains(QStringLiteral("status")));

    // 64 x 64 pixels of 16 bits as the test image holds them (its dump's
    // numbers read as hexadecimal), masked to the 12 bits stored.
    QByteArray pixels;
    for (int i = 0; i < 64 * 64; ++i) {
        // The decimal digits are read as hexadecimal: i = 10 gives 0x10, and i = 1234 gives
        // 0x1234, masked to 0x234. The count starts again at 4096, which matches the 64 x 64
        // pixels of the image exactly.
        const int value = QString::number(i % 4096).toInt(nullptr, 16) & 0x0FFF;
        // Low byte first: 0x234 is sent as 34 02. Two bytes for each of the 4096 pixels make the
        // 8192 of the Content-Length checked below.
        pixels.append(char(value & 0xFF));
        pixels.append(char(value >> 8));
    }
    // Starts at 1 because request 0 was the series description, so request r carries object r - 1
    // of the list.
    for (int r = 1; r <= 3; ++r) {
        const QStringList head = node.headLines(0, r);
        EXPECT_EQ(itemsOf(head), (Items { { QStringLiteral("own"), QStringLiteral("1") }, { QStringLiteral("uid"), sops.at(r - 1) },
                                          { QStringLiteral("frame"), QStringLiteral("0") }, { QStringLiteral("forward"), forward } }));
        // Skips the request line and Host. The remaining headers are the same as for the
        // description apart from the content type and length.
        EXPECT_EQ(head.mid(2), (QStringList { QStringLiteral("Alpha: a"), QStringLiteral("Zeta: z"),
                                              QStringLiteral("Content-Type: application/octet-stream"),
                                              QStringLiteral("Content-Length: 8192") }));
        EXPECT_EQ(node.body(0, r), pixels) << r;
    }
    // The description and the three images shared one connection.
    EXPECT_FALSE(node.has(QStringLiteral("c1-r0.head")));

    // A DELETE while the first object's answer is under way: that request
    // ends, no other follows.
    NodeStub slow;
    // Entry 0 answers the series description at once. Entry 1 holds back the answer to the first
    // object, which leaves time for the DELETE.
    ASSERT_TRUE(slow.startScripted(path(QStringLiteral("slow")), { answer({ kOk }), answer({ kOk }, 2) }));
    const Answer second = postSender(request(slow.url(QStringLiteral("/")), {}, {}, series), QStringLiteral("?data-type=raw"));
    ASSERT_EQ(second.status, 201);
    // c0-r1 is the first object's request. Once its head is recorded the sender is waiting for the
    // delayed answer.
    ASSERT_TRUE(slow.waitFor(QStringLiteral("c0-r1.head")));
    EXPECT_EQ(exchange(QStringLiteral("DELETE"),
                       QStringLiteral("/v2/sender/%1").arg(qint64(second.object().value(QStringLiteral("id")).toDouble())))
                  .status,
              204);
    // The close has to be seen before the next check: after it no further request can arrive on
    // c0, so the absence of c0-r2 is final.
    EXPECT_TRUE(slow.waitFor(QStringLiteral("c0.closed")));
    EXPECT_FALSE(slow.has(QStringLiteral("c0-r2.head")));
}

// The POST's refusals, an empty selection and unknown sessions.
TEST_P(SenderSessionsTest, PostCasesAndUnknownSessions)
{
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    NodeStub node;
    ASSERT_TRUE(node.startScripted(path(QStringLiteral("node")), { answer({ kOk }) }));
    // A well-formed request for a series that was never stored. It gets past the body checks, so
    // the two answers below depend on the query parameter and on the empty selection.
    const QByteArray valid = QJsonDocument(request(node.url(QStringLiteral("/")), {}, {}, QStringLiteral("1.2.3.404")))
                                 .toJson(QJsonDocument::Compact);

    const Answer raw = postSenderBytes(valid, QStringLiteral("?data-type=RAW"));
    EXPECT_EQ(raw.status, 400);
    // The value is echoed as it was sent. "raw" has to be in lower case, whereas "DICOM" below is
    // accepted.
    EXPECT_EQ(raw.body, QStringLiteral("Incorrect \"data-type\" parameter value: RAW"));

    // DICOM in capitals; a study or series without stored objects is the
    // caller's mistake, not an empty finished session.
    const Answer empty = postSenderBytes(valid, QStringLiteral("?data-type=DICOM"));
    EXPECT_EQ(empty.status, 404) << qPrintable(empty.body);
    EXPECT_EQ(empty.body, QStringLiteral("No stored object of that study or series\n"));

    // One refused body with the beginning of the line it must leave in the server's log. The
    // answer's expected text is derived from that line.
    struct Case
    {
        QByteArray body;
        QString log;
        // The default holds for all cases here, as none of them gives a status.
        int status = 400;
    };
    // In a raw literal the \r\n stays a JSON escape, so the server's parser turns it into a real
    // line break inside the header value. Sent on as it is, it would start a header line of its
    // own, so the POST must refuse it by the header's name.
    const QByteArray badHeader = R"({"destination":{"url":"http://127.0.0.1:1/","headers":{"X-Bad":"a\r\nInjected: 1"}},"studyUid":"1.2"})";
    // HTTP does not allow a space in a header name.
    const QByteArray badName = R"({"destination":{"url":"http://127.0.0.1:1/","headers":{"Bad Name":"x"}},"studyUid":"1.2"})";
    const std::vector<Case> cases {
        { "{", QStringLiteral("failed to start upload process: Json parsing error: ") },
        { R"({"studyUid":"1.2"})", QStringLiteral("failed to start upload process: Json object expected") },
        { R"({"destination":{"url":"https://127.0.0.1/"},"studyUid":"1.2"})",
          QStringLiteral("failed to start upload process: Invalid node URL: https://127.0.0.1/") },
        { R"({"destination":{"url":""},"studyUid":"1.2"})", QStringLiteral("failed to start upload process: Invalid node URL: ") },
        { R"({"destination":{"url":"http://127.0.0.1/"}})",
          QStringLiteral("failed to start upload process: Fields studyUid or seriesUid are absent") },
        { badHeader, QStringLiteral("failed to start upload process: Invalid request header: X-Bad") },
        { badName, QStringLiteral("failed to start upload process: Invalid request header: Bad Name") },
    };
    // Copied into a list that can grow, because the vector above is constant.
    QList<Case> all(cases.begin(), cases.end());
    // Headers the client writes itself cannot be given twice.
    for (const char *name : { "Host", "content-type", "Content-Length" }) {
        // The three names differ in their use of capitals, so the refusal must not depend on case.
        // The message repeats the name as the caller wrote it.
        all.append({ QStringLiteral(R"({"destination":{"url":"http://127.0.0.1:1/","headers":{"%1":"x"}},"studyUid":"1.2"})")
                         .arg(QLatin1String(name))
                         .toUtf8(),
                     QStringLiteral("failed to start upload process: Invalid request header: ") + QLatin1String(name) });
    }
    for (const Case &refusal : qAsConst(all)) {
        const Answer answer = postSenderBytes(refusal.body);
        EXPECT_EQ(answer.status, refusal.status) << refusal.body.constData();
        // The reason, as logged after its prefix.
        const QString reason = refusal.log.mid(refusal.log.indexOf(QStringLiteral("process: ")) + 9);
        // "process: " is 9 characters long, so a log text of "failed to start upload process: Json
        // object expected" leaves "Json object expected". Only the beginning is compared, since a
        // parse error goes on with its detail.
        EXPECT_TRUE(answer.body.startsWith(reason)) << refusal.body.constData() << ": " << qPrintable(answer.body);
        EXPECT_TRUE(server.waitForOutput(refusal.log, 10000)) << qPrintable(refusal.log);
    }
    // Checked after the refusals have been logged: the log names the bad header but does not print
    // its value.
    EXPECT_FALSE(server.output().contains(QStringLiteral("Injected: 1")));

    // A number that no session has and a text that is no number are both answered 404, for reading
    // and for deleting.
    for (const QString &method : { QStringLiteral("GET"), QStringLiteral("DELETE") }) {
        EXPECT_EQ(exchange(method, QStringLiteral("/v2/sender/987654")).status, 404) << qPrintable(method);
        EXPECT_EQ(exchange(method, QStringLiteral("/v2/sender/abc")).status, 404) << qPrintable(method);
    }
}

// Killed in the middle of a transfer through a slow link: the peer keeps
// complete files only; a new session after the restart completes the study,
// and the commit stores each instance once.
TEST_P(SenderSessionsTest, KilledDuringTransfer)
{
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    startPeer();
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.9.44.5");
    const QStringList sops = storeStudy(study, 1, 8);
    NodeStub relay;
    // Uses start() directly, as a relay has no script. The folder in the arguments must be the one
    // given to start(), where the port file is awaited.
    ASSERT_TRUE(relay.start(path(QStringLiteral("relay")), { QStringLiteral("relay"), path(QStringLiteral("relay")),
                                                             QString::number(peer->httpPort), QStringLiteral("4000") }));
    // Created at the peer itself, so the session outlives the sending server's death.
    const qint64 receiver = peer->createReceiver();
    const qint64 session = startSession(
        request(relay.url(QStringLiteral("/v2/receiver/%1").arg(receiver)), cookieOf(*peer), study));
    // At least two objects must be through before the kill, which gives the lower bound for the
    // pending files checked below.
    ASSERT_TRUE(
        waitUntil([&] { return stateOf(session).value(QStringLiteral("objectsProcessed")).toInt() >= 2; }, 60000, 100))
        << qPrintable(server.output());
    // A kill, not a stop: the sender gets no chance to finish the object under way or to close its
    // session.
    ASSERT_TRUE(server.kill());

    // Hashes of the complete files. A pending file cut off in the middle would match none of them,
    // whatever its name.
    QSet<QByteArray> sent;
    const QHash<QString, QString> ours = storedFiles();
    for (const QString &sop : sops)
        sent.insert(sha256Of(ours.value(sop)));
    QThread::msleep(500); // the peer sees the cut connection
    const QFileInfoList pending = QDir(peer->receiverFolder(receiver)).entryInfoList(QDir::Files);
    EXPECT_GE(pending.size(), 2);
    // Fewer than 8 shows that the kill really interrupted the transfer. Otherwise the rest of the
    // test would prove nothing about resuming.
    EXPECT_LT(pending.size(), sops.size());
    for (const QFileInfo &file : pending)
        EXPECT_TRUE(sent.contains(sha256Of(file.filePath()))) << qPrintable(file.fileName());

    restartExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    // Goes to the same receiver session, but to the peer directly instead of through the relay. It
    // is a new session that selects the whole study again, so objects already pending at the peer
    // are sent a second time.
    const QJsonObject state = waitForEnd(startSession(request(peer->receiverUrl(receiver), cookieOf(*peer), study)));
    EXPECT_EQ(state.value(QStringLiteral("state")).toString(), QStringLiteral("finished"));
    EXPECT_EQ(peer->exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1/commit").arg(receiver)).status, 204);
    // Eight rows and, in the next check, eight distinct UIDs: together they rule out both a
    // missing instance and one stored twice.
    EXPECT_EQ(peer->count(QStringLiteral("DICOM_OBJECTS")), sops.size());
    EXPECT_EQ(peer->column(QStringLiteral("SELECT COUNT(DISTINCT SOP_INSTANCE_UID) FROM DICOM_OBJECTS")).value(0).toInt(),
              sops.size());
}

// Runs each test once per database driver, with GetParam() as the sender's driver. As startPeer()
// takes the other one, the server-to-server tests cover both directions.
INSTANTIATE_TEST_SUITE_P(Servers, SenderSessionsTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
