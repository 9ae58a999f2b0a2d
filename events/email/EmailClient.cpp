/*
 * Speaks the client side of SMTP over a blocking Qt socket: connect and greet, switch to TLS where
 * asked, log in, send a mail. An operation runs the earlier stages still due itself, so sendMail()
 * may call login() and that connectToServer(), each with what is left of the caller's time budget.
 * Replies pass from the socket through m_buffer to takeReply(), and expectReply() compares their
 * code before the dialogue goes on. m_state holds the stage reached and m_lastError the failure on
 * record.
 */
#include "events/email/EmailClient.h"

#include "core/HeaderMap.h"
#include "events/email/EmailMessage.h"

#include <QDebug>
#include <QSslSocket>
#include <QTcpSocket>

namespace Email {

// The time left of one operation's budget.
class Client::Budget
{
public:
    explicit Budget(int timeoutMs) : m_timeoutMs(timeoutMs) { m_timer.start(); }
    // Clamped at 0 because Qt's waits read -1 as no limit: a 5000 ms budget asked after 5001 ms
    // would otherwise wait without end.
    int remaining() const { return int(qMax<qint64>(0, m_timeoutMs - m_timer.elapsed())); }
    qint64 elapsed() const { return m_timer.elapsed(); }

private:
    QElapsedTimer m_timer;
    int m_timeoutMs;
};

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

void logOutcome(const QString &introduction, bool success, qint64 elapsedMs)
{
    qDebug().noquote() << introduction
                       << (success ? QStringLiteral("Done (%1 mc)").arg(elapsedMs) : QStringLiteral("Error"));
}

} // namespace

QString connectionTypeName(int type)
{
    switch (type) {
    case Tcp:
        return QStringLiteral("TCP");
    case Ssl:
        return QStringLiteral("SSL");
    case StartTls:
        return QStringLiteral("TLS");
    default:
        return {};
    }
}

// Any other name, an empty one included, means plain TCP without encryption.
quint8 connectionTypeFromName(const QString &name)
{
    if (name.compare(QLatin1String("SSL"), Qt::CaseInsensitive) == 0)
        return Ssl;
    if (name.compare(QLatin1String("TLS"), Qt::CaseInsensitive) == 0)
        return StartTls;
    return Tcp;
}

QString clientErrorText(int code)
{
    switch (code) {
    case ConnectionTimeoutError:
        return QStringLiteral("Connection Timeout");
    case ResponseTimeoutError:
        return QStringLiteral("Response Timeout");
    case ConnectionFailError:
        return QStringLiteral("Connection Fail");
    case EhloResponseError:
        return QStringLiteral("Incorrect EHLO Responce");
    case StartTlsResponseError:
        return QStringLiteral("Incorrect STARTTLS Responce");
    case EncryptedSocketError:
        return QStringLiteral("Encrypted Soket Error");
    case AuthenticationError:
        return QStringLiteral("Authentication Error");
    case ServerError:
        return QStringLiteral("SMTP Server Error");
    case ClientError:
        return QStringLiteral("SMTP Client Error");
    case MailSendingResponseError:
        return QStringLiteral("Incorrect Mail Sending Responce");
    case MailBodyError:
        return QStringLiteral("Sending Mail Body Error");
    case SocketError:
        return QStringLiteral("Socket Error");
    default:
        return QStringLiteral("No Error");
    }
}

// Prepares a mail for the DATA phase, where a line holding a single dot ends the text: a dot at a
// line start is doubled, and a lone CR or LF becomes CRLF. For example, "a\n.b" turns into
// "a\r\n..b". A last line without a break stays so; sendMail() closes it.
QByteArray smtpTransparentData(const QByteArray &data)
{
    QByteArray out;
    out.reserve(data.size() + data.size() / 32);
    bool lineStart = true;
    for (int i = 0; i < data.size(); ++i) {
        const char c = data.at(i);
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            // Skips the LF of a CRLF pair, which would otherwise count as a second line break.
            if (c == '\r' && i + 1 < data.size() && data.at(i + 1) == '\n')
                ++i;
            lineStart = true;
            continue;
        }
        if (lineStart && c == '.')
            out += '.';
        out += c;
        lineStart = false;
    }
    return out;
}

Client::Client(const QString &user, const QString &password, const QString &host, quint16 port, quint8 connectionType,
               quint8 authMethod, QObject *parent)
    : QObject(parent), m_user(user), m_password(password), m_host(host), m_port(port), m_connectionType(connectionType),
      m_authMethod(authMethod)
{
    // In both TLS modes the two pointers name one socket, so reads and writes go through m_socket
    // before and after a handshake. As a child of the client, the socket is deleted with it.
    if (connectionType == Ssl || connectionType == StartTls) {
        m_sslSocket = new QSslSocket(this);
        m_socket = m_sslSocket;
        connect(m_sslSocket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
                &Client::sslSocketError);
    } else {
        m_socket = new QTcpSocket(this);
    }
    // Also for the TLS socket, so a refused or dropped connection is named.
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &Client::tcpSocketError);
}

Client::~Client() = default;

// Unless always is set, the first error stands. A 535 answer to the password is stored as
// ServerError by waitForResponse(), so the AuthenticationError that expectReply() reports next is
// dropped.
void Client::recordError(int code, const QString &detail, bool always)
{
    if (code == NoError || (!always && m_lastError != NoError))
        return;
    m_lastError = code;
    // The two texts go into one arg() call, so that a % sequence in the server's words is not
    // taken for a place marker.
    qWarning().noquote() << QStringLiteral("SMTP Client error %1: %2 (%3)")
                                .arg(code)
                                .arg(clientErrorText(code),
                                     detail.isEmpty() ? QStringLiteral("no explanation") : detail);
}

void Client::tcpSocketError(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::SocketTimeoutError)
        return; // the waits report their own time-outs
    recordError(SocketError, m_socket->errorString(), true);
}

// Only records the errors; as ignoreSslErrors() is not called here, Qt lets the handshake fail.
void Client::sslSocketError(const QList<QSslError> &errors)
{
    QStringList texts;
    for (const QSslError &error : errors)
        texts << error.errorString();
    recordError(SocketError, texts.join(QStringLiteral("; ")), true);
}

// Adds the line end itself, so a command must not contain one, apart from the end of the mail text
// in sendMail(). A failed write shows up when the reply is awaited.
void Client::sendCommand(const QByteArray &command)
{
    m_socket->flush();
    m_socket->write(command + "\r\n");
    m_socket->flush();
}

// Takes one complete reply off m_buffer and leaves what follows it. "250-SIZE" and "250 OK" form
// one reply, as a hyphen after the code announces another line. With only the first line there, it
// returns false with the buffer untouched, and the next call parses from the start again.
bool Client::takeReply(int &code)
{
    QList<QByteArray> lines;
    int position = 0;
    for (int end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n', position)) {
        QByteArray line = m_buffer.mid(position, end - position);
        position = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) {
            lines.clear(); // not a reply line: discarded
            continue;
        }
        lines << line;
        if (line.size() == 3 || line.at(3) != '-') { // the last line of the reply
            m_buffer.remove(0, position);
            m_lastReply = QString::fromUtf8(lines.join('\n'));
            code = line.left(3).toInt();
            return true;
        }
    }
    return false;
}

// Returns the reply code, or -1 when the connection is gone or time is up. Buffered data is looked
// at before the clock and the socket state, so a reply already received counts even after the
// server has hung up.
int Client::waitForResponse(int timeoutMs)
{
    const Budget budget(timeoutMs);
    for (;;) {
        if (m_socket->bytesAvailable() > 0)
            m_buffer += m_socket->readAll();
        int code = -1;
        if (takeReply(code)) {
            const QString detail = QStringLiteral("server code: %1").arg(m_lastReply.trimmed());
            if (Http::statusClass(code) == 5)
                recordError(ServerError, detail, true);
            else if (Http::statusClass(code) == 4)
                recordError(ClientError, detail, true);
            return code;
        }
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            // The socket's own signal may have recorded this already, with a more exact text.
            if (m_lastError != SocketError)
                recordError(SocketError, {}, true);
            return -1;
        }
        const int remaining = budget.remaining();
        if (remaining <= 0 || !m_socket->waitForReadyRead(remaining)) {
            if (m_socket->bytesAvailable() > 0 || m_socket->state() != QAbstractSocket::ConnectedState)
                continue; // read what came, or report the closed socket
            recordError(ResponseTimeoutError, {});
            return -1;
        }
    }
}

// errorCode is kept only when no error is on record: an unexpected 250 leads to it, while a 4xx or
// 5xx reply, a time-out or a closed socket has already been recorded by waitForResponse().
bool Client::expectReply(int expected, int errorCode, const Budget &budget)
{
    const int code = waitForResponse(budget.remaining());
    if (code == expected)
        return true;
    recordError(errorCode,
                QStringLiteral("The server responded with code %1, but code %2 was expected").arg(code).arg(expected));
    return false;
}

bool Client::waitConnected(const Budget &budget)
{
    const int remaining = budget.remaining();
    if (remaining > 0 && m_socket->waitForConnected(remaining))
        return true;
    if (m_lastError == NoError && m_socket->state() != QAbstractSocket::UnconnectedState)
        recordError(ConnectionTimeoutError, QStringLiteral("no connection within the time limit"));
    else if (m_lastError == NoError)
        recordError(SocketError, m_socket->errorString(), true);
    // Resets the socket, so that a later attempt can connect again.
    m_socket->abort();
    return false;
}

bool Client::startTls(const Budget &budget)
{
    // Nothing received before the handshake may be taken as a reply (RFC 3207).
    m_buffer.clear();
    m_socket->readAll();
    const int remaining = budget.remaining();
    if (remaining <= 0) {
        recordError(EncryptedSocketError, {});
        return false;
    }
    m_sslSocket->startClientEncryption();
    if (!m_sslSocket->waitForEncrypted(remaining)) {
        recordError(EncryptedSocketError, {});
        return false;
    }
    return true;
}

bool Client::connectToServer(int timeoutMs)
{
    const Budget budget(timeoutMs);
    const QString introduction
        = QStringLiteral("SMTP Client is connecting to the server (host: '%1', port: %2, type of connection: %3):")
              .arg(m_host)
              .arg(m_port)
              .arg(connectionTypeName(m_connectionType));
    // The lambda gathers the early returns, so that each outcome reaches the state change and the
    // log line below.
    const bool success = [&] {
        if (m_sslSocket && !QSslSocket::supportsSsl()) {
            recordError(EncryptedSocketError, QStringLiteral("TLS is not available"));
            return false;
        }
        m_buffer.clear();
        if (m_connectionType == Ssl)
            m_sslSocket->connectToHostEncrypted(m_host, m_port);
        else
            m_socket->connectToHost(m_host, m_port);
        // The server speaks first: 220 is its greeting, and the dialogue waits for it before
        // sending.
        if (!waitConnected(budget) || !expectReply(220, ConnectionFailError, budget))
            return false;
        sendCommand("EHLO localhost");
        if (!expectReply(250, EhloResponseError, budget))
            return false;
        if (m_connectionType == StartTls) {
            sendCommand("STARTTLS");
            if (!expectReply(220, StartTlsResponseError, budget) || !startTls(budget))
                return false;
            // The handshake resets the SMTP session, so EHLO has to be repeated.
            sendCommand("EHLO localhost");
            if (!expectReply(250, EncryptedSocketError, budget))
                return false;
        }
        return true;
    }();
    if (success)
        m_state = Connected;
    logOutcome(introduction, success, budget.elapsed());
    return success;
}

bool Client::login(int timeoutMs)
{
    const Budget budget(timeoutMs);
    const bool success = [&] {
        if (m_state == NotConnected && !connectToServer(budget.remaining()))
            return false;
        // The server asks twice with 334, for the user and then the password, each sent as Base64.
        // The reply to the password is checked by the shared return below.
        if (m_authMethod == AuthLogin) {
            sendCommand("AUTH LOGIN");
            if (!expectReply(334, AuthenticationError, budget))
                return false;
            sendCommand(m_user.toUtf8().toBase64());
            if (!expectReply(334, AuthenticationError, budget))
                return false;
            sendCommand(m_password.toUtf8().toBase64());
        } else {
            // PLAIN sends an empty authorization identity, the user and the password, split by NUL
            // bytes. User "a" with password "b" gives 00 61 00 62, sent as AGEAYg==.
            const QByteArray credentials = '\0' + m_user.toUtf8() + '\0' + m_password.toUtf8();
            sendCommand("AUTH PLAIN " + credentials.toBase64());
        }
        return expectReply(235, AuthenticationError, budget);
    }();
    if (success)
        m_state = LoggedIn;
    logOutcome(QStringLiteral("SMTP Client is log in to the server:"), success, budget.elapsed());
    return success;
}

// Code units above 0xff are refused because the commands are built with toLatin1(), which cannot
// carry them: 0xe9 passes, 0x141 does not. An empty address passes and yields "MAIL FROM:<>".
bool Client::isAcceptableAddress(const QString &address)
{
    // Anything that could end the command line or the angle brackets early.
    for (const QChar c : address) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.unicode() > 0xff || c == QLatin1Char('<')
            || c == QLatin1Char('>'))
            return false;
    }
    return true;
}

bool Client::sendMail(const Message &message, int timeoutMs)
{
    const Budget budget(timeoutMs);
    const bool success = [&] {
        const QList<EmailAddress> recipients = message.allRecipients();
        // Checked first, so an unusable address stops the mail before a connection is made.
        const bool acceptable = isAcceptableAddress(message.sender().address)
            && std::all_of(recipients.begin(), recipients.end(),
                           [](const EmailAddress &recipient) { return isAcceptableAddress(recipient.address); });
        if (!acceptable) {
            recordError(ClientError, QStringLiteral("an address holds characters that cannot be sent"));
            return false;
        }
        // A client already logged in goes straight on, so several mails can share one connection.
        if (m_state < LoggedIn && !login(budget.remaining()))
            return false;
        sendCommand("MAIL FROM:<" + message.sender().address.toLatin1() + '>');
        if (!expectReply(250, MailSendingResponseError, budget))
            return false;
        // One refused recipient ends the whole mail before its text is sent.
        for (const EmailAddress &recipient : recipients) {
            sendCommand("RCPT TO:<" + recipient.address.toLatin1() + '>');
            if (!expectReply(250, MailSendingResponseError, budget))
                return false;
        }
        sendCommand("DATA");
        if (!expectReply(354, MailSendingResponseError, budget))
            return false;
        if (!writeAll(smtpTransparentData(message.toBytes()), budget)) {
            recordError(MailBodyError, QStringLiteral("the message could not be written in time"));
            return false;
        }
        // With the line end that sendCommand() adds, this gives CRLF, dot, CRLF. The leading CRLF
        // closes a last line without a break, so the dot stands alone on its line.
        sendCommand("\r\n.");
        return expectReply(250, MailBodyError, budget);
    }();
    logOutcome(QStringLiteral("SMTP Client is sending an email:"), success, budget.elapsed());
    return success;
}

// write() only fills the socket's buffer, so the loop waits until it has drained. False means that
// time ran out or the socket failed.
bool Client::writeAll(const QByteArray &bytes, const Budget &budget)
{
    m_socket->write(bytes);
    while (m_socket->bytesToWrite() > 0) {
        const int remaining = budget.remaining();
        if (remaining <= 0 || !m_socket->waitForBytesWritten(remaining))
            return false;
    }
    return true;
}

} // namespace Email
