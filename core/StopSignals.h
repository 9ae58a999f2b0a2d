#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP into a request to leave the Qt event loop
// (through a self-pipe, so the handler itself does only a write). SIGPIPE is
// ignored so a peer closing a socket never kills the process.
class StopSignals : public QObject
{
    Q_OBJECT
public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    // Installs the handlers; returns false when the pipe cannot be created.
    bool install();

signals:
    void stopRequested(int signalNumber);

private:
    void onReadable();

    QSocketNotifier *notifier = nullptr;
};
