// Worklist orders from the RIS while the database fails them for a cause
// that passes, as a database administrator's settings and a busy database
// bring it about: the running server gives each order back to the queue and
// stores it once the cause has passed, exactly once. Only an order whose
// values the database refuses is dropped.
//
// PostgreSQL: a fresh database on the shared test server, its sessions set up
// per database (ALTER DATABASE ... SET), which leaves the server's role alone.
// MariaDB: a server instance of the test's own, where the global settings
// (lock wait timeouts, read_only) may be changed; the server under test logs
// in as a user without administration rights, to which read_only applies.

#include "tests/database/DatabaseTestSupport.h"
#include "tests/database/PrivateServer.h"
#include "tests/ris_orders/RisOrdersTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <iostream>
#include <memory>
#include <tuple>

using namespace RisTest;

namespace {

enum class Situation {
    TableLockTimeout, // the procedures' table locked for maintenance, the server's sessions with a lock timeout
    ReadOnlyDatabase, // the database takes no writes for a while
    Deadlock, // the server's status change is chosen as a deadlock victim
    OneOrderHeld, // one order's rows locked for long: the orders behind it go on
    RefusedValue, // an order with a value the database refuses: dropped
};

const char *nameOf(Situation situation)
{
    switch (situation) {
    case Situation::TableLockTimeout:
        return "TableLockTimeout";
    case Situation::ReadOnlyDatabase:
        return "ReadOnlyDatabase";
    case Situation::Deadlock:
        return "Deadlock";
    case Situation::OneOrderHeld:
        return "OneOrderHeld";
    case Situation::RefusedValue:
        break;
    }
    return "RefusedValue";
}

using Parameter = std::tuple<QString, Situation>;

const QString kServerUser = QStringLiteral("pacs_ris_server");
const QString kServerPassword = QStringLiteral("pacs_ris_server_pw");

class RisOrderFailuresTest : public ::testing::TestWithParam<Parameter>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.isValid());
        if (mariaDb()) {
            privateServer = std::make_unique<DatabaseTest::PrivateServer>(driver());
            ASSERT_TRUE(privateServer->setUp()) << qPrintable(privateServer->error());
            database = std::make_unique<DatabaseTest::ScratchDatabase>(driver(), privateServer->login(), true);
        } else {
            database = std::make_unique<DatabaseTest::ScratchDatabase>(driver());
        }
        ASSERT_TRUE(database->isReady()) << qPrintable(database->error());
        if (mariaDb()) {
            // The test's transactions read what others committed, as the server's do.
            ASSERT_TRUE(exec(QStringLiteral("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED")));
            ASSERT_TRUE(privateServer->administer(QStringLiteral("CREATE USER '%1'@'127.0.0.1' IDENTIFIED BY '%2';"
                                                                 "GRANT ALL PRIVILEGES ON `%3`.* TO '%1'@'127.0.0.1';")
                                                      .arg(kServerUser, kServerPassword, database->name())))
                << qPrintable(privateServer->error());
        }
    }

    void TearDown() override
    {
        server.server.terminate();
        database.reset();
        privateServer.reset();
    }

    QString driver() const { return std::get<0>(GetParam()); }
    bool mariaDb() const { return DatabaseTest::isMariaDb(driver()); }
    Situation situation() const { return std::get<1>(GetParam()); }

    QString serverDatabaseSection() const
    {
        if (!mariaDb())
            return database->configurationSection(4);
        return QStringLiteral("[database]\ndriver=QMYSQL\naddress=127.0.0.1\nport=%1\nname=%2\nuser=%3\npass=%4\n"
                              "max_connections_number=4\n")
            .arg(privateServer->login().port)
            .arg(database->name(), kServerUser, kServerPassword);
    }

    // The server's sessions wait at most a second for a lock: set before the
    // server opens them.
    void shortenLockWaits()
    {
        if (mariaDb())
            ASSERT_TRUE(privateServer->administer(
                QStringLiteral("SET GLOBAL lock_wait_timeout = 1; SET GLOBAL innodb_lock_wait_timeout = 1;")));
        else
            ASSERT_TRUE(exec(QStringLiteral("ALTER DATABASE \"%1\" SET lock_timeout = '1s'").arg(database->name())));
    }

    bool exec(const QString &statement)
    {
        QString error;
        const bool ok = database->exec(statement, &error);
        EXPECT_TRUE(ok) << qPrintable(statement) << ": " << qPrintable(error);
        return ok;
    }

    int count(const QString &statement) { return database->scalar(statement).toInt(); }

    int stored(const char *accession)
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC WHERE ACCESSION_NUMBER = '%1'")
                         .arg(QLatin1String(accession)));
    }

    QStringList statusesOf(const char *accession)
    {
        QStringList found;
        for (int i = 0; i < 2; ++i) {
            const QString status
                = database
                      ->scalar(
                          QStringLiteral("SELECT s.STEP_STATUS FROM DICOM_SCHEDULED_PROC_STEP s JOIN "
                                         "DICOM_REQUESTED_PROC p ON p.ID = s.REQUESTED_PROC_ID WHERE "
                                         "p.ACCESSION_NUMBER = '%1' ORDER BY s.ID %2")
                              .arg(QLatin1String(accession), i == 0 ? QStringLiteral("ASC") : QStringLiteral("DESC")))
                      .toString();
            found << status;
        }
        return found;
    }

    // Ends the server's sessions on the database; its pool opens new ones.
    void endServerSessions()
    {
        ASSERT_TRUE(exec(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                                        "current_database() AND pid <> pg_backend_pid()")));
    }

    int retriedFor(const QString &cause)
    {
        return server.output().count(QStringLiteral("could not be stored: ") + cause);
    }

    // Waits until the server has given back that many orders for the cause.
    void waitRetried(const QString &cause, int times)
    {
        ASSERT_TRUE(waitFor([&] { return retriedFor(cause) >= times; }, 120000))
            << "waiting for " << times << " x " << qPrintable(cause) << "\n"
            << qPrintable(server.output());
    }

    // Until a session of the server waits for a lock (a minute at most): on
    // the shared PostgreSQL server, one that waits for the test's own session.
    bool waitForALockWait()
    {
        const QString waiting = mariaDb()
            ? QStringLiteral("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'")
            : QStringLiteral("SELECT COUNT(*) FROM pg_locks WHERE NOT granted AND pg_backend_pid() = "
                             "ANY(pg_blocking_pids(pid))");
        QElapsedTimer waited;
        waited.start();
        while (count(waiting) == 0) {
            if (waited.elapsed() > 60000)
                return false;
            // InnoDB reads its transactions again only for a look 100 ms after the last.
            QThread::msleep(150);
        }
        return true;
    }

    // The answers of the database as the server's WARN lines give them.
    void reportAnswers()
    {
        static const QRegularExpression line(QStringLiteral("MWL order with delivery tag \\d+ (.*)"));
        QStringList answers;
        for (const QString &text : server.output().split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = line.match(text);
            if (match.hasMatch() && !answers.contains(match.captured(1)))
                answers << match.captured(1);
        }
        for (const QString &answer : qAsConst(answers))
            std::cout << "[" << nameOf(situation()) << ", " << qPrintable(driver()) << "] " << qPrintable(answer)
                      << "\n";
    }

    // The end of every case: the queue is empty, and nothing was dropped but
    // what the case drops.
    void expectDrainedAndNothingDropped(int dropped = 0)
    {
        ASSERT_TRUE(server.waitDrained()) << qPrintable(server.output());
        const QString output = server.output();
        EXPECT_EQ(output.count(QStringLiteral("rejected: its handler failed")), dropped) << qPrintable(output);
        EXPECT_EQ(output.count(QStringLiteral("was refused by the database and is dropped")), dropped)
            << qPrintable(output);
        reportAnswers();
    }

    RisBroker broker;
    std::unique_ptr<DatabaseTest::PrivateServer> privateServer;
    std::unique_ptr<DatabaseTest::ScratchDatabase> database;
    RisOrdersServer server { broker };
};

const char *const kLockCause = "a lock it needs was not had in time";

} // namespace

// VACUUM FULL or ALTER TABLE holds the procedures' table: every order meets
// the lock timeout, goes back to the queue and is stored after the lock.
TEST_P(RisOrderFailuresTest, EveryOrderIsStoredOnceAfterThePassingCause)
{
    switch (situation()) {
    case Situation::TableLockTimeout: {
        ASSERT_NO_FATAL_FAILURE(shortenLockWaits());
        ASSERT_NO_FATAL_FAILURE(server.start(serverDatabaseSection()));
        broker.publish(order(QStringLiteral("3.1.0"), QStringLiteral("LT-0"), step("CT", "A", QStringLiteral("d"))));
        ASSERT_TRUE(waitFor([&] { return stored("LT-0") == 1; })) << qPrintable(server.output());
        ASSERT_TRUE(server.waitDrained());
        ASSERT_TRUE(mariaDb() ? exec(QStringLiteral("LOCK TABLES DICOM_REQUESTED_PROC WRITE"))
                              : exec(QStringLiteral("BEGIN"))
                            && exec(QStringLiteral("LOCK TABLE DICOM_REQUESTED_PROC IN ACCESS EXCLUSIVE MODE")));
        for (const char *accession : { "LT-1", "LT-2", "LT-3" })
            broker.publish(order(QStringLiteral("3.1.") + QLatin1String(accession + 3), QLatin1String(accession),
                                 step("MR", "B", QStringLiteral("e"))));
        broker.publish(statusOrder("mwl-missed", "LT-0"));
        // Each of the four met the lock and went back to the queue.
        ASSERT_NO_FATAL_FAILURE(waitRetried(QLatin1String(kLockCause), 4));
        const QPair<int, int> waiting = broker.queueCounts();
        EXPECT_EQ(waiting.first + waiting.second, 4);
        ASSERT_TRUE(exec(mariaDb() ? QStringLiteral("UNLOCK TABLES") : QStringLiteral("COMMIT")));
        ASSERT_TRUE(waitFor([&] { return stored("LT-3") == 1 && statusesOf("LT-0").first() == "MISSED"; }))
            << qPrintable(server.output());
        ASSERT_NO_FATAL_FAILURE(expectDrainedAndNothingDropped());
        for (const char *accession : { "LT-0", "LT-1", "LT-2", "LT-3" })
            EXPECT_EQ(stored(accession), 1) << accession;
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM DICOM_SCHEDULED_PROC_STEP")), 4);
        break;
    }
    case Situation::ReadOnlyDatabase: {
        ASSERT_NO_FATAL_FAILURE(server.start(serverDatabaseSection()));
        broker.publish(order(QStringLiteral("3.2.0"), QStringLiteral("RO-0"), step("CT", "A", QStringLiteral("d"))));
        ASSERT_TRUE(waitFor([&] { return stored("RO-0") == 1; })) << qPrintable(server.output());
        ASSERT_TRUE(server.waitDrained());
        // A fail-over to a standby, or a database set read-only for maintenance.
        if (mariaDb()) {
            // The test's transactions read what others committed, as the server's do.
            ASSERT_TRUE(exec(QStringLiteral("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED")));
            ASSERT_TRUE(privateServer->administer(QStringLiteral("SET GLOBAL read_only = 1;")));
        } else {
            ASSERT_TRUE(exec(
                QStringLiteral("ALTER DATABASE \"%1\" SET default_transaction_read_only = on").arg(database->name())));
            ASSERT_NO_FATAL_FAILURE(endServerSessions());
        }
        for (const char *accession : { "RO-1", "RO-2", "RO-3" })
            broker.publish(order(QStringLiteral("3.2.") + QLatin1String(accession + 3), QLatin1String(accession),
                                 step("MR", "B", QStringLiteral("e"))));
        broker.publish(statusOrder("mwl-canceled", "RO-0"));
        ASSERT_NO_FATAL_FAILURE(waitRetried(QStringLiteral("the database takes no writes (read-only)"), 4));
        EXPECT_EQ(stored("RO-1") + stored("RO-2") + stored("RO-3"), 0);
        if (mariaDb()) {
            // The test's transactions read what others committed, as the server's do.
            ASSERT_TRUE(exec(QStringLiteral("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED")));
            ASSERT_TRUE(privateServer->administer(QStringLiteral("SET GLOBAL read_only = 0;")));
        } else {
            ASSERT_TRUE(exec(
                QStringLiteral("ALTER DATABASE \"%1\" RESET default_transaction_read_only").arg(database->name())));
            ASSERT_NO_FATAL_FAILURE(endServerSessions());
        }
        ASSERT_TRUE(waitFor([&] { return stored("RO-3") == 1 && statusesOf("RO-0").first() == "CANCELED"; }))
            << qPrintable(server.output());
        ASSERT_NO_FATAL_FAILURE(expectDrainedAndNothingDropped());
        for (const char *accession : { "RO-0", "RO-1", "RO-2", "RO-3" })
            EXPECT_EQ(stored(accession), 1) << accession;
        break;
    }
    case Situation::Deadlock: {
        ASSERT_NO_FATAL_FAILURE(server.start(serverDatabaseSection()));
        broker.publish(order(QStringLiteral("3.3.0"), QStringLiteral("DL-0"),
                             step("CT", "A", QStringLiteral("first")) + step("MR", "B", QStringLiteral("second"))));
        ASSERT_TRUE(waitFor([&] { return stored("DL-0") == 1; })) << qPrintable(server.output());
        ASSERT_TRUE(server.waitDrained());
        const QString firstStep
            = QString::number(count(QStringLiteral("SELECT MIN(ID) FROM DICOM_SCHEDULED_PROC_STEP")));
        const QString secondStep
            = QString::number(count(QStringLiteral("SELECT MAX(ID) FROM DICOM_SCHEDULED_PROC_STEP")));
        if (mariaDb()) { // heavier than the server's change, so InnoDB picks the server's as the victim
            ASSERT_TRUE(exec(QStringLiteral("CREATE TABLE BALLAST (N INTEGER)")));
        }
        // The test's transaction holds the second step, the server's status
        // change takes the first and waits for the second; then the test asks
        // for the first.
        ASSERT_TRUE(exec(QStringLiteral("BEGIN")));
        if (mariaDb()) {
            for (int i = 0; i < 20; ++i)
                ASSERT_TRUE(exec(QStringLiteral("INSERT INTO BALLAST (N) VALUES (1), (2), (3), (4), (5)")));
        }
        ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_DESCRIPTION = 'held' WHERE ID = ")
                         + secondStep));
        broker.publish(statusOrder("mwl-canceled", "DL-0"));
        ASSERT_TRUE(waitForALockWait()) << qPrintable(server.output());
        ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_DESCRIPTION = 'held' WHERE ID = ")
                         + firstStep));
        ASSERT_TRUE(exec(QStringLiteral("COMMIT")));
        ASSERT_NO_FATAL_FAILURE(
            waitRetried(QStringLiteral("the database ended its transaction to break a deadlock"), 1));
        ASSERT_TRUE(waitFor([&] {
            return statusesOf("DL-0") == QStringList({ "CANCELED", "CANCELED" });
        })) << qPrintable(server.output());
        ASSERT_NO_FATAL_FAILURE(expectDrainedAndNothingDropped());
        EXPECT_EQ(stored("DL-0"), 1);
        break;
    }
    case Situation::OneOrderHeld: {
        ASSERT_NO_FATAL_FAILURE(shortenLockWaits());
        ASSERT_NO_FATAL_FAILURE(server.start(serverDatabaseSection()));
        broker.publish(order(QStringLiteral("3.4.0"), QStringLiteral("HELD"), step("CT", "A", QStringLiteral("d"))));
        ASSERT_TRUE(waitFor([&] { return stored("HELD") == 1; })) << qPrintable(server.output());
        ASSERT_TRUE(server.waitDrained());
        // A long transaction elsewhere holds the rows of one order.
        const QString heldStep
            = QString::number(count(QStringLiteral("SELECT MIN(ID) FROM DICOM_SCHEDULED_PROC_STEP")));
        ASSERT_TRUE(exec(QStringLiteral("BEGIN")));
        ASSERT_TRUE(exec(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_DESCRIPTION = 'held' WHERE ID = ")
                         + heldStep));
        broker.publish(statusOrder("mwl-canceled", "HELD"));
        QElapsedTimer sinceHeld;
        sinceHeld.start();
        const char *const behind[] = { "Q-1", "Q-2", "Q-3", "Q-4", "Q-5", "Q-6", "Q-7", "Q-8", "Q-9", "Q-10" };
        for (const char *accession : behind)
            broker.publish(order(QStringLiteral("3.4.") + QLatin1String(accession + 2), QLatin1String(accession),
                                 step("MR", "B", QStringLiteral("e"))));
        // The orders behind it are stored while it keeps going back to the queue.
        ASSERT_TRUE(waitFor([&] {
            return count(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC WHERE ACCESSION_NUMBER LIKE 'Q-%'"))
                == 10;
        })) << qPrintable(server.output());
        std::cout << "[OneOrderHeld, " << qPrintable(driver()) << "] the 10 orders behind the held one were stored "
                  << sinceHeld.elapsed() << " ms after it came (their publishing included); it was tried "
                  << retriedFor(QLatin1String(kLockCause)) << " times by then\n";
        ASSERT_NO_FATAL_FAILURE(waitRetried(QLatin1String(kLockCause), 2));
        EXPECT_EQ(broker.queueCounts().first + broker.queueCounts().second, 1);
        ASSERT_TRUE(exec(QStringLiteral("COMMIT")));
        ASSERT_TRUE(waitFor([&] { return statusesOf("HELD").first() == "CANCELED"; })) << qPrintable(server.output());
        ASSERT_NO_FATAL_FAILURE(expectDrainedAndNothingDropped());
        for (const char *accession : behind)
            EXPECT_EQ(stored(accession), 1) << accession;
        break;
    }
    case Situation::RefusedValue: {
        // A rule of the site's database administrator that the server's own
        // checks do not know: the database refuses the order's value.
        ASSERT_TRUE(exec(QStringLiteral("ALTER TABLE DICOM_REQUESTED_PROC ADD CONSTRAINT SITE_ACCESSION_FORM CHECK "
                                        "(ACCESSION_NUMBER NOT LIKE 'X%')")));
        ASSERT_NO_FATAL_FAILURE(server.start(serverDatabaseSection()));
        broker.publish(order(QStringLiteral("3.5.1"), QStringLiteral("RV-1"), step("CT", "A", QStringLiteral("d"))));
        broker.publish(order(QStringLiteral("3.5.2"), QStringLiteral("XRV-2"), step("CT", "A", QStringLiteral("d"))));
        broker.publish(order(QStringLiteral("3.5.3"), QStringLiteral("RV-3"), step("CT", "A", QStringLiteral("d"))));
        ASSERT_TRUE(waitFor([&] { return stored("RV-3") == 1; })) << qPrintable(server.output());
        ASSERT_NO_FATAL_FAILURE(expectDrainedAndNothingDropped(1));
        EXPECT_TRUE(server.output().contains(QStringLiteral("was refused by the database and is dropped (")
                                             + (mariaDb() ? QStringLiteral("4025: ") : QStringLiteral("23514: "))))
            << qPrintable(server.output());
        EXPECT_EQ(stored("RV-1"), 1);
        EXPECT_EQ(stored("XRV-2"), 0);
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM DICOM_SCHEDULED_PROC_STEP")), 2);
        EXPECT_EQ(server.output().count(QStringLiteral("goes back to the queue")), 0);
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RisOrderFailuresTest,
                         ::testing::Combine(::testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                                            ::testing::Values(Situation::TableLockTimeout, Situation::ReadOnlyDatabase,
                                                              Situation::Deadlock, Situation::OneOrderHeld,
                                                              Situation::RefusedValue)),
                         [](const ::testing::TestParamInfo<Parameter> &info) {
                             return std::string(DatabaseTest::isMariaDb(std::get<0>(info.param)) ? "MariaDB_"
                                                                                                 : "PostgreSQL_")
                                 + nameOf(std::get<1>(info.param));
                         });
