#pragma once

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
    // Why the last start failed, when the service can tell; empty otherwise.
    virtual QString startProblem() const { return {}; }

    bool started = false;
};
