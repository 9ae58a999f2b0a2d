// The log tail over a folder of log files the test writes.
#include "rest/LogsRequestProcessor.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using LogsRequestProcessor::kTailSize;
using LogsRequestProcessor::readLogTail;

namespace {

// A file of size bytes, each the low byte of its position plus seed.
QByteArray writeLog(const QString &path, qint64 size, int seed)
{
    // Values run from 0 to 250. Because 251 is no divisor of the usual block sizes, bytes read
    // from a wrong offset differ: a shift of 4096 moves the pattern by 80. The seed does the same
    // for files put in the wrong order.
    QByteArray bytes(int(size), '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i + seed) % 251);
    QFile file(path);
    // ASSERT_TRUE would not compile here, as it needs a function returning void.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return bytes;
}

TEST(LogTail, CollectsTheNewestBytesAcrossFiles)
{
    QTemporaryDir dir;
    // In the third case the newest file fills the tail alone, yet cut is true because the 7 older
    // bytes are left out.
    const struct
    {
        const char *name;
        QList<qint64> sizes; // newest first
        qint64 expectedSize;
        bool cut;
    } cases[] = {
        { "one small file", { 5000 }, 5000, false },
        { "newest 60000 after 90000", { 60000, 90000 }, kTailSize, true },
        { "newest exactly the tail size", { kTailSize, 7 }, kTailSize, true },
        { "two small files", { 100, 200 }, 300, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList paths;
        QByteArray whole; // oldest first
        qint64 total = 0;
        for (int i = 0; i < c.sizes.size(); ++i) {
            // All cases share one folder, so the case name and index keep their files apart.
            const QString path = dir.filePath(QStringLiteral("%1_%2.log").arg(QLatin1String(c.name)).arg(i));
            paths.append(path);
            // Paths grow newest first, but the text reads oldest first: for sizes 100 and 200 the
            // 200 older bytes come before the 100 newer ones.
            whole.prepend(writeLog(path, c.sizes.at(i), i * 17));
            total += c.sizes.at(i);
        }
        const LogsRequestProcessor::LogTail tail = readLogTail(paths);
        EXPECT_EQ(tail.total, total);
        EXPECT_EQ(tail.cut, c.cut);
        EXPECT_EQ(tail.bytes.size(), c.expectedSize);
        EXPECT_TRUE(tail.bytes == whole.right(int(c.expectedSize)));
    }
}

TEST(LogTail, StopsAtAFileThatCannotBeRead)
{
    QTemporaryDir dir;
    const QByteArray newest = writeLog(dir.filePath(QStringLiteral("b.log")), 300, 1);
    const LogsRequestProcessor::LogTail tail
        = readLogTail({ dir.filePath(QStringLiteral("b.log")), dir.filePath(QStringLiteral("missing.log")) });
    // What was read before the unreadable file is kept, and stopping there does not count as a
    // cut.
    EXPECT_TRUE(tail.bytes == newest);
    EXPECT_FALSE(tail.cut);
    EXPECT_TRUE(readLogTail({ dir.filePath(QStringLiteral("missing.log")) }).bytes.isEmpty());
}

} // namespace
