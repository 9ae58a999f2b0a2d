/*
 * Carries signals into the Qt event loop: the handler writes the signal number to a pipe, and a
 * notifier then calls onReadable, which emits stopRequested. The pipe is global because a signal
 * handler receives no object.
 */
#include "core/StopSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
int gPipe[2] = {-1, -1};

extern "C" void onStopSignal(int signalNumber)
{
    // The write may change errno while the interrupted code is about to test its own.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    ssize_t written = ::write(gPipe[1], &byte, 1);
    (void)written;
    errno = savedErrno;
}
} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent) {}

StopSignals::~StopSignals()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::signal(sig, SIG_DFL);
}

bool StopSignals::install()
{
    ::signal(SIGPIPE, SIG_IGN);
    if (gPipe[0] < 0) {
        if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
    }
    notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignals::onReadable);

    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    return true;
}

void StopSignals::onReadable()
{
    unsigned char byte = 0;
    // The pipe is non-blocking, so this drains all waiting signals and ends when it is empty.
    while (::read(gPipe[0], &byte, 1) == 1)
        emit stopRequested(byte);
}
