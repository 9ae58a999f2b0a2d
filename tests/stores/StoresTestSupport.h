#pragma once

#include "database/DatabaseConnectionPool.h"
#include "database/DicomObject.h"
#include "database/Series.h"
#include "database/Study.h"
#include "tests/search/SearchTestHelpers.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QString>
#include <QVariant>

#include <memory>

namespace StoresTest {

using TestSupport::TestDatabase;

// A study record with every column set, with the given UID and patient ID.
Study studyRecord(const QString &uid, const QString &pid = QStringLiteral("PID"));
// A series record of the study row id.
std::unique_ptr<Series> seriesRecord(int studyId, const QString &uid, const QString &modality,
                                     const QString &number = QStringLiteral("1"));

// A fresh database with the schema on one server (the test parameter) and a
// pool of its own made the process-wide one for the test.
class StoreTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override;
    void TearDown() override;

    bool isPostgreSql() const { return db->isPostgreSql(); }
    // Replaces the process-wide pool by one on another port (no server).
    void useUnreachablePool();

    // Statements on the database outside the stores.
    QVariant scalar(const QString &statement);
    int count(const QString &table, const QString &condition = QString());
    bool exec(const QString &statement);

    // Rows written through the stores; each returns the new row id.
    int addDevice(const QString &path);
    int addStudy(const Study &study);
    int addStudy(const QString &uid, const QString &pid = QStringLiteral("PID"));
    int addSeries(int studyId, const QString &uid, const QString &modality,
                  const QString &number = QStringLiteral("1"));
    // The object row (looked up by its UID after the insert).
    struct ObjectValues
    {
        QString sopClassUid = QStringLiteral("1.2.840.10008.5.1.4.1.1.2");
        QString transferSyntaxUid = QStringLiteral("1.2.840.10008.1.2.1");
        QString number = QStringLiteral("1");
        int frames = 1;
    };
    int addObject(int seriesId, int deviceId, const QString &sopInstanceUid, const ObjectValues &values);
    int addObject(int seriesId, int deviceId, const QString &sopInstanceUid);

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<DatabaseConnectionPool> pool;
};

// Instantiates a StoreTest suite for PostgreSQL and MariaDB.
#define STORES_ON_BOTH_SERVERS(suite)                                                                                  \
    INSTANTIATE_TEST_SUITE_P(Servers, suite, ::testing::ValuesIn(StoresTest::TestDatabase::drivers()),                 \
                             StoresTest::TestDatabase::testNameOf)

} // namespace StoresTest
