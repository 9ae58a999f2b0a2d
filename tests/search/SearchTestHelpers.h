#pragma once

#include "core/Logger.h"
#include "tests/support/TestDatabase.h" // PrintTo for QString values

#include <QFile>
#include <QTemporaryDir>

namespace SearchTest {

// Sends the log into a file of its own for the lifetime of the object, at
// TRACE level, so a test can look for the lines it expects.
class LogCapture
{
public:
    LogCapture()
    {
        previousLevel = Logger::currentLogLevel();
        Logger::setCurrentLogLevel(LogLevel::Trace);
        Logger::openLogFile(dir.filePath(QStringLiteral("search_%1.log")), QStringLiteral("yyyyMMdd"));
    }
    ~LogCapture()
    {
        Logger::closeLogFile();
        Logger::setCurrentLogLevel(previousLevel);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QString text() const
    {
        QFile file(Logger::currentLogFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QTemporaryDir dir;
    int previousLevel;
};

} // namespace SearchTest
