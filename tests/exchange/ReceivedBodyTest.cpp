// Upload bodies put into files: from memory, from a spool file on the same
// file system (linked) and on another one (copied), whole and appended; and
// what a failure leaves.
#include "exchange/ReceivedBody.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <sys/stat.h>

#include <memory>

namespace {

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QByteArray numbered(int size, char salt)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + salt) ^ (i >> 9));
    return bytes;
}

// A request whose body waits in a spool file of the folder, mapped as the
// HTTP layer maps it; a null folder keeps the body in memory.
Http::Request requestWithBody(const QByteArray &bytes, const QString &spoolFolder)
{
    Http::Request request;
    if (spoolFolder.isEmpty()) {
        request.body = bytes;
        return request;
    }
    auto file = std::make_shared<QTemporaryFile>(spoolFolder + QStringLiteral("/http-body-XXXXXX"));
    if (!file->open() || file->write(bytes) != bytes.size() || !file->flush())
        return request;
    const uchar *mapped = file->map(0, bytes.size());
    if (!mapped)
        return request;
    request.body = QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), bytes.size());
    request.bodyFile = std::move(file);
    return request;
}

int modeOf(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

class ReceivedBodyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(target.isValid() && spool.isValid());
        // Another file system for the spool where the machine has one.
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            otherSpool = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/received-body-XXXXXX"));
    }

    QString spoolFolderOf(int kind) const
    {
        switch (kind) {
        case 1:
            return spool.path();
        case 2:
            return otherSpool && otherSpool->isValid() ? otherSpool->path() : QString();
        }
        return QString();
    }

    QTemporaryDir target;
    QTemporaryDir spool;
    std::unique_ptr<QTemporaryDir> otherSpool;
};

TEST_F(ReceivedBodyTest, WholeAndAppendedBodiesLandExactly)
{
    struct Case
    {
        const char *name;
        int spoolKind; // 0 memory, 1 spool on the target's file system, 2 spool on another one
        QByteArray existing; // the file before; null: no file
        bool append;
    };
    const QByteArray old = numbered(3000, 'o');
    const QList<Case> cases = {
        { "whole from memory", 0, {}, false },
        { "whole from a spool file", 1, {}, false },
        { "whole from a spool file elsewhere", 2, {}, false },
        { "whole from memory over a file", 0, old, false },
        { "whole from a spool file over a file", 1, old, false },
        { "first chunk from a spool file", 1, {}, true },
        { "appended from memory", 0, old, true },
        { "appended from a spool file", 1, old, true },
        { "appended from a spool file elsewhere", 2, old, true },
    };
    int index = 0;
    for (const Case &test : cases) {
        const QString folder = spoolFolderOf(test.spoolKind);
        if (test.spoolKind != 0 && folder.isEmpty())
            continue; // no second file system here
        const QString path = target.filePath(QStringLiteral("file%1").arg(++index));
        if (!test.existing.isNull()) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(test.existing);
        }
        // Larger than one piece of the fallback copy.
        const QByteArray body = numbered(3 * 1024 * 1024 + 17, char(index));
        QString spoolPath;
        {
            const Http::Request request = requestWithBody(body, folder);
            spoolPath = request.bodyFilePath();
            ASSERT_EQ(spoolPath.isEmpty(), test.spoolKind == 0) << test.name;
            QString error;
            const qint64 offset = test.append ? test.existing.size() : 0;
            const ReceivedBody::Outcome outcome = test.append ? ReceivedBody::append(request, path, offset, &error)
                                                              : ReceivedBody::writeFile(request, path, &error);
            EXPECT_EQ(outcome, ReceivedBody::Outcome::Written) << test.name << ": " << qPrintable(error);
        }
        // The request and its spool file are gone; the received file stays.
        EXPECT_FALSE(!spoolPath.isEmpty() && QFileInfo::exists(spoolPath)) << test.name;
        const QByteArray expected = test.append ? test.existing + body : body;
        EXPECT_TRUE(bytesOf(path) == expected) << test.name;
        if (test.existing.isNull()) {
            EXPECT_EQ(modeOf(path), 0600) << test.name;
        }
    }
    // Nothing but the received files in the folder.
    EXPECT_EQ(QDir(target.path()).entryList(QDir::Files | QDir::Hidden).size(), index);
}

TEST_F(ReceivedBodyTest, FailuresLeaveTheFileAsItWas)
{
    const QByteArray old = numbered(1000, 'o');
    const QString path = target.filePath(QStringLiteral("partial"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(old);
    }
    const QByteArray body = numbered(2 * 1024 * 1024, 'b');
    Http::Request request = requestWithBody(body, spool.path());
    ASSERT_FALSE(request.bodyFilePath().isEmpty());
    // The spool file holds less than the body's length: the copy ends early,
    // and what it wrote is taken back.
    ASSERT_TRUE(QFile::resize(request.bodyFilePath(), body.size() / 2));
    QString error;
    EXPECT_EQ(ReceivedBody::append(request, path, old.size(), &error), ReceivedBody::Outcome::WriteFailed);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(bytesOf(path) == old);

    // A folder that is not there: nothing can be opened, nothing is left.
    const QString missing = target.filePath(QStringLiteral("no-folder/file"));
    const Http::Request small = requestWithBody(numbered(100, 's'), QString());
    EXPECT_EQ(ReceivedBody::writeFile(small, missing, &error), ReceivedBody::Outcome::OpenFailed);
    EXPECT_EQ(ReceivedBody::append(small, missing, 10, &error), ReceivedBody::Outcome::OpenFailed);
    const Http::Request spooled = requestWithBody(numbered(100, 's'), spool.path());
    EXPECT_EQ(ReceivedBody::writeFile(spooled, missing, &error), ReceivedBody::Outcome::OpenFailed);
    EXPECT_EQ(QDir(target.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("partial") });
}

} // namespace
