// The series store against real PostgreSQL and MariaDB.

#include "database/SeriesDAO.h"
#include "core/ConfigKeys.h"
#include "core/Configuration.h"
#include "tests/stores/StoresTestSupport.h"

#include <QSet>

using namespace StoresTest;

namespace {

// Frees the records a search handed out.
struct OwnedSeries
{
    QList<Series *> list;
    // Also runs when a failed ASSERT leaves the test early, so the records are freed on that path
    // too.
    ~OwnedSeries() { qDeleteAll(list); }
    // Keeps the order of the search result, which the paging tests compare directly.
    QStringList uids() const
    {
        QStringList result;
        for (const Series *series : list)
            result.append(series->uid);
        return result;
    }
};

// Drops order and duplicates alike. Where a duplicate would be a fault, the tests compare the
// list's size as well.
QSet<QString> setOf(const QStringList &list)
{
    return QSet<QString>(list.begin(), list.end());
}

// Compared as text, ct sorts before sr and explicitLittle before jpegLossless. The MariaDB
// expectations for the UID lists below follow that order.
const QString ct = QStringLiteral("1.2.840.10008.5.1.4.1.1.2");
const QString sr = QStringLiteral("1.2.840.10008.5.1.4.1.1.88.11");
const QString explicitLittle = QStringLiteral("1.2.840.10008.1.2.1");
const QString jpegLossless = QStringLiteral("1.2.840.10008.1.2.4.70");

// Gives a test one device and one study but no series, so the row counts start from zero.
// SeriesSearchTest builds its larger data set on top of this.
class SeriesDaoTest : public StoreTest
{
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        device = addDevice(QStringLiteral("/data/store"));
        study = addStudy(QStringLiteral("1.1"), QStringLiteral("P1"));
    }

    // The caller takes over the returned record. Null stands both for an unknown UID and for a
    // series without objects; a failed call is recorded as a test failure without ending the test.
    Series *readByUid(const QString &uid)
    {
        Series *series = nullptr;
        EXPECT_TRUE(SeriesDAO::selectSeriesByUid(uid, &series));
        return series;
    }

    int device = -1;
    int study = -1;
};

TEST_P(SeriesDaoTest, InsertWritesTheSeriesWithItsStatusRow)
{
    auto series = seriesRecord(study, QStringLiteral("1.1.1"), QStringLiteral("CT"), QStringLiteral("0012"));
    ASSERT_TRUE(SeriesDAO::insert(series.get()));
    // Unlike the insert of an object, this one writes the new row's id back into the record.
    ASSERT_GT(series->id, 0);
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 1);
    // The common tail of the queries below: each puts its own column in front, and one adds a
    // further condition at the end.
    const QString status = QStringLiteral("SERIES_STATUSES WHERE SERIES_ID = %1").arg(series->id);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM ") + status).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT UPLOADED FROM ") + status).toInt(), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COMPRESSED FROM ") + status).toInt(), 0);
    // The comparison is left to the server, so the test doesn't depend on the type in which a
    // driver returns the number.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM ") + status + QStringLiteral(" AND VERSION = 2.1")).toInt(),
              1);
    EXPECT_FALSE(scalar(QStringLiteral("SELECT IMPORT_DATE FROM ") + status).isNull());
    // The column is an integer, so the zeros of 0012 are lost on writing. Object numbers differ:
    // their column keeps the text.
    EXPECT_EQ(scalar(QStringLiteral("SELECT SERIES_NUMBER FROM DICOM_SERIES")).toInt(), 12);

    int id = 0;
    EXPECT_TRUE(SeriesDAO::findSeriesId(QStringLiteral("1.1.1"), &id));
    EXPECT_EQ(id, series->id);
    // Not found is a success with id -1, here and in selectStudyIdOfSeries below.
    // countSeriesOfStudy reports 0 for an unknown study instead.
    EXPECT_TRUE(SeriesDAO::findSeriesId(QStringLiteral("9.9"), &id));
    EXPECT_EQ(id, -1);
    QString modality;
    EXPECT_EQ(SeriesDAO::selectSeriesIdAndModality(QStringLiteral("1.1.1"), &modality), series->id);
    EXPECT_EQ(modality, "CT");
    // This call returns the id itself, so its -1 can't tell an unknown UID from a failed query.
    EXPECT_EQ(SeriesDAO::selectSeriesIdAndModality(QStringLiteral("9.9"), &modality), -1);
    EXPECT_TRUE(SeriesDAO::selectStudyIdOfSeries(series->id, &id));
    EXPECT_EQ(id, study);
    EXPECT_TRUE(SeriesDAO::selectStudyIdOfSeries(series->id + 100, &id));
    EXPECT_EQ(id, -1);
    EXPECT_TRUE(SeriesDAO::countSeriesOfStudy(study, &id));
    EXPECT_EQ(id, 1);
    EXPECT_TRUE(SeriesDAO::countSeriesOfStudy(study + 100, &id));
    EXPECT_EQ(id, 0);
}

TEST_P(SeriesDaoTest, SeriesAndStatusRowAreWrittenTogetherOrNotAtAll)
{
    // Without the status table the second statement fails: the series row
    // must not stay behind without its status row.
    ASSERT_TRUE(exec(QStringLiteral("DROP TABLE SERIES_STATUSES")));
    SearchTest::LogCapture log;
    auto series = seriesRecord(study, QStringLiteral("1.1.2"), QStringLiteral("MR"));
    // The series row is written first and the status row second. When the second statement fails,
    // the first is rolled back, and the record's id stays -1 so that no caller goes on with the id
    // of a row that is gone.
    EXPECT_FALSE(SeriesDAO::insert(series.get()));
    EXPECT_EQ(series->id, -1);
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 0);
    EXPECT_TRUE(log.text().contains(
        "[WARN] Storage Module: SeriesDAO: Error during inserting Series to table SERIES_STATUSES. Can not execute "
        "query("));

    // Neither inserted nor found.
    EXPECT_FALSE(SeriesDAO::insertOrSelect(series.get()));
    EXPECT_EQ(series->id, -1);
    // The record held MR before the call. A failed insertOrSelect empties the modality, so the
    // record shouldn't be reused as it is.
    EXPECT_TRUE(series->modality.isEmpty());
    EXPECT_TRUE(log.text().contains("[ERROR] Storage Module: SeriesDAO: Series is not exists and can not be inserted"));
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 0);

    // The connection went back to the pool outside any transaction.
    int id = 0;
    EXPECT_TRUE(SeriesDAO::findSeriesId(QStringLiteral("1.1.2"), &id));
    EXPECT_EQ(id, -1);
    // The study from SetUp was the only one so far, so the next one gets the following id.
    EXPECT_EQ(addStudy(QStringLiteral("1.2")), study + 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 2);
}

TEST_P(SeriesDaoTest, InsertOrSelectTakesTheStoredRowAndModality)
{
    auto first = seriesRecord(study, QStringLiteral("1.1.3"), QStringLiteral("CT"));
    ASSERT_TRUE(SeriesDAO::insertOrSelect(first.get()));
    // Opened after the first store, so the captured text belongs to the second one.
    SearchTest::LogCapture log;
    // A different modality, to show that the record takes over the stored value and the row isn't
    // changed to OT.
    auto again = seriesRecord(study, QStringLiteral("1.1.3"), QStringLiteral("OT"));
    // The insert is tried first and fails on the UID already stored; the select then supplies id
    // and modality. That is why a repeated series leaves a warning and two debug lines in the log
    // although the call succeeds.
    ASSERT_TRUE(SeriesDAO::insertOrSelect(again.get()));
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->modality, "CT") << "the stored modality";
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 1);
    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), 1);
    const QString text = log.text();
    EXPECT_TRUE(text.contains("[WARN] Storage Module: SeriesDAO: Error during inserting Series to table DICOM_SERIES. "
                              "Can not execute query("));
    EXPECT_TRUE(
        text.contains("[DEBUG] Storage Module: SeriesDAO: Possible Series already exists. Trying to select seriesID"));
    EXPECT_TRUE(
        text.contains(QStringLiteral("[DEBUG] Storage Module: SeriesDAO: Series found. ID = %1").arg(first->id)));
    EXPECT_FALSE(text.contains("[ERROR]"));
    // The failed insert left the connection usable, outside a transaction.
    EXPECT_FALSE(text.contains("Trying to reconnect"));
    // Merely greater, not the next number: a failed insert can use up an id on both servers, since
    // their counters aren't rolled back.
    EXPECT_GT(addSeries(study, QStringLiteral("1.1.4"), QStringLiteral("MR")), first->id);

    // An empty UID is refused and leaves the id at -1. The two rows counted below are 1.1.3 and
    // 1.1.4.
    auto empty = seriesRecord(study, QString(), QStringLiteral("CT"));
    EXPECT_FALSE(SeriesDAO::insertOrSelect(empty.get()));
    EXPECT_EQ(empty->id, -1);
    EXPECT_TRUE(log.text().contains("[WARN] Storage Module: SeriesDAO: Series UID can't be empty"));
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 2);
}

TEST_P(SeriesDaoTest, ReadByUidWithCountsUidListsAndFlags)
{
    const int id = addSeries(study, QStringLiteral("1.1.5"), QStringLiteral("CT"), QStringLiteral("0012"));
    EXPECT_EQ(readByUid(QStringLiteral("1.1.5")), nullptr) << "a series without objects is not read";

    // Three objects with two distinct SOP classes and two distinct transfer syntaxes. The frame
    // numbers 1, 5 and 10 add up to 16, a sum that would change if a join repeated or lost a row.
    addObject(id, device, QStringLiteral("1.1.5.1"), { ct, jpegLossless, QStringLiteral("1"), 1 });
    addObject(id, device, QStringLiteral("1.1.5.2"), { sr, explicitLittle, QStringLiteral("2"), 5 });
    addObject(id, device, QStringLiteral("1.1.5.3"), { ct, explicitLittle, QStringLiteral("3"), 10 });
    // No condition is needed with a single series. The two values differ, so swapped columns would
    // show.
    ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET UPLOADED = 2, COMPRESSED = 1")));

    std::unique_ptr<Series> read(readByUid(QStringLiteral("1.1.5")));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, id);
    ASSERT_TRUE(read->study);
    EXPECT_EQ(read->study->id, study);
    EXPECT_TRUE(read->study->studyUid.isEmpty()) << "the study holds only its id";
    EXPECT_EQ(read->uid, "1.1.5");
    EXPECT_EQ(read->description, "Series 1.1.5");
    EXPECT_EQ(read->date, "20240315");
    EXPECT_EQ(read->time, "101600");
    EXPECT_EQ(read->number, "12");
    EXPECT_EQ(read->modality, "CT");
    EXPECT_EQ(read->ppsStartDate, "20240315");
    EXPECT_EQ(read->ppsStartTime, "101000");
    EXPECT_EQ(read->spsId, "SPS1");
    EXPECT_EQ(read->rpId, "RP1");
    EXPECT_EQ(read->bodyPart, "CHEST");
    EXPECT_EQ(read->objectsCount, 3);
    EXPECT_EQ(read->framesCount, 16);
    EXPECT_EQ(read->uploaded, 2);
    EXPECT_EQ(read->compressed, 1);
    // The size is checked on the list itself, because the set below would hide a UID listed twice.
    EXPECT_EQ(read->sopClassUids.size(), 2);
    EXPECT_EQ(setOf(read->sopClassUids), QSet<QString>({ ct, sr }));
    EXPECT_EQ(setOf(read->transferSyntaxUids), QSet<QString>({ explicitLittle, jpegLossless }));
    // The order is fixed for MariaDB only. There the lists come sorted and not in order of
    // insertion: the JPEG object was added first, yet its syntax is expected last.
    if (!isPostgreSql()) {
        EXPECT_EQ(read->sopClassUids, QStringList({ ct, sr }));
        EXPECT_EQ(read->transferSyntaxUids, QStringList({ explicitLittle, jpegLossless }));
    }
}

TEST_P(SeriesDaoTest, RowReadByUidHasTheSeriesOwnColumnsAndFlagsButNoAggregates)
{
    const int id = addSeries(study, QStringLiteral("1.1.6"), QStringLiteral("MR"), QStringLiteral("0007"));
    Series *none = nullptr;
    // The shorter read has to agree with the full one on which series exist, so an empty series is
    // a success without a record here too.
    ASSERT_TRUE(SeriesDAO::selectSeriesRowByUid(QStringLiteral("1.1.6"), &none));
    EXPECT_EQ(none, nullptr) << "a series without objects is not found, as by the full read";
    ASSERT_TRUE(SeriesDAO::selectSeriesRowByUid(QStringLiteral("9.9"), &none));
    EXPECT_EQ(none, nullptr);

    // Three objects with two frames each: the full read would report 3 and 6, so the zeros
    // expected of the row read can't come from missing data.
    for (int i = 1; i <= 3; ++i)
        addObject(id, device, QStringLiteral("1.1.6.%1").arg(i), { ct, explicitLittle, QString::number(i), 2 });
    ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET UPLOADED = 1, COMPRESSED = 2")));

    std::unique_ptr<Series> full(readByUid(QStringLiteral("1.1.6")));
    Series *found = nullptr;
    ASSERT_TRUE(SeriesDAO::selectSeriesRowByUid(QStringLiteral("1.1.6"), &found));
    std::unique_ptr<Series> row(found);
    ASSERT_TRUE(full && row);
    ASSERT_TRUE(row->study);
    EXPECT_EQ(row->study->id, study);
    // Turns the columns that both reads fill into one list, so a single comparison covers them.
    // Counts and UID lists are left out because the row read doesn't supply them. A new series
    // column has to be added here to be covered.
    const auto ownColumns = [](const Series &series) {
        return QStringList { QString::number(series.id),
                             series.uid,
                             series.description,
                             series.date,
                             series.time,
                             series.number,
                             series.modality,
                             series.ppsStartDate,
                             series.ppsStartTime,
                             series.spsId,
                             series.rpId,
                             series.bodyPart,
                             QString::number(series.uploaded),
                             QString::number(series.compressed) };
    };
    EXPECT_EQ(ownColumns(*row), ownColumns(*full));
    EXPECT_EQ(row->uploaded, 1);
    EXPECT_EQ(row->compressed, 2);
    // Zero means not read, not empty. Code that needs the counts has to use selectSeriesByUid.
    EXPECT_EQ(row->objectsCount, 0);
    EXPECT_EQ(row->framesCount, 0);
}

TEST_P(SeriesDaoTest, SeriesNumbersAreStoredAsIntegers)
{
    // Empty text and text that is no number are both stored as 0, so a reader can't tell them from
    // a real series number 0.
    const struct
    {
        const char *written;
        const char *read;
    } cases[] = { { "0012", "12" }, { "7", "7" }, { "", "0" }, { "abc", "0" } };
    int n = 0;
    for (const auto &numberCase : cases) {
        SCOPED_TRACE(numberCase.written);
        const QString uid = QStringLiteral("1.1.6.%1").arg(++n);
        // The object is there because a series without one would not be read back.
        addObject(addSeries(study, uid, QStringLiteral("CT"), QLatin1String(numberCase.written)), device,
                  uid + QStringLiteral(".1"));
        std::unique_ptr<Series> read(readByUid(uid));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->number, numberCase.read);
    }
}

// Adds a second study and a fixed set of series, so that filters, pages and removals have rows
// both to hit and to miss.
class SeriesSearchTest : public SeriesDaoTest
{
protected:
    void SetUp() override
    {
        SeriesDaoTest::SetUp();
        // Closed here and again in TearDown, because a test of this fixture sets a configuration
        // value in between.
        Configuration::Settings::instance().close();
        Study other = studyRecord(QStringLiteral("2.1"), QStringLiteral("P2"));
        other.setStudyId(QStringLiteral("S2"));
        // Twenty characters, four more than the sixteen that remain when the value is cut in the
        // test with study columns.
        other.setAccessionNumber(QStringLiteral("12345678901234567890"));
        otherStudy = addStudy(other);
        // Five series with objects: three in the first study, two in the other.
        const char *modalities[] = { "CT", "MR", "CT", "US", "CT" };
        // The index decides everything: 3.0 to 3.2 go to the first study, 3.3 and 3.4 to the
        // other, the series numbers run from 10 down to 6, the frames from 1 up to 5, and 3.1
        // alone has the SR class. The expectations below are derived from this.
        for (int i = 0; i < 5; ++i) {
            const int studyId = i < 3 ? study : otherStudy;
            const QString uid = QStringLiteral("3.%1").arg(i);
            // Ids are appended in loop order, so position 3 belongs to series 3.3.
            seriesIds.append(addSeries(studyId, uid, QLatin1String(modalities[i]), QString::number(10 - i)));
            objectIds.append(addObject(seriesIds.last(), device, uid + QStringLiteral(".1"),
                                       { i == 1 ? sr : ct, explicitLittle, QStringLiteral("1"), i + 1 }));
        }
        // The second object of 3.0 shows whether a join with the objects returns a series twice.
        addObject(seriesIds.at(0), device, QStringLiteral("3.0.2"));
        addSeries(study, QStringLiteral("3.9"), QStringLiteral("CT")); // no objects: never found
    }
    void TearDown() override
    {
        Configuration::Settings::instance().close();
        SeriesDaoTest::TearDown();
    }

    int otherStudy = -1;
    QVector<int> seriesIds;
    QVector<int> objectIds;
};

// Builds a filter within one expression, so the case table can hold it next to the expected UIDs.
SearchFilter filterOf(std::initializer_list<std::pair<int, QString>> keys)
{
    SearchFilter filter;
    for (const auto &key : keys)
        filter.insert(key.first, key.second);
    return filter;
}

TEST_P(SeriesSearchTest, FilterSearchWithQualifiedColumns)
{
    struct Case
    {
        const char *name;
        SearchFilter filter;
        QStringList uids;
    };
    // Row ids are database keys known only at run time, while S2 is the study's own DICOM ID; they
    // are separate filter fields. Series number 8 belongs to 3.2, as 10 - 2 = 8. Series 3.9 is
    // missing from the first list because it has no objects.
    const Case cases[] = {
        { "all series with objects", SearchFilter(), { "3.0", "3.1", "3.2", "3.3", "3.4" } },
        { "study row id", filterOf({ { EntityField::StudyRowId, QString::number(otherStudy) } }), { "3.3", "3.4" } },
        { "DICOM study ID", filterOf({ { EntityField::StudyID, "S2" } }), { "3.3", "3.4" } },
        { "modality", filterOf({ { EntityField::Modality, "CT" } }), { "3.0", "3.2", "3.4" } },
        { "series row id", filterOf({ { EntityField::SeriesRowId, QString::number(seriesIds.at(1)) } }), { "3.1" } },
        { "SOP class", filterOf({ { EntityField::SOPClassUID, sr } }), { "3.1" } },
        { "patient and modality",
          filterOf({ { EntityField::PatientID, "P1" }, { EntityField::Modality, "CT" } }),
          { "3.0", "3.2" } },
        { "series number", filterOf({ { EntityField::SeriesNumber, "8" } }), { "3.2" } },
        { "body part",
          filterOf({ { EntityField::BodyPartExamined, "CHEST" } }),
          { "3.0", "3.1", "3.2", "3.3", "3.4" } },
    };
    for (const Case &searchCase : cases) {
        SCOPED_TRACE(searchCase.name);
        OwnedSeries found;
        ASSERT_TRUE(SeriesDAO::searchSeries(searchCase.filter, &found.list));
        EXPECT_EQ(setOf(found.uids()), setOf(searchCase.uids));
        // The set comparison above would accept a series returned twice; the size doesn't.
        EXPECT_EQ(found.list.size(), searchCase.uids.size());
    }

    OwnedSeries found;
    ASSERT_TRUE(SeriesDAO::searchSeries(filterOf({ { EntityField::SeriesInstanceUID, "3.0" } }), &found.list));
    ASSERT_EQ(found.list.size(), 1);
    const Series *first = found.list.first();
    EXPECT_EQ(first->id, seriesIds.at(0));
    EXPECT_EQ(first->study->id, study);
    EXPECT_EQ(first->objectsCount, 2);
    // One frame from each of the two objects. Both share one class and one transfer syntax, so the
    // UID lists hold a single entry.
    EXPECT_EQ(first->framesCount, 2);
    EXPECT_EQ(first->number, "10");
    EXPECT_EQ(first->sopClassUids, QStringList({ ct }));
    EXPECT_EQ(first->transferSyntaxUids, QStringList({ explicitLittle }));
    EXPECT_EQ(first->bodyPart, "CHEST");
}

TEST_P(SeriesSearchTest, QidoPagesInRowIdOrder)
{
    QStringList pages;
    // Offsets 0, 2 and 4 with a limit of 2 give pages of 2, 2 and 1 series. Joined in order they
    // must form the whole list, without a gap or a repeat at the page borders.
    for (quint32 offset = 0; offset < 6; offset += 2) {
        OwnedSeries page;
        ASSERT_TRUE(SeriesDAO::searchSeriesForQido(SearchFilter(), &page.list, false, 2, offset));
        EXPECT_LE(page.list.size(), 2);
        pages += page.uids();
    }
    EXPECT_EQ(pages, QStringList({ "3.0", "3.1", "3.2", "3.3", "3.4" }));

    // The limit and offset are bound after the condition values.
    OwnedSeries page;
    // The first study has two CT series, 3.0 and 3.2. Limit 1 and offset 1 skip the first and
    // return the second.
    ASSERT_TRUE(SeriesDAO::searchSeriesForQido(
        filterOf({ { EntityField::Modality, "CT" }, { EntityField::StudyRowId, QString::number(study) } }), &page.list,
        false, 1, 1));
    ASSERT_EQ(page.uids(), QStringList({ "3.2" }));
    const Series *series = page.list.first();
    EXPECT_EQ(series->study->id, study);
    EXPECT_FALSE(series->study->studyUid.isEmpty()) << "a client follows a series to its study";
    EXPECT_EQ(series->objectsCount, 1);
    // The object of 3.2 has three frames, so 0 means that this search doesn't add them up.
    EXPECT_EQ(series->framesCount, 0) << "no frame sum";
    EXPECT_EQ(series->number, "8");

    OwnedSeries none;
    // An offset beyond the last row is a success with an empty list.
    ASSERT_TRUE(SeriesDAO::searchSeriesForQido(SearchFilter(), &none.list, false, 10, 20));
    EXPECT_TRUE(none.list.isEmpty());
}

TEST_P(SeriesSearchTest, QidoWithStudyColumns)
{
    // Switched on after SetUp has stored all twenty characters, so the cut below happens on
    // reading.
    Config::dicomCutAccessionAndStudyidToStandard.setValue(true);
    SearchTest::LogCapture log;
    OwnedSeries found;
    // The limit is the largest unsigned 32-bit number. Passed on as a signed 32-bit value it would
    // become -1, so it has to stay unsigned or be widened on the way to the query.
    ASSERT_TRUE(SeriesDAO::searchSeriesWithStudy(filterOf({ { EntityField::StudyID, "S2" } }), &found.list, false,
                                                 4294967295u, 0));
    ASSERT_EQ(found.uids(), QStringList({ "3.3", "3.4" }));
    const Series *series = found.list.first();
    EXPECT_EQ(series->id, seriesIds.at(3));
    EXPECT_EQ(series->modality, "US");
    EXPECT_EQ(series->number, "7");
    EXPECT_EQ(series->spsId, "SPS1");
    // Hides the fixture's row id of the same name for the rest of the test; the number to compare
    // with is otherStudy.
    const Study *study = series->study;
    ASSERT_TRUE(study);
    EXPECT_EQ(study->id, otherStudy);
    // The numeric patientId and the text in pid are separate fields: the first is 7, the second
    // holds the P2 set by SetUp.
    EXPECT_EQ(study->patientId, 7);
    EXPECT_EQ(study->pid, "P2");
    EXPECT_EQ(study->patientName, "DOE^JOHN");
    EXPECT_EQ(study->patientSex, "M");
    EXPECT_EQ(study->patientDob, "19700101");
    EXPECT_EQ(study->studyUid, "2.1");
    EXPECT_EQ(study->studyDate, "20240315");
    EXPECT_EQ(study->studyTime, "101500");
    EXPECT_EQ(study->description, "Chest");
    EXPECT_EQ(study->physicianName, "HOUSE^G");
    EXPECT_EQ(study->institutionName, "General Hospital");
    EXPECT_EQ(study->studyId(), "S2");
    // The first sixteen of the stored twenty digits. The cut leaves a warning that quotes the full
    // value.
    EXPECT_EQ(study->accessionNumber(), "1234567890123456");
    EXPECT_TRUE(log.text().contains(
        "[WARN] Main: Accession number has big len (>16). Cut here. accession_number: 12345678901234567890"));
    // Both series belong to the same study row, yet each has its own Study object. With a shared
    // one, freeing the list would delete it twice.
    EXPECT_NE(series->study, found.list.last()->study) << "every series owns its study";

    // Fuzzy matching names the patient name column without alias.
    OwnedSeries fuzzy;
    ASSERT_TRUE(SeriesDAO::searchSeriesWithStudy(filterOf({ { EntityField::PatientName, "DOE^JOHN" } }), &fuzzy.list,
                                                 true, 100, 0));
    // Both studies carry the same patient name, so the five series with objects match; 3.9 is left
    // out again.
    EXPECT_EQ(fuzzy.list.size(), 5);
}

TEST_P(SeriesSearchTest, UpdateKeepsTheStudyAndRemovalCascades)
{
    // Names the other study as parent although the row belongs to the first one, to show that
    // update ignores it. The row is found by id, which is why even the UID can change.
    auto changed = seriesRecord(otherStudy, QStringLiteral("3.0.new"), QStringLiteral("PT"), QStringLiteral("42"));
    changed->id = seriesIds.at(0);
    changed->bodyPart = QStringLiteral("HEAD");
    ASSERT_TRUE(SeriesDAO::update(*changed));
    std::unique_ptr<Series> read(readByUid(QStringLiteral("3.0.new")));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->modality, "PT");
    EXPECT_EQ(read->number, "42");
    EXPECT_EQ(read->bodyPart, "HEAD");
    EXPECT_EQ(read->study->id, study) << "the study is never rewritten";
    // As with insertOrSelect, a record without a UID is refused.
    changed->uid.clear();
    EXPECT_FALSE(SeriesDAO::update(*changed));

    ASSERT_TRUE(SeriesDAO::removeById(seriesIds.at(0)));
    ASSERT_TRUE(SeriesDAO::removeByUid(QStringLiteral("3.1")));
    EXPECT_TRUE(SeriesDAO::removeByUid(QStringLiteral("7.7"))) << "no matching row is a success";
    // Six series existed, counting the empty 3.9, and two are gone. The status rows fall in step
    // with them.
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 4);
    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), 4);
    // Of six objects, two went with 3.0 and one with 3.1.
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 3);
    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES"),
                    QStringLiteral("SERIES_ID IN (%1, %2)").arg(seriesIds.at(0)).arg(seriesIds.at(1))),
              0);
    // Removal works downwards only. Both studies remain, and emptied ones would be left to
    // removeEmptySeriesAndStudies.
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 2);
}

TEST_P(SeriesDaoTest, UnreachableDatabaseFailsEveryOperation)
{
    // Comes after SetUp, whose inserts still need the reachable server.
    useUnreachablePool();
    SearchTest::LogCapture log;
    auto series = seriesRecord(study, QStringLiteral("1.9"), QStringLiteral("CT"));
    EXPECT_FALSE(SeriesDAO::insertOrSelect(series.get()));
    EXPECT_EQ(series->id, -1);
    QString modality = QStringLiteral("kept");
    EXPECT_EQ(SeriesDAO::selectSeriesIdAndModality(QStringLiteral("1.9"), &modality), -1);
    int id = 5;
    EXPECT_FALSE(SeriesDAO::findSeriesId(QStringLiteral("1.9"), &id));
    EXPECT_EQ(id, -1);
    id = 5;
    EXPECT_FALSE(SeriesDAO::countSeriesOfStudy(study, &id));
    // On failure countSeriesOfStudy leaves the output as it was, whereas findSeriesId sets it to
    // -1. A caller that ignores the return value could take an old number for the count.
    EXPECT_EQ(id, 5);
    OwnedSeries found;
    EXPECT_FALSE(SeriesDAO::searchSeries(SearchFilter(), &found.list));
    // Here false means that the database couldn't be reached; a row that doesn't exist would count
    // as success.
    EXPECT_FALSE(SeriesDAO::removeById(1));
    // A connection that can't be opened is logged at debug level, unlike the warning for a
    // statement that fails on an open connection.
    EXPECT_TRUE(log.text().contains("[DEBUG] Storage Module: SeriesDAO: Error during inserting Series to table "
                                    "DICOM_SERIES. Cannot open connection(no connection)"));
    EXPECT_TRUE(log.text().contains(
        "[DEBUG] Storage Module: SeriesDAO: Error during removing Series. Cannot open connection(no connection)"));
}

STORES_ON_BOTH_SERVERS(SeriesDaoTest);
// Instantiated separately, because the parameterised tests belong to the fixture named in them:
// deriving from SeriesDaoTest shares its set-up but doesn't run its tests again.
STORES_ON_BOTH_SERVERS(SeriesSearchTest);

} // namespace
