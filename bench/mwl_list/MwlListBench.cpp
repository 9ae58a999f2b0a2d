// Rate of the administration worklist list over 10,000 requested procedures
// (one or two steps each) on PostgreSQL run as in production (a private
// server, commits flushed): wrk with 4 connections and a login session on
// GET /v2/mwl with a modality, a one-week start-date range, sorted by start
// date, "Range: items=0-49", against the server binary; beside pgbench with 4
// clients running the store's SELECT with the same values on the same
// database, in one run. Prints both rates and their ratio; asserts nothing.
//
//   mwl_list_bench [seconds, default 10] [procedures, default 10000]
//
// Target: at least 0.5 of pgbench's rate.

#include "bench/support/BenchHttp.h"
#include "core/Configuration.h"
#include "database/DatabaseConnectionPool.h"
#include "database/EntityField.h"
#include "database/MWLDAO.h"
#include "database/SearchConditions.h"
#include "database/SqlConnection.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/database/PrivateServer.h"
#include "tests/support/TestSupport.h"
#include "worklist/MwlRequestProcessor.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

// Compares the rate of a list request over HTTP with the rate of the bare SQL behind it.
// insertWorklist fills the tables, then storeStatement has the store run the list search once and
// turns the statement it prepared into a script for pgbench. main starts the server on the same
// database, logs in and checks one answer with curl before wrk and pgbench run one after the
// other. The query string below feeds both the URL and storeStatement, so the filter values agree
// on both sides; changing the page or the sort order means changing storeStatement as well.
const char *const kQuery = "?modality=CT&start-date-after=20250310&start-date-before=20250316&sort-by-asc=startDate";
// Both ends are included, so this is 50 rows from offset 0, the limit and offset that
// storeStatement spells out again as 50 and 0.
const char *const kRange = "items=0-49";

// Procedure n has the ids n; steps n and n + procedures (for every second
// procedure) belong to it. Four modalities and ten weeks of start dates take turns.
bool insertWorklist(DatabaseTest::ScratchDatabase &database, int procedures)
{
    // With 10,000 procedures there are 15,000 steps, and steps 10,001 to 15,000 give procedures 1
    // to 5,000 their second one. Step 12 has array index 1 + 12 % 4 = 1, so CT, on 1 March plus 12
    // days, 20250313; step 10,012 belongs to procedure 1 + 10,011 % 10,000 = 12 and falls on 3
    // March. The query's week holds 322 CT steps, more than one page.
    const QString statements[] = {
        QStringLiteral("INSERT INTO DICOM_REQUESTED_PROC (ID, PATIENT_ID, PID, PATIENT_NAME, PATIENT_SEX, PATIENT_DOB, "
                       "STUDY_UID, ACCESSION_NUMBER, PROC_DESCRIPTION) "
                       "SELECT g, 0, 'PAT' || g, 'BENCH^PATIENT' || g, 'O', '19700101', "
                       "'1.2.826.0.1.3680043.10.7038.' || g, 'ACC' || g, 'Bench procedure' "
                       "FROM generate_series(1, %1) g"),
        QStringLiteral("INSERT INTO DICOM_SCHEDULED_PROC_STEP (ID, REQUESTED_PROC_ID, MODALITY, STATION_AE_TITLE, "
                       "START_DATE, START_TIME, STEP_DESCRIPTION, PHYSICIAN_NAME, STEP_STATUS) "
                       "SELECT s, 1 + (s - 1) % %1, (ARRAY['CT', 'MR', 'US', 'DX'])[1 + s % 4], 'STATION', "
                       "to_char(DATE '2025-03-01' + s % 70, 'YYYYMMDD'), '080000', 'Bench step', 'DOC^TOR', "
                       "'SCHEDULED' FROM generate_series(1, %1 + %1 / 2) s"),
        QStringLiteral("ANALYZE DICOM_REQUESTED_PROC, DICOM_SCHEDULED_PROC_STEP"),
    };
    for (const QString &statement : statements) {
        QString error;
        // arg() puts the number into every %1 of a statement; the SQL modulo signs are followed by
        // a space, so they aren't taken for place markers. The last statement has no marker and
        // passes through unchanged.
        if (!database.exec(statement.arg(procedures), &error)) {
            std::fprintf(stderr, "cannot write the worklist: %s\n", qPrintable(error));
            return false;
        }
    }
    return true;
}

// Quotes strings for SQL, doubling apostrophes: O'Neil becomes 'O''Neil'. Other types, such as the
// limit 50, are written bare.
QString literal(const QVariant &value)
{
    if (value.type() == QVariant::String) {
        QString text = value.toString();
        return QLatin1Char('\'') + text.replace(QLatin1String("'"), QLatin1String("''")) + QLatin1Char('\'');
    }
    return value.toString();
}

// The statement that the store prepares for the list, with the list's values
// in place of its placeholders: the store runs it once on this thread, and
// PostgreSQL shows what the session prepared.
QString storeStatement(const DatabaseSettings &settings)
{
    DatabaseConnectionPool pool(settings, QStringLiteral("mwl-list-bench-"));
    // The store reaches the database through this instance, so it is set before the search and
    // cleared before the pool goes out of scope.
    DatabaseConnectionPool::setInstance(&pool);
    const SearchFilter filter = mwlFilterFromQuery(Http::queryItems(QByteArray(kQuery).mid(1)));
    QVector<ScheduledProceduresWorklist> procedures;
    int total = 0;
    QString statement;
    if (MWLDAO::searchProcedures(filter, &procedures, &total, 50, 0, QStringLiteral("startDate"), true)) {
        // pg_prepared_statements lists only the current session's statements, so this has to be
        // the connection that the search used on this thread. The inner block ends its use before
        // the instance is cleared.
        SqlConnection connection;
        if (connection.exec(QStringLiteral("SELECT statement FROM pg_prepared_statements "
                                           "WHERE statement LIKE '%rp_statuses%'"))
            && connection.query().next())
            statement = connection.query().value(0).toString();
    }
    DatabaseConnectionPool::setInstance(nullptr);
    // The view shows the whole PREPARE command when a statement was prepared through SQL; pgbench
    // needs just the SELECT after AS.
    statement.remove(QRegularExpression(QStringLiteral("^PREPARE \\S+ AS "), QRegularExpression::CaseInsensitiveOption));
    if (statement.isEmpty())
        return statement;

    QVariantList values;
    // Called for the values alone, which have to come in the order of the placeholders; the clause
    // it returns is dropped, as the statement already has it. The limit and offset follow as the
    // last two placeholders.
    whereClauseForWorklist(filter, values, SqlDialect::PostgreSql);
    values << 50 << 0;
    // From the last placeholder down, so that $1 does not take the front of $10.
    for (int n = values.size(); n >= 1; --n)
        statement.replace(QStringLiteral("$%1").arg(n), literal(values.at(n - 1)));
    return statement;
}

// Runs the script with four clients on four threads and takes the first tps figure from the
// output. Without one, captured(1) is empty and the result is 0, which main treats as no rate.
double pgbenchRate(const DatabaseSettings &settings, const QString &scriptPath, int seconds)
{
    QProcess pgbench;
    pgbench.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGPASSWORD"), settings.password);
    pgbench.setProcessEnvironment(environment);
    // -n skips the vacuum of pgbench's own tables, which this database lacks, and -M prepared
    // matches the store, which runs the SELECT as a prepared statement.
    pgbench.start(QStringLiteral("pgbench"),
                  { QStringLiteral("-n"), QStringLiteral("-M"), QStringLiteral("prepared"), QStringLiteral("-c4"),
                    QStringLiteral("-j4"), QStringLiteral("-T"), QString::number(seconds), QStringLiteral("-f"),
                    scriptPath, QStringLiteral("-h"), settings.address, QStringLiteral("-p"),
                    QString::number(settings.port), QStringLiteral("-U"), settings.user, settings.name });
    pgbench.waitForFinished((seconds + 60) * 1000);
    const QString output = QString::fromUtf8(pgbench.readAll());
    const QRegularExpressionMatch tps = QRegularExpression(QStringLiteral("tps = ([\\d.]+)")).match(output);
    if (!tps.hasMatch())
        std::fprintf(stderr, "pgbench: %s\n", qPrintable(output));
    return tps.captured(1).toDouble();
}

// -i puts the response headers in front of the body; main reads the cookie, the status line and
// Content-Range out of this text.
QString curlOutput(const QStringList &arguments)
{
    return TestSupport::runTool(QStringLiteral("curl"), QStringList { QStringLiteral("-s"), QStringLiteral("-i") } + arguments)
        .output;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int procedures = argc > 2 ? std::max(100, atoi(argv[2])) : 10000;

    QTemporaryDir dir;
    DatabaseTest::PrivateServer postgres(QStringLiteral("QPSQL"), DatabaseTest::PrivateServer::Durability::Production);
    if (!dir.isValid() || !postgres.setUp()) {
        std::fprintf(stderr, "no PostgreSQL server: %s\n", qPrintable(postgres.error()));
        return 1;
    }
    DatabaseTest::ScratchDatabase database(QStringLiteral("QPSQL"), postgres.login(), true);
    if (!database.isReady() || !insertWorklist(database, procedures))
        return 1;
    const DatabaseSettings settings = database.settings(10);

    // The store's SELECT for pgbench.
    const QString settingsPath = dir.filePath(QStringLiteral("bench.ini"));
    // The temporary object writes the file when it is destroyed at the end of this statement,
    // before load() reads it.
    QSettings(settingsPath, QSettings::IniFormat).setValue(QStringLiteral("database/driver"), QStringLiteral("QPSQL"));
    Configuration::Settings::instance().load(settingsPath);
    const QString statement = storeStatement(settings);
    if (statement.isEmpty()) {
        std::fprintf(stderr, "cannot read the store's statement\n");
        return 1;
    }
    const QString scriptPath = dir.filePath(QStringLiteral("list.sql"));
    QFile script(scriptPath);
    if (!script.open(QIODevice::WriteOnly))
        return 1;
    script.write(statement.simplified().toUtf8() + ";\n");
    script.close();

    // The server binary on the same database, logged in.
    const QString section = QStringLiteral("[database]\ndriver=QPSQL\naddress=%1\nport=%2\nname=%3\nuser=%4\npass=%5\n"
                                           "max_connections_number=10\n")
                                .arg(settings.address)
                                .arg(settings.port)
                                .arg(settings.name, settings.user, settings.password);
    // As in production: INFO lines, and only the administration service.
    QString ini = TestSupport::serverConfiguration(dir.path(), section);
    ini.replace(QStringLiteral("level=DEBUG"), QStringLiteral("level=INFO"));
    ini.replace(QStringLiteral("enabled=true"), QStringLiteral("enabled=false"));
    const int port = QRegularExpression(QStringLiteral("\\[http_server\\]\\nport=(\\d+)\\n")).match(ini).captured(1).toInt();
    QFile config(dir.filePath(QStringLiteral("server.ini")));
    if (!config.open(QIODevice::WriteOnly))
        return 1;
    config.write(ini.toUtf8());
    config.close();
    // Its console lines go nowhere: a pipe nobody reads would stall its log.
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PACS_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    server.setProcessEnvironment(environment);
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(TestSupport::serverBinary(), { QStringLiteral("-c"), config.fileName() });
    if (!server.waitForStarted()) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QString sid;
    // waitForStarted() only tells that the process runs, not that it listens, so the login is
    // repeated until a cookie arrives, with at least ten seconds for 100 failed tries. The pattern
    // stops at a semicolon or line end: sid=abc; Path=/ yields abc.
    for (int attempt = 0; attempt < 100 && sid.isEmpty(); ++attempt) {
        sid = QRegularExpression(QStringLiteral("sid=([^;\\r\\n]*)"))
                  .match(curlOutput({ QStringLiteral("-X"), QStringLiteral("POST"),
                                      base + QStringLiteral("/v2/login?login=admin&password=admin") }))
                  .captured(1);
        if (sid.isEmpty())
            QThread::msleep(100);
    }
    const QStringList headers { QStringLiteral("Cookie: sid=") + sid, QStringLiteral("Range: ") + QLatin1String(kRange) };
    const QString url = base + QStringLiteral("/v2/mwl") + QLatin1String(kQuery);
    // wrk counts error answers in its rate too, so one answer is checked first: 206 shows that the
    // request was accepted and answered with a part of the list.
    const QString answer = curlOutput({ QStringLiteral("-H"), headers.at(0), QStringLiteral("-H"), headers.at(1), url });
    const QString contentRange = QRegularExpression(QStringLiteral("(?im)^content-range:\\s*(.*?)\\r?$")).match(answer).captured(1);
    if (sid.isEmpty() || !answer.startsWith(QLatin1String("HTTP/1.1 206"))) {
        std::fprintf(stderr, "the list does not answer 206: %s\n", qPrintable(answer.left(400)));
        return 1;
    }

    std::printf("GET /v2/mwl%s, Range: %s over %d procedures (%d steps), PostgreSQL with commits flushed, %d s each\n",
                kQuery, kRange, procedures, procedures + procedures / 2, seconds);
    std::printf("answer: %s\nstatement: %s\n", qPrintable(contentRange), qPrintable(statement.simplified()));
    std::fflush(stdout);
    const BenchHttp::WrkResult wrk = BenchHttp::runWrk(url, 4, 4, seconds, headers);
    const double pgbench = pgbenchRate(settings, scriptPath, seconds);
    // A pgbench rate of 0 gives ratio 0 and so MISSED, instead of a division by zero. 1,500
    // requests against 2,500 transactions a second would give 0.600.
    const double ratio = pgbench > 0 ? wrk.requestsPerSecond / pgbench : 0;
    std::printf("%-44s %12s\n", "", "per second");
    std::printf("%-44s %12.0f\n", "this server, wrk -c4 (requests)", wrk.requestsPerSecond);
    std::printf("%-44s %12.0f\n", "pgbench -c4, the same SELECT (transactions)", pgbench);
    std::printf("ratio %.3f, target at least 0.5: %s\n", ratio, ratio >= 0.5 ? "met" : "MISSED");
    // Asks the server to end and waits up to 30 seconds, so that it can finish before the database
    // and the private PostgreSQL server are torn down.
    server.terminate();
    server.waitForFinished(30000);
    return 0;
}
