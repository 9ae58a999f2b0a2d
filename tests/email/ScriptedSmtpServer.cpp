/*
 * Plays an SMTP server for one client on its own thread, answering from a script instead of real
 * mail logic. The constructor waits until the port is open; run then takes one connection, sends
 * the greeting and hands each line to the script along with the lines before it. Commands and
 * message data are stored under a mutex, so a test can read them while the thread runs.
 */
#include "tests/email/ScriptedSmtpServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Upper limit for a whole session, so a client that never connects or never leaves cannot hold the
// thread for good.
constexpr int kLifetimeMs = 30000;

// Accepts connections as TLS-capable sockets, still unencrypted.
class TlsCapableServer : public QTcpServer
{
protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        // Overriding incomingConnection replaces the queueing of the base class; without this call
        // nextPendingConnection would not find the socket.
        addPendingConnection(socket);
    }
};

bool startServerTls(QSslSocket &socket, const QString &folder)
{
    QFile key(folder + QStringLiteral("/server.key"));
    key.open(QIODevice::ReadOnly);
    socket.setPrivateKey(QSslKey(&key, QSsl::Rsa));
    const auto certificates = QSslCertificate::fromPath(folder + QStringLiteral("/server.crt"));
    if (!certificates.isEmpty())
        socket.setLocalCertificate(certificates.first());
    socket.startServerEncryption();
    return socket.waitForEncrypted(10000);
}

} // namespace

ScriptedSmtpServer::ScriptedSmtpServer(Reply greeting, Script script, const QString &tlsFolder)
    : m_greeting(std::move(greeting)), m_script(std::move(script)), m_tlsFolder(tlsFolder)
{
    start();
    // Waits for run to release the semaphore, after which m_port is set and can be connected to.
    m_listening.acquire();
}

ScriptedSmtpServer::~ScriptedSmtpServer()
{
    // run looks at this flag between waits of 50 ms. The thread has to end before the members it
    // uses are destroyed.
    requestInterruption();
    wait();
}

QList<QByteArray> ScriptedSmtpServer::commands() const
{
    QMutexLocker lock(&m_mutex);
    return m_commands;
}

QByteArray ScriptedSmtpServer::data() const
{
    QMutexLocker lock(&m_mutex);
    return m_data;
}

ScriptedSmtpServer::Reply ScriptedSmtpServer::reply(const QByteArray &line, int delayMs)
{
    return { { delayMs, line + "\r\n" } };
}

// The order of the tests matters: after AUTH LOGIN the next two lines are credentials, which may
// look like anything, so they are recognized by the lines before them and not by their own text.
ScriptedSmtpServer::Reply ScriptedSmtpServer::willingServer(const QByteArray &line, const QList<QByteArray> &earlier)
{
    // The two answers of AUTH LOGIN: to the user name, then to the password.
    if (!earlier.isEmpty() && earlier.last() == "AUTH LOGIN")
        return reply("334 UGFzc3dvcmQ6");
    if (earlier.size() >= 2 && earlier.at(earlier.size() - 2) == "AUTH LOGIN")
        return reply("235 2.7.0 Authentication successful");
    if (line.startsWith("EHLO"))
        return reply("250-scripted\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN");
    if (line == "STARTTLS")
        return reply("220 Ready to start TLS");
    if (line.startsWith("AUTH PLAIN"))
        return reply("235 2.7.0 Authentication successful");
    if (line == "AUTH LOGIN")
        return reply("334 VXNlcm5hbWU6");
    if (line.startsWith("MAIL") || line.startsWith("RCPT"))
        return reply("250 OK");
    if (line == "DATA")
        return reply("354 End data with <CR><LF>.<CR><LF>");
    if (line == "<END OF DATA>")
        return reply("250 Queued");
    return reply("500 Unknown command");
}

void ScriptedSmtpServer::send(QTcpSocket &socket, const Reply &reply)
{
    // A reply may consist of several delayed chunks, which lets a script deliver one line in
    // pieces.
    for (const Chunk &chunk : reply) {
        if (chunk.delayMs > 0)
            msleep(chunk.delayMs);
        socket.write(chunk.bytes);
        socket.flush();
        socket.waitForBytesWritten(1000);
    }
}

void ScriptedSmtpServer::run()
{
    TlsCapableServer server;
    server.listen(QHostAddress::LocalHost, 0);
    m_port = server.serverPort();
    m_listening.release();

    const QDeadlineTimer deadline(kLifetimeMs);
    while (!server.hasPendingConnections() && !isInterruptionRequested() && !deadline.hasExpired())
        server.waitForNewConnection(50);
    auto *socket = qobject_cast<QSslSocket *>(server.nextPendingConnection());
    if (!socket)
        return;
    send(*socket, m_greeting);

    QByteArray buffer;
    bool inData = false;
    while (!isInterruptionRequested() && !deadline.hasExpired() && socket->state() == QAbstractSocket::ConnectedState) {
        if (!socket->waitForReadyRead(50) && socket->bytesAvailable() == 0)
            continue;
        buffer += socket->readAll();
        // One read may bring several commands or only part of one, so complete lines are used up
        // and the rest waits for more bytes.
        for (;;) {
            if (inData) {
                const int end = buffer.indexOf("\r\n.\r\n");
                if (end < 0)
                    break;
                {
                    QMutexLocker lock(&m_mutex);
                    // Keeps the line end before the final dot: for "Hi\r\n.\r\n" end is 2, the
                    // stored data is "Hi\r\n" and all 7 bytes leave the buffer.
                    m_data = buffer.left(end + 2);
                }
                buffer.remove(0, end + 5);
                inData = false;
                // Called outside the block above, because commands locks the same mutex. The
                // made-up line is not added to the list.
                send(*socket, m_script("<END OF DATA>", commands()));
                continue;
            }
            const int end = buffer.indexOf("\r\n");
            if (end < 0)
                break;
            const QByteArray line = buffer.left(end);
            buffer.remove(0, end + 2);
            // Copied before the line is appended, so the script sees only what came earlier.
            const QList<QByteArray> earlier = commands();
            {
                QMutexLocker lock(&m_mutex);
                m_commands << line;
            }
            const Reply answer = m_script(line, earlier);
            send(*socket, answer);
            // The script decides whether the state changes: a refused DATA or STARTTLS leaves the
            // server reading commands.
            const bool accepted = !answer.isEmpty() && answer.first().bytes.startsWith(line == "DATA" ? "354" : "220");
            if (line == "DATA" && accepted)
                inData = true;
            if (line == "STARTTLS" && accepted && !m_tlsFolder.isEmpty()) {
                // Plain text that arrived behind STARTTLS must not be read as commands of the
                // encrypted session.
                buffer.clear();
                if (!startServerTls(*socket, m_tlsFolder))
                    break;
            }
        }
    }
    delete socket;
}
