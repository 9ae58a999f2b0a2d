// Object selections for retrieval against real PostgreSQL and MariaDB.

#include "database/DicomObjectSelections.h"
#include "database/SqlConnection.h"
#include "tests/selections/IndexDatabaseFixture.h"

namespace {

using namespace SelectionsTest;

// Study 1.1 has three series: number 10 (row 11) and two with number 2 (rows
// 12 and 13); study 1.2 one series. In retrieval order series 12, 13, 11 come
// first, objects by number and then by row id.
class ObjectSelectionsTest : public IndexDatabaseFixture
{
protected:
    void SetUp() override
    {
        IndexDatabaseFixture::SetUp();
        // The rows below need the database that the base SetUp() prepares, so a fatal failure
        // there ends the setup here.
        if (HasFatalFailure())
            return;
        addDevice(1, QStringLiteral("/data/one"));
        addStudy(1, QStringLiteral("1.1"), QStringLiteral("P1"), QStringLiteral("DOE^JOHN"));
        addStudy(2, QStringLiteral("1.2"), QStringLiteral("P2"), QStringLiteral("ROE^JANE"));
        addSeries(11, 1, QStringLiteral("1.1.11"), 10, QStringLiteral("CT"));
        addSeries(13, 1, QStringLiteral("1.1.13"), 2, QStringLiteral("CT"));
        // Added after series 13 although its id is lower. Both have number 2, so a selection that
        // returned rows in insertion order would put 13 first and fail.
        addSeries(12, 1, QStringLiteral("1.1.12"), 2, QStringLiteral("MR"));
        addSeries(21, 2, QStringLiteral("1.2.21"), 1, QStringLiteral("US"));
        addObject(111, 11, QStringLiteral("3.111"), QStringLiteral("1"));
        addObject(121, 12, QStringLiteral("3.121"), QStringLiteral("2"));
        // Objects 123 and 122 share number 1 and are added in descending id order, which makes the
        // row id the deciding key between them.
        addObject(123, 12, QStringLiteral("3.123"), QStringLiteral("1"));
        addObject(122, 12, QStringLiteral("3.122"), QStringLiteral("1"));
        // The leading zeros show which selections return the number as stored ("0012") and which
        // convert it ("12").
        addObject(131, 13, QStringLiteral("3.131"), QStringLiteral("0012"));
        // A number that cannot be converted; the QIDO test expects it to come back as 0.
        addObject(211, 21, QStringLiteral("3.211"), QStringLiteral("abc"));
        addObject(212, 21, QStringLiteral("3.212"), QStringLiteral("1"), 9); // its device row is missing
    }

    // The selections fill the list with raw pointers that belong to the test. This frees what is
    // left there, also when an ASSERT ends a test early.
    ~ObjectSelectionsTest() override { qDeleteAll(objects); }

    // Leaves the objects alive, for tests that go on to look at single records.
    QList<int> ids() const
    {
        QList<int> result;
        for (const DicomObject *object : objects)
            result.append(object->id);
        return result;
    }

    // The ids have to be copied before the objects are deleted, as they are read from them.
    // Clearing the list then lets the next selection start empty and keeps the destructor from
    // deleting the same pointers twice.
    QList<int> takeIds()
    {
        const QList<int> result = ids();
        qDeleteAll(objects);
        objects.clear();
        return result;
    }

    static SearchFilter studyFilter(const QString &uid) { return { { EntityField::StudyInstanceUID, uid } }; }

    // Owns its objects: they are freed by takeIds() or, at the latest, by the destructor.
    QVector<DicomObject *> objects;
};

// Series numbers compare as numbers: 2 comes before 10, whereas as text "10" would come first. So
// series 12 and 13 precede 11. Within series 12, objects 122 and 123 share number 1 and go by row
// id, then 121 follows with number 2. Series 13 adds 131 and series 11 adds 111.
const QList<int> study1InRetrievalOrder { 122, 123, 121, 131, 111 };

TEST_P(ObjectSelectionsTest, StudyAndSeriesInRetrievalOrder)
{
    ASSERT_TRUE(DicomObjectsDAO::selectObjectsBySeriesOrStudyUid(studyFilter(QStringLiteral("1.1")), &objects));
    EXPECT_EQ(takeIds(), study1InRetrievalOrder);

    // The series UID decides alone, even when it belongs to another study.
    SearchFilter both = studyFilter(QStringLiteral("1.1"));
    both.insert(EntityField::SeriesInstanceUID, QStringLiteral("1.2.21"));
    // Series 1.2.21 belongs to study 1.2, so combining both conditions would find nothing. Object
    // 212 of that series is absent because its device row is.
    ASSERT_TRUE(DicomObjectsDAO::selectObjectsBySeriesOrStudyUid(both, &objects));
    EXPECT_EQ(takeIds(), (QList<int> { 211 }));

    SearchTest::LogCapture log;
    // A patient ID alone does not say which study or series to fetch. The call returns false
    // before any statement is created and adds nothing to the list.
    EXPECT_FALSE(DicomObjectsDAO::selectObjectsBySeriesOrStudyUid({ { EntityField::PatientID, "P1" } }, &objects));
    EXPECT_TRUE(objects.isEmpty());
    EXPECT_TRUE(log.text().contains(QLatin1String(
        "[ERROR] Storage Module: DicomObjectsDAO: SeriesUID or StudyUID not found. Statement was not created")));
}

TEST_P(ObjectSelectionsTest, RecordTreeCarriesTheFilePath)
{
    // Level 3 takes the row id of an object; the cases in ByUidListsAndIds show 1 for a study and
    // 2 for a series.
    ASSERT_TRUE(DicomObjectsDAO::selectObjectsById(3, 131, &objects));
    ASSERT_EQ(objects.size(), 1);
    const DicomObject &object = *objects.first();
    EXPECT_EQ(object.sopInstanceUid, QStringLiteral("3.131"));
    EXPECT_EQ(object.sopClassUid, QStringLiteral("1.2.840.10008.5.1.4.1.1.2"));
    EXPECT_EQ(object.number, QStringLiteral("0012")); // as stored
    EXPECT_EQ(object.rows, 512);
    EXPECT_EQ(object.columns, 256);
    ASSERT_TRUE(object.series && object.series->study && object.storageDevice);
    EXPECT_EQ(object.series->id, 13);
    EXPECT_EQ(object.series->number, QStringLiteral("2"));
    EXPECT_EQ(object.series->uid, QStringLiteral("1.1.13"));
    EXPECT_EQ(object.series->study->id, 1);
    EXPECT_EQ(object.series->study->studyUid, QStringLiteral("1.1"));
    EXPECT_EQ(object.series->study->pid, QStringLiteral("P1"));
    EXPECT_EQ(object.storageDevice->id, 1);
    // The path starts with the path of the storage device and ends with the series' modality and
    // the SOP instance UID. What lies between is left open here.
    EXPECT_TRUE(object.filePath().startsWith(QLatin1String("/data/one/"))) << qPrintable(object.filePath());
    EXPECT_TRUE(object.filePath().endsWith(QLatin1String("CT.3.131"))) << qPrintable(object.filePath());
}

TEST_P(ObjectSelectionsTest, WadoPagesInRetrievalOrder)
{
    struct Case
    {
        const char *name;
        quint32 limit;
        quint32 offset;
        QList<int> expected;
    };
    // The offset counts from 0 in retrieval order: limit 2 with offset 1 skips 122 and gives 123
    // and 121. Offset 5 equals the number of objects in the study, so the page is empty, which is
    // still a success.
    const Case cases[] = {
        { "all", DicomObjectsDAO::kAllObjects, 0, study1InRetrievalOrder },
        { "one_representative", 1, 0, { 122 } },
        { "middle_page", 2, 1, { 123, 121 } },
        { "beyond_the_end", 10, 5, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count line found below cannot come from an earlier
        // one.
        SearchTest::LogCapture log;
        ASSERT_TRUE(DicomObjectsDAO::selectObjectsForWado(studyFilter(QStringLiteral("1.1")), &objects, false, c.limit,
                                                          c.offset));
        // takeIds() also empties the list, so the next page is not mixed with this one.
        EXPECT_EQ(takeIds(), c.expected);
        EXPECT_TRUE(log.text().contains(
            QStringLiteral("DicomObjectsDAO: DicomObjects were found. Count = %1").arg(c.expected.size())));
    }

    // Conditions on several levels; fuzzy matching changes nothing without a name.
    const SearchFilter filter { { EntityField::PatientID, QStringLiteral("P*") },
                                { EntityField::Modality, QStringLiteral("CT") },
                                { EntityField::Columns, 256 } };
    // P* matches both patients and CT leaves series 11 and 13. Object 131 comes first because its
    // series has number 2 and that of 111 has number 10.
    for (bool fuzzy : { false, true }) {
        ASSERT_TRUE(DicomObjectsDAO::selectObjectsForWado(filter, &objects, fuzzy, DicomObjectsDAO::kAllObjects, 0));
        EXPECT_EQ(takeIds(), (QList<int> { 131, 111 })) << fuzzy;
    }
}

TEST_P(ObjectSelectionsTest, QidoReadsEveryColumn)
{
    exec(QStringLiteral("UPDATE DICOM_STUDIES SET PATIENT_SEX = 'M', PATIENT_DOB = '19700101', STUDY_TIME = '101010', "
                        "STUDY_ACCESSION_NUMBER = 'ACC', STUDY_DESCRIPTION = 'HEAD', PHYSICIAN_NAME = 'DR', STUDY_ID = "
                        "'S1', INSTITUTION_NAME = 'HOSP' WHERE ID = 2"));
    // Series time 0900 and step start time 0859 differ on purpose of the check: swapping the two
    // columns while reading would show.
    exec(QStringLiteral("UPDATE DICOM_SERIES SET SERIES_DESCRIPTION = 'AX', SERIES_DATE = '20240102', SERIES_TIME = "
                        "'0900', BODY_PART = 'HEAD', SCHEDULED_PROCEDURE_STEP_ID = 'SPS', REQUESTED_PROCEDURE_ID = "
                        "'RP', PERFORMED_PROCEDURE_STEP_START_DATE = '20240102', PERFORMED_PROCEDURE_STEP_START_TIME "
                        "= '0859' WHERE ID = 21"));
    ASSERT_TRUE(DicomObjectsDAO::searchObjectsForQido(studyFilter(QStringLiteral("1.2")), &objects, false,
                                                      DicomObjectsDAO::kAllObjects, 0));
    // Study 1.2 has two objects, but 212 points to a storage device without a row and drops out.
    ASSERT_EQ(objects.size(), 1);
    const DicomObject &object = *objects.first();
    EXPECT_EQ(object.id, 211);
    // Stored as "abc". This selection returns the number converted, unlike selectObjectsById(),
    // which gives the stored text.
    EXPECT_EQ(object.number, QStringLiteral("0")); // not a number
    ASSERT_TRUE(object.series && object.series->study && object.storageDevice);
    const Series &series = *object.series;
    EXPECT_EQ(series.id, 21);
    EXPECT_EQ(series.uid, QStringLiteral("1.2.21"));
    EXPECT_EQ(series.number, QStringLiteral("1"));
    EXPECT_EQ(series.modality, QStringLiteral("US"));
    EXPECT_EQ(series.description, QStringLiteral("AX"));
    EXPECT_EQ(series.date, QStringLiteral("20240102"));
    EXPECT_EQ(series.time, QStringLiteral("0900"));
    EXPECT_EQ(series.bodyPart, QStringLiteral("HEAD"));
    EXPECT_EQ(series.spsId, QStringLiteral("SPS"));
    EXPECT_EQ(series.rpId, QStringLiteral("RP"));
    EXPECT_EQ(series.ppsStartDate, QStringLiteral("20240102"));
    EXPECT_EQ(series.ppsStartTime, QStringLiteral("0859"));
    const Study &study = *series.study;
    EXPECT_EQ(study.id, 2);
    EXPECT_EQ(study.studyUid, QStringLiteral("1.2"));
    EXPECT_EQ(study.pid, QStringLiteral("P2"));
    EXPECT_EQ(study.patientName, QStringLiteral("ROE^JANE"));
    EXPECT_EQ(study.patientSex, QStringLiteral("M"));
    EXPECT_EQ(study.patientDob, QStringLiteral("19700101"));
    EXPECT_EQ(study.studyTime, QStringLiteral("101010"));
    EXPECT_EQ(study.accessionNumber(), QStringLiteral("ACC"));
    EXPECT_EQ(study.description, QStringLiteral("HEAD"));
    EXPECT_EQ(study.physicianName, QStringLiteral("DR"));
    EXPECT_EQ(study.studyId(), QStringLiteral("S1"));
    EXPECT_EQ(study.institutionName, QStringLiteral("HOSP"));
    EXPECT_FALSE(object.filePath().isEmpty());
    // Frees the record before the second search. The references object, series and study must not
    // be used after this.
    takeIds();

    // Limit 3 and offset 2: 122 and 123 are skipped, then three objects follow across the borders
    // of series 12, 13 and 11.
    ASSERT_TRUE(DicomObjectsDAO::searchObjectsForQido(studyFilter(QStringLiteral("1.1")), &objects, false, 3, 2));
    // ids() and not takeIds(), because the next line still reads one of the objects; the
    // destructor frees them.
    EXPECT_EQ(ids(), (QList<int> { 121, 131, 111 }));
    EXPECT_EQ(objects.at(1)->number, QStringLiteral("12")); // in decimal
}

TEST_P(ObjectSelectionsTest, ByUidListsAndIds)
{
    struct Case
    {
        const char *name;
        int level;
        QStringList uids;
        QList<int> expected;
    };
    // An unknown UID such as "none" is passed over, and 3.212 yields nothing for want of its
    // device row. An empty UID list must select nothing and succeed, not drop the condition and
    // return the whole index.
    const Case byUids[] = {
        { "studies", 1, { "1.2", "1.1" }, { 111, 121, 122, 123, 131, 211 } },
        { "series", 2, { "1.1.13", "1.2.21", "none" }, { 131, 211 } },
        { "objects", 3, { "3.111", "3.212", "3.122" }, { 111, 122 } },
        { "no_uid_selects_nothing", 2, {}, {} },
    };
    for (const Case &c : byUids) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(DicomObjectsDAO::selectObjectsByUids(c.level, c.uids, &objects));
        // Sorted because these cases check which objects are found, not in what order.
        EXPECT_EQ(sorted(takeIds()), c.expected);
    }
    // Levels run from 1 to 3. Another level is refused with false, here 4 and further down 0, and
    // is thus distinct from a valid request that finds nothing.
    EXPECT_FALSE(DicomObjectsDAO::selectObjectsByUids(4, { "1.1" }, &objects));
    EXPECT_TRUE(objects.isEmpty());

    const struct
    {
        int level;
        int id;
        QList<int> expected;
    } byIds[] = { { 1, 2, { 211 } }, { 2, 12, { 121, 122, 123 } }, { 3, 111, { 111 } }, { 3, 212, {} } };
    // Id 212 exists but has no device row, so the last case succeeds with an empty list.
    for (const auto &c : byIds) {
        SCOPED_TRACE(c.level);
        ASSERT_TRUE(DicomObjectsDAO::selectObjectsById(c.level, c.id, &objects));
        EXPECT_EQ(sorted(takeIds()), c.expected);
    }
    EXPECT_FALSE(DicomObjectsDAO::selectObjectsById(0, 1, &objects));
}

TEST_P(ObjectSelectionsTest, BySopInstanceUidsOneEntryPerUid)
{
    addObject(124, 12, QStringLiteral("3.121"), QStringLiteral("5")); // a second row with the same UID
    QHash<QString, std::shared_ptr<DicomObject>> found;
    // One object placed under two keys tells replaced entries from kept ones: the selection must
    // overwrite 3.111 and leave "kept" alone.
    const auto earlier = std::make_shared<DicomObject>(nullptr);
    found.insert(QStringLiteral("3.111"), earlier);
    found.insert(QStringLiteral("kept"), earlier);
    // 3.111 is asked for twice and still makes one entry. With 3.121 and "kept" that gives the 3
    // entries expected.
    ASSERT_TRUE(DicomObjectsDAO::selectObjectsBySopInstanceUids({ "3.111", "3.121", "3.111" }, &found));
    EXPECT_EQ(found.size(), 3);
    EXPECT_NE(found.value(QStringLiteral("3.111")), earlier);
    EXPECT_EQ(found.value(QStringLiteral("3.111"))->id, 111);
    // Rows 121 and 124 both carry this UID. Which of them ends up in the hash is not fixed, so
    // either id is accepted.
    const int id = found.value(QStringLiteral("3.121"))->id;
    EXPECT_TRUE(id == 121 || id == 124) << id;
    EXPECT_EQ(found.value(QStringLiteral("kept")), earlier);
}

TEST_P(ObjectSelectionsTest, MaintenanceReadsASeriesWithItsOwnConsumer)
{
    // Here the test holds the connection itself. It prepares and binds the statement, and
    // readObjects() takes over from there.
    SqlConnection connection;
    ASSERT_TRUE(connection.isValid());
    // The select text has three places to fill. The condition goes into the first one and the
    // other two stay empty.
    ASSERT_TRUE(connection.prepare(
        DicomObjectsDAO::objectsSelectSql().arg(QStringLiteral(" WHERE d_ser.ID = :id"), QString(), QString())));
    connection.bindValue(QStringLiteral(":id"), 12);
    QList<int> handed;
    // The consumer is handed each object together with its ownership. The unique_ptr deletes it
    // once its id is noted, so nothing is collected in the objects list.
    ASSERT_TRUE(DicomObjectsDAO::readObjects(connection, [&handed](DicomObject *object) {
        std::unique_ptr<DicomObject> owned(object);
        handed.append(owned->id);
    }));
    EXPECT_EQ(sorted(handed), (QList<int> { 121, 122, 123 }));
}

TEST_P(ObjectSelectionsTest, FailuresAreReported)
{
    // One capture spans the whole test, which is why the last check can count messages.
    SearchTest::LogCapture log;
    // A malformed modality list leaves an empty condition: the statement fails.
    EXPECT_FALSE(DicomObjectsDAO::selectObjectsForWado({ { EntityField::ModalitiesInStudy, "\\CT" } }, &objects, false,
                                                       DicomObjectsDAO::kAllObjects, 0));
    EXPECT_TRUE(
        log.text().contains(QLatin1String("DicomObjectsDAO: Error during selecting images. Can not execute query(")));
    useRefusingPool();
    // With the refusing pool the calls fail before any statement, and like the failed query above
    // they leave the list empty.
    EXPECT_FALSE(DicomObjectsDAO::selectObjectsById(1, 1, &objects));
    EXPECT_FALSE(DicomObjectsDAO::searchObjectsForQido({}, &objects, false, 10, 0));
    EXPECT_TRUE(objects.isEmpty());
    // Two messages, one from each call made with the refusing pool. The failed query above logged
    // a different text and does not count.
    EXPECT_EQ(log.text().count(QLatin1String(
                  "DicomObjectsDAO: Error during finding DicomObject. Cannot open connection(no connection)")),
              2);
}

// Runs the tests above once against each server.
INSTANTIATE_ON_BOTH_SERVERS(ObjectSelectionsTest);

} // namespace
