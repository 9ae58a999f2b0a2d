// The RIS order handler on PostgreSQL and MariaDB, called as the AMQP
// listener calls it: the orders it stores and changes, the orders it refuses
// with their log lines, and how it reports a store failure.

#include "worklist/MwlMessageHandler.h"
#include "core/Logger.h"
#include "database/MWLDAO.h"
#include "database/SqlConnection.h"
#include "tests/selections/IndexDatabaseFixture.h"
#include "tests/worklist/WorklistReadBack.h"

#include <gtest/gtest.h>

#include <QVector>

using DatabaseTest::LogCapture;
using WorklistReadBack::statuses;
using WorklistReadBack::steps;

namespace {

const qint64 kTag = 4242;

QByteArray stepXml(const QString &modality, const QString &station, const QString &description)
{
    return QStringLiteral("<step><modality>%1</modality><station_ae_title>%2</station_ae_title>"
                          "<start_date>20250314</start_date><start_time>081500</start_time>"
                          "<step_description>%3</step_description><physician_name>Dr. Łukasz</physician_name>"
                          "<spcs_code_value>SC1</spcs_code_value><spcs_coding_scheme_version>1.0</spcs_coding_scheme_version>"
                          "<spcs_coding_scheme_designator>LOCAL</spcs_coding_scheme_designator>"
                          "<spcs_code_meaning>Schädel</spcs_code_meaning></step>")
        .arg(modality, station, description)
        .toUtf8();
}

// An insert order; the procedure's inner XML comes after the fields given.
QByteArray insertOrder(const QString &studyUid, const QString &accession, const QByteArray &steps,
                       const QString &patientId = QStringLiteral("1234"),
                       const QString &pregnancy = QStringLiteral("4"))
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><mwl><procedure>"
        + QStringLiteral("<patient_id>%1</patient_id><pid>PID-7</pid><patient_name>Müller^Jörg</patient_name>"
                         "<patient_sex>M</patient_sex><patient_dob>19700102</patient_dob>"
                         "<patient_weight>81.5</patient_weight><pregnancy_status>%2</pregnancy_status>"
                         "<study_uid>%3</study_uid><accession_number>%4</accession_number>"
                         "<admission_id>ADM-1</admission_id><proc_description>Kopf nativ</proc_description>"
                         "<rpcs_code_value>RC1</rpcs_code_value><rpcs_coding_scheme_version>2</rpcs_coding_scheme_version>"
                         "<rpcs_coding_scheme_designator>RIS</rpcs_coding_scheme_designator>"
                         "<rpcs_code_meaning>Kopf</rpcs_code_meaning>")
              .arg(patientId, pregnancy, studyUid, accession)
              .toUtf8()
        + steps + "</procedure></mwl>";
}

QStringList repeated(int count, const char *status)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QString::fromLatin1(status);
    return list;
}

QByteArray statusOrder(const char *root, const QString &accession)
{
    return QStringLiteral("<%1><accession_number>%2</accession_number></%1>")
        .arg(QLatin1String(root), accession)
        .toUtf8();
}

class MwlMessageHandlerTest : public SelectionsTest::IndexDatabaseFixture
{
protected:
    void SetUp() override
    {
        IndexDatabaseFixture::SetUp();
        if (HasFatalFailure())
            return;
        setSetting("dicom/cut_accession_and_studyid_to_standard", false);
    }

    Amqp::MessageHandlerResult handle(const QByteArray &body, const QString &hash = QStringLiteral("h-1"))
    {
        return MwlMessageHandler(kTag, body, hash);
    }

    int rows(const char *table) { return scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toInt(); }

    // Ends every session of the scratch database but the test's own, as a
    // database restart does: the pool's idle connections are dead without
    // knowing it.
    void endThePoolsSessions()
    {
        if (isPostgreSql()) {
            scalar(QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                                  "current_database() AND pid <> pg_backend_pid()"));
        } else {
            QSqlQuery sessions(db->connection());
            ASSERT_TRUE(sessions.exec(QStringLiteral("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = "
                                                     "DATABASE() AND ID <> CONNECTION_ID()")));
            while (sessions.next())
                exec(QStringLiteral("KILL CONNECTION %1").arg(sessions.value(0).toLongLong()));
        }
        const QString others = isPostgreSql()
            ? QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                             "pg_backend_pid()")
            : QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> "
                             "CONNECTION_ID()");
        ASSERT_TRUE(DatabaseTest::waitUntil([&] { return scalar(others).toInt() == 0; }, 10000));
    }

};

} // namespace

TEST_P(MwlMessageHandlerTest, InsertOrderStoresTheProcedureWithItsScheduledSteps)
{
    LogCapture log(LogLevel::Trace);
    const QByteArray order = insertOrder(QStringLiteral("1.2.3.4"), QStringLiteral("ACC-1"),
                                         stepXml(QStringLiteral("CT"), QStringLiteral("CT_ROOM_1"), QStringLiteral("Erste"))
                                             + stepXml(QStringLiteral("MR"), QStringLiteral("MR_ROOM_2"), QStringLiteral("Zweite")));
    const Amqp::MessageHandlerResult result = handle(order, QStringLiteral("abc123"));
    EXPECT_EQ(result.deliveryTag, kTag);
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.retryLater);

    SearchFilter filter;
    filter.insert(EntityField::StudyInstanceUID, QStringLiteral("1.2.3.4"));
    QVector<ScheduledProceduresWorklist> found;
    ASSERT_TRUE(MWLDAO::searchProcedures(filter, &found, nullptr, 10, 0, QString(), true));
    ASSERT_EQ(found.size(), 1);
    const ScheduledProceduresWorklist &procedure = found.at(0);
    EXPECT_EQ(procedure.patientId, 1234);
    EXPECT_EQ(procedure.pid, QStringLiteral("PID-7"));
    EXPECT_EQ(procedure.patientName, QStringLiteral("Müller^Jörg"));
    EXPECT_EQ(procedure.patientDob, QStringLiteral("19700102"));
    EXPECT_EQ(procedure.patientWeight, QStringLiteral("81.5"));
    EXPECT_EQ(procedure.pregnancyStatus, 4);
    EXPECT_EQ(procedure.accessionNumber, QStringLiteral("ACC-1"));
    EXPECT_EQ(procedure.admissionId, QStringLiteral("ADM-1"));
    EXPECT_EQ(procedure.procDescription, QStringLiteral("Kopf nativ"));
    EXPECT_EQ(procedure.rpcsCodingSchemeDesignator, QStringLiteral("RIS"));
    EXPECT_EQ(procedure.rpcsCodeMeaning, QStringLiteral("Kopf"));

    const QVector<ScheduledProcedureStep> stored = steps(QStringLiteral("1.2.3.4"));
    ASSERT_EQ(stored.size(), 2);
    QStringList modalities;
    for (const ScheduledProcedureStep &step : stored) {
        modalities << step.modality;
        EXPECT_EQ(step.status, QStringLiteral("SCHEDULED"));
        EXPECT_EQ(step.startDate, QStringLiteral("20250314"));
        EXPECT_EQ(step.startTime, QStringLiteral("081500"));
        EXPECT_EQ(step.physicianName, QStringLiteral("Dr. Łukasz"));
        EXPECT_EQ(step.spcsCodeMeaning, QStringLiteral("Schädel"));
        EXPECT_EQ(step.spcsCodingSchemeVersion, QStringLiteral("1.0"));
    }
    modalities.sort();
    EXPECT_EQ(modalities, QStringList({ QStringLiteral("CT"), QStringLiteral("MR") }));

    const QString text = log.text();
    EXPECT_TRUE(text.contains(QStringLiteral("Exchange Module: Processing message with delivery tag 4242 and hash abc123")))
        << qPrintable(text);
    EXPECT_TRUE(text.contains(QStringLiteral("Exchange Module: Incoming message: <?xml"))) << qPrintable(text);
}

TEST_P(MwlMessageHandlerTest, OrderForms)
{
    // ":SERVER" asks for a new UID under the toolkit's study root.
    ASSERT_TRUE(handle(insertOrder(QStringLiteral(":SERVER"), QStringLiteral("ACC-S"),
                                   stepXml(QStringLiteral("CT"), QStringLiteral("A"), QStringLiteral("d"))))
                    .success);
    const QString generated
        = scalar(QStringLiteral("SELECT STUDY_UID FROM DICOM_REQUESTED_PROC WHERE ACCESSION_NUMBER = 'ACC-S'")).toString();
    EXPECT_TRUE(generated.startsWith(QStringLiteral("1.2.276.0.7230010.3.1.2."))) << qPrintable(generated);

    // The "mwl" element need not be the root; the fields a worklist item
    // needs are all an order must give.
    ASSERT_TRUE(handle("<envelope><header/><body><mwl><procedure><patient_id>-7</patient_id><pid>P-7</pid>"
                       "<patient_name>N</patient_name><pregnancy_status>0</pregnancy_status><study_uid>9.8.7</study_uid>"
                       "<accession_number>ACC-N</accession_number><step><modality>CT</modality>"
                       "<start_date>20250101</start_date></step></procedure></mwl></body></envelope>")
                    .success);
    EXPECT_EQ(scalar(QStringLiteral("SELECT PATIENT_ID FROM DICOM_REQUESTED_PROC WHERE STUDY_UID = '9.8.7'")).toInt(), -7);
    EXPECT_EQ(steps(QStringLiteral("9.8.7")).size(), 1);

    // One "mwl" beside one "mwl-missed" is an insert order.
    ASSERT_TRUE(handle("<orders><mwl-missed><accession_number>ACC-S</accession_number></mwl-missed><mwl><procedure>"
                       "<patient_id>1</patient_id><pid>P-1</pid><patient_name>N</patient_name>"
                       "<pregnancy_status>0</pregnancy_status><study_uid>5.5</study_uid>"
                       "<step><modality>US</modality><start_date>20250101</start_date></step></procedure></mwl></orders>")
                    .success);
    EXPECT_EQ(statuses(QStringLiteral("5.5")), QStringList({ QStringLiteral("SCHEDULED") }));
    EXPECT_EQ(statuses(generated), QStringList({ QStringLiteral("SCHEDULED") }));

    // An encoding named in the declaration is honoured.
    QByteArray latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><mwl><procedure><patient_id>2</patient_id>"
                        "<pid>P-2</pid><pregnancy_status>1</pregnancy_status><study_uid>6.6</study_uid><patient_name>";
    latin1 += QStringLiteral("Gr\u00fcn").toLatin1()
        + "</patient_name><step><modality>CT</modality><start_date>20250101</start_date></step></procedure></mwl>";
    ASSERT_TRUE(handle(latin1).success);
    EXPECT_EQ(scalar(QStringLiteral("SELECT PATIENT_NAME FROM DICOM_REQUESTED_PROC WHERE STUDY_UID = '6.6'")).toString(),
              QStringLiteral("Gr\u00fcn"));
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 4);
}

TEST_P(MwlMessageHandlerTest, MalformedOrdersAreRefusedWithTheirLineAndStoreNothing)
{
    const QByteArray step = stepXml(QStringLiteral("CT"), QStringLiteral("A"), QStringLiteral("d"));
    const QByteArray good = insertOrder(QStringLiteral("1.1"), QStringLiteral("A1"), step);
    QByteArray twoProcedures = good;
    twoProcedures.replace("</mwl>", "<procedure><patient_id>1</patient_id><pregnancy_status>1</pregnancy_status>"
                                    "</procedure></mwl>");
    const struct
    {
        const char *what;
        QByteArray body;
        const char *line;
    } cases[] = {
        { "empty body", QByteArray(), "MwlMessageHandler: xml body is empty" },
        { "not well-formed", "<mwl><procedure></mwl>", "MwlMessageHandler: parsing xml failed. Error: " },
        { "no command element", "<order><accession_number>A1</accession_number></order>", "Unknown MWL command" },
        { "two mwl elements", good + good, "MwlMessageHandler: parsing xml failed" }, // two roots
        { "two mwl in one root", "<x>" + good.mid(38) + good.mid(38) + "</x>", "Unknown MWL command" },
        { "two missed", "<x><mwl-missed/><mwl-missed/></x>", "Unknown MWL command" },
        { "no procedure", "<mwl><patient_id>1</patient_id></mwl>", "MWLInsertCommand: incorrect xml INSERT MWL command" },
        { "two procedures", twoProcedures, "MWLInsertCommand: incorrect xml INSERT MWL command" },
        { "no patient_id", insertOrder("1.1", "A1", step).replace("<patient_id>1234</patient_id>", ""),
          "MWLInsertCommand: can not get patientID" },
        { "letter in patient_id", insertOrder("1.1", "A1", step, "12a4"), "MWLInsertCommand: can not get patientID" },
        { "patient_id beyond 32 bits", insertOrder("1.1", "A1", step, "4294967296"),
          "MWLInsertCommand: can not get patientID" },
        { "empty pregnancy_status", insertOrder("1.1", "A1", step, "1", ""),
          "MWLInsertCommand: can not get pregnancyStatus" },
        { "pregnancy_status beyond 16 bits", insertOrder("1.1", "A1", step, "1", "32768"),
          "MWLInsertCommand: can not get pregnancyStatus" },
        { "missed without accession", "<mwl-missed><patient_id>1</patient_id></mwl-missed>",
          "MWLChangeStatusToMissedCommand: xml format is wrong" },
        { "missed with two accessions",
          "<mwl-missed><accession_number>A1</accession_number><accession_number>A2</accession_number></mwl-missed>",
          "MWLChangeStatusToMissedCommand: xml format is wrong" },
        { "missed with empty accession", statusOrder("mwl-missed", ""),
          "MWLChangeStatusToMissedCommand: failed to get AccessionNumber" },
        { "canceled without accession", "<mwl-canceled/>", "MWLChangeStatusToCancelCommand: xml format is wrong" },
        { "canceled with empty accession", "<mwl-canceled><accession_number/></mwl-canceled>",
          "MWLChangeStatusToCancelCommand: failed to get AccessionNumber" },
    };
    ASSERT_TRUE(handle(good).success); // a step for the status orders to leave alone
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(LogLevel::Debug);
        const Amqp::MessageHandlerResult result = handle(c.body, QStringLiteral("bad"));
        EXPECT_EQ(result.deliveryTag, kTag);
        EXPECT_FALSE(result.success);
        EXPECT_FALSE(result.retryLater);
        const QString text = log.text();
        const int processing = text.indexOf(QStringLiteral("[INFO] Exchange Module: Processing message with delivery "
                                                           "tag 4242 and hash bad"));
        const int warning = text.indexOf(QStringLiteral("[WARN] Exchange Module: ") + QString::fromUtf8(c.line));
        EXPECT_GE(processing, 0) << qPrintable(text);
        EXPECT_GT(warning, processing) << qPrintable(text);
        EXPECT_EQ(text.count(QStringLiteral("[WARN]")), 1) << qPrintable(text);
    }
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 1);
    EXPECT_EQ(statuses(QStringLiteral("1.1")), QStringList({ QStringLiteral("SCHEDULED") }));
}

TEST_P(MwlMessageHandlerTest, StatusOrdersChangeEveryStepOfTheAccessionNumber)
{
    const QByteArray twoSteps = stepXml(QStringLiteral("CT"), QStringLiteral("A"), QStringLiteral("d"))
        + stepXml(QStringLiteral("MR"), QStringLiteral("B"), QStringLiteral("e"));
    ASSERT_TRUE(handle(insertOrder(QStringLiteral("2.1"), QStringLiteral("SHARED"), twoSteps)).success);
    ASSERT_TRUE(handle(insertOrder(QStringLiteral("2.2"), QStringLiteral("SHARED"), twoSteps)).success);
    ASSERT_TRUE(handle(insertOrder(QStringLiteral("2.3"), QStringLiteral("OTHER"), twoSteps)).success);
    // A completed step is canceled too.
    const int completed = steps(QStringLiteral("2.1")).at(0).id;
    ASSERT_TRUE(MWLDAO::setStepStatus(completed, QStringLiteral("COMPLETED")));

    const QStringList scheduled = repeated(2, "SCHEDULED");
    ASSERT_TRUE(handle(statusOrder("mwl-canceled", QStringLiteral("SHARED"))).success);
    EXPECT_EQ(statuses(QStringLiteral("2.1")), repeated(2, "CANCELED"));
    EXPECT_EQ(statuses(QStringLiteral("2.2")), repeated(2, "CANCELED"));
    EXPECT_EQ(statuses(QStringLiteral("2.3")), scheduled);

    // The "mwl-missed" element may sit anywhere in the document.
    ASSERT_TRUE(handle("<ris><orders>" + statusOrder("mwl-missed", QStringLiteral("OTHER")) + "</orders></ris>").success);
    EXPECT_EQ(statuses(QStringLiteral("2.3")), repeated(2, "MISSED"));
    EXPECT_EQ(statuses(QStringLiteral("2.1")), repeated(2, "CANCELED"));

    // An unknown accession number changes nothing and succeeds.
    ASSERT_TRUE(handle(statusOrder("mwl-missed", QStringLiteral("NOBODY"))).success);
    ASSERT_TRUE(handle(statusOrder("mwl-canceled", QStringLiteral("NOBODY"))).success);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 6);
    EXPECT_EQ(statuses(QStringLiteral("2.3")), repeated(2, "MISSED"));
}

TEST_P(MwlMessageHandlerTest, AnOrderDeliveredAgainIsStoredOnce)
{
    const QByteArray step = stepXml(QStringLiteral("CT"), QStringLiteral("A"), QStringLiteral("d"));
    const QByteArray order = insertOrder(QStringLiteral("3.1"), QStringLiteral("ACC-3"), step);
    ASSERT_TRUE(handle(order).success);
    {
        LogCapture log(LogLevel::Debug);
        const Amqp::MessageHandlerResult again = handle(order);
        EXPECT_TRUE(again.success); // acknowledged, so it leaves the queue
        EXPECT_TRUE(log.text().contains(QStringLiteral("[WARN] Exchange Module: MWLInsertCommand: the order for study "
                                                       "UID 3.1 and accession number ACC-3 is already stored")))
            << qPrintable(log.text());
    }
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 1);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 1);

    // ":SERVER" orders each get a new study UID, so each is stored.
    const QByteArray server = insertOrder(QStringLiteral(":SERVER"), QStringLiteral("ACC-3"), step);
    ASSERT_TRUE(handle(server).success);
    ASSERT_TRUE(handle(server).success);
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 3);
}

TEST_P(MwlMessageHandlerTest, OrdersThatCannotMakeAWorklistItemOrShareAStudyUidAreRefused)
{
    const QByteArray step = stepXml(QStringLiteral("CT"), QStringLiteral("A"), QStringLiteral("d"));
    ASSERT_TRUE(handle(insertOrder(QStringLiteral("7.1"), QStringLiteral("ACC-7"), step)).success);
    QByteArray noStartDate = step;
    noStartDate.replace("<start_date>20250314</start_date>", "");
    QByteArray badStartDate = step;
    badStartDate.replace("<start_date>20250314</start_date>", "<start_date>2025-03-14</start_date>");
    const struct
    {
        const char *what;
        QByteArray body;
        const char *accession;
        const char *reason;
    } cases[] = {
        // Two patients under one study UID would share one worklist procedure.
        { "a study UID in use", insertOrder("7.1", "ACC-8", step), "ACC-8",
          "study UID 7.1 belongs to another worklist procedure" },
        { "no patient ID", insertOrder("7.2", "ACC-9", step).replace("<pid>PID-7</pid>", ""), "ACC-9",
          "patientId: missing" },
        { "no patient name", insertOrder("7.3", "ACC-10", step).replace("<patient_name>M\xc3\xbcller^J\xc3\xb6rg</patient_name>", ""),
          "ACC-10", "patientName: missing" },
        { "no step", insertOrder("7.4", "ACC-11", QByteArray()), "ACC-11", "step: no step" },
        { "no modality", insertOrder("7.5", "ACC-12", QByteArray(step).replace("<modality>CT</modality>", "")),
          "ACC-12", "modality: missing" },
        { "no start date", insertOrder("7.6", "ACC-13", noStartDate), "ACC-13", "startDate: missing" },
        { "a start date that is none", insertOrder("7.7", "ACC-14", badStartDate), "ACC-14",
          "startDate: not a date (YYYYMMDD)" },
        { "no study UID", insertOrder("", "ACC-15", step), "ACC-15", "studyUid: missing" },
        { "a pregnancy status out of range", insertOrder("7.9", "ACC-16", step, "1", "7"), "ACC-16",
          "pregnancyStatus: not 0 to 4" },
        // Values a worklist item cannot carry as the modalities read it.
        { "an accession number too long", insertOrder("7.10", "ACC-0123456789ABC", step), "ACC-0123456789ABC",
          "accessionNumber: longer than 16 characters" },
        { "a sex that is none of M, F, O",
          insertOrder("7.11", "ACC-17", step).replace("<patient_sex>M</patient_sex>", "<patient_sex>male</patient_sex>"),
          "ACC-17", "patientSex: not M, F or O" },
        { "a weight that is no number",
          insertOrder("7.12", "ACC-18", step).replace("<patient_weight>81.5</patient_weight>",
                                                      "<patient_weight>81,5</patient_weight>"),
          "ACC-18", "weight: not a number" },
        { "a wildcard in the patient ID", insertOrder("7.13", "ACC-19", step).replace("<pid>PID-7</pid>", "<pid>PID-*</pid>"),
          "ACC-19", "patientId: wildcard characters (* or ?)" },
        { "two modalities in a step",
          insertOrder("7.14", "ACC-20", QByteArray(step).replace("<modality>CT</modality>", "<modality>CT\\MR</modality>")),
          "ACC-20", "modality: one value only (no backslash)" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(LogLevel::Debug);
        const Amqp::MessageHandlerResult result = handle(c.body);
        EXPECT_FALSE(result.success);
        EXPECT_FALSE(result.retryLater);
        EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR] Exchange Module: MWLInsertCommand: the order with "
                                                       "accession number %1 is refused: %2")
                                            .arg(QLatin1String(c.accession), QString::fromUtf8(c.reason))))
            << qPrintable(log.text());
    }
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 1);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 1);
}

TEST_P(MwlMessageHandlerTest, StoreFailuresAreToldApart)
{
    // A value no column can hold in the second step: nothing of the order
    // is stored, and retrying would not help.
    const QByteArray refused = insertOrder(
        QStringLiteral("4.1"), QStringLiteral("ACC-5"),
        stepXml(QStringLiteral("CT"), QStringLiteral("A"), QStringLiteral("d"))
            + stepXml(QString(40, QLatin1Char('M')), QStringLiteral("B"), QStringLiteral("e")));
    const Amqp::MessageHandlerResult dropped = handle(refused);
    EXPECT_FALSE(dropped.success);
    EXPECT_FALSE(dropped.retryLater);
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 0);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 0);

    // A value the database itself refuses (a rule of the site's): dropped too.
    ASSERT_TRUE(exec(QStringLiteral("ALTER TABLE DICOM_REQUESTED_PROC ADD CONSTRAINT SITE_ACCESSION_FORM CHECK "
                                    "(ACCESSION_NUMBER NOT LIKE 'X%')")));
    {
        LogCapture log(LogLevel::Debug);
        const Amqp::MessageHandlerResult refusedByDatabase
            = handle(insertOrder(QStringLiteral("4.3"), QStringLiteral("X-7"),
                                 stepXml(QStringLiteral("CT"), QStringLiteral("A"), QStringLiteral("d"))));
        EXPECT_FALSE(refusedByDatabase.success);
        EXPECT_FALSE(refusedByDatabase.retryLater);
        EXPECT_TRUE(log.text().contains(QStringLiteral("MWL order with delivery tag %1 was refused by the database and "
                                                       "is dropped (%2: ")
                                            .arg(kTag)
                                            .arg(isPostgreSql() ? QStringLiteral("23514") : QStringLiteral("4025"))))
            << qPrintable(log.text());
        EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 0);
    }

    // A database out of reach: the order and a status order are to be retried.
    useRefusingPool();
    LogCapture log(LogLevel::Debug);
    const Amqp::MessageHandlerResult insert
        = handle(insertOrder(QStringLiteral("4.2"), QStringLiteral("ACC-6"),
                             stepXml(QStringLiteral("CT"), QStringLiteral("A"), QStringLiteral("d"))));
    EXPECT_FALSE(insert.success);
    EXPECT_TRUE(insert.retryLater);
    const Amqp::MessageHandlerResult status = handle(statusOrder("mwl-canceled", QStringLiteral("ACC-6")));
    EXPECT_FALSE(status.success);
    EXPECT_TRUE(status.retryLater);
    EXPECT_TRUE(log.text().contains(QStringLiteral("could not be stored: its connection to the database failed")))
        << qPrintable(log.text());
    // A malformed order stays refused for good.
    EXPECT_FALSE(handle(statusOrder("mwl-canceled", QString())).retryLater);
}

// An order that meets a connection the database dropped (a restart, an
// idle timeout) while the database answers again is stored or retried
// later, never dropped as refused.
TEST_P(MwlMessageHandlerTest, AnOrderThatMeetsALostConnectionIsNotDropped)
{
    const QByteArray first = insertOrder(QStringLiteral("6.1"), QStringLiteral("ACC-61"),
                                         stepXml(QStringLiteral("CT"), QStringLiteral("A"), QStringLiteral("d")));
    ASSERT_TRUE(handle(first).success);
    ASSERT_NO_FATAL_FAILURE(endThePoolsSessions());
    LogCapture log(LogLevel::Debug);
    const Amqp::MessageHandlerResult insert
        = handle(insertOrder(QStringLiteral("6.2"), QStringLiteral("ACC-62"),
                             stepXml(QStringLiteral("MR"), QStringLiteral("B"), QStringLiteral("e"))));
    EXPECT_TRUE(insert.success || insert.retryLater) << qPrintable(log.text());
    if (!insert.success) {
        EXPECT_TRUE(handle(insertOrder(QStringLiteral("6.2"), QStringLiteral("ACC-62"),
                                       stepXml(QStringLiteral("MR"), QStringLiteral("B"), QStringLiteral("e"))))
                        .success);
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC WHERE ACCESSION_NUMBER = 'ACC-62'"))
                  .toInt(),
              1);

    ASSERT_NO_FATAL_FAILURE(endThePoolsSessions());
    const Amqp::MessageHandlerResult status = handle(statusOrder("mwl-canceled", QStringLiteral("ACC-62")));
    EXPECT_TRUE(status.success || status.retryLater) << qPrintable(log.text());
    EXPECT_FALSE(log.text().contains(QStringLiteral("refused by the database"))) << qPrintable(log.text());
}

// A cause that passes, brought about on the store's own database session
// (the pool's only connection of this thread) while the test's session holds
// the procedures' table where the case needs it: the insert order and the
// status order are given back to be retried, the WARN line names the cause
// with the database's code, and once the cause has passed both are carried
// out, each once.
TEST_P(MwlMessageHandlerTest, OrdersThatMeetAPassingCauseAreRetriedNotDropped)
{
    const struct
    {
        const char *what;
        const char *postgreSqlSession;
        const char *mariaDbSession;
        bool tableLocked;
        const char *cause;
        const char *postgreSqlCode;
        const char *mariaDbCode;
    } cases[] = {
        { "lock timeout", "SET lock_timeout = '300ms'",
          "SET SESSION innodb_lock_wait_timeout = 1, lock_wait_timeout = 1", true,
          "a lock it needs was not had in time", "55P03", "1205" },
        { "statement timeout", "SET statement_timeout = '300ms'", "SET SESSION max_statement_time = 0.3", true,
          "the database cancelled its statement (a timeout)", "57014", "1969" },
        { "read-only session", "SET default_transaction_read_only = on", "SET SESSION TRANSACTION READ ONLY", false,
          "the database takes no writes (read-only)", "25006", "1792" },
    };
    // A session reopened under the test (without the case's setting) never
    // waits for the test's lock for good.
    if (isPostgreSql()) {
        ASSERT_TRUE(exec(QStringLiteral("ALTER DATABASE \"%1\" SET lock_timeout = '5s'").arg(db->name())));
    }
    const QByteArray scheduled = insertOrder(QStringLiteral("9.1"), QStringLiteral("ACC-91"),
                                             stepXml(QStringLiteral("CT"), QStringLiteral("A"), QStringLiteral("d")));
    ASSERT_TRUE(handle(scheduled).success);
    int number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString accession = QStringLiteral("ACC-P%1").arg(++number);
        const QByteArray order = insertOrder(QStringLiteral("9.2.%1").arg(number), accession,
                                             stepXml(QStringLiteral("MR"), QStringLiteral("B"), QStringLiteral("e")));
        const QByteArray cancel = statusOrder(number % 2 ? "mwl-canceled" : "mwl-missed", QStringLiteral("ACC-91"));
        {
            // A pool of its own, so that the store takes the session set here.
            DatabaseConnectionPool sessionPool(poolSettings(db->password()), QStringLiteral("passing_%1_").arg(number));
            DatabaseConnectionPool::setInstance(&sessionPool);
            {
                SqlConnection session; // not prepared: PostgreSQL prepares no SET
                ASSERT_TRUE(
                    session.query().exec(QLatin1String(isPostgreSql() ? c.postgreSqlSession : c.mariaDbSession)))
                    << qPrintable(session.query().lastError().text());
            }
            const QStringList before = statuses(QStringLiteral("9.1"));
            QSqlDatabase own = db->connection();
            if (c.tableLocked) {
                ASSERT_TRUE(isPostgreSql() ? own.transaction()
                                    && exec(QStringLiteral("LOCK TABLE DICOM_REQUESTED_PROC IN ACCESS "
                                                           "EXCLUSIVE MODE"))
                                           : exec(QStringLiteral("LOCK TABLES DICOM_REQUESTED_PROC WRITE")));
            }
            LogCapture log(LogLevel::Debug);
            const Amqp::MessageHandlerResult insert = handle(order);
            const Amqp::MessageHandlerResult status = handle(cancel);
            if (c.tableLocked) {
                EXPECT_TRUE(isPostgreSql() ? own.commit() : exec(QStringLiteral("UNLOCK TABLES")));
            }
            DatabaseConnectionPool::setInstance(pool.get());
            EXPECT_FALSE(insert.success);
            EXPECT_TRUE(insert.retryLater);
            EXPECT_FALSE(status.success);
            EXPECT_TRUE(status.retryLater);
            const QString line
                = QStringLiteral("[WARN] Exchange Module: MWL order with delivery tag %1 could not be "
                                 "stored: %2 (%3: ")
                      .arg(kTag)
                      .arg(QLatin1String(c.cause), QLatin1String(isPostgreSql() ? c.postgreSqlCode : c.mariaDbCode));
            EXPECT_EQ(log.count(line), 2) << qPrintable(log.text());
            EXPECT_FALSE(log.text().contains(QStringLiteral("refused by the database"))) << qPrintable(log.text());
            EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC WHERE ACCESSION_NUMBER = ?"),
                             { accession })
                          .toInt(),
                      0);
            EXPECT_EQ(statuses(QStringLiteral("9.1")), before);
        }
        // Delivered again once the cause has passed.
        EXPECT_TRUE(handle(order).success);
        EXPECT_TRUE(handle(cancel).success);
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC WHERE ACCESSION_NUMBER = ?"),
                         { accession })
                      .toInt(),
                  1);
        EXPECT_EQ(statuses(QStringLiteral("9.1")), QStringList({ number % 2 ? "CANCELED" : "MISSED" }));
    }
}

INSTANTIATE_ON_BOTH_SERVERS(MwlMessageHandlerTest);
