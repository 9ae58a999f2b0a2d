#pragma once

#include <QProcess>
#include <QTemporaryFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace TestSupport {

// Path of the built server binary.
QString serverBinary();
// Root of the source tree (schema scripts, sample data).
QString sourceDir();

// Reads a variable from the environment, else from the test-services env file
// (PACS_TEST_SERVICES_DIR or /tmp/pacs-test-services, file "env").
QString serviceSetting(const QString &name);

// A free TCP port (bound and released) of 20000-31999, below the kernel's
// ephemeral range, kept from every other test process while this one runs;
// with a span, that many free ports from it on. -1 when none is free.
int freePort(int span = 1);
// Waits for what another thread or process does: true as soon as the
// condition holds, false when it still does not once timeoutMs have passed
// by the clock. Between two looks the calling thread's events are processed
// (queued calls, timers, process and socket notices) and it sleeps pollMs:
// processing events alone returns at once when there are none, so a wait
// must never count its turns as time.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 30000, int pollMs = 10);
// Waits until a connection to 127.0.0.1:port succeeds (the probe is reset, so
// that it holds no slot of its address); false after timeoutMs.
bool waitUntilListening(int port, int timeoutMs = 30000);

// A TCP connection over loopback in plain descriptors: the accepted end, as
// a server holds it, and the client's end; each closed when it goes unless
// closed (or handed over, set to -1) before.
struct LoopbackConnection
{
    LoopbackConnection();
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection &) = delete;
    LoopbackConnection &operator=(const LoopbackConnection &) = delete;
    bool isValid() const { return server >= 0 && client >= 0; }
    // Closes the descriptor, if open, and sets it to -1.
    static void closeEnd(int &descriptor);

    int server = -1;
    int client = -1;
};

struct ProcessResult
{
    int exitCode = -1;
    bool finished = false;
    QString output;

    bool succeeded() const { return finished && exitCode == 0; }
};

// A complete server configuration with every mandatory key, all files under
// folder and every port free; databaseSection is the INI text of [database]
// (empty: a placeholder that start-up cannot use).
QString serverConfiguration(const QString &folder, const QString &databaseSection = {});
// The number a configuration text gives to the key as written in the file
// (e.g. "store_service\\unsecure\\port"), or to the key of one group only
// ("http_server/port"); 0 when absent.
int configuredNumber(const QString &ini, const QString &key);
// The configuration text with the key of a group ("http_server/port",
// "dicom/store_service\\unsecure\\port") set to the value: its line
// replaced, or added to the group (the group added when missing).
QString withIniValue(const QString &ini, const QString &key, const QString &value);
// The text of every log file ("*.log") in the folder, oldest first.
QByteArray logFilesText(const QString &folder);

// The first report of AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer in a process's output, from its first line to
// the end of the output; empty when there is none.
QString sanitizerReport(const QString &output);

// Runs the server binary with the given arguments and environment additions;
// a sanitizer report in its output fails the running test.
ProcessResult runServer(const QStringList &arguments, const QStringList &extraEnvironment = {},
                        int timeoutMs = 60000);

// The server binary running in the background for a test: its instance
// socket in a runtime folder of the test's own, its output and errors merged
// and collected while the test waits for lines. Killed when still running at
// the end. A sanitizer report in the output of a run that has ended fails the
// running test, whether or not the test looks at the exit code.
class ServerProcess
{
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // A variable in the environment of the runs started after (e.g.
    // PACS_FAULT_POINT, core/PausePoints).
    void setEnvironmentValue(const QString &name, const QString &value);

    bool start(const QString &runtimeDir, const QStringList &arguments);
    // Writes the configuration to folder/server.ini, starts the server on it
    // with folder/run as its runtime folder and waits for its mode line
    // ("running in subsidiary mode now", or regional), after which it starts
    // its services.
    bool startWithConfiguration(const QString &folder, const QString &ini);
    // The same on folder/server.ini as it stands: written before, and perhaps
    // changed since by a server that ran on it.
    bool startOnConfiguration(const QString &folder);
    // Collects output until it contains the text; false when the server
    // ended or the time ran out first.
    bool waitForOutput(const QString &text, int timeoutMs = 60000);
    // Asks the server to stop (SIGTERM) and collects the rest of its output;
    // false when it did not end in time.
    bool terminate(int timeoutMs = 30000);
    // Kills the server at once (SIGKILL, as a crash or a power cut would end
    // it) and waits for it; false when it did not end in time.
    bool kill(int timeoutMs = 30000);

    QString output() const;
    int exitCode() const { return process.exitCode(); }
    bool isRunning() const { return process.state() != QProcess::NotRunning; }
    qint64 processId() const { return process.processId(); }

private:
    // Adds the whole lines written to the output file since the last look.
    void collect() const;
    // Once per run, after it ended: fails the test on a sanitizer report.
    void checkSanitizerReport();

    QProcess process;
    QProcessEnvironment extraEnvironment;
    std::unique_ptr<QTemporaryFile> outputFile;
    mutable qint64 readOffset = 0;
    mutable QString collected;
    bool reportChecked = false;
};

// Starts a command-line tool (a DCMTK peer such as echoscu or storescu,
// openssl) with its output and errors merged and TCP_NODELAY=1 in its
// environment, which DCMTK honours: without it small PDUs wait for delayed
// acknowledgements and loopback transfers crawl.
std::unique_ptr<QProcess> startTool(const QString &program, const QStringList &arguments,
                                    const QString &workingDirectory = {});
// Waits for a started tool (killed after the time) and collects its output.
ProcessResult finishTool(QProcess &process, int timeoutMs = 120000);
ProcessResult runTool(const QString &program, const QStringList &arguments, int timeoutMs = 120000);
// Runs echoscu with the arguments until it succeeds (a server's listeners
// come up after its start line); false when it still fails after timeoutMs.
bool waitForEcho(const QStringList &echoscuArguments, int timeoutMs = 30000);

// A memory figure of a running process from /proc/<pid>/status ("VmRSS",
// "VmHWM") in bytes; -1 when unreadable.
qint64 processMemoryBytes(qint64 pid, const QByteArray &field);
// Starts the process's peak resident size (VmHWM) again from its present one;
// false when the process's clear_refs cannot be written.
bool resetPeakMemory(qint64 pid);

// AddressSanitizer keeps freed memory in quarantine: resident figures then
// say nothing about the code under test (in the test program or in the
// server it runs: one build makes both).
constexpr bool sanitizerHoldsFreedMemory()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace TestSupport
