#pragma once

#include <QByteArray>

// Named places in work that races with other requests on the same data (a
// compression's commit, an index refresh's row update, an upload's mark),
// where a test holds the threads that reach them, so that it brings another
// request about exactly between two steps when timing alone cannot place it.
// Nothing is held unless a test armed the point: passing one then costs an
// atomic load. A test of the server binary names a point in the variable
// PACS_FAULT_POINT of the server's environment ("name", or "name:N" for its
// Nth pass in the process) to have the process end there at once with
// SIGKILL, as a crash or a power cut would end it.
namespace PausePoints {

// Waits here while a test holds the point (two minutes at most); ends the
// process when the environment names it.
void pass(const char *name);

} // namespace PausePoints

// The test's side: arms the point while it lives. Every thread that passes
// it meanwhile waits until release(), or until the object goes.
class PausePoint
{
public:
    explicit PausePoint(const char *name);
    ~PausePoint();
    PausePoint(const PausePoint &) = delete;
    PausePoint &operator=(const PausePoint &) = delete;

    // Waits until count threads have reached the point since it was armed;
    // false when timeoutMs passed first.
    bool waitForArrivals(int count, int timeoutMs);
    int arrivals() const;
    // Lets the held threads go on, and those that come later pass.
    void release();

private:
    const QByteArray name;
};
