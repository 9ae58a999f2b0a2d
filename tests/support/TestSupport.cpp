#include "tests/support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTextStream>

QString TestSupport::serverBinary()
{
    return QStringLiteral(PACS_SERVER_BINARY);
}

QString TestSupport::sourceDir()
{
    return QStringLiteral(PACS_SOURCE_DIR);
}

QString TestSupport::serviceSetting(const QString &name)
{
    const QString fromEnvironment = qEnvironmentVariable(name.toLatin1().constData());
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    QString dir = qEnvironmentVariable("PACS_TEST_SERVICES_DIR");
    if (dir.isEmpty())
        dir = QStringLiteral("/tmp/pacs-test-services");
    QFile file(dir + QStringLiteral("/env"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    const QString prefix = QStringLiteral("export ") + name + QLatin1Char('=');
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(prefix)) {
            QString value = line.mid(prefix.size());
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

int TestSupport::freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return -1;
    const int port = server.serverPort();
    server.close();
    return port;
}

TestSupport::ProcessResult TestSupport::runServer(const QStringList &arguments, const QStringList &extraEnvironment,
                                                  int timeoutMs)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &entry : extraEnvironment) {
        const int eq = entry.indexOf(QLatin1Char('='));
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(serverBinary(), arguments);
    ProcessResult result;
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAll());
    return result;
}
