/*
 * Checks the data sets built for worklist responses and UPS workitems by letting another DICOM
 * implementation read them. The helpers fill procedures with known values, the writers turn them
 * into data sets, save() puts each in a temporary file and readBack() runs one Python script over
 * all of them. Its JSON answer, keyed by file name, is then compared with the values put in, so
 * all files must be saved before readBack() is called. A separate test covers the joining of date
 * and time.
 */
#include "database/RequestedProcedure.h"
#include "dicom/objects/WorklistWriters.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

namespace {

// Holds an alphabetic and an ideographic group, separated by "=". Together with the Polish letters
// below, no single-byte character set covers these names, so a wrong encoding or character set
// label shows up on reading.
const QString kPatientName = QStringLiteral("Müller^Jörg=山田^太郎");
const QString kPhysicianName = QStringLiteral("Łukasz^Żółć");

// The modality is worked into the station, the code value and the code meaning: "CT" gives
// STATION_CT, P-CT and "Protokoll CT". The test can thus tell which step a value came from. No
// status is set here, yet the response is expected to say SCHEDULED.
ScheduledProcedureStep scheduledStep(int id, const QString &modality)
{
    ScheduledProcedureStep step;
    step.id = id;
    step.modality = modality;
    step.stationAeTitle = QStringLiteral("STATION_") + modality;
    step.startDate = QStringLiteral("20250312");
    step.startTime = QStringLiteral("081500");
    step.stepDescription = QStringLiteral("Schädel nativ");
    step.physicianName = kPhysicianName;
    step.spcsCodeValue = QStringLiteral("P-") + modality;
    step.spcsCodingSchemeVersion = QStringLiteral("1.1");
    step.spcsCodingSchemeDesignator = QStringLiteral("LOCAL");
    step.spcsCodeMeaning = QStringLiteral("Protokoll ") + modality;
    return step;
}

// A template because the scheduled and the unified worklist are separate types with the same field
// names; both get identical patient and request data.
template<typename Procedure> void fillProcedure(Procedure &procedure)
{
    // The worklist response must return this id as its Requested Procedure ID, while the UPS data
    // set must leave that attribute empty.
    procedure.id = 41;
    procedure.pid = QStringLiteral("PID-Ä1");
    procedure.patientName = kPatientName;
    procedure.patientSex = QStringLiteral("M");
    procedure.patientDob = QStringLiteral("19700102");
    procedure.patientWeight = QStringLiteral("81.5");
    procedure.pregnancyStatus = 4;
    procedure.studyUid = QStringLiteral("1.2.826.0.1.3680043.2.1125.1");
    procedure.accessionNumber = QStringLiteral("ACC-ß1");
    procedure.admissionId = QStringLiteral("ADM-1");
    procedure.procDescription = QStringLiteral("Kopf CT — nativ");
    procedure.rpcsCodeValue = QStringLiteral("RP1");
    procedure.rpcsCodingSchemeVersion = QStringLiteral("2");
    procedure.rpcsCodingSchemeDesignator = QStringLiteral("RIS");
    procedure.rpcsCodeMeaning = QStringLiteral("Kopf");
}

// Builds a workitem with one step in which only state and start time vary, so differences between
// the saved UPS files come from these two alone.
UnifiedProceduresWorklist workitem(const QString &state, const QString &startTime)
{
    UnifiedProceduresWorklist item;
    fillProcedure(item);
    UnifiedProcedureStep step;
    step.id = 9;
    step.instanceUid = QStringLiteral("1.2.276.0.7230010.3.1.4.99");
    step.stepStatus = state;
    step.readinessState = QStringLiteral("READY");
    step.priority = QStringLiteral("HIGH");
    step.stepDescription = QStringLiteral("Befundung");
    step.performerName = kPhysicianName;
    step.performerOrganization = QStringLiteral("Klinik Süd");
    step.startDate = QStringLiteral("20250312");
    step.startTime = startTime;
    // Start, update and finish lie on different days, so a date written to the wrong attribute is
    // noticed. The finish is set for every state, even SCHEDULED, which lets the test show that it
    // is written only where it belongs.
    step.updateDate = QStringLiteral("20250313");
    step.updateTime = QStringLiteral("120001");
    step.finishDate = QStringLiteral("20250314");
    step.finishTime = QStringLiteral("235959");
    step.upcsCodeValue = QStringLiteral("W1");
    step.upcsCodingSchemeVersion = QStringLiteral("3");
    step.upcsCodingSchemeDesignator = QStringLiteral("DCM");
    step.upcsCodeMeaning = QStringLiteral("Prüfung");
    item.steps.append(step);
    return item;
}

class WorklistWriters : public ::testing::Test
{
protected:
    // The name becomes the key under which the test finds the file in the result of readBack().
    void save(const QString &name, std::unique_ptr<DcmDataset> dataset)
    {
        ASSERT_TRUE(dataset);
        // DCMTK copies the data set here by default, so the unique_ptr stays its owner. Handing
        // over the pointer without a copy would delete it twice.
        DcmFileFormat file(dataset.get());
        const QString path = dir.filePath(name);
        const OFCondition saved = file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit);
        ASSERT_TRUE(saved.good()) << saved.text();
        // Reached only after a successful save. A failed ASSERT leaves save() but not the calling
        // test, which goes on with one path fewer and stops at its count of files.
        paths << path;
    }

    // What pydicom reads from the saved files, by file name.
    QJsonObject readBack()
    {
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     QStringList { TestSupport::sourceDir() + QStringLiteral("/tests/worklist/read_worklist_datasets.py") }
                         + paths);
        const bool finished = python.waitForFinished(120000);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. The exit code counts only once the process has finished within the two minutes.
        // After a failure without usable output the JSON object is empty.
        EXPECT_TRUE(finished && python.exitCode() == 0) << python.readAllStandardError().toStdString();
        return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    }

    // Expected form of one code sequence item. QJsonObject compares by content, so the key order
    // is free, but a missing or additional key makes the comparison fail.
    static QJsonObject code(const char *value, const char *designator, const char *version, const QString &meaning)
    {
        return QJsonObject { { "CodeValue", value },
                             { "CodingSchemeDesignator", designator },
                             { "CodingSchemeVersion", version },
                             { "CodeMeaning", meaning } };
    }

    // Removes the saved files when the fixture is destroyed, so readBack() has to run within the
    // same test.
    QTemporaryDir dir;
    QStringList paths;
};

} // namespace

// The date decides whether there is a result at all; the time only refines it. A time that is
// empty or impossible, such as hour 99, falls back to midnight, while an empty date or one with
// month 13 gives an empty string.
TEST(WorklistDateTime, CombinesDateAndTime)
{
    EXPECT_EQ(dicomDateTime("20250312", "081500"), QStringLiteral("20250312081500"));
    EXPECT_EQ(dicomDateTime("20250312", ""), QStringLiteral("20250312000000"));
    EXPECT_EQ(dicomDateTime("20250312", "99"), QStringLiteral("20250312000000"));
    EXPECT_EQ(dicomDateTime("", "081500"), QString());
    EXPECT_EQ(dicomDateTime("20251332", "081500"), QString());
}

TEST_F(WorklistWriters, PeersReadBothDataSetsAsWritten)
{
    ScheduledProceduresWorklist procedure;
    fillProcedure(procedure);
    // Two steps with different modalities, so that the checks below can tell which of them the
    // response carries.
    procedure.steps = { scheduledStep(7, QStringLiteral("CT")), scheduledStep(8, QStringLiteral("MR")) };
    save(QStringLiteral("mwl.dcm"), writeWorklistResponse(procedure));
    // The empty start time is deliberate input for the midnight fallback; the other workitems
    // start at 101010.
    save(QStringLiteral("scheduled.dcm"), writeUpsDataset(workitem(QStringLiteral("SCHEDULED"), QString())));
    save(QStringLiteral("completed.dcm"), writeUpsDataset(workitem(QStringLiteral("COMPLETED"), "101010")));
    save(QStringLiteral("canceled.dcm"), writeUpsDataset(workitem(QStringLiteral("CANCELED"), "101010")));
    save(QStringLiteral("lowercase.dcm"), writeUpsDataset(workitem(QStringLiteral("completed"), "101010")));
    const QJsonObject found = readBack();
    // Has to stop the test. A file absent from the answer would read as an empty object, and the
    // checks for empty arrays below would then pass without having looked at anything.
    ASSERT_EQ(found.size(), 5) << QJsonDocument(found).toJson().toStdString();

    const QJsonObject mwl = found.value("mwl.dcm").toObject();
    EXPECT_EQ(mwl.value("SpecificCharacterSet").toString(), QStringLiteral("ISO_IR 192"));
    EXPECT_EQ(mwl.value("PatientName").toString(), kPatientName);
    EXPECT_EQ(mwl.value("PatientID").toString(), procedure.pid);
    EXPECT_EQ(mwl.value("AccessionNumber").toString(), procedure.accessionNumber);
    // The procedure itself has no physician in this data; both names come from the physician of
    // the step.
    EXPECT_EQ(mwl.value("ReferringPhysicianName").toString(), kPhysicianName);
    EXPECT_EQ(mwl.value("RequestingPhysician").toString(), kPhysicianName);
    EXPECT_EQ(mwl.value("RequestedProcedureID").toString(), QStringLiteral("41"));
    EXPECT_EQ(mwl.value("RequestedProcedureDescription").toString(), procedure.procDescription);
    EXPECT_EQ(mwl.value("StudyInstanceUID").toString(), procedure.studyUid);
    EXPECT_EQ(mwl.value("PatientWeight").toString(), QStringLiteral("81.5"));
    EXPECT_EQ(mwl.value("PregnancyStatus").toInt(), 4);
    EXPECT_TRUE(mwl.value("HasAllergies").toBool());
    EXPECT_EQ(mwl.value("RequestedProcedureCodes").toArray(),
              QJsonArray { code("RP1", "RIS", "2", QStringLiteral("Kopf")) });
    // Only the first of the two scheduled steps.
    const QJsonArray steps = mwl.value("ScheduledSteps").toArray();
    ASSERT_EQ(steps.size(), 1);
    const QJsonObject step = steps.at(0).toObject();
    EXPECT_EQ(step.value("Modality").toString(), QStringLiteral("CT"));
    EXPECT_EQ(step.value("ScheduledProcedureStepID").toString(), QStringLiteral("7"));
    EXPECT_EQ(step.value("ScheduledProcedureStepStatus").toString(), QStringLiteral("SCHEDULED"));
    EXPECT_EQ(step.value("ScheduledStationAETitle").toString(), QStringLiteral("STATION_CT"));
    EXPECT_EQ(step.value("ScheduledProcedureStepStartDate").toString(), QStringLiteral("20250312"));
    EXPECT_EQ(step.value("ScheduledProcedureStepStartTime").toString(), QStringLiteral("081500"));
    EXPECT_EQ(step.value("ScheduledPerformingPhysicianName").toString(), kPhysicianName);
    EXPECT_EQ(step.value("ScheduledProcedureStepDescription").toString(), QStringLiteral("Schädel nativ"));
    EXPECT_EQ(step.value("ProtocolCodes").toArray(),
              QJsonArray { code("P-CT", "LOCAL", "1.1", QStringLiteral("Protokoll CT")) });

    const QJsonObject scheduled = found.value("scheduled.dcm").toObject();
    EXPECT_EQ(scheduled.value("SpecificCharacterSet").toString(), QStringLiteral("ISO_IR 192"));
    // The UID of the UPS Push SOP Class, under which workitem instances are identified.
    EXPECT_EQ(scheduled.value("SOPClassUID").toString(), QStringLiteral("1.2.840.10008.5.1.4.34.6.1"));
    EXPECT_EQ(scheduled.value("SOPInstanceUID").toString(), QStringLiteral("1.2.276.0.7230010.3.1.4.99"));
    EXPECT_EQ(scheduled.value("PatientName").toString(), kPatientName);
    EXPECT_EQ(scheduled.value("ProcedureStepState").toString(), QStringLiteral("SCHEDULED"));
    EXPECT_EQ(scheduled.value("ProcedureStepLabel").toString(), QStringLiteral("Befundung"));
    // This is the id of the step, 9, and not the 41 of the procedure around it.
    EXPECT_EQ(scheduled.value("ScheduledProcedureStepID").toString(), QStringLiteral("9"));
    const QJsonArray requests = scheduled.value("Requests").toArray();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests.at(0).toObject().value("AccessionNumber").toString(), procedure.accessionNumber);
    EXPECT_EQ(requests.at(0).toObject().value("RequestedProcedureDescription").toString(), procedure.procDescription);
    const QJsonObject performer { { "HumanPerformerName", kPhysicianName },
                                  { "HumanPerformerOrganization", QStringLiteral("Klinik Süd") } };
    EXPECT_EQ(scheduled.value("ScheduledPerformers").toArray(), QJsonArray { performer });
    // An empty start time counts as midnight; the start and the modification
    // at their places, nothing of a performer made up.
    EXPECT_EQ(scheduled.value("ScheduledProcedureStepStartDateTime").toString(), QStringLiteral("20250312000000"));
    // Joined from updateDate 20250313 and updateTime 120001, not from the start or finish columns.
    EXPECT_EQ(scheduled.value("ScheduledProcedureStepModificationDateTime").toString(),
              QStringLiteral("20250313120001"));
    EXPECT_TRUE(scheduled.value("Performed").toArray().isEmpty());
    // No column holds a Requested Procedure ID; the row number is none.
    EXPECT_EQ(requests.at(0).toObject().value("RequestedProcedureID").toString(), QString());
    // The upcs fields of the step appear as the workitem code. For a canceled step the same code
    // is also expected as the reason, see below.
    EXPECT_EQ(scheduled.value("WorkitemCodes").toArray(),
              QJsonArray { code("W1", "DCM", "3", QStringLiteral("Prüfung")) });
    EXPECT_TRUE(scheduled.value("Progress").toArray().isEmpty());

    // Completed: the end and results are the performer's to set (kept with
    // the workitem's attributes), never made up from the columns.
    const QJsonObject completed = found.value("completed.dcm").toObject();
    // The start time was given here, so 20250312 and 101010 are joined without the midnight
    // fallback.
    EXPECT_EQ(completed.value("ScheduledProcedureStepStartDateTime").toString(), QStringLiteral("20250312101010"));
    EXPECT_TRUE(completed.value("Performed").toArray().isEmpty());
    EXPECT_TRUE(completed.value("Progress").toArray().isEmpty());

    const QJsonObject canceled = found.value("canceled.dcm").toObject();
    EXPECT_TRUE(canceled.value("Performed").toArray().isEmpty());
    const QJsonArray progress = canceled.value("Progress").toArray();
    ASSERT_EQ(progress.size(), 1);
    // Cancellation is the one state here in which the finish columns are written: 20250314 and
    // 235959 become the time of canceling.
    EXPECT_EQ(progress.at(0).toObject().value("Canceled").toString(), QStringLiteral("20250314235959"));
    EXPECT_EQ(progress.at(0).toObject().value("Reasons").toArray(),
              QJsonArray { code("W1", "DCM", "3", QStringLiteral("Prüfung")) });

    // A state in other letters is neither COMPLETED nor CANCELED.
    const QJsonObject lowercase = found.value("lowercase.dcm").toObject();
    EXPECT_TRUE(lowercase.value("Progress").toArray().isEmpty());
}
