/*
 * Drives the SMTP client through whole dialogues and checks the result, the last error, the
 * connection state, the log text and what the server got. One group talks to a real test server,
 * whose address, credentials and mail folder come from service settings; the other talks to a
 * ScriptedSmtpServer on a local port, which can answer wrongly, slowly or not at all. The tests
 * share two process-wide things, the default SSL configuration and the captured Qt log, so a test
 * that depends on either sets or clears it first. In the scripted tests the server is declared
 * before the client, so the client is destroyed first and its connection is gone when the server's
 * destructor runs.
 */
#include "events/email/EmailClient.h"
#include "events/email/EmailMessage.h"
#include "tests/email/QtMessageCapture.h"
#include "tests/email/ScriptedSmtpServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QUuid>

using namespace Email;

namespace {

using TestSupport::serviceSetting;

// Time allowed for one whole client call, in milliseconds. It is only an upper bound for tests
// that should end by a reply or a socket error; the two tests of the budget itself pass 1500 and
// 1000 instead.
constexpr int kBudgetMs = 30000;

// An empty host means that the service is not configured, which the first test against the real
// server checks before it does anything else.
QString smtpHost()
{
    return serviceSetting(QStringLiteral("PACS_TEST_SMTP_HOST"));
}
// Used both as the login name and as the sender in notification(), so the setting has to be
// something the server accepts as a mail address too.
QString smtpUser()
{
    return serviceSetting(QStringLiteral("PACS_TEST_SMTP_USER"));
}
QString smtpPassword()
{
    return serviceSetting(QStringLiteral("PACS_TEST_SMTP_PASSWORD"));
}

// Picks the port setting by using the connection type as an index: 0 is plain TCP, 1 is SSL from
// the start, 2 is STARTTLS. The names must stay in that order, and a type above 2 would read past
// the array. A missing or non-numeric setting gives port 0, because toInt() returns 0 then.
quint16 portOf(quint8 connectionType)
{
    const char *names[] = { "PACS_TEST_SMTP_PORT", "PACS_TEST_SMTPS_PORT", "PACS_TEST_SMTP_STARTTLS_PORT" };
    return quint16(serviceSetting(QLatin1String(names[connectionType])).toInt());
}

// The client verifies certificates against the default configuration; the
// tests' server has its certificate from a private test CA.
void trustTestCa(bool trusted)
{
    // Being a function-local static, this copy is taken once, on the first call and before
    // setDefaultConfiguration below has run. It is the base for both cases, so trustTestCa(false)
    // really removes the test CA after an earlier trustTestCa(true), and repeated calls do not
    // pile up certificates.
    static const QSslConfiguration system = QSslConfiguration::defaultConfiguration();
    QSslConfiguration configuration = system;
    if (trusted) {
        const auto ca = QSslCertificate::fromPath(serviceSetting(QStringLiteral("PACS_TEST_SMTP_CA")));
        ASSERT_FALSE(ca.isEmpty()) << "test CA missing; is scripts/test-services running?";
        configuration.addCaCertificates(ca);
    }
    // The default holds for the whole process and outlives the test, so a test whose outcome
    // depends on certificates must call this function itself and not rely on test order.
    QSslConfiguration::setDefaultConfiguration(configuration);
}

// What the test server stored for one message: the JSON description of the SMTP session and the
// raw message text. Both are empty when no message was found.
struct Received
{
    QJsonObject envelope;
    QByteArray data;
};

// Takes the message with token in it out of the test server's folder (it is
// stored before the server accepts the data, so it is there once sendMail
// returned).
Received findReceived(const QString &token)
{
    const QDir folder(serviceSetting(QStringLiteral("PACS_TEST_SMTP_MAIL_DIR")));
    // Up to ten seconds of polling, 50 ms apart. The do-while form makes sure the folder is
    // scanned at least once.
    const QDeadlineTimer deadline(10000);
    do {
        const QStringList envelopes = folder.entryList({ QStringLiteral("*.json") }, QDir::Files, QDir::Name);
        for (const QString &name : envelopes) {
            // The two files of a message share a base name: chopping the five characters of
            // ".json" turns "a.json" into "a", and ".eml" is added. If the message file cannot be
            // opened, the entry is skipped and looked at again in the next round.
            QFile eml(folder.filePath(name.chopped(5) + QStringLiteral(".eml")));
            if (!eml.open(QIODevice::ReadOnly))
                continue;
            const QByteArray data = eml.readAll();
            // Messages with another token are left where they are, so leftovers of earlier runs
            // neither match nor get deleted.
            if (!data.contains(token.toUtf8()))
                continue;
            QFile json(folder.filePath(name));
            json.open(QIODevice::ReadOnly);
            const Received received { QJsonDocument::fromJson(json.readAll()).object(), data };
            // Both files go, so the folder does not grow and a later search has less to read. The
            // content was already copied into received.
            eml.remove();
            json.remove();
            return received;
        }
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    // Timed out: the empty data is what callers test for.
    return {};
}

// Builds a message with one recipient of each kind, so a test can tell the envelope (all three)
// from the text (no Bcc). The token is in the subject and the body, which lets findReceived()
// recognise this message. The body mixes a lone dot, a leading dot and a bare LF, the three things
// that the transfer has to encode or normalise.
Message notification(const QString &token)
{
    Message message;
    message.setSender(smtpUser(), QStringLiteral("ARCHIVE"));
    message.addRecipient(QStringLiteral("ris@example.test"));
    message.addCc(QStringLiteral("copy@example.test"));
    message.addBcc(QStringLiteral("hidden@example.test"));
    message.setSubject(QStringLiteral("New study, CT ") + token);
    // A line holding only "." would end the data early unless it is doubled.
    message.addPart(QSharedPointer<MessageTextData>::create(
        QStringLiteral("First line\r\n.\r\n.leading dot\nafter bare LF\r\nToken %1").arg(token)));
    return message;
}

QString newToken()
{
    // Id128 gives 32 hex digits without braces or dashes, plain ASCII that can be searched for in
    // the raw message as it stands.
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Lists the forms in which credentials could turn up in a log: in clear, in Base64 one by one as
// AUTH LOGIN sends them, and as the single AUTH PLAIN value, NUL user NUL password in Base64. For
// user "u" and password "p" the last is "AHUAcA==".
QStringList secretsOf(const QString &user, const QString &password)
{
    return { password, QString::fromLatin1(password.toUtf8().toBase64()), user,
             QString::fromLatin1(user.toUtf8().toBase64()),
             QString::fromLatin1(('\0' + user.toUtf8() + '\0' + password.toUtf8()).toBase64()) };
}

// Searches everything captured so far, so the caller must have a QtMessageCapture alive and
// cleared before the client ran. The user name counts as a secret here as well as the password.
void expectNoSecretLogged(const QString &user, const QString &password)
{
    const QString log = QtMessageCapture::all();
    for (const QString &secret : secretsOf(user, password))
        EXPECT_FALSE(log.contains(secret)) << "logged: " << secret.toStdString() << "\n" << log.toStdString();
}

// One way to connect and log in, with the values that the test server is expected to write into
// its JSON file: serverMode for the listener used and mechanism for the authentication.
struct Mode
{
    const char *label;
    quint8 connectionType;
    quint8 authMethod;
    const char *serverMode;
    const char *mechanism;
};

// Three connection types times two authentication methods. The rows use the client's constants on
// one side and the server's own words on the other, so a mix-up of modes shows in the comparison.
const Mode kModes[] = {
    { "TCP, LOGIN", Tcp, AuthLogin, "plain", "LOGIN" },
    { "TCP, PLAIN", Tcp, AuthPlain, "plain", "PLAIN" },
    { "SSL, LOGIN", Ssl, AuthLogin, "tls", "LOGIN" },
    { "SSL, PLAIN", Ssl, AuthPlain, "tls", "PLAIN" },
    { "TLS, LOGIN", StartTls, AuthLogin, "starttls", "LOGIN" },
    { "TLS, PLAIN", StartTls, AuthPlain, "starttls", "PLAIN" },
};

} // namespace

// Pins the numbers and texts to the letter, spelling included, so any change of wording in the
// client has to be made here too. Names are matched without regard to case ("tls" gives 2, "Ssl"
// gives 1), while an unknown or empty name falls back to 0, TCP. An unknown type number gives an
// empty name, and an unknown error number the same text as 0, so the text alone does not prove
// success.
TEST(SmtpNamesTest, ConnectionTypeNamesAndErrorTexts)
{
    EXPECT_EQ(connectionTypeName(0), QStringLiteral("TCP"));
    EXPECT_EQ(connectionTypeName(1), QStringLiteral("SSL"));
    EXPECT_EQ(connectionTypeName(2), QStringLiteral("TLS"));
    EXPECT_EQ(connectionTypeName(3), QString());
    EXPECT_EQ(connectionTypeFromName(QStringLiteral("tls")), 2);
    EXPECT_EQ(connectionTypeFromName(QStringLiteral("Ssl")), 1);
    EXPECT_EQ(connectionTypeFromName(QStringLiteral("STARTTLS")), 0);
    EXPECT_EQ(connectionTypeFromName(QString()), 0);
    EXPECT_EQ(clientErrorText(21), QStringLiteral("Incorrect EHLO Responce"));
    EXPECT_EQ(clientErrorText(23), QStringLiteral("Encrypted Soket Error"));
    EXPECT_EQ(clientErrorText(61), QStringLiteral("Sending Mail Body Error"));
    EXPECT_EQ(clientErrorText(0), QStringLiteral("No Error"));
    EXPECT_EQ(clientErrorText(99), QStringLiteral("No Error"));
}

TEST(SmtpNamesTest, DataIsDotStuffedWithCrlfLineBreaks)
{
    // Traced by line: ".a" becomes "..a", the bare LF after "b" becomes CRLF, "." becomes "..",
    // "..c" becomes "...c", and the lone CR before "d" becomes CRLF. Nothing is added after the
    // last line, which stays without a line break.
    EXPECT_EQ(smtpTransparentData(".a\r\nb\n.\r\n..c\rd"), "..a\r\nb\r\n..\r\n...c\r\nd");
    // A dot inside a line is left alone; only one at the start of a line is doubled.
    EXPECT_EQ(smtpTransparentData("x.y\r\n"), "x.y\r\n");
    EXPECT_EQ(smtpTransparentData(""), "");
}

// ---- against the test SMTP server -----------------------------------------

TEST(SmtpClientTest, SendsInEveryConnectionModeWithLoginAndPlain)
{
    ASSERT_FALSE(smtpHost().isEmpty()) << "SMTP test server not configured; run scripts/test-services start";
    // Needed for the SSL and STARTTLS rows; the plain rows do not look at certificates.
    trustTestCa(true);
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.label);
        QtMessageCapture capture;
        // Clearing in each round limits the log checks below to this mode; otherwise lines from
        // the previous round could satisfy them.
        QtMessageCapture::clear();
        const QString token = newToken();
        Client client(smtpUser(), smtpPassword(), smtpHost(), portOf(mode.connectionType), mode.connectionType,
                      mode.authMethod);
        // sendMail is called on a fresh client: it connects and logs in by itself, which is why
        // the state is LoggedIn afterwards.
        ASSERT_TRUE(client.sendMail(notification(token), kBudgetMs)) << QtMessageCapture::all().toStdString();
        EXPECT_EQ(client.lastError(), 0);
        EXPECT_EQ(client.state(), Client::LoggedIn);

        const Received received = findReceived(token);
        // Without the message the checks below would only compare empty values, so the test stops
        // here.
        ASSERT_FALSE(received.data.isEmpty());
        EXPECT_EQ(received.envelope.value("mode").toString(), QLatin1String(mode.serverMode));
        // STARTTLS begins in clear but must be encrypted by the time the mail is sent, so only
        // plain TCP expects false.
        EXPECT_EQ(received.envelope.value("tls").toBool(), mode.connectionType != Tcp);
        EXPECT_EQ(received.envelope.value("login").toString(), smtpUser());
        EXPECT_EQ(received.envelope.value("mechanism").toString(), QLatin1String(mode.mechanism));
        EXPECT_EQ(received.envelope.value("ehlo").toString(), QStringLiteral("localhost"));
        EXPECT_EQ(received.envelope.value("mail_from").toString(), smtpUser());
        // The Bcc address must be in the envelope, or it would get no mail, but not in the text,
        // which is checked below. The list is compared in alphabetical order, not in the order
        // notification() adds them (ris, copy, hidden).
        EXPECT_EQ(received.envelope.value("rcpt_tos").toVariant().toStringList(),
                  QStringList({ "copy@example.test", "hidden@example.test", "ris@example.test" }));

        // The server removed the dot-stuffing: the text arrives as written.
        EXPECT_TRUE(received.data.contains("\r\nsubject:  New study, CT " + token.toUtf8() + "\r\n"));
        // The bare LF of the original has become CRLF; the dots are back to their original number.
        EXPECT_TRUE(
            received.data.contains("First line\r\n.\r\n.leading dot\r\nafter bare LF\r\nToken " + token.toUtf8()))
            << received.data.constData();
        EXPECT_FALSE(received.data.contains("hidden@example.test"));

        const QString log = QtMessageCapture::all();
        EXPECT_TRUE(log.contains(QStringLiteral("debug: SMTP Client is connecting to the server (host: '%1', port: "
                                                "%2, type of connection: %3): Done (")
                                     .arg(smtpHost())
                                     .arg(portOf(mode.connectionType))
                                     .arg(connectionTypeName(mode.connectionType))))
            << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("debug: SMTP Client is log in to the server: Done (")));
        EXPECT_TRUE(log.contains(QStringLiteral("debug: SMTP Client is sending an email: Done (")));
        expectNoSecretLogged(smtpUser(), smtpPassword());
    }
}

TEST(SmtpClientTest, WrongPasswordFailsWithTheServersReplyAndIsNeverLogged)
{
    trustTestCa(true);
    // The random part keeps the password from matching unrelated log text by chance.
    const QString wrongPassword = QStringLiteral("not-the-password-%1").arg(newToken());
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.label);
        QtMessageCapture capture;
        QtMessageCapture::clear();
        const QString token = newToken();
        Client client(smtpUser(), wrongPassword, smtpHost(), portOf(mode.connectionType), mode.connectionType,
                      mode.authMethod);
        EXPECT_FALSE(client.sendMail(notification(token), kBudgetMs));
        // 535 is a class 5 reply, which is always recorded as the server's error.
        EXPECT_EQ(client.lastError(), ServerError);
        // The refusal concerns only the login: the connection itself was made and the client still
        // reports it.
        EXPECT_EQ(client.state(), Client::Connected);
        const QString log = QtMessageCapture::all();
        EXPECT_TRUE(log.contains(QStringLiteral("warning: SMTP Client error 40: SMTP Server Error (server code: 535")))
            << log.toStdString();
        // Both steps log their failure, because sendMail runs the login inside itself.
        EXPECT_TRUE(log.contains(QStringLiteral("debug: SMTP Client is log in to the server: Error")));
        EXPECT_TRUE(log.contains(QStringLiteral("debug: SMTP Client is sending an email: Error")));
        expectNoSecretLogged(smtpUser(), wrongPassword);
    }
}

TEST(SmtpClientTest, UntrustedCertificateFailsTheTlsModes)
{
    // Undoes the trust left by earlier tests. The credentials are the right ones, so the
    // certificate is the only thing that can make the sending fail.
    trustTestCa(false);
    for (const quint8 type : { quint8(Ssl), quint8(StartTls) }) {
        SCOPED_TRACE(connectionTypeName(type).toStdString());
        QtMessageCapture capture;
        QtMessageCapture::clear();
        Client client(smtpUser(), smtpPassword(), smtpHost(), portOf(type), type, AuthPlain);
        EXPECT_FALSE(client.sendMail(notification(newToken()), kBudgetMs));
        EXPECT_EQ(client.lastError(), SocketError);
        // With StartTls the plain connection had already been made when the handshake failed; the
        // client must not go on reporting it as connected.
        EXPECT_EQ(client.state(), Client::NotConnected);
        EXPECT_TRUE(QtMessageCapture::all().contains(QStringLiteral("SMTP Client error 80: Socket Error (")))
            << QtMessageCapture::all().toStdString();
        expectNoSecretLogged(smtpUser(), smtpPassword());
    }
}

// A refused connection and a failed name lookup must both end as SocketError, not as a timeout,
// and leave the client unconnected. The name under ".invalid" is reserved by standard and does not
// resolve, so port 25 is not reached.
TEST(SmtpClientTest, UnreachableServerFailsWithASocketError)
{
    struct Case
    {
        const char *label;
        QString host;
        quint16 port;
        quint8 type;
    };
    const Case cases[] = {
        { "nothing listening", QStringLiteral("127.0.0.1"), quint16(TestSupport::freePort()), Tcp },
        { "nothing listening, TLS", QStringLiteral("127.0.0.1"), quint16(TestSupport::freePort()), Ssl },
        { "unknown host", QStringLiteral("no-such-host.invalid"), 25, Tcp },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QtMessageCapture capture;
        QtMessageCapture::clear();
        Client client(smtpUser(), smtpPassword(), c.host, c.port, c.type, AuthLogin);
        EXPECT_FALSE(client.sendMail(notification(newToken()), kBudgetMs));
        EXPECT_EQ(client.lastError(), SocketError);
        EXPECT_EQ(client.state(), Client::NotConnected);
        EXPECT_TRUE(QtMessageCapture::all().contains(QStringLiteral("debug: SMTP Client is sending an email: Error")));
    }
}

// ---- against a scripted peer ----------------------------------------------

TEST(SmtpDialogueTest, MultiLineReplyInSegmentsIsReadWhole)
{
    // Only the last line of an SMTP reply has a space after its code; "250-" announces more. The
    // second chunk ends in the middle of "250-8BITMIME", so neither a chunk nor a line break marks
    // the end. A client that stopped early would take the remaining lines as the answer to AUTH.
    const auto script = [](const QByteArray &line, const QList<QByteArray> &earlier) -> ScriptedSmtpServer::Reply {
        if (line.startsWith("EHLO"))
            return { { 0, "250-scripted greets localhost\r\n" },
                     { 300, "250-AUTH LOGIN PLAIN\r\n250-8BIT" },
                     { 300, "MIME\r\n" },
                     { 300, "250 SMTPUTF8\r\n" } };
        return ScriptedSmtpServer::willingServer(line, earlier);
    };
    ScriptedSmtpServer server({ { 0, "220 scripted ready\r\n" } }, script);
    Client client(QStringLiteral("user"), QStringLiteral("secret"), QStringLiteral("127.0.0.1"), server.port(), Tcp,
                  AuthPlain);
    Message message;
    message.setSender(QStringLiteral("pacs@example.test"));
    message.addRecipient(QStringLiteral("ris@example.test"));
    message.addPart(QSharedPointer<MessageTextData>::create(QStringLiteral(".\r\nend")));
    ASSERT_TRUE(client.sendMail(message, kBudgetMs));
    // The NUL bytes would end a C string, so the length is given: 1 + 4 + 1 + 6 = 12 bytes for
    // NUL, "user", NUL, "secret".
    EXPECT_EQ(server.commands(),
              QList<QByteArray>({ "EHLO localhost", "AUTH PLAIN " + QByteArray("\0user\0secret", 12).toBase64(),
                                  "MAIL FROM:<pacs@example.test>", "RCPT TO:<ris@example.test>", "DATA" }));
    // The server keeps the data as it came over the wire, so the lone dot of the text is still
    // doubled here.
    EXPECT_TRUE(server.data().contains("\r\n\r\n..\r\nend\r\n")) << server.data().constData();
    EXPECT_TRUE(server.data().endsWith("--\r\n\r\n")) << server.data().constData();
}

// Bytes that arrive before the TLS handshake cannot be trusted (anyone on the
// path may have added them): they are never taken as a reply after it.
TEST(SmtpDialogueTest, StartTlsDiscardsWhatCameBeforeTheHandshake)
{
    trustTestCa(true);
    // The server's certificate and key are looked for in the folder that holds the CA file.
    const QString tlsFolder = QFileInfo(serviceSetting(QStringLiteral("PACS_TEST_SMTP_CA"))).path();
    const auto script = [](const QByteArray &line, const QList<QByteArray> &earlier) -> ScriptedSmtpServer::Reply {
        // The second line travels in clear together with the 220. If it were kept, it would pass
        // for the answer to the EHLO sent after the handshake.
        if (line == "STARTTLS")
            return ScriptedSmtpServer::reply("220 Go ahead\r\n250 injected before TLS");
        // An earlier STARTTLS tells the second EHLO from the first. The 300 ms delay gives a kept
        // early line time to be used first; the real 250 would then be read as the answer to AUTH,
        // where 235 is expected, and the login would fail.
        if (line.startsWith("EHLO") && earlier.contains("STARTTLS"))
            return ScriptedSmtpServer::reply("250-secure\r\n250 AUTH PLAIN", 300);
        return ScriptedSmtpServer::willingServer(line, earlier);
    };
    ScriptedSmtpServer server(ScriptedSmtpServer::reply("220 ready"), script, tlsFolder);
    // The name is "localhost" and not the numeric address used elsewhere, because the TLS check
    // compares it with the names in the certificate.
    Client client(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("localhost"), server.port(), StartTls,
                  AuthPlain);
    ASSERT_TRUE(client.login(kBudgetMs)) << client.lastError();
    EXPECT_EQ(server.commands(),
              QList<QByteArray>({ "EHLO localhost", "STARTTLS", "EHLO localhost",
                                  "AUTH PLAIN " + QByteArray("\0u\0p", 4).toBase64() }));
}

TEST(SmtpDialogueTest, ReplyCodeCutShortIsReadAgain)
{
    // The three pieces add up to "220 ready". A client that judged the code after the first piece
    // would see 2 or 22 and refuse the greeting.
    ScriptedSmtpServer server({ { 0, "2" }, { 300, "2" }, { 300, "0 ready\r\n" } }, &ScriptedSmtpServer::willingServer);
    Client client(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("127.0.0.1"), server.port(), Tcp, AuthPlain);
    EXPECT_TRUE(client.connectToServer(kBudgetMs));
    EXPECT_EQ(client.lastError(), 0);
    EXPECT_EQ(client.state(), Client::Connected);
}

TEST(SmtpDialogueTest, AuthLoginSendsThreeLinesAndAuthPlainOne)
{
    // LOGIN sends user and password as separate Base64 lines, PLAIN both in one. Method 0 is
    // expected to go out as PLAIN. Each round needs a new server, since one serves a single
    // connection.
    for (const quint8 method : { quint8(AuthLogin), quint8(AuthPlain), quint8(0) }) {
        ScriptedSmtpServer server(ScriptedSmtpServer::reply("220 ready"), &ScriptedSmtpServer::willingServer);
        // The accented letter takes two bytes in UTF-8, so encoding the name as Latin-1 before
        // Base64 would give a different line. The colon must pass through unchanged.
        Client client(QStringLiteral("us\u00e9r"), QStringLiteral("pa:ss"), QStringLiteral("127.0.0.1"), server.port(),
                      Tcp, method);
        ASSERT_TRUE(client.login(kBudgetMs));
        EXPECT_EQ(client.state(), Client::LoggedIn);
        const QByteArray user = QStringLiteral("us\u00e9r").toUtf8();
        const QList<QByteArray> expected = method == AuthLogin
            ? QList<QByteArray>({ "EHLO localhost", "AUTH LOGIN", user.toBase64(), QByteArray("pa:ss").toBase64() })
            : QList<QByteArray>(
                { "EHLO localhost", "AUTH PLAIN " + ('\0' + user + '\0' + QByteArray("pa:ss")).toBase64() });
        EXPECT_EQ(server.commands(), expected);
    }
}

// Makes one step fail per row and checks the error code, its log text and how far the dialogue
// went. A 5xx reply gives ServerError and a 4xx reply ClientError, whatever the step; another
// unexpected code gives the error of the step itself.
TEST(SmtpDialogueTest, FailingRepliesGiveTheirErrorCodes)
{
    using Reply = ScriptedSmtpServer::Reply;
    struct Case
    {
        const char *label;
        Reply greeting;
        QByteArray failingCommand; // prefix of the command answered with failingReply
        QByteArray failingReply;
        quint8 type;
        int expectedError;
        QString expectedLog;
        // Command lines the server has seen, the failing one included. A refused recipient gives
        // 4: EHLO, AUTH, MAIL and the first RCPT. DATA adds the second RCPT and itself, 6; the end
        // of the data is not a command and leaves it at 6.
        int expectedCommands;
    };
    const Case cases[] = {
        { "greeting 554", ScriptedSmtpServer::reply("554 no service here"), "", "", Tcp, ServerError,
          QStringLiteral("SMTP Client error 40: SMTP Server Error (server code: 554 no service here)"), 0 },
        { "greeting 421", ScriptedSmtpServer::reply("421 busy"), "", "", Tcp, ClientError,
          QStringLiteral("SMTP Client error 50: SMTP Client Error (server code: 421 busy)"), 0 },
        { "unexpected greeting", ScriptedSmtpServer::reply("250 hello?"), "", "", Tcp, ConnectionFailError,
          QStringLiteral("SMTP Client error 20: Connection Fail (The server responded with code 250, but code 220 was "
                         "expected)"),
          0 },
        { "EHLO answered 220", ScriptedSmtpServer::reply("220 ready"), "EHLO", "220 what", Tcp, EhloResponseError,
          QStringLiteral("SMTP Client error 21: Incorrect EHLO Responce"), 1 },
        { "STARTTLS not offered", ScriptedSmtpServer::reply("220 ready"), "STARTTLS", "502 not implemented", StartTls,
          ServerError, QStringLiteral("SMTP Client error 40: SMTP Server Error (server code: 502 not implemented)"),
          2 },
        { "STARTTLS answered 250", ScriptedSmtpServer::reply("220 ready"), "STARTTLS", "250 sure", StartTls,
          StartTlsResponseError, QStringLiteral("SMTP Client error 22: Incorrect STARTTLS Responce"), 2 },
        { "authentication 334", ScriptedSmtpServer::reply("220 ready"), "AUTH", "334 more?", Tcp, AuthenticationError,
          QStringLiteral("SMTP Client error 30: Authentication Error"), 2 },
        { "sender refused", ScriptedSmtpServer::reply("220 ready"), "MAIL", "553 not you", Tcp, ServerError,
          QStringLiteral("SMTP Client error 40: SMTP Server Error (server code: 553 not you)"), 3 },
        { "sender answered 354", ScriptedSmtpServer::reply("220 ready"), "MAIL", "354 go", Tcp,
          MailSendingResponseError, QStringLiteral("SMTP Client error 60: Incorrect Mail Sending Responce"), 3 },
        { "recipient refused", ScriptedSmtpServer::reply("220 ready"), "RCPT", "550 no such user", Tcp, ServerError,
          QStringLiteral("server code: 550 no such user"), 4 },
        { "data refused", ScriptedSmtpServer::reply("220 ready"), "DATA", "250 no data", Tcp, MailSendingResponseError,
          QStringLiteral("SMTP Client error 60"), 6 },
        { "body refused", ScriptedSmtpServer::reply("220 ready"), "<END OF DATA>", "354 again", Tcp, MailBodyError,
          QStringLiteral("SMTP Client error 61: Sending Mail Body Error"), 6 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QtMessageCapture capture;
        QtMessageCapture::clear();
        // The script runs on the server's thread, so it captures its own copies by value.
        const QByteArray failingCommand = c.failingCommand;
        const QByteArray failingReply = c.failingReply;
        ScriptedSmtpServer server(c.greeting, [=](const QByteArray &line, const QList<QByteArray> &earlier) {
            // The check for an empty prefix comes first because startsWith() is true for an empty
            // one, which would answer all commands with the empty failing reply.
            if (!failingCommand.isEmpty() && line.startsWith(failingCommand))
                return ScriptedSmtpServer::reply(failingReply);
            return ScriptedSmtpServer::willingServer(line, earlier);
        });
        Client client(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("127.0.0.1"), server.port(), c.type,
                      AuthPlain);
        Message message;
        message.setSender(QStringLiteral("pacs@example.test"));
        message.addRecipient(QStringLiteral("one@example.test"));
        message.addRecipient(QStringLiteral("two@example.test"));
        EXPECT_FALSE(client.sendMail(message, kBudgetMs));
        EXPECT_EQ(client.lastError(), c.expectedError);
        EXPECT_TRUE(QtMessageCapture::all().contains(c.expectedLog)) << QtMessageCapture::all().toStdString();
        // Nothing is tried after the failing step (the second recipient included).
        QThread::msleep(100);
        EXPECT_EQ(server.commands().size(), c.expectedCommands);
    }
}

TEST(SmtpDialogueTest, AddressesThatCouldBreakTheDialogueAreRefused)
{
    ScriptedSmtpServer server(ScriptedSmtpServer::reply("220 ready"), &ScriptedSmtpServer::willingServer);
    Client client(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("127.0.0.1"), server.port(), Tcp, AuthPlain);
    Message message;
    message.setSender(QStringLiteral("pacs@example.test"));
    // Put between "RCPT TO:<" and ">", this text would form two complete commands, the second
    // naming a recipient of its own. The client must refuse it with ClientError before such a line
    // is sent.
    message.addRecipient(QStringLiteral("ris@example.test>\r\nRCPT TO:<victim@example.test"));
    EXPECT_FALSE(client.sendMail(message, kBudgetMs));
    EXPECT_EQ(client.lastError(), ClientError);
    for (const QByteArray &command : server.commands())
        EXPECT_FALSE(command.contains("victim")) << command.constData();
}

// The server accepts the connection but sends no greeting, so the wait for the first reply uses up
// the 1500 ms. The empty message does not matter, since the dialogue does not get that far.
TEST(SmtpDialogueTest, SilentServerRunsOutOfTheBudget)
{
    QtMessageCapture capture;
    QtMessageCapture::clear();
    ScriptedSmtpServer server(
        {}, [](const QByteArray &, const QList<QByteArray> &) { return ScriptedSmtpServer::Reply(); });
    Client client(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("127.0.0.1"), server.port(), Tcp, AuthPlain);
    EXPECT_FALSE(client.sendMail(Message(), 1500));
    EXPECT_EQ(client.lastError(), ResponseTimeoutError);
    EXPECT_TRUE(
        QtMessageCapture::all().contains(QStringLiteral("SMTP Client error 11: Response Timeout (no explanation)")))
        << QtMessageCapture::all().toStdString();
}

// Every step alone fits the budget; together they do not: the budget bounds
// the whole dialogue.
TEST(SmtpDialogueTest, BudgetIsSharedByEveryStep)
{
    ScriptedSmtpServer server({ { 400, "220 slow\r\n" } },
                              [](const QByteArray &line, const QList<QByteArray> &earlier) {
                                  ScriptedSmtpServer::Reply reply = ScriptedSmtpServer::willingServer(line, earlier);
                                  // Overrides the delay of the first chunk, so the scripted reply
                                  // must have at least one.
                                  reply.first().delayMs = 400;
                                  return reply;
                              });
    Client client(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("127.0.0.1"), server.port(), Tcp, AuthPlain);
    Message message;
    message.setSender(QStringLiteral("pacs@example.test"));
    message.addRecipient(QStringLiteral("ris@example.test"));
    // The greeting arrives after about 400 ms, the EHLO reply after 800, and the AUTH reply would
    // come at 1200, past the limit of 1000. A full dialogue has five commands, so fewer than five
    // shows that it was cut off.
    EXPECT_FALSE(client.sendMail(message, 1000));
    EXPECT_EQ(client.lastError(), ResponseTimeoutError);
    EXPECT_LT(server.commands().size(), 5);
}

TEST(SmtpDialogueTest, ServerClosingTheConnectionIsASocketError)
{
    // The dash after 250 promises another line, so the client is still waiting for the rest of the
    // EHLO reply when the connection ends. That must be reported as SocketError at once, not as a
    // timeout after the full budget.
    ScriptedSmtpServer server(
        ScriptedSmtpServer::reply("220 ready"),
        [](const QByteArray &, const QList<QByteArray> &) { return ScriptedSmtpServer::reply("250-half a reply"); });
    Client client(QStringLiteral("u"), QStringLiteral("p"), QStringLiteral("127.0.0.1"), server.port(), Tcp, AuthPlain);
    // The scripted peer ends the connection when its life ends.
    QThread *closer = QThread::create([&server] {
        QThread::msleep(500);
        server.requestInterruption();
    });
    closer->start();
    EXPECT_FALSE(client.connectToServer(kBudgetMs));
    EXPECT_EQ(client.lastError(), SocketError);
    // The thread uses server by reference and a running QThread must not be deleted, so it has to
    // finish before both the delete and the end of this scope.
    closer->wait();
    delete closer;
}
