// The server binary stops cleanly on SIGTERM right after worklist traffic
// from real peers: findscu -W worklist queries, an odil modality's MPPS
// create and sets, an odil performer's whole UPS workitem life over DIMSE,
// and a UPS-RS client's create, claim and searches with curl. A sanitizer
// build's report in the server's output fails the test through ServerProcess.
#include "database/AETitle.h"
#include "database/AETitleDAO.h"
#include "database/MWLDAO.h"
#include "tests/support/CurlAnswer.h"
#include "tests/worklist/MwlServiceTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <dcmtk/dcmdata/dcdeftag.h>

using namespace MwlTest;

namespace {

// The calling title of the DIMSE workitem requests. SetUp registers it, so the name here and the
// stored peer stay in step.
constexpr const char *kPerformer = "UPS_PERFORMER"; // find, worklist and store rights

// Flattens a helper's answers into one list, so a whole exchange is compared at once and the
// position of a wrong value tells which request failed. A closed association becomes -1, which
// cannot be mistaken for the success status 0. If the helper printed no array, the list is empty
// and the comparison fails.
QList<int> statusesOf(const QJsonValue &responses)
{
    QList<int> statuses;
    for (const QJsonValue &response : responses.toArray())
        statuses << (response.toObject().value(QStringLiteral("closed")).toBool()
                         ? -1
                         : response.toObject().value(QStringLiteral("status")).toInt());
    return statuses;
}

// Runs once for each database driver. SetUp stores the peers and one procedure per run;
// startAndReadPorts must come before the traffic methods, since it starts the server and fills the
// ports they connect to.
class WorklistShutdownTest : public MwlServiceTest
{
protected:
    void SetUp() override
    {
        MwlServiceTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the inserts below would go on with an unfinished setup.
        if (HasFatalFailure())
            return;
        // Each run gets its own procedure, as run 1 completes the step it finds. Run 1 uses
        // patient STOP-1 and study ...820.1, run 2 uses STOP-2 and ...820.2.
        for (int number = 1; number <= kRuns; ++number) {
            ScheduledProceduresWorklist procedure;
            procedure.studyUid = QStringLiteral("1.2.826.0.1.3680043.9.7037.820.%1").arg(number);
            procedure.pid = QStringLiteral("STOP-%1").arg(number);
            procedure.patientName = QStringLiteral("Doe^Jane");
            procedure.accessionNumber = QStringLiteral("ACC-STOP-%1").arg(number);
            ScheduledProcedureStep step;
            step.modality = QStringLiteral("CT");
            // The same title that performProcedure queries and reports with.
            step.stationAeTitle = QLatin1String(kModalityPeer);
            step.startDate = QStringLiteral("20250310");
            step.startTime = QStringLiteral("100000");
            procedure.steps.append(step);
            ASSERT_TRUE(MWLDAO::insert(procedure));
        }
        AETitle performer(0, QLatin1String(kPerformer), QStringLiteral("127.0.0.1"), 104, false,
                          AETitle::Find | AETitle::Worklist | AETitle::Store, AETitle::Dicom, QString(),
                          QStringLiteral("UPS performer"), QString());
        // Only receives the new row's id, which is not needed afterwards.
        int id = 0;
        ASSERT_TRUE(AETitleDAO::insert(performer, &id));
        // The UPS-RS client: a DICOMweb peer with every right.
        exec(QStringLiteral("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) "
                            "VALUES ('WEBCLIENT', 'test', '127.0.0.1', 0, 7, 2)"));
    }

    // Called at the start of each run, so the ports always belong to the server process now
    // running.
    void startAndReadPorts()
    {
        // As in SetUp, a fatal failure inside the call does not leave this method by itself.
        startServer();
        if (HasFatalFailure())
            return;
        // Read only after the start, and as plain text. The UPS key keeps the backslashes that
        // separate nested groups in a Qt settings file.
        QFile config(dir.filePath(QStringLiteral("server.ini")));
        ASSERT_TRUE(config.open(QIODevice::ReadOnly));
        const QString ini = QString::fromUtf8(config.readAll());
        upsPort = TestSupport::configuredNumber(ini, QStringLiteral("ups_service\\unsecure\\port"));
        wadoPort = TestSupport::configuredNumber(ini, QStringLiteral("study_web_service\\port"));
        // The requests that follow connect at once, so both ports must accept connections first.
        // The server's output goes into the message because it is the best clue to a failed start.
        ASSERT_TRUE(TestSupport::waitUntilListening(upsPort)) << qPrintable(server.output());
        ASSERT_TRUE(TestSupport::waitUntilListening(wadoPort)) << qPrintable(server.output());
    }

    // The modality: its worklist entry, then the performed step from start to end.
    void performProcedure(int number)
    {
        // The patient ID alone selects the entry. It is unique to the run, hence exactly one
        // answer is expected below.
        std::unique_ptr<DcmDataset> query
            = worklistQuery({ { DCM_PatientID, QStringLiteral("STOP-%1").arg(number), false } });
        const WorklistAnswers found = findWorklist(mwlPort, QLatin1String(kModalityPeer), *query);
        ASSERT_EQ(found.finalStatus(), QStringLiteral("Success")) << qPrintable(found.output);
        ASSERT_EQ(found.answers.size(), 1) << qPrintable(found.output);
        const QJsonObject answer = found.answers.at(0).toObject();
        QJsonObject item;
        // These four values link the performed step to its scheduled one. They are taken from the
        // worklist answer, as a real modality does, because SetUp chose neither the step id nor
        // the requested procedure id.
        for (const char *key : { "ScheduledProcedureStepID", "RequestedProcedureID", "StudyInstanceUID", "AccessionNumber" })
            item.insert(QLatin1String(key), answer.value(QLatin1String(key)));
        const QString uid = QStringLiteral("1.2.826.0.1.3680043.9.7037.821.%1").arg(number);
        // All three requests name the same performed step. COMPLETED has to come last, since a
        // finished performed step may no longer be changed; the set before it repeats IN PROGRESS
        // to exercise an update that leaves the state as it was.
        const QJsonArray requests {
            QJsonObject { { "command", "create" }, { "uid", uid },
                          { "dataset", QJsonObject { { "ScheduledStepAttributesSequence", QJsonArray { item } },
                                                     { "PerformedProcedureStepStatus", "IN PROGRESS" },
                                                     { "Modality", "CT" } } } },
            QJsonObject { { "command", "set" }, { "uid", uid },
                          { "dataset", QJsonObject { { "PerformedProcedureStepStatus", "IN PROGRESS" } } } },
            QJsonObject { { "command", "set" }, { "uid", uid },
                          { "dataset", QJsonObject { { "PerformedProcedureStepStatus", "COMPLETED" },
                                                     { "PerformedProcedureStepEndDate", "20250310" },
                                                     { "PerformedProcedureStepEndTime", "103000" } } } },
        };
        QString output;
        const QJsonValue responses = runHelper(QStringLiteral("mpps_requester.py"),
                                               { QStringLiteral("127.0.0.1"), QString::number(mwlPort),
                                                 QLatin1String(kModalityPeer), QLatin1String(kServerTitle) },
                                               QJsonDocument(requests).toJson(), &output);
        // One zero for each of create, set and set.
        EXPECT_EQ(statusesOf(responses), (QList<int> { 0, 0, 0 })) << qPrintable(output);
    }

    // A performer's workitem over DIMSE: created, found, claimed, changed,
    // completed.
    void performWorkitem(int number)
    {
        const QString uid = QStringLiteral("1.2.826.0.1.3680043.9.7037.822.%1").arg(number);
        // The transaction UID that claims the workitem. The claim, the change and the completion
        // must all carry the same value, because it is what proves ownership. For run 1 it is
        // 2.25.8221.
        const QString owner = QStringLiteral("2.25.822%1").arg(number);
        // A new workitem has to be SCHEDULED and its TransactionUID empty, as nobody has claimed
        // it yet; null stands for the empty value.
        const QJsonObject created {
            { "SpecificCharacterSet", "ISO_IR 192" },
            { "ScheduledProcedureStepPriority", "MEDIUM" },
            { "InputReadinessState", "READY" },
            { "ProcedureStepLabel", "Chest CT" },
            { "WorklistLabel", "CT worklist" },
            { "ScheduledProcedureStepStartDateTime", "20261215093000" },
            { "RequestedProcedureID", "RP1" },
            { "RequestedProcedureDescription", "Chest CT" },
            { "TransactionUID", QJsonValue() },
            { "PatientID", QStringLiteral("UPS-%1").arg(number) },
            { "PatientName", "Doe^John" },
            { "PatientBirthDate", "19700101" },
            { "PatientSex", "M" },
            { "AdmissionID", "ADM1" },
            { "AccessionNumber", QStringLiteral("ACC-UPS-%1").arg(number) },
            { "StudyInstanceUID", QStringLiteral("1.2.826.0.1.3680043.9.7037.823.%1").arg(number) },
            { "ProcedureStepState", "SCHEDULED" },
            { "ScheduledHumanPerformersSequence",
              QJsonArray { QJsonObject { { "HumanPerformerName", "Jones^B" }, { "HumanPerformerOrganization", "RAD" } } } },
            { "ScheduledWorkitemCodeSequence",
              QJsonArray { QJsonObject { { "CodeValue", "C1" }, { "CodingSchemeDesignator", "99X" },
                                         { "CodingSchemeVersion", "1" }, { "CodeMeaning", "code" } } } },
        };
        // Null asks for an attribute to be returned without narrowing the search. Only the patient
        // ID selects.
        const QJsonObject search { { "SOPInstanceUID", QJsonValue() }, { "ProcedureStepState", QJsonValue() },
                                   { "PatientID", QStringLiteral("UPS-%1").arg(number) },
                                   { "ScheduledHumanPerformersSequence", QJsonValue() } };
        // Builds a state change request: action type 1 is "change UPS state" in DICOM. Claiming
        // and completing differ only in the target state.
        const auto state = [&](const char *value) {
            return QJsonObject { { "command", "action" }, { "uid", uid }, { "actionType", 1 }, { "sopClass", "pull" },
                                 { "dataset", QJsonObject { { "TransactionUID", owner }, { "ProcedureStepState", value } } } };
        };
        // The order is the workitem's life. The change is allowed only between claim and
        // completion, and completion depends on the performed item which that change supplies.
        const QJsonArray requests {
            QJsonObject { { "command", "create" }, { "uid", uid }, { "dataset", created } },
            QJsonObject { { "command", "find" }, { "dataset", search } },
            state("IN PROGRESS"),
            QJsonObject { { "command", "set" }, { "uid", uid }, { "sopClass", "pull" },
                          { "dataset",
                            QJsonObject {
                                { "TransactionUID", owner },
                                { "ProcedureStepLabel", "relabelled" },
                                // What completion needs: the performed item with its end and output.
                                { "UnifiedProcedureStepPerformedProcedureSequence",
                                  QJsonArray { QJsonObject { { "PerformedProcedureStepStartDateTime", "20261215093500" },
                                                             { "PerformedProcedureStepEndDateTime", "20261215100000" },
                                                             { "OutputInformationSequence", QJsonArray {} } } } } } } },
            state("COMPLETED"),
        };
        QString output;
        const QJsonValue results = runHelper(QStringLiteral("ups_requester.py"),
                                             { QStringLiteral("127.0.0.1"), QString::number(upsPort),
                                               QLatin1String(kPerformer), QLatin1String(kServerTitle) },
                                             QJsonDocument(requests).toJson(), &output);
        // Five zeros, one for each request in the order above.
        EXPECT_EQ(statusesOf(results), (QList<int> { 0, 0, 0, 0, 0 })) << qPrintable(output);
    }

    // A UPS-RS client: creates a workitem, claims it and searches.
    void workOverHttp(int number)
    {
        // The client picks the UID itself and puts it in the body, so the later URLs can be built
        // without reading the server's answer.
        const QString uid = QStringLiteral("1.2.826.0.1.3680043.9.7037.824.%1").arg(number);
        // This and claim hold file paths, not the bytes, which is why curl gets them behind an
        // "@".
        const QString created = body(QStringLiteral("file"),
                                     { { "SOPInstanceUID", uid }, { "PatientName", "Doe^Web" },
                                       { "PatientID", QStringLiteral("WEB-%1").arg(number) },
                                       { "ProcedureStepLabel", "CT HEAD" }, { "ScheduledProcedureStepPriority", "HIGH" },
                                       { "ProcedureStepState", "SCHEDULED" } });
        const QString claim = body(QStringLiteral("bare"), { { "ProcedureStepState", "IN PROGRESS" },
                                                             { "TransactionUID", QStringLiteral("2.25.824%1").arg(number) } });
        // --data-binary sends the file unchanged; curl's plain data option would strip line breaks
        // and damage the DICOM content. The workitem must exist before it can be claimed, so this
        // comes first.
        EXPECT_EQ(curl({ "-X", "POST", "-H", "Content-Type: application/dicom", "--data-binary", "@" + created },
                       "/workitems"),
                  201);
        EXPECT_EQ(curl({ "-X", "PUT", "-H", "Content-Type: application/dicom", "--data-binary", "@" + claim },
                       "/workitems/" + uid + "/state"),
                  202);
        // The same search is asked for as JSON and then as multipart DICOM, to pass through both
        // output forms. Only the status is compared, so it does not matter how many workitems the
        // wildcard matches.
        EXPECT_EQ(curl({ "-H", "Accept: application/dicom+json" }, "/workitems?PatientID=WEB-*&includefield=all"), 200);
        EXPECT_EQ(curl({ "-H", "Accept: multipart/related; type=\"application/dicom\"" },
                       "/workitems?PatientID=WEB-*"),
                  200);
        // Without an Accept header of its own, curl accepts any type, so the server picks the
        // form.
        EXPECT_EQ(curl({}, "/workitems/" + uid), 200);
    }

    // Has the Python script write a request body with the given attributes and returns the file's
    // path.
    QString body(const QString &form, const QJsonObject &attributes)
    {
        // The counter keeps the names apart: workOverHttp makes both bodies before sending either,
        // so a single name would let the claim overwrite the create request.
        const QString path = dir.filePath(QStringLiteral("request%1.bin").arg(++bodies));
        const TestSupport::ProcessResult made = TestSupport::runTool(
            QStringLiteral("/usr/bin/python3"),
            { TestSupport::sourceDir() + QStringLiteral("/tests/worklist/ups_rs_bodies.py"), QStringLiteral("make"), path,
              form, QString::fromUtf8(QJsonDocument(attributes).toJson(QJsonDocument::Compact)) });
        // An ASSERT cannot be used in a function that returns a value, so the path is returned
        // even after a failure.
        EXPECT_TRUE(made.succeeded()) << qPrintable(made.output);
        return path;
    }

    // Sends one request to the web port and returns its HTTP status. The path is used as given, so
    // it must already be fit for a URL.
    int curl(const QStringList &arguments, const QString &path)
    {
        const TestSupport::CurlAnswer answer = TestSupport::runCurl(
            QStringList { QStringLiteral("--interface"), QStringLiteral("127.0.0.1") } + arguments
                + QStringList { QStringLiteral("http://127.0.0.1:%1%2").arg(wadoPort).arg(path) },
            dir.filePath(QStringLiteral("answer.bin")));
        return answer.status;
    }

    // Shared by SetUp and the test loop, so that no run lacks its stored procedure.
    static constexpr int kRuns = 2;
    // Both ports are 0 until startAndReadPorts has run.
    int upsPort = 0;
    int wadoPort = 0;
    int bodies = 0;
};

TEST_P(WorklistShutdownTest, StopsWithExitCodeZeroRightAfterWorklistTraffic)
{
    // The second run starts the server again on the data the first one left, and must stop just as
    // well.
    for (int run = 1; run <= kRuns; ++run) {
        SCOPED_TRACE(run);
        startAndReadPorts();
        ASSERT_FALSE(HasFatalFailure());
        performProcedure(run);
        performWorkitem(run);
        workOverHttp(run);
        // Follows the last request directly, so the stop meets whatever the traffic has left open.
        // It must succeed before the exit code means anything, hence ASSERT. The messages show the
        // tail of the output, where the shutdown is logged.
        ASSERT_TRUE(server.terminate(60000)) << qPrintable(server.output());
        EXPECT_EQ(server.exitCode(), 0) << qPrintable(server.output().right(6000));
        EXPECT_TRUE(server.output().contains(QStringLiteral("Server stopped"))) << qPrintable(server.output().right(6000));
        const QDir logs(dir.filePath(QStringLiteral("logs")));
        // A crash report fails the run even if the exit code looked right, and its text goes into
        // the failure message. A missing log directory lists no files and passes.
        for (const QString &report : logs.entryList({ QStringLiteral("crash_*") })) {
            QFile file(logs.filePath(report));
            file.open(QIODevice::ReadOnly);
            ADD_FAILURE() << "crash report " << qPrintable(report) << ":\n" << file.readAll().constData();
        }
        // Also true for the non-fatal failures of the traffic methods. Going on would report the
        // same crash files again and bury the first cause.
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, WorklistShutdownTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

} // namespace
