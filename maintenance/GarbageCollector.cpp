#include "maintenance/GarbageCollector.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "database/UnremovedPathsDAO.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <limits>

void collectGarbage()
{
    LogRecord(LogLevel::Debug, LogCategory::ServerCore) << "Garbage Collector: delete unremoved items";
    QElapsedTimer timer;
    timer.start();

    QMap<int, QString> paths;
    if (!UnremovedPathsDAO::selectAll(&paths))
        paths.clear();
    for (auto it = paths.cbegin(); it != paths.cend(); ++it) {
        const QFileInfo info(it.value());
        bool gone;
        if (!info.exists() && !info.isSymLink())
            gone = true;
        else if (info.isDir() && !info.isSymLink())
            gone = QDir().rmpath(it.value()); // the folder and every parent it leaves empty
        else
            gone = removeFile(it.value());
        if (gone)
            UnremovedPathsDAO::remove(it.key());
    }
    LogRecord(LogLevel::Trace, LogCategory::Main) << "Garbage Collector work time: " << timer.elapsed();
}

int GarbageCollectorThread::intervalMs(int minutes)
{
    const qint64 maxMinutes = std::numeric_limits<int>::max() / 60000;
    return int(qBound<qint64>(1, minutes, maxMinutes) * 60000);
}

void GarbageCollectorThread::run()
{
    QTimer timer;
    // The thread object lives on the application thread: passes run there.
    connect(&timer, &QTimer::timeout, this, [] { collectGarbage(); });
    timer.start(intervalMs(Config::storageGarbageCollectorStartFrequency.value()));
    exec();
}
