#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QProcess>
#include <QProcessEnvironment>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTextStream>

#include <csignal>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// Reserves a port among all test processes of the machine (parallel ctest
// jobs, other checkouts) with a lock on a file of its own, held until the
// process ends: a port found free could otherwise be taken by another test's
// server, or picked twice by this process, before the server under test
// binds it. False when another process (or this one) holds it.
bool reservePort(int port)
{
    static const QByteArray folder = [] {
        const QByteArray path = QFile::encodeName(QDir::tempPath() + QStringLiteral("/pacs-test-ports"));
        if (::mkdir(path.constData(), 0777) == 0)
            ::chmod(path.constData(), 0777); // shared by every user's test runs
        return path;
    }();
    const QByteArray path = folder + '/' + QByteArray::number(port);
    const int fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true; // the descriptor stays open: the lock lasts as long as the process
}

bool isFree(int port)
{
    QTcpServer server;
    return server.listen(QHostAddress::AnyIPv4, quint16(port));
}

} // namespace

int TestSupport::freePort(int span)
{
    // Below the kernel's ephemeral range (32768 and up): a port handed out
    // there can be taken by any outgoing connection (a database session, a
    // curl, a storescu) before the server under test binds it; the test
    // services listen below 20000. Random, so parallel test programs rarely
    // pick the same one; when the range is crowded, every start in turn.
    constexpr int first = 20000;
    constexpr int end = 32000;
    const auto usable = [span](int port) {
        for (int offset = 0; offset < span; ++offset) {
            if (!isFree(port + offset) || !reservePort(port + offset))
                return false;
        }
        return true;
    };
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int port = first + int(QRandomGenerator::global()->bounded(end - first - span + 1));
        if (usable(port))
            return port;
    }
    for (int port = first; port + span <= end; ++port) {
        if (usable(port))
            return port;
    }
    return -1;
}

bool TestSupport::waitUntil(const std::function<bool()> &condition, int timeoutMs, int pollMs)
{
    const QDeadlineTimer deadline(qMax(0, timeoutMs));
    for (;;) {
        if (condition())
            return true;
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(unsigned(qBound<qint64>(1, pollMs, qMax<qint64>(1, deadline.remainingTime()))));
    }
}

bool TestSupport::waitUntilListening(int port, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!timer.hasExpired(timeoutMs)) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (socket.waitForConnected(1000)) {
            // Reset, not closed: a server counts a connection its client
            // only closed against the client's address until it has seen
            // the end and closed it too, which a test that fills that cap
            // at once would race with.
            const linger abortive { 1, 0 };
            ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}

TestSupport::LoopbackConnection::LoopbackConnection()
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) == 0
        && ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr *>(&address), length) == 0)
            server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    closeEnd(listener);
}

TestSupport::LoopbackConnection::~LoopbackConnection()
{
    closeEnd(server);
    closeEnd(client);
}

void TestSupport::LoopbackConnection::closeEnd(int &descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

QString TestSupport::sanitizerReport(const QString &output)
{
    // The first line of each kind of report: "==pid==ERROR: AddressSanitizer: ...",
    // "==pid==ERROR: LeakSanitizer: ..." and "file:line:column: runtime error: ...".
    static const QRegularExpression firstLine(
        QStringLiteral("(?m)^.*(==\\d+==ERROR: (AddressSanitizer|LeakSanitizer)|: runtime error: )"));
    const QRegularExpressionMatch match = firstLine.match(output);
    return match.hasMatch() ? output.mid(match.capturedStart()) : QString();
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
    // A tool that has ended already (its caller waited for it) is finished too.
    result.finished = process.waitForFinished(timeoutMs)
        || (process.state() == QProcess::NotRunning && process.error() != QProcess::FailedToStart);
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAll());
    const QString report = sanitizerReport(result.output);
    if (!report.isEmpty())
        ADD_FAILURE() << "the server's sanitizer report:\n" << qPrintable(report);
    return result;
}

TestSupport::ServerProcess::~ServerProcess()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    checkSanitizerReport();
}

void TestSupport::ServerProcess::checkSanitizerReport()
{
    if (reportChecked || !outputFile || process.state() != QProcess::NotRunning)
        return;
    reportChecked = true;
    const QString report = sanitizerReport(output());
    if (!report.isEmpty())
        ADD_FAILURE() << "the server's sanitizer report:\n" << qPrintable(report);
}

void TestSupport::ServerProcess::setEnvironmentValue(const QString &name, const QString &value)
{
    extraEnvironment.insert(name, value);
}

bool TestSupport::ServerProcess::start(const QString &runtimeDir, const QStringList &arguments)
{
    checkSanitizerReport(); // of the run before, if it ended unwatched
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(extraEnvironment);
    env.insert(QStringLiteral("PACS_RUNTIME_DIR"), runtimeDir);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Into a file, not a pipe: a pipe nobody reads while the test does other
    // work fills up and then blocks the server's every log line.
    outputFile = std::make_unique<QTemporaryFile>();
    if (!outputFile->open())
        return false;
    readOffset = 0;
    collected.clear();
    reportChecked = false;
    process.setStandardOutputFile(outputFile->fileName());
    process.start(serverBinary(), arguments);
    return process.waitForStarted();
}

bool TestSupport::ServerProcess::startWithConfiguration(const QString &folder, const QString &ini)
{
    const QString configPath = folder + QStringLiteral("/server.ini");
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate) || config.write(ini.toUtf8()) < 0)
        return false;
    config.close();
    return startOnConfiguration(folder);
}

bool TestSupport::ServerProcess::startOnConfiguration(const QString &folder)
{
    return start(folder + QStringLiteral("/run"), { QStringLiteral("-c"), folder + QStringLiteral("/server.ini") })
        && waitForOutput(QStringLiteral(" DICOM server is running in ")); // subsidiary or regional mode
}

void TestSupport::ServerProcess::collect() const
{
    if (!outputFile)
        return;
    QFile file(outputFile->fileName());
    if (!file.open(QIODevice::ReadOnly) || !file.seek(readOffset))
        return;
    const QByteArray bytes = file.readAll();
    // Only whole lines while it runs: a line being written is taken at the next look.
    const int end = process.state() == QProcess::NotRunning ? bytes.size() : bytes.lastIndexOf('\n') + 1;
    readOffset += end;
    collected += QString::fromUtf8(bytes.left(end));
}

QString TestSupport::ServerProcess::output() const
{
    collect();
    return collected;
}

bool TestSupport::ServerProcess::waitForOutput(const QString &text, int timeoutMs)
{
    const QDeadlineTimer deadline(qMax(0, timeoutMs));
    for (;;) {
        collect();
        if (collected.contains(text))
            return true;
        if (process.state() == QProcess::NotRunning) {
            collect();
            return collected.contains(text);
        }
        if (deadline.hasExpired())
            return false;
        // The wait of each turn: output comes to a file, not to a pipe.
        process.waitForFinished(int(qBound<qint64>(1, 50, deadline.remainingTime())));
    }
}

bool TestSupport::ServerProcess::terminate(int timeoutMs)
{
    // No signal without a process: pid 0 would reach the whole process group.
    if (process.state() != QProcess::NotRunning && process.processId() > 0)
        ::kill(pid_t(process.processId()), SIGTERM);
    const bool ended = process.waitForFinished(timeoutMs);
    collect();
    checkSanitizerReport();
    return ended;
}

bool TestSupport::ServerProcess::kill(int timeoutMs)
{
    if (process.state() != QProcess::NotRunning && process.processId() > 0)
        ::kill(pid_t(process.processId()), SIGKILL);
    const bool ended = process.waitForFinished(timeoutMs);
    collect();
    checkSanitizerReport();
    return ended;
}

int TestSupport::configuredNumber(const QString &ini, const QString &key)
{
    QString text = ini;
    QString name = key;
    const int slash = key.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        // Only the lines of that group: from its header to the next one.
        const QRegularExpression group(QStringLiteral("(?m)^\\[") + QRegularExpression::escape(key.left(slash))
                                       + QStringLiteral("\\]\n((?:[^\\[\n].*\n?|\n)*)"));
        text = group.match(ini).captured(1);
        name = key.mid(slash + 1);
    }
    const QRegularExpression line(QStringLiteral("(?m)^") + QRegularExpression::escape(name) + QStringLiteral("=(\\d+)$"));
    return line.match(text).captured(1).toInt();
}

QString TestSupport::withIniValue(const QString &ini, const QString &key, const QString &value)
{
    const int slash = key.indexOf(QLatin1Char('/'));
    const QString header = QLatin1Char('[') + key.left(slash) + QLatin1Char(']');
    const QString line = key.mid(slash + 1) + QLatin1Char('=') + value;
    QStringList lines = ini.split(QLatin1Char('\n'));
    const int groupStart = lines.indexOf(header);
    if (groupStart < 0)
        return ini + QLatin1Char('\n') + header + QLatin1Char('\n') + line + QLatin1Char('\n');
    int end = groupStart + 1;
    for (; end < lines.size() && !lines[end].startsWith(QLatin1Char('[')); ++end) {
        if (lines[end].startsWith(key.mid(slash + 1) + QLatin1Char('='))) {
            lines[end] = line;
            return lines.join(QLatin1Char('\n'));
        }
    }
    // After the group's last line that is not empty.
    while (end > groupStart + 1 && lines[end - 1].isEmpty())
        --end;
    lines.insert(end, line);
    return lines.join(QLatin1Char('\n'));
}

QByteArray TestSupport::logFilesText(const QString &folder)
{
    QByteArray text;
    for (const QFileInfo &file : QDir(folder).entryInfoList({ QStringLiteral("*.log") }, QDir::Files, QDir::Name)) {
        QFile log(file.absoluteFilePath());
        if (log.open(QIODevice::ReadOnly))
            text += log.readAll();
    }
    return text;
}

QString TestSupport::serverConfiguration(const QString &folder, const QString &databaseSection)
{
    QString ini;
    ini += databaseSection.isEmpty() ? QStringLiteral("[database]\nuser=pacs\npass=pacs\n") : databaseSection;
    ini += QStringLiteral("\n[web_admin]\nlogin=admin\npassword=admin\nsession_timeout=600\n");
    ini += QStringLiteral("\n[compression]\nlevel=0\ncompress_after=0\n");
    ini += QStringLiteral("\n[autoremove]\nstore_days=0\n");
    ini += QStringLiteral("\n[storage]\ndcm_temporary_folder=%1/tmp\n").arg(folder);
    ini += QStringLiteral("\n[logger]\nfiles_path=%1/logs\nlevel=DEBUG\n").arg(folder);
    ini += QStringLiteral("\n[http_server]\nport=%1\n").arg(freePort());
    ini += QStringLiteral("\n[wado]\nstudy_web_service\\enabled=true\nstudy_web_service\\port=%1\n").arg(freePort());
    ini += QStringLiteral("\n[dicom]\nae_title=PACS_TEST\ntls\\certs_path=%1/certs\n").arg(folder);
    ini += QStringLiteral("store_service\\unsecure\\enabled=true\nstore_service\\unsecure\\port=%1\n").arg(freePort());
    ini += QStringLiteral("mwl_service\\unsecure\\enabled=true\nmwl_service\\unsecure\\port=%1\n").arg(freePort());
    ini += QStringLiteral("ups_service\\unsecure\\enabled=true\nups_service\\unsecure\\port=%1\n").arg(freePort());
    ini += QStringLiteral("store_service\\secure\\port=%1\nmwl_service\\secure\\port=%2\nups_service\\secure\\port=%3\n")
               .arg(freePort())
               .arg(freePort())
               .arg(freePort());
    return ini;
}

std::unique_ptr<QProcess> TestSupport::startTool(const QString &program, const QStringList &arguments,
                                                 const QString &workingDirectory)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TCP_NODELAY"), QStringLiteral("1"));
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDirectory.isEmpty())
        process->setWorkingDirectory(workingDirectory);
    process->start(program, arguments);
    return process;
}

TestSupport::ProcessResult TestSupport::finishTool(QProcess &process, int timeoutMs)
{
    ProcessResult result;
    // A tool that has ended already (its caller waited for it) is finished too.
    result.finished = process.waitForFinished(timeoutMs)
        || (process.state() == QProcess::NotRunning && process.error() != QProcess::FailedToStart);
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // A tool may print a NUL within a long value (findscu does), which would end the text.
    result.output = QString::fromLocal8Bit(process.readAll().replace('\0', ' '));
    return result;
}

TestSupport::ProcessResult TestSupport::runTool(const QString &program, const QStringList &arguments, int timeoutMs)
{
    std::unique_ptr<QProcess> process = startTool(program, arguments);
    return finishTool(*process, timeoutMs);
}

bool TestSupport::waitForEcho(const QStringList &echoscuArguments, int timeoutMs)
{
    return waitUntil([&] { return runTool(QStringLiteral("echoscu"), echoscuArguments).succeeded(); }, timeoutMs, 100);
}

qint64 TestSupport::processMemoryBytes(qint64 pid, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

bool TestSupport::resetPeakMemory(qint64 pid)
{
    QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}
