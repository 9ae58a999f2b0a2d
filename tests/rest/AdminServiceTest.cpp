// The administration service of the real binary on the test PostgreSQL, driven
// by curl: authorization, login sessions, the master cookie, the front-end.
// Other loopback addresses (127.0.0.2, .3) play other clients and proxies.
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <unistd.h>

using namespace TestSupport;

namespace {

// Whether the process holds a file of the folder open: a named one, or an
// unnamed one as a spooled body is ("<folder>/#123 (deleted)").
bool holdsFileIn(qint64 processId, const QString &folder)
{
    const QString fds = QStringLiteral("/proc/%1/fd").arg(processId);
    // The slash keeps a sibling out: "/a/tmp" must not match "/a/tmp2/file". The kernel reports
    // resolved paths, so the folder has to be given without symbolic links in it.
    const QByteArray prefix = QFile::encodeName(folder) + '/';
    // Descriptors of sockets, pipes and deleted files are links without an existing target, and Qt
    // lists such links only with QDir::System.
    for (const QString &fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[4096];
        // readlink adds no terminating zero, so the length is passed on. A descriptor closed since
        // the listing gives -1 and is passed over.
        const ssize_t length = ::readlink(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), target, sizeof target);
        if (length > 0 && QByteArray(target, int(length)).startsWith(prefix))
            return true;
    }
    return false;
}

// Sends a request with a body of that size (declared, or chunked when not),
// reading along, until an answer comes or the server closes; the answer's
// status, 0 when none came. The first pieces are small and waited on, so
// that an early refusal is read before more of the body follows; after each
// piece, whether the server holds a file of the folder is noted in spooled.
int sendBody(int port, const QByteArray &head, qint64 size, bool declared, qint64 serverId, const QString &folder,
             bool &spooled)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    if (!socket.waitForConnected(5000))
        return 0;
    // The head passed in ends with the line end of its last header but without the blank line; the
    // body header and the blank line are added here.
    socket.write(head + (declared ? "Content-Length: " + QByteArray::number(size) : "Transfer-Encoding: chunked") + "\r\n\r\n");
    QByteArray received;
    for (qint64 sent = 0; sent < size && !received.contains("\r\n\r\n") && socket.state() == QAbstractSocket::ConnectedState;) {
        // The first 65536 bytes go out as 16 pieces of 4096, later ones as up to 262144, and the
        // last piece is what remains. A size of 9000 is sent as 4096, 4096 and 808.
        const QByteArray piece(int(qMin<qint64>(sent < 65536 ? 4096 : 262144, size - sent)), 'x');
        // A chunk is its length in hexadecimal, a line end, the data and a line end: 4096 bytes
        // start with "1000".
        socket.write(declared ? piece : QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        socket.waitForBytesWritten(5000);
        socket.waitForReadyRead(sent < 65536 ? 20 : 1);
        received += socket.readAll();
        sent += piece.size();
        // Once true it stays true, since the file may be gone again by the next piece. It is never
        // reset here, so the caller has to pass it in as false.
        spooled = spooled || holdsFileIn(serverId, folder);
    }
    // The empty chunk ends a chunked body; without it the server would go on waiting for more. A
    // declared body ends by its length.
    if (!declared && socket.state() == QAbstractSocket::ConnectedState)
        socket.write("0\r\n\r\n");
    while (!received.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
        received += socket.readAll();
    // The status starts after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 413 ..." gives 413.
    return received.startsWith("HTTP/1.1 ") ? received.mid(9, 3).toInt() : 0;
}

// The "&", "=" and "+" all have a meaning in a query or form body, so a login succeeds only if the
// value is encoded by the client and decoded by the server correctly.
const char *const kPassword = "Pa&ss=w+rd";

// One reply of curl -i, cut up by AdminServiceTest::curl. A status of 0 means that no status line
// could be read, as when the connection failed.
struct CurlAnswer
{
    int status = 0;
    QString head; // status line and headers, lower-cased names kept as sent
    QString body;

    QString header(const QString &name) const
    {
        const QRegularExpression line(QStringLiteral("(?im)^") + QRegularExpression::escape(name)
                                      + QStringLiteral(":\\s*(.*?)\\r?$"));
        return line.match(head).captured(1);
    }
};

// Holds the folder, the database and the server of one test. Tests start the server themselves, as
// they need different settings, and then talk to it through curl and its wrappers. The server is
// declared last of the three, so it is destroyed before the database and the folder it uses.
class AdminServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(QStringLiteral("QPSQL"));
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
    }

    void TearDown() override
    {
        if (server.isRunning())
            server.terminate(30000);
    }

    // Starts the server with extra lines for the [http_server] group. Ports
    // are picked free but another test may take one first: then again.
    void startServer(const QString &httpServerLines = {}, int sessionTimeout = 600, int chunkSizeMiB = 512)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Ends the process of the attempt before, which may be running without its HTTP port,
            // so that two servers never share the folder and the database.
            if (server.isRunning())
                server.terminate(30000);
            const QString ini = configuration(httpServerLines, sessionTimeout, chunkSizeMiB);
            ASSERT_TRUE(server.startWithConfiguration(dir.path(), ini)) << qPrintable(server.output());
            // The HTTP port is part of the awaited text, so a server that could not listen on it
            // leads to another attempt with new ports.
            if (server.waitForOutput(QStringLiteral("HttpService: listening on port %1").arg(port), 10000))
                return;
        }
        FAIL() << "the administration service never got a port of its own\n" << qPrintable(server.output());
    }

    // The settings with fresh ports; notes the HTTP port.
    QString configuration(const QString &httpServerLines, int sessionTimeout, int chunkSizeMiB)
    {
        QString ini = serverConfiguration(dir.path(), database->configurationSection());
        // Relies on port being the first line of the group. If that changes, nothing matches, port
        // becomes 0 and the extra lines are not inserted.
        const QRegularExpression portLine(QStringLiteral("\\[http_server\\]\\nport=(\\d+)\\n"));
        port = portLine.match(ini).captured(1).toInt();
        ini.replace(portLine, QStringLiteral("[http_server]\nport=%1\n%2\n").arg(port).arg(httpServerLines));
        // Matches the exact text of the default settings. If those defaults change, the
        // replacement does nothing and the server keeps its own password and timeout.
        ini.replace(QStringLiteral("password=admin\nsession_timeout=600"),
                    QStringLiteral("password=%1\nsession_timeout=%2").arg(QString::fromUtf8(kPassword)).arg(sessionTimeout));
        ini += QStringLiteral("\n[import]\nchunk_size=%1\n").arg(chunkSizeMiB);
        return ini;
    }

    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }

    // curl from the given source address; extra arguments before the URL.
    CurlAnswer curl(const QString &method, const QString &path, const QStringList &extra = {},
                    const QString &from = QStringLiteral("127.0.0.1"))
    {
        QStringList arguments { QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--interface"), from };
        // With -X HEAD curl would still wait for the body that Content-Length announces; -I tells
        // it that none follows.
        if (method == QLatin1String("HEAD"))
            arguments << QStringLiteral("-I");
        else
            arguments << QStringLiteral("-X") << method;
        const ProcessResult result = runTool(QStringLiteral("curl"), arguments + extra + QStringList { url(path) });
        CurlAnswer answer;
        // Without a blank line everything counts as head and the body stays empty. Otherwise the
        // body starts four characters on, past both line ends.
        const int split = result.output.indexOf(QStringLiteral("\r\n\r\n"));
        answer.head = split < 0 ? result.output : result.output.left(split);
        answer.body = split < 0 ? QString() : result.output.mid(split + 4);
        answer.status = answer.head.section(QLatin1Char(' '), 1, 1).toInt();
        return answer;
    }

    CurlAnswer withCookie(const QString &method, const QString &path, const QString &cookie,
                          const QStringList &extra = {}, const QString &from = QStringLiteral("127.0.0.1"))
    {
        // The cookie is passed as complete "name=value" text, so the same helper sends a sid, a
        // master cookie or several at once.
        return curl(method, path, QStringList { QStringLiteral("-H"), QStringLiteral("Cookie: ") + cookie } + extra, from);
    }

    // Logs in with the query form; the session id, or empty.
    QString login(const QString &from = QStringLiteral("127.0.0.1"), const QStringList &extra = {})
    {
        // The password travels as "Pa%26ss%3Dw%2Brd". The upper-case login relies on the server
        // ignoring case in the name, which LoginSessions checks.
        const CurlAnswer answer = curl(QStringLiteral("POST"),
                                       QStringLiteral("/v2/login?login=ADMIN&password=")
                                           + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(kPassword))),
                                       extra, from);
        // A refused login sets no cookie, so the result is empty. Callers compare the size with
        // 36, the length of a UUID with its hyphens.
        return QRegularExpression(QStringLiteral("sid=([^;]*)")).match(answer.header(QStringLiteral("set-cookie"))).captured(1);
    }

    int aboutStatus(const QString &cookie, const QString &from = QStringLiteral("127.0.0.1"))
    {
        // The probe for whether a cookie is accepted from an address: 200 when it is, 401 when it
        // is not.
        return withCookie(QStringLiteral("GET"), QStringLiteral("/v2/about"), cookie, {}, from).status;
    }

    QString logText() const { return QString::fromUtf8(logFilesText(dir.path() + "/logs")); }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    ServerProcess server;
    int port = 0;
};

TEST_F(AdminServiceTest, UnauthorizedRequestsAndTheFrontEnd)
{
    startServer();
    const CurlAnswer about = curl(QStringLiteral("GET"), QStringLiteral("/v2/about"));
    EXPECT_EQ(about.status, 401);
    EXPECT_TRUE(about.body.isEmpty());
    // This header would make a browser open its own password dialog in place of the front-end's
    // login form.
    EXPECT_TRUE(about.header(QStringLiteral("www-authenticate")).isEmpty());

    // The front-end does its own routing, so a path such as /settings/storages has to deliver the
    // same page as the root, and without a session.
    for (const char *path : { "/", "/settings/storages", "/index.html" }) {
        SCOPED_TRACE(path);
        const CurlAnswer page = curl(QStringLiteral("GET"), QLatin1String(path));
        EXPECT_EQ(page.status, 200);
        EXPECT_TRUE(page.header(QStringLiteral("content-type")).startsWith(QLatin1String("text/html")));
        EXPECT_TRUE(page.body.contains(QLatin1String("<div id=\"app\"></div>")));
    }
    EXPECT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/v2/login")).status, 401); // reached: wrong login
    // Only the exact login path is open; a path below it needs a session like the rest of the
    // interface.
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/v2/login/x")).status, 401);
    EXPECT_EQ(curl(QStringLiteral("OPTIONS"), QStringLiteral("/v2/about")).status, 401);

    const QString sid = login();
    ASSERT_EQ(sid.size(), 36);
    const CurlAnswer options = withCookie(QStringLiteral("OPTIONS"), QStringLiteral("/v2/about"), QStringLiteral("sid=") + sid);
    EXPECT_EQ(options.status, 200);
    EXPECT_TRUE(options.header(QStringLiteral("access-control-allow-origin")).isEmpty()); // no origin allowed by default
    EXPECT_TRUE(options.header(QStringLiteral("access-control-allow-credentials")).isEmpty());
    // No access-log line for a refused request.
    EXPECT_FALSE(server.output().contains(QStringLiteral("GET /v2/about\n")));
}

TEST_F(AdminServiceTest, DeclaredBodyOverTheLimitIs413OnlyWithASession)
{
    // A chunk size of 1 MiB is 1048576 bytes; the length declared below is one byte more.
    startServer({}, 600, 1);
    const QString sid = login();
    // Sends the headers and no body at all, so the answer has to come from the declared length
    // alone.
    const auto headersOnly = [this](const QString &cookie) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        EXPECT_TRUE(socket.waitForConnected(5000));
        socket.write(QStringLiteral("POST /v2/aetitles HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n%1\r\n")
                         .arg(cookie.isEmpty() ? QString() : QStringLiteral("Cookie: sid=%1\r\n").arg(cookie))
                         .toLatin1());
        socket.waitForReadyRead(5000);
        return QString::fromLatin1(socket.readAll()).section(QLatin1Char(' '), 1, 1).toInt();
    };
    EXPECT_EQ(headersOnly(sid), 413);
    // On this path the session is checked before the size, so a client without one gets 401 for
    // the same request.
    EXPECT_EQ(headersOnly(QString()), 401);
}

TEST_F(AdminServiceTest, AnonymousBodiesAreRefusedPastASmallBoundBeforeTheyAreSpooled)
{
    // The default chunk size of 512 MiB is far above the 8 MiB sent here, so a 413 can come only
    // from the separate bound for anonymous requests.
    startServer();
    const QString temporaryFolder = dir.path() + QStringLiteral("/tmp");
    const qint64 spooledSize = 8 * 1024 * 1024; // a body that large waits in the temporary folder
    struct Case
    {
        const char *head;
        qint64 size;
        bool declared;
    };
    // Covers the login path with a body just past the bound and with a large one, another method
    // on it, and front-end paths, both with declared and chunked bodies. A chunked body gives no
    // size up front, so the server has to count while reading.
    const QList<Case> anonymous = {
        { "POST /v2/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n", 9000, true },
        { "POST /v2/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n", spooledSize, false },
        { "DELETE /v2/login HTTP/1.1\r\nHost: x\r\n", spooledSize, false },
        { "POST /index.html HTTP/1.1\r\nHost: x\r\n", spooledSize, false },
        { "PUT /settings/storages HTTP/1.1\r\nHost: x\r\n", spooledSize, true },
    };
    for (const Case &item : anonymous) {
        // Set anew for each case, since sendBody only ever turns it on.
        bool spooled = false;
        EXPECT_EQ(sendBody(port, item.head, item.size, item.declared, server.processId(), temporaryFolder, spooled), 413)
            << item.head << item.size;
        EXPECT_FALSE(spooled) << item.head << item.size;
    }
    // A spool file without a name would not show up here, which is why the loop also looks at the
    // open descriptors.
    EXPECT_TRUE(QDir(temporaryFolder).isEmpty());

    // A signed-in client's large body is spooled (and the look at the
    // server's files sees it).
    const QString sid = login();
    ASSERT_EQ(sid.size(), 36);
    const QByteArray withSession = "POST /v2/aetitles HTTP/1.1\r\nHost: x\r\nCookie: sid=" + sid.toLatin1() + "\r\n";
    bool spooled = false;
    // The same size passes with a session: the refusal is about the missing content type and not
    // about the length. It also proves that the checks for false above could have seen a spooled
    // file.
    EXPECT_EQ(sendBody(port, withSession, spooledSize, false, server.processId(), temporaryFolder, spooled), 415); // not JSON
    EXPECT_TRUE(spooled);

    // The sign-in form itself is well within the bound.
    const CurlAnswer form = curl(QStringLiteral("POST"), QStringLiteral("/v2/login"),
                                 { QStringLiteral("--data-urlencode"), QStringLiteral("login=admin"),
                                   QStringLiteral("--data-urlencode"), QStringLiteral("password=") + QString::fromUtf8(kPassword) });
    EXPECT_EQ(form.status, 200);
    EXPECT_TRUE(form.header(QStringLiteral("set-cookie")).startsWith(QLatin1String("sid=")));
}

TEST_F(AdminServiceTest, LoginSessions)
{
    startServer();
    // The login in other case with the exact password; the flagged cookie.
    const CurlAnswer first = curl(QStringLiteral("POST"), QStringLiteral("/v2/login?login=AdMiN&password=")
                                                          + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(kPassword))));
    EXPECT_EQ(first.status, 200);
    const QString cookie = first.header(QStringLiteral("set-cookie"));
    // Anchored at both ends: a further attribute, a missing one or another order fails the test.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^sid=[0-9a-f-]{36}; Path=/; HttpOnly; SameSite=Strict$")).match(cookie).hasMatch())
        << qPrintable(cookie);
    EXPECT_TRUE(first.body.isEmpty());

    // The password in other case, or cut at its "&", fails.
    EXPECT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/v2/login?login=admin&password=")
                                               + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(kPassword).toUpper())))
                  .status,
              401);
    // The raw "&" ends the value, so the server sees the password "Pa" and a separate parameter
    // "ss".
    EXPECT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/v2/login?login=admin&password=Pa&ss=w%2Brd")).status, 401);

    // The form body the front-end posts.
    const CurlAnswer form = curl(QStringLiteral("POST"), QStringLiteral("/v2/login"),
                                 { QStringLiteral("--data-urlencode"), QStringLiteral("login=admin"),
                                   QStringLiteral("--data-urlencode"), QStringLiteral("password=") + QString::fromUtf8(kPassword) });
    EXPECT_EQ(form.status, 200);
    const QString sid = QRegularExpression(QStringLiteral("sid=([^;]*)")).match(form.header(QStringLiteral("set-cookie"))).captured(1);
    ASSERT_EQ(sid.size(), 36);

    // The sid has to be found behind another cookie as well.
    EXPECT_EQ(aboutStatus(QStringLiteral("theme=dark; sid=") + sid), 200);
    // A session is tied to the address that logged in; the same id from another one is refused.
    EXPECT_EQ(aboutStatus(QStringLiteral("sid=") + sid, QStringLiteral("127.0.0.2")), 401);

    // A second login voids the first.
    const QString second = login();
    // Both logins come from 127.0.0.1. TrustedProxyNamesTheClient shows that sessions of different
    // addresses stand side by side.
    EXPECT_EQ(aboutStatus(QStringLiteral("sid=") + sid), 401);
    EXPECT_EQ(aboutStatus(QStringLiteral("sid=") + second), 200);

    // Sign-out ends the session.
    EXPECT_EQ(withCookie(QStringLiteral("DELETE"), QStringLiteral("/v2/login"), QStringLiteral("sid=") + second).status, 204);
    EXPECT_EQ(aboutStatus(QStringLiteral("sid=") + second), 401);
    // Signing out needs a live session too, so repeating it gives 401 and not another 204.
    EXPECT_EQ(withCookie(QStringLiteral("DELETE"), QStringLiteral("/v2/login"), QStringLiteral("sid=") + second).status, 401);

    // A failed login names the address, never the credentials.
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("login: failed login from 127.0.0.1"), 5000));
    // Stopped first, so that the output and the log files are complete when they are searched for
    // what must not be in them.
    server.terminate(30000);
    for (const QString &text : { server.output(), logText() }) {
        EXPECT_FALSE(text.contains(QStringLiteral("Pa&ss"))) << "password";
        EXPECT_FALSE(text.contains(QStringLiteral("Pa%26ss"))) << "encoded password";
        EXPECT_FALSE(text.contains(sid)) << "session id";
        EXPECT_FALSE(text.contains(second)) << "session id";
    }
}

TEST_F(AdminServiceTest, RepeatedFailedLoginsLockTheAddress)
{
    startServer();
    // An address of its own, so that the lock does not hit the requests sent from 127.0.0.1.
    const QString guesser = QStringLiteral("127.0.0.4");
    const auto wrongLogin = [&] {
        return curl(QStringLiteral("POST"), QStringLiteral("/v2/login?login=admin&password=guess"), {}, guesser);
    };
    // The fifth failure is still answered with 401; the lock shows from the sixth attempt on.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(wrongLogin().status, 401) << i;
    // Locked: wrong and right passwords alike are refused with the wait.
    for (int i = 0; i < 3; ++i) {
        const CurlAnswer refused = wrongLogin();
        EXPECT_EQ(refused.status, 429);
        // The wait counts down from the lock's minute while the requests go.
        const int wait = refused.header(QStringLiteral("retry-after")).toInt();
        // Up to ten seconds may pass between the lock and the last of these requests before the
        // lower bound fails on a slow machine.
        EXPECT_LE(wait, 60) << qPrintable(refused.head);
        EXPECT_GE(wait, 50) << qPrintable(refused.head);
    }
    const CurlAnswer right = curl(QStringLiteral("POST"), QStringLiteral("/v2/login?login=admin&password=")
                                      + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(kPassword))),
                                  {}, guesser);
    // If the right password got through, or got another answer, the lock would still tell a
    // guesser when the guess was right.
    EXPECT_EQ(right.status, 429);
    EXPECT_TRUE(right.header(QStringLiteral("set-cookie")).isEmpty());
    // Other addresses sign in as before.
    EXPECT_EQ(login(QStringLiteral("127.0.0.1")).size(), 36);

    // One warning for the lock, none for the refused attempts.
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("too many failed logins from 127.0.0.4"), 5000));
    server.terminate(30000);
    // Four attempts were refused after the lock, three wrong and one right, so a warning for each
    // would give more than one. The server is stopped first so that late lines are counted.
    EXPECT_EQ(server.output().count(QStringLiteral("too many failed logins")), 1) << qPrintable(server.output());
}

TEST_F(AdminServiceTest, IdleSessionTimesOut)
{
    // The timeout of 2 seconds lies below the sleep of 3 seconds, which leaves a second of margin.
    startServer({}, 2);
    const QString sid = login();
    EXPECT_EQ(aboutStatus(QStringLiteral("sid=") + sid), 200);
    QThread::msleep(3000);
    EXPECT_EQ(aboutStatus(QStringLiteral("sid=") + sid), 401);
    EXPECT_TRUE(server.waitForOutput(QStringLiteral("checkSession: session timeout for ip 127.0.0.1"), 5000));
    // The timeout ends the session only and does not bar the address from a new login.
    EXPECT_EQ(aboutStatus(QStringLiteral("sid=") + login()), 200);
}

TEST_F(AdminServiceTest, TrustedProxyNamesTheClient)
{
    startServer(QStringLiteral("trusted_proxies=127.0.0.3"));
    const QStringList forwarded { QStringLiteral("-H"), QStringLiteral("X-Forwarded-For: 10.9.9.9, 127.0.0.2") };
    const QString viaProxy = login(QStringLiteral("127.0.0.3"), forwarded);
    EXPECT_EQ(aboutStatus(QStringLiteral("sid=") + viaProxy, QStringLiteral("127.0.0.2")), 200);
    // Without the header the proxy counts as a client of its own, and the session is not tied to
    // its address.
    EXPECT_EQ(aboutStatus(QStringLiteral("sid=") + viaProxy, QStringLiteral("127.0.0.3")), 401);
    // The same header from a client that is no proxy changes nothing.
    const QString direct = login(QStringLiteral("127.0.0.1"), forwarded);
    EXPECT_EQ(aboutStatus(QStringLiteral("sid=") + direct), 200);
    EXPECT_EQ(aboutStatus(QStringLiteral("sid=") + viaProxy, QStringLiteral("127.0.0.2")), 200);
}

TEST_F(AdminServiceTest, MasterCookie)
{
    startServer();
    const QString session = QStringLiteral("sid=") + login();
    const auto update = [&] {
        const CurlAnswer answer = withCookie(QStringLiteral("POST"), QStringLiteral("/v2/http-access/master-cookie/update"), session);
        EXPECT_EQ(answer.status, 200);
        // The pattern expects one space after the colon, as the server formats its JSON. Without a
        // match the result is empty and the size checks below fail.
        return QRegularExpression(QStringLiteral("\"masterCookie\": \"([^\"]*)\"")).match(answer.body).captured(1);
    };
    const QString first = update();
    const QString second = update();
    ASSERT_EQ(first.size(), 36);
    ASSERT_EQ(second.size(), 36);
    EXPECT_NE(first, second);
    // Only the latest master cookie counts; each update voids the one before.
    EXPECT_EQ(aboutStatus(QStringLiteral("master=") + first), 401);
    // The cookie is compared without regard to case.
    EXPECT_EQ(aboutStatus(QStringLiteral("master=") + second.toUpper()), 200);

    // The default type carries a charset, so the calls that succeed also show that a parameter
    // after the media type is accepted.
    const auto putAddress = [&](const QString &body, const QString &type = QStringLiteral("application/json; charset=UTF-8")) {
        return withCookie(QStringLiteral("PUT"), QStringLiteral("/v2/http-access/acceptable-address"), session,
                          { QStringLiteral("-H"), QStringLiteral("Content-Type: ") + type, QStringLiteral("--data"), body });
    };
    EXPECT_EQ(putAddress(QStringLiteral("{\"address\": \"127.0.0.2\"}")).status, 200);
    EXPECT_EQ(aboutStatus(QStringLiteral("master=") + second), 401);
    EXPECT_EQ(aboutStatus(QStringLiteral("master=") + second, QStringLiteral("127.0.0.2")), 200);
    // Only an IP address limits the master cookie; anything else is refused
    // and the limit stays as it was.
    for (const char *refused : { "localhost", "not an ip", "127.0.0.1; x", "300.1.1.1" }) {
        // The list holds a host name, plain text, a valid address with something behind it, and a
        // dotted form whose first number is above 255.
        const CurlAnswer answer = putAddress(QStringLiteral("{\"address\": \"%1\"}").arg(QLatin1String(refused)));
        EXPECT_EQ(answer.status, 400) << refused;
        EXPECT_TRUE(answer.body.contains(QStringLiteral("address must be an IP address"))) << qPrintable(answer.body);
    }
    EXPECT_EQ(aboutStatus(QStringLiteral("master=") + second), 401);
    EXPECT_EQ(putAddress(QStringLiteral("{\"address\": \" 127.0.0.1 \"}")).status, 200);
    EXPECT_EQ(aboutStatus(QStringLiteral("master=") + second), 200);

    const CurlAnswer number = putAddress(QStringLiteral("{\"address\": 5}"));
    EXPECT_EQ(number.status, 400);
    const CurlAnswer missing = putAddress(QStringLiteral("{}"));
    EXPECT_EQ(missing.status, 400);
    EXPECT_TRUE(missing.body.contains(QStringLiteral("request json has no address"))) << qPrintable(missing.body);
    // The text is a valid address, so the refusal can only be for the content type.
    EXPECT_EQ(putAddress(QStringLiteral("127.0.0.1"), QStringLiteral("text/plain")).status, 415);
    const CurlAnswer kept = withCookie(QStringLiteral("GET"), QStringLiteral("/v2/http-access/acceptable-address"), session);
    // None of the three refused requests changed the limit, and the address was stored without its
    // spaces.
    EXPECT_TRUE(kept.body.contains(QStringLiteral("\"address\": \"127.0.0.1\""))) << qPrintable(kept.body);

    EXPECT_EQ(withCookie(QStringLiteral("DELETE"), QStringLiteral("/v2/http-access/master-cookie"), session).status, 204);
    EXPECT_EQ(aboutStatus(QStringLiteral("master=") + second), 401);
    // After the delete there is no master cookie, and an empty value must not count as equal to
    // that.
    EXPECT_EQ(aboutStatus(QStringLiteral("master=")), 401);
    // The cookie is never written to the settings file in the clear.
    update();
    // The update puts a cookie back after the delete. The server is still running, so the setting
    // has to be on disk by the time the update has answered, not just at shutdown.
    QFile config(dir.path() + QStringLiteral("/server.ini"));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QString stored = QString::fromUtf8(config.readAll());
    EXPECT_FALSE(stored.contains(second));
    EXPECT_TRUE(stored.contains(QStringLiteral("master_cookie=\"enc1:"))) << stored.toStdString();
}

TEST_F(AdminServiceTest, AboutStatusAndRouting)
{
    startServer();
    const QString session = QStringLiteral("sid=") + login();
    const CurlAnswer about = withCookie(QStringLiteral("GET"), QStringLiteral("/v2/about"), session);
    EXPECT_EQ(about.status, 200);
    // The full text is compared, including the space before the closing quote, so a change of the
    // version has to be made here too.
    EXPECT_TRUE(about.body.contains(QStringLiteral("\"version\": \"2.10.2.3513 (ab81000e) \""))) << qPrintable(about.body);
    EXPECT_TRUE(withCookie(QStringLiteral("GET"), QStringLiteral("/v2/system/status"), session)
                    .body.contains(QStringLiteral("\"needRestart\": false")));
    const CurlAnswer post = withCookie(QStringLiteral("POST"), QStringLiteral("/v2/about"), session);
    EXPECT_EQ(post.status, 405);
    // Each method has an Allow line of its own and header() returns just the first, so the head is
    // searched directly. It is cut before the blank line, so a header at its very end would lack
    // the \r\n looked for.
    EXPECT_TRUE(post.head.contains(QStringLiteral("\r\nAllow: GET\r\n"))) << qPrintable(post.head);
    EXPECT_TRUE(post.head.contains(QStringLiteral("\r\nAllow: HEAD\r\n"))) << qPrintable(post.head);
    // HEAD answers as GET, the body left out; without a session as GET does.
    const CurlAnswer head = withCookie(QStringLiteral("HEAD"), QStringLiteral("/v2/about"), session);
    EXPECT_EQ(head.status, 200);
    // The length is the one GET would send, although no body follows.
    EXPECT_EQ(head.header(QStringLiteral("content-length")), about.header(QStringLiteral("content-length")));
    EXPECT_EQ(head.header(QStringLiteral("content-type")), about.header(QStringLiteral("content-type")));
    EXPECT_EQ(curl(QStringLiteral("HEAD"), QStringLiteral("/v2/about")).status,
              curl(QStringLiteral("GET"), QStringLiteral("/v2/about")).status);
    // With a session an unknown path below /v2 is a 404 and does not fall back to the front-end
    // page.
    EXPECT_EQ(withCookie(QStringLiteral("GET"), QStringLiteral("/v2/studies/"), session).status, 404);
    // The range counts from 0 and includes both ends, so 0-4 is five bytes.
    const CurlAnswer range = curl(QStringLiteral("GET"), QStringLiteral("/index.html"), { QStringLiteral("-r"), QStringLiteral("0-4") });
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, QStringLiteral("<!DOC"));
}

TEST_F(AdminServiceTest, PortInUseIsLoggedAndStartUpGoesOn)
{
    QTcpServer blocker;
    // Take the port the configuration will name: start once to learn it, then block it.
    startServer();
    // Stopping the server frees the port, while its settings file stays in the folder for the
    // second process.
    server.terminate(30000);
    ASSERT_TRUE(blocker.listen(QHostAddress::AnyIPv4, quint16(port)));
    // Runs on the same settings file and so asks for the blocked port. It is a local object that
    // TearDown does not know, hence the terminate at the end.
    ServerProcess second;
    ASSERT_TRUE(second.startOnConfiguration(dir.path())) << qPrintable(second.output());
    // Two messages will do, depending on where the taken port is noticed. The wait is for the
    // first; the second is looked up in the output gathered by then.
    EXPECT_TRUE(second.waitForOutput(QStringLiteral("Port %1 is not valid. Unsecure HTTP-service won't be started").arg(port), 5000)
                || second.output().contains(QStringLiteral("failed to listen on port %1").arg(port)))
        << qPrintable(second.output());
    second.terminate(30000);
}

} // namespace
