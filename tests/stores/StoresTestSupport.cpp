/*
 * Builds study, series and object records with set values and gives each parameterised store test
 * its own database and connection pool. Set-up creates the database first, then a pool from its
 * settings, and installs that pool as the process-wide one. The add methods write rows through the
 * DAOs, which are handed no pool or connection by the caller. The scalar, count and exec helpers
 * run on the test database's own connection, so a test can check what a store wrote without going
 * back through that store, even after the pool has been swapped for an unreachable one.
 */
#include "tests/stores/StoresTestSupport.h"

#include "database/DicomObjectsDAO.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/SeriesDAO.h"
#include "database/StudyDAO.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QSqlError>
#include <QSqlQuery>

namespace StoresTest {

Study studyRecord(const QString &uid, const QString &pid)
{
    Study study;
    // StudyDaoTest.cpp compares rows read back with these literals, such as patient id 7,
    // "DOE^JOHN" and Study ID "S1", so a change here has to be made there too.
    study.patientId = 7;
    study.pid = pid;
    study.patientName = QStringLiteral("DOE^JOHN");
    study.patientSex = QStringLiteral("M");
    study.patientDob = QStringLiteral("19700101");
    study.studyUid = uid;
    study.setAccessionNumber(QStringLiteral("ACC1"));
    study.studyDate = QStringLiteral("20240315");
    study.studyTime = QStringLiteral("101500");
    study.description = QStringLiteral("Chest");
    study.physicianName = QStringLiteral("HOUSE^G");
    study.setStudyId(QStringLiteral("S1"));
    study.institutionName = QStringLiteral("General Hospital");
    return study;
}

std::unique_ptr<Series> seriesRecord(int studyId, const QString &uid, const QString &modality, const QString &number)
{
    auto series = std::make_unique<Series>(new Study(studyId));
    series->uid = uid;
    series->modality = modality;
    series->number = number;
    series->description = QStringLiteral("Series ") + uid;
    series->date = QStringLiteral("20240315");
    series->time = QStringLiteral("101600");
    series->ppsStartDate = QStringLiteral("20240315");
    series->ppsStartTime = QStringLiteral("101000");
    series->spsId = QStringLiteral("SPS1");
    series->rpId = QStringLiteral("RP1");
    series->bodyPart = QStringLiteral("CHEST");
    return series;
}

void StoreTest::SetUp()
{
    db = std::make_unique<TestDatabase>(GetParam());
    // A fatal failure here returns before a pool exists. TearDown still runs then and copes,
    // because resetting an empty unique_ptr does nothing.
    ASSERT_TRUE(db->isValid()) << qPrintable(db->errorText());
    pool = std::make_unique<DatabaseConnectionPool>(DatabaseTest::settingsOf(*db, 8), QStringLiteral("stores_"));
    DatabaseConnectionPool::setInstance(pool.get());
}

void StoreTest::TearDown()
{
    // The process-wide instance is a plain pointer to this pool, so it is cleared before the pool
    // goes. The database goes last, since the pool was made from its settings.
    DatabaseConnectionPool::setInstance(nullptr);
    pool.reset();
    db.reset();
}

void StoreTest::useUnreachablePool()
{
    // Assigning to pool below destroys the old one, so the process-wide pointer must let go of it
    // first.
    DatabaseConnectionPool::setInstance(nullptr);
    pool = std::make_unique<DatabaseConnectionPool>(DatabaseTest::settingsOf(*db, 8, TestSupport::freePort()),
                                                    QStringLiteral("unreachable_"));
    pool->setAcquireTimeout(0);
    DatabaseConnectionPool::setInstance(pool.get());
}

QVariant StoreTest::scalar(const QString &statement)
{
    QSqlQuery query(db->connection());
    // A statement that yields no row counts as a failure too. The invalid QVariant returned then
    // becomes 0 in count, next to the recorded failure.
    if (!query.exec(statement) || !query.next()) {
        ADD_FAILURE() << qPrintable(statement) << ": " << qPrintable(query.lastError().text());
        return QVariant();
    }
    return query.value(0);
}

int StoreTest::count(const QString &table, const QString &condition)
{
    const QString where = condition.isEmpty() ? QString() : QStringLiteral(" WHERE ") + condition;
    return scalar(QStringLiteral("SELECT COUNT(*) FROM ") + table + where).toInt();
}

bool StoreTest::exec(const QString &statement)
{
    QSqlQuery query(db->connection());
    const bool ok = query.exec(statement);
    // The ASSERT macros return without a value and do not compile in a function returning bool, so
    // the result is passed on for the caller to assert.
    EXPECT_TRUE(ok) << qPrintable(statement) << ": " << qPrintable(query.lastError().text());
    return ok;
}

int StoreTest::addDevice(const QString &path)
{
    DicomStorageDevice device(-1, QString());
    device.path = path;
    device.enabled = true;
    int id = -1;
    EXPECT_TRUE(DicomStorageDevicesDAO::insert(device, &id));
    return id;
}

int StoreTest::addStudy(const Study &study)
{
    // The insert writes the new row id into the record it is given. Working on a copy leaves the
    // caller's record as it was, so the id must be taken from the return value.
    Study copy = study;
    EXPECT_TRUE(StudyDAO::insert(&copy)) << qPrintable(study.studyUid);
    EXPECT_GT(copy.id, 0);
    return copy.id;
}

int StoreTest::addStudy(const QString &uid, const QString &pid)
{
    return addStudy(studyRecord(uid, pid));
}

int StoreTest::addSeries(int studyId, const QString &uid, const QString &modality, const QString &number)
{
    const auto series = seriesRecord(studyId, uid, modality, number);
    EXPECT_TRUE(SeriesDAO::insert(series.get())) << qPrintable(uid);
    EXPECT_GT(series->id, 0);
    return series->id;
}

int StoreTest::addObject(int seriesId, int deviceId, const QString &sopInstanceUid, const ObjectValues &values)
{
    DicomObject object(new Series(seriesId));
    object.storageDevice = new DicomStorageDevice(deviceId, QString());
    object.sopInstanceUid = sopInstanceUid;
    object.sopClassUid = values.sopClassUid;
    object.transferSyntaxUid = values.transferSyntaxUid;
    object.date = QStringLiteral("20240315");
    object.time = QStringLiteral("101700");
    object.number = values.number;
    object.rows = 512;
    object.columns = 256;
    object.bitsAllocated = 16;
    object.numberOfFrames = values.frames;
    EXPECT_TRUE(DicomObjectsDAO::insert(object)) << qPrintable(sopInstanceUid);
    // The insert hands back no id, so a second query finds it by UID. Each object in a test
    // therefore needs a UID of its own.
    int id = -1;
    EXPECT_TRUE(DicomObjectsDAO::findObjectId(sopInstanceUid, &id));
    return id;
}

int StoreTest::addObject(int seriesId, int deviceId, const QString &sopInstanceUid)
{
    return addObject(seriesId, deviceId, sopInstanceUid, ObjectValues());
}

} // namespace StoresTest
