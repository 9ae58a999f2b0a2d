/*
 * Gives database tests a ready index: a new database, a connection pool for the code under test
 * and helpers that write rows. Two routes lead to the same data: the stores go through the
 * process-wide pool, while exec, scalar and the add helpers use the test's own connection. SetUp
 * creates the database before the pool, and TearDown withdraws the pool before destroying either.
 * Rows refer to each other by the ids a test chooses, so a status row must exist before setFlags
 * or ageSeries can change it.
 */
#pragma once

#include "core/Configuration.h"
#include "database/DatabaseConnectionPool.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/search/SearchTestHelpers.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <memory>

namespace SelectionsTest {

using TestSupport::TestDatabase;

// A fresh database with the schema on the server of the test parameter, a
// pool of its own made the process-wide one, and the configuration keys the
// stores read set to known values. Rows are written over the test's own
// connection with explicit ids.
class IndexDatabaseFixture : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        db = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(db->isValid()) << qPrintable(db->errorText());
        // The settings object is shared by the whole process and TearDown does not restore it.
        // Writing each key again here keeps a value changed by one test from reaching the next.
        setSetting("database/driver", db->driver());
        setSetting("regional_pacs/enabled", false);
        setSetting("autoremove/remove_not_uploaded_enabled", false);
        setSetting("autoremove/store_days", 0);
        setSetting("compression/compress_after", 7);
        for (const char *key : { "workers/regional_pacs_task_count", "workers/autoremove_task_count",
                                 "workers/autoremove_by_storage_task_count", "workers/compression_task_count" })
            setSetting(key, 100);
        pool = std::make_unique<DatabaseConnectionPool>(poolSettings(db->password()), QStringLiteral("sel_"));
        DatabaseConnectionPool::setInstance(pool.get());
    }

    void TearDown() override
    {
        // Withdrawn first, so nobody can obtain the pool while it is being destroyed. This also
        // covers a test that switched to the refusing pool.
        DatabaseConnectionPool::setInstance(nullptr);
        pool.reset();
        db.reset();
    }

    // The password is a separate argument so that the working and the refusing pool differ in
    // nothing else.
    DatabaseSettings poolSettings(const QString &password) const
    {
        DatabaseSettings settings = DatabaseTest::settingsOf(*db, 6);
        settings.password = password;
        return settings;
    }

    static void setSetting(const char *key, const QVariant &value)
    {
        Configuration::Settings::instance().setValue(QLatin1String(key), value);
    }

    bool isPostgreSql() const { return db->isPostgreSql(); }

    // Runs a statement and records a failure with its text, but lets the test go on. Binds are
    // given by position, one for each question mark.
    bool exec(const QString &statement, const QVariantList &binds = {})
    {
        QSqlQuery query(db->connection());
        bool ok = true;
        if (binds.isEmpty()) {
            ok = query.exec(statement); // also DDL, which PostgreSQL does not prepare
        } else {
            ok = query.prepare(statement);
            // Stops at once if prepare failed, so the error printed below is the one from prepare.
            for (int i = 0; ok && i < binds.size(); ++i)
                query.bindValue(i, binds.at(i));
            ok = ok && query.exec();
        }
        EXPECT_TRUE(ok) << qPrintable(query.lastError().text()) << "\n" << qPrintable(statement);
        return ok;
    }

    // An invalid QVariant stands for both a failed statement and an empty result, and neither is
    // recorded as a failure; the caller's comparison has to catch it.
    QVariant scalar(const QString &statement, const QVariantList &binds = {})
    {
        QSqlQuery query(db->connection());
        query.prepare(statement);
        for (int i = 0; i < binds.size(); ++i)
            query.bindValue(i, binds.at(i));
        if (!query.exec() || !query.next())
            return QVariant();
        return query.value(0);
    }

    // addObject refers to device 1 unless told otherwise, so tests usually need that id here.
    void addDevice(int id, const QString &path)
    {
        exec(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (ID, STORAGE_PATH, ENABLED, FREE_SPACE) "
                            "VALUES (?, ?, 1, 1000)"),
             { id, path });
    }

    // Studies added with only an id and a UID share the patient P1 and the same date; pass another
    // pid to get separate patients.
    void addStudy(int id, const QString &uid, const QString &pid = QStringLiteral("P1"),
                  const QString &patientName = QStringLiteral("DOE^JOHN"))
    {
        exec(QStringLiteral("INSERT INTO DICOM_STUDIES (ID, STUDY_UID, PID, PATIENT_NAME, STUDY_DATE) "
                            "VALUES (?, ?, ?, ?, '20240102')"),
             { id, uid, pid, patientName });
    }

    void addSeries(int id, int studyId, const QString &uid, int number = 1,
                   const QString &modality = QStringLiteral("CT"))
    {
        exec(QStringLiteral("INSERT INTO DICOM_SERIES (ID, STUDY_ID, SERIES_UID, SERIES_NUMBER, SERIES_MODALITY) "
                            "VALUES (?, ?, ?, ?, ?)"),
             { id, studyId, uid, number, modality });
    }

    // The status row as the series insert writes it: only the id and the version.
    void addStatus(int seriesId, const QVariant &version = QStringLiteral("2.10"))
    {
        // The version is a QVariant rather than a string, so a test can also bind a null.
        exec(QStringLiteral("INSERT INTO SERIES_STATUSES (SERIES_ID, VERSION) VALUES (?, ?)"), { seriesId, version });
    }

    // An update that finds no row still succeeds, so calling this before addStatus would go
    // unnoticed.
    void setFlags(int seriesId, int uploaded, int compressed)
    {
        exec(QStringLiteral("UPDATE SERIES_STATUSES SET UPLOADED = ?, COMPRESSED = ? WHERE SERIES_ID = ?"),
             { uploaded, compressed, seriesId });
    }

    // Moves the series' import date the given number of days into the past.
    void ageSeries(int seriesId, int days)
    {
        // The two servers write intervals differently: 10 days is INTERVAL '10 days' on PostgreSQL
        // and INTERVAL 10 DAY on MariaDB. The number becomes part of the text because a
        // placeholder inside quotes would not be bound; the series id is still bound.
        const QString date = isPostgreSql() ? QStringLiteral("NOW() - INTERVAL '%1 days'").arg(days)
                                            : QStringLiteral("DATE_SUB(NOW(), INTERVAL %1 DAY)").arg(days);
        exec(QStringLiteral("UPDATE SERIES_STATUSES SET IMPORT_DATE = %1 WHERE SERIES_ID = ?").arg(date), { seriesId });
    }

    void addObject(int id, int seriesId, const QString &sopInstanceUid, const QString &number = QStringLiteral("1"),
                   int deviceId = 1)
    {
        // Eight columns but five binds: the SOP class and the image size are fixed in the
        // statement, so the object number is the fourth bind.
        exec(QStringLiteral("INSERT INTO DICOM_OBJECTS (ID, SERIES_ID, SOP_INSTANCE_UID, SOP_CLASS_UID, "
                            "OBJECT_NUMBER, STORAGE_DEVICE_ID, DCM_ROWS, DCM_COLUMNS) VALUES (?, ?, ?, "
                            "'1.2.840.10008.5.1.4.1.1.2', ?, ?, 512, 256)"),
             { id, seriesId, sopInstanceUid, number, deviceId });
    }

    // Makes the pool one that can never connect (a wrong password).
    void useRefusingPool()
    {
        refusing = std::make_unique<DatabaseConnectionPool>(poolSettings(QStringLiteral("wrong password")),
                                                            QStringLiteral("sel_refusing_"));
        // The working pool is kept alive in its own member and merely stops being the process-wide
        // one.
        DatabaseConnectionPool::setInstance(refusing.get());
    }

    // Declared first and so destroyed last, after both pools.
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<DatabaseConnectionPool> pool;
    std::unique_ptr<DatabaseConnectionPool> refusing;
};

// Works on its own copy, so the caller's list keeps its order. Lets a test compare ids when their
// order does not matter.
inline QList<int> sorted(QList<int> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

} // namespace SelectionsTest

// The names are fully qualified, so it can be used in any namespace. The suite must take a QString
// parameter, as those derived from the fixture above do.
#define INSTANTIATE_ON_BOTH_SERVERS(Suite)                                                                             \
    INSTANTIATE_TEST_SUITE_P(Servers, Suite, ::testing::ValuesIn(TestSupport::TestDatabase::drivers()),                \
                             TestSupport::TestDatabase::testNameOf)
