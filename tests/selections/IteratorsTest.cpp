// Search iterators against real PostgreSQL and MariaDB.

#include "database/AETitleDAO.h"
#include "database/DicomObjectsIterator.h"
#include "database/StudiesIterator.h"
#include "tests/selections/IndexDatabaseFixture.h"

#include <QSet>

namespace {

using namespace SelectionsTest;

// Each test adds rows through the fixture's helpers, drives one iterator through search(), first()
// and next(), and compares the records with what was added. The order matters: searched tells
// whether the statement ran, first() positions the result, and until then next() gives a null
// pointer. A failed search shows in searched and in the log, so the tests check both.
class IteratorsTest : public IndexDatabaseFixture
{
protected:
    void SetUp() override
    {
        IndexDatabaseFixture::SetUp();
        // A fatal failure in the base SetUp() only returns from that function. Without this check
        // the lines below would go on with a half-prepared fixture.
        if (HasFatalFailure())
            return;
        addDevice(1, QStringLiteral("/data/one"));
        // Accession numbers come back uncut by default; LongAccessionNumberIsCutWhenAsked switches
        // the setting on for itself.
        setSetting("dicom/cut_accession_and_studyid_to_standard", false);
    }

    // Objects added many rows per statement.
    void addObjects(int seriesId, int firstId, int count, int deviceId = 1)
    {
        // The rows go out in batches of 500, so 2500 objects take five statements. qMin shortens
        // the last batch, and a count of 0 sends no statement.
        for (int start = 0; start < count; start += 500) {
            QStringList rows;
            // Object i gets row id firstId + i, the UID "2." followed by that id, and i as its
            // number. With firstId 100 the second object is row 101, UID 2.101, number 1. The
            // held-connection test relies on number being id minus firstId.
            for (int i = start; i < qMin(count, start + 500); ++i)
                rows.append(
                    QStringLiteral("(%1, %2, '2.%1', '%3', %4)").arg(firstId + i).arg(seriesId).arg(i).arg(deviceId));
            exec(QStringLiteral("INSERT INTO DICOM_OBJECTS (ID, SERIES_ID, SOP_INSTANCE_UID, OBJECT_NUMBER, "
                                "STORAGE_DEVICE_ID) VALUES ")
                 + rows.join(QLatin1Char(',')));
        }
    }

    // Moves the remaining records out until next() gives a null pointer. The caller must have
    // called first() with success, or the result is empty. decltype does not evaluate its operand,
    // so naming the record type consumes no record.
    template<typename Iterator> static auto collect(Iterator &iterator)
    {
        std::vector<decltype(iterator.next())> records;
        while (auto record = iterator.next())
            records.push_back(std::move(record));
        return records;
    }
};

TEST_P(IteratorsTest, StudiesWithCountsAndModalities)
{
    addStudy(1, QStringLiteral("1.1"), QStringLiteral("P1"), QStringLiteral("DOE^JOHN"));
    addStudy(2, QStringLiteral("1.2"), QStringLiteral("P2"), QStringLiteral("DOE^JANE"));
    // Has a series, so the name filter DOE* alone must keep this study out.
    addStudy(3, QStringLiteral("1.3"), QStringLiteral("P3"), QStringLiteral("ROE^RICHARD"));
    addStudy(4, QStringLiteral("1.4"), QStringLiteral("P4"), QStringLiteral("DOE^NOSERIES")); // no series: left out
    addSeries(11, 1, QStringLiteral("1.1.1"), 1, QStringLiteral("MR"));
    addSeries(12, 1, QStringLiteral("1.1.2"), 2, QStringLiteral("CT"));
    addSeries(13, 1, QStringLiteral("1.1.3"), 3, QStringLiteral("CT"));
    addSeries(21, 2, QStringLiteral("1.2.1"), 1, QStringLiteral("US"));
    addSeries(31, 3, QStringLiteral("1.3.1"), 1, QStringLiteral("CT"));
    // Series 13 gets no objects but still counts as a series: study 1 is expected with 3 series
    // and 3 + 2 + 0 = 5 images.
    addObjects(11, 100, 3);
    addObjects(12, 200, 2);
    addObjects(21, 300, 1);
    exec(QStringLiteral("UPDATE DICOM_STUDIES SET STUDY_ACCESSION_NUMBER = 'ACC1', STUDY_DESCRIPTION = 'HEAD' "
                        "WHERE ID = 1"));

    StudiesIterator iterator({ { EntityField::PatientName, QStringLiteral("DOE*") } });
    iterator.search();
    ASSERT_TRUE(iterator.searched);
    EXPECT_EQ(iterator.next(), nullptr); // not positioned yet
    ASSERT_TRUE(iterator.first());
    auto studies = collect(iterator);
    // The next() that found no more rows has set atEnd, and calling it again still gives a null
    // pointer.
    EXPECT_TRUE(iterator.atEnd);
    EXPECT_EQ(iterator.next(), nullptr);
    ASSERT_EQ(studies.size(), 2u);
    // The order in which the iterator delivers studies is not under test, so sorting by id puts
    // study 1 at index 0 and study 2 at index 1.
    std::sort(studies.begin(), studies.end(), [](const auto &a, const auto &b) { return a->id < b->id; });
    const Study &first = *studies.at(0);
    EXPECT_EQ(first.studyUid, QStringLiteral("1.1"));
    EXPECT_EQ(first.pid, QStringLiteral("P1"));
    EXPECT_EQ(first.patientName, QStringLiteral("DOE^JOHN"));
    EXPECT_EQ(first.studyDate, QStringLiteral("20240102"));
    EXPECT_EQ(first.accessionNumber(), QStringLiteral("ACC1"));
    EXPECT_EQ(first.description, QStringLiteral("HEAD"));
    EXPECT_EQ(first.seriesCount, 3);
    EXPECT_EQ(first.imagesCount, 5);
    EXPECT_EQ(first.modalities, QStringLiteral("CT\\MR")); // distinct, one backslash between
    EXPECT_EQ(studies.at(1)->seriesCount, 1);
    EXPECT_EQ(studies.at(1)->imagesCount, 1);
    EXPECT_EQ(studies.at(1)->modalities, QStringLiteral("US"));
}

TEST_P(IteratorsTest, NoMatchingStudy)
{
    addStudy(1, QStringLiteral("1.1"));
    addSeries(11, 1, QStringLiteral("1.1.1"));
    StudiesIterator iterator({ { EntityField::PatientID, QStringLiteral("NOBODY") } });
    iterator.search();
    // An empty result is not a failure: searched is true, while first() returns false and atEnd is
    // set at once.
    ASSERT_TRUE(iterator.searched);
    EXPECT_FALSE(iterator.first());
    EXPECT_TRUE(iterator.atEnd);
    EXPECT_EQ(iterator.next(), nullptr);
}

TEST_P(IteratorsTest, LongAccessionNumberIsCutWhenAsked)
{
    addStudy(1, QStringLiteral("1.1"));
    addSeries(11, 1, QStringLiteral("1.1.1"));
    exec(QStringLiteral("UPDATE DICOM_STUDIES SET STUDY_ACCESSION_NUMBER = '12345678901234567890'"));
    // Replaces the false from SetUp(), and does so before the iterator is built and searched.
    setSetting("dicom/cut_accession_and_studyid_to_standard", true);
    StudiesIterator iterator({});
    iterator.search();
    ASSERT_TRUE(iterator.first());
    const std::unique_ptr<Study> study = iterator.next();
    ASSERT_TRUE(study);
    // The first 16 of the 20 stored characters remain.
    EXPECT_EQ(study->accessionNumber(), QStringLiteral("1234567890123456"));
}

// More rows than one fetch brings, read while the same thread uses other
// connections of the pool: the iterator's result stays on its own connection.
TEST_P(IteratorsTest, ObjectsOfASeriesOverOneHeldConnection)
{
    addStudy(1, QStringLiteral("1.1"));
    addSeries(11, 1, QStringLiteral("1.1.1"), 4, QStringLiteral("MR"));
    addSeries(12, 1, QStringLiteral("1.1.2"));
    const int total = 2500;
    addObjects(11, 10000, total);
    // Five rows of another series, which the check on series->id below must never meet.
    addObjects(12, 50000, 5);
    addObject(60000, 11, QStringLiteral("2.no.device"), QStringLiteral("1"), 9); // device row missing

    QSet<int> ids;
    {
        // The inner block ends the iterator's life before the last pool check; while it exists,
        // its connection counts as in use.
        DicomObjectsIterator iterator(11);
        iterator.search();
        ASSERT_TRUE(iterator.searched);
        ASSERT_TRUE(iterator.first());
        while (std::unique_ptr<DicomObject> object = iterator.next()) {
            // ids grows by one per object, so the extra query runs at 0, 250, 500 and so on up to
            // 2250, ten times in the middle of reading.
            if (ids.size() % 250 == 0) {
                QList<AETitlePtr> aeTitles;
                ASSERT_TRUE(AETitleDAO::selectAETitles(&aeTitles, AETitle::Dicom));
                // Fewer idle connections than the pool has in total shows that the iterator still
                // holds its own.
                EXPECT_LT(pool->idleConnectionNames().size(), pool->connectionCount());
            }
            ASSERT_TRUE(object->series && object->series->study && object->storageDevice);
            EXPECT_EQ(object->series->id, 11);
            EXPECT_EQ(object->series->uid, QStringLiteral("1.1.1"));
            EXPECT_EQ(object->series->number, QStringLiteral("4"));
            EXPECT_EQ(object->series->modality, QStringLiteral("MR"));
            EXPECT_EQ(object->series->study->studyUid, QStringLiteral("1.1"));
            EXPECT_EQ(object->storageDevice->path, QStringLiteral("/data/one"));
            EXPECT_EQ(object->number, QString::number(object->id - 10000));
            EXPECT_FALSE(object->filePath().isEmpty());
            ids.insert(object->id);
        }
        EXPECT_TRUE(iterator.atEnd);
    }
    // Rows 10000 to 12499 have all arrived; row 60000 belongs to the same series but is left out
    // because storage device 9 has no row.
    EXPECT_EQ(ids.size(), total);
    EXPECT_FALSE(ids.contains(60000));
    // The iterator's connection went back to the pool with it.
    EXPECT_EQ(pool->idleConnectionNames().size(), pool->connectionCount());
}

TEST_P(IteratorsTest, FailedSearchReadsNothingAndStillGivesItsConnectionBack)
{
    addStudy(1, QStringLiteral("1.1"));
    addSeries(11, 1, QStringLiteral("1.1.1"));
    SearchTest::LogCapture log;
    {
        // A malformed modality list leaves an empty condition: the statement fails.
        StudiesIterator iterator({ { EntityField::ModalitiesInStudy, QStringLiteral("\\CT") } });
        iterator.search();
        // After a failed search first() and next() can still be called and report that there is
        // nothing to read.
        EXPECT_FALSE(iterator.searched);
        EXPECT_FALSE(iterator.first());
        EXPECT_EQ(iterator.next(), nullptr);
    }
    EXPECT_EQ(pool->idleConnectionNames().size(), pool->connectionCount());
    // The broken statement may be rejected when it is prepared or only when it is executed, so
    // either message will do.
    EXPECT_TRUE(log.text().contains(QLatin1String("StudiesIterator: Cannot prepare query "))
                || log.text().contains(QLatin1String("StudiesIterator: executing query failed: ")))
        << qPrintable(log.text());
    EXPECT_TRUE(
        log.text().contains(QLatin1String("[DEBUG] Storage Module: StudiesIterator: disconnecting from database")));

    // From here on no connection can be opened, so both iterators below have to give up inside
    // search().
    useRefusingPool();
    {
        DicomObjectsIterator objects(11);
        objects.search();
        EXPECT_FALSE(objects.searched);
        EXPECT_FALSE(objects.first());
        EXPECT_EQ(objects.next(), nullptr);
        StudiesIterator studies({});
        studies.search();
        EXPECT_FALSE(studies.searched);
    }
    // Taken after the block, when both iterators are destroyed, so that whatever they log at the
    // end of their lives is included.
    const QString text = log.text();
    EXPECT_TRUE(text.contains(
        QLatin1String("[ERROR] Storage Module: DicomObjectsIterator: Cannot create query. Cannot open connection")));
    EXPECT_TRUE(text.contains(
        QLatin1String("[ERROR] Storage Module: StudiesIterator: Cannot create SQL request. Cannot open connection")));
    // The disconnect line is expected even from an iterator that never got a connection.
    EXPECT_TRUE(text.contains(QLatin1String("DicomObjectsIterator: disconnecting from database")));
}

// TEST_P only defines the test bodies; this instantiation makes them run, once for each server.
INSTANTIATE_ON_BOTH_SERVERS(IteratorsTest);

} // namespace
