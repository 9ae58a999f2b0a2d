#pragma once

#include "database/DatabaseConnectionPool.h"
#include "events/Event.h"
#include "tests/search/SearchTestHelpers.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <functional>
#include <memory>

namespace IncomingTest {

using TestSupport::TestDatabase;

// A file of pydicom's test set ("CT_small.dcm").
QString sampleFile(const QString &name);

// Writes the sample with its data set changed by edit, in the sample's own
// transfer syntax, to target.
bool writeVariant(const QString &sample, const QString &target, const std::function<void(DcmDataset &)> &edit);
// An edit that sets a text attribute.
std::function<void(DcmDataset &)> setText(const DcmTagKey &tag, const QString &value);
std::function<void(DcmDataset &)> setTexts(const QList<QPair<DcmTagKey, QString>> &values);

QByteArray fileBytes(const QString &path);
bool writeBytes(const QString &path, const QByteArray &bytes);
// Every file under the folder (hidden ones too), relative to it, sorted.
QStringList filesUnder(const QString &folder);

// The log in a file of its own at TRACE level while the object lives, with
// the number of times a text occurs in it.
class LogCapture : public SearchTest::LogCapture
{
public:
    LogCapture();
    int countLines(const QString &fragment) const { return text().count(fragment); }
};

// The events raised through EventSource while the object lives, from any thread.
class EventRecorder : public QObject
{
public:
    EventRecorder();
    QList<Event> events() const;
    QList<Event> ofType(int type) const;
    // The context value under key of every event of the type.
    QStringList values(int type, const QString &key) const;

private:
    mutable QMutex mutex;
    QList<Event> recorded;
};

// A fresh database with the schema on one server (the test parameter), its
// pool made the process-wide one, and a folder of the test's own.
class DatabaseTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override;
    void TearDown() override;

    QVariant scalar(const QString &statement);
    int count(const QString &table, const QString &condition = QString());
    bool exec(const QString &statement);
    // Adds an enabled (or disabled) storage device with the recorded free space.
    int addDevice(const QString &path, int freeSpaceMb, bool enabled = true);
    int recordedFreeSpace(int deviceId);
    // A private temporary folder and a storage folder under root, with the
    // pipeline settings of a plain archive (no overwrite, lenient reading, no
    // regional PACS) and a free-space limit of 1 MB.
    void prepareArchiveFolders();

    QString temporaryFolder;
    QString storage;

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<DatabaseConnectionPool> pool;
    QTemporaryDir root;
};

// Instantiates a DatabaseTest suite for PostgreSQL and MariaDB.
#define INCOMING_ON_BOTH_SERVERS(suite)                                                                                \
    INSTANTIATE_TEST_SUITE_P(Servers, suite, ::testing::ValuesIn(IncomingTest::TestDatabase::drivers()),               \
                             IncomingTest::TestDatabase::testNameOf)

} // namespace IncomingTest
