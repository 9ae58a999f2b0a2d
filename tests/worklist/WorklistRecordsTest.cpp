/*
 * Checks the plain worklist records and their conversion to and from JSON. The cases fill a record
 * directly or read one from a JSON object, then compare single fields, so the expected values
 * state the JSON contract. Reading and writing are not mirror images: a procedure is read with its
 * steps under "step" and written with them under "steps". The process-wide settings are the state
 * the cases share, and the fixture closes them around each case because one case switches a
 * setting that changes how a procedure is read.
 */
#include "core/ConfigKeys.h"
#include "core/Configuration.h"
#include "core/Logger.h"
#include "database/RequestedProcedure.h"
#include "database/WorklistJson.h"
#include "tests/database/DatabaseTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

using DatabaseTest::LogCapture;

namespace {

// Text that is not valid JSON, or not an object at the top, gives an empty object instead of an
// error. A typo in a literal therefore shows up as default values in the record under test.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

class WorklistRecords : public ::testing::Test
{
protected:
    // Closing before the case as well as after it keeps settings left open by an earlier test in
    // the same process from reaching this one.
    void SetUp() override { Configuration::Settings::instance().close(); }
    void TearDown() override { Configuration::Settings::instance().close(); }
    // Takes effect for the records read or changed after the call, so a case can compare both
    // settings on the same input.
    void setCutting(bool on) { Config::dicomCutAccessionAndStudyidToStandard.setValue(on); }
};

} // namespace

// The unset values differ: an own id starts at -1, while the numeric patientId starts at 0. Code
// that tests for "not set" has to use the right one.
TEST_F(WorklistRecords, NewRecordsHoldTheirInitialValues)
{
    const ScheduledProcedureStep step;
    EXPECT_EQ(step.id, -1);
    EXPECT_EQ(step.status, QStringLiteral("SCHEDULED"));
    const ScheduledProceduresWorklist procedure;
    EXPECT_EQ(procedure.id, -1);
    EXPECT_EQ(procedure.patientId, 0);
    EXPECT_EQ(procedure.pregnancyStatus, 0);
    EXPECT_TRUE(procedure.steps.isEmpty());
    const UnifiedProceduresWorklist workitem;
    EXPECT_EQ(workitem.id, -1);
    EXPECT_EQ(UnifiedProcedureStep().stepStatus, QStringLiteral("SCHEDULED"));
}

// Qt strings and lists share their data until one side writes. Changing a text, an element inside
// a list and a whole list in the copy shows that each kind of write leaves the original alone.
TEST_F(WorklistRecords, CopiesAreIndependent)
{
    ScheduledProceduresWorklist original;
    original.patientName = QStringLiteral("DOE^JANE");
    original.steps.append(ScheduledProcedureStep());
    original.stepStatuses << QStringLiteral("SCHEDULED");
    ScheduledProceduresWorklist copy = original;
    copy.patientName += QStringLiteral("X");
    copy.steps[0].modality = QStringLiteral("MR");
    copy.stepStatuses.clear();
    EXPECT_EQ(original.patientName, QStringLiteral("DOE^JANE"));
    EXPECT_TRUE(original.steps.at(0).modality.isEmpty());
    EXPECT_EQ(original.stepStatuses.size(), 1);
}

// List equality depends on position, so a reordered, added or renamed status fails here.
TEST_F(WorklistRecords, StatusesAreListedInOrder)
{
    EXPECT_EQ(MwlStepStatus::all(), (QStringList { "SCHEDULED", "IN_PROGRESS", "COMPLETED", "DISCONTINUED", "MISSED",
                                                   "CANCELED" }));
}

TEST_F(WorklistRecords, AccessionNumberAndAdmissionIdAreCutOnlyWhenAsked)
{
    // The counts below run over the whole case, as one capture spans all three parts: 0 after the
    // uncut read, 1 after the cut one, and still 1 at the end.
    LogCapture log(LogLevel::Trace);
    const QString accession = QStringLiteral("ACC4567890123456789X"); // 20 characters
    const QString admission = QString(QLatin1Char('A')).repeated(60);
    const QJsonObject input { { "accessionNumber", accession }, { "admissionId", admission } };

    setCutting(false);
    ScheduledProceduresWorklist whole = procedureFromJson(input);
    EXPECT_EQ(whole.accessionNumber, accession);
    EXPECT_EQ(whole.admissionId, admission);
    EXPECT_EQ(log.count(QStringLiteral("[WARN]")), 0);

    setCutting(true);
    ScheduledProceduresWorklist cut = procedureFromJson(input);
    // The 20 characters become "ACC4567890123456"; the last four, "789X", are dropped. The
    // admission id goes from 60 characters to 50 without a warning of its own.
    EXPECT_EQ(cut.accessionNumber, accession.left(16));
    EXPECT_EQ(cut.admissionId, admission.left(50));
    // One warning, for the accession number, with the value before cutting.
    EXPECT_EQ(log.count(QStringLiteral("[WARN]")), 1) << log.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Exchange Module: accessionNumber: ") + accession
                        + QStringLiteral(" > 16 char, cut here")),
              1)
        << log.text().toStdString();

    // The boundary: exactly 16 characters fit, so the setter neither cuts nor warns although
    // cutting is still on.
    ScheduledProceduresWorklist exact;
    exact.setAccessionNumber(accession.left(16));
    EXPECT_EQ(exact.accessionNumber, accession.left(16));
    EXPECT_EQ(log.count(QStringLiteral("[WARN]")), 1);
}

TEST_F(WorklistRecords, ServerStudyUidIsGeneratedUnderTheToolkitRoot)
{
    // ":SERVER" asks for a fresh UID on each read, so reading the same object twice gives two
    // different studies. 64 characters is the DICOM limit for a UID.
    const QJsonObject server { { "studyUid", ":SERVER" } };
    const QString first = procedureFromJson(server).studyUid;
    const QString second = procedureFromJson(server).studyUid;
    EXPECT_TRUE(first.startsWith(QStringLiteral("1.2.276.0.7230010.3.1.2."))) << first.toStdString();
    EXPECT_LE(first.size(), 64);
    EXPECT_NE(first, second);

    // The match is exact. Lower case, a leading space, an ordinary UID and an empty text are all
    // kept as they came, and an empty one does not trigger generation.
    for (const char *kept : { ":server", "", "1.2.3", " :SERVER" })
        EXPECT_EQ(procedureFromJson(QJsonObject { { "studyUid", kept } }).studyUid, QString::fromUtf8(kept));
}

TEST_F(WorklistRecords, ProcedureIsReadFromItsJsonForm)
{
    const ScheduledProceduresWorklist procedure = procedureFromJson(parse(R"({
        "patientId": "P-1", "patientName": "MÜLLER^JÖRG", "patientSex": "M", "patientDob": "19700102",
        "weight": "81.5", "pregnancyStatus": 4, "studyUid": "1.2.3", "procDescription": "Chest",
        "rpcsCodeValue": "RP1", "rpcsCodingSchemeVersion": "1", "rpcsCodingSchemeDesignator": "L",
        "rpcsCodeMeaning": "Chest CT",
        "step": [
            {"id": 7, "status": "COMPLETED", "modality": "CT", "stationAeTitle": "CT1", "startDate": "20250101",
             "startTime": "101500", "stepDescription": "Plain", "physicianName": "WHO^DR",
             "spcsCodeValue": "SP1", "spcsCodingSchemeVersion": "2", "spcsCodingSchemeDesignator": "S",
             "spcsCodeMeaning": "Protocol"},
            {"modality": "MR"}
        ]})"));
    EXPECT_EQ(procedure.id, -1);
    // The JSON "patientId" is the text that lands in pid; the record's numeric patientId is not
    // filled from JSON and stays 0.
    EXPECT_EQ(procedure.patientId, 0);
    EXPECT_EQ(procedure.pid, QStringLiteral("P-1"));
    EXPECT_EQ(procedure.patientName, QStringLiteral("MÜLLER^JÖRG"));
    EXPECT_EQ(procedure.patientWeight, QStringLiteral("81.5"));
    EXPECT_EQ(procedure.pregnancyStatus, 4);
    EXPECT_EQ(procedure.rpcsCodeMeaning, QStringLiteral("Chest CT"));
    ASSERT_EQ(procedure.steps.size(), 2);
    const ScheduledProcedureStep &first = procedure.steps.at(0);
    // The client chooses neither the id nor the status of a new step.
    EXPECT_EQ(first.id, -1);
    EXPECT_EQ(first.status, QStringLiteral("SCHEDULED"));
    EXPECT_EQ(first.modality, QStringLiteral("CT"));
    EXPECT_EQ(first.stationAeTitle, QStringLiteral("CT1"));
    EXPECT_EQ(first.startTime, QStringLiteral("101500"));
    EXPECT_EQ(first.physicianName, QStringLiteral("WHO^DR"));
    EXPECT_EQ(first.spcsCodingSchemeDesignator, QStringLiteral("S"));
    EXPECT_EQ(procedure.steps.at(1).modality, QStringLiteral("MR"));
    EXPECT_TRUE(procedure.steps.at(1).stationAeTitle.isEmpty());
}

TEST_F(WorklistRecords, MalformedValuesReadAsEmptyOrZero)
{
    struct Case
    {
        const char *json;
        int pregnancyStatus;
        int steps;
    };
    // A text or a fraction is no integer and reads as 0. 65537 is 65536 + 1 and reads as 1, so
    // values beyond 16 bits wrap round. Steps count only as an array under "step": the key "steps"
    // or a single object gives none.
    const Case cases[] = {
        { R"({"pregnancyStatus": "1"})", 0, 0 },
        { R"({"pregnancyStatus": 1})", 1, 0 },
        { R"({"pregnancyStatus": 1.5})", 0, 0 },
        { R"({"pregnancyStatus": 65537})", 1, 0 },
        { R"({"steps": [{"modality": "CT"}]})", 0, 0 },
        { R"({"step": []})", 0, 0 },
        { R"({"step": {"modality": "CT"}})", 0, 0 },
        { R"({"step": [{"modality": "CT"}]})", 0, 1 },
    };
    for (const Case &c : cases) {
        const ScheduledProceduresWorklist procedure = procedureFromJson(parse(c.json));
        EXPECT_EQ(procedure.pregnancyStatus, c.pregnancyStatus) << c.json;
        EXPECT_EQ(procedure.steps.size(), c.steps) << c.json;
    }
    // A number or null in a text field reads as empty, and a step with a bad field is still kept
    // as a step.
    const ScheduledProceduresWorklist numbers
        = procedureFromJson(parse(R"({"patientName": 5, "patientId": null, "step": [{"modality": 3}]})"));
    EXPECT_TRUE(numbers.patientName.isEmpty());
    EXPECT_TRUE(numbers.pid.isEmpty());
    EXPECT_TRUE(numbers.steps.at(0).modality.isEmpty());
}

TEST_F(WorklistRecords, ProcedureIsWrittenWithStepsOnlyWhenAsked)
{
    ScheduledProceduresWorklist procedure;
    procedure.id = 12;
    procedure.patientId = 99;
    procedure.pid = QStringLiteral("P-1");
    procedure.patientWeight = QStringLiteral("70");
    procedure.pregnancyStatus = -2;
    // Two statuses without any step: "stepStatus" is written from this list and not worked out
    // from the steps.
    procedure.stepStatuses << QStringLiteral("SCHEDULED") << QStringLiteral("COMPLETED");

    const QJsonObject bare = procedureToJson(procedure, true);
    EXPECT_FALSE(bare.contains(QStringLiteral("steps"))); // no steps to write
    EXPECT_EQ(bare.value(QStringLiteral("patientId")).toString(), QStringLiteral("P-1"));
    EXPECT_EQ(bare.value(QStringLiteral("weight")).toString(), QStringLiteral("70"));
    EXPECT_EQ(bare.value(QStringLiteral("pregnancyStatus")).toInt(), -2);
    EXPECT_EQ(bare.value(QStringLiteral("stepStatus")).toArray(), QJsonArray({ "SCHEDULED", "COMPLETED" }));
    EXPECT_FALSE(bare.contains(QStringLiteral("id")));
    // The number of keys is fixed even though most fields here are unset, so empty values are
    // written too. Neither the procedure's own id nor its numeric patientId of 99 appears.
    EXPECT_EQ(bare.size(), 15);

    ScheduledProcedureStep step;
    step.id = 5;
    step.modality = QStringLiteral("CT");
    step.status = QStringLiteral("IN_PROGRESS");
    procedure.steps.append(step);
    procedure.stepStatuses.clear();
    EXPECT_FALSE(procedureToJson(procedure, false).contains(QStringLiteral("steps")));
    EXPECT_EQ(procedureToJson(procedure, false).value(QStringLiteral("stepStatus")).toArray(), QJsonArray());

    const QJsonObject full = procedureToJson(procedure, true);
    const QJsonArray steps = full.value(QStringLiteral("steps")).toArray();
    ASSERT_EQ(steps.size(), 1);
    const QJsonObject written = steps.at(0).toObject();
    // A nested step has the same form as one written alone, and unlike the procedure it carries
    // its id.
    EXPECT_EQ(written, stepToJson(step));
    EXPECT_EQ(written.value(QStringLiteral("id")).toInt(), 5);
    EXPECT_EQ(written.value(QStringLiteral("status")).toString(), QStringLiteral("IN_PROGRESS"));
    EXPECT_EQ(written.size(), 12);

    // The written form keeps its steps under "steps": read back, it has none.
    EXPECT_TRUE(procedureFromJson(full).steps.isEmpty());
}

TEST_F(WorklistRecords, KeyAccessorsGiveOneSharedText)
{
    EXPECT_EQ(MwlJsonKey::stepId(), QStringLiteral("step-id"));
    EXPECT_EQ(MwlJsonKey::procedureUid(), QStringLiteral("procedure-uid"));
    EXPECT_EQ(MwlJsonKey::patientId(), QStringLiteral("patientId"));
    EXPECT_EQ(MwlJsonKey::weight(), QStringLiteral("weight"));
    EXPECT_EQ(MwlJsonKey::step(), QStringLiteral("step"));
    EXPECT_EQ(MwlJsonKey::steps(), QStringLiteral("steps"));
    // Equal addresses show that the accessor returns a reference to one lasting string and does
    // not build a new one for each call.
    EXPECT_EQ(&MwlJsonKey::stationAeTitle(), &MwlJsonKey::stationAeTitle());
}
