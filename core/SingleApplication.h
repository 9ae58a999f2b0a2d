#pragma once

#include <QGuiApplication>
#include <QMutex>
#include <QThread>

// Listens on the instance socket so that a second process finds the first one.
class LocalServer : public QThread
{
    Q_OBJECT
public:
    LocalServer(const QString &key, QObject *parent);
    void requestStop();
    bool isListening() const;

protected:
    void run() override;

private:
    QString key;
    mutable QMutex mutex;
    bool stop = false;
    bool listening = false;
    bool finishedStarting = false;
    friend class SingleApplication;
};

// The application object, also the single-instance guard: the first process
// that constructs it with a key becomes the primary instance.
class SingleApplication : public QGuiApplication
{
    Q_OBJECT
public:
    SingleApplication(int &argc, char **argv, const QString &key);
    ~SingleApplication() override;

    bool isPrimary() const { return primary; }

    // Full path of the local socket for a key: it lives in a folder only this
    // user can write (PACS_RUNTIME_DIR, else XDG_RUNTIME_DIR, else a private
    // folder under the temporary directory), so nobody can pre-create it.
    static QString socketPath(const QString &key);

private:
    void probe(const QString &key);

    LocalServer *server = nullptr;
    bool primary = false;
};
