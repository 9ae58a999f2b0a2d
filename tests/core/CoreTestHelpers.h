#pragma once

#include "core/Configuration.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace CoreTest {

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Permission bits of a file (rwx for owner, group, others), -1 when missing.
inline int fileMode(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

// A configuration file of its own in a temporary folder, bound to the store.
class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        configPath = dir.filePath(QStringLiteral("server.ini"));
        Configuration::Settings::instance().close();
    }

    void TearDown() override { Configuration::Settings::instance().close(); }

    // Writes the INI text and loads it.
    void loadConfig(const QByteArray &ini)
    {
        ASSERT_TRUE(writeFile(configPath, ini));
        // QSettings rereads a file only when its size or modification time
        // changed; rewrites within one millisecond get distinct times.
        static qint64 rewrite = 0;
        QFile file(configPath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(1000000000000LL + ++rewrite),
                                     QFileDevice::FileModificationTime));
        file.close();
        ASSERT_TRUE(Configuration::Settings::instance().load(configPath));
    }

    QTemporaryDir dir;
    QString configPath;
};

} // namespace CoreTest

// Readable QString values in failure messages.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
