// The server binary with notifications wired in: senders registered at start,
// the purge before the services, a delivery pass after them and then at every
// check interval, and the exchange service started when switched on.

#include "tests/notifications/NotificationTestSupport.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>

using namespace TestSupport;
using namespace NotificationTest;

namespace {

// Drives the real server process from outside, once for each database driver, and judges it by its
// output, its exit code, the mail it sends and the rows it leaves in NOTIFICATION_EVENTS. A test
// stores its rows before startServer(), so that they are there for the purge and the first
// delivery pass, then waits for a known line of output before it looks at results. Statuses are
// polled through a separate connection, since the server changes them in its own time. The process
// is ended before exit code and shutdown text are checked.
class ServerNotificationsTest : public ::testing::TestWithParam<QString>
{
protected:
    // A fatal failure here keeps the test body from running, so the tests can use the directory
    // and the database without checking them again.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
    }

    // Writes the row past the server and returns its ID, read back as the largest in the table.
    // That holds as long as IDs grow and no other writer adds a row between the two statements; an
    // empty table gives -1.
    int insertEvent(int type, const QString &subscriber, const QString &context, int status, const QDateTime &time)
    {
        QSqlQuery query(database->connection());
        query.prepare(QStringLiteral("INSERT INTO NOTIFICATION_EVENTS (EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, "
                                     "EVENT_TIME) VALUES (?, ?, ?, ?, ?)"));
        query.addBindValue(type);
        query.addBindValue(subscriber);
        query.addBindValue(context);
        query.addBindValue(status);
        // Bound as text in local time with milliseconds and no offset, because the times come from
        // currentDateTime().
        query.addBindValue(time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")));
        EXPECT_TRUE(query.exec()) << qPrintable(query.lastError().text());
        QSqlQuery last(database->connection());
        last.exec(QStringLiteral("SELECT MAX(ID) FROM NOTIFICATION_EVENTS"));
        return last.next() ? last.value(0).toInt() : -1;
    }

    // The row's status, or -1 when it is gone.
    int statusOf(int id)
    {
        QSqlQuery query(database->connection());
        // The ID is a number, so it can go into the text without quoting. A query that fails also
        // ends as -1, since next() is then false.
        query.exec(QStringLiteral("SELECT STATUS FROM NOTIFICATION_EVENTS WHERE ID = %1").arg(id));
        return query.next() ? query.value(0).toInt() : -1;
    }

    // An ASSERT in a helper leaves just the helper, not the test. The tests therefore follow this
    // call with an ASSERT of their own on the server's output.
    void startServer(const QString &extraConfiguration)
    {
        // The extra sections are appended to the common ones; each begins with a line break so
        // that its heading starts a line of its own.
        ASSERT_TRUE(server.startWithConfiguration(
            dir.path(), serverConfiguration(dir.path(), database->configurationSection()) + extraConfiguration))
            << qPrintable(server.output());
    }

    // Members are destroyed in reverse order: the server object first, then the database and the
    // directory it works with.
    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    ServerProcess server;
};

QString smtpSection()
{
    // The four-argument arg() fills the markers in one pass, so a password that contains something
    // like %1 is not taken for a marker.
    return QStringLiteral("\n[smtp]\nhost=%1\nport=%2\nuser=%3\npassword=%4\nconnection_type=0\n")
        .arg(serviceSetting(QStringLiteral("PACS_TEST_SMTP_HOST")),
             serviceSetting(QStringLiteral("PACS_TEST_SMTP_PORT")),
             serviceSetting(QStringLiteral("PACS_TEST_SMTP_USER")),
             serviceSetting(QStringLiteral("PACS_TEST_SMTP_PASSWORD")));
}

} // namespace

TEST_P(ServerNotificationsTest, StartUpPurgesDeliversAndStartsTheExchange)
{
    const QDateTime now = QDateTime::currentDateTime();
    // A unique name lets the mail of this run be picked out by its text.
    const QString token = uniqueName(QStringLiteral("at-start-"));
    // Already sent and 48 hours old, against an event_lifetime of 24: the row the purge has to
    // take.
    const int oldSent
        = insertEvent(0, QStringLiteral("email://old@example.test"), QStringLiteral("{}"), 1, now.addSecs(-48 * 3600));
    const int pendingMail
        = insertEvent(1, QStringLiteral("email://ops@example.test"),
                      QStringLiteral(R"({"fileName":"%1","errorMessage":"disk full"})").arg(token), 0, now);
    // No sender handles an ftp address, so this row must end with a status different from that of
    // a delivered mail.
    const int noSender = insertEvent(0, QStringLiteral("ftp://host/inbox"), QStringLiteral("{}"), 0, now);

    // The broker is switched on but unreachable: the service reports it and start-up goes on.
    startServer(smtpSection()
                + QStringLiteral("\n[events]\ncheck_interval=1\nattempts_process_event=2\nevent_lifetime=24\n"
                                 "\n[exchange]\nenabled=true\nhost=127.0.0.1\nport=%1\n")
                      .arg(freePort()));
    // This text comes from the delivery pass. Once it is there, the copy of the output taken next
    // holds the start-up messages as well.
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("Could not find sender entity for address: ftp://host/inbox")))
        << qPrintable(server.output());
    const QString output = server.output();
    // Also guards the order check below: indexOf() gives -1 for a missing text, which would count
    // as earlier.
    EXPECT_TRUE(output.contains(
        QStringLiteral("[ERROR] Exchange Module: Connection to RabbinMQ server failed. Messages will not consumed")))
        << qPrintable(output);
    // The first delivery pass runs after the services have started.
    EXPECT_LT(output.indexOf(QStringLiteral("Connection to RabbinMQ server failed")),
              output.indexOf(QStringLiteral("Could not find sender entity")));

    const ReceivedMail mail = takeReceivedMail(token);
    ASSERT_FALSE(mail.isEmpty()) << qPrintable(output);
    EXPECT_TRUE(
        mail.data.contains("Error saving the file '" + token.toUtf8() + "' on the server PACS_TEST: disk full."));
    // Polled, because the mail can arrive before the server has stored the new status.
    EXPECT_TRUE(waitFor([&] { return statusOf(pendingMail) == 1; }));
    EXPECT_EQ(statusOf(noSender), 2);
    EXPECT_TRUE(waitFor([&] { return statusOf(oldSent) == -1; })); // purged at start

    // A row stored while running goes out at the next check.
    const QString later = uniqueName(QStringLiteral("later-"));
    // The test writes this row itself, so the server can learn of it just by reading the table
    // again.
    const int laterMail
        = insertEvent(1, QStringLiteral("email://ops@example.test"),
                      QStringLiteral(R"({"fileName":"%1","errorMessage":"x"})").arg(later), 0, now.addSecs(1));
    EXPECT_FALSE(takeReceivedMail(later, 30000).isEmpty()) << qPrintable(server.output());
    EXPECT_TRUE(waitFor([&] { return statusOf(laterMail) == 1; }));

    // Comes last: the exit code and the closing message exist once the process has ended.
    ASSERT_TRUE(server.terminate(60000));
    EXPECT_EQ(server.exitCode(), 0) << qPrintable(server.output().right(4000));
    EXPECT_TRUE(server.output().contains(QStringLiteral("Server stopped"))) << qPrintable(server.output());
}

TEST_P(ServerNotificationsTest, ExchangeSwitchedOffIsNotStarted)
{
    // The port has no listener, so an exchange started by mistake would report a failed
    // connection, as in the test above.
    startServer(QStringLiteral("\n[exchange]\nenabled=false\nport=%1\n").arg(freePort()));
    // Start-up has to get this far, and the process has to end, before a missing text proves
    // anything.
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("running in subsidiary mode now"))) << qPrintable(server.output());
    ASSERT_TRUE(server.terminate(60000));
    const QString output = server.output();
    // Spelled as the server prints it; any other spelling would let the check pass without testing
    // anything.
    EXPECT_FALSE(output.contains(QStringLiteral("RabbinMQ"))) << qPrintable(output);
    EXPECT_FALSE(output.contains(QStringLiteral("Consuming"))) << qPrintable(output);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerNotificationsTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);
