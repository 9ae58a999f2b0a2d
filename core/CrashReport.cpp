/*
 * Turns a fatal signal into a short text report. install() does beforehand what the handler should
 * not do itself: it copies the fixed path, makes the first backtrace() call and sets up an
 * alternate stack, then registers the handler. On a crash, onFatalSignal lets one thread into
 * writeReport, which writes header, backtrace and end line to the file and its progress to
 * standard output; after that the default action ends the process. The paths sit in plain char
 * arrays, so the handler reads them without allocating.
 */
#include "core/CrashReport.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

std::atomic_flag gWritten = ATOMIC_FLAG_INIT;
// Set once writeReport returns, even if it could not open the file, so waiting threads are
// released either way.
std::atomic<bool> gReportDone{false};
// A fixed path (PACS_CRASH_REPORT) or the folder the report is named in.
char gFixedPath[4096] = "";
char gFolder[4096] = ".";
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Text building that is safe inside a signal handler: no allocation, no
// locale, no stdio.
class SignalSafeText
{
public:
    // Text that does not fit is dropped silently. One byte is kept for the terminator, and null
    // adds nothing.
    SignalSafeText &operator<<(const char *text)
    {
        while (text && *text && length + 1 < sizeof buffer)
            buffer[length++] = *text++;
        buffer[length] = '\0';
        return *this;
    }
    SignalSafeText &operator<<(long long number)
    {
        char digits[24];
        int count = 0;
        // Negating in unsigned arithmetic also covers the smallest long long, whose positive
        // counterpart does not fit the signed type.
        unsigned long long rest = number < 0 ? 0ULL - static_cast<unsigned long long>(number) : number;
        // Digits come out lowest first and are copied back in reverse: 407 is collected as 7, 0,
        // 4. The body runs once even for 0, which gives "0".
        do {
            digits[count++] = char('0' + rest % 10);
            rest /= 10;
        } while (rest > 0);
        if (number < 0)
            *this << "-";
        while (count > 0 && length + 1 < sizeof buffer)
            buffer[length++] = digits[--count];
        buffer[length] = '\0';
        return *this;
    }
    SignalSafeText &hex(unsigned long long number)
    {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[number % 16];
            number /= 16;
        } while (number > 0);
        *this << "0x";
        while (count > 0 && length + 1 < sizeof buffer)
            buffer[length++] = digits[--count];
        buffer[length] = '\0';
        return *this;
    }
    const char *text() const { return buffer; }
    size_t size() const { return length; }

private:
    // Large enough for a full 4095-byte folder plus the file name that openReport appends.
    char buffer[4400] = "";
    size_t length = 0;
};

void say(const char *text)
{
    ssize_t n = ::write(STDOUT_FILENO, text, std::strlen(text));
    (void)n;
}

const char *signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // A signal may interrupt the call before any byte is written, so it is tried again; after
        // a short write the loop goes on with the rest.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

int openReport()
{
    SignalSafeText path;
    if (gFixedPath[0] != '\0')
        path << gFixedPath;
    else
        path << gFolder << "/crash_" << static_cast<long long>(::time(nullptr)) << "_"
             << static_cast<long long>(::getpid()) << ".dmp";
    // O_TRUNC replaces an earlier report at the same path, and mode 0600 gives access to the owner
    // alone.
    return ::open(path.text(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void writeReport(int signalNumber, const siginfo_t *info)
{
    say("exception\n");
    const int fd = openReport();
    if (fd < 0) {
        SignalSafeText line;
        line << "can't create dump file. Error code " << static_cast<long long>(errno & 0xFFFF) << "\n";
        say(line.text());
        return;
    }
    say("writing dump...\n");
    char threadName[17] = "";
    ::prctl(PR_GET_NAME, threadName, 0, 0, 0);
    SignalSafeText header;
    header << "signal " << static_cast<long long>(signalNumber) << " (" << signalName(signalNumber) << ")";
    // For a memory fault si_addr is the address whose access failed; a null pointer shows as 0x0.
    if (info && (signalNumber == SIGSEGV || signalNumber == SIGBUS))
        (header << " at address ").hex(reinterpret_cast<uintptr_t>(info->si_addr));
    header << " in process " << static_cast<long long>(::getpid()) << ", thread "
           << static_cast<long long>(::gettid()) << " \"" << threadName << "\"\n"
           << "time " << static_cast<long long>(::time(nullptr)) << " (seconds since the epoch)\nbacktrace:\n";
    // The head goes out first and alone: whatever happens later, the report
    // says what struck where.
    bool ok = writeAll(fd, header.text(), header.size());
    ::fsync(fd);
    void *frames[128];
    // Keeps the innermost 128 frames at most. backtrace_symbols_fd writes straight to the
    // descriptor, whereas backtrace_symbols would allocate.
    const int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);
    // The 14 bytes include the newline. writeAll stands before "&& ok" so that the end line is
    // attempted even when the header failed.
    ok = writeAll(fd, "end of report\n", 14) && ok;
    if (ok && ::fsync(fd) == 0) {
        say("done\n");
    } else {
        SignalSafeText line;
        line << "failed(code=" << static_cast<long long>(errno & 0xFFFF) << ")\n";
        say(line.text());
    }
    ::close(fd);
}

extern "C" void onFatalSignal(int signalNumber, siginfo_t *info, void *)
{
    // Only the first crashing thread writes; a second one waits for that report.
    if (!gWritten.test_and_set()) {
        writeReport(signalNumber, info);
        gReportDone = true;
    } else {
        // 1000 pauses of 10 ms: a waiting thread gives up after about ten seconds, so a stuck
        // report cannot hold it forever.
        const struct timespec pause = {0, 10 * 1000 * 1000};
        for (int i = 0; i < 1000 && !gReportDone; ++i)
            ::nanosleep(&pause, nullptr);
    }
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

void copyPath(char (&target)[4096], const QByteArray &path)
{
    // strncpy adds no terminator when the path fills the space, so the last byte is set by hand;
    // longer paths are cut to 4095 bytes.
    std::strncpy(target, path.constData(), sizeof target - 1);
    target[sizeof target - 1] = '\0';
}

} // namespace

void CrashReport::install()
{
    if (const char *configured = std::getenv("PACS_CRASH_REPORT"); configured && *configured)
        copyPath(gFixedPath, QByteArray(configured));
    // backtrace() loads libgcc on first use; do that now, not inside the handler.
    void *warmUp[1];
    ::backtrace(warmUp, 1);

    // Lets the handler run even when the calling thread has overflowed its normal stack. It is
    // static because it must outlive install().
    static char alternateStack[64 * 1024];
    stack_t stack = {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action = {};
    action.sa_sigaction = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    for (int sig : kFatalSignals)
        ::sigaction(sig, &action, nullptr);
}

void CrashReport::setReportFolder(const QString &folder)
{
    // An empty folder keeps the earlier one. The absolute path keeps reports in place if the
    // working folder changes later.
    if (folder.isEmpty())
        return;
    // Written once, before any crash can read it half-changed in practice:
    // the folder is set at start-up, while only the main thread runs.
    copyPath(gFolder, QFile::encodeName(QDir(folder).absolutePath()));
}
