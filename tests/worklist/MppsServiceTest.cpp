// Modality performed procedure steps on the server binary with odil as the
// requester: N-CREATE with the ids of a worklist answer, N-SET to its end,
// and every refusal answered on an association that goes on.

#include "database/MWLDAO.h"
#include "tests/notifications/NotificationTestSupport.h"
#include "tests/worklist/MwlServiceTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <dcmtk/dcmdata/dcdeftag.h>

using namespace MwlTest;

namespace {

// Used by the first test and by the test of the caller without the right; the other two tests
// number their own UIDs with a local uid() so that no request collides with an earlier one.
const QString performedUid = QStringLiteral("1.2.826.0.1.3680043.9.7037.900.1");
// Put between single quotes in SQL text by SetUp() and eventCount(), so it must not contain a
// quote itself.
const QString subscriber = QStringLiteral("email://worklist@example.test");

// Every test starts with procedures 1 and 2 scheduled, one subscriber and a running server. The
// tests send messages through perform() and then judge the outcome by the response statuses, by a
// fresh worklist query and by the database rows.
class MppsTest : public MwlServiceTest
{
protected:
    void SetUp() override
    {
        MwlServiceTest::SetUp();
        // A fatal failure in the base SetUp() only leaves that function, so it has to be asked for
        // here before anything is inserted.
        if (HasFatalFailure())
            return;
        // The ASSERT inside addProcedure() ends only addProcedure(); the wrapper is what stops
        // SetUp() as well.
        for (int number : { 1, 2 })
            ASSERT_NO_FATAL_FAILURE(addProcedure(number));
        // Event type 5 is also the type eventCount() filters on, so the two numbers have to change
        // together.
        exec(QStringLiteral("INSERT INTO NOTIFICATION_SUBSCRIPTIONS (EVENT_TYPE, SUBSCRIBER) VALUES (5, '%1')")
                 .arg(subscriber));
        startServer();
    }

    // A procedure of one CT step for the patient "MPPS-<number>".
    void addProcedure(int number)
    {
        ScheduledProceduresWorklist procedure;
        // The number runs through all the ids: 1 gives the study UID ending in 800.1, patient
        // MPPS-1 and accession number ACC-MPPS-1. The tests find their procedures and events by
        // these texts.
        procedure.studyUid = QStringLiteral("1.2.826.0.1.3680043.9.7037.800.%1").arg(number);
        procedure.pid = QStringLiteral("MPPS-%1").arg(number);
        procedure.patientName = QStringLiteral("Şahin^Ayşe");
        procedure.accessionNumber = QStringLiteral("ACC-MPPS-%1").arg(number);
        ScheduledProcedureStep step;
        step.modality = QStringLiteral("CT");
        step.stationAeTitle = QStringLiteral("MODALITY");
        step.startDate = QStringLiteral("20250310");
        step.startTime = QStringLiteral("100000");
        procedure.steps.append(step);
        ASSERT_TRUE(MWLDAO::insert(procedure));
        // Appended after the insert because the tests read steps.at(0).id from this copy and
        // expect it to be the id of the stored step.
        procedures.append(procedure);
    }

    // The worklist answers of a patient, as the modality asks for them.
    QJsonArray worklistOf(const QString &pid)
    {
        std::unique_ptr<DcmDataset> query = worklistQuery({ { DCM_PatientID, pid, false } });
        const WorklistAnswers found = findWorklist(mwlPort, QLatin1String(kModalityPeer), *query);
        // Not an ASSERT, since those need a function returning void. After a failed query the
        // answers are still returned, and at(0) on an empty array gives an undefined value, not a
        // crash.
        EXPECT_EQ(found.finalStatus(), QStringLiteral("Success")) << qPrintable(found.output);
        return found.answers;
    }

    // Sends the requests over one association; their responses.
    QJsonArray perform(const QJsonArray &requests)
    {
        QString output;
        const QJsonValue responses
            = runHelper(QStringLiteral("mpps_requester.py"),
                        { QStringLiteral("127.0.0.1"), QString::number(mwlPort), QLatin1String(kModalityPeer),
                          QLatin1String(kServerTitle) },
                        QJsonDocument(requests).toJson(), &output);
        // Anything but an array turns into an empty one below, so the caller's comparison of
        // statuses fails too.
        EXPECT_TRUE(responses.isArray()) << qPrintable(output) << qPrintable(server.output().right(3000));
        // The tests match responses to requests by position, which holds only with one response
        // for each request.
        EXPECT_EQ(responses.toArray().size(), requests.size()) << qPrintable(output);
        return responses.toArray();
    }

    // An empty uid goes to the requester as JSON null; the first test uses this to have the server
    // choose the UID.
    static QJsonObject create(const QString &uid, const QJsonObject &dataset)
    {
        return { { QStringLiteral("command"), QStringLiteral("create") },
                 { QStringLiteral("uid"), uid.isEmpty() ? QJsonValue() : QJsonValue(uid) },
                 { QStringLiteral("dataset"), dataset } };
    }

    // An N-SET to the status; one that ends the step carries its end date
    // and time unless told otherwise.
    static QJsonObject set(const QString &uid, const QString &status, bool withEnd = true)
    {
        QJsonObject dataset { { QStringLiteral("PerformedProcedureStepStatus"), status } };
        // Terms such as "IN PROGRESS" or the undefined "FINISHED" go without an end whatever
        // withEnd says. With withEnd false, COMPLETED travels alone, which the server is expected
        // to answer with 0x0120.
        if (withEnd && (status == QLatin1String("COMPLETED") || status == QLatin1String("DISCONTINUED"))) {
            dataset.insert(QStringLiteral("PerformedProcedureStepEndDate"), QStringLiteral("20250310"));
            dataset.insert(QStringLiteral("PerformedProcedureStepEndTime"), QStringLiteral("103000"));
        }
        return setWith(uid, dataset);
    }

    // Sends the data set exactly as given and adds no status or end, so it also serves for updates
    // that must not carry a status.
    static QJsonObject setWith(const QString &uid, const QJsonObject &dataset)
    {
        return { { QStringLiteral("command"), QStringLiteral("set") },
                 { QStringLiteral("uid"), uid },
                 { QStringLiteral("dataset"), dataset } };
    }

    // An N-CREATE data set naming the step of a worklist answer; keys of
    // the item to drop or to send empty.
    static QJsonObject performedStep(const QJsonObject &answer, const QString &dropped = {}, const QString &emptied = {})
    {
        QJsonObject item;
        for (const char *key :
             { "ScheduledProcedureStepID", "RequestedProcedureID", "StudyInstanceUID", "AccessionNumber" }) {
            // The default arguments are empty and so match no key: all four ids are then copied.
            // Dropping is tested first and wins if a key is named in both arguments.
            const QString name = QLatin1String(key);
            if (name == dropped)
                continue;
            // Null keeps the attribute in the data set without a value, which the server answers
            // differently from an absent one: for StudyInstanceUID 0x0121 against 0x0120. A key
            // the answer does not have stays out of the item, as inserting an undefined value adds
            // nothing.
            item.insert(name, name == emptied ? QJsonValue() : answer.value(name));
        }
        return { { QStringLiteral("ScheduledStepAttributesSequence"), QJsonArray { item } },
                 { QStringLiteral("PerformedProcedureStepStatus"), QStringLiteral("IN PROGRESS") },
                 { QStringLiteral("Modality"), QStringLiteral("CT") } };
    }

    // The same data set with one attribute of its (first) item changed.
    static QJsonObject withItemValue(QJsonObject dataset, const QString &key, const QJsonValue &value)
    {
        // Qt's JSON values are copies, so the changed item has to be written back. The sequence is
        // rebuilt with this item alone; further items of a data set from performedSteps() would be
        // lost.
        QJsonObject item = dataset.value(QStringLiteral("ScheduledStepAttributesSequence")).toArray().at(0).toObject();
        item.insert(key, value);
        dataset.insert(QStringLiteral("ScheduledStepAttributesSequence"), QJsonArray { item });
        return dataset;
    }

    // An N-CREATE data set naming the steps of several worklist answers: one
    // performed step doing the work of all of them.
    static QJsonObject performedSteps(const QList<QJsonObject> &answers)
    {
        // Status and modality come from the first answer, then the sequence is replaced by one
        // item per answer. The list must not be empty.
        QJsonObject dataset = performedStep(answers.first());
        QJsonArray items;
        for (const QJsonObject &answer : answers)
            items.append(performedStep(answer).value(QStringLiteral("ScheduledStepAttributesSequence")).toArray().at(0));
        dataset.insert(QStringLiteral("ScheduledStepAttributesSequence"), items);
        return dataset;
    }

    // An N-SET without a status: performed series and the like.
    static QJsonObject interimUpdate()
    {
        // Expected to be accepted while the performed step is open and refused with 0x0110 once it
        // is over; the tests send the same content in both states.
        return { { QStringLiteral("PerformedSeriesSequence"),
                   QJsonArray { QJsonObject {
                       { QStringLiteral("SeriesInstanceUID"), QStringLiteral("1.2.826.0.1.3680043.9.7037.911") },
                       { QStringLiteral("RetrieveAETitle"), QStringLiteral("PACS_TEST") } } } } };
    }

    // Keeps the order of the responses, so the expected lists read in the order of the requests.
    static QList<int> statuses(const QJsonArray &responses)
    {
        QList<int> result;
        for (const QJsonValue &response : responses)
            result.append(response.toObject().value(QStringLiteral("status")).toInt());
        return result;
    }

    // Reads the table directly, where the term is written IN_PROGRESS with an underscore; the
    // DICOM messages say "IN PROGRESS" with a space.
    QString stepStatus(int stepId)
    {
        return textOf(QStringLiteral("SELECT STEP_STATUS FROM DICOM_SCHEDULED_PROC_STEP WHERE ID = %1").arg(stepId));
    }

    // The first and last percent signs are LIKE wildcards around the %2 marker: "ACC-MPPS-1"
    // becomes '%ACC-MPPS-1%', and the empty default leaves '%%', which restricts nothing. The
    // match is on a part of the text, so ACC-MPPS-1 would also count a procedure numbered 10.
    int eventCount(const QString &contextPart = {})
    {
        return integerOf(QStringLiteral("SELECT COUNT(*) FROM NOTIFICATION_EVENTS WHERE EVENT_TYPE = 5 AND "
                                        "SUBSCRIBER = '%1' AND CONTEXT LIKE '%%2%'")
                             .arg(subscriber, contextPart));
    }

    // In the order of the addProcedure() calls, so procedure number n is at index n - 1.
    QVector<ScheduledProceduresWorklist> procedures;
};

} // namespace

// Each group of requests builds on the state the one before it left behind: started, still in
// progress, then completed. The groups cannot be reordered.
TEST_P(MppsTest, CreateStartsTheStepAndSetEndsItWithRefusalsOnTheSameAssociation)
{
    const QJsonArray offered = worklistOf(QStringLiteral("MPPS-1"));
    ASSERT_EQ(offered.size(), 1);
    const QJsonObject answer = offered.at(0).toObject();
    const int stepId = procedures.at(0).steps.at(0).id;
    // The worklist sends the row id of the step as its ScheduledProcedureStepID, which is why
    // stepId can be used both in SQL and to check what the messages refer to.
    ASSERT_EQ(answer.value(QStringLiteral("ScheduledProcedureStepID")).toString(), QString::number(stepId));
    // Fetched before anything is started, because a started step is no longer offered.
    const QJsonObject other = worklistOf(QStringLiteral("MPPS-2")).at(0).toObject();

    // In order: a valid create, the same UID again (0x0111, duplicate instance), no sequence, an
    // empty sequence and a sequence without the study UID (0x0120 each, missing attribute), an
    // empty study UID (0x0121, missing value), and a valid create without a UID. The last success
    // shows that the association outlived the five refusals.
    const QJsonArray created = perform({
        create(performedUid, performedStep(answer)),
        create(performedUid, performedStep(answer)),
        create(QStringLiteral("1.2.826.0.1.3680043.9.7037.900.2"),
               QJsonObject { { QStringLiteral("Modality"), QStringLiteral("CT") } }),
        create(QStringLiteral("1.2.826.0.1.3680043.9.7037.900.5"),
               QJsonObject { { QStringLiteral("ScheduledStepAttributesSequence"), QJsonArray {} },
                             { QStringLiteral("PerformedProcedureStepStatus"), QStringLiteral("IN PROGRESS") },
                             { QStringLiteral("Modality"), QStringLiteral("CT") } }),
        create(QStringLiteral("1.2.826.0.1.3680043.9.7037.900.3"),
               performedStep(answer, QStringLiteral("StudyInstanceUID"))),
        create(QStringLiteral("1.2.826.0.1.3680043.9.7037.900.4"),
               performedStep(answer, QString(), QStringLiteral("StudyInstanceUID"))),
        create(QString(), performedStep(other)),
    });
    // Scheduled Step Attributes Sequence absent or without an item is a
    // missing attribute: a failure, never a warning a modality takes for a success.
    EXPECT_EQ(statuses(created), (QList<int> { 0x0000, 0x0111, 0x0120, 0x0120, 0x0120, 0x0121, 0x0000 }));
    EXPECT_EQ(created.at(0).toObject().value(QStringLiteral("affectedUid")).toString(), performedUid);
    // Only the response tells the UID the server chose. The test can check no more than its
    // prefix, and keeps it to find the row further down.
    const QString generated = created.at(6).toObject().value(QStringLiteral("affectedUid")).toString();
    EXPECT_TRUE(generated.startsWith(QStringLiteral("1.2.276.0.7230010.3.1.4."))) << qPrintable(generated);

    // The started steps left the worklist; one row each, none for the refusals.
    EXPECT_TRUE(worklistOf(QStringLiteral("MPPS-1")).isEmpty());
    EXPECT_TRUE(worklistOf(QStringLiteral("MPPS-2")).isEmpty());
    EXPECT_EQ(stepStatus(stepId), QStringLiteral("IN_PROGRESS"));
    // One row for MPPS-1 under performedUid and one for MPPS-2 under the generated UID.
    EXPECT_EQ(integerOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_MPPS")), 2);
    EXPECT_EQ(integerOf(QStringLiteral("SELECT SCHEDULED_PROC_STEP_ID FROM DICOM_MPPS WHERE SOP_INSTANCE_UID = '%1'")
                            .arg(performedUid)),
              stepId);
    EXPECT_EQ(integerOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_MPPS WHERE SOP_INSTANCE_UID = '%1'").arg(generated)),
              1);
    // Waits because the events need not be stored yet when the responses arrive. Two are expected,
    // one for each started step.
    EXPECT_TRUE(NotificationTest::waitFor([&] { return eventCount() == 2; })) << eventCount();
    EXPECT_EQ(eventCount(QStringLiteral("ACC-MPPS-1")), 1);
    // An absent and an empty sequence get the same status, 0x0120; only the log tells which of the
    // two the server saw.
    const QString log = server.output();
    EXPECT_TRUE(log.contains(QStringLiteral("N-Create: cannot get DCM_ScheduledStepAttributesSequence tag")))
        << qPrintable(log.right(3000));
    EXPECT_TRUE(log.contains(QStringLiteral("N-Create: DCM_ScheduledStepAttributesSequence has no item")));
    // The modality's end of a refused performed step finds nothing to end.
    const QJsonArray endsOfRefused = perform({ set(QStringLiteral("1.2.826.0.1.3680043.9.7037.900.2"),
                                                   QStringLiteral("COMPLETED")),
                                               set(QStringLiteral("1.2.826.0.1.3680043.9.7037.900.5"),
                                                   QStringLiteral("COMPLETED")) });
    // 0x0112 is "no such instance": the refused creates left nothing behind that an N-SET could
    // reach.
    EXPECT_EQ(statuses(endsOfRefused), (QList<int> { 0x0112, 0x0112 }));
    EXPECT_EQ(stepStatus(stepId), QStringLiteral("IN_PROGRESS"));

    // N-SET: unknown UID, undefined status, then the defined term for a step in progress.
    const QJsonArray progressed = perform({ set(QStringLiteral("1.2.3.4.404"), QStringLiteral("COMPLETED")),
                                            set(performedUid, QStringLiteral("FINISHED")),
                                            set(performedUid, QStringLiteral("IN PROGRESS")) });
    // The undefined term is refused with 0x0106, invalid value, and does not spoil the performed
    // step, since the next N-SET for the same UID succeeds.
    EXPECT_EQ(statuses(progressed), (QList<int> { 0x0112, 0x0106, 0x0000 }));
    EXPECT_EQ(stepStatus(stepId), QStringLiteral("IN_PROGRESS"));
    // A step in progress must survive the clean-up; otherwise the COMPLETED sent next would have
    // no scheduled step to end.
    ASSERT_TRUE(MWLDAO::removeFinishedProcedures()); // what the administrators' clean-up runs
    // Starts as false so that only findProcedure() can make the check below succeed.
    bool kept = false;
    ASSERT_TRUE(MWLDAO::findProcedure(procedures.at(0).studyUid, &kept));
    EXPECT_TRUE(kept);

    // COMPLETED ends it; a finished performed step is never moved again.
    // Only the steps that move raise events.
    const QJsonArray finished = perform({ set(performedUid, QStringLiteral("COMPLETED")),
                                          set(performedUid, QStringLiteral("DISCONTINUED")),
                                          set(performedUid, QStringLiteral("IN PROGRESS")) });
    // The first request ends the performed step, so the two after it on the same association
    // already meet a finished one and get 0x0110.
    EXPECT_EQ(statuses(finished), (QList<int> { 0x0000, 0x0110, 0x0110 }));
    EXPECT_EQ(stepStatus(stepId), QStringLiteral("COMPLETED"));
    // Two starts and one completion make three.
    EXPECT_TRUE(NotificationTest::waitFor([&] { return eventCount() == 3; })) << eventCount();
    // The context of an event carries the new status and the study UID: one event names COMPLETED,
    // and two belong to the first study, its start and its end.
    EXPECT_TRUE(NotificationTest::waitFor([&] {
        return eventCount(QStringLiteral("COMPLETED")) == 1 && eventCount(procedures.at(0).studyUid) == 2;
    })) << eventCount(QStringLiteral("COMPLETED"));
    // An N-SET updates the existing row and never adds one.
    EXPECT_EQ(integerOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_MPPS")), 2);
}

// Runs the refusals first, while both steps are still SCHEDULED, so that any change made by a
// refused message would show. The accepted messages follow.
TEST_P(MppsTest, AModalityMessageNeverChangesAnotherStep)
{
    const QJsonObject first = worklistOf(QStringLiteral("MPPS-1")).at(0).toObject();
    const QJsonObject second = worklistOf(QStringLiteral("MPPS-2")).at(0).toObject();
    const int firstStep = procedures.at(0).steps.at(0).id;
    const int secondStep = procedures.at(1).steps.at(0).id;
    // A separate number for each performed step keeps a duplicate UID from being the cause of a
    // refusal.
    const auto uid = [](int number) { return QStringLiteral("1.2.826.0.1.3680043.9.7037.910.%1").arg(number); };
    // The first step's N-CREATE with one attribute taken from elsewhere.
    const auto changed = [&](const QString &key, const QJsonValue &value) {
        // Starts from a fresh valid data set each time, so exactly one attribute is wrong in each
        // request.
        return withItemValue(performedStep(first), key, value);
    };
    QJsonObject completedAtStart = performedStep(first);
    completedAtStart.insert(QStringLiteral("PerformedProcedureStepStatus"), QStringLiteral("COMPLETED"));
    QJsonObject withoutStatus = performedStep(first);
    withoutStatus.remove(QStringLiteral("PerformedProcedureStepStatus"));
    // The data set is valid and only the SOP class differs, so the refusal can only concern the
    // class.
    QJsonObject otherClass = create(uid(7), performedStep(first));
    otherClass.insert(QStringLiteral("sopClass"), QStringLiteral("1.2.840.10008.5.1.4.34.6.1"));

    const QJsonArray refused = perform({
        create(uid(1), changed(QStringLiteral("AccessionNumber"), second.value(QStringLiteral("AccessionNumber")))),
        create(uid(2), changed(QStringLiteral("StudyInstanceUID"), second.value(QStringLiteral("StudyInstanceUID")))),
        create(uid(3),
               changed(QStringLiteral("RequestedProcedureID"), second.value(QStringLiteral("RequestedProcedureID")))),
        create(uid(4), changed(QStringLiteral("ScheduledProcedureStepID"), QStringLiteral("1x"))),
        create(uid(5), completedAtStart),
        create(uid(6), withoutStatus),
        otherClass,
    });
    // Ids that belong to the other procedure, a step id that is not a number ("1x") and a create
    // that claims to be COMPLETED already are invalid values, 0x0106. A missing status is 0x0120
    // and the foreign class 0x0122, class not supported.
    EXPECT_EQ(statuses(refused), (QList<int> { 0x0106, 0x0106, 0x0106, 0x0106, 0x0106, 0x0120, 0x0122 }));
    EXPECT_EQ(integerOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_MPPS")), 0);
    EXPECT_EQ(stepStatus(firstStep), QStringLiteral("SCHEDULED"));
    EXPECT_EQ(stepStatus(secondStep), QStringLiteral("SCHEDULED"));

    // Started, updated in between (no status), completed; one more performed
    // step for the completed step is taken and leaves it completed, and a
    // message for the first changes nothing once it is over.
    const QJsonObject interim = interimUpdate();
    const QJsonArray performed = perform({
        create(uid(10), performedStep(first)),
        setWith(uid(10), interim),
        set(uid(10), QStringLiteral("COMPLETED"), false),
        set(uid(10), QStringLiteral("COMPLETED")),
        create(uid(11), performedStep(first)),
        setWith(uid(10), interim),
    });
    // COMPLETED without an end date and time gets 0x0120 and leaves the performed step open, since
    // the same N-SET with them then succeeds. The create for uid(11) is accepted, but the update
    // for uid(10) comes too late and gets 0x0110.
    EXPECT_EQ(statuses(performed), (QList<int> { 0x0000, 0x0000, 0x0120, 0x0000, 0x0000, 0x0110 }));
    EXPECT_EQ(stepStatus(firstStep), QStringLiteral("COMPLETED"));
    EXPECT_EQ(stepStatus(secondStep), QStringLiteral("SCHEDULED"));
    // The rows of uid(10) and uid(11); the second is still open, yet the scheduled step above
    // stays COMPLETED.
    EXPECT_EQ(integerOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_MPPS")), 2);

    // Unscheduled: the three ids empty; stored, linked to no step, and it
    // runs to its end without touching a scheduled step.
    const QJsonObject unscheduledStep {
        { QStringLiteral("ScheduledStepAttributesSequence"),
          QJsonArray { QJsonObject { { QStringLiteral("ScheduledProcedureStepID"), QJsonValue() },
                                     { QStringLiteral("RequestedProcedureID"), QJsonValue() },
                                     { QStringLiteral("AccessionNumber"), QJsonValue() },
                                     { QStringLiteral("StudyInstanceUID"),
                                       QStringLiteral("1.2.826.0.1.3680043.9.7037.920") } } } },
        { QStringLiteral("PerformedProcedureStepStatus"), QStringLiteral("IN PROGRESS") },
        { QStringLiteral("Modality"), QStringLiteral("CT") }
    };
    const QJsonArray unscheduled
        = perform({ create(uid(20), unscheduledStep), setWith(uid(20), interim),
                    set(uid(20), QStringLiteral("DISCONTINUED")), set(uid(20), QStringLiteral("COMPLETED")),
                    setWith(uid(20), interim) });
    // Create, update and DISCONTINUED are accepted; after that the performed step is over and both
    // later messages get 0x0110, just as for a scheduled one.
    EXPECT_EQ(statuses(unscheduled), (QList<int> { 0x0000, 0x0000, 0x0000, 0x0110, 0x0110 }));
    // A performed step without a link reads as 0 here. That its row exists is shown by the N-SETs
    // accepted above.
    EXPECT_EQ(integerOf(QStringLiteral("SELECT SCHEDULED_PROC_STEP_ID FROM DICOM_MPPS WHERE SOP_INSTANCE_UID = '%1'")
                            .arg(uid(20))),
              0);
    EXPECT_EQ(stepStatus(secondStep), QStringLiteral("SCHEDULED"));
    EXPECT_EQ(worklistOf(QStringLiteral("MPPS-2")).size(), 1);
}

// Covers the relations between performed and scheduled steps: one for two, several for one, one
// after the end, and one for a step id nobody scheduled.
TEST_P(MppsTest, EveryPerformedStepClosesWhatItPerformedOnItsOwn)
{
    for (int number : { 3, 4 })
        ASSERT_NO_FATAL_FAILURE(addProcedure(number));
    // All answers are collected before the first create, since a started step leaves the worklist.
    // Procedure n is at index n - 1, so answers.at(2) belongs to MPPS-3.
    QList<QJsonObject> answers;
    for (int number : { 1, 2, 3, 4 }) {
        const QJsonArray offered = worklistOf(QStringLiteral("MPPS-%1").arg(number));
        ASSERT_EQ(offered.size(), 1);
        answers.append(offered.at(0).toObject());
    }
    // Takes the procedure number, counted from 1, not the index.
    const auto stepOf = [this](int number) { return procedures.at(number - 1).steps.at(0).id; };
    const auto uid = [](int number) { return QStringLiteral("1.2.826.0.1.3680043.9.7037.930.%1").arg(number); };

    // The group case: one performed step for the steps of two procedures
    // takes both off the worklist and ends both.
    EXPECT_EQ(statuses(perform({ create(uid(1), performedSteps({ answers.at(0), answers.at(1) })) })),
              QList<int> { 0x0000 });
    EXPECT_TRUE(worklistOf(QStringLiteral("MPPS-1")).isEmpty());
    EXPECT_TRUE(worklistOf(QStringLiteral("MPPS-2")).isEmpty());
    // A performed step has one row for each scheduled step it names, so a SOP instance UID can
    // occur more than once in this table.
    EXPECT_EQ(integerOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_MPPS WHERE SOP_INSTANCE_UID = '%1'").arg(uid(1))),
              2);
    // A single N-SET has to reach both rows; the DISCONTINUED after it finds the whole performed
    // step over.
    EXPECT_EQ(statuses(perform({ setWith(uid(1), interimUpdate()), set(uid(1), QStringLiteral("COMPLETED")),
                                 set(uid(1), QStringLiteral("DISCONTINUED")) })),
              (QList<int> { 0x0000, 0x0000, 0x0110 }));
    EXPECT_EQ(stepStatus(stepOf(1)), QStringLiteral("COMPLETED"));
    EXPECT_EQ(stepStatus(stepOf(2)), QStringLiteral("COMPLETED"));
    // Both procedures get their own start and end event, although one message caused each pair.
    EXPECT_TRUE(NotificationTest::waitFor([&] {
        return eventCount(QStringLiteral("ACC-MPPS-1")) == 2 && eventCount(QStringLiteral("ACC-MPPS-2")) == 2;
    })) << eventCount();

    // Two performed steps of one step, each closed on its own; the step ends
    // with the last of them.
    EXPECT_EQ(statuses(perform({ create(uid(2), performedStep(answers.at(2))),
                                 create(uid(3), performedStep(answers.at(2))),
                                 set(uid(2), QStringLiteral("COMPLETED")) })),
              (QList<int> { 0x0000, 0x0000, 0x0000 }));
    // uid(2) is completed, but uid(3) is still open and holds the step in progress.
    EXPECT_EQ(stepStatus(stepOf(3)), QStringLiteral("IN_PROGRESS"));
    // Ending uid(3) closes the last open performed step. uid(2) had its end before, and uid(3) is
    // over when the update arrives, so both get 0x0110.
    EXPECT_EQ(statuses(perform({ set(uid(3), QStringLiteral("COMPLETED")), set(uid(2), QStringLiteral("COMPLETED")),
                                 setWith(uid(3), interimUpdate()) })),
              (QList<int> { 0x0000, 0x0110, 0x0110 }));
    EXPECT_EQ(stepStatus(stepOf(3)), QStringLiteral("COMPLETED"));

    // One more performed step for the completed step (appended): taken, and
    // the step stays completed.
    EXPECT_EQ(statuses(perform({ create(uid(4), performedStep(answers.at(2))),
                                 set(uid(4), QStringLiteral("DISCONTINUED")) })),
              (QList<int> { 0x0000, 0x0000 }));
    // The late performed step is discontinued on its own account; its status does not replace the
    // COMPLETED of the scheduled step.
    EXPECT_EQ(stepStatus(stepOf(3)), QStringLiteral("COMPLETED"));

    // An empty accession number beside the step's id names no other step.
    EXPECT_EQ(statuses(perform({ create(uid(5), performedStep(answers.at(3), QString(),
                                                              QStringLiteral("AccessionNumber"))) })),
              QList<int> { 0x0000 });
    // The empty accession number is accepted and the step is found by its id, whereas an empty
    // study UID is refused with 0x0121 in the first test.
    EXPECT_EQ(stepStatus(stepOf(4)), QStringLiteral("IN_PROGRESS"));
    EXPECT_TRUE(worklistOf(QStringLiteral("MPPS-4")).isEmpty());
    EXPECT_EQ(statuses(perform({ set(uid(5), QStringLiteral("COMPLETED")) })), QList<int> { 0x0000 });
    EXPECT_EQ(stepStatus(stepOf(4)), QStringLiteral("COMPLETED"));

    // A step that is not in the worklist: taken, and closed once.
    const QJsonObject unknown = withItemValue(performedStep(answers.at(3)), QStringLiteral("ScheduledProcedureStepID"),
                                              QStringLiteral("987654"));
    // A numeric id that matches no step is accepted, unlike the malformed "1x" in the test before.
    // It then follows the usual course: update, one end, and 0x0110 for whatever comes later.
    EXPECT_EQ(statuses(perform({ create(uid(6), unknown), setWith(uid(6), interimUpdate()),
                                 set(uid(6), QStringLiteral("COMPLETED")), set(uid(6), QStringLiteral("DISCONTINUED")),
                                 setWith(uid(6), interimUpdate()) })),
              (QList<int> { 0x0000, 0x0000, 0x0000, 0x0110, 0x0110 }));
    // The id is stored as it was sent, although no scheduled step has it; an unscheduled performed
    // step reads as 0 instead.
    EXPECT_EQ(integerOf(QStringLiteral("SELECT SCHEDULED_PROC_STEP_ID FROM DICOM_MPPS WHERE SOP_INSTANCE_UID = '%1'")
                            .arg(uid(6))),
              987654);
    // Read from the performed step's own row, since there is no scheduled step whose status could
    // show the end.
    EXPECT_EQ(textOf(QStringLiteral("SELECT STATUS FROM DICOM_MPPS WHERE SOP_INSTANCE_UID = '%1'").arg(uid(6))),
              QStringLiteral("COMPLETED"));
}

TEST_P(MppsTest, ACallerWithoutTheWorklistRightIsRefusedWithAStatus)
{
    // Asked for as the modality, which may query the worklist, so the create below carries valid
    // ids and only the caller is wrong. perform() cannot be used for that create because it always
    // calls as the modality.
    const QJsonObject answer = worklistOf(QStringLiteral("MPPS-1")).at(0).toObject();
    QString output;
    // Not authorized, on an association that goes on to the next request.
    const QJsonValue responses = runHelper(
        QStringLiteral("mpps_requester.py"),
        { QStringLiteral("127.0.0.1"), QString::number(mwlPort), QLatin1String(kFindPeer), QLatin1String(kServerTitle) },
        QJsonDocument(QJsonArray { create(performedUid, performedStep(answer)),
                                   set(performedUid, QStringLiteral("COMPLETED")) })
            .toJson(),
        &output);
    ASSERT_TRUE(responses.isArray()) << qPrintable(output);
    // The N-SET names a UID that was never created and still gets 0x0124, not 0x0112: the right is
    // checked before the performed step is looked up.
    EXPECT_EQ(statuses(responses.toArray()), (QList<int> { 0x0124, 0x0124 }));
    EXPECT_EQ(integerOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_MPPS")), 0);
    EXPECT_EQ(stepStatus(procedures.at(0).steps.at(0).id), QStringLiteral("SCHEDULED"));
}

// Runs each test once for every database driver that drivers() returns, so the SQL written in
// these tests has to work on all of them.
INSTANTIATE_TEST_SUITE_P(Servers, MppsTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);
