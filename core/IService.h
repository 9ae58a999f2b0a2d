#pragma once

#include <QObject>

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

    bool started = false;
};
