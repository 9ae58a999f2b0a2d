// The object store against real PostgreSQL and MariaDB.

#include "database/DicomObjectsDAO.h"
#include "database/SeriesDAO.h"
#include "database/StudyDAO.h"
#include "tests/stores/StoresTestSupport.h"

using namespace StoresTest;

namespace {

// Runs the calls of DicomObjectsDAO against a live database and checks both the records handed
// back and the rows left in DICOM_OBJECTS. SetUp writes one device, one study and one series, and
// the tests use their ids as parents of the objects they add. Reads come in two depths: a light
// one hands out a raw pointer that the test takes over, while the full one fills a shared_ptr with
// the series and study attached, enough to build a file path. The macro at the end instantiates
// the tests for both servers, so an expectation has to hold on PostgreSQL and MariaDB alike.
class DicomObjectsDaoTest : public StoreTest
{
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // The literal holds a single backslash. Reads are expected to return /data/store/root, so
        // the path expectations below use forward slashes throughout.
        device = addDevice(QStringLiteral("/data/store\\root"));
        Study study = studyRecord(QStringLiteral("1.2.3"), QStringLiteral("doe42"));
        // The date supplies the directories 2024/03/15 of the expected path; changing it here
        // means changing pathOfObject too.
        study.studyDate = QStringLiteral("20240315");
        studyId = addStudy(study);
        seriesId = addSeries(studyId, QStringLiteral("1.2.3.1"), QStringLiteral("CT"), QStringLiteral("4"));
    }

    int device = -1;
    int studyId = -1;
    int seriesId = -1;
};

// Device path, study date split into year, month and day, a letter directory, patient ID, study
// UID, and last the modality joined to the SOP instance UID by a dot: CT + 1.2.3.1.1.
const QString pathOfObject = QStringLiteral("/data/store/root/2024/03/15/D/doe42/1.2.3/CT.1.2.3.1.1");

TEST_P(DicomObjectsDaoTest, InsertLookUpAndCount)
{
    const int id = addObject(seriesId, device, QStringLiteral("1.2.3.1.1"));
    EXPECT_GT(id, 0);
    addObject(seriesId, device, QStringLiteral("1.2.3.1.2"));
    int found = 0;
    EXPECT_TRUE(DicomObjectsDAO::findObjectId(QStringLiteral("1.2.3.1.1"), &found));
    EXPECT_EQ(found, id);
    // An unknown UID is a successful lookup: the call returns true and overwrites the earlier id
    // with -1, so a caller has to look at the id as well as the result.
    EXPECT_TRUE(DicomObjectsDAO::findObjectId(QStringLiteral("9.9"), &found));
    EXPECT_EQ(found, -1);
    int objects = -1;
    EXPECT_TRUE(DicomObjectsDAO::countObjectsOfSeries(seriesId, &objects));
    EXPECT_EQ(objects, 2);
    // A series id without a row also counts as success, with 0 objects.
    EXPECT_TRUE(DicomObjectsDAO::countObjectsOfSeries(seriesId + 100, &objects));
    EXPECT_EQ(objects, 0);

    // The record keeps its id: the insert does not read it back.
    DicomObject record(new Series(seriesId));
    // The series and the device carry just their ids here, which is enough for an insert.
    record.storageDevice = new DicomStorageDevice(device, QString());
    record.sopInstanceUid = QStringLiteral("1.2.3.1.3");
    EXPECT_TRUE(DicomObjectsDAO::insert(record));
    EXPECT_EQ(record.id, -1);
    // No number was set on the record, and the column is expected to hold 0 rather than null or
    // empty text.
    EXPECT_EQ(scalar(QStringLiteral("SELECT OBJECT_NUMBER FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '1.2.3.1.3'"))
                  .toString(),
              "0");

    // Capturing starts only now, so the two warnings counted below come from the refused insert
    // and the refused update, one each.
    SearchTest::LogCapture log;
    record.sopInstanceUid.clear();
    EXPECT_FALSE(DicomObjectsDAO::insert(record));
    EXPECT_FALSE(DicomObjectsDAO::update(record));
    EXPECT_EQ(log.text().count("[WARN] Storage Module: DicomObjectsDAO: SOPInstanceUID can't be empty"), 2);
    // The objects ending in .1, .2 and .3; the refused calls added nothing.
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 3);
}

TEST_P(DicomObjectsDaoTest, UpdateRewritesTheObjectColumns)
{
    const int id = addObject(seriesId, device, QStringLiteral("1.2.3.1.1"));
    // Both the series and the device differ from the stored ones, so the read below can show that
    // update leaves those two columns alone. No device was added as device + 5, and the update
    // still succeeds.
    const int otherSeries = addSeries(studyId, QStringLiteral("1.2.3.2"), QStringLiteral("MR"));
    DicomObject changed(new Series(otherSeries));
    changed.storageDevice = new DicomStorageDevice(device + 5, QString());
    // The row to change is chosen by this id; the last call of the test keeps the UID, moves the
    // id by 100 and finds no row.
    changed.id = id;
    changed.sopInstanceUid = QStringLiteral("1.2.3.1.1");
    changed.sopClassUid = QStringLiteral("1.2.840.10008.5.1.4.1.1.4");
    changed.transferSyntaxUid = QStringLiteral("1.2.840.10008.1.2.4.90");
    changed.date = QStringLiteral("20240401");
    changed.time = QStringLiteral("080000");
    changed.number = QStringLiteral("0012");
    changed.rows = 64;
    changed.columns = 32;
    changed.bitsAllocated = 8;
    changed.numberOfFrames = 3;
    ASSERT_TRUE(DicomObjectsDAO::update(changed));

    DicomObject *read = nullptr;
    ASSERT_TRUE(DicomObjectsDAO::selectObjectBySopInstanceUid(QStringLiteral("1.2.3.1.1"), &read));
    ASSERT_NE(read, nullptr);
    // The light read hands over a raw pointer, so the test has to free the record itself.
    std::unique_ptr<DicomObject> owned(read);
    EXPECT_EQ(read->id, id);
    EXPECT_EQ(read->series->id, seriesId) << "the series is never rewritten";
    EXPECT_EQ(read->storageDevice->id, device) << "nor the device";
    EXPECT_EQ(read->sopClassUid, "1.2.840.10008.5.1.4.1.1.4");
    EXPECT_EQ(read->transferSyntaxUid, "1.2.840.10008.1.2.4.90");
    EXPECT_EQ(read->date, "20240401");
    EXPECT_EQ(read->time, "080000");
    EXPECT_EQ(read->number, "12") << "read as an integer";
    // The column keeps the text as written, leading zeros included. The conversion happens on
    // reading: 0012 comes back as 12, and text that is no number, such as abc in the next test, as
    // 0.
    EXPECT_EQ(scalar(QStringLiteral("SELECT OBJECT_NUMBER FROM DICOM_OBJECTS")).toString(), "0012");
    EXPECT_EQ(read->rows, 64);
    EXPECT_EQ(read->columns, 32);
    EXPECT_EQ(read->bitsAllocated, 8);
    EXPECT_EQ(read->numberOfFrames, 3);

    changed.id = id + 100;
    EXPECT_TRUE(DicomObjectsDAO::update(changed)) << "no matching row is a success";
}

TEST_P(DicomObjectsDaoTest, SingleObjectReads)
{
    const int id = addObject(seriesId, device, QStringLiteral("1.2.3.1.1"),
                             { QStringLiteral("1.2.840.10008.5.1.4.1.1.2"), QStringLiteral("1.2.840.10008.1.2.1"),
                               QStringLiteral("abc"), 2 });

    DicomObject *read = nullptr;
    ASSERT_TRUE(DicomObjectsDAO::selectObjectBySopInstanceUid(QStringLiteral("1.2.3.1.1"), &read));
    ASSERT_NE(read, nullptr);
    std::unique_ptr<DicomObject> owned(read);
    EXPECT_EQ(read->id, id);
    EXPECT_EQ(read->sopInstanceUid, "1.2.3.1.1");
    EXPECT_EQ(read->number, "0") << "not a number";
    EXPECT_EQ(read->numberOfFrames, 2);
    EXPECT_EQ(read->rows, 512);
    ASSERT_TRUE(read->series);
    EXPECT_EQ(read->series->id, seriesId);
    // The light read stops at the series. Code that needs the study, for instance to build a path,
    // has to use selectObject.
    EXPECT_EQ(read->series->study, nullptr);
    ASSERT_TRUE(read->storageDevice);
    EXPECT_EQ(read->storageDevice->path, "/data/store/root") << "normalised";

    std::shared_ptr<DicomObject> full;
    // With both parent UIDs empty, the object is looked up by its own UID alone.
    ASSERT_TRUE(DicomObjectsDAO::selectObject(QStringLiteral("1.2.3.1.1"), &full, QString(), QString()));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->id, id);
    EXPECT_EQ(full->filePath(), pathOfObject);
    EXPECT_EQ(full->series->id, seriesId);
    EXPECT_EQ(full->series->uid, "1.2.3.1");
    EXPECT_EQ(full->series->number, "4");
    EXPECT_EQ(full->series->description, "Series 1.2.3.1");
    EXPECT_EQ(full->series->study->id, studyId);
    EXPECT_EQ(full->series->study->studyUid, "1.2.3");
    EXPECT_EQ(full->number, "0");

    // Both parent UIDs must match together; one alone is not looked at.
    struct Case
    {
        const char *series;
        const char *study;
        bool found;
    } cases[] = {
        { "1.2.3.1", "1.2.3", true }, { "1.2.3.1", "9.9", false }, { "9.9", "1.2.3", false },
        { "9.9", "", true },          { "", "9.9", true },
    };
    for (const Case &parentCase : cases) {
        SCOPED_TRACE(std::string(parentCase.series) + " / " + parentCase.study);
        auto previous = std::make_shared<DicomObject>(nullptr);
        std::shared_ptr<DicomObject> object = previous;
        ASSERT_TRUE(DicomObjectsDAO::selectObject(QStringLiteral("1.2.3.1.1"), &object,
                                                  QLatin1String(parentCase.series), QLatin1String(parentCase.study)));
        EXPECT_EQ(object != previous, parentCase.found);
    }

    DicomObject *none = nullptr;
    ASSERT_TRUE(DicomObjectsDAO::selectObjectBySopInstanceUid(QStringLiteral("9.9"), &none));
    EXPECT_EQ(none, nullptr);
}

TEST_P(DicomObjectsDaoTest, ObjectsOnAMissingDeviceAreOnlyCounted)
{
    // The insert goes through although no device has this id, so the table can hold objects whose
    // device is gone.
    addObject(seriesId, device + 50, QStringLiteral("1.2.3.1.9"));
    DicomObject *read = nullptr;
    // Reads that deliver the device or a path leave such a row out and report success with nothing
    // found, not an error.
    ASSERT_TRUE(DicomObjectsDAO::selectObjectBySopInstanceUid(QStringLiteral("1.2.3.1.9"), &read));
    EXPECT_EQ(read, nullptr);
    std::shared_ptr<DicomObject> full;
    ASSERT_TRUE(DicomObjectsDAO::selectObject(QStringLiteral("1.2.3.1.9"), &full, QString(), QString()));
    EXPECT_FALSE(full);
    QStringList paths;
    ASSERT_TRUE(DicomObjectsDAO::selectPathsBySeriesId(seriesId, &paths));
    EXPECT_TRUE(paths.isEmpty());

    int id = -1;
    // Lookup, count and removal need no device, so the row remains visible to them and can still
    // be deleted.
    EXPECT_TRUE(DicomObjectsDAO::findObjectId(QStringLiteral("1.2.3.1.9"), &id));
    EXPECT_GT(id, 0);
    int objects = 0;
    EXPECT_TRUE(DicomObjectsDAO::countObjectsOfSeries(seriesId, &objects));
    EXPECT_EQ(objects, 1);
    ASSERT_TRUE(DicomObjectsDAO::removeBySopInstanceUid(QStringLiteral("1.2.3.1.9")));
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 0);
}

TEST_P(DicomObjectsDaoTest, PathSelectionsAppendTheFilePaths)
{
    // The second device holds one object of the CT series, so a single series yields paths under
    // two roots.
    const int otherDevice = addDevice(QStringLiteral("/mnt/second"));
    addObject(seriesId, device, QStringLiteral("1.2.3.1.1"));
    addObject(seriesId, otherDevice, QStringLiteral("1.2.3.1.2"));
    const int mr = addSeries(studyId, QStringLiteral("1.2.3.2"), QStringLiteral("MR"));
    addObject(mr, device, QStringLiteral("1.2.3.2.1"));
    Study undated = studyRecord(QStringLiteral("7.7"), QString());
    undated.studyDate.clear();
    const int undatedSeries = addSeries(addStudy(undated), QStringLiteral("7.7.1"), QStringLiteral("SR"));
    addObject(undatedSeries, device, QStringLiteral("7.7.1.1"));

    const QString first = pathOfObject;
    const QString second = QStringLiteral("/mnt/second/2024/03/15/D/doe42/1.2.3/CT.1.2.3.1.2");
    const QString third = QStringLiteral("/data/store/root/2024/03/15/D/doe42/1.2.3/MR.1.2.3.2.1");
    // The study has neither date nor patient ID. The empty parts leave bare slashes in the path
    // instead of a placeholder.
    const QString undatedPath = QStringLiteral("/data/store/root///7.7/SR.7.7.1.1");
    // Takes the list by value and sorts the copy, because the order of the selected paths is left
    // open.
    const auto sorted = [](QStringList list) {
        list.sort();
        return list;
    };

    // The entry already in the list has to survive: the selections append. That is why the list is
    // cleared before each later call.
    QStringList paths = { QStringLiteral("kept") };
    ASSERT_TRUE(DicomObjectsDAO::selectPathsByStudyUid(QStringLiteral("1.2.3"), &paths));
    EXPECT_EQ(sorted(paths), sorted({ "kept", first, second, third }));
    paths.clear();
    ASSERT_TRUE(DicomObjectsDAO::selectPathsBySeriesUid(QStringLiteral("1.2.3.1"), &paths));
    EXPECT_EQ(sorted(paths), sorted({ first, second }));
    paths.clear();
    ASSERT_TRUE(DicomObjectsDAO::selectPathsBySeriesId(mr, &paths));
    EXPECT_EQ(paths, QStringList({ third }));
    paths.clear();
    ASSERT_TRUE(DicomObjectsDAO::selectPathsByStorage(device, &paths));
    // Selecting by device crosses series and studies: three of the four objects lie on this one.
    EXPECT_EQ(sorted(paths), sorted({ first, third, undatedPath }));
    paths.clear();
    ASSERT_TRUE(DicomObjectsDAO::selectPathsByStorage(otherDevice + 10, &paths));
    EXPECT_TRUE(paths.isEmpty());

    // Removing a device's objects, then the clean-up of empty series and studies.
    ASSERT_TRUE(DicomObjectsDAO::removeByStorage(device));
    // Of four objects three were on the device, which leaves 1.2.3.1.2 on the other one.
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 1);
    ASSERT_TRUE(StudyDAO::removeEmptySeriesAndStudies());
    // The MR series and the undated series have lost their last object, and so has the undated
    // study. The CT series stays with its study and its status row.
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 1);
    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), 1);
}

TEST_P(DicomObjectsDaoTest, UnreachableDatabaseFailsEveryOperation)
{
    // Called after SetUp, which still needed the working pool; the ids it stored are plain numbers
    // and stay usable.
    useUnreachablePool();
    SearchTest::LogCapture log;
    DicomObject record(new Series(seriesId));
    record.storageDevice = new DicomStorageDevice(device, QString());
    record.sopInstanceUid = QStringLiteral("1.2.3.1.1");
    EXPECT_FALSE(DicomObjectsDAO::insert(record));
    // Starts at 5 so that the -1 below is known to be written by the failing call. The id alone
    // can't tell a failure from an unknown UID; the return value does.
    int id = 5;
    EXPECT_FALSE(DicomObjectsDAO::findObjectId(QStringLiteral("1.2.3.1.1"), &id));
    EXPECT_EQ(id, -1) << "a failure reads as not found";
    QStringList paths;
    EXPECT_FALSE(DicomObjectsDAO::selectPathsByStudyUid(QStringLiteral("1.2.3"), &paths));
    std::shared_ptr<DicomObject> full;
    EXPECT_FALSE(DicomObjectsDAO::selectObject(QStringLiteral("1.2.3.1.1"), &full, QString(), QString()));
    EXPECT_TRUE(log.text().contains(
        "[DEBUG] Storage Module: DicomObjectsDAO: Error during inserting DicomObject. Cannot open connection(no "
        "connection)"));
    EXPECT_TRUE(
        log.text().contains("[DEBUG] Storage Module: DicomObjectsDAO: Error during selecting DicomObjects paths "
                            "by study. Cannot open connection(no connection)"));
}

// The parameterised tests above run only through this instantiation.
STORES_ON_BOTH_SERVERS(DicomObjectsDaoTest);

} // namespace
