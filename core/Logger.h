#pragma once

#include <QString>
#include <QtGlobal>

class QMessageLogContext;

// Levels as stored in logger/level: "TRACE" 0 ... "FATAL" 5.
namespace LogLevel {
enum Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Fatal = 5 };
}

// The module that wrote a line; shown in every line.
namespace LogCategory {
constexpr const char *Main = "Main";
constexpr const char *DicomCore = "DICOMCore Module";
constexpr const char *Http = "HTTP Module";
constexpr const char *Wado = "WADO Module";
constexpr const char *Storage = "Storage Module";
constexpr const char *MwlService = "MWLService Module";
constexpr const char *UpsService = "UWLService Module";
constexpr const char *Resource = "Resource Module";
constexpr const char *StoreService = "StoreService Module";
constexpr const char *ServerCore = "ServerCore Module";
constexpr const char *Notifications = "Notifications Module";
constexpr const char *Exchange = "Exchange Module";
} // namespace LogCategory

// Writes one formatted line to the console and the log file; true when it
// reached the file. number < 0 means "no number".
bool logMessage(int level, const QString &message, qint64 number, const QString &category, bool console = true);

// Stream-style builder of one log line, written when it goes out of scope:
//   LogRecord(LogLevel::Info, LogCategory::Main) << "StudyDAO: inserted " << id;
class LogRecord
{
public:
    LogRecord(int level, const char *category);
    LogRecord(int level, qint64 number, const char *category);
    LogRecord(int level, qint64 number, const QString &category);
    ~LogRecord();
    LogRecord(const LogRecord &) = delete;
    LogRecord &operator=(const LogRecord &) = delete;

    LogRecord &operator<<(const QString &text);
    LogRecord &operator<<(const char *text); // UTF-8
    LogRecord &operator<<(const QByteArray &text); // UTF-8
    LogRecord &operator<<(QChar c);
    LogRecord &operator<<(char c);
    LogRecord &operator<<(qint16 value);
    LogRecord &operator<<(quint16 value);
    LogRecord &operator<<(qint32 value);
    LogRecord &operator<<(quint32 value);
    LogRecord &operator<<(long value);
    LogRecord &operator<<(unsigned long value);
    LogRecord &operator<<(long long value);
    LogRecord &operator<<(unsigned long long value);

private:
    void append(const QString &text);

    bool autoSpace = false;
    bool enabled; // false when the level is below the current one: appends are skipped
    int level;
    qint64 number;
    QString category;
    QString message;
};

namespace Logger {
// Installs the Qt message handler once; until then nothing is logged.
void installMessageHandler();
bool openLogFile(const QString &pattern, const QString &dateFormat);
bool rotateLogFile();
bool removeOldLogFiles();
void closeLogFile();

int logLevelFromName(const QString &name);
QString logLevelName(int level);
QString currentLogLevelName();
int currentLogLevel();
void setCurrentLogLevel(int level);
void setMaxFileSize(qint64 bytes);
void setMaxFileCount(qint64 count);

qint64 maxFileSize();
qint64 maxFileCount();
// True once the message handler is installed (before that nothing is logged).
bool isInitialised();
// Path of the open log file; empty when none is open.
QString currentLogFilePath();
// Folder of the log files (from the pattern given to openLogFile).
QString logFolder();
// The file-name pattern with "%1" as given to openLogFile after completion
// ("logs/mordane_%1.log").
QString logFilePattern();

// One log line exactly as written, ending in a newline.
QString formatLine(int level, const QString &message, qint64 number, const QString &category);
// Routes Qt's debug, info, warning, critical and fatal messages into the log.
void qtMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text);
} // namespace Logger
