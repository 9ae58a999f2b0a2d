#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <functional>

// A one-connection SMTP peer on its own thread whose replies are scripted,
// for the cases a real server does not produce: replies cut into segments,
// delays, wrong codes, silence. It records every command line and the data.
class ScriptedSmtpServer : public QThread
{
public:
    struct Chunk
    {
        int delayMs = 0;
        QByteArray bytes;
    };
    using Reply = QList<Chunk>;
    // Reply to one command line (without CRLF), given the lines before it;
    // "DATA" answered by 354 switches to reading the message, whose end is
    // answered by the reply to the line "<END OF DATA>".
    using Script = std::function<Reply(const QByteArray &line, const QList<QByteArray> &earlier)>;

    // With tlsFolder (holding server.crt and server.key) a STARTTLS command
    // answered by 220 is followed by the TLS handshake.
    ScriptedSmtpServer(Reply greeting, Script script, const QString &tlsFolder = {});
    ~ScriptedSmtpServer() override;

    quint16 port() const { return m_port; }
    QList<QByteArray> commands() const;
    QByteArray data() const;

    // A script answering like a willing server: 250 to EHLO, 235 to AUTH
    // PLAIN, 334 through AUTH LOGIN, 250/354 to the mail commands.
    static Reply reply(const QByteArray &line, int delayMs = 0);
    static Reply willingServer(const QByteArray &line, const QList<QByteArray> &earlier);

protected:
    void run() override;

private:
    void send(class QTcpSocket &socket, const Reply &reply);

    Reply m_greeting;
    Script m_script;
    QString m_tlsFolder;
    quint16 m_port = 0;
    QSemaphore m_listening;
    mutable QMutex m_mutex;
    QList<QByteArray> m_commands;
    QByteArray m_data;
};
