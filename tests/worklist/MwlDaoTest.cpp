/*
 * Exercises the worklist and performed-step DAOs through their static calls and checks the results
 * with SQL of its own, so a call is judged by the rows it leaves and not only by its return value.
 * The fixture adds helpers that store procedures through the DAO, or write UPS and MPPS rows
 * directly where a test needs a state the DAO calls would not produce by themselves. Inserts fill
 * the database ids into the object passed in, and later calls depend on those ids. Many checks
 * compare whole-table row counts, so a test needs these tables empty when it starts.
 */
#include "database/MPPSDAO.h"
#include "database/MWLDAO.h"
#include "tests/selections/IndexDatabaseFixture.h"
#include "tests/worklist/WorklistTestData.h"

#include <gtest/gtest.h>

#include <QSet>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace WorklistTestData;

// The values are picked so that the sort and filter tests can tell the procedures apart by their
// columns. Procedure 1 alone has two steps, and they enclose the others: its modalities CT and MR
// lie on both sides of DX, its dates 20250101 and 20250301 on both sides of 20250115 and 20250201.
// A changed value here shifts the expected orders and filter results of several tests.
const std::vector<ProcedureData> &threeProcedures()
{
    // Built on the first call and shared afterwards; the reference handed out is const, so a test
    // changes only the procedure it makes from an entry with procedureOf.
    static const std::vector<ProcedureData> procedures = {
        { "1",
          "P2",
          "BETA",
          "M",
          "19800101",
          "A3",
          "D1",
          { { "CT", "S2", "20250101", "080000", "b", "Y", "SCHEDULED" },
            { "MR", "S4", "20250301", "090000", "d", "Z", "COMPLETED" } } },
        { "2", "P1", "GAMMA", "F", "19900101", "A1", "D3", { { "DX", "S3", "20250201", "100000", "c", "X", "IN_PROGRESS" } } },
        { "3", "P3", "ALPHA", "O", "19700101", "A2", "D2", { { "CR", "S1", "20250115", "120000", "a", "W", "MISSED" } } },
    };
    return procedures;
}


// Gives each status a step of its own, in the order of the list, so steps.at(i) belongs to
// statuses.at(i). An empty list gives a procedure without steps, which the clean-up test needs.
// The patient id is derived from the study UID, for example "shared" becomes "PID-shared"; the
// accession number is left for the caller to set.
ScheduledProceduresWorklist simpleProcedure(const QString &uid, const QStringList &statuses)
{
    ScheduledProceduresWorklist procedure;
    procedure.studyUid = uid;
    procedure.pid = QStringLiteral("PID-") + uid;
    for (const QString &status : statuses) {
        ScheduledProcedureStep step;
        step.modality = QStringLiteral("CT");
        step.status = status;
        procedure.steps.append(step);
    }
    return procedure;
}

// Keeps the order of the result, so the sort and page tests can compare the returned list directly
// with the expected one.
QStringList uidsOf(const QVector<ScheduledProceduresWorklist> &procedures)
{
    QStringList uids;
    for (const ScheduledProceduresWorklist &procedure : procedures)
        uids << procedure.studyUid;
    return uids;
}

// Runs one conditional insert on several threads at once: how many calls
// succeeded and how many of them stored (the flag they got stayed false).
struct ConcurrentInserts
{
    // With six callers competing for one key, the tests expect succeeded to be 6 and stored to be
    // 1: a refusal is a successful call that reports the key as taken, not an error.
    static constexpr int kThreads = 6;
    int succeeded = 0;
    int stored = 0;
};

// The callable runs on several threads at once, so it must create its own procedure for each call:
// an insert writes ids into the object it gets. The outcomes are gathered in atomics and the
// checks are left to the calling test thread.
ConcurrentInserts insertConcurrently(const std::function<bool(bool *refused)> &insert)
{
    std::vector<std::thread> threads;
    std::atomic<int> succeeded { 0 };
    std::atomic<int> stored { 0 };
    for (int i = 0; i < ConcurrentInserts::kThreads; ++i) {
        threads.emplace_back([&] {
            // Starts as true so that a call which succeeds without writing the flag is not counted
            // as having stored something.
            bool refused = true;
            if (insert(&refused)) {
                ++succeeded;
                if (!refused)
                    ++stored;
            }
        });
    }
    // The threads hold references to the counters and to the callable, so they must have ended
    // before the counters are read and before this function returns.
    for (std::thread &thread : threads)
        thread.join();
    ConcurrentInserts result;
    result.succeeded = succeeded.load();
    result.stored = stored.load();
    return result;
}

// Test fixture for both DAOs. Its helpers fall into two groups: those that go through MWLDAO and
// those that read or write the tables with plain SQL, which serve as an independent check on the
// DAOs or prepare rows around them.
class MwlStore : public SelectionsTest::IndexDatabaseFixture
{
protected:
    void SetUp() override
    {
        IndexDatabaseFixture::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // for here; otherwise the setting would be written on a fixture that is not ready.
        if (HasFatalFailure())
            return;
        // With cutting switched off, long values read back as they were stored.
        // StoredValuesAreCutOnReadWhenAsked switches it on for itself after its insert.
        setSetting("dicom/cut_accession_and_studyid_to_standard", false);
    }

    // Returns void because the ASSERT macros leave the function with a plain return. For the same
    // reason the helpers below that return a value use EXPECT.
    void insertThree()
    {
        for (const ProcedureData &data : threeProcedures()) {
            // A local copy is needed, since the shared data is const while the insert writes the
            // new ids into its argument.
            ScheduledProceduresWorklist procedure = procedureOf(data);
            ASSERT_TRUE(MWLDAO::insert(procedure));
        }
    }

    // Returns the study UIDs of one page in the order delivered. The default limit is the largest
    // signed 32-bit number, which in these tests means no limit. When total is given it receives
    // the number of all matches, not the length of the page; a null total is accepted.
    QStringList search(const SearchFilter &filter, const QString &sortKey = QString(), bool ascending = true,
                       int *total = nullptr, quint32 limit = 2147483647, quint32 offset = 0)
    {
        QVector<ScheduledProceduresWorklist> found;
        EXPECT_TRUE(MWLDAO::searchProcedures(filter, &found, total, limit, offset, sortKey, ascending));
        return uidsOf(found);
    }

    // Searches with a single condition and returns a set, because no sort key is given and the
    // order of the matches is therefore not part of the expectation.
    QSet<QString> matching(int key, const QString &value)
    {
        SearchFilter filter;
        filter.insert(key, value);
        const QStringList uids = search(filter);
        return QSet<QString>(uids.begin(), uids.end());
    }

    // Counts the whole table, whoever wrote the rows: in DICOM_REQUESTED_PROC the rows of UPS
    // workitems count as well. The table name goes into the text because SQL cannot bind an
    // identifier as a parameter.
    int rows(const char *table) { return scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toInt(); }

    // A UPS workitem as its store writes it: a procedure row and the step row
    // that refers to it.
    void addUpsWorkitem(int id, const QString &studyUid)
    {
        // The same id serves as the key of the procedure row and of the step row, which makes the
        // reference between them plain. No row goes into DICOM_SCHEDULED_PROC_STEP, and that is
        // how such a procedure differs from one of the modality worklist.
        exec(QStringLiteral("INSERT INTO DICOM_REQUESTED_PROC (ID, PATIENT_ID, PID, STUDY_UID) VALUES (?, -1, 'UPS', ?)"),
             { id, studyUid });
        exec(QStringLiteral("INSERT INTO UNIFIED_PROCEDURE_STEP (ID, REQUESTED_PROCEDURE_ID, STEP_STATUS, INSTANCE_UID) "
                            "VALUES (?, ?, 'COMPLETED', ?)"),
             { id, id, QStringLiteral("1.2.99.%1").arg(id) });
    }

    void addMpps(int id, int procedureId, int stepId)
    {
        exec(QStringLiteral("INSERT INTO DICOM_MPPS (ID, SOP_INSTANCE_UID, REQUESTED_PROC_ID, SCHEDULED_PROC_STEP_ID) "
                             "VALUES (?, ?, ?, ?)"),
             { id, QStringLiteral("1.2.77.%1").arg(id), procedureId, stepId });
    }

    // A procedure with steps of the statuses, stored.
    ScheduledProceduresWorklist stored(const QString &uid, const QString &accessionNumber, const QStringList &statuses)
    {
        ScheduledProceduresWorklist procedure = simpleProcedure(uid, statuses);
        procedure.accessionNumber = accessionNumber;
        // The insert fills in the ids of the procedure and its steps; the returned object carries
        // them, and callers use them to build references and to look up steps.
        EXPECT_TRUE(MWLDAO::insert(procedure));
        return procedure;
    }

    // Reads the column directly rather than through MWLDAO::stepStatus, so that checks on MPPSDAO
    // do not depend on the other DAO.
    QString stepStatus(int stepId)
    {
        return scalar(QStringLiteral("SELECT STEP_STATUS FROM DICOM_SCHEDULED_PROC_STEP WHERE ID = ?"), { stepId })
            .toString();
    }

    // Counts the performed steps that name this scheduled step; a performed step which names two
    // steps has one row for each of them.
    int mppsOfStep(int stepId)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_MPPS WHERE SCHEDULED_PROC_STEP_ID = ?"), { stepId })
            .toInt();
    }
};

} // namespace

// Follows one procedure through the ways of reading it: by study UID, by step id, in the list of
// procedures and in the list of steps. The lists differ in shape: the procedure list gives
// statuses without step objects, the step list gives one entry per step.
TEST_P(MwlStore, InsertedProcedureReadsBack)
{
    ScheduledProceduresWorklist procedure = procedureOf(threeProcedures().at(0));
    procedure.patientId = 17;
    procedure.pregnancyStatus = 3;
    procedure.patientWeight = QStringLiteral("70.5");
    procedure.procDescription = QStringLiteral("Kopf — nativ");
    // Letters outside ASCII here, and the dash in the description, show that text survives the way
    // to the database and back.
    procedure.patientName = QStringLiteral("MÜLLER^JÖRG");
    procedure.rpcsCodeMeaning = QStringLiteral("Code");
    procedure.steps[0].spcsCodeMeaning = QStringLiteral("Protokoll");
    // The copy has the same status as the first step. The procedure then has three steps but only
    // two different statuses, which the check of stepStatuses below relies on.
    ScheduledProcedureStep third = procedure.steps.at(0);
    third.modality = QStringLiteral("US");
    procedure.steps.append(third);
    ASSERT_TRUE(MWLDAO::insert(procedure));

    // The ids were written into the caller's own object by the insert. Rising ids show that the
    // steps were stored in the order of the list.
    EXPECT_GT(procedure.id, 0);
    ASSERT_EQ(procedure.steps.size(), 3);
    EXPECT_GT(procedure.steps.at(0).id, 0);
    EXPECT_LT(procedure.steps.at(0).id, procedure.steps.at(1).id); // in the order given
    EXPECT_LT(procedure.steps.at(1).id, procedure.steps.at(2).id);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_SCHEDULED_PROC_STEP WHERE REQUESTED_PROC_ID = ?"),
                     { procedure.id })
                  .toInt(),
              3);

    bool found = false;
    ASSERT_TRUE(MWLDAO::findProcedure(QStringLiteral("1"), &found));
    EXPECT_TRUE(found);
    // An unknown UID is not an error: the call succeeds and sets the flag to false. The flag was
    // true before, so this also shows that it is written and not merely left alone.
    ASSERT_TRUE(MWLDAO::findProcedure(QStringLiteral("unknown"), &found));
    EXPECT_FALSE(found);
    int count = 0;
    ASSERT_TRUE(MWLDAO::countSteps(QStringLiteral("1"), &count));
    EXPECT_EQ(count, 3);

    QVector<ScheduledProcedureStep> steps;
    ASSERT_TRUE(MWLDAO::stepsOfProcedure(QStringLiteral("1"), &steps));
    ASSERT_EQ(steps.size(), 3);
    ScheduledProcedureStep read;
    ASSERT_TRUE(MWLDAO::getStep(procedure.steps.at(0).id, &read));
    EXPECT_EQ(read.id, procedure.steps.at(0).id);
    EXPECT_EQ(read.modality, QStringLiteral("CT"));
    EXPECT_EQ(read.stationAeTitle, QStringLiteral("S2"));
    EXPECT_EQ(read.startDate, QStringLiteral("20250101"));
    EXPECT_EQ(read.startTime, QStringLiteral("080000"));
    EXPECT_EQ(read.physicianName, QStringLiteral("Y"));
    EXPECT_EQ(read.status, QStringLiteral("SCHEDULED"));
    EXPECT_EQ(read.spcsCodeMeaning, QStringLiteral("Protokoll"));
    // For an unknown step id the call returns true and leaves the output object untouched. A
    // caller therefore cannot tell from the return value whether the step was there; a preset
    // value, as here, shows it.
    ScheduledProcedureStep untouched;
    untouched.modality = QStringLiteral("KEPT");
    ASSERT_TRUE(MWLDAO::getStep(999999, &untouched));
    EXPECT_EQ(untouched.modality, QStringLiteral("KEPT"));

    QVector<ScheduledProceduresWorklist> procedures;
    int total = 0;
    ASSERT_TRUE(MWLDAO::searchProcedures({}, &procedures, &total, 2147483647, 0, QString(), true));
    ASSERT_EQ(procedures.size(), 1);
    EXPECT_EQ(total, 1);
    const ScheduledProceduresWorklist &listed = procedures.at(0);
    EXPECT_EQ(listed.id, procedure.id);
    EXPECT_EQ(listed.patientId, 17);
    EXPECT_EQ(listed.pregnancyStatus, 3);
    EXPECT_EQ(listed.patientWeight, QStringLiteral("70.5"));
    EXPECT_EQ(listed.patientName, QStringLiteral("MÜLLER^JÖRG"));
    EXPECT_EQ(listed.procDescription, QStringLiteral("Kopf — nativ"));
    EXPECT_EQ(listed.accessionNumber, QStringLiteral("A3"));
    EXPECT_EQ(listed.admissionId, QStringLiteral("D1"));
    EXPECT_EQ(listed.rpcsCodeMeaning, QStringLiteral("Code"));
    // The procedure list does not load the steps; it fills stepStatuses instead. Each status
    // appears once, so SCHEDULED, COMPLETED, SCHEDULED is listed as two entries, sorted here
    // because their order is not part of the expectation.
    EXPECT_TRUE(listed.steps.isEmpty());
    QStringList statuses = listed.stepStatuses;
    statuses.sort();
    EXPECT_EQ(statuses, (QStringList { "COMPLETED", "SCHEDULED" }));

    QVector<ScheduledProceduresWorklist> perStep;
    // Three steps give three entries although there is one procedure, and total counts steps here.
    // Sorted by start date descending, the MR step of 20250301 comes before the two of 20250101.
    // Each entry repeats the procedure's own data, such as the patient name.
    ASSERT_TRUE(MWLDAO::searchSteps({}, &perStep, &total, 2147483647, 0, QStringLiteral("startDate"), false));
    ASSERT_EQ(perStep.size(), 3);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(perStep.at(0).steps.size(), 1);
    EXPECT_EQ(perStep.at(0).steps.at(0).startDate, QStringLiteral("20250301"));
    EXPECT_EQ(perStep.at(0).patientName, QStringLiteral("MÜLLER^JÖRG"));
}

// A step id alone does not find a step here: findStep and stepStatus also require the study UID to
// fit. Setting a status, in contrast, goes by the step id only.
TEST_P(MwlStore, StepsAreFoundOnlyUnderTheirProcedure)
{
    insertThree();
    ScheduledProceduresWorklist other = simpleProcedure(QStringLiteral("other"), { "SCHEDULED" });
    ASSERT_TRUE(MWLDAO::insert(other));
    const int stepId = other.steps.at(0).id;

    bool found = false;
    ASSERT_TRUE(MWLDAO::findStep(QStringLiteral("other"), stepId, &found));
    EXPECT_TRUE(found);
    // The step exists, but belongs to another procedure, so the answer is false and not an error.
    ASSERT_TRUE(MWLDAO::findStep(QStringLiteral("1"), stepId, &found));
    EXPECT_FALSE(found);

    QString status = QStringLiteral("unset");
    ASSERT_TRUE(MWLDAO::stepStatus(QStringLiteral("oth*"), stepId, &status)); // the UID as a pattern
    EXPECT_EQ(status, QStringLiteral("SCHEDULED"));
    // Reset before the next call, because a lookup without a match succeeds and leaves the output
    // as it was. Without the reset the status found before would still stand there and hide the
    // difference.
    status = QStringLiteral("unset");
    ASSERT_TRUE(MWLDAO::stepStatus(QStringLiteral("1"), stepId, &status));
    EXPECT_EQ(status, QStringLiteral("unset"));

    ASSERT_TRUE(MWLDAO::setStepStatus(stepId, QStringLiteral("IN_PROGRESS")));
    ASSERT_TRUE(MWLDAO::stepStatus(QStringLiteral("other"), stepId, &status));
    EXPECT_EQ(status, QStringLiteral("IN_PROGRESS"));
}

// Storing a procedure with its steps is all or nothing. The second of three steps fails, at a
// point where the procedure row and the first step have already been accepted, so the test covers
// the undoing of earlier rows and not only the refusal of the bad one.
TEST_P(MwlStore, FailingStepLeavesNoRows)
{
    ScheduledProceduresWorklist procedure = simpleProcedure(QStringLiteral("broken"), { "SCHEDULED", "SCHEDULED", "SCHEDULED" });
    procedure.steps[1].modality = QString(QLatin1Char('M')).repeated(40); // longer than its column
    // Must exist before the failing call, since it is the source of the text checked afterwards.
    SearchTest::LogCapture log;
    EXPECT_FALSE(MWLDAO::insert(procedure));
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("MWLDAO: Error during inserting step of Requested Procedure. Can not execute query(")));
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 0);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 0);
    // The ids in the object are taken back too, including that of the first step. A caller never
    // holds an id of a row that was undone, and the same object can be corrected and inserted
    // again, as happens below.
    EXPECT_EQ(procedure.id, -1);
    for (const ScheduledProcedureStep &step : procedure.steps)
        EXPECT_EQ(step.id, -1);

    // The connection is usable again afterwards.
    procedure.steps[1].modality = QStringLiteral("MR");
    ASSERT_TRUE(MWLDAO::insert(procedure));
    // Exactly three rows: those of the second attempt, with nothing left over from the first.
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 3);
}

// Runs each key in both directions. For step keys the descending order is not simply the ascending
// one reversed, because a procedure with several steps is placed by a different value in each
// direction.
TEST_P(MwlStore, EverySortKeyOrdersBothWays)
{
    insertThree();
    struct Case
    {
        const char *key;
        QStringList ascending;
        QStringList descending;
    };
    // Worked through for modality: procedure 1 has CT and MR, 2 has DX, 3 has CR. Ascending
    // compares CT, DX, CR and gives 3, 1, 2; descending compares MR, DX, CR and gives 1, 2, 3. The
    // key is given once in capitals to show that its case does not matter.
    const Case cases[] = {
        { "patientId", { "2", "1", "3" }, { "3", "1", "2" } },
        { "patientName", { "3", "1", "2" }, { "2", "1", "3" } },
        { "patientSex", { "2", "1", "3" }, { "3", "1", "2" } },
        { "patientDob", { "3", "1", "2" }, { "2", "1", "3" } },
        { "accessionNumber", { "2", "3", "1" }, { "1", "3", "2" } },
        { "admissionId", { "1", "3", "2" }, { "2", "3", "1" } },
        // Step keys: the smallest of a procedure's values ascending, the largest descending.
        { "modality", { "3", "1", "2" }, { "1", "2", "3" } },
        { "MODALITY", { "3", "1", "2" }, { "1", "2", "3" } },
        { "stationAeTitle", { "3", "1", "2" }, { "1", "2", "3" } },
        { "startDate", { "1", "3", "2" }, { "1", "2", "3" } },
        { "stepDescription", { "3", "1", "2" }, { "1", "2", "3" } },
        { "physicianName", { "3", "2", "1" }, { "1", "2", "3" } },
        { "status", { "1", "2", "3" }, { "1", "3", "2" } },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(search({}, QLatin1String(c.key), true), c.ascending) << c.key;
        EXPECT_EQ(search({}, QLatin1String(c.key), false), c.descending) << c.key;
    }
    // A key that is not known is no error: the search still returns all the procedures. Only their
    // number is checked, as no order is promised.
    EXPECT_EQ(search({}, QStringLiteral("weight"), true).size(), 3);

    // A sorted page keeps the order of the whole list.
    int total = 0;
    // Ascending by start date the whole list is 1, 3, 2. Skipping one and taking two leaves 3 and
    // 2, while the total stays at 3.
    EXPECT_EQ(search({}, QStringLiteral("startDate"), true, &total, 2, 1), (QStringList { "3", "2" }));
    EXPECT_EQ(total, 3);
}

// A condition on a step field selects the whole procedure as soon as one of its steps fits, and
// each procedure is returned only once.
TEST_P(MwlStore, FiltersSelectProceduresByAnyOfTheirSteps)
{
    insertThree();
    using Uids = QSet<QString>;
    struct Case
    {
        int key;
        const char *value;
        Uids expected;
    };
    // Ranges include both ends and may be open on one side: "-20250115" finds procedure 3, dated
    // exactly that day, and procedure 1 through its step of 20250101. A bar separates
    // alternatives, so "CT|MR" finds procedure 1 by either step. An asterisk stands for any text,
    // and the patient name is matched without regard to case: "al*" finds ALPHA.
    const Case cases[] = {
        { EntityField::StepStartDate, "20250201", { "2" } },
        { EntityField::StepStartDate, "20250201-", { "1", "2" } },
        { EntityField::StepStartDate, "-20250115", { "1", "3" } },
        { EntityField::StepStartDate, "20250110-20250210", { "2", "3" } },
        { EntityField::StepStartTime, "-093000", { "1" } },
        { EntityField::StepStartTime, "100000-120000", { "2", "3" } },
        { EntityField::WorklistPatientBirthDate, "19800101", { "1" } },
        { EntityField::StepModality, "CT|MR", { "1" } },
        { EntityField::StepModality, "DX|CR", { "2", "3" } },
        { EntityField::StepModality, "MR", { "1" } },
        { EntityField::WorklistPatientName, "al*", { "3" } },
        { EntityField::WorklistPid, "P1", { "2" } },
        { EntityField::WorklistAccessionNumber, "A*", { "1", "2", "3" } },
        { EntityField::AdmissionID, "D3", { "2" } },
        { EntityField::ScheduledStationAETitle, "S4", { "1" } },
        { EntityField::StepStatus, "COMPLETED", { "1" } },
        { EntityField::ScheduledPerformingPhysicianName, "W", { "3" } },
        { EntityField::PatientWeight, "70", { "1", "2", "3" } }, // never a condition
    };
    for (const Case &c : cases)
        EXPECT_EQ(matching(c.key, QLatin1String(c.value)), c.expected) << c.key << " " << c.value;

    // A procedure matched through one step still lists the statuses of all.
    SearchFilter filter;
    // MR fits only the second step of procedure 1. Two statuses in the answer show that the filter
    // picks procedures and does not thin out what is reported about them.
    filter.insert(EntityField::StepModality, QStringLiteral("MR"));
    QVector<ScheduledProceduresWorklist> found;
    ASSERT_TRUE(MWLDAO::searchProcedures(filter, &found, nullptr, 10, 0, QString(), true));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.at(0).stepStatuses.size(), 2);
}

// The total has to be right even when the page itself is empty, for instance when the offset lies
// at or behind the end. A total taken only from returned rows would be lost in that case.
TEST_P(MwlStore, PagesReportTheTotalOfAllMatches)
{
    insertThree();
    struct Case
    {
        quint32 limit;
        quint32 offset;
        int rows;
    };
    // The cases are limit, offset and expected rows out of three matches: limit 2 at offset 2
    // leaves one row, and offset 3 is already behind the last row.
    const Case cases[] = { { 2, 0, 2 }, { 2, 2, 1 }, { 5, 5, 0 }, { 2147483647, 0, 3 }, { 1, 3, 0 } };
    for (const Case &c : cases) {
        // Preset to a number no count can give, so a call that does not write the total is
        // noticed.
        int total = -7;
        const QStringList page = search({}, QStringLiteral("patientName"), true, &total, c.limit, c.offset);
        EXPECT_EQ(page.size(), c.rows) << c.limit << "/" << c.offset;
        EXPECT_EQ(total, 3) << c.limit << "/" << c.offset;
    }

    SearchFilter filter;
    filter.insert(EntityField::StepModality, QStringLiteral("DX|CR"));
    int total = -7;
    // DX and CR fit procedures 2 and 3, so the total is 2 although offset 4 leaves the page empty.
    EXPECT_TRUE(search(filter, QString(), true, &total, 10, 4).isEmpty());
    EXPECT_EQ(total, 2);
    // Inserting under the same key replaces the former value, so the filter now asks for XA alone,
    // which no step has.
    filter.insert(EntityField::StepModality, QStringLiteral("XA"));
    EXPECT_TRUE(search(filter, QString(), true, &total, 10, 0).isEmpty());
    EXPECT_EQ(total, 0);

    QVector<ScheduledProceduresWorklist> steps;
    total = -7;
    ASSERT_TRUE(MWLDAO::searchSteps({}, &steps, &total, 10, 9, QString(), true));
    EXPECT_TRUE(steps.isEmpty());
    // Steps are counted here: two of procedure 1 and one each of procedures 2 and 3.
    EXPECT_EQ(total, 4);
}

// A procedure is kept while at least one step is SCHEDULED or IN_PROGRESS; one finished step
// beside it changes nothing. Procedures whose steps are all in other states are removed, and so is
// one without any steps, unless it belongs to a UPS workitem.
TEST_P(MwlStore, CleanupRemovesFinishedProceduresOnly)
{
    const std::vector<std::pair<QString, QStringList>> procedures = {
        { "scheduled", { "SCHEDULED", "COMPLETED" } },
        { "in-progress", { "IN_PROGRESS", "COMPLETED" } },
        { "done", { "COMPLETED", "DISCONTINUED" } },
        { "missed", { "MISSED" } },
        { "canceled", { "CANCELED", "IN PROGRESS" } }, // the DICOM term is not IN_PROGRESS
        { "no-steps", {} },
    };
    for (const auto &entry : procedures) {
        ScheduledProceduresWorklist procedure = simpleProcedure(entry.first, entry.second);
        ASSERT_TRUE(MWLDAO::insert(procedure));
    }
    addUpsWorkitem(900, QStringLiteral("ups"));

    // A procedure without steps is never listed, but found.
    EXPECT_EQ(search({}).size(), 5);
    bool found = false;
    ASSERT_TRUE(MWLDAO::findProcedure(QStringLiteral("no-steps"), &found));
    EXPECT_TRUE(found);

    ASSERT_TRUE(MWLDAO::removeFinishedProcedures());
    QStringList left;
    // The remaining rows are read with SQL, because a search would not list the workitem's row and
    // could not show that it survived.
    QSqlQuery query(db->connection());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT STUDY_UID FROM DICOM_REQUESTED_PROC ORDER BY STUDY_UID")));
    while (query.next())
        left << query.value(0).toString();
    EXPECT_EQ(left, (QStringList { "in-progress", "scheduled", "ups" }));
    EXPECT_EQ(rows("UNIFIED_PROCEDURE_STEP"), 1);
}

// Both kinds share the table DICOM_REQUESTED_PROC, so lookups, removals and the check for a taken
// study UID must leave out rows that belong to a UPS workitem. Otherwise removing a worklist
// procedure could take a workitem's row with it.
TEST_P(MwlStore, UpsWorkitemsAreNotModalityWorklistProcedures)
{
    addUpsWorkitem(900, QStringLiteral("shared"));
    bool found = true;
    ASSERT_TRUE(MWLDAO::findProcedure(QStringLiteral("shared"), &found));
    EXPECT_FALSE(found);
    // Nothing in the worklist has this UID, yet the removal reports success; the counts below show
    // that the workitem was not touched.
    ASSERT_TRUE(MWLDAO::removeProcedure(QStringLiteral("shared")));
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 1);
    EXPECT_EQ(rows("UNIFIED_PROCEDURE_STEP"), 1);

    // A procedure may share its study UID with a workitem, not with another procedure.
    bool taken = true;
    ScheduledProceduresWorklist first = simpleProcedure(QStringLiteral("shared"), { "SCHEDULED" });
    // The flag was preset to true and must come back false: the workitem's row with the same UID
    // does not count as taken.
    ASSERT_TRUE(MWLDAO::insertUnlessStudyUidTaken(first, &taken));
    EXPECT_FALSE(taken);
    EXPECT_GT(first.id, 0);
    ScheduledProceduresWorklist second = simpleProcedure(QStringLiteral("shared"), { "SCHEDULED" });
    ASSERT_TRUE(MWLDAO::insertUnlessStudyUidTaken(second, &taken));
    EXPECT_TRUE(taken);
    // A refused insert returns true, so the caller must look at the flag; the id stays at -1
    // because nothing was stored.
    EXPECT_EQ(second.id, -1);
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 2);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 1);

    // Removing by the UID takes the procedure and leaves the workitem.
    ASSERT_TRUE(MWLDAO::removeProcedure(QStringLiteral("shared")));
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 1);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 0);
    EXPECT_EQ(rows("UNIFIED_PROCEDURE_STEP"), 1);
}

// Looking for the UID and inserting must act as one step. If two threads could both look before
// either had stored its row, both would insert and more than one procedure would remain.
TEST_P(MwlStore, ConcurrentInsertsOfOneStudyUidStoreItOnce)
{
    const ConcurrentInserts inserts = insertConcurrently([](bool *taken) {
        ScheduledProceduresWorklist procedure = simpleProcedure(QStringLiteral("same"), { "SCHEDULED", "SCHEDULED" });
        return MWLDAO::insertUnlessStudyUidTaken(procedure, taken);
    });
    // All six calls succeed, one of them stores. The two step rows belong to that one; the five
    // refused calls left none behind.
    EXPECT_EQ(inserts.succeeded, ConcurrentInserts::kThreads);
    EXPECT_EQ(inserts.stored, 1);
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 1);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 2);

    // The lock of a UID is given back: a later insert of it is refused, another UID is stored.
    bool taken = false;
    ScheduledProceduresWorklist again = simpleProcedure(QStringLiteral("same"), { "SCHEDULED" });
    ASSERT_TRUE(MWLDAO::insertUnlessStudyUidTaken(again, &taken));
    EXPECT_TRUE(taken);
    ScheduledProceduresWorklist other = simpleProcedure(QStringLiteral("other"), { "SCHEDULED" });
    ASSERT_TRUE(MWLDAO::insertUnlessStudyUidTaken(other, &taken));
    EXPECT_FALSE(taken);
}

// The study UIDs differ here, so only the shared accession number can lead to a refusal. It must
// be guarded against simultaneous inserts just like the UID.
TEST_P(MwlStore, ConcurrentInsertsOfOneAccessionNumberStoreItOnce)
{
    std::atomic<int> next { 0 };
    const ConcurrentInserts inserts = insertConcurrently([&next](bool *taken) {
        // The atomic counter gives each thread a UID of its own, uid-1 to uid-6. The later cases
        // therefore begin at uid-9 to meet unused ones.
        ScheduledProceduresWorklist procedure
            = simpleProcedure(QStringLiteral("uid-%1").arg(++next), { "SCHEDULED", "SCHEDULED" });
        procedure.accessionNumber = QStringLiteral("ACC-ONCE");
        bool studyUidTaken = false;
        // The callable reports a taken study UID as a failure, so such an unexpected refusal would
        // lower the number of successes instead of passing as a refused accession number.
        return MWLDAO::insertUnlessStudyUidOrAccessionNumberTaken(procedure, &studyUidTaken, taken) && !studyUidTaken;
    });
    EXPECT_EQ(inserts.succeeded, ConcurrentInserts::kThreads);
    EXPECT_EQ(inserts.stored, 1);
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 1);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 2);

    // The study UID is looked at first; a UPS workitem's accession number
    // is no procedure's; procedures without one share nothing.
    const QString stored = scalar(QStringLiteral("SELECT STUDY_UID FROM DICOM_REQUESTED_PROC")).toString();
    addUpsWorkitem(900, QStringLiteral("ups"));
    exec(QStringLiteral("UPDATE DICOM_REQUESTED_PROC SET ACCESSION_NUMBER = 'ACC-UPS' WHERE ID = 900"));
    const struct
    {
        QString uid;
        const char *accession;
        bool studyUidTaken;
        bool accessionNumberTaken;
    } cases[] = {
        { stored, "ACC-ONCE", true, false },  { stored, "ACC-NEW", true, false },   { "uid-9", "ACC-ONCE", false, true },
        { "uid-10", "ACC-UPS", false, false }, { "uid-11", "", false, false }, { "uid-12", "", false, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uid.toStdString());
        ScheduledProceduresWorklist procedure = simpleProcedure(c.uid, { "SCHEDULED" });
        procedure.accessionNumber = QLatin1String(c.accession);
        // Both flags start as the opposite of what is expected, so the call has to write both of
        // them, also the one it did not need for its decision.
        bool studyUidTaken = !c.studyUidTaken;
        bool accessionNumberTaken = !c.accessionNumberTaken;
        ASSERT_TRUE(MWLDAO::insertUnlessStudyUidOrAccessionNumberTaken(procedure, &studyUidTaken, &accessionNumberTaken));
        EXPECT_EQ(studyUidTaken, c.studyUidTaken);
        EXPECT_EQ(accessionNumberTaken, c.accessionNumberTaken);
        EXPECT_EQ(procedure.id > 0, !c.studyUidTaken && !c.accessionNumberTaken);
    }
    // One procedure from the concurrent part, the workitem, and uid-10, uid-11 and uid-12 make
    // five. Two procedures with an empty accession number were stored side by side.
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 5);
}

// Here a repeated insert is recognised by study UID and accession number together. Both equal
// means already stored; an equal UID with a different accession number is reported as a taken UID
// instead. The two outcomes have separate flags, and neither is a failure of the call.
TEST_P(MwlStore, AnOrderDeliveredAgainIsStoredOnceEvenAtTheSameTime)
{
    auto order = [](const char *accession) {
        ScheduledProceduresWorklist procedure = simpleProcedure(QStringLiteral("order"), { "SCHEDULED", "SCHEDULED" });
        procedure.accessionNumber = QString::fromLatin1(accession);
        return procedure;
    };
    // Deliveries of one order handled at once by several jobs.
    const ConcurrentInserts inserts = insertConcurrently([&order](bool *alreadyStored) {
        // Built anew inside the callable, so that no two threads write ids into the same object.
        ScheduledProceduresWorklist procedure = order("ACC-1");
        bool studyUidTaken = false;
        return MWLDAO::insertUnlessStored(procedure, alreadyStored, &studyUidTaken) && !studyUidTaken;
    });
    EXPECT_EQ(inserts.succeeded, ConcurrentInserts::kThreads);
    EXPECT_EQ(inserts.stored, 1);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 2);

    // Another accession number under the study UID is another order, which
    // may not share it (two patients under one study); a UPS workitem with
    // both values is not a stored order.
    addUpsWorkitem(900, QStringLiteral("ups-order"));
    exec(QStringLiteral("UPDATE DICOM_REQUESTED_PROC SET ACCESSION_NUMBER = 'ACC-1' WHERE ID = 900"));
    bool alreadyStored = true;
    bool studyUidTaken = false;
    ScheduledProceduresWorklist other = order("ACC-2");
    ASSERT_TRUE(MWLDAO::insertUnlessStored(other, &alreadyStored, &studyUidTaken));
    EXPECT_FALSE(alreadyStored);
    EXPECT_TRUE(studyUidTaken);
    // The study UID and accession number equal those of the workitem's row. Neither flag may be
    // set, and the procedure is stored beside it.
    ScheduledProceduresWorklist besideWorkitem = order("ACC-1");
    besideWorkitem.studyUid = QStringLiteral("ups-order");
    ASSERT_TRUE(MWLDAO::insertUnlessStored(besideWorkitem, &alreadyStored, &studyUidTaken));
    EXPECT_FALSE(alreadyStored);
    EXPECT_FALSE(studyUidTaken);
    // The first order, the workitem and the procedure beside it; the order with ACC-2 was refused
    // and left no row.
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 3);
}

// Removing a scheduled step or a procedure also removes the performed steps that refer to it,
// while MPPSDAO::removeByStep removes only the performed ones and leaves the scheduled step in
// place.
TEST_P(MwlStore, RemovalsTakePerformedStepsWithThem)
{
    ScheduledProceduresWorklist procedure = simpleProcedure(QStringLiteral("p"), { "IN_PROGRESS", "COMPLETED", "SCHEDULED" });
    ASSERT_TRUE(MWLDAO::insert(procedure));
    const int first = procedure.steps.at(0).id;
    const int second = procedure.steps.at(1).id;
    const int third = procedure.steps.at(2).id;
    addMpps(1, procedure.id, first);
    addMpps(2, procedure.id, second);
    addMpps(3, procedure.id, third);

    ASSERT_TRUE(MPPSDAO::removeByStep(first));
    EXPECT_EQ(mppsOfStep(first), 0);
    EXPECT_EQ(mppsOfStep(second), 1);
    ASSERT_TRUE(MPPSDAO::removeByStep(123456)); // none: still a success

    ASSERT_TRUE(MWLDAO::removeStep(third));
    EXPECT_EQ(mppsOfStep(third), 0);
    int count = 0;
    ASSERT_TRUE(MWLDAO::countSteps(QStringLiteral("p"), &count));
    // Two of three steps remain: only the third was removed as a step; the first lost its
    // performed step but still exists.
    EXPECT_EQ(count, 2);

    ASSERT_TRUE(MWLDAO::removeProcedure(QStringLiteral("p")));
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 0);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 0);
    // The performed step of the second step was still there until now, so the removal of the
    // procedure must have taken it along.
    EXPECT_EQ(rows("DICOM_MPPS"), 0);
}

// The references of a performed step to steps of a procedure, as a
// worklist answer gives them.
QVector<MPPSDAO::StepReference> referencesTo(const ScheduledProceduresWorklist &procedure, const QList<int> &steps)
{
    // The references come in the order of the given indexes, which must be valid for the
    // procedure. Its ids must be set already, so it has to be one that was stored. The tests then
    // alter single fields to make a reference wrong or incomplete.
    QVector<MPPSDAO::StepReference> references;
    for (int index : steps) {
        MPPSDAO::StepReference reference;
        reference.scheduledProcStepId = procedure.steps.at(index).id;
        reference.requestedProcId = procedure.id;
        reference.studyUid = procedure.studyUid;
        reference.accessionNumber = procedure.accessionNumber;
        references.append(reference);
    }
    return references;
}

// Covers MPPSDAO::create: when it stores, when it refuses, and which changes it reports. A
// successful create moves the named scheduled steps to IN_PROGRESS, and the changes list names
// those that moved, so that a caller can pass them on.
TEST_P(MwlStore, PerformedStepsNameTheirScheduledStepsAsTheyAre)
{
    const ScheduledProceduresWorklist procedure = stored(QStringLiteral("mpps"), QStringLiteral("ACC-7"),
                                                         { "SCHEDULED", "SCHEDULED" });
    const ScheduledProceduresWorklist other = stored(QStringLiteral("other"), QStringLiteral("ACC-8"),
                                                     { "SCHEDULED", "CANCELED" });
    const int stepId = procedure.steps.at(0).id;
    const auto statusOf = [this](int step) { return stepStatus(step); };
    QVector<MPPSDAO::StepChange> changes;

    // Concurrent creates of one UID: one stores it, the others are duplicates.
    constexpr int kThreads = 4;
    std::atomic<int> created { 0 };
    std::atomic<int> duplicates { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // Each thread needs its own list, because the call writes to it.
            QVector<MPPSDAO::StepChange> told;
            const MPPSDAO::CreateResult result
                = MPPSDAO::create(QStringLiteral("1.2.3.77"), referencesTo(procedure, { 0 }), &told);
            if (result == MPPSDAO::CreateResult::Created)
                ++created;
            else if (result == MPPSDAO::CreateResult::Duplicate)
                ++duplicates;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(created.load(), 1);
    // One of four creates wins and three are told Duplicate. Another result would be counted by
    // neither counter and would show in the sums.
    EXPECT_EQ(duplicates.load(), kThreads - 1);
    EXPECT_EQ(rows("DICOM_MPPS"), 1);
    EXPECT_EQ(statusOf(stepId), QStringLiteral("IN_PROGRESS"));

    // Every named step must be named as it is: procedure, accession number
    // and study, when given; a canceled one is never performed. A refused
    // create stores nothing and moves no step, not even the steps named
    // rightly beside the wrong one.
    const auto changed = [&](std::function<void(MPPSDAO::StepReference &)> change) {
        // The first reference is right and the second one, to a step of the other procedure, is
        // altered by the callable. A refusal must then also leave the rightly named step alone,
        // which the status checks after the loop confirm.
        QVector<MPPSDAO::StepReference> references = referencesTo(procedure, { 1 });
        references.append(referencesTo(other, { 0 }).first());
        change(references.last());
        return references;
    };
    // Each case breaks one thing only. In the first three, a value of the procedure "mpps" stands
    // beside a step of "other"; in the last, procedure, accession number and study fit and only
    // the canceled state of the step can be the reason.
    const struct
    {
        const char *name;
        QVector<MPPSDAO::StepReference> references;
        MPPSDAO::CreateResult expected;
    } refusals[] = {
        { "another procedure", changed([&](MPPSDAO::StepReference &r) { r.requestedProcId = procedure.id; }),
          MPPSDAO::CreateResult::WrongStep },
        { "another accession number", changed([](MPPSDAO::StepReference &r) { r.accessionNumber = "ACC-7"; }),
          MPPSDAO::CreateResult::WrongStep },
        { "another study", changed([](MPPSDAO::StepReference &r) { r.studyUid = "mpps"; }),
          MPPSDAO::CreateResult::WrongStep },
        { "a canceled step", changed([&](MPPSDAO::StepReference &r) { r.scheduledProcStepId = other.steps.at(1).id; }),
          MPPSDAO::CreateResult::StepCanceled },
    };
    int number = 0;
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        EXPECT_EQ(MPPSDAO::create(QStringLiteral("1.2.3.9%1").arg(++number), refusal.references, &changes),
                  refusal.expected);
        EXPECT_TRUE(changes.isEmpty());
    }
    EXPECT_EQ(rows("DICOM_MPPS"), 1);
    EXPECT_EQ(statusOf(procedure.steps.at(1).id), QStringLiteral("SCHEDULED"));
    EXPECT_EQ(statusOf(other.steps.at(0).id), QStringLiteral("SCHEDULED"));

    // An accession number and a procedure id left empty name no other step:
    // the performed step is stored with the step's own procedure.
    QVector<MPPSDAO::StepReference> bare = referencesTo(procedure, { 1 });
    bare.first().accessionNumber.clear();
    bare.first().requestedProcId = 0;
    ASSERT_EQ(MPPSDAO::create(QStringLiteral("1.2.3.80"), bare, &changes), MPPSDAO::CreateResult::Created);
    // The accession number ACC-7 was cleared in the reference, so the value reported here was
    // taken from the step's own procedure.
    EXPECT_EQ(changes, (QVector<MPPSDAO::StepChange> { { "ACC-7", "mpps", "IN_PROGRESS" } }));
    PerformedProcedureStepPtr found;
    ASSERT_TRUE(MPPSDAO::findBySopInstanceUid(QStringLiteral("1.2.3.80"), &found));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->requestedProcId, procedure.id);
    EXPECT_EQ(found->scheduledProcStepId, procedure.steps.at(1).id);
    EXPECT_EQ(found->studyUid, QStringLiteral("mpps"));
    EXPECT_EQ(found->status, QStringLiteral("IN_PROGRESS"));
    // Not finding the UID is a success with an empty pointer. The pointer still held the step
    // found before, so the call must clear it.
    ASSERT_TRUE(MPPSDAO::findBySopInstanceUid(QStringLiteral("1.2.3.78"), &found));
    EXPECT_FALSE(found);

    // Unscheduled (no step) and a step that does not exist: stored, no step
    // moved; the unknown step is told with the modality's values.
    MPPSDAO::StepReference unscheduled;
    unscheduled.studyUid = QStringLiteral("free");
    ASSERT_EQ(MPPSDAO::create(QStringLiteral("1.2.3.81"), { unscheduled }, &changes), MPPSDAO::CreateResult::Created);
    EXPECT_TRUE(changes.isEmpty());
    MPPSDAO::StepReference unknown = unscheduled;
    unknown.scheduledProcStepId = 987654;
    unknown.accessionNumber = QStringLiteral("ACC-X");
    ASSERT_EQ(MPPSDAO::create(QStringLiteral("1.2.3.82"), { unknown }, &changes), MPPSDAO::CreateResult::Created);
    EXPECT_EQ(changes, (QVector<MPPSDAO::StepChange> { { "ACC-X", "free", "IN_PROGRESS" } }));
    EXPECT_EQ(rows("DICOM_MPPS"), 4);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_SCHEDULED_PROC_STEP WHERE STEP_STATUS = 'IN_PROGRESS'"))
                  .toInt(),
              2);

    QString accession = QStringLiteral("stale");
    ASSERT_TRUE(MPPSDAO::accessionNumberOfProcedure(procedure.id, &accession));
    EXPECT_EQ(accession, QStringLiteral("ACC-7"));
    // An unknown procedure id is no error and clears the output, unlike MWLDAO::getStep, which
    // leaves its output as it was.
    ASSERT_TRUE(MPPSDAO::accessionNumberOfProcedure(987654, &accession));
    EXPECT_TRUE(accession.isEmpty());
}

// Each performed step has a state of its own; a scheduled step follows the
// performed steps that name it.
TEST_P(MwlStore, EachPerformedStepIsClosedOnItsOwn)
{
    // Both procedures stay in use through the whole test, and each block builds on the statuses
    // the one before has left. Moving a block changes what the later ones find, above all for the
    // clean-up calls.
    const ScheduledProceduresWorklist first = stored(QStringLiteral("first"), QStringLiteral("ACC-1"),
                                                     { "SCHEDULED", "SCHEDULED" });
    const ScheduledProceduresWorklist second = stored(QStringLiteral("second"), QStringLiteral("ACC-2"),
                                                      { "SCHEDULED", "SCHEDULED" });
    const auto statusOf = [this](const ScheduledProceduresWorklist &procedure, int index) {
        return stepStatus(procedure.steps.at(index).id);
    };
    const auto mppsStatus = [&](const char *uid) {
        return scalar(QStringLiteral("SELECT STATUS FROM DICOM_MPPS WHERE SOP_INSTANCE_UID = ?"), { QString(uid) })
            .toString();
    };
    QVector<MPPSDAO::StepChange> changes;
    using Result = MPPSDAO::UpdateResult;

    // The group case: one performed step for the first steps of both
    // procedures moves both, and ends both.
    QVector<MPPSDAO::StepReference> group = referencesTo(first, { 0 }) + referencesTo(second, { 0 });
    ASSERT_EQ(MPPSDAO::create(QStringLiteral("9.1"), group, &changes), MPPSDAO::CreateResult::Created);
    EXPECT_EQ(changes, (QVector<MPPSDAO::StepChange> { { "ACC-1", "first", "IN_PROGRESS" },
                                                       { "ACC-2", "second", "IN_PROGRESS" } }));
    EXPECT_EQ(statusOf(first, 0), QStringLiteral("IN_PROGRESS"));
    EXPECT_EQ(statusOf(second, 0), QStringLiteral("IN_PROGRESS"));
    EXPECT_EQ(statusOf(first, 1), QStringLiteral("SCHEDULED"));
    // An empty status is an interim update: it is accepted while the performed step is open, and
    // no step status changes.
    EXPECT_EQ(MPPSDAO::setStatus(QStringLiteral("9.1"), QString(), &changes), Result::Updated);
    EXPECT_TRUE(changes.isEmpty());
    EXPECT_EQ(MPPSDAO::setStatus(QStringLiteral("9.1"), QStringLiteral("COMPLETED"), &changes), Result::Updated);
    EXPECT_EQ(changes, (QVector<MPPSDAO::StepChange> { { "ACC-1", "first", "COMPLETED" },
                                                       { "ACC-2", "second", "COMPLETED" } }));
    EXPECT_EQ(statusOf(first, 0), QStringLiteral("COMPLETED"));
    EXPECT_EQ(statusOf(second, 0), QStringLiteral("COMPLETED"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_MPPS WHERE SOP_INSTANCE_UID = '9.1' AND "
                                    "STATUS = 'COMPLETED'"))
                  .toInt(),
              2);
    // Over for good: nothing changes it, an interim update included.
    for (const char *status : { "DISCONTINUED", "IN_PROGRESS", "" })
        EXPECT_EQ(MPPSDAO::setStatus(QStringLiteral("9.1"), QLatin1String(status), &changes), Result::Over) << status;

    // Two performed steps of one step: the step ends with the last of them,
    // COMPLETED when one of them completed.
    ASSERT_EQ(MPPSDAO::create(QStringLiteral("9.2"), referencesTo(first, { 1 }), &changes),
              MPPSDAO::CreateResult::Created);
    ASSERT_EQ(MPPSDAO::create(QStringLiteral("9.3"), referencesTo(first, { 1 }), &changes),
              MPPSDAO::CreateResult::Created);
    // The changes list holds only steps whose status really changed, so the second performed step
    // of a step already in progress reports nothing.
    EXPECT_TRUE(changes.isEmpty()); // in progress already
    EXPECT_EQ(MPPSDAO::setStatus(QStringLiteral("9.2"), QStringLiteral("COMPLETED"), &changes), Result::Updated);
    EXPECT_TRUE(changes.isEmpty());
    // 9.2 has ended but 9.3 is still open, so the scheduled step remains in progress.
    EXPECT_EQ(statusOf(first, 1), QStringLiteral("IN_PROGRESS"));
    // Meanwhile the clean-up keeps the procedure, whose steps are all over but one.
    ASSERT_TRUE(MWLDAO::removeFinishedProcedures());
    // The first procedure is held by this open step, the second by its own second step, which is
    // still SCHEDULED.
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 2);
    EXPECT_EQ(MPPSDAO::setStatus(QStringLiteral("9.3"), QStringLiteral("DISCONTINUED"), &changes), Result::Updated);
    // 9.3 was discontinued, yet the step becomes COMPLETED, because 9.2 had completed. The outcome
    // is worked out over all the performed steps of the step and not taken from the last update.
    EXPECT_EQ(changes, (QVector<MPPSDAO::StepChange> { { "ACC-1", "first", "COMPLETED" } }));
    EXPECT_EQ(statusOf(first, 1), QStringLiteral("COMPLETED"));
    EXPECT_EQ(mppsStatus("9.2"), QStringLiteral("COMPLETED"));
    EXPECT_EQ(mppsStatus("9.3"), QStringLiteral("DISCONTINUED"));
    EXPECT_EQ(MPPSDAO::setStatus(QStringLiteral("9.2"), QStringLiteral("DISCONTINUED"), &changes), Result::Over);

    // Added to a completed step: accepted, the step stays completed, and the
    // clean-up keeps the procedure until the performed step has ended.
    ASSERT_EQ(MPPSDAO::create(QStringLiteral("9.4"), referencesTo(first, { 1 }), &changes),
              MPPSDAO::CreateResult::Created);
    EXPECT_TRUE(changes.isEmpty());
    EXPECT_EQ(statusOf(first, 1), QStringLiteral("COMPLETED"));
    // Both scheduled steps of the first procedure are COMPLETED now. Only the open performed step
    // 9.4 holds it, so the clean-up has to look at the performed steps as well as at the step
    // statuses.
    ASSERT_TRUE(MWLDAO::removeFinishedProcedures());
    bool kept = false;
    ASSERT_TRUE(MWLDAO::findProcedure(QStringLiteral("first"), &kept));
    EXPECT_TRUE(kept);
    EXPECT_EQ(MPPSDAO::setStatus(QStringLiteral("9.4"), QStringLiteral("DISCONTINUED"), &changes), Result::Updated);
    EXPECT_TRUE(changes.isEmpty());
    EXPECT_EQ(statusOf(first, 1), QStringLiteral("COMPLETED"));
    ASSERT_TRUE(MWLDAO::removeFinishedProcedures());
    ASSERT_TRUE(MWLDAO::findProcedure(QStringLiteral("first"), &kept));
    // With 9.4 closed nothing holds the procedure any more, and the same call that kept it before
    // removes it.
    EXPECT_FALSE(kept);

    // A discontinued step is performed again by a new performed step.
    ASSERT_EQ(MPPSDAO::create(QStringLiteral("9.5"), referencesTo(second, { 1 }), &changes),
              MPPSDAO::CreateResult::Created);
    EXPECT_EQ(MPPSDAO::setStatus(QStringLiteral("9.5"), QStringLiteral("DISCONTINUED"), &changes), Result::Updated);
    EXPECT_EQ(statusOf(second, 1), QStringLiteral("DISCONTINUED"));
    ASSERT_EQ(MPPSDAO::create(QStringLiteral("9.6"), referencesTo(second, { 1 }), &changes),
              MPPSDAO::CreateResult::Created);
    EXPECT_EQ(changes, (QVector<MPPSDAO::StepChange> { { "ACC-2", "second", "IN_PROGRESS" } }));
    EXPECT_EQ(statusOf(second, 1), QStringLiteral("IN_PROGRESS"));
    // The discontinued 9.5 does not stand in the way: one completed performed step is enough for
    // the step to end as COMPLETED.
    EXPECT_EQ(MPPSDAO::setStatus(QStringLiteral("9.6"), QStringLiteral("COMPLETED"), &changes), Result::Updated);
    EXPECT_EQ(statusOf(second, 1), QStringLiteral("COMPLETED"));

    // Unscheduled, and naming a step that does not exist: closed once.
    MPPSDAO::StepReference unscheduled;
    unscheduled.studyUid = QStringLiteral("free");
    MPPSDAO::StepReference unknown = unscheduled;
    unknown.scheduledProcStepId = 987654;
    // With no scheduled step behind them, such performed steps still keep a state of their own:
    // they take updates while open and answer Over once they have ended, but closing them reports
    // no change of a step.
    for (const auto &performed : { qMakePair(QStringLiteral("9.7"), unscheduled), qMakePair(QStringLiteral("9.8"), unknown) }) {
        SCOPED_TRACE(performed.first.toStdString());
        ASSERT_EQ(MPPSDAO::create(performed.first, { performed.second }, &changes), MPPSDAO::CreateResult::Created);
        EXPECT_EQ(MPPSDAO::setStatus(performed.first, QString(), &changes), Result::Updated);
        EXPECT_EQ(MPPSDAO::setStatus(performed.first, QStringLiteral("IN_PROGRESS"), &changes), Result::Updated);
        EXPECT_EQ(MPPSDAO::setStatus(performed.first, QStringLiteral("DISCONTINUED"), &changes), Result::Updated);
        EXPECT_TRUE(changes.isEmpty());
        EXPECT_EQ(MPPSDAO::setStatus(performed.first, QStringLiteral("COMPLETED"), &changes), Result::Over);
        EXPECT_EQ(MPPSDAO::setStatus(performed.first, QString(), &changes), Result::Over);
    }
    // This UID was never created, which is answered with Unknown, a result distinct from Over for
    // one that has ended.
    EXPECT_EQ(MPPSDAO::setStatus(QStringLiteral("9.404"), QStringLiteral("COMPLETED"), &changes), Result::Unknown);

    // A step reset takes its rows only: the group's other row stays.
    ASSERT_EQ(MPPSDAO::create(QStringLiteral("9.9"), referencesTo(second, { 0, 1 }), &changes),
              MPPSDAO::CreateResult::Created);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_MPPS WHERE SOP_INSTANCE_UID = '9.9'")).toInt(), 2);
    // Also removes the row of 9.1 for this step, since the removal goes by the step and not by the
    // performed step. Of 9.9 the row for the second step remains.
    ASSERT_TRUE(MPPSDAO::removeByStep(second.steps.at(0).id));
    EXPECT_EQ(scalar(QStringLiteral("SELECT SCHEDULED_PROC_STEP_ID FROM DICOM_MPPS WHERE SOP_INSTANCE_UID = '9.9'"))
                  .toInt(),
              second.steps.at(1).id);
}

// The change reaches each step of the procedure with the accession number, whatever its status
// was, and no step of another procedure.
TEST_P(MwlStore, StatusByAccessionNumberChangesEveryStep)
{
    ScheduledProceduresWorklist first = simpleProcedure(QStringLiteral("a"), { "SCHEDULED", "COMPLETED" });
    first.accessionNumber = QStringLiteral("ACC");
    ScheduledProceduresWorklist second = simpleProcedure(QStringLiteral("b"), { "SCHEDULED" });
    second.accessionNumber = QStringLiteral("OTHER");
    ASSERT_TRUE(MWLDAO::insert(first));
    ASSERT_TRUE(MWLDAO::insert(second));

    // An accession number that nobody has is a success without any change.
    ASSERT_TRUE(MWLDAO::setStatusByAccessionNumber(QStringLiteral("NONE"), QStringLiteral("MISSED")));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_SCHEDULED_PROC_STEP WHERE STEP_STATUS = 'MISSED'")).toInt(), 0);
    ASSERT_TRUE(MWLDAO::setStatusByAccessionNumber(QStringLiteral("ACC"), QStringLiteral("CANCELED")));
    // Two rows: the step that was COMPLETED has been overwritten as well as the one that was
    // SCHEDULED.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_SCHEDULED_PROC_STEP WHERE STEP_STATUS = 'CANCELED'")).toInt(), 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT STEP_STATUS FROM DICOM_SCHEDULED_PROC_STEP WHERE ID = ?"),
                     { second.steps.at(0).id })
                  .toString(),
              QStringLiteral("SCHEDULED"));
}

// The setting acts when values are read. The row is written while it is off and read after it is
// switched on, so the shortening cannot have come from the insert.
TEST_P(MwlStore, StoredValuesAreCutOnReadWhenAsked)
{
    ScheduledProceduresWorklist procedure = simpleProcedure(QStringLiteral("long"), { "SCHEDULED" });
    procedure.accessionNumber = QString(QLatin1Char('1')).repeated(20);
    procedure.admissionId = QString(QLatin1Char('2')).repeated(60);
    ASSERT_TRUE(MWLDAO::insert(procedure));
    setSetting("dicom/cut_accession_and_studyid_to_standard", true);
    QVector<ScheduledProceduresWorklist> found;
    ASSERT_TRUE(MWLDAO::searchProcedures({}, &found, nullptr, 10, 0, QString(), true));
    ASSERT_EQ(found.size(), 1);
    // Of 20 stored characters 16 are returned, and of the 60 of the admission id 50.
    EXPECT_EQ(found.at(0).accessionNumber.size(), 16);
    EXPECT_EQ(found.at(0).admissionId.size(), 50);
}

// Without a connection the calls must return and say that they failed, rather than look like an
// empty result. MPPSDAO has a result value of its own for this, so that a caller does not mistake
// it for an unknown or duplicate UID.
TEST_P(MwlStore, FailuresAreReportedWithoutADatabase)
{
    // Has to come before the first DAO call, as from here on opening a connection is meant to
    // fail.
    useRefusingPool();
    SearchTest::LogCapture log;
    ScheduledProceduresWorklist procedure = simpleProcedure(QStringLiteral("x"), { "SCHEDULED" });
    EXPECT_FALSE(MWLDAO::insert(procedure));
    QVector<ScheduledProceduresWorklist> found;
    EXPECT_FALSE(MWLDAO::searchProcedures({}, &found, nullptr, 10, 0, QString(), true));
    bool flag = false;
    EXPECT_FALSE(MWLDAO::findProcedure(QStringLiteral("x"), &flag));
    EXPECT_FALSE(MWLDAO::removeFinishedProcedures());
    EXPECT_FALSE(MPPSDAO::removeByStep(1));
    QVector<MPPSDAO::StepChange> changes;
    EXPECT_EQ(MPPSDAO::create(QStringLiteral("1.2.3"), { MPPSDAO::StepReference() }, &changes),
              MPPSDAO::CreateResult::Failed);
    // Failed and not Unknown: without a database nothing can be said about whether the UID exists.
    EXPECT_EQ(MPPSDAO::setStatus(QStringLiteral("1.2.3"), QStringLiteral("COMPLETED"), &changes),
              MPPSDAO::UpdateResult::Failed);
    // The messages name the action that failed as well as the reason, and the reason is the same
    // in each of them. They are compared as parts of the captured text, so anything logged around
    // them does not matter.
    for (const char *line : { "MWLDAO: Error during inserting Requested Procedure. Cannot open connection",
                              "MWLDAO: Error during selecting Requested Procedures. Cannot open connection",
                              "MWLDAO: Error during find Requested Procedure. Cannot open connection",
                              "MWLDAO: Error during removing completed Scheduled Procedure Steps. Cannot open connection",
                              "DAO: Error during removing MPPS by Scheduled Procedure Step ID. Cannot open connection" })
        EXPECT_TRUE(log.text().contains(QLatin1String(line))) << line;
}

// Tests written with TEST_P run only through an instantiation; without this line none of the cases
// above would be executed.
INSTANTIATE_ON_BOTH_SERVERS(MwlStore);
