/*
 * Serves the log files and the log level over HTTP. getLogs picks by the Accept header between the
 * end of the log as text and a zip of all log files; both take their list from logFiles, newest
 * first. For the text, readLogTail joins the files backwards until kTailSize bytes are reached.
 * The settings handlers read the level from the running logger and change it in the configuration
 * and the logger together.
 */
#include "rest/LogsRequestProcessor.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "http/BodyWriter.h"
#include "http/Builders.h"
#include "rest/JsonBodyChecks.h"
#include "rest/MediaTypeSelection.h"
#include "rest/StoredObjectsResponses.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

namespace LogsRequestProcessor {

namespace {

// The order matters: getLogs takes entry 0 as the text tail and entry 1 as the archive.
const QStringList &offeredMediaTypes()
{
    static const QStringList types { QStringLiteral("text/plain"), QStringLiteral("application/zip") };
    return types;
}

// Most severe first, as the levels list answers them.
const QStringList &levelNames()
{
    static const QStringList names { QStringLiteral("FATAL"), QStringLiteral("ERROR"), QStringLiteral("WARN"),
                                     QStringLiteral("INFO"),  QStringLiteral("DEBUG"), QStringLiteral("TRACE") };
    return names;
}

Http::ResponseData levelAnswer()
{
    return Http::okJsonObject({ { QStringLiteral("logLevel"), Logger::currentLogLevelName() } });
}

} // namespace

// Walks from the newest file back and prepends each piece, so the bytes end up in order of time.
// If kTailSize were 100, files of 30 and 500 bytes would give all 30, then the last 70 of the
// older file, read from offset 430.
LogTail readLogTail(const QStringList &newestFirst)
{
    LogTail tail;
    // Counts every file, including those the loop below does not reach, because logTail reports
    // positions within the whole log.
    for (const QString &path : newestFirst)
        tail.total += QFileInfo(path).size();
    for (const QString &path : newestFirst) {
        QFile file(path);
        // Stops instead of skipping the file, since going on would leave an unmarked gap in the
        // middle of the tail.
        if (!file.open(QIODevice::ReadOnly))
            break;
        // The logger may be appending: read up to the length seen now.
        const qint64 size = file.size();
        const qint64 room = kTailSize - tail.bytes.size();
        if (size < room) {
            tail.bytes.prepend(file.read(size));
            continue;
        }
        file.seek(size - room);
        tail.bytes.prepend(file.read(room));
        tail.cut = true;
        break;
    }
    return tail;
}

QStringList logFiles()
{
    const QFileInfo pattern(Logger::logFilePattern());
    if (Logger::logFilePattern().isEmpty())
        return {};
    // A pattern name like "pacs_%1.log" becomes the filter "pacs_*.log". Reversed name order is
    // newest first only as long as the inserted part sorts by time.
    const QString filter = pattern.fileName().replace(QLatin1String("%1"), QLatin1String("*"));
    const QDir folder(pattern.absolutePath());
    QStringList paths;
    for (const QString &name : folder.entryList({ filter }, QDir::Files, QDir::Name | QDir::Reversed))
        paths.append(folder.filePath(name));
    return paths;
}

Http::ResponseData getLogs(const Http::Request &request, const Http::PathParameters &parameters)
{
    const QString type = selectMediaType(Http::headerValues(request.headers, QStringLiteral("accept")), offeredMediaTypes());
    if (type == offeredMediaTypes().at(0))
        return logTail(request, parameters);
    if (type == offeredMediaTypes().at(1))
        return downloadLogs(request, parameters);
    // okText supplies the text body listing the offered types; its status is then replaced.
    Http::ResponseData refusal = Http::okText(notAcceptableBody(offeredMediaTypes()));
    refusal.status = 406;
    return refusal;
}

Http::ResponseData logTail(const Http::Request &, const Http::PathParameters &)
{
    const QStringList files = logFiles();
    // Having no log file is an error here, whereas downloadLogs answers with an empty archive.
    if (files.isEmpty())
        return Http::internalServerError();
    const LogTail tail = readLogTail(files);
    if (tail.bytes.isEmpty())
        return Http::internalServerError();
    Http::ResponseData answer = Http::okText(QString());
    Http::ByteArrayBodyWriter::create(answer, tail.bytes);
    Http::setHeader(answer.headers, QStringLiteral("content-range"),
                    tail.cut ? QStringLiteral("bytes %1-%2/%3").arg(tail.total - kTailSize).arg(tail.total - 1).arg(tail.total)
                             : QStringLiteral("bytes */%1").arg(tail.total));
    return answer;
}

Http::ResponseData downloadLogs(const Http::Request &, const Http::PathParameters &)
{
    // Streamed while it is made: no archive in memory or on disk. No log
    // file (logging to the console only) is an empty archive, not an error.
    return StoredObjectsResponses::zipDownload(
        logFiles(),
        QStringLiteral("pacs_logs_%1.zip").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss"))),
        StoredObjectsResponses::Empty::Allowed);
}

Http::ResponseData getSettings(const Http::Request &, const Http::PathParameters &)
{
    return levelAnswer();
}

Http::ResponseData setSettings(const Http::Request &request, const Http::PathParameters &)
{
    if (!JsonBodyChecks::hasContentType(request, QStringLiteral("application/json")))
        return Http::unsupportedMediaType();
    Http::ResponseData refusal;
    const QJsonObject body = Http::parseJsonBody(request, { QStringLiteral("logLevel") }, &refusal);
    if (refusal.status != 200 || body.isEmpty())
        return Http::badRequest(QStringLiteral("the body must be a JSON object with the string logLevel"));
    // An unknown level is refused rather than stored and run as INFO.
    const QString name = body.value(QStringLiteral("logLevel")).toString().toUpper();
    // The name is already in upper case, so "warn" is accepted and stored as WARN. A value that is
    // not a string became empty and is refused here.
    if (!levelNames().contains(name))
        return Http::badRequest(QStringLiteral("logLevel must be one of TRACE, DEBUG, INFO, WARN, ERROR, FATAL"));
    Config::loggerLevel.setValue(name);
    // The level is read back from the configuration, so the logger runs with what was stored.
    Logger::setCurrentLogLevel(Logger::logLevelFromName(Config::loggerLevel.value()));
    return levelAnswer();
}

Http::ResponseData getLevels(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonArray(QJsonArray::fromStringList(levelNames()));
}

} // namespace LogsRequestProcessor
