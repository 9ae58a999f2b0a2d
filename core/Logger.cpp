#include "core/Logger.h"

#include "core/LogThrottle.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QVector>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unistd.h>

namespace {

const char *const kLevelNames[] = { "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL" };
// Lines start with the local time as dd.MM.yyyy hh:mm:ss.zzz (currentTimeStamp).

struct LoggerState
{
    std::atomic<bool> initialised { false };
    std::atomic<int> level { LogLevel::Trace };
    std::atomic<qint64> maxFileSize { 10485760 };
    std::atomic<qint64> maxFileCount { 0 };

    std::atomic<bool> fileOpen { false }; // file is set; read without the lock
    QMutex consoleMutex;
    QMutex fileMutex;
    // Guarded by fileMutex:
    QString pattern;
    QString dateFormat;
    std::unique_ptr<QFile> file;
    qint64 fileSize = 0; // of file, kept here: asking the system costs a call per line
    // Stamp and sequence number of the last file opened: within one second
    // the sequence only grows, even after old files were removed.
    QString lastStamp;
    int lastSequence = 0;
};

// Never destroyed: lines may still be logged while static objects go away.
LoggerState &state()
{
    static LoggerState *const instance = new LoggerState;
    return *instance;
}

// The same file name inside one second: a sequence number keeps a rotation
// from reopening the file it just left. "_0001" sorts after the plain stamp
// ('_' > '.') and before the next second's stamp.
QString sequencedStamp(const QString &stamp, int sequence)
{
    return sequence == 0 ? stamp : stamp + QStringLiteral("_%1").arg(sequence, 4, 10, QLatin1Char('0'));
}

bool removeOldLogFilesLocked(LoggerState &s)
{
    const qint64 maxCount = s.maxFileCount.load();
    if (maxCount < 1 || s.pattern.isEmpty())
        return true;
    const QFileInfo patternInfo(s.pattern);
    const QString nameFilter = patternInfo.fileName().replace(QLatin1String("%1"), QLatin1String("*"));
    QDir folder(patternInfo.path());
    QStringList files = folder.entryList({ nameFilter }, QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
    bool allRemoved = true;
    while (files.size() > maxCount) {
        allRemoved = folder.remove(files.takeFirst()) && allRemoved;
    }
    return allRemoved;
}

bool rotateLogFileLocked(LoggerState &s)
{
    const bool rotatingBySize = s.file != nullptr;
    const QString previous = rotatingBySize ? s.file->fileName() : QString();
    s.file.reset();
    s.fileOpen = false;
    if (s.pattern.isEmpty())
        return false;

    const QString stamp = QDateTime::currentDateTime().toString(s.dateFormat);
    int sequence = rotatingBySize && stamp == s.lastStamp ? s.lastSequence + 1 : 0;
    QString name;
    for (;; ++sequence) {
        name = QString(s.pattern).replace(QLatin1String("%1"), sequencedStamp(stamp, sequence));
        // The first file of a run continues a file of the same name; a
        // rotation by size always starts a new one.
        if (!rotatingBySize || (name != previous && !QFile::exists(name)))
            break;
    }
    s.lastStamp = stamp;
    s.lastSequence = sequence;

    auto file = std::make_unique<QFile>(name);
    // Unbuffered: each line leaves in one write, with no flush after it.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered))
        return false;
    s.fileSize = file->size();
    s.file = std::move(file);
    s.fileOpen = true;
    removeOldLogFilesLocked(s);
    return true;
}

// Linux thread id (as top and the proc file system show it).
qint64 currentThreadNumber()
{
    return qint64(::gettid());
}

} // namespace

namespace {

// What a thread keeps for its lines: the date and seconds of its last line
// and its process and thread numbers. Plain arrays, destroyed with nothing
// to do: lines are still written while a thread's other objects go at its
// end (a database connection closed then logs its driver's warnings), and
// this must outlive them whatever their order.
struct ThreadLineTexts
{
    qint64 second = -1;
    char prefix[32] = {};
    int prefixLength = 0;
    char ids[48] = {};
    int idsLength = 0;
};
static_assert(std::is_trivially_destructible<ThreadLineTexts>::value, "no destructor at thread end");

ThreadLineTexts &threadLineTexts()
{
    thread_local ThreadLineTexts texts;
    return texts;
}

// The time stamp of a line, in UTF-8. Local-time formatting is dear and
// serialises busy threads (the HTTP access log writes a line per request),
// so each thread formats the date and seconds once per second and adds the
// milliseconds itself.
QByteArray currentTimeStamp()
{
    ThreadLineTexts &texts = threadLineTexts();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = now / 1000;
    if (second != texts.second) {
        const QByteArray prefix
            = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.")).toUtf8();
        texts.prefixLength = qMin(prefix.size(), int(sizeof texts.prefix));
        std::memcpy(texts.prefix, prefix.constData(), size_t(texts.prefixLength));
        texts.second = second;
    }
    const int millis = int(now % 1000);
    QByteArray stamp;
    stamp.reserve(texts.prefixLength + 3);
    stamp.append(texts.prefix, texts.prefixLength);
    stamp += char('0' + millis / 100);
    stamp += char('0' + millis / 10 % 10);
    stamp += char('0' + millis % 10);
    return stamp;
}

// " <process> <thread> [", asked for once per thread, not by two system
// calls per line.
QByteArray threadIds()
{
    ThreadLineTexts &texts = threadLineTexts();
    if (texts.idsLength == 0) {
        const QByteArray ids = ' ' + QByteArray::number(::getpid()) + ' '
            + QByteArray::number(currentThreadNumber(), 16) + " [";
        texts.idsLength = qMin(ids.size(), int(sizeof texts.ids));
        std::memcpy(texts.ids, ids.constData(), size_t(texts.idsLength));
    }
    return QByteArray::fromRawData(texts.ids, texts.idsLength);
}

// The line as it is written: built in UTF-8 at once (a line per request of
// a busy server is worth not building it twice).
QByteArray formatLineUtf8(int level, const QString &message, qint64 number, const QString &category)
{
    const QByteArray ids = threadIds();
    const QByteArray text = message.toUtf8();
    QByteArray line = currentTimeStamp();
    line.reserve(line.size() + ids.size() + category.size() + text.size() + 32);
    line += ids;
    line += kLevelNames[level < LogLevel::Trace || level > LogLevel::Fatal ? int(LogLevel::Fatal) : level];
    line += "] ";
    line += category.toUtf8();
    line += ':';
    if (number >= 0) {
        line += " [";
        line += QByteArray::number(number);
        line += ']';
    }
    line += ' ';
    line += text;
    line += '\n';
    return line;
}

} // namespace

QString Logger::formatLine(int level, const QString &message, qint64 number, const QString &category)
{
    return QString::fromUtf8(formatLineUtf8(level, message, number, category));
}

namespace {

// One formatted line waiting for the writer.
struct QueuedLine
{
    QByteArray bytes;
    bool console = false;
};

// Lines logged while another thread writes wait here; that thread writes
// them too before it returns, so that busy threads (an access-log line per
// HTTP request) share one console and one file write instead of each
// queueing behind the others' system calls.
struct LineQueue
{
    QMutex mutex;
    QVector<QueuedLine> lines; // guarded by mutex
    bool writing = false;      // guarded by mutex: a thread is writing lines
};

LineQueue &lineQueue()
{
    static LineQueue *const instance = new LineQueue; // never destroyed, as the state
    return *instance;
}

void writeConsole(const QByteArray &bytes, FILE *out)
{
    if (bytes.isEmpty())
        return;
    LoggerState &s = state();
    QMutexLocker locker(&s.consoleMutex);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out);
    std::fflush(out);
}

// Writes lines to the file in order, rotating by size between lines; the
// result of each line in reached (when given).
void writeFileLines(const QVector<QueuedLine> &lines, QVector<bool> *reached)
{
    LoggerState &s = state();
    const qint64 maxSize = s.maxFileSize.load();
    QMutexLocker locker(&s.fileMutex);
    QByteArray pending;
    QVector<int> pendingLines;
    const auto flush = [&] {
        if (pending.isEmpty() || !s.file)
            return;
        const qint64 written = s.file->write(pending);
        if (written > 0)
            s.fileSize += written;
        if (reached && written == pending.size()) {
            for (int index : qAsConst(pendingLines))
                (*reached)[index] = true;
        }
        pending.clear();
        pendingLines.clear();
    };
    for (int index = 0; index < lines.size(); ++index) {
        const qint64 length = lines[index].bytes.size();
        if (length + 1 >= maxSize)
            continue; // would not fit even into an empty file
        if (s.fileSize + pending.size() + length + 1 >= maxSize) {
            flush();
            rotateLogFileLocked(s);
        }
        if (!s.file)
            continue;
        pending += lines[index].bytes;
        pendingLines.append(index);
    }
    flush();
}

void writeLines(const QVector<QueuedLine> &lines, QVector<bool> *reached)
{
    QByteArray console;
    for (const QueuedLine &line : lines) {
        if (line.console)
            console += line.bytes;
    }
    writeConsole(console, stderr);
    writeFileLines(lines, reached);
}

bool fileIsOpen()
{
    return state().fileOpen.load(std::memory_order_relaxed);
}

} // namespace

bool logMessage(int level, const QString &message, qint64 number, const QString &category, bool console)
{
    LoggerState &s = state();
    if (!s.initialised.load(std::memory_order_acquire) || level < s.level.load(std::memory_order_relaxed))
        return false;

    QueuedLine line { formatLineUtf8(level, message, number, category), console };
    if (level >= LogLevel::Fatal) {
        // The process may end right after this line: it is written now.
        writeConsole(line.bytes, stdout);
        line.console = false;
        QVector<bool> reached(1, false);
        writeFileLines({ line }, &reached);
        return reached[0];
    }
    const bool fits = line.bytes.size() + 1 < s.maxFileSize.load();

    LineQueue &queue = lineQueue();
    QMutexLocker locker(&queue.mutex);
    if (queue.writing) {
        queue.lines.append(std::move(line));
        locker.unlock();
        return fits && fileIsOpen(); // the writing thread takes it along
    }
    queue.writing = true;
    locker.unlock();
    QVector<bool> reached(1, false);
    writeLines({ line }, &reached);
    locker.relock();
    while (!queue.lines.isEmpty()) {
        const QVector<QueuedLine> batch = std::move(queue.lines);
        queue.lines.clear();
        locker.unlock();
        writeLines(batch, nullptr);
        locker.relock();
    }
    queue.writing = false;
    return reached[0];
}

LogRecord::LogRecord(int level, const char *category) : LogRecord(level, -1, QString::fromUtf8(category)) { }

LogRecord::LogRecord(int level, qint64 number, const char *category)
    : LogRecord(level, number, QString::fromUtf8(category))
{
}

LogRecord::LogRecord(int level, qint64 number, const QString &category)
    : enabled(Logger::isInitialised() && level >= Logger::currentLogLevel()), level(level), number(number),
      category(category)
{
}

LogRecord::~LogRecord()
{
    if (enabled && !message.isEmpty())
        logMessage(level, message, number, category, true);
}

void LogRecord::append(const QString &text)
{
    if (!enabled)
        return;
    if (autoSpace && !message.isEmpty())
        message += QLatin1Char(' ');
    message += text;
}

LogRecord &LogRecord::operator<<(const QString &text)
{
    append(text);
    return *this;
}

LogRecord &LogRecord::operator<<(const char *text)
{
    if (enabled)
        append(QString::fromUtf8(text));
    return *this;
}

LogRecord &LogRecord::operator<<(const QByteArray &text)
{
    if (enabled)
        append(QString::fromUtf8(text));
    return *this;
}

LogRecord &LogRecord::operator<<(QChar c)
{
    append(QString(c));
    return *this;
}

LogRecord &LogRecord::operator<<(char c)
{
    append(QString(QLatin1Char(c)));
    return *this;
}

#define PACS_LOG_RECORD_NUMBER(Type)                                                                                   \
    LogRecord &LogRecord::operator<<(Type value)                                                                       \
    {                                                                                                                  \
        if (enabled)                                                                                                   \
            append(QString::number(value));                                                                            \
        return *this;                                                                                                  \
    }

PACS_LOG_RECORD_NUMBER(qint16)
PACS_LOG_RECORD_NUMBER(quint16)
PACS_LOG_RECORD_NUMBER(qint32)
PACS_LOG_RECORD_NUMBER(quint32)
PACS_LOG_RECORD_NUMBER(long)
PACS_LOG_RECORD_NUMBER(unsigned long)
PACS_LOG_RECORD_NUMBER(long long)
PACS_LOG_RECORD_NUMBER(unsigned long long)
#undef PACS_LOG_RECORD_NUMBER

namespace Logger {

void qtMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    int level = -1;
    switch (type) {
    case QtDebugMsg:
        level = LogLevel::Debug;
        break;
    case QtInfoMsg:
        level = LogLevel::Info;
        break;
    case QtWarningMsg:
        // A session that is gone takes its prepared statements with it: the
        // SQL driver's failure to free them then is no news (the loss of the
        // session is reported by the connection pool, once).
        level = text.startsWith(QLatin1String("Unable to free statement"))
                || text.startsWith(QLatin1String("QMYSQLResult::cleanup: unable to free statement handle"))
            ? LogLevel::Debug
            : LogLevel::Warn;
        break;
    case QtCriticalMsg:
        level = LogLevel::Error;
        break;
    case QtFatalMsg:
        level = LogLevel::Fatal;
        break;
    }
    if (level >= 0)
        logMessage(level, text, -1, QString::fromLatin1(LogCategory::Main), true);
}

void installMessageHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qInstallMessageHandler(qtMessageHandler);
        state().initialised.store(true, std::memory_order_release);
    });
}

bool isInitialised()
{
    return state().initialised.load(std::memory_order_acquire);
}

bool openLogFile(const QString &pattern, const QString &dateFormat)
{
    installMessageHandler();
    QString completed = QDir::fromNativeSeparators(pattern);
    if (!completed.contains(QLatin1String("%1"))) {
        const int lastDot = completed.lastIndexOf(QLatin1Char('.'));
        const int lastSlash = completed.lastIndexOf(QLatin1Char('/'));
        if (lastDot > lastSlash)
            completed.insert(lastDot, QLatin1String("_%1"));
        else
            completed += QLatin1String("_%1");
    }
    const int lastSlash = completed.lastIndexOf(QLatin1Char('/'));
    if (lastSlash >= 0) {
        const QString folder = QFileInfo(completed.left(lastSlash + 1)).absoluteFilePath();
        if (!QDir().mkpath(folder))
            return false;
    }

    LoggerState &s = state();
    QMutexLocker locker(&s.fileMutex);
    s.pattern = completed;
    s.dateFormat = dateFormat;
    RateLimitedLog::resumeAfterReopen();
    return rotateLogFileLocked(s);
}

bool rotateLogFile()
{
    LoggerState &s = state();
    QMutexLocker locker(&s.fileMutex);
    return rotateLogFileLocked(s);
}

bool removeOldLogFiles()
{
    LoggerState &s = state();
    QMutexLocker locker(&s.fileMutex);
    return removeOldLogFilesLocked(s);
}

void closeLogFile()
{
    // The counts of rate-limited lines still pending go to the file first.
    RateLimitedLog::flushAllPending();
    LoggerState &s = state();
    QMutexLocker locker(&s.fileMutex);
    s.file.reset();
    s.fileOpen = false;
}

QString currentLogFilePath()
{
    LoggerState &s = state();
    QMutexLocker locker(&s.fileMutex);
    return s.file ? s.file->fileName() : QString();
}

QString logFolder()
{
    LoggerState &s = state();
    QMutexLocker locker(&s.fileMutex);
    return s.pattern.isEmpty() ? QString() : QFileInfo(s.pattern).path();
}

QString logFilePattern()
{
    LoggerState &s = state();
    QMutexLocker locker(&s.fileMutex);
    return s.pattern;
}

int logLevelFromName(const QString &name)
{
    for (int level = LogLevel::Trace; level <= LogLevel::Fatal; ++level) {
        if (name == QLatin1String(kLevelNames[level]))
            return level;
    }
    return LogLevel::Info;
}

QString logLevelName(int level)
{
    if (level < LogLevel::Trace || level > LogLevel::Fatal)
        return QString::fromLatin1(kLevelNames[LogLevel::Fatal]);
    return QString::fromLatin1(kLevelNames[level]);
}

QString currentLogLevelName()
{
    return logLevelName(currentLogLevel());
}

int currentLogLevel()
{
    return state().level.load(std::memory_order_relaxed);
}

void setCurrentLogLevel(int level)
{
    state().level.store(level, std::memory_order_relaxed);
}

void setMaxFileSize(qint64 bytes)
{
    state().maxFileSize.store(bytes);
}

void setMaxFileCount(qint64 count)
{
    state().maxFileCount.store(count);
}

qint64 maxFileSize()
{
    return state().maxFileSize.load();
}

qint64 maxFileCount()
{
    return state().maxFileCount.load();
}

} // namespace Logger
