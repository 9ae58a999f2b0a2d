#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>

class QSslSocket;
class QTcpSocket;

namespace Email {

class Message;

// How the client reaches the server: plain TCP, TLS from the first byte, or
// plain TCP upgraded with STARTTLS. Names "TCP", "SSL", "TLS".
enum ConnectionType : quint8 { Tcp = 0, Ssl = 1, StartTls = 2 };

// 1 = AUTH LOGIN; any other value = AUTH PLAIN.
enum AuthMethod : quint8 { AuthLogin = 1, AuthPlain = 2 };

// Codes of the first error a client recorded.
enum ClientErrorCode : int {
    NoError = 0,
    ConnectionTimeoutError = 10,
    ResponseTimeoutError = 11,
    ConnectionFailError = 20,
    EhloResponseError = 21,
    StartTlsResponseError = 22,
    EncryptedSocketError = 23,
    AuthenticationError = 30,
    ServerError = 40,
    ClientError = 50,
    MailSendingResponseError = 60,
    MailBodyError = 61,
    SocketError = 80
};

QString connectionTypeName(int type);
// "SSL" -> 1, "TLS" -> 2, anything else 0; letter case ignored.
quint8 connectionTypeFromName(const QString &name);
// The text of an error code; "No Error" for unknown codes.
QString clientErrorText(int code);

// The system's SMTP client: one server, one e-mail, synchronous on the calling
// thread and bounded by a time budget per operation. A client is used for one
// e-mail and then discarded; it never writes the user name or password to
// the log.
class Client : public QObject
{
    Q_OBJECT
public:
    enum State { NotConnected = 0, Connected = 1, LoggedIn = 2 };

    Client(const QString &user, const QString &password, const QString &host, quint16 port, quint8 connectionType,
           quint8 authMethod, QObject *parent = nullptr);
    ~Client() override;

    // Connects, reads the greeting, sends EHLO (and STARTTLS for type 2).
    bool connectToServer(int timeoutMs);
    // AUTH LOGIN or AUTH PLAIN; connects first when needed.
    bool login(int timeoutMs);
    // Sends one message; connects and logs in first when needed. The whole
    // dialogue is bounded by timeoutMs.
    bool sendMail(const Message &message, int timeoutMs);
    // Reads one complete reply (every line of a multi-line reply) and
    // returns its code, or -1 when none came in time or the socket closed.
    int waitForResponse(int timeoutMs);

    int lastError() const { return m_lastError; }
    int state() const { return m_state; }
    QString lastReply() const { return m_lastReply; }

public slots:
    void tcpSocketError(QAbstractSocket::SocketError error);
    void sslSocketError(const QList<QSslError> &errors);

private:
    class Budget;

    void recordError(int code, const QString &detail, bool always = false);
    void sendCommand(const QByteArray &command);
    // Waits for a reply and checks its code; records errorCode otherwise.
    bool expectReply(int expected, int errorCode, const Budget &budget);
    bool waitConnected(const Budget &budget);
    bool startTls(const Budget &budget);
    bool writeAll(const QByteArray &bytes, const Budget &budget);
    bool takeReply(int &code);
    static bool isAcceptableAddress(const QString &address);

    QString m_user;
    QString m_password;
    QString m_host;
    quint16 m_port;
    quint8 m_connectionType;
    quint8 m_authMethod;
    QTcpSocket *m_socket = nullptr; // a QSslSocket for types 1 and 2; owned
    QSslSocket *m_sslSocket = nullptr;
    QByteArray m_buffer; // received bytes not yet taken as a reply
    QString m_lastReply;
    int m_lastError = NoError;
    int m_state = NotConnected;
};

// The SMTP data for a message: line breaks as CRLF and every line that
// begins with "." doubled, so the data cannot end early.
QByteArray smtpTransparentData(const QByteArray &data);

} // namespace Email
