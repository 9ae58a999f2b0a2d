// Latency of modality worklist C-FIND (findscu -W) over 10,000 scheduled
// procedures with 12,000 steps: this server's MWL service on PostgreSQL run
// as in production (a private server, commits flushed), beside DCMTK's
// wlmscpfs serving one worklist file per step, in one run. Prints the
// medians and their ratios; asserts nothing.
//
//   mwl_bench [procedures] [repetitions]
//
// Targets: at most 0.5 of wlmscpfs's time for the selective query (modality,
// station and one day: about 100 answers), at most 1.0 for the broad one
// (one modality over a month: about 3,000 answers).

#include "bench/support/BenchProgram.h"
#include "core/Configuration.h"
#include "database/AETitle.h"
#include "database/AETitleDAO.h"
#include "database/DatabaseConnectionPool.h"
#include "database/EntityField.h"
#include "database/MWLDAO.h"
#include "dicom/net/AETitlesCache.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/database/PrivateServer.h"
#include "tests/support/TestSupport.h"
#include "worklist/MWLService.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Fills two worklists with the same computed steps, one in database tables and one as files, and
// times the same findscu command against both. stepValues and the small text helpers are the
// common source of the data, so insertRows and writeWorklistFiles must both take their values from
// there or the answers stop matching. main brings up wlmscpfs and then the in-process service,
// lets waitForEcho confirm that they answer, and hands both ports to measure, which calls findMs.
// The title below is the called title of both servers and also the name of the folder that
// wlmscpfs reads.
const char *const serverTitle = "BENCH_MWL";
const char *const peerTitle = "BENCH_MODALITY";
// Tied to the 4 in stepValues (n % 4 picks the modality, n / 4 the day) and to the CT and
// STATION_CT keys in main; a fifth entry would stay unused until those divisors change.
const char *const modalities[] = { "CT", "MR", "US", "DX" };
// Has to stay at 31 or less: the day is pasted behind 202503, and the broad query's range ends on
// 20250331.
constexpr int kDays = 30;

// Step n of the worklist: steps 0 to procedures-1 are the first step of
// procedure n, the rest the second step of the first procedures. Each
// modality has its own station; the days of March 2025 take turns.
struct StepValues
{
    int procedure;
    QString modality;
    QString station;
    QString date;
    QString time;
};

// Pure arithmetic on n, so repeated calls give both stores the same step. With 10,000 procedures,
// step 56 has 56 % 4 = 0, so CT at STATION_CT; 56 / 4 % 30 = 14 gives 20250315, and 7 + 56 % 10 =
// 13 with 56 / 10 % 60 = 5 gives 130500. n must stay below twice the number of procedures, or the
// procedure index would pass the last procedure.
StepValues stepValues(int n, int procedures)
{
    StepValues values;
    values.procedure = n < procedures ? n : n - procedures;
    values.modality = QLatin1String(modalities[n % 4]);
    values.station = QStringLiteral("STATION_") + values.modality;
    values.date = QStringLiteral("202503%1").arg(1 + (n / 4) % kDays, 2, 10, QLatin1Char('0'));
    values.time = QStringLiteral("%1%2")
                      .arg(7 + n % 10, 2, 10, QLatin1Char('0'))
                      .arg((n / 10) % 60, 2, 10, QLatin1Char('0'))
        + QStringLiteral("00");
    return values;
}

QString patientId(int procedure)
{
    return QStringLiteral("PAT%1").arg(procedure, 5, 10, QLatin1Char('0'));
}

QString patientName(int procedure)
{
    return QStringLiteral("BENCH^PATIENT%1").arg(procedure, 5, 10, QLatin1Char('0'));
}

QString accession(int procedure)
{
    return QStringLiteral("ACC%1").arg(procedure, 5, 10, QLatin1Char('0'));
}

// Not padded, unlike the other identifiers: a UID component may not start with a zero unless it is
// the single digit 0.
QString studyUid(int procedure)
{
    return QStringLiteral("1.2.826.0.1.3680043.10.7037.%1").arg(procedure + 1);
}

// Inserts the rows in batches, ids given (procedure n has id n + 1, step n id n + 1).
bool insertRows(DatabaseTest::ScratchDatabase &database, int procedures, int steps)
{
    // Rows per INSERT: 10,000 procedures take ten statements and 12,000 steps twelve, instead of a
    // round trip for each row.
    constexpr int kBatch = 1000;
    for (int first = 0; first < procedures; first += kBatch) {
        // The values are pasted into the SQL text without escaping, which works because the
        // helpers build them from letters, digits, dots, carets and underscores; a value with an
        // apostrophe would end its literal early.
        QStringList rows;
        for (int n = first; n < std::min(procedures, first + kBatch); ++n)
            rows << QStringLiteral("(%1, 0, '%2', '%3', 'O', '19700101', '', 0, '%4', '%5', '', 'Bench procedure', "
                                   "'', '', '', '')")
                        .arg(n + 1)
                        .arg(patientId(n), patientName(n), studyUid(n), accession(n));
        QString error;
        if (!database.exec(QStringLiteral("INSERT INTO DICOM_REQUESTED_PROC (ID, PATIENT_ID, PID, PATIENT_NAME, "
                                          "PATIENT_SEX, PATIENT_DOB, PATIENT_WEIGHT, PREGNANCY_STATUS, STUDY_UID, "
                                          "ACCESSION_NUMBER, ADMISSION_ID, PROC_DESCRIPTION, RPCS_CODE_VALUE, "
                                          "RPCS_CODING_SCHEME_VERSION, RPCS_CODING_SCHEME_DESIGNATOR, "
                                          "RPCS_CODE_MEANING) VALUES ")
                               + rows.join(QLatin1Char(',')),
                           &error)) {
            std::fprintf(stderr, "insert failed: %s\n", qPrintable(error));
            return false;
        }
    }
    for (int first = 0; first < steps; first += kBatch) {
        QStringList rows;
        for (int n = first; n < std::min(steps, first + kBatch); ++n) {
            const StepValues step = stepValues(n, procedures);
            rows << QStringLiteral("(%1, %2, '%3', '%4', '%5', '%6', 'Bench step', 'DOC^TOR', 'SCHEDULED', '', '', "
                                   "'', '')")
                        .arg(n + 1)
                        .arg(step.procedure + 1)
                        .arg(step.modality, step.station, step.date, step.time);
        }
        QString error;
        if (!database.exec(QStringLiteral("INSERT INTO DICOM_SCHEDULED_PROC_STEP (ID, REQUESTED_PROC_ID, MODALITY, "
                                          "STATION_AE_TITLE, START_DATE, START_TIME, STEP_DESCRIPTION, "
                                          "PHYSICIAN_NAME, STEP_STATUS, SPCS_CODE_VALUE, SPCS_CODING_SCHEME_VERSION, "
                                          "SPCS_CODING_SCHEME_DESIGNATOR, SPCS_CODE_MEANING) VALUES ")
                               + rows.join(QLatin1Char(',')),
                           &error)) {
            std::fprintf(stderr, "insert failed: %s\n", qPrintable(error));
            return false;
        }
    }
    // Gives the planner statistics on the new rows now; otherwise its plans, and the timings with
    // them, would depend on when autovacuum gets round to these tables.
    return database.exec(QStringLiteral("ANALYZE DICOM_REQUESTED_PROC, DICOM_SCHEDULED_PROC_STEP"));
}

// The same steps as worklist files, written by the tests' pydicom helper.
bool writeWorklistFiles(const QString &folder, int procedures, int steps)
{
    // The same values that insertRows stores, with the IDs again counted from one, so that a query
    // with the same keys selects the same steps on both sides.
    QJsonArray records;
    for (int n = 0; n < steps; ++n) {
        const StepValues step = stepValues(n, procedures);
        records.append(QJsonObject { { QStringLiteral("PatientName"), patientName(step.procedure) },
                                     { QStringLiteral("PatientID"), patientId(step.procedure) },
                                     { QStringLiteral("PatientBirthDate"), QStringLiteral("19700101") },
                                     { QStringLiteral("PatientSex"), QStringLiteral("O") },
                                     { QStringLiteral("AccessionNumber"), accession(step.procedure) },
                                     { QStringLiteral("StudyInstanceUID"), studyUid(step.procedure) },
                                     { QStringLiteral("RequestedProcedureID"), QString::number(step.procedure + 1) },
                                     { QStringLiteral("RequestedProcedureDescription"), QStringLiteral("Bench procedure") },
                                     { QStringLiteral("Modality"), step.modality },
                                     { QStringLiteral("ScheduledStationAETitle"), step.station },
                                     { QStringLiteral("ScheduledProcedureStepStartDate"), step.date },
                                     { QStringLiteral("ScheduledProcedureStepStartTime"), step.time },
                                     { QStringLiteral("ScheduledProcedureStepDescription"), QStringLiteral("Bench step") },
                                     { QStringLiteral("ScheduledProcedureStepID"), QString::number(n + 1) },
                                     { QStringLiteral("ScheduledPerformingPhysicianName"), QStringLiteral("DOC^TOR") } });
    }
    QDir().mkpath(folder);
    // wlmscpfs takes a folder as a worklist only if it holds a file of this name; opening it for
    // writing creates it empty.
    QFile lock(folder + QStringLiteral("/lockfile"));
    if (!lock.open(QIODevice::WriteOnly))
        return false;
    lock.close();
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PYTHONWARNINGS"), QStringLiteral("ignore"));
    writer.setProcessEnvironment(environment);
    writer.start(QStringLiteral("/usr/bin/python3"),
                 { TestSupport::sourceDir() + QStringLiteral("/tests/worklist/worklist_files.py"), QStringLiteral("write"),
                   folder });
    writer.write(QJsonDocument(records).toJson(QJsonDocument::Compact));
    // Ends the helper's input once the queued JSON is written; a reader that waits for end of file
    // would otherwise block until the timeout.
    writer.closeWriteChannel();
    return writer.waitForFinished(1800000) && writer.exitCode() == 0;
}

// Wall time of one findscu -W run in milliseconds, -1 when it failed; the
// answers counted when asked for (findscu then writes them into the folder,
// which costs time).
double findMs(int port, const QStringList &keys, int *answers, const QString &answerFolder = {})
{
    QStringList arguments { QStringLiteral("-W"), QStringLiteral("-aet"), QLatin1String(peerTitle),
                            QStringLiteral("-aec"), QLatin1String(serverTitle) };
    if (answers) {
        // Answers of an earlier run, perhaps of the other server, would be counted again if they
        // stayed in the folder.
        QDir(answerFolder).removeRecursively();
        QDir().mkpath(answerFolder);
        // -X writes the responses as files into the -od folder, and -v makes findscu log the final
        // status that is searched for below.
        arguments << QStringLiteral("-v") << QStringLiteral("-X") << QStringLiteral("-od") << answerFolder;
    }
    for (const QString &key : keys)
        arguments << QStringLiteral("-k") << key;
    arguments << QStringLiteral("127.0.0.1") << QString::number(port);
    QElapsedTimer timer;
    // Started before the process, so the figure includes findscu's start, the association and the
    // transfer of the answers, for both servers alike.
    timer.start();
    std::unique_ptr<QProcess> process = TestSupport::startTool(QStringLiteral("findscu"), arguments);
    if (!process->waitForFinished(600000) || process->exitCode() != 0)
        return -1;
    const double elapsed = double(timer.nsecsElapsed()) / 1e6;
    const QByteArray output = process->readAll();
    if (answers) {
        *answers = QDir(answerFolder).entryList({ QStringLiteral("rsp*.dcm") }, QDir::Files).size();
        if (!output.contains("Received Final Find Response (Success)"))
            return -1;
    }
    return elapsed;
}

// Queries both servers once with counting, outside the figures, then times quiet runs and prints
// one table row. The ratio is this server's median over the reference's, so smaller is better: 40
// ms against 100 ms gives 0.400, which meets a target of 0.5.
void measure(int port, int referencePort, const char *name, const QStringList &keys, int repetitions, double target,
             const QString &answerFolder)
{
    int ourAnswers = 0;
    int theirAnswers = 0;
    if (findMs(port, keys, &ourAnswers, answerFolder) < 0 || findMs(referencePort, keys, &theirAnswers, answerFolder) < 0)
        std::fprintf(stderr, "%s: a query failed\n", name);
    std::vector<double> ours;
    std::vector<double> theirs;
    // The servers take turns, so a slow spell of the machine falls on both series rather than on
    // one.
    for (int i = 0; i < repetitions; ++i) {
        ours.push_back(findMs(port, keys, nullptr));
        theirs.push_back(findMs(referencePort, keys, nullptr));
    }
    const double ratio = BenchProgram::median(ours) / BenchProgram::median(theirs);
    std::printf("%-34s %8d %12.1f %8d %12.1f %7.3f %7.1f %s\n", name, ourAnswers, BenchProgram::median(ours), theirAnswers,
                BenchProgram::median(theirs), ratio, target, ratio <= target ? "met" : "MISSED");
    std::fflush(stdout);
}

// Polls with C-ECHO until the server accepts the titles that the measured queries use, so a
// refused association shows up before any timing. It pauses 100 ms after a failed try, so 200
// tries take at least 20 seconds before it returns false.
bool waitForEcho(int port)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (TestSupport::runTool(QStringLiteral("echoscu"),
                                 { QStringLiteral("-aet"), QLatin1String(peerTitle), QStringLiteral("-aec"),
                                   QLatin1String(serverTitle), QStringLiteral("127.0.0.1"), QString::number(port) })
                .succeeded())
            return true;
        QThread::msleep(100);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The listener's connection lines would drown the figures.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int procedures = argc > 1 ? std::max(10, atoi(argv[1])) : 10000;
    const int repetitions = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    // A fifth of the procedures get a second step, 12,000 steps for 10,000 procedures; this also
    // keeps n - procedures in stepValues below the number of procedures.
    const int steps = procedures + procedures / 5;

    // Destruction runs in reverse order of declaration: the pool and the reference process go
    // before the database, the database before its server, and this folder last, so what is
    // declared below doesn't lose its files while it still exists.
    QTemporaryDir dir;
    DatabaseTest::PrivateServer postgres(QStringLiteral("QPSQL"), DatabaseTest::PrivateServer::Durability::Production);
    if (!dir.isValid() || !postgres.setUp()) {
        std::fprintf(stderr, "no PostgreSQL server: %s\n", qPrintable(postgres.error()));
        return 1;
    }
    DatabaseTest::ScratchDatabase database(QStringLiteral("QPSQL"), postgres.login(), true);
    if (!database.isReady()) {
        std::fprintf(stderr, "no database: %s\n", qPrintable(database.error()));
        return 1;
    }

    std::printf("Writing %d procedures with %d steps into PostgreSQL and %d worklist files...\n", procedures, steps,
                steps);
    std::fflush(stdout);
    // wlmscpfs looks for a subfolder named after the called title, so it is started with the
    // parent folder and the files go one level deeper.
    const QString worklistFolder = dir.filePath(QStringLiteral("worklists/") + QLatin1String(serverTitle));
    if (!insertRows(database, procedures, steps) || !writeWorklistFiles(worklistFolder, procedures, steps)) {
        std::fprintf(stderr, "cannot write the worklist\n");
        return 1;
    }

    const int referencePort = TestSupport::freePort();
    QProcess reference;
    reference.setProcessChannelMode(QProcess::MergedChannels);
    // One process per association, as it runs by default; the files' character set kept.
    reference.start(QStringLiteral("wlmscpfs"), { QStringLiteral("-dfr"), QStringLiteral("-csk"), QStringLiteral("-dfp"),
                                                  dir.filePath(QStringLiteral("worklists")),
                                                  QString::number(referencePort) });
    if (!waitForEcho(referencePort)) {
        std::fprintf(stderr, "wlmscpfs does not answer: %s\n", reference.readAll().constData());
        return 1;
    }

    const QString settingsPath = dir.filePath(QStringLiteral("server.ini"));
    {
        // The closing brace destroys the object, which writes the file, so load() below finds it
        // complete.
        QSettings settings(settingsPath, QSettings::IniFormat);
        settings.setValue(QStringLiteral("dicom/ae_title"), QLatin1String(serverTitle));
        settings.setValue(QStringLiteral("dicom/accept_unknown"), false);
        settings.setValue(QStringLiteral("database/driver"), QStringLiteral("QPSQL"));
    }
    Configuration::Settings::instance().load(settingsPath);
    DatabaseConnectionPool pool(database.settings(8), QStringLiteral("mwl-bench-"));
    // Set before the DAO calls, which take no connection and so depend on the instance. It points
    // to a local object, so it is cleared again at the end of main, after the service has stopped.
    DatabaseConnectionPool::setInstance(&pool);
    int id = 0;
    AETitleDAO::insert(AETitle(0, QLatin1String(peerTitle), QStringLiteral("127.0.0.1"), 104, false,
                               AETitle::Find | AETitle::Worklist, AETitle::Dicom, QString(), QStringLiteral("bench"),
                               QString()),
                       &id);
    AETitlesCache::instance().reload();
    const int port = TestSupport::freePort();
    MWLService service(false);
    if (!service.start(port) || !waitForEcho(port)) {
        std::fprintf(stderr, "the MWL service does not answer\n");
        return 1;
    }

    const QStringList returnKeys { "PatientName", "PatientID", "AccessionNumber", "StudyInstanceUID",
                                   "RequestedProcedureID",
                                   "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime",
                                   "ScheduledProcedureStepSequence[0].ScheduledProcedureStepID" };
    std::printf("\nWorklist C-FIND over %d procedures (%d steps), PostgreSQL with commits flushed; median of %d quiet "
                "findscu -W runs, ms per run\n",
                procedures, steps, repetitions);
    std::printf("%-34s %8s %12s %8s %12s %7s %7s\n", "query", "answers", "this server", "answers", "wlmscpfs",
                "ratio", "target");
    // Matches steps 56, 176, 296 and so on, one in 120 (4 modalities times 30 days): 100 of 12,000
    // steps, the last being step 11,936.
    measure(port, referencePort, "modality, station and one day",
            QStringList { "ScheduledProcedureStepSequence[0].Modality=CT",
                          "ScheduledProcedureStepSequence[0].ScheduledStationAETitle=STATION_CT",
                          "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20250315" }
                + returnKeys,
            repetitions, 0.5, dir.filePath(QStringLiteral("answers")));
    // Takes in the CT steps of all 30 days, a quarter of the worklist: 3,000 of 12,000.
    measure(port, referencePort, "one modality over a month",
            QStringList { "ScheduledProcedureStepSequence[0].Modality=CT",
                          "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20250301-20250331" }
                + returnKeys,
            repetitions, 1.0, dir.filePath(QStringLiteral("answers")));

    // The share of the store's search in the broad query.
    SearchFilter broad { { EntityField::StepModality, QStringLiteral("CT") },
                         { EntityField::StepStartDate, QStringLiteral("20250301-20250331") },
                         { EntityField::StepStatus, QStringLiteral("SCHEDULED") } };
    std::vector<double> searches;
    int found = 0;
    for (int i = 0; i < repetitions; ++i) {
        QVector<ScheduledProceduresWorklist> steps;
        QElapsedTimer timer;
        timer.start();
        // Called directly in this process, with no findscu and no association, so the gap between
        // this time and the broad query's median is spent outside the search.
        MWLDAO::searchSteps(broad, &steps, nullptr, 2147483647u, 0, QString(), true);
        searches.push_back(double(timer.nsecsElapsed()) / 1e6);
        found = steps.size();
    }
    std::printf("of which the store's search of the broad query: %d steps in %.1f ms (median)\n", found,
                BenchProgram::median(searches));

    // wlmscpfs serves until it is stopped; waiting for its end keeps it from reading the folder
    // while that is being deleted.
    reference.kill();
    reference.waitForFinished();
    service.stop();
    DatabaseConnectionPool::setInstance(nullptr);
    return 0;
}
