/*
 * Runs the logger against real files in a temporary folder and reads back what it wrote: line
 * layout, levels, console copies, rotation, removal of old files, threads and rate-limited lines.
 * The logger's settings and its open file are shared by the whole process, so the fixture sets
 * them before each test and closes the file afterwards. A typical test opens a log, captures the
 * console, logs, and passes the file text to messagesOf, which also checks the layout of each
 * line. Console text has to be captured at descriptor level and restored before results are
 * compared.
 */
#include "core/LogThrottle.h"
#include "core/Logger.h"

#include "tests/core/CoreTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDebug>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>
#include <vector>

using CoreTest::readFile;
using CoreTest::writeFile;

namespace {

// Fields run from year to second with fixed widths, so file names sort by time. Two files of the
// same second get the same stamp, which is why rotation needs a sequence number.
const QString kDateFormat = QStringLiteral("yyyy-MM-dd-hh-mm-ss");

// Sends standard output and standard error to files while it lives (keeps
// thousands of console copies out of the test output and lets tests read them).
class CapturedConsole
{
public:
    CapturedConsole()
    {
        // Text buffered earlier must leave for the real console now, or it would end up in the
        // capture files.
        std::fflush(stdout);
        std::fflush(stderr);
        // Keeps the original targets open under new numbers, because redirect makes descriptors 1
        // and 2 refer to files.
        savedOut = ::dup(STDOUT_FILENO);
        savedErr = ::dup(STDERR_FILENO);
        redirect(STDOUT_FILENO, dir.filePath("out"));
        redirect(STDERR_FILENO, dir.filePath("err"));
    }
    // Brings the console back even when a failed ASSERT leaves the test early; after an explicit
    // restore() it does nothing.
    ~CapturedConsole() { restore(); }

    void restore()
    {
        // -1 marks a console already restored, so the explicit call and the destructor can both
        // run.
        if (savedOut < 0)
            return;
        // Flushed while the descriptors still point at the files; otherwise buffered lines would
        // be missing from out() and appear on the real console.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut, STDOUT_FILENO);
        ::dup2(savedErr, STDERR_FILENO);
        ::close(savedOut);
        ::close(savedErr);
        savedOut = savedErr = -1;
    }
    // Reads the file on disk, so text still in the stdout buffer shows up after restore() has
    // flushed it.
    QByteArray out() const { return readFile(dir.filePath("out")); }
    QByteArray err() const { return readFile(dir.filePath("err")); }

private:
    // After dup2 the target descriptor keeps the file open by itself, so the descriptor from open
    // can be closed at once.
    static void redirect(int fd, const QString &path)
    {
        const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, fd);
        ::close(file);
    }

    // The folder goes away with this object, so out() and err() have to be read while it lives.
    QTemporaryDir dir;
    int savedOut = -1;
    int savedErr = -1;
};

class LoggerTest : public ::testing::Test
{
protected:
    // Puts the shared logger into a known state: lowest level, 10485760 bytes (10 * 1024 * 1024)
    // per file, and a file count of 0, with which no old files are removed.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        Logger::installMessageHandler();
        Logger::setCurrentLogLevel(LogLevel::Trace);
        Logger::setMaxFileSize(10485760);
        Logger::setMaxFileCount(0);
    }

    void TearDown() override
    {
        // Closed here because the temporary folder is deleted with the fixture, right after
        // TearDown.
        Logger::closeLogFile();
        Logger::setCurrentLogLevel(LogLevel::Trace);
        Logger::setMaxFileSize(10485760);
        Logger::setMaxFileCount(0);
    }

    // The logs folder does not exist yet; opening the log creates it. %1 stands where the time
    // stamp goes.
    bool open() { return Logger::openLogFile(dir.filePath("logs/mordane_%1.log"), kDateFormat); }

    // Log files sorted by name, as the removal of old files sees them.
    QStringList logFiles() const
    {
        return QDir(dir.filePath("logs")).entryList({ "mordane_*.log" }, QDir::Files, QDir::Name);
    }

    // Joins the files in name order. The rotation tests rely on that being the order of writing.
    QByteArray allLogText() const
    {
        QByteArray text;
        for (const QString &name : logFiles())
            text += readFile(dir.filePath("logs/" + name));
        return text;
    }

    QByteArray currentFileText() const { return readFile(Logger::currentLogFilePath()); }

    // GoogleTest builds a new fixture object for each test, so each one starts with an empty
    // folder.
    QTemporaryDir dir;
};

// The message parts of every line, checking each line against the full format.
QStringList messagesOf(const QByteArray &text)
{
    // Date, time with milliseconds, process id in decimal, thread id in hex, level, then the
    // message as group 2. The category is fixed to Main, so lines of other categories fail here.
    static const QRegularExpression line(QStringLiteral(
        R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3} \d+ [0-9a-f]+ \[(TRACE|DEBUG|INFO|WARN|ERROR|FATAL)\] Main: (.*)$)"));
    QStringList messages;
    // Skipping empty parts drops the piece after the final newline.
    for (const QString &l : QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = line.match(l);
        // An ASSERT cannot be used in a function that returns a value. A line that does not match
        // adds an empty string, so the caller's comparison fails as well.
        EXPECT_TRUE(m.hasMatch()) << l.toStdString();
        messages.append(m.captured(2));
    }
    return messages;
}

} // namespace

TEST(LoggerFormat, LineWithoutNumber)
{
    // -1 means the message has no number, so the text follows the category directly.
    const QString line = Logger::formatLine(LogLevel::Info, "Shutting down the server", -1, LogCategory::Main);
    const QRegularExpression format(QStringLiteral(
        R"(^(\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d)\.(\d{3}) (\d+) ([0-9a-f]+) \[INFO\] Main: Shutting down the server\n$)"));
    const QRegularExpressionMatch m = format.match(line);
    ASSERT_TRUE(m.hasMatch()) << line.toStdString();
    // The process id is written in decimal, the thread id in lower-case hex, as QString::number
    // gives it for base 16.
    EXPECT_EQ(m.captured(8).toLongLong(), qint64(::getpid()));
    EXPECT_EQ(m.captured(9), QString::number(qint64(::gettid()), 16));
    EXPECT_EQ(line.count('\n'), 1);
}

TEST(LoggerFormat, NumberFollowsTheCategory)
{
    // Numbers from 0 up are put in brackets before the message; 0 counts as a number and -1 leaves
    // the brackets out.
    const struct
    {
        qint64 number;
        const char *category;
        const char *ending;
    } cases[] = {
        { 5, LogCategory::DicomCore, " [DEBUG] DICOMCore Module: [5] Association accepted\n" },
        { 7, LogCategory::ServerCore, " [DEBUG] ServerCore Module: [7] Association accepted\n" },
        { 0, LogCategory::Http, " [DEBUG] HTTP Module: [0] Association accepted\n" },
        { -1, LogCategory::Exchange, " [DEBUG] Exchange Module: Association accepted\n" },
    };
    for (const auto &c : cases) {
        // Comparing the ending leaves out the time and the ids, which differ from run to run.
        const QString line = Logger::formatLine(LogLevel::Debug, "Association accepted", c.number, c.category);
        EXPECT_TRUE(line.endsWith(QString::fromLatin1(c.ending))) << line.toStdString();
    }
    // A message holding placeholders is written as it is.
    EXPECT_TRUE(Logger::formatLine(LogLevel::Info, "%1 %2 50%", -1, "Main").endsWith("Main: %1 %2 50%\n"));
}

TEST(LoggerLevels, NamesAndParsing)
{
    // Names match in exact case and without trimming. Anything else, such as "warn", "WARN " or an
    // empty name, falls back to 2 (INFO).
    const struct
    {
        const char *name;
        int level;
    } fromName[] = { { "TRACE", 0 }, { "DEBUG", 1 }, { "INFO", 2 }, { "WARN", 3 },  { "ERROR", 4 },
                     { "FATAL", 5 }, { "warn", 2 },  { "", 2 },     { "WARN ", 2 }, { "Error", 2 } };
    for (const auto &c : fromName)
        EXPECT_EQ(Logger::logLevelFromName(c.name), c.level) << c.name;

    // Levels outside 0 to 5 are named FATAL, on both sides: 6 and -1.
    const struct
    {
        int level;
        const char *name;
    } toName[] = { { 0, "TRACE" }, { 1, "DEBUG" }, { 2, "INFO" },  { 3, "WARN" },
                   { 4, "ERROR" }, { 5, "FATAL" }, { 6, "FATAL" }, { -1, "FATAL" } };
    for (const auto &c : toName)
        EXPECT_EQ(Logger::logLevelName(c.level), QString::fromLatin1(c.name)) << c.level;
}

TEST_F(LoggerTest, LinesBelowTheLevelGoNowhere)
{
    ASSERT_TRUE(open());
    Logger::setCurrentLogLevel(Logger::logLevelFromName("WARN"));
    EXPECT_EQ(Logger::currentLogLevelName(), "WARN");
    CapturedConsole console;
    // The result tells whether the line reached the file: false here because of the level, and
    // also false in later tests where a line goes to the console alone.
    EXPECT_FALSE(logMessage(LogLevel::Info, "not shown", -1, LogCategory::Main));
    // A record has no closing call; the line is written when the temporary dies at the end of the
    // statement.
    LogRecord(LogLevel::Debug, LogCategory::Main) << "not shown either";
    EXPECT_TRUE(logMessage(LogLevel::Warn, "shown", -1, LogCategory::Main));
    LogRecord(LogLevel::Error, LogCategory::Main) << "shown too";
    console.restore();

    EXPECT_EQ(messagesOf(currentFileText()), QStringList({ "shown", "shown too" }));
    EXPECT_FALSE(console.err().contains("not shown"));
    EXPECT_TRUE(console.err().contains("[WARN] Main: shown\n"));
}

TEST_F(LoggerTest, ConsoleCopyGoesToStandardErrorAndFatalToStandardOutput)
{
    ASSERT_TRUE(open());
    CapturedConsole console;
    logMessage(LogLevel::Error, "to stderr", -1, LogCategory::Main);
    logMessage(LogLevel::Fatal, "to stdout", -1, LogCategory::Main);
    // Restoring flushes standard output, so the FATAL line is in the file before out() reads it.
    console.restore();
    EXPECT_TRUE(console.err().contains("[ERROR] Main: to stderr\n"));
    EXPECT_FALSE(console.err().contains("to stdout"));
    EXPECT_TRUE(console.out().contains("[FATAL] Main: to stdout\n"));
}

TEST_F(LoggerTest, RecordBuildsTheMessageFromItsParts)
{
    ASSERT_TRUE(open());
    CapturedConsole console;
    // Parts are joined without separators, so spaces come from the parts themselves.
    // 18446744073709551615 is the largest quint64 and would turn negative if it passed through a
    // signed type.
    LogRecord(LogLevel::Info, LogCategory::Main)
        << "StudyDAO: " << 12 << ' ' << qint64(-5) << QString::fromUtf8(" \xc3\xa9 ") << quint16(7) << QChar('/')
        << QByteArray("bytes") << quint64(18446744073709551615ULL) << qint16(-3);
    LogRecord(LogLevel::Info, LogCategory::Main); // empty: nothing written
    LogRecord(LogLevel::Warn, 42, LogCategory::StoreService) << "with number";
    console.restore();

    // Split by hand because messagesOf accepts the category Main alone, and the second line
    // belongs to another one. Two lines also show that the empty record left no trace.
    const QStringList lines = QString::fromUtf8(currentFileText()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(
        lines[0].endsWith(QString::fromUtf8("[INFO] Main: StudyDAO: 12 -5 \xc3\xa9 7/bytes18446744073709551615-3")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith("[WARN] StoreService Module: [42] with number")) << lines[1].toStdString();
}

TEST_F(LoggerTest, QtMessagesAreRouted)
{
    ASSERT_TRUE(open());
    // At this level qDebug is dropped, while qInfo is still written.
    Logger::setCurrentLogLevel(LogLevel::Info);
    CapturedConsole console;
    qWarning("qt warning %d", 5);
    qCritical() << "qt critical";
    qInfo("qt info");
    qDebug("qt debug below the level");
    console.restore();
    EXPECT_EQ(messagesOf(currentFileText()), QStringList({ "qt warning 5", "qt critical", "qt info" }));
    // qCritical arrives as ERROR, not FATAL; messagesOf drops the level, so it is checked here.
    EXPECT_TRUE(currentFileText().contains("[ERROR] Main: qt critical"));
}

TEST_F(LoggerTest, PatternIsCompletedAndFolderCreated)
{
    // A name without %1 gets _%1 before its last dot, so x.y.log becomes x.y_%1.log. A dot in a
    // folder name does not count: b.d/server becomes b.d/server_%1.
    const struct
    {
        const char *given;
        const char *completed;
    } cases[] = {
        { "a/b/server.log", "a/b/server_%1.log" },
        { "a/b.d/server", "a/b.d/server_%1" },
        { "a/b/mordane_%1.log", "a/b/mordane_%1.log" },
        { "a/b/x.y.log", "a/b/x.y_%1.log" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        // Each round opens a new log while the one before is still open; the current path and
        // folder must follow.
        ASSERT_TRUE(Logger::openLogFile(dir.filePath(c.given), kDateFormat));
        EXPECT_EQ(Logger::logFilePattern(), dir.filePath(c.completed));
        EXPECT_TRUE(QFile::exists(Logger::currentLogFilePath()));
        EXPECT_EQ(Logger::logFolder(), QFileInfo(dir.filePath(c.completed)).path());
    }
    Logger::closeLogFile();

    // A plain file stands where a folder is needed, so the folder cannot be created and opening
    // has to fail.
    ASSERT_TRUE(writeFile(dir.filePath("plainfile"), "x"));
    EXPECT_FALSE(Logger::openLogFile(dir.filePath("plainfile/sub/server.log"), kDateFormat));
    EXPECT_TRUE(Logger::currentLogFilePath().isEmpty());
}

TEST_F(LoggerTest, LineLongerThanTheLimitGoesToTheConsoleOnly)
{
    ASSERT_TRUE(open());
    // A message of 150 characters cannot fit into any file of this size, so starting a new file
    // would not help.
    Logger::setMaxFileSize(100);
    const QStringList before = logFiles();
    CapturedConsole console;
    const QString message(150, QLatin1Char('x'));
    EXPECT_FALSE(logMessage(LogLevel::Info, message, -1, LogCategory::Main));
    console.restore();
    EXPECT_TRUE(console.err().contains(message.toLatin1()));
    // No file was added and the current one is still empty: the long line did not cause a
    // rotation.
    EXPECT_EQ(logFiles(), before);
    EXPECT_EQ(currentFileText().size(), 0);
}

TEST_F(LoggerTest, RotationBySizeKeepsEveryLineInOrderAcrossManyFilesInOneSecond)
{
    ASSERT_TRUE(open());
    // A line here takes at least 51 bytes, so at most 7 stay under 400 and 120 lines need at least
    // 18 files. The check for 10 leaves room.
    constexpr qint64 maxSize = 400;
    Logger::setMaxFileSize(maxSize);
    constexpr int lineCount = 120;
    {
        // The inner scope gives the console back before the checks, so that their failures are
        // visible.
        CapturedConsole console;
        for (int i = 0; i < lineCount; ++i)
            ASSERT_TRUE(logMessage(LogLevel::Info, QStringLiteral("line %1").arg(i, 4, 10, QLatin1Char('0')), -1,
                                   LogCategory::Main));
    }

    const QStringList files = logFiles();
    EXPECT_GE(files.size(), 10);
    // Several rotations fell into one second: their files carry a sequence number.
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const QString &f) { return f.contains("_0001"); }))
        << files.join(' ').toStdString();
    // Strictly less: a line that would bring the file to the limit belongs in the next one.
    for (const QString &name : files)
        EXPECT_LT(QFileInfo(dir.filePath("logs/" + name)).size(), maxSize) << name.toStdString();

    // Name order is write order, and no line is lost or repeated.
    QStringList expected;
    for (int i = 0; i < lineCount; ++i)
        expected.append(QStringLiteral("line %1").arg(i, 4, 10, QLatin1Char('0')));
    EXPECT_EQ(messagesOf(allLogText()), expected);
}

TEST_F(LoggerTest, RotationKeepsOnlyTheNewestFiles)
{
    ASSERT_TRUE(open());
    Logger::setMaxFileSize(400);
    // The limit includes the file being written, so two finished files remain beside it.
    Logger::setMaxFileCount(3);
    constexpr int lineCount = 120;
    {
        CapturedConsole console;
        for (int i = 0; i < lineCount; ++i)
            logMessage(LogLevel::Info, QStringLiteral("line %1").arg(i, 4, 10, QLatin1Char('0')), -1,
                       LogCategory::Main);
    }
    ASSERT_EQ(logFiles().size(), 3) << logFiles().join(" ").toStdString();
    EXPECT_EQ(dir.filePath("logs/" + logFiles().last()), Logger::currentLogFilePath())
        << logFiles().join(" ").toStdString();
    const QStringList kept = messagesOf(allLogText());
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_EQ(kept.last(), "line 0119");
    // The kept lines are the last ones, contiguous.
    const int first = kept.first().mid(5).toInt();
    for (int i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].mid(5).toInt(), first + i);
}

TEST_F(LoggerTest, StartUpRemovesOldFilesCountingTheNewOne)
{
    // The folder is made by hand so that old files are already there when the log opens.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("logs")));
    for (const char *stamp : { "2000-01-01-00-00-01", "2000-01-01-00-00-02", "2000-01-01-00-00-03" })
        ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("logs/mordane_%1.log").arg(stamp)), "old\n"));
    // Does not match the log's name pattern, so it must be neither counted nor removed.
    ASSERT_TRUE(writeFile(dir.filePath("logs/other.log"), "not ours\n"));

    ASSERT_TRUE(open()); // the count is not known yet: nothing removed
    EXPECT_EQ(logFiles().size(), 4);
    // Of four files two may stay: the stamps ending in 01 and 02 go, the one ending in 03 and the
    // new file remain.
    Logger::setMaxFileCount(2);
    EXPECT_TRUE(Logger::removeOldLogFiles());

    const QStringList left = logFiles();
    ASSERT_EQ(left.size(), 2);
    EXPECT_EQ(left.first(), "mordane_2000-01-01-00-00-03.log");
    EXPECT_EQ(dir.filePath("logs/" + left.last()), Logger::currentLogFilePath());
    EXPECT_TRUE(QFile::exists(dir.filePath("logs/other.log")));
}

TEST_F(LoggerTest, ClosedLogWritesToTheConsoleOnly)
{
    ASSERT_TRUE(open());
    // Taken before closing, because the logger forgets the path then.
    const QString path = Logger::currentLogFilePath();
    Logger::closeLogFile();
    EXPECT_TRUE(Logger::currentLogFilePath().isEmpty());
    CapturedConsole console;
    EXPECT_FALSE(logMessage(LogLevel::Info, "after close", -1, LogCategory::Main));
    console.restore();
    EXPECT_TRUE(console.err().contains("after close"));
    EXPECT_FALSE(readFile(path).contains("after close"));
    EXPECT_TRUE(QFile::exists(path)); // closing keeps the file on disk
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveLines)
{
    ASSERT_TRUE(open());
    // 600 lines of at least 57 bytes make 34200 bytes or more, so at least 17 rotations happen
    // while the threads compete.
    Logger::setMaxFileSize(2000);
    constexpr int threadCount = 4;
    constexpr int perThread = 150;
    {
        CapturedConsole console;
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < perThread; ++i) {
                    LogRecord(LogLevel::Info, LogCategory::Main) << "thread " << t << " line " << i;
                    if (i % 50 == 0)
                        Logger::setCurrentLogLevel(LogLevel::Trace); // level changes while others log
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
    }
    // The order between threads is not fixed, so lines are counted instead: 600 before and after
    // removing duplicates means none lost and none repeated. Mixed lines would fail the layout
    // check in messagesOf.
    QStringList messages = messagesOf(allLogText());
    EXPECT_EQ(messages.size(), threadCount * perThread);
    messages.removeDuplicates();
    EXPECT_EQ(messages.size(), threadCount * perThread);
    for (const QString &name : logFiles())
        EXPECT_LT(QFileInfo(dir.filePath("logs/" + name)).size(), 2000);
}

// A thread's own objects are destroyed at its end, the last made first: one
// made before the thread's first line (a database connection) may still log
// after the logger's texts of that thread would be gone.
struct LogsAtThreadEnd
{
    ~LogsAtThreadEnd() { LogRecord(LogLevel::Info, LogCategory::Main) << "line at the thread's end"; }
};

TEST_F(LoggerTest, LinesAreWrittenWhileAThreadEnds)
{
    ASSERT_TRUE(open());
    {
        CapturedConsole console;
        std::thread([] {
            // Set up before the thread's first log line, so it is destroyed after any thread-local
            // objects which that line creates. Swapping the two would no longer test the late
            // line.
            thread_local LogsAtThreadEnd endLine;
            (void)&endLine;
            LogRecord(LogLevel::Info, LogCategory::Main) << "first line of the thread";
        }).join();
    }
    const QStringList lines = QString::fromUtf8(currentFileText()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith("[INFO] Main: line at the thread's end")) << lines[1].toStdString();
    // Both in the layout of every line, with the same process and thread.
    const QRegularExpression layout(
        QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (\\d+ [0-9a-f]+) \\[INFO\\] Main: "));
    // Group 1 holds process and thread id together, so one comparison covers both.
    const QRegularExpressionMatch first = layout.match(lines[0]);
    const QRegularExpressionMatch last = layout.match(lines[1]);
    ASSERT_TRUE(first.hasMatch()) << lines[0].toStdString();
    ASSERT_TRUE(last.hasMatch()) << lines[1].toStdString();
    EXPECT_EQ(first.captured(1), last.captured(1));
}

TEST_F(LoggerTest, LinesAboutAnAddressAreWrittenAtABoundedRate)
{
    ASSERT_TRUE(open());
    // Three lines per address in each 300 ms; "Gate" and "refusals" become part of the line that
    // reports the count.
    RateLimitedLog refusals(LogCategory::Main, "Gate", "refusals", 300, 3);
    int made = 0;
    const auto refuse = [&](const char *address) {
        // The text is passed as a function, so that it is built when a line is really written;
        // made counts how often.
        refusals.log(LogLevel::Info, QString::fromLatin1(address), [&] {
            ++made;
            return QStringLiteral("Gate: refused ") + QString::fromLatin1(address);
        });
    };
    CapturedConsole console;
    // Three of the 1000 are written and 997 held back.
    for (int i = 0; i < 1000; ++i)
        refuse("10.0.0.1");
    refuse("10.0.0.2"); // another address has lines of its own
    // Longer than the 300 ms interval, so the next refusal opens a new one.
    QThread::msleep(350);
    refuse("10.0.0.1");
    Logger::setCurrentLogLevel(LogLevel::Warn);
    refuse("10.0.0.1"); // not written at this level, so not counted either
    console.restore();

    EXPECT_EQ(messagesOf(currentFileText()),
              QStringList({ "Gate: refused 10.0.0.1", "Gate: refused 10.0.0.1", "Gate: refused 10.0.0.1",
                            "Gate: refused 10.0.0.2", "Gate: 997 more refusals from 10.0.0.1 not logged",
                            "Gate: refused 10.0.0.1" }));
    // Three for the first address, one for the second and one after the pause. The count line does
    // not come from this function.
    EXPECT_EQ(made, 5); // lines left out are never made
}

TEST_F(LoggerTest, TheCountOfLinesLeftOutIsWrittenWhenTheIntervalEndsThoughNothingMoreComes)
{
    ASSERT_TRUE(open());
    CapturedConsole console;
    // Declared after the console, so it is destroyed first and anything it still writes at its end
    // is captured.
    RateLimitedLog refusals(LogCategory::Main, "Gate", "refusals", 1000, 2);
    // From several threads at once, as association and HTTP workers log.
    std::vector<std::thread> workers;
    // 3 * 50 = 150 events for one address: 2 are written and 148 counted. The texts are equal, so
    // it does not matter which thread wins.
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                refusals.log(LogLevel::Info, QStringLiteral("10.0.0.1"), [] { return QStringLiteral("refused"); });
        });
    }
    for (auto &worker : workers)
        worker.join();
    refusals.log(LogLevel::Warn, QStringLiteral("10.0.0.2"), [] { return QStringLiteral("refused once"); });
    // Another address whose interval ends a little later has its own count.
    QThread::msleep(100);
    // Two of the five are written, which leaves a count of 3.
    for (int i = 0; i < 5; ++i)
        refusals.log(LogLevel::Info, QStringLiteral("10.0.0.3"), [] { return QStringLiteral("refused too"); });

    const QString first = QStringLiteral("Gate: 148 more refusals from 10.0.0.1 not logged");
    const QString second = QStringLiteral("Gate: 3 more refusals from 10.0.0.3 not logged");
    // Waits for the later count; the interval of the first address began at least 100 ms earlier,
    // so its count should come before this one.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return messagesOf(currentFileText()).contains(second); }))
        << currentFileText().toStdString();
    // Each written once, and nothing about the address that was logged in full.
    QThread::msleep(1200);
    // The extra wait is longer than a whole interval, so a count written twice would be in the
    // list by now.
    const QStringList messages = messagesOf(currentFileText());
    EXPECT_EQ(messages, QStringList({ "refused", "refused", "refused once", "refused too", "refused too", first, second }));

    // The next event starts afresh: logged in full, with no count before it.
    refusals.log(LogLevel::Info, QStringLiteral("10.0.0.1"), [] { return QStringLiteral("refused again"); });
    // mid skips what was compared above and leaves the lines added since.
    EXPECT_EQ(messagesOf(currentFileText()).mid(messages.size()), QStringList({ "refused again" }));
}

TEST_F(LoggerTest, PendingCountsAreWrittenBeforeTheLogClosesAndDroppedAfterIt)
{
    ASSERT_TRUE(open());
    const QString path = Logger::currentLogFilePath();
    CapturedConsole console;
    // The interval is far longer than the test, so counts written here come from closing or
    // destruction, not from time running out.
    RateLimitedLog refusals(LogCategory::Main, "Gate", "refusals", 60000, 1);
    for (int i = 0; i < 10; ++i)
        refusals.log(LogLevel::Info, QStringLiteral("10.0.0.1"), [] { return QStringLiteral("refused"); });
    {
        // A log that goes away writes what it holds.
        RateLimitedLog ends(LogCategory::Main, "Gone", "ends", 60000, 1);
        // One line is written and two are counted; the count comes out at the closing brace,
        // before the log closes.
        for (int i = 0; i < 3; ++i)
            ends.log(LogLevel::Info, QStringLiteral("10.0.0.3"), [] { return QStringLiteral("ended"); });
    }
    Logger::closeLogFile();
    // The 9 left over from ten refusals are written by closeLogFile itself, since refusals is
    // still alive, and so come last.
    EXPECT_EQ(messagesOf(readFile(path)),
              QStringList({ "refused", "ended", "Gone: 2 more ends from 10.0.0.3 not logged",
                            "Gate: 9 more refusals from 10.0.0.1 not logged" }));

    // Once the log is closed, counts that come due are not written anywhere.
    const int consoleBefore = console.err().size();
    // With 100 ms the count falls due during the pause below, while no log is open.
    RateLimitedLog late(LogCategory::Main, "Late", "refusals", 100, 1);
    for (int i = 0; i < 5; ++i)
        late.log(LogLevel::Info, QStringLiteral("10.0.0.4"), [] { return QStringLiteral("refused late"); });
    QThread::msleep(400);
    console.restore();
    // Looks at what was added after the log closed, because the earlier count lines also went to
    // standard error.
    const QByteArray consoleAfter = console.err().mid(consoleBefore);
    EXPECT_TRUE(consoleAfter.contains("refused late")) << "lines of their own are written as ever";
    EXPECT_FALSE(consoleAfter.contains("not logged")) << consoleAfter.toStdString();
}

