#include "core/CrashReport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic_flag gWritten = ATOMIC_FLAG_INIT;
std::atomic<bool> gReportDone{false};
char gReportPath[4096] = "crash.dmp";
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void say(const char *text)
{
    ssize_t n = ::write(STDOUT_FILENO, text, std::strlen(text));
    (void)n;
}

void writeReport(int signalNumber)
{
    say("exception\n");
    const int fd = ::open(gReportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        char line[96];
        // snprintf is not async-signal-safe in theory; glibc's integer path does not allocate.
        std::snprintf(line, sizeof line, "can't create dump file. Error code %ld\n", long(errno & 0xFFFF));
        say(line);
        return;
    }
    say("writing dump...\n");
    char header[96];
    std::snprintf(header, sizeof header, "signal %d in process %ld\n", signalNumber, long(::getpid()));
    ssize_t n = ::write(fd, header, std::strlen(header));
    void *frames[128];
    const int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);
    if (n >= 0 && ::fsync(fd) == 0)
        say("done\n");
    else {
        char line[64];
        std::snprintf(line, sizeof line, "failed(code=%ld)\n", long(errno & 0xFFFF));
        say(line);
    }
    ::close(fd);
}

extern "C" void onFatalSignal(int signalNumber)
{
    // Only the first crashing thread writes; a second one waits for that report.
    if (!gWritten.test_and_set()) {
        writeReport(signalNumber);
        gReportDone = true;
    } else {
        const struct timespec pause = {0, 10 * 1000 * 1000};
        for (int i = 0; i < 1000 && !gReportDone; ++i)
            ::nanosleep(&pause, nullptr);
    }
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

} // namespace

void CrashReport::install()
{
    if (const char *configured = std::getenv("PACS_CRASH_REPORT"); configured && *configured) {
        std::strncpy(gReportPath, configured, sizeof gReportPath - 1);
        gReportPath[sizeof gReportPath - 1] = '\0';
    }
    // backtrace() loads libgcc on first use; do that now, not inside the handler.
    void *warmUp[1];
    ::backtrace(warmUp, 1);

    static char alternateStack[64 * 1024];
    stack_t stack = {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    for (int sig : kFatalSignals)
        ::sigaction(sig, &action, nullptr);
}
