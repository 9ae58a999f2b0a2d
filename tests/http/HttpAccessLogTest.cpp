// The access log through the application's logger (installed here, so in a
// program of its own): each line as the Qt stream writes it, quoted and
// escaped, and no line below the level.
#include "core/Logger.h"
#include "http/Middleware.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace Http;

// Each target passes through a LogMiddleware while the log file is open, and the same text is
// streamed into a string by QDebug. The messages read back from the file must equal those strings,
// in the same order.
TEST(HttpAccessLog, LinesAsTheQtStreamWritesThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(Logger::openLogFile(dir.filePath(QStringLiteral("logs/access_%1.log")), QStringLiteral("yyyyMMdd")));
    Logger::setCurrentLogLevel(LogLevel::Info);
    LogMiddleware log(true, false);
    QBuffer output;
    output.open(QIODevice::WriteOnly);
    const auto handle = [&](const char *target) {
        Request request;
        request.method = QStringLiteral("GET");
        request.target = target;
        request.setUrl(QUrl(QString::fromUtf8(request.target)));
        Response response(&output, request);
        log.handle(request, response);
        QString written;
        // QDebug puts a space after each item it streams; trimmed() drops it.
        QDebug(&written) << LogMiddleware::logText(request, true, false);
        return written.trimmed();
    };
    QStringList expected;
    for (const char *target : { "/v2/system/status", "/v2/studies?patient-name=%22O%5CBrien%22",
                                "/v2/studies?patient-name=J%C3%BCrgen%09x", "/v2/login?login=a&password=secret" })
        expected << handle(target);
    // This text is not added to expected, so a line written for it would make the two lists
    // differ.
    Logger::setCurrentLogLevel(LogLevel::Warn);
    handle("/v2/not-logged");
    Logger::closeLogFile();

    QStringList messages;
    // The date in the file name is not worked out here; whatever files the folder holds are read.
    for (const QString &name : QDir(dir.filePath(QStringLiteral("logs"))).entryList(QDir::Files)) {
        QFile file(dir.filePath(QStringLiteral("logs/") + name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Everything up to the first "[INFO] Main: " is cut off; a line of another level would
        // leave an empty message.
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            messages << line.section(QStringLiteral("[INFO] Main: "), 1);
    }
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(expected.value(0), QStringLiteral("\"GET /v2/system/status\""));
    EXPECT_FALSE(messages.join(QLatin1Char('\n')).contains(QStringLiteral("secret")));
}
