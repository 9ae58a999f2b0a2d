// The UPS workitem store and state machine on PostgreSQL and MariaDB: the
// conditional claim, the refusals that change nothing, cancellation, the
// duplicate SOP Instance UID, the records' merge rule, the attributes kept
// with the row and what completion needs.
#include "database/UWLDAO.h"
#include "dicom/objects/UpsAttributes.h"
#include "tests/selections/IndexDatabaseFixture.h"
#include "worklist/UPSResourceProcessor.h"
#include "worklist/UpsDimseHandlers.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace Status = UPSResourceProcessor::Status;

// Builds a complete record in memory with one step and writes nothing to the database. Tests
// adjust the result before they store it, and the description "label" set here is the one they
// later look for in the row.
UnifiedProceduresWorklist workitem(const QString &uid, const QString &pid = QStringLiteral("PAT-1"))
{
    UnifiedProceduresWorklist item;
    item.pid = pid;
    item.patientName = QStringLiteral("DOE^JANE");
    item.studyUid = QStringLiteral("1.2.826.0.1.") + uid.section(QLatin1Char('.'), -1);
    item.setAccessionNumber(QStringLiteral("ACC1"));
    UnifiedProcedureStep step;
    step.instanceUid = uid;
    step.stepDescription = QStringLiteral("label");
    step.priority = QStringLiteral("MEDIUM");
    step.startDate = QStringLiteral("20261201");
    step.startTime = QStringLiteral("083000");
    step.upcsCodeValue = QStringLiteral("C1");
    item.addStep(step);
    return item;
}

// What a performer sets before completing: the performed item with its end
// and its (empty) output.
UnifiedProceduresWorklist results(const QString &uid, const QString &transactionUid,
                                  const char *end = "20261201101500")
{
    // The dataset owns the sequence item that `performed` points to, so the pointer is valid only
    // while the dataset lives and must not be deleted. Item number -2 makes DCMTK append a new
    // item.
    DcmDataset dataset;
    DcmItem *performed = nullptr;
    dataset.findOrCreateSequenceItem(DCM_UnifiedProcedureStepPerformedProcedureSequence, performed, -2);
    performed->putAndInsertString(DCM_PerformedProcedureStepEndDateTime, end);
    // An empty element is still present in the item. Completion succeeds after this report, so an
    // output sequence of zero length is enough.
    performed->insertEmptyElement(DCM_OutputInformationSequence);
    UnifiedProceduresWorklist request;
    UnifiedProcedureStep step;
    // An update request carries no state. Clearing the field keeps a preset status out of the
    // request, since states change through changeState() and cancel().
    step.stepStatus.clear();
    step.instanceUid = uid;
    step.transactionUid = transactionUid;
    // The attributes are converted while the local dataset still exists. The step keeps the
    // converted form and no pointer into the dataset.
    step.dataset = UpsAttributes::fromReceived(dataset);
    request.addStep(step);
    return request;
}

class UpsStore : public SelectionsTest::IndexDatabaseFixture
{
protected:
    // A fatal assertion in the base SetUp() ends only that function, so the failure has to be
    // checked here before the setting is written to a database that may not be ready.
    void SetUp() override
    {
        IndexDatabaseFixture::SetUp();
        if (HasFatalFailure())
            return;
        setSetting("dicom/cut_accession_and_studyid_to_standard", false);
    }

    // Stores a workitem through the processor, as a precondition of other tests. The status starts
    // at 0xFFFF so that a call which never sets it cannot pass for Success. A failed ASSERT leaves
    // only this helper; the calling test runs on.
    void create(const QString &uid)
    {
        UnifiedProceduresWorklist item = workitem(uid);
        quint16 status = 0xFFFF;
        ASSERT_TRUE(UPSResourceProcessor::create(item, &status));
        ASSERT_EQ(status, Status::Success);
    }

    // The state and Transaction UID as stored, joined by "|".
    QString row(const QString &uid)
    {
        // Reads the table directly rather than through the DAO, so a fault in the DAO's reading
        // cannot hide one in its writing. The step description comes third and shows whether an
        // update got through. A NULL Transaction UID reads like an empty one, as in
        // "SCHEDULED||label".
        QSqlQuery query(db->connection());
        query.prepare(QStringLiteral("SELECT STEP_STATUS, TRANSACTION_UID, STEP_DESCRIPTION FROM "
                                     "UNIFIED_PROCEDURE_STEP WHERE INSTANCE_UID = ?"));
        query.bindValue(0, uid);
        // A failed query and a missing row give the same marker, which matches no expected row and
        // so fails the comparison.
        if (!query.exec() || !query.next())
            return QStringLiteral("<none>");
        return query.value(0).toString() + QLatin1Char('|') + query.value(1).toString() + QLatin1Char('|')
            + query.value(2).toString();
    }

    // Sends the performer's results as an ordinary update. The workitem must already be in
    // progress under this Transaction UID, because an update that names one on a SCHEDULED
    // workitem is refused with NotInProgress.
    void report(const QString &uid, const QString &transactionUid)
    {
        quint16 status = 0xFFFF;
        ASSERT_TRUE(UPSResourceProcessor::update(results(uid, transactionUid), &status));
        ASSERT_EQ(status, Status::Success);
    }

    // Returns the status so that it can be compared inline. Tests that also need the processor's
    // own return value pass `ok`.
    quint16 changeState(const QString &uid, const QString &transactionUid, const QString &state, bool *ok = nullptr)
    {
        quint16 status = 0xFFFF;
        const bool result = UPSResourceProcessor::changeState(uid, transactionUid, state, &status);
        if (ok)
            *ok = result;
        return status;
    }
};

TEST_P(UpsStore, InsertStoresScheduledWithoutOwnerAndRefusesDuplicateUid)
{
    UnifiedProceduresWorklist item = workitem(QStringLiteral("1.2.3.1"));
    // State and owner given by the creator must not reach the table: despite COMPLETED and "9.9",
    // the row below reads "SCHEDULED||label".
    item.steps.last().stepStatus = QStringLiteral("COMPLETED");
    item.steps.last().transactionUid = QStringLiteral("9.9");
    // Starts as true so that the check below proves that insert() resets it on success.
    bool duplicate = true;
    ASSERT_TRUE(UWLDAO::insert(item, &duplicate));
    EXPECT_FALSE(duplicate);
    // insert() writes the new keys of both rows back into the caller's record, which is why it
    // takes a record that can be changed.
    EXPECT_GT(item.id, 0);
    EXPECT_GT(item.steps.last().id, 0);
    EXPECT_EQ(row(QStringLiteral("1.2.3.1")), QStringLiteral("SCHEDULED||label"));

    UnifiedProceduresWorklist again = workitem(QStringLiteral("1.2.3.1"));
    // Starts at 0, the DICOM success code, so the refusal has to write its own status to pass.
    quint16 status = 0;
    EXPECT_FALSE(UPSResourceProcessor::create(again, &status));
    EXPECT_EQ(status, Status::DuplicateInstance);
    // Both tables are counted because one workitem spans two rows. A refused duplicate must not
    // leave a second procedure row without a step.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM UNIFIED_PROCEDURE_STEP")).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC")).toInt(), 1);

    // A record to which no step was added is refused, as there is no workitem to store.
    UnifiedProceduresWorklist empty;
    EXPECT_FALSE(UWLDAO::insert(empty));
}

// Six threads insert the same UID at once. A check before the insert could let several through, so
// the count shows that uniqueness holds at the moment of writing.
TEST_P(UpsStore, ConcurrentInsertsOfOneUidStoreItOnce)
{
    std::atomic<int> stored { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&stored] {
            // Each thread builds its own record, because insert() writes keys into it and a shared
            // one would be a data race.
            UnifiedProceduresWorklist item = workitem(QStringLiteral("1.2.3.7"));
            if (UWLDAO::insert(item))
                ++stored;
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM UNIFIED_PROCEDURE_STEP")).toInt(), 1);
    // The five losers must also take back any procedure row they had written before their step was
    // refused.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC")).toInt(), 1);
}

TEST_P(UpsStore, FailingStepInsertLeavesNoProcedureRow)
{
    // The procedure part of the record is valid and only the step breaks a column limit. The
    // insert has to be one unit: whatever was written before the failure is undone.
    UnifiedProceduresWorklist item = workitem(QStringLiteral("1.2.3.2"));
    item.steps.last().priority = QString(300, QLatin1Char('x')); // longer than the column
    EXPECT_FALSE(UWLDAO::insert(item));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC")).toInt(), 0);
}

// The cases run in order on a single workitem and each starts from the state the one before left
// behind, so moving or removing a row changes what later rows mean.
TEST_P(UpsStore, StateChangesFollowTheTableAndRefusalsChangeNothing)
{
    const QString uid = QStringLiteral("1.2.3.3");
    create(uid);
    const struct
    {
        const char *transactionUid;
        const char *target;
        quint16 status;
        const char *after;
        // Defaults to false, so only the one row that needs a report beforehand has to name it.
        bool reportedFirst = false; // the performer sets its results before
    } cases[] = {
        { "T1", "SCHEDULED", Status::MayOnlyBecomeScheduled, "SCHEDULED||label" },
        { "T1", "IN-PROGRESS", Status::InvalidAttributeValue, "SCHEDULED||label" },
        { "T1", "COMPLETED", Status::NotInProgress, "SCHEDULED||label" },
        { "T1", "CANCELED", Status::NotInProgress, "SCHEDULED||label" },
        // The DICOM term, with its blank; the store keeps its own.
        { "T1", "IN PROGRESS", Status::Success, "IN_PROGRESS|T1|label" },
        { "T1", "IN PROGRESS", Status::AlreadyInProgress, "IN_PROGRESS|T1|label" },
        { "T1", "IN_PROGRESS", Status::AlreadyInProgress, "IN_PROGRESS|T1|label" },
        { "T2", "IN_PROGRESS", Status::AlreadyInProgress, "IN_PROGRESS|T1|label" },
        { "T1", "BOGUS", Status::InvalidAttributeValue, "IN_PROGRESS|T1|label" },
        { "T2", "COMPLETED", Status::WrongTransactionUid, "IN_PROGRESS|T1|label" },
        { "T2", "CANCELED", Status::WrongTransactionUid, "IN_PROGRESS|T1|label" },
        { "T1", "COMPLETED", Status::FinalStateRequirementsNotMet, "IN_PROGRESS|T1|label" },
        { "T2", "COMPLETED", Status::WrongTransactionUid, "IN_PROGRESS|T1|label", true },
        { "T1", "COMPLETED", Status::Success, "COMPLETED|T1|label" },
        { "T1", "COMPLETED", Status::AlreadyCompleted, "COMPLETED|T1|label" },
        { "T1", "IN_PROGRESS", Status::MayNoLongerBeUpdated, "COMPLETED|T1|label" },
        { "T1", "CANCELED", Status::MayNoLongerBeUpdated, "COMPLETED|T1|label" },
    };
    // The order of the checks shows in the results. T2 asking for COMPLETED gets
    // WrongTransactionUid both before and after the report, so ownership is judged before
    // completeness. T1 gets FinalStateRequirementsNotMet without the report and Success with it.
    for (const auto &step : cases) {
        // The report is sent as T1, the owner, although the row itself then tries T2. It stays
        // stored, so the next row can complete without another report.
        if (step.reportedFirst)
            report(uid, QStringLiteral("T1"));
        bool ok = false;
        EXPECT_EQ(changeState(uid, QLatin1String(step.transactionUid), QLatin1String(step.target), &ok), step.status)
            << step.target << " " << step.transactionUid;
        // For a state change the return value is true exactly when the status is Success. cancel()
        // follows a different rule.
        EXPECT_EQ(ok, step.status == Status::Success) << step.target;
        EXPECT_EQ(row(uid), QLatin1String(step.after)) << step.target << " " << step.transactionUid;
    }
    EXPECT_EQ(changeState(QStringLiteral("9.9.9"), QStringLiteral("T"), QStringLiteral("IN_PROGRESS")),
              Status::NoSuchWorkitem);
}

// Eight performers claim the same SCHEDULED workitem together. The claim has to test and set the
// state in one step; reading first and writing later could let two performers both believe they
// own it.
TEST_P(UpsStore, OfConcurrentClaimsExactlyOneWins)
{
    for (int round = 0; round < 5; ++round) {
        const QString uid = QStringLiteral("1.2.4.%1").arg(round);
        create(uid);
        // The vector has its full size before the threads start and each thread writes only its
        // own element, so no lock is needed. An element left at 0xFFFF fails the check for losers
        // below.
        std::vector<quint16> statuses(8, 0xFFFF);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                UPSResourceProcessor::changeState(uid, QStringLiteral("T%1").arg(i), QStringLiteral("IN_PROGRESS"),
                                                  &statuses[size_t(i)]);
            });
        // The joins must come before the statuses are read, and before the locals captured by
        // reference go out of scope.
        for (std::thread &thread : threads)
            thread.join();
        int winners = 0;
        QString winner;
        for (int i = 0; i < 8; ++i) {
            if (statuses[size_t(i)] == Status::Success) {
                ++winners;
                winner = QStringLiteral("T%1").arg(i);
            } else {
                // Losing the race must look like an ordinary refusal and not like a database
                // error.
                EXPECT_EQ(statuses[size_t(i)], Status::AlreadyInProgress);
            }
        }
        EXPECT_EQ(winners, 1);
        // The stored owner must be the thread that was told Success. If thread 3 wins, the row
        // reads "IN_PROGRESS|T3|label".
        EXPECT_EQ(row(uid), QStringLiteral("IN_PROGRESS|") + winner + QStringLiteral("|label"));
    }
}

TEST_P(UpsStore, UpdateNeedsTheOwnerAndMergesOnlyGivenValues)
{
    const QString uid = QStringLiteral("1.2.3.4");
    create(uid);
    // Builds an update that changes only the description. An empty Transaction UID stands for a
    // caller that claims no ownership.
    const auto request = [&uid](const char *label, const char *transactionUid) {
        UnifiedProceduresWorklist item;
        UnifiedProcedureStep step;
        step.stepStatus.clear();
        step.instanceUid = uid;
        step.stepDescription = QLatin1String(label);
        step.transactionUid = QLatin1String(transactionUid);
        item.addStep(step);
        return item;
    };
    quint16 status = 0xFFFF;
    // While nobody owns the workitem, an update has to leave the Transaction UID out. Naming one
    // is refused with NotInProgress, and the same kind of update without it succeeds.
    EXPECT_FALSE(UPSResourceProcessor::update(request("x", "T1"), &status));
    EXPECT_EQ(status, Status::NotInProgress);
    EXPECT_TRUE(UPSResourceProcessor::update(request("second", ""), &status));
    EXPECT_EQ(status, Status::Success);
    EXPECT_EQ(row(uid), QStringLiteral("SCHEDULED||second"));

    ASSERT_EQ(changeState(uid, QStringLiteral("T1"), QStringLiteral("IN_PROGRESS")), Status::Success);
    // Once claimed, the rule turns round: a missing Transaction UID is refused just like a wrong
    // one, and only T1 may write.
    EXPECT_FALSE(UPSResourceProcessor::update(request("x", ""), &status));
    EXPECT_EQ(status, Status::WrongTransactionUid);
    EXPECT_FALSE(UPSResourceProcessor::update(request("x", "T2"), &status));
    EXPECT_EQ(status, Status::WrongTransactionUid);
    EXPECT_TRUE(UPSResourceProcessor::update(request("third", "T1"), &status));
    EXPECT_EQ(row(uid), QStringLiteral("IN_PROGRESS|T1|third"));
    // Empty values never clear stored ones; the code item stays.
    EXPECT_EQ(scalar(QStringLiteral("SELECT UPCS_CODE_VALUE FROM UNIFIED_PROCEDURE_STEP")).toString(),
              QStringLiteral("C1"));

    report(uid, QStringLiteral("T1"));
    ASSERT_EQ(changeState(uid, QStringLiteral("T1"), QStringLiteral("COMPLETED")), Status::Success);
    // A final state locks the workitem for its owner too, and the answer is the same with or
    // without the Transaction UID.
    EXPECT_FALSE(UPSResourceProcessor::update(request("x", "T1"), &status));
    EXPECT_EQ(status, Status::MayNoLongerBeUpdated);
    EXPECT_FALSE(UPSResourceProcessor::update(request("x", ""), &status));
    EXPECT_EQ(status, Status::MayNoLongerBeUpdated);
    // A wild card in the UID names no workitem.
    EXPECT_FALSE(UPSResourceProcessor::update([&] {
        UnifiedProceduresWorklist item = request("x", "");
        item.steps.last().instanceUid = QStringLiteral("1.2.3.*");
        return item;
    }(), &status));
    EXPECT_EQ(status, Status::NoSuchWorkitem);
    EXPECT_EQ(row(uid), QStringLiteral("COMPLETED|T1|third"));
}

TEST_P(UpsStore, CancellationEndsScheduledAndLeavesClaimedOnesToTheirOwner)
{
    // One workitem for each situation: still scheduled, claimed, and completed.
    for (const char *uid : { "1.5.1", "1.5.2", "1.5.3" })
        create(QLatin1String(uid));
    quint16 status = 0xFFFF;
    EXPECT_TRUE(UPSResourceProcessor::cancel(QStringLiteral("1.5.1"), &status));
    EXPECT_EQ(status, Status::Success);
    EXPECT_EQ(row(QStringLiteral("1.5.1")), QStringLiteral("CANCELED||label"));
    // cancel() returns true here although nothing changes. Callers have to read the status to
    // learn whether the workitem was really canceled.
    EXPECT_TRUE(UPSResourceProcessor::cancel(QStringLiteral("1.5.1"), &status));
    EXPECT_EQ(status, Status::AlreadyCanceled);

    ASSERT_EQ(changeState(QStringLiteral("1.5.2"), QStringLiteral("T"), QStringLiteral("IN_PROGRESS")), Status::Success);
    // A request from outside does not take a claimed workitem from its performer: the row keeps
    // its state and owner, and the status says that the performer was not reached.
    EXPECT_TRUE(UPSResourceProcessor::cancel(QStringLiteral("1.5.2"), &status));
    EXPECT_EQ(status, Status::PerformerNotContacted);
    EXPECT_EQ(row(QStringLiteral("1.5.2")), QStringLiteral("IN_PROGRESS|T|label"));
    // The owner can still cancel through changeState(), and needs no report first, unlike for
    // COMPLETED.
    EXPECT_EQ(changeState(QStringLiteral("1.5.2"), QStringLiteral("T"), QStringLiteral("CANCELED")), Status::Success);

    ASSERT_EQ(changeState(QStringLiteral("1.5.3"), QStringLiteral("T"), QStringLiteral("IN_PROGRESS")), Status::Success);
    report(QStringLiteral("1.5.3"), QStringLiteral("T"));
    ASSERT_EQ(changeState(QStringLiteral("1.5.3"), QStringLiteral("T"), QStringLiteral("COMPLETED")), Status::Success);
    EXPECT_TRUE(UPSResourceProcessor::cancel(QStringLiteral("1.5.3"), &status));
    EXPECT_EQ(status, Status::CancelOfCompleted);
    EXPECT_EQ(row(QStringLiteral("1.5.3")), QStringLiteral("COMPLETED|T|label"));

    // Of the cancellations in this test, only the one for an unknown UID returns false.
    EXPECT_FALSE(UPSResourceProcessor::cancel(QStringLiteral("7.7"), &status));
    EXPECT_EQ(status, Status::NoSuchWorkitem);
}

TEST_P(UpsStore, SearchMatchesPatientIdAndStateAndReadsTheTransactionUid)
{
    UnifiedProceduresWorklist first = workitem(QStringLiteral("1.6.1"), QStringLiteral("PAT-A"));
    UnifiedProceduresWorklist second = workitem(QStringLiteral("1.6.2"), QStringLiteral("PAT-B"));
    ASSERT_TRUE(UWLDAO::insert(first));
    ASSERT_TRUE(UWLDAO::insert(second));
    ASSERT_EQ(changeState(QStringLiteral("1.6.2"), QStringLiteral("T"), QStringLiteral("IN_PROGRESS")), Status::Success);

    // Turns a search result into sorted "uid/owner" strings, so the comparison does not depend on
    // row order. An unclaimed workitem ends in a bare slash, as in "1.6.1/". EXPECT is used
    // because ASSERT cannot stand in a lambda that returns a value.
    const auto uidsOf = [](const SearchFilter &filter, int *total = nullptr) {
        QVector<UnifiedProceduresWorklist> found;
        EXPECT_TRUE(UWLDAO::search(filter, &found, total, true, 100, 0));
        QStringList uids;
        for (const UnifiedProceduresWorklist &item : found)
            uids << item.steps.last().instanceUid + QLatin1Char('/') + item.steps.last().transactionUid;
        uids.sort();
        return uids;
    };
    // Starts at -1 so that a total the search never writes is noticed.
    int total = -1;
    EXPECT_EQ(uidsOf({}, &total), (QStringList { QStringLiteral("1.6.1/"), QStringLiteral("1.6.2/T") }));
    EXPECT_EQ(total, 2);
    EXPECT_EQ(uidsOf({ { EntityField::WorklistPid, QStringLiteral("PAT-B") } }), QStringList { QStringLiteral("1.6.2/T") });
    EXPECT_EQ(uidsOf({ { EntityField::ProcedureStepState, QStringLiteral("SCHEDULED") } }),
              QStringList { QStringLiteral("1.6.1/") });
}

TEST_P(UpsStore, KeptAttributesTravelWithTheRowAndTheEndIsThePerformers)
{
    DcmDataset sent;
    // ISO_IR 192 declares UTF-8, which the name below needs for its umlauts.
    sent.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    sent.putAndInsertString(DCM_PatientName, "Müller^Jörg");
    sent.putAndInsertString(DCM_CommentsOnTheScheduledProcedureStep, "bring the old films");
    UnifiedProceduresWorklist item = workitem(QStringLiteral("1.7.1"));
    item.steps.last().dataset = UpsAttributes::fromReceived(sent);
    quint16 status = 0xFFFF;
    ASSERT_TRUE(UPSResourceProcessor::create(item, &status));
    UnifiedProceduresWorklist stored;
    ASSERT_TRUE(UPSResourceProcessor::findWorkitem(QStringLiteral("1.7.1"), &stored));
    // The blob is compared whole, so storing and reading back may not re-encode the name or
    // reorder elements.
    EXPECT_EQ(stored.steps.last().dataset, item.steps.last().dataset) << "the bytes as written";

    ASSERT_EQ(changeState(QStringLiteral("1.7.1"), QStringLiteral("T"), QStringLiteral("IN_PROGRESS")), Status::Success);
    // This request's dataset holds only the performed procedure sequence. The comment sent at
    // creation must survive it, so the update has to merge the kept attributes and not replace
    // them.
    ASSERT_TRUE(UPSResourceProcessor::update(results(QStringLiteral("1.7.1"), QStringLiteral("T"), "20261201101500.25+0100"),
                                             &status));
    ASSERT_TRUE(UPSResourceProcessor::findWorkitem(QStringLiteral("1.7.1"), &stored));
    const std::unique_ptr<DcmDataset> kept = UpsAttributes::read(stored.steps.last().dataset);
    // read() hands back an owning pointer that may be null, so the test stops here before using
    // it.
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->tagExists(DCM_CommentsOnTheScheduledProcedureStep));
    EXPECT_TRUE(kept->tagExists(DCM_UnifiedProcedureStepPerformedProcedureSequence));
    ASSERT_EQ(changeState(QStringLiteral("1.7.1"), QStringLiteral("T"), QStringLiteral("COMPLETED")), Status::Success);
    // The finish columns come from the performer's end time, not from the clock at completion.
    // "20261201101500.25+0100" gives "20261201" and "101500"; fraction and offset are dropped
    // without converting the time zone.
    EXPECT_EQ(scalar(QStringLiteral("SELECT FINISH_DATE FROM UNIFIED_PROCEDURE_STEP")).toString(), QStringLiteral("20261201"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT FINISH_TIME FROM UNIFIED_PROCEDURE_STEP")).toString(), QStringLiteral("101500"));
}

TEST(UpsRecords, FromFieldsMergeAndTransitions)
{
    // Even without any field the record has one step, so steps.last() can be used on it. Its id
    // stays at -1 and its status stays empty.
    const UnifiedProceduresWorklist empty = UnifiedProceduresWorklist::fromFields({});
    ASSERT_EQ(empty.steps.size(), 1);
    EXPECT_EQ(empty.id, -1);
    EXPECT_TRUE(empty.steps.last().stepStatus.isEmpty());

    const UnifiedProceduresWorklist read = UnifiedProceduresWorklist::fromFields(
        { { EntityField::WorklistPid, QStringLiteral("P9") }, { EntityField::ProcedureStepState, QStringLiteral("SCHEDULED") },
          { EntityField::TransactionUID, QStringLiteral("T") } });
    EXPECT_EQ(read.pid, QStringLiteral("P9"));
    EXPECT_EQ(read.steps.last().stepStatus, QStringLiteral("SCHEDULED"));
    EXPECT_EQ(read.steps.last().transactionUid, QStringLiteral("T"));

    UnifiedProceduresWorklist stored = workitem(QStringLiteral("1.1"));
    stored.steps.last().transactionUid = QStringLiteral("T");
    stored.steps.last().stepStatus = QStringLiteral("IN_PROGRESS");
    UnifiedProceduresWorklist request;
    UnifiedProcedureStep change;
    change.stepStatus = QStringLiteral("COMPLETED");
    change.transactionUid = QStringLiteral("OTHER");
    change.instanceUid = QStringLiteral("9");
    change.performerName = QStringLiteral("SMITH");
    change.finishDate = QStringLiteral("20270101");
    request.addStep(change);
    request.patientName = QStringLiteral("X");
    // Only the performer's name gets through. The state, Transaction UID, instance UID, finish
    // date and patient name in the request are ignored, and the description it leaves empty keeps
    // its stored value.
    stored.mergeUpdate(request);
    const UnifiedProcedureStep &merged = stored.steps.last();
    EXPECT_EQ(merged.performerName, QStringLiteral("SMITH"));
    EXPECT_EQ(merged.stepDescription, QStringLiteral("label"));
    EXPECT_EQ(merged.stepStatus, QStringLiteral("IN_PROGRESS"));
    EXPECT_EQ(merged.transactionUid, QStringLiteral("T"));
    EXPECT_EQ(merged.instanceUid, QStringLiteral("1.1"));
    // The request's finish date is not taken over. On completion the finish columns are filled
    // from the performed procedure item instead.
    EXPECT_TRUE(merged.finishDate.isEmpty());
    EXPECT_EQ(stored.patientName, QStringLiteral("DOE^JANE"));

    // The argument is the target state and the result lists the states it may be reached from:
    // IN_PROGRESS can be entered only from SCHEDULED. Nothing leads back to SCHEDULED, so its list
    // is empty.
    EXPECT_EQ(allowedTransitionsFrom(QStringLiteral("IN_PROGRESS")), QStringList { QStringLiteral("SCHEDULED") });
    EXPECT_EQ(allowedTransitionsFrom(QStringLiteral("COMPLETED")), QStringList { QStringLiteral("IN_PROGRESS") });
    // SCHEDULED is absent here because a state change cannot cancel an unclaimed workitem;
    // cancel() does that.
    EXPECT_EQ(allowedTransitionsFrom(QStringLiteral("CANCELED")), QStringList { QStringLiteral("IN_PROGRESS") });
    EXPECT_TRUE(allowedTransitionsFrom(QStringLiteral("SCHEDULED")).isEmpty());
    // Only the stored spelling with the underscore is known here, so the DICOM term has to be
    // converted before the lookup.
    EXPECT_TRUE(allowedTransitionsFrom(QStringLiteral("IN PROGRESS")).isEmpty());
}

// Missing parts are filled with their earliest value: "202612" becomes 20261201 at 000000, and
// "2026121509" becomes 090000. A hyphen with four digits after it is an offset and is dropped,
// while one followed by a whole date makes a range and is refused.
TEST(UpsStartDateTime, SplitsIntoItsFirstMomentDroppingFractionAndOffset)
{
    const struct
    {
        const char *value, *date, *time;
    } cases[] = {
        { "20261215093015.123456+0100", "20261215", "093015" },
        { "20261215093015", "20261215", "093015" },
        { "202612150930", "20261215", "093000" },
        { "2026121509", "20261215", "090000" },
        { "20261215", "20261215", "000000" },
        { "20261215-0500", "20261215", "000000" },
        { "202612", "20261201", "000000" },
        { "2026", "20260101", "000000" },
        { "20261315093015", "", "" }, // no month 13
        { "20260101996000", "", "" }, // no hour 99
        { "20260101XYZ", "", "" },
        { "20260101-20260102", "", "" }, // a range is no start
        { "", "", "" },
        { "soon", "", "" },
    };
    for (const auto &row : cases) {
        // Both outputs start as "x", so a refused value must clear them. A bad time also discards
        // a good date: "20260101996000" leaves both empty.
        QString date = QStringLiteral("x"), time = QStringLiteral("x");
        splitStartDateTime(QLatin1String(row.value), &date, &time);
        EXPECT_EQ(date, QLatin1String(row.date)) << row.value;
        EXPECT_EQ(time, QLatin1String(row.time)) << row.value;
    }
}

} // namespace

// The TEST_P cases run only through this instantiation, once for each server. The plain TEST cases
// above need no database and run once.
INSTANTIATE_ON_BOTH_SERVERS(UpsStore);
