// The study store against real PostgreSQL and MariaDB.

#include "database/StudyDAO.h"
#include "core/ConfigKeys.h"
#include "core/Configuration.h"
#include "database/SeriesDAO.h"
#include "tests/stores/StoresTestSupport.h"

#include <QSet>
#include <QStringList>

#include <algorithm>
#include <functional>

using namespace StoresTest;

namespace {

// Frees the records a search handed out.
struct OwnedStudies
{
    // The destructor deletes these records, so an OwnedStudies must not be copied: both copies
    // would delete the same pointers.
    QVector<Study *> list;
    ~OwnedStudies() { qDeleteAll(list); }
    // Keeps the order of the search result, so tests of sorting and paging can compare the lists
    // directly.
    QStringList uids() const
    {
        QStringList result;
        for (const Study *study : list)
            result.append(study->studyUid);
        return result;
    }
    // The record found still belongs to the list and must not be used after it is gone. Returns
    // nullptr for a UID that is not in the list.
    const Study *byUid(const QString &uid) const
    {
        for (const Study *study : list) {
            if (study->studyUid == uid)
                return study;
        }
        return nullptr;
    }
};

// Lets a test ignore the order of the joined modalities: "CT\MR" and "MR\CT" give the same set. A
// set also hides repeats, so these need a check of their own.
QSet<QString> modalitySet(const QString &modalities)
{
    const QStringList values = modalities.split(QLatin1Char('\\'));
    return QSet<QString>(values.begin(), values.end());
}

class StudyDaoTest : public StoreTest
{
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // The settings are a process-wide singleton that outlives a test, so they are closed at
        // both ends of each one. The test of cut accession numbers below changes a configuration
        // value.
        Configuration::Settings::instance().close();
        // The device is inserted through its DAO, so this has to follow the base set-up, which
        // installs the pool.
        device = addDevice(QStringLiteral("/data/store"));
    }
    void TearDown() override
    {
        Configuration::Settings::instance().close();
        StoreTest::TearDown();
    }

    // A study with one series of the modality and one object.
    int addStudyWithObject(const Study &study, const QString &modality)
    {
        const int id = addStudy(study);
        const int series = addSeries(id, study.studyUid + QStringLiteral(".1"), modality);
        addObject(series, device, study.studyUid + QStringLiteral(".1.1"));
        return id;
    }

    // Row id of the one storage device that the objects of a test refer to.
    int device = -1;
};

TEST_P(StudyDaoTest, InsertFindAndReadWithAggregates)
{
    Study study = studyRecord(QStringLiteral("1.2.3"), QStringLiteral("PID-7"));
    ASSERT_TRUE(StudyDAO::insert(&study));
    ASSERT_GT(study.id, 0);

    int found = 0;
    // The return value tells only whether the query worked. An unknown UID is still a success,
    // with -1 as the id, whereas selectStudyId has just its return value to say so.
    EXPECT_TRUE(StudyDAO::findStudyId(QStringLiteral("1.2.3"), &found));
    EXPECT_EQ(found, study.id);
    EXPECT_TRUE(StudyDAO::findStudyId(QStringLiteral("9.9"), &found));
    EXPECT_EQ(found, -1);
    EXPECT_EQ(StudyDAO::selectStudyId(QStringLiteral("1.2.3")), study.id);
    EXPECT_EQ(StudyDAO::selectStudyId(QStringLiteral("9.9")), -1);

    // Without a series the study is not read (inner join), but counted.
    Study *read = nullptr;
    EXPECT_TRUE(StudyDAO::selectStudyByUid(QStringLiteral("1.2.3"), &read));
    EXPECT_EQ(read, nullptr);
    int total = 0;
    EXPECT_TRUE(StudyDAO::countStudies(SearchFilter(), &total));
    EXPECT_EQ(total, 1);

    // Three series hold 2, 1 and 0 objects. The empty third one still counts as a series, and the
    // two CT series must show up as a single modality in the aggregates checked below.
    const int ct = addSeries(study.id, QStringLiteral("1.2.3.1"), QStringLiteral("CT"));
    const int mr = addSeries(study.id, QStringLiteral("1.2.3.2"), QStringLiteral("MR"));
    addSeries(study.id, QStringLiteral("1.2.3.3"), QStringLiteral("CT"));
    addObject(ct, device, QStringLiteral("1.2.3.1.1"));
    addObject(ct, device, QStringLiteral("1.2.3.1.2"));
    addObject(mr, device, QStringLiteral("1.2.3.2.1"));

    // The start value of -5 proves that the lookup writes its result. Unlike findStudyId, it
    // reports an unknown UID as 0 and not as -1.
    int studyOfSeries = -5;
    EXPECT_TRUE(StudyDAO::selectStudyIdBySeriesUid(QStringLiteral("1.2.3.2"), &studyOfSeries));
    EXPECT_EQ(studyOfSeries, study.id);
    EXPECT_TRUE(StudyDAO::selectStudyIdBySeriesUid(QStringLiteral("9.9"), &studyOfSeries));
    EXPECT_EQ(studyOfSeries, 0);

    ASSERT_TRUE(StudyDAO::selectStudyByUid(QStringLiteral("1.2.3"), &read));
    ASSERT_NE(read, nullptr);
    // The read hands over a record that the caller must delete.
    std::unique_ptr<Study> owned(read);
    EXPECT_EQ(read->id, study.id);
    EXPECT_EQ(read->patientId, 7);
    EXPECT_EQ(read->pid, "PID-7");
    EXPECT_EQ(read->patientName, "DOE^JOHN");
    EXPECT_EQ(read->patientSex, "M");
    EXPECT_EQ(read->patientDob, "19700101");
    EXPECT_EQ(read->studyUid, "1.2.3");
    EXPECT_EQ(read->accessionNumber(), "ACC1");
    EXPECT_EQ(read->studyDate, "20240315");
    EXPECT_EQ(read->studyTime, "101500");
    EXPECT_EQ(read->description, "Chest");
    EXPECT_EQ(read->physicianName, "HOUSE^G");
    EXPECT_EQ(read->studyId(), "S1");
    EXPECT_EQ(read->institutionName, "General Hospital");
    EXPECT_EQ(read->seriesCount, 3);
    // Two objects in the first CT series plus one in the MR series. Joining series and objects
    // must not count any of them twice.
    EXPECT_EQ(read->imagesCount, 3);
    // Each modality once, joined by a backslash.
    EXPECT_EQ(read->modalities.size(), 5);
    // The length check above catches a repeat that the set would hide: "CT\MR" has 5 characters,
    // while "CT\CT\MR" would have 8.
    EXPECT_EQ(modalitySet(read->modalities), QSet<QString>({ "CT", "MR" }));
    // The exact order is asserted for MariaDB only; on PostgreSQL the test accepts either order.
    if (!isPostgreSql()) {
        EXPECT_EQ(read->modalities, "CT\\MR");
    }
}

TEST_P(StudyDaoTest, RowReadByUidHasTheStudyOwnColumnsButNoAggregates)
{
    Study study = studyRecord(QStringLiteral("1.2.4"), QStringLiteral("PID-8"));
    ASSERT_TRUE(StudyDAO::insert(&study));
    Study *read = nullptr;
    ASSERT_TRUE(StudyDAO::selectStudyRowByUid(QStringLiteral("1.2.4"), &read));
    EXPECT_EQ(read, nullptr) << "a study without series is not found, as by the full read";

    const int series = addSeries(study.id, QStringLiteral("1.2.4.1"), QStringLiteral("CT"));
    addObject(series, device, QStringLiteral("1.2.4.1.1"));
    addObject(series, device, QStringLiteral("1.2.4.1.2"));
    // The same study is read both ways, so the full read serves as the reference for the columns
    // of the row read.
    Study *full = nullptr;
    ASSERT_TRUE(StudyDAO::selectStudyByUid(QStringLiteral("1.2.4"), &full));
    std::unique_ptr<Study> ownedFull(full);
    ASSERT_TRUE(StudyDAO::selectStudyRowByUid(QStringLiteral("1.2.4"), &read));
    std::unique_ptr<Study> owned(read);
    // Both pointers already have owners at this point, so a failed assertion still frees whichever
    // record came back.
    ASSERT_TRUE(full && read);
    // Turning the columns into one list of strings makes a single comparison cover them all, and a
    // failure prints both lists. A new column of the study table has to be added here to be
    // covered.
    const auto ownColumns = [](const Study &s) {
        return QStringList { QString::number(s.id),
                             QString::number(s.patientId),
                             s.pid,
                             s.patientName,
                             s.patientSex,
                             s.patientDob,
                             s.studyUid,
                             s.accessionNumber(),
                             s.studyDate,
                             s.studyTime,
                             s.description,
                             s.physicianName,
                             s.studyId(),
                             s.institutionName };
    };
    EXPECT_EQ(ownColumns(*read), ownColumns(*full));
    EXPECT_EQ(read->pid, "PID-8");
    // The study has one series and two objects by now, so zero counts and empty modalities show
    // that the row read leaves the aggregates at their defaults. Callers that need them must use
    // selectStudyByUid.
    EXPECT_EQ(read->seriesCount, 0);
    EXPECT_EQ(read->imagesCount, 0);
    EXPECT_TRUE(read->modalities.isEmpty());

    Study *none = nullptr;
    ASSERT_TRUE(StudyDAO::selectStudyRowByUid(QStringLiteral("9.9"), &none));
    EXPECT_EQ(none, nullptr);
}

TEST_P(StudyDaoTest, InsertOrSelectTakesTheStoredRow)
{
    SearchTest::LogCapture log;
    Study first = studyRecord(QStringLiteral("1.5"));
    ASSERT_TRUE(StudyDAO::insertOrSelect(&first));
    ASSERT_GT(first.id, 0);

    // The same UID with another patient ID. The insert fails on the stored row, and the method
    // then selects that row's id instead. The new values are dropped, so PID keeps its first
    // value.
    Study again = studyRecord(QStringLiteral("1.5"), QStringLiteral("OTHER"));
    ASSERT_TRUE(StudyDAO::insertOrSelect(&again));
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT PID FROM DICOM_STUDIES")).toString(), "PID");
    const QString text = log.text();
    EXPECT_TRUE(text.contains("[WARN] Storage Module: StudyDAO: Error during inserting Study. Can not execute query("));
    EXPECT_TRUE(
        text.contains("[DEBUG] Storage Module: StudyDAO: Possible Study already exists. Trying to select StudyID"));
    EXPECT_TRUE(text.contains(QStringLiteral("[DEBUG] Storage Module: StudyDAO: Study found. ID = %1").arg(first.id)));
    // A study that already exists is an expected case, so the failed insert shows up as a warning
    // and not as an error.
    EXPECT_FALSE(text.contains("[ERROR]"));

    // An empty UID is refused with id -1 and no new row. There is no fallback to a select here.
    Study empty = studyRecord(QString());
    EXPECT_FALSE(StudyDAO::insertOrSelect(&empty));
    EXPECT_EQ(empty.id, -1);
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 1);
    EXPECT_TRUE(log.text().contains("[WARN] Storage Module: StudyDAO: Study UID can't be empty"));
}

TEST_P(StudyDaoTest, UpdateRewritesTheRow)
{
    const int id = addStudy(QStringLiteral("1.6"));
    // The row is found by its id alone, so an update can change even the study UID, and the read
    // below has to use the new one.
    Study changed = studyRecord(QStringLiteral("1.6.new"), QStringLiteral("PID-NEW"));
    changed.id = id;
    changed.patientName = QStringLiteral("ROE^JANE");
    changed.setAccessionNumber(QStringLiteral("ACC9"));
    changed.setStudyId(QStringLiteral("S9"));
    ASSERT_TRUE(StudyDAO::update(changed));
    // The read joins the series table, so the study needs a series before it can be read back.
    addSeries(id, QStringLiteral("1.6.1"), QStringLiteral("CT"));
    Study *read = nullptr;
    ASSERT_TRUE(StudyDAO::selectStudyByUid(QStringLiteral("1.6.new"), &read));
    ASSERT_NE(read, nullptr);
    std::unique_ptr<Study> owned(read);
    EXPECT_EQ(read->id, id);
    EXPECT_EQ(read->pid, "PID-NEW");
    EXPECT_EQ(read->patientName, "ROE^JANE");
    EXPECT_EQ(read->accessionNumber(), "ACC9");
    EXPECT_EQ(read->studyId(), "S9");

    Study noUid = changed;
    noUid.studyUid.clear();
    EXPECT_FALSE(StudyDAO::update(noUid));
    Study missing = changed;
    // No row has this id, since the test stores a single study. A caller cannot tell from the
    // return value whether a row was changed.
    missing.id = id + 100;
    EXPECT_TRUE(StudyDAO::update(missing)) << "no matching row is a success";
}

TEST_P(StudyDaoTest, RemovalCascadesToSeriesStatusesAndObjects)
{
    const int kept = addStudyWithObject(studyRecord(QStringLiteral("2.1")), QStringLiteral("CT"));
    const int byUid = addStudyWithObject(studyRecord(QStringLiteral("2.2")), QStringLiteral("MR"));
    const int byId = addStudyWithObject(studyRecord(QStringLiteral("2.3")), QStringLiteral("US"));
    // No helper writes to SERIES_STATUSES itself, so three rows show that storing a series brings
    // a status row with it. Without this check, the count of 1 after the removals would prove
    // less.
    ASSERT_EQ(count(QStringLiteral("SERIES_STATUSES")), 3);

    ASSERT_TRUE(StudyDAO::removeByUid(QStringLiteral("2.2")));
    ASSERT_TRUE(StudyDAO::removeById(byId));
    EXPECT_TRUE(StudyDAO::removeByUid(QStringLiteral("7.7"))) << "no matching row is a success";
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 1);
    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 1);
    // A total of 1 alone would not tell which series survived. This check and the next one tie it
    // to the study that was kept and rule out both removed studies.
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES"), QStringLiteral("STUDY_ID = %1").arg(kept)), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES"), QStringLiteral("STUDY_ID IN (%1, %2)").arg(byUid).arg(byId)), 0);
}

TEST_P(StudyDaoTest, CleanUpRemovesEmptySeriesThenEmptyStudies)
{
    EXPECT_TRUE(StudyDAO::removeEmptySeriesAndStudies()) << "an index without empty rows";
    // Three cases follow. Study 3.1 keeps its CT series and loses only the empty SR one. Study 3.2
    // has nothing but an empty series, so it becomes empty only once that series is gone, which is
    // why series must be removed before studies. Study 3.3 has no series from the start.
    const int full = addStudyWithObject(studyRecord(QStringLiteral("3.1")), QStringLiteral("CT"));
    addSeries(full, QStringLiteral("3.1.9"), QStringLiteral("SR")); // no objects
    const int emptied = addStudy(QStringLiteral("3.2"));
    addSeries(emptied, QStringLiteral("3.2.1"), QStringLiteral("MR")); // no objects
    addStudy(QStringLiteral("3.3")); // no series

    ASSERT_TRUE(StudyDAO::removeEmptySeriesAndStudies());
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT STUDY_UID FROM DICOM_STUDIES")).toString(), "3.1");
    // Only series 3.1.1 is left, with its one status row and its one object.
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 1);
    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 1);
}

// Five studies whose sort columns order them differently from their row ids;
// studies 1 and 3 are equal in every sort column but the patient ID.
struct SortRow
{
    const char *pid, *name, *sex, *dob, *date, *modality, *accession;
};
// The position in this array is part of the tests: row i is stored as study "4.i", and its row id
// is ids[i]. Reordering or inserting rows changes the UIDs expected throughout the StudySearchTest
// cases.
const SortRow sortRows[] = {
    { "P3", "CHARLIE", "M", "19800101", "20240102", "MR", "A2" },
    { "P1", "ALPHA", "F", "19900101", "20240101", "CT", "A3" },
    { "P5", "BRAVO", "M", "19700101", "20240103", "US", "A1" },
    { "P2", "ALPHA", "F", "19900101", "20240101", "CT", "A3" },
    { "P4", "DELTA", "O", "19850101", "20231231", "CT", "A4" },
};

// Pairs a sort key given to the search with the SortRow field it should sort by, so the expected
// order is worked out from the same table that filled the database.
struct SortKeyCase
{
    const char *key;
    std::function<QString(const SortRow &)> column;
};

class StudySearchTest : public StudyDaoTest
{
protected:
    void SetUp() override
    {
        StudyDaoTest::SetUp();
        // Rows are stored in array order, so row ids rise with the index. The tie-break in
        // expectedOrder relies on this. The bound of 5 must match sortRows and the index list
        // there.
        for (int i = 0; i < 5; ++i) {
            const SortRow &row = sortRows[i];
            Study study = studyRecord(QStringLiteral("4.%1").arg(i), QLatin1String(row.pid));
            study.patientName = QLatin1String(row.name);
            study.patientSex = QLatin1String(row.sex);
            study.patientDob = QLatin1String(row.dob);
            study.studyDate = QLatin1String(row.date);
            study.setAccessionNumber(QLatin1String(row.accession));
            ids.append(addStudyWithObject(study, QLatin1String(row.modality)));
        }
    }

    // UIDs in the order of the column, ties by row id; reversed for descending.
    static QStringList expectedOrder(const std::function<QString(const SortRow &)> &column, bool ascending)
    {
        // Starting from rising indexes, the stable sort leaves equal values in row id order.
        // Reversing the whole list for descending also turns the ties around. By patient name,
        // ascending gives 4.1, 4.3, 4.2, 4.0, 4.4, because studies 1 and 3 are both ALPHA, and
        // descending gives 4.4, 4.0, 4.2, 4.3, 4.1.
        QVector<int> order = { 0, 1, 2, 3, 4 };
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return column(sortRows[a]) < column(sortRows[b]); });
        if (!ascending)
            std::reverse(order.begin(), order.end());
        QStringList uids;
        for (int i : order)
            uids.append(QStringLiteral("4.%1").arg(i));
        return uids;
    }

    QVector<int> ids;
};

TEST_P(StudySearchTest, EverySortKeyBothWaysWithRowIdTieBreak)
{
    // "PATIENTNAME" shows that the case of a key does not matter. The last two cases return the
    // same empty string for every row, so the stable sort leaves 4.0 to 4.4 in place.
    const SortKeyCase cases[] = {
        { "pid", [](const SortRow &r) { return QString(r.pid); } },
        { "patientName", [](const SortRow &r) { return QString(r.name); } },
        { "PATIENTNAME", [](const SortRow &r) { return QString(r.name); } },
        { "patientSex", [](const SortRow &r) { return QString(r.sex); } },
        { "patientDob", [](const SortRow &r) { return QString(r.dob); } },
        { "date", [](const SortRow &r) { return QString(r.date); } },
        { "modality", [](const SortRow &r) { return QString(r.modality); } },
        { "accessionNumber", [](const SortRow &r) { return QString(r.accession); } },
        // No or an unknown key: row id order.
        { "", [](const SortRow &) { return QString(); } },
        { "description", [](const SortRow &) { return QString(); } },
    };
    for (const SortKeyCase &sortCase : cases) {
        for (const bool ascending : { true, false }) {
            SCOPED_TRACE(std::string(sortCase.key) + (ascending ? " ascending" : " descending"));
            // A new list for each pass, because a search appends to the vector it is given.
            OwnedStudies found;
            ASSERT_TRUE(StudyDAO::searchStudies(SearchFilter(), &found.list, nullptr, 10, 0,
                                                QLatin1String(sortCase.key), ascending));
            // Without a usable key the direction is ignored too: rows come in ascending id order
            // even when descending was asked for.
            const bool sorted = !QString(sortCase.key).isEmpty() && QString(sortCase.key) != "description";
            EXPECT_EQ(found.uids(), expectedOrder(sortCase.column, sorted ? ascending : true));
        }
    }
}

TEST_P(StudySearchTest, PagesWithTotalNeitherRepeatNorSkip)
{
    // Patient name and modality have ties that can fall across a page boundary. By modality the
    // order is 4.1, 4.3, 4.4 (all CT), 4.0, 4.2, so the first page of two ends in the middle of
    // the CT group. Only the row id tie-break keeps such pages consistent between queries.
    for (const char *key : { "", "patientName", "modality" }) {
        SCOPED_TRACE(key);
        QStringList pages;
        // Offsets 0, 2 and 4 give pages of 2, 2 and 1. The total has to be 5 on each of them,
        // whatever the page holds.
        for (int offset = 0; offset < 6; offset += 2) {
            OwnedStudies page;
            int total = 0;
            ASSERT_TRUE(
                StudyDAO::searchStudies(SearchFilter(), &page.list, &total, 2, offset, QLatin1String(key), true));
            EXPECT_EQ(total, 5);
            EXPECT_LE(page.list.size(), 2);
            pages += page.uids();
        }
        EXPECT_EQ(pages.size(), 5);
        // Five entries with five different UIDs out of five studies means that none came twice and
        // none was left out.
        EXPECT_EQ(QSet<QString>(pages.begin(), pages.end()).size(), 5);
    }

    // A filtered page: the total counts the matching studies, not the page.
    OwnedStudies page;
    int total = 0;
    SearchFilter ct;
    ct.insert(EntityField::ModalitiesInStudy, QStringLiteral("CT"));
    ASSERT_TRUE(StudyDAO::searchStudies(ct, &page.list, &total, 1, 1, QStringLiteral("pid"), true));
    // The CT studies by patient ID are P1 (4.1), P2 (4.3) and P4 (4.4). Skipping one and taking
    // one leaves 4.3, while the total stays 3.
    EXPECT_EQ(page.uids(), QStringList({ "4.3" }));
    EXPECT_EQ(total, 3);

    // Nothing matches: PostgreSQL leaves the caller's total, MySQL reads 0.
    SearchFilter none;
    none.insert(EntityField::PatientID, QStringLiteral("NOBODY"));
    OwnedStudies empty;
    // The value 99 shows whether the search writes the total at all. A caller that wants 0 for an
    // empty result on both servers must set it before the call.
    total = 99;
    ASSERT_TRUE(StudyDAO::searchStudies(none, &empty.list, &total, 10, 0, QString(), true));
    EXPECT_TRUE(empty.list.isEmpty());
    EXPECT_EQ(total, isPostgreSql() ? 99 : 0);
}

TEST_P(StudySearchTest, FiltersAndAggregatesOfTheRestSearch)
{
    // A second study of patient P1 with a CT and an MR series.
    const int mixed = addStudy(QStringLiteral("4.9"), QStringLiteral("P1"));
    const int ct = addSeries(mixed, QStringLiteral("4.9.1"), QStringLiteral("CT"));
    const int mr = addSeries(mixed, QStringLiteral("4.9.2"), QStringLiteral("MR"));
    addObject(ct, device, QStringLiteral("4.9.1.1"));
    addObject(mr, device, QStringLiteral("4.9.2.1"));
    addObject(mr, device, QStringLiteral("4.9.2.2"));

    struct Case
    {
        const char *name;
        SearchFilter filter;
        QStringList uids;
    };
    const auto filterOf = [](std::initializer_list<std::pair<int, const char *>> keys) {
        SearchFilter filter;
        for (const auto &key : keys)
            filter.insert(key.first, QString::fromUtf8(key.second));
        return filter;
    };
    // Expected UIDs stand in row id order, as no sort key is given. The backslash in "MR\US"
    // separates alternatives, which finds 4.0 and 4.9 by MR and 4.2 by US. All studies here share
    // Study ID "S1", so that case adds patient P4 to narrow the result to 4.4.
    const Case cases[] = {
        { "patient ID", filterOf({ { EntityField::PatientID, "P1" } }), { "4.1", "4.9" } },
        { "patient ID pattern",
          filterOf({ { EntityField::PatientID, "P*" } }),
          { "4.0", "4.1", "4.2", "4.3", "4.4", "4.9" } },
        { "name, case-insensitive", filterOf({ { EntityField::PatientName, "alpha" } }), { "4.1", "4.3" } },
        { "study date range", filterOf({ { EntityField::StudyDate, "20240101-20240102" } }), { "4.0", "4.1", "4.3" } },
        { "modalities", filterOf({ { EntityField::ModalitiesInStudy, "MR\\US" } }), { "4.0", "4.2", "4.9" } },
        // STUDY_ID is a column of the study and of the series table.
        { "study ID", filterOf({ { EntityField::StudyID, "S1" }, { EntityField::PatientID, "P4" } }), { "4.4" } },
        { "accession", filterOf({ { EntityField::AccessionNumber, "A3" } }), { "4.1", "4.3" } },
    };
    for (const Case &searchCase : cases) {
        SCOPED_TRACE(searchCase.name);
        OwnedStudies found;
        int total = -1;
        ASSERT_TRUE(StudyDAO::searchStudies(searchCase.filter, &found.list, &total, 100, 0, QString(), true));
        EXPECT_EQ(found.uids(), searchCase.uids);
        // The total of the search and the separate count must agree for the same filter, even
        // though they come from different calls.
        EXPECT_EQ(total, searchCase.uids.size());
        int counted = -1;
        ASSERT_TRUE(StudyDAO::countStudies(searchCase.filter, &counted));
        EXPECT_EQ(counted, searchCase.uids.size());
    }

    // With a modality condition the series count and modalities cover the
    // matching series, the object count every object of the study.
    OwnedStudies found;
    ASSERT_TRUE(StudyDAO::searchStudies(filterOf({ { EntityField::ModalitiesInStudy, "MR" } }), &found.list, nullptr,
                                        100, 0, QString(), true));
    // The MR filter also finds 4.0, so the study is picked by its UID and not by its position.
    const Study *study = found.byUid(QStringLiteral("4.9"));
    ASSERT_NE(study, nullptr);
    // Study 4.9 has a CT series with one object and an MR series with two. The filter leaves 1
    // series, but the object count stays at 1 + 2 = 3.
    EXPECT_EQ(study->seriesCount, 1);
    EXPECT_EQ(study->imagesCount, 3);
    EXPECT_EQ(study->modalities, "MR");
    EXPECT_EQ(study->pid, "P1");
    EXPECT_EQ(study->studyDate, "20240315");
    EXPECT_EQ(study->studyTime, "101500");
    EXPECT_EQ(study->patientName, "DOE^JOHN");

    // Records already in the vector stay; the new ones are appended.
    const int before = found.list.size();
    ASSERT_TRUE(StudyDAO::searchStudies(SearchFilter(), &found.list, nullptr, 100, 0, QString(), true));
    EXPECT_EQ(found.list.size(), before + 6);
}

TEST_P(StudySearchTest, QidoSearchOverStudySeriesAndObjectConditions)
{
    // Returns only the UIDs, because the records are freed when the lambda ends. It uses EXPECT
    // since it has to return a value.
    const auto search = [](const SearchFilter &filter, bool fuzzy, quint32 limit, quint32 offset) {
        OwnedStudies found;
        EXPECT_TRUE(StudyDAO::searchStudiesForQido(filter, &found.list, fuzzy, limit, offset));
        return found.uids();
    };
    // 4294967295 is the largest quint32, which in effect means no limit.
    EXPECT_EQ(search(SearchFilter(), false, 4294967295u, 0), QStringList({ "4.0", "4.1", "4.2", "4.3", "4.4" }));
    EXPECT_EQ(search(SearchFilter(), false, 2, 2), QStringList({ "4.2", "4.3" }));
    // An offset beyond the five studies is a success with an empty result, not an error.
    EXPECT_TRUE(search(SearchFilter(), false, 2, 10).isEmpty());

    SearchFilter modality;
    modality.insert(EntityField::Modality, QStringLiteral("CT"));
    EXPECT_EQ(search(modality, false, 100, 0), QStringList({ "4.1", "4.3", "4.4" }));

    // STUDY_ID of the series (the study's row id) and of the study (its DICOM Study ID).
    SearchFilter rowId;
    // Study ID "S1" holds for all five studies, so only the row id narrows the result to 4.2.
    // Comparing either value with the other table's STUDY_ID would lose that match.
    rowId.insert(EntityField::StudyRowId, QString::number(ids.at(2)));
    rowId.insert(EntityField::StudyID, QStringLiteral("S1"));
    EXPECT_EQ(search(rowId, false, 100, 0), QStringList({ "4.2" }));

    // Object conditions select through the objects of the study's series.
    addObject(addSeries(ids.at(4), QStringLiteral("4.4.2"), QStringLiteral("SR")), device, QStringLiteral("4.4.2.1"),
              { QStringLiteral("1.2.840.10008.5.1.4.1.1.88.11"), QStringLiteral("1.2.840.10008.1.2"),
                QStringLiteral("1"), 1 });
    // The SR object just added to 4.4 is the only one with this SOP class; the other objects have
    // the default from ObjectValues.
    SearchFilter sopClass;
    sopClass.insert(EntityField::SOPClassUID, QStringLiteral("1.2.840.10008.5.1.4.1.1.88.11"));
    EXPECT_EQ(search(sopClass, false, 100, 0), QStringList({ "4.4" }));
    OwnedStudies found;
    ASSERT_TRUE(StudyDAO::searchStudiesForQido(sopClass, &found.list, false, 100, 0));
    ASSERT_EQ(found.list.size(), 1);
    EXPECT_EQ(found.list.first()->seriesCount, 1) << "the series with a matching object";
    // Study 4.4 now has a CT and an SR series with one object each. The condition limits the
    // series count to the SR series, while the object count still covers both.
    EXPECT_EQ(found.list.first()->imagesCount, 2);
    EXPECT_EQ(found.list.first()->patientName, "DELTA");

    // Fuzzy matching compares patient names by their sound.
    SearchFilter name;
    // "ALFA" equals no stored name, so the exact search finds nothing. With the fuzzy flag it
    // matches ALPHA, the name of studies 4.1 and 4.3.
    name.insert(EntityField::PatientName, QStringLiteral("ALFA"));
    EXPECT_TRUE(search(name, false, 100, 0).isEmpty());
    EXPECT_EQ(search(name, true, 100, 0), QStringList({ "4.1", "4.3" }));
}

TEST_P(StudyDaoTest, CountWithModalityJoinAndStudyId)
{
    const int study = addStudyWithObject(studyRecord(QStringLiteral("5.1")), QStringLiteral("CT"));
    // A second CT series makes study 5.1 appear twice in a join with the series table, which a
    // plain row count would report as 2.
    addSeries(study, QStringLiteral("5.1.2"), QStringLiteral("CT"));
    addStudyWithObject(studyRecord(QStringLiteral("5.2")), QStringLiteral("MR"));
    addStudy(QStringLiteral("5.3")); // no series

    // Capturing starts after the rows are stored, so the log checked below comes from the two
    // counts alone.
    SearchTest::LogCapture log;
    int counted = 0;
    ASSERT_TRUE(StudyDAO::countStudies(SearchFilter(), &counted));
    EXPECT_EQ(counted, 3) << "a study without series counts without a modality condition";
    SearchFilter filter;
    filter.insert(EntityField::ModalitiesInStudy, QStringLiteral("CT"));
    filter.insert(EntityField::StudyID, QStringLiteral("S1"));
    ASSERT_TRUE(StudyDAO::countStudies(filter, &counted));
    EXPECT_EQ(counted, 1) << "two CT series of one study count once";
    // The series table is joined only when a modality condition needs it, since the unfiltered
    // count above includes a study without series. This check pins the text of the statement, so
    // rewording the SQL means changing it here as well.
    EXPECT_TRUE(log.text().contains("StudyDAO: SQL query:\nSELECT COUNT(DISTINCT d_stud.ID) FROM DICOM_STUDIES d_stud "
                                    "INNER JOIN DICOM_SERIES d_ser ON d_stud.ID = d_ser.STUDY_ID "));
    // The parameters are logged in the order of their placeholders, with the modality ahead of the
    // Study ID.
    EXPECT_TRUE(log.text().contains("params: CT, S1"));
}

TEST_P(StudyDaoTest, LongAccessionNumberAndStudyIdAreCutOnReadWhenConfigured)
{
    const int id = addStudyWithObject(studyRecord(QStringLiteral("6.1")), QStringLiteral("CT"));
    // Writing 20 characters past the store shows that the cut happens on reading. The row keeps
    // the whole value, so both passes of the loop can use the same one.
    ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_STUDIES SET STUDY_ACCESSION_NUMBER = '12345678901234567890', "
                                    "STUDY_ID = 'ABCDEFGHIJKLMNOPQRST' WHERE ID = %1")
                         .arg(id)));
    for (const bool cut : { false, true }) {
        SCOPED_TRACE(cut ? "cut" : "whole");
        Config::dicomCutAccessionAndStudyidToStandard.setValue(cut);
        // Created anew in each pass, so a warning can only come from the read under the current
        // setting.
        SearchTest::LogCapture log;
        Study *read = nullptr;
        ASSERT_TRUE(StudyDAO::selectStudyByUid(QStringLiteral("6.1"), &read));
        ASSERT_NE(read, nullptr);
        std::unique_ptr<Study> owned(read);
        // The cut keeps the first 16 characters of the 20: "1234567890123456", and for the Study
        // ID "A" to "P".
        EXPECT_EQ(read->accessionNumber(), cut ? "1234567890123456" : "12345678901234567890");
        EXPECT_EQ(read->studyId(), cut ? "ABCDEFGHIJKLMNOP" : "ABCDEFGHIJKLMNOPQRST");
        // The warning must appear exactly when the cut is on, and it quotes the whole number, so
        // the part cut off can still be found in the log.
        EXPECT_EQ(log.text().contains("[WARN] Main: Accession number has big len (>16). Cut here. accession_number: "
                                      "12345678901234567890"),
                  cut);
        OwnedStudies found;
        // The search builds its records through another call, so the cut is checked there as well.
        ASSERT_TRUE(StudyDAO::searchStudies(SearchFilter(), &found.list, nullptr, 10, 0, QString(), true));
        ASSERT_EQ(found.list.size(), 1);
        EXPECT_EQ(found.list.first()->studyId(), cut ? "ABCDEFGHIJKLMNOP" : "ABCDEFGHIJKLMNOPQRST");
    }
}

TEST_P(StudyDaoTest, UnreachableDatabaseFailsEveryOperation)
{
    // Stored while the working pool is still in place. The lookups of 8.1 below therefore fail for
    // lack of a connection and not because the study is unknown.
    addStudy(QStringLiteral("8.1"));
    useUnreachablePool();
    SearchTest::LogCapture log;
    Study study = studyRecord(QStringLiteral("8.2"));
    EXPECT_FALSE(StudyDAO::insert(&study));
    EXPECT_EQ(study.id, -1);
    // Here 0 stands for a failed query, while -1 stands for an unknown UID, as the first test
    // shows. A caller that checks only for -1 would take a lost connection for a study that was
    // found.
    EXPECT_EQ(StudyDAO::selectStudyId(QStringLiteral("8.1")), 0);
    int id = 5;
    // The two lookups treat their output differently on failure: findStudyId overwrites it with
    // -1, while selectStudyIdBySeriesUid leaves the caller's 5 untouched. Only the return value is
    // a common sign of failure.
    EXPECT_FALSE(StudyDAO::findStudyId(QStringLiteral("8.1"), &id));
    EXPECT_EQ(id, -1);
    id = 5;
    EXPECT_FALSE(StudyDAO::selectStudyIdBySeriesUid(QStringLiteral("8.1.1"), &id));
    EXPECT_EQ(id, 5);
    OwnedStudies found;
    EXPECT_FALSE(StudyDAO::searchStudies(SearchFilter(), &found.list, nullptr, 10, 0, QString(), true));
    EXPECT_FALSE(StudyDAO::removeEmptySeriesAndStudies());
    // Each operation logs its own failure at debug level. The error level is left to the pool,
    // which is what keeps the log short while a server is down.
    EXPECT_TRUE(log.text().contains(
        "[DEBUG] Storage Module: StudyDAO: Error during inserting study record to database. Cannot open connection(no "
        "connection)"));
    EXPECT_TRUE(log.text().contains(
        "[DEBUG] Storage Module: StudyDAO: Error during selecting Studies. Cannot open connection(no connection)"));
    // The unreachable server is reported once, however many operations met it.
    EXPECT_EQ(log.text().count("[ERROR] Storage Module: DatabaseConnectionPool: Unable to connect to the database"), 1)
        << log.text().toStdString();
}

// A suite runs its TEST_P cases only when instantiated under its own name. StudySearchTest
// inherits the fixture of StudyDaoTest but none of its cases, so both need a line here, and so
// does any further suite.
STORES_ON_BOTH_SERVERS(StudyDaoTest);
STORES_ON_BOTH_SERVERS(StudySearchTest);

} // namespace
