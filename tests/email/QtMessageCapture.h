/*
 * Installs a Qt message handler for the lifetime of an object and collects each message as "level:
 * text" in one static list. The list is shared by all instances and outlives them, so clear
 * separates one check from the next. Nested captures must end in reverse order to restore the
 * right handler.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every Qt message written while it lives (the clients report
// through Qt's message functions).
class QtMessageCapture
{
public:
    QtMessageCapture() { previous = qInstallMessageHandler(&QtMessageCapture::handle); }
    ~QtMessageCapture() { qInstallMessageHandler(previous); }

    static QStringList messages()
    {
        QMutexLocker lock(&mutex());
        return store();
    }
    static QString all() { return messages().join(QLatin1Char('\n')); }
    static void clear()
    {
        QMutexLocker lock(&mutex());
        store().clear();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        // Indexed by QtMsgType, whose info value comes after fatal.
        static const char *const levels[] = { "debug", "warning", "critical", "fatal", "info" };
        QMutexLocker lock(&mutex());
        store() << QStringLiteral("%1: %2").arg(QLatin1String(levels[type]), message);
    }
    static QStringList &store()
    {
        static QStringList messages;
        return messages;
    }
    static QMutex &mutex()
    {
        static QMutex instance;
        return instance;
    }

    QtMessageHandler previous = nullptr;
};
