// Worklist orders from the RIS through the running server: the tests' pika
// client publishes XML orders to "Quarvela.RIS" in a virtual host of the
// test's own; the server consumes "Quarvela.MWL" and stores into real
// PostgreSQL or MariaDB, read back here through the worklist store.

#include "database/MWLDAO.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/database/PrivateServer.h"
#include "tests/ris_orders/RisOrdersTestSupport.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"
#include "tests/worklist/WorklistReadBack.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <memory>

using namespace RisTest;
using WorklistReadBack::statuses;
using WorklistReadBack::steps;
using TestSupport::ServerProcess;
using TestSupport::TestDatabase;

namespace {

// Each test gets its own broker virtual host, database and server process; the parameter is the Qt
// SQL driver name. A test publishes XML through the broker helper, the server consumes and stores
// it, and the test process reads the rows back through its own pool or by direct SQL.
class RisOrdersTest : public ::testing::TestWithParam<QString>
{
protected:
    // The order matters: the pool takes its settings from the database, and the server is
    // configured from the database and the broker. After a fatal failure here GoogleTest skips the
    // test body but still runs TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(broker.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        pool = std::make_unique<ScopedPool>(DatabaseTest::settingsOf(*database, 4));
        server.start(database->configurationSection());
    }

    // The server is ended first, so that it no longer uses the database or the queue when they are
    // removed. Resetting the pool clears the shared instance while the database object still
    // exists; on an empty pointer, after a failed SetUp, the reset does nothing.
    void TearDown() override
    {
        server.server.terminate();
        pool.reset();
    }

    // A failed search is recorded as a test failure, so a caller that expects an empty result
    // cannot pass on a broken query.
    QVector<ScheduledProceduresWorklist> procedures(const QString &accession)
    {
        SearchFilter filter;
        filter.insert(EntityField::WorklistAccessionNumber, accession);
        QVector<ScheduledProceduresWorklist> found;
        EXPECT_TRUE(MWLDAO::searchProcedures(filter, &found, nullptr, 100, 0, QString(), true));
        return found;
    }

    // Counts the procedures of all orders, which shows whether anything extra was stored. A failed
    // query gives -1, which matches no expected count.
    int procedureRows()
    {
        QSqlQuery query(database->connection());
        query.exec(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC"));
        return query.next() ? query.value(0).toInt() : -1;
    }


    // Polls until at least count procedures carry the accession number; a failed query counts as
    // not stored yet. Because of the >= this does not rule out duplicates, which the tests check
    // on their own.
    bool waitStored(const QString &accession, int count = 1)
    {
        return waitFor([&] {
            QSqlQuery query(database->connection());
            query.prepare(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC WHERE ACCESSION_NUMBER = ?"));
            query.addBindValue(accession);
            return query.exec() && query.next() && query.value(0).toInt() >= count;
        });
    }

    // Members are destroyed in reverse order: server, pool, database, broker. The server is built
    // from broker, so broker must stay declared before it.
    RisBroker broker;
    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<ScopedPool> pool;
    RisOrdersServer server { broker };
};

} // namespace

// One order with two steps must become one procedure with two steps. The text outside ASCII has to
// survive the way through XML, queue and database unchanged.
TEST_P(RisOrdersTest, AnInsertOrderIsStoredAsSentAndAcknowledged)
{
    broker.publish(order(QStringLiteral("1.2.826.0.1.77.1"), QStringLiteral("ACC-77"),
                         step("CT", "CT_EAST", QStringLiteral("Thorax nativ"))
                             + step("MR", "MR_WEST", QStringLiteral("Kopf mit Kontrastmittel — spät"))),
                   QStringLiteral("hash-of-order-1"));
    // The row shows that the order was stored; the drained queue then shows that its message was
    // acknowledged and not left outstanding.
    ASSERT_TRUE(waitStored(QStringLiteral("ACC-77"))) << qPrintable(server.output());
    ASSERT_TRUE(server.waitDrained()) << qPrintable(server.output());

    const QVector<ScheduledProceduresWorklist> found = procedures(QStringLiteral("ACC-77"));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.at(0).studyUid, QStringLiteral("1.2.826.0.1.77.1"));
    EXPECT_EQ(found.at(0).patientName, QStringLiteral("Ström^Åsa"));
    EXPECT_EQ(found.at(0).patientId, 77);
    EXPECT_EQ(found.at(0).pregnancyStatus, 2);
    EXPECT_EQ(found.at(0).procDescription, QStringLiteral("Röntgen Thorax"));
    const QVector<ScheduledProcedureStep> stored = steps(QStringLiteral("1.2.826.0.1.77.1"));
    ASSERT_EQ(stored.size(), 2);
    // The steps may come back in either order, so the modality picks the check: CT compares the
    // station, the other step its description.
    for (const ScheduledProcedureStep &s : stored) {
        EXPECT_EQ(s.status, QStringLiteral("SCHEDULED"));
        EXPECT_EQ(s.physicianName, QStringLiteral("Dvořák^Antonín"));
        EXPECT_EQ(s.startDate, QStringLiteral("20250601"));
        EXPECT_EQ(s.startTime, QStringLiteral("101500"));
        if (s.modality == QStringLiteral("CT"))
            EXPECT_EQ(s.stationAeTitle, QStringLiteral("CT_EAST"));
        else
            EXPECT_EQ(s.stepDescription, QStringLiteral("Kopf mit Kontrastmittel — spät"));
    }
    const QString output = server.output();
    EXPECT_TRUE(output.contains(QStringLiteral("Exchange Module: Processing message with delivery tag ")));
    EXPECT_TRUE(output.contains(QStringLiteral(" and hash hash-of-order-1"))) << qPrintable(output);
    EXPECT_TRUE(output.contains(QStringLiteral(" handled successfully"))) << qPrintable(output);
}

// Eight bad bodies lie between two good orders in one queue, so GOOD-2 can be stored only if the
// consumer survives the bodies in front of it.
TEST_P(RisOrdersTest, MalformedOrdersAreDroppedAndTheOrdersBehindThemStored)
{
    const struct
    {
        // The replace calls rely on the exact text that order() writes; if that text changes, they
        // replace nothing. Both orders also lack steps, yet the expected lines name the field, so
        // the fields must be checked before the steps.
        QByteArray body;
        const char *line;
    } malformed[] = {
        { QByteArray(), "MwlMessageHandler: xml body is empty" },
        { "<mwl><procedure>", "MwlMessageHandler: parsing xml failed. Error: " },
        { "<orders/>", "Unknown MWL command" },
        { "<mwl><patient_id>1</patient_id></mwl>", "MWLInsertCommand: incorrect xml INSERT MWL command" },
        { order(QStringLiteral("9.1"), QStringLiteral("BAD-1")).replace("<patient_id>77</patient_id>", ""),
          "MWLInsertCommand: can not get patientID" },
        { order(QStringLiteral("9.2"), QStringLiteral("BAD-2")).replace("<pregnancy_status>2<", "<pregnancy_status>x<"),
          "MWLInsertCommand: can not get pregnancyStatus" },
        { "<mwl-missed/>", "MWLChangeStatusToMissedCommand: xml format is wrong" },
        { statusOrder("mwl-canceled", ""), "MWLChangeStatusToCancelCommand: failed to get AccessionNumber" },
    };
    broker.publish(order(QStringLiteral("8.1"), QStringLiteral("GOOD-1"), step("CT", "A", QStringLiteral("d"))));
    for (const auto &m : malformed)
        broker.publish(m.body, QStringLiteral("malformed"));
    broker.publish(order(QStringLiteral("8.2"), QStringLiteral("GOOD-2"), step("CT", "A", QStringLiteral("d"))));

    ASSERT_TRUE(waitStored(QStringLiteral("GOOD-2"))) << qPrintable(server.output());
    ASSERT_TRUE(server.waitDrained()) << qPrintable(server.output());
    EXPECT_EQ(procedures(QStringLiteral("GOOD-1")).size(), 1);
    EXPECT_EQ(procedureRows(), 2); // nothing of the malformed ones
    ASSERT_TRUE(waitFor([&] { return server.output().count(QStringLiteral("rejected: its handler failed")) == 8; }))
        << qPrintable(server.output());
    const QString output = server.output();
    for (const auto &m : malformed)
        EXPECT_TRUE(output.contains(QStringLiteral("[WARN] Exchange Module: ") + QString::fromUtf8(m.line))) << m.line;
    // One line for each of the eight messages; a second delivery would log the hash again and
    // raise the count.
    EXPECT_EQ(output.count(QStringLiteral(" and hash malformed")), 8);
    EXPECT_FALSE(output.contains(QStringLiteral("goes back to the queue"))); // dropped, not requeued
}

// The inserts must be consumed before the status orders are sent, since those find their steps by
// accession number. Two studies share SHARED, so one cancel order has to reach both.
TEST_P(RisOrdersTest, OrderFormsAndStatusOrders)
{
    // With :SERVER as study UID the server has to generate one, which is read back below by
    // accession number.
    broker.publish(order(QStringLiteral(":SERVER"), QStringLiteral("SRV-1"), step("US", "A", QStringLiteral("d"))));
    broker.publish("<ris><batch><mwl><procedure><patient_id>5</patient_id><pid>PAT-5</pid>"
                   "<patient_name>Batch^Five</patient_name><pregnancy_status>0</pregnancy_status>"
                   "<study_uid>7.7.1</study_uid><accession_number>SHARED</accession_number>"
                   + step("CT", "A", QStringLiteral("eins")) + step("MR", "B", QStringLiteral("zwei"))
                   + "</procedure></mwl></batch></ris>");
    broker.publish(order(QStringLiteral("7.7.2"), QStringLiteral("SHARED"), step("DX", "C", QStringLiteral("drei"))));
    // An order without a step makes no worklist item: refused, nothing stored.
    broker.publish(order(QStringLiteral("7.7.3"), QStringLiteral("NO-STEPS")));
    broker.publish(order(QStringLiteral("7.7.4"), QStringLiteral("MISS-ME"), step("CR", "D", QStringLiteral("vier"))));
    // Five orders are published but four rows expected: SRV-1, two under SHARED, and MISS-ME.
    // NO-STEPS adds none.
    ASSERT_TRUE(waitFor([&] { return procedureRows() == 4; })) << qPrintable(server.output());
    ASSERT_TRUE(server.waitDrained());
    EXPECT_TRUE(server.output().contains(
        QStringLiteral("[ERROR] Exchange Module: MWLInsertCommand: the order with accession number NO-STEPS is refused")))
        << qPrintable(server.output());

    const QVector<ScheduledProceduresWorklist> generated = procedures(QStringLiteral("SRV-1"));
    ASSERT_EQ(generated.size(), 1);
    EXPECT_TRUE(generated.at(0).studyUid.startsWith(QStringLiteral("1.2.276.0.7230010.3.1.2.")))
        << qPrintable(generated.at(0).studyUid);
    EXPECT_EQ(statuses(QStringLiteral("7.7.1")), QStringList({ "SCHEDULED", "SCHEDULED" }));
    EXPECT_TRUE(procedures(QStringLiteral("NO-STEPS")).isEmpty());

    // Status orders, published after the inserts were consumed.
    broker.publish(statusOrder("mwl-canceled", "SHARED"));
    broker.publish(statusOrder("mwl-missed", "MISS-ME"));
    broker.publish(statusOrder("mwl-missed", "NOBODY"));
    ASSERT_TRUE(waitFor([&] { return statuses(QStringLiteral("7.7.4")) == QStringList({ "MISSED" }); }));
    // Seven is the four stored orders plus three status orders. NOBODY matches no order and still
    // counts as handled, while the refused NO-STEPS does not.
    ASSERT_TRUE(waitFor([&] { return server.output().count(QStringLiteral(" handled successfully")) == 7; }))
        << qPrintable(server.output());
    ASSERT_TRUE(server.waitDrained());
    EXPECT_EQ(statuses(QStringLiteral("7.7.1")), QStringList({ "CANCELED", "CANCELED" }));
    EXPECT_EQ(statuses(QStringLiteral("7.7.2")), QStringList({ "CANCELED" }));
    EXPECT_EQ(statuses(generated.at(0).studyUid), QStringList({ "SCHEDULED" }));
    // Canceled steps leave the worklist: only scheduled procedures are offered.
    SearchFilter scheduled;
    scheduled.insert(EntityField::StepStatus, QStringLiteral("SCHEDULED"));
    QVector<ScheduledProceduresWorklist> offered;
    ASSERT_TRUE(MWLDAO::searchSteps(scheduled, &offered, nullptr, 100, 0, QString(), true));
    QStringList offeredUids;
    for (const ScheduledProceduresWorklist &p : offered)
        offeredUids << p.studyUid;
    EXPECT_FALSE(offeredUids.contains(QStringLiteral("7.7.1")));
    EXPECT_FALSE(offeredUids.contains(QStringLiteral("7.7.2")));
    EXPECT_TRUE(offeredUids.contains(generated.at(0).studyUid));
}

// The second copy is sent after the first is stored, so it meets an existing row. AFTER is queued
// behind that copy and serves as a marker: once it is stored and the queue is drained, the copy
// has been dealt with.
TEST_P(RisOrdersTest, AnOrderPublishedTwiceIsStoredOnce)
{
    const QByteArray twice = order(QStringLiteral("6.6.6"), QStringLiteral("TWICE"), step("CT", "A", QStringLiteral("d")));
    broker.publish(twice, QStringLiteral("same-hash"));
    ASSERT_TRUE(waitStored(QStringLiteral("TWICE")));
    broker.publish(twice, QStringLiteral("same-hash"));
    broker.publish(order(QStringLiteral("6.6.7"), QStringLiteral("AFTER"), step("MR", "B", QStringLiteral("e"))));
    ASSERT_TRUE(waitStored(QStringLiteral("AFTER")));
    ASSERT_TRUE(server.waitDrained());
    EXPECT_EQ(procedures(QStringLiteral("TWICE")).size(), 1);
    EXPECT_EQ(steps(QStringLiteral("6.6.6")).size(), 1);
    EXPECT_TRUE(server.output().contains(QStringLiteral("is already stored (delivered again); not stored twice")))
        << qPrintable(server.output());
}

INSTANTIATE_TEST_SUITE_P(Servers, RisOrdersTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

// The database goes away while the server runs: an order that comes then
// waits in the queue and is stored once when the database is back.
TEST(RisOrdersOutageTest, AnOrderWaitsInTheQueueWhileTheDatabaseIsDown)
{
    RisBroker broker;
    ASSERT_TRUE(broker.isValid());
    // The test stops and restarts its database server, so it needs a private one that no other
    // test depends on.
    DatabaseTest::PrivateServer postgres(QStringLiteral("QPSQL"));
    ASSERT_TRUE(postgres.setUp()) << qPrintable(postgres.error());
    {
        // The inner scope makes the RIS server and then the scratch database go away before
        // postgres, on which both depend.
        DatabaseTest::ScratchDatabase database(QStringLiteral("QPSQL"), postgres.login(), true);
        ASSERT_TRUE(database.isReady()) << qPrintable(database.error());
        RisOrdersServer server(broker);
        server.start(database.configurationSection(4));
        // An ASSERT inside start() returns from start() alone, so its failure has to be looked up
        // here to end the test.
        if (::testing::Test::HasFatalFailure())
            return;
        broker.publish(order(QStringLiteral("5.5.1"), QStringLiteral("BEFORE"), step("CT", "A", QStringLiteral("d"))));
        ASSERT_TRUE(waitFor([&] { return database.scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC")).toInt() == 1; }))
            << qPrintable(server.output());
        // BEFORE must be acknowledged before the outage; otherwise it could come back to the queue
        // and spoil the count of one waiting message below.
        ASSERT_TRUE(server.waitDrained());

        ASSERT_TRUE(postgres.stop()) << qPrintable(postgres.error());
        broker.publish(order(QStringLiteral("5.5.2"), QStringLiteral("DURING"), step("MR", "B", QStringLiteral("e"))));
        // Two or more returns show that the server keeps retrying the order and does not give up
        // after the first failure.
        ASSERT_TRUE(waitFor([&] { return server.output().count(QStringLiteral("goes back to the queue")) >= 2; }))
            << qPrintable(server.output());
        // The order keeps moving between the queue and the consumer, so either count may hold it
        // at this moment; the sum must be 1. A failed query would give -2.
        const QPair<int, int> waiting = broker.queueCounts();
        EXPECT_EQ(waiting.first + waiting.second, 1); // still there, not dropped
        EXPECT_FALSE(server.output().contains(QStringLiteral("rejected: its handler failed")));

        ASSERT_TRUE(postgres.start()) << qPrintable(postgres.error());
        ASSERT_TRUE(server.waitDrained()) << qPrintable(server.output());
        EXPECT_EQ(database.scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC WHERE ACCESSION_NUMBER = "
                                                 "'DURING'"))
                      .toInt(),
                  1);
        // One step from BEFORE and one from DURING make 2; the repeated attempts during the outage
        // must not have left extra steps.
        EXPECT_EQ(database.scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_SCHEDULED_PROC_STEP")).toInt(), 2);
        server.server.terminate();
    }
}
