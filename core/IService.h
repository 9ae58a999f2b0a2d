#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

// A network service that the service registry starts on a port.
class IService : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~IService() override = default;

    // Returns true only when the service really listens on the port.
    virtual bool start(int port) = 0;
    virtual void stop() = 0;
    // The process's stop begins: called for every service before any stop().
    // The service takes no new connection from now on; stop() then lets the
    // work in progress finish and be answered, until the deadline at most
    // (the process has one bound for its whole stop). Without it, stop()
    // only ends the listening.
    virtual void beginStop(const QDeadlineTimer &deadline) { Q_UNUSED(deadline) }
    // Why the last start failed, when the service can tell; empty otherwise.
    virtual QString startProblem() const { return {}; }

    bool started = false;
};
