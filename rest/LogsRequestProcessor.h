#pragma once

#include "http/ResourceHandler.h"

#include <QByteArray>
#include <QStringList>

// /v2/logs: the most recent part of the server's log, all log files as one
// ZIP, and the log level in force, changed while the server runs.
namespace LogsRequestProcessor {

// The tail never holds more bytes than this.
constexpr qint64 kTailSize = 102400;

struct LogTail
{
    QByteArray bytes;
    qint64 total = 0; // the sizes of all files
    bool cut = false; // the tail holds only the end of the log
};

// The last kTailSize bytes of the files given newest first; a file that
// cannot be opened ends the reading with what was collected.
LogTail readLogTail(const QStringList &newestFirst);

// The log files of the logger's file-name pattern, newest first.
QStringList logFiles();

Http::ResponseData getLogs(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData logTail(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData downloadLogs(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getSettings(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData setSettings(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getLevels(const Http::Request &request, const Http::PathParameters &parameters);

} // namespace LogsRequestProcessor
