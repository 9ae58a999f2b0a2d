// Time per request of the administration event list over 1,000,000 event
// rows, on PostgreSQL and on MariaDB run as in production (private servers,
// commits flushed): GET /v2/events of the server binary under wrk with one
// connection and a login session, for the first page, the page at offset
// 500,000, and an event-type and one-week date filter sorted by date; beside
// the database's own client (psql, mariadb) running the page and count
// statements the store runs for it, repeated in one session, in the same
// run. Prints milliseconds per request and the ratio; asserts nothing.
//
//   events_bench [seconds per figure, default 5] [events, default 1000000]
//
// Target: within 1.5 times the client's time.

#include "bench/support/BenchHttp.h"
#include "bench/support/BenchServer.h"
#include "events/Event.h"
#include "events/EventFilter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

const int kPageSize = 50;

struct Page
{
    const char *name;
    QString query; // of the administration API
    int offset;
    EventFilter filter; // the same conditions, for the client's statements
};

QList<Page> pages()
{
    EventFilter none;
    EventFilter filtered;
    filtered.isValidValue(EventFilter::Type, QStringLiteral("new-study-received"));
    filtered.isValidValue(EventFilter::EventDateAfter, QStringLiteral("20260301"));
    filtered.isValidValue(EventFilter::EventDateBefore, QStringLiteral("20260307"));
    filtered.isValidValue(EventFilter::SortKey, QStringLiteral("date"));
    filtered.setAscending(true);
    return { { "first page", QString(), 0, none },
             { "page at offset 500,000", QString(), 500000, none },
             { "type and week, sorted by date",
               QStringLiteral("?event-type=new-study-received&event-date-after=20260301&event-date-before=20260307"
                              "&sort-by-asc=date"),
               0, filtered } };
}

// Events n = 1..count: eight types and three subscribers in turn, every
// second one sent, the others failed (the delivery thread leaves both
// alone), one every 30 seconds from 2026-01-01 on (about a year).
QString fillStatement(bool postgreSql, int count)
{
    if (postgreSql)
        return QStringLiteral(
                   "INSERT INTO NOTIFICATION_EVENTS (ID, EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME, DELIVERY_TIME) "
                   "SELECT g, g % 8, 'email://desk' || (g % 3) || '@example.test', "
                   "'{\"studyUid\":\"1.2.826.0.1.3680043.10.7038.' || g || '\"}', 1 + g % 2, "
                   "TIMESTAMP '2026-01-01' + g * INTERVAL '30 seconds', TIMESTAMP '2026-01-01' + g * INTERVAL '31 seconds' "
                   "FROM generate_series(1, %1) g")
            .arg(count);
    return QStringLiteral("INSERT INTO NOTIFICATION_EVENTS (ID, EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME, "
                          "DELIVERY_TIME) SELECT seq, seq MOD 8, CONCAT('email://desk', seq MOD 3, '@example.test'), "
                          "CONCAT('{\"studyUid\":\"1.2.826.0.1.3680043.10.7038.', seq, '\"}'), 1 + seq MOD 2, "
                          "TIMESTAMP '2026-01-01 00:00:00' + INTERVAL seq * 30 SECOND, "
                          "TIMESTAMP '2026-01-01 00:00:00' + INTERVAL seq * 31 SECOND FROM seq_1_to_%1")
        .arg(count);
}

// The statement with its bound values written in.
QString withValues(QString statement, const QVariantList &binds)
{
    for (const QVariant &value : binds) {
        const int at = statement.indexOf(QLatin1Char('?'));
        if (at < 0)
            break;
        const QString literal = value.type() == QVariant::String ? QLatin1Char('\'') + value.toString() + QLatin1Char('\'')
                                                                  : value.toString();
        statement.replace(at, 1, literal);
    }
    return statement;
}

// The statements the store runs for one page with its total: on PostgreSQL
// the page with the count of all matching rows in a window column, on
// MariaDB the page with SQL_CALC_FOUND_ROWS, then found_rows().
QString clientStatements(const QString &driver, const Page &page)
{
    const bool postgreSql = driver == QLatin1String("QPSQL");
    QVariantList binds;
    const QString tail = page.filter.toSql(driver, binds);
    const QString select = QStringLiteral("SELECT %1 ID, EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME, DELIVERY_TIME%2 "
                                          "FROM NOTIFICATION_EVENTS")
                               .arg(postgreSql ? QString() : QStringLiteral("SQL_CALC_FOUND_ROWS"),
                                    postgreSql ? QStringLiteral(", COUNT(*) OVER() AS TOTAL_COUNT") : QString());
    return withValues(select + tail + QStringLiteral(" LIMIT %1 OFFSET %2;\n").arg(kPageSize).arg(page.offset), binds)
        + (postgreSql ? QString() : QStringLiteral("SELECT found_rows();\n"));
}

class Client
{
public:
    Client(const QString &driver, const DatabaseTest::ServerLogin &login, const QString &database, const QString &folder)
        : postgreSql(driver == QLatin1String("QPSQL")), login(login), database(database), folder(folder)
    {
    }

    // Milliseconds of one run of the statements in one client session, the
    // client's start and connection taken out.
    double millisecondsPerRun(const QString &statements, int runs)
    {
        const double baseline = secondsOf(QStringLiteral("SELECT 1;\n"));
        return (secondsOf(statements.repeated(runs)) - baseline) * 1000.0 / runs;
    }

    bool run(const QString &statement) { return secondsOf(statement + QStringLiteral(";\n")) >= 0; }

private:
    double secondsOf(const QString &script)
    {
        const QString path = folder + QStringLiteral("/client.sql");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return -1;
        file.write(script.toUtf8());
        file.close();
        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QStringList arguments;
        QString program;
        if (postgreSql) {
            program = QStringLiteral("psql");
            arguments << QStringLiteral("-X") << QStringLiteral("-q") << QStringLiteral("-w") << QStringLiteral("-v")
                      << QStringLiteral("ON_ERROR_STOP=1") << QStringLiteral("-h") << login.host << QStringLiteral("-p")
                      << QString::number(login.port) << QStringLiteral("-U") << login.user << QStringLiteral("-d")
                      << database << QStringLiteral("-f") << path;
            environment.insert(QStringLiteral("PGPASSWORD"), login.password);
        } else {
            program = QStringLiteral("mariadb");
            arguments << QStringLiteral("--no-defaults") << QStringLiteral("--batch") << QStringLiteral("-h") << login.host
                      << QStringLiteral("-P") << QString::number(login.port) << QStringLiteral("-u") << login.user
                      << database;
            environment.insert(QStringLiteral("MYSQL_PWD"), login.password);
            client.setStandardInputFile(path);
        }
        client.setProcessEnvironment(environment);
        client.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer timer;
        timer.start();
        client.start(program, arguments);
        if (!client.waitForFinished(1800000) || client.exitCode() != 0) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(program), client.readAllStandardError().constData());
            return -1;
        }
        return timer.nsecsElapsed() / 1e9;
    }

    bool postgreSql;
    DatabaseTest::ServerLogin login;
    QString database;
    QString folder;
};

// Runs the figures of one database server; false when it cannot be set up.
bool benchServer(const QString &driver, int seconds, int events)
{
    const bool postgreSql = driver == QLatin1String("QPSQL");
    QTemporaryDir dir;
    ProductionDatabase production(driver);
    if (!dir.isValid() || !production.isReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(production.error()));
        return false;
    }
    DatabaseTest::ScratchDatabase &database = production.scratch();
    Client client(driver, production.login(), database.name(), dir.path());
    QElapsedTimer filling;
    filling.start();
    const QString analyze = postgreSql ? QStringLiteral("ANALYZE NOTIFICATION_EVENTS")
                                       : QStringLiteral("ANALYZE TABLE NOTIFICATION_EVENTS");
    const QString sequence = postgreSql
        ? QStringLiteral("SELECT setval('NOTIFICATION_EVENTS_SEQUENCE', %1)").arg(events)
        : QStringLiteral("ALTER TABLE NOTIFICATION_EVENTS AUTO_INCREMENT = %1").arg(events + 1);
    if (!client.run(fillStatement(postgreSql, events)) || !client.run(sequence) || !client.run(analyze))
        return false;
    std::printf("\n%s: %d events written in %.1f s\n", postgreSql ? "PostgreSQL" : "MariaDB", events,
                filling.elapsed() / 1000.0);

    // Sent events stay: the hourly purge keeps them for a thousand years.
    BenchServer pacs(dir.path(), database.configurationSection(10), false,
                     QStringLiteral("\n[events]\nevent_lifetime=8760000\n"));
    if (!pacs.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(pacs.error()));
        return false;
    }
    std::printf("%-32s %14s %14s %8s  %s\n", "GET /v2/events, 50 items", "server ms", "client ms", "ratio",
                "within 1.5");
    for (const Page &page : pages()) {
        const QString range = QStringLiteral("Range: items=%1-%2").arg(page.offset).arg(page.offset + kPageSize - 1);
        const QString path = QStringLiteral("/v2/events") + page.query;
        const QString answer = pacs.curl(QStringLiteral("GET"), path, { QStringLiteral("-H"), range });
        const int status = BenchServer::statusOf(answer);
        if (status != 206 && status != 200) {
            std::fprintf(stderr, "%s answers %d: %s\n", page.name, status, qPrintable(answer.left(300)));
            return false;
        }
        const BenchHttp::WrkResult wrk = BenchHttp::runWrk(pacs.url(path), 1, 1, seconds, { pacs.cookieHeader(), range });
        const double serverMs = wrk.requestsPerSecond > 0 ? 1000.0 / wrk.requestsPerSecond : 0;
        // As many client runs as the server's requests take about the same time.
        const int runs = std::clamp(int(seconds * wrk.requestsPerSecond), 3, 2000);
        const double clientMs = client.millisecondsPerRun(clientStatements(driver, page), runs);
        const double ratio = clientMs > 0 ? serverMs / clientMs : 0;
        std::printf("%-32s %14.2f %14.2f %8.2f  %s\n", page.name, serverMs, clientMs, ratio,
                    ratio <= 1.5 ? "met" : "MISSED");
        std::fflush(stdout);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int events = argc > 2 ? std::max(1000, atoi(argv[2])) : 1000000;
    std::printf("GET /v2/events of the server binary (wrk, one connection) beside the database client running the "
                "store's page and count statements (%d s per figure)\n",
                seconds);
    bool ran = true;
    for (const QString &driver : { QStringLiteral("QPSQL"), QStringLiteral("QMYSQL") })
        ran = benchServer(driver, seconds, events) && ran;
    return ran ? 0 : 1;
}
