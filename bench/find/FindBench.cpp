// Latency of study-level C-FIND queries (findscu, Study Root) over an archive
// of 10,000 studies: the server binary, its index on a private
// database server that flushes its commits as production does, beside
// Orthanc with its PostgreSQL index (on the same private PostgreSQL server,
// or on one of its own when this server runs on MariaDB) and DCMTK's
// dcmqrscp holding the same studies, in the same run. Both archives get the
// same files by C-STORE, four storescu associations into each at once.
// Prints the figures and this server's time over Orthanc's; asserts nothing.
// Target: this server at most Orthanc's time.
//
// dcmqrscp's index holds at most 500 studies per storage area (a limit built
// into DCMTK), so it holds the studies in areas of 500, each its own AE
// title. The figures come in two tables: the first 500 studies, one area
// against the archives holding the same 500; then all studies, the archives
// answering one query against dcmqrscp answering the same query area by area
// (the sum of its runs).
//
// A findscu run is mostly the tool's own start-up (about 45 ms, with a
// spread of several ms); the servers' part of it is one to a few ms. So the
// narrow queries are run many times, each archive first every other time
// (dcmqrscp at most 11 times), and a third table times the phases of one
// association without a tool process (bench/find/association_phases.py).
//
//   find_bench [QPSQL|QMYSQL] [studies] [repetitions]      (as root)
//
// repetitions (101) is for the narrow queries; all studies is run at most 5
// times. With FIND_BENCH_HOLD set, the archives stay up after the figures
// until the file the bench names is removed, for probing them by hand.

#include "bench/support/BenchProgram.h"
#include "bench/support/BenchServer.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/database/PrivateServer.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The server binary's AE title in the bench settings.
const char *const serverTitle = "PACS_TEST";
// dcmqrscp's largest storage area (DB_UpperMaxStudies of its index).
constexpr int kAreaStudies = 500;
const char *const peerTitle = "BENCHSCU";
constexpr int kReferenceRuns = 11;
const QString uidRoot = QStringLiteral("1.2.826.0.1.3680043.10.5434");

// The values of study n, the same in the files and in the index rows.
struct StudyValues
{
    QString patientId;
    QString patientName;
    QString studyUid;
    QString seriesUid;
    QString sopUid;
    QString date;
    QString modality;
};

StudyValues studyValues(int n)
{
    static const char *const modalities[] = { "CT", "MR", "US", "CR", "DX" };
    StudyValues values;
    values.patientId = QStringLiteral("PAT%1").arg(n % 2500, 5, 10, QLatin1Char('0'));
    values.patientName = QStringLiteral("BENCH^PATIENT%1").arg(n % 2500, 5, 10, QLatin1Char('0'));
    values.studyUid = QStringLiteral("%1.%2").arg(uidRoot).arg(n);
    values.seriesUid = values.studyUid + QStringLiteral(".1");
    values.sopUid = values.seriesUid + QStringLiteral(".1");
    values.date
        = QStringLiteral("2024%1%2").arg(1 + n % 12, 2, 10, QLatin1Char('0')).arg(1 + n % 28, 2, 10, QLatin1Char('0'));
    values.modality = QLatin1String(modalities[n % 5]);
    return values;
}

bool writeStudyFile(const QString &path, const StudyValues &values)
{
    DcmFileFormat file;
    DcmDataset *dataset = file.getDataset();
    dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    dataset->putAndInsertString(DCM_SOPInstanceUID, values.sopUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_StudyInstanceUID, values.studyUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_SeriesInstanceUID, values.seriesUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_PatientID, values.patientId.toLatin1().constData());
    dataset->putAndInsertString(DCM_PatientName, values.patientName.toLatin1().constData());
    dataset->putAndInsertString(DCM_StudyDate, values.date.toLatin1().constData());
    dataset->putAndInsertString(DCM_StudyTime, "101500");
    dataset->putAndInsertString(DCM_AccessionNumber, values.studyUid.right(8).toLatin1().constData());
    dataset->putAndInsertString(DCM_StudyID, "1");
    dataset->putAndInsertString(DCM_Modality, values.modality.toLatin1().constData());
    dataset->putAndInsertString(DCM_SeriesNumber, "1");
    dataset->putAndInsertString(DCM_InstanceNumber, "1");
    return file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good();
}

bool waitForPort(int port, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(100);
    }
    return false;
}

// Wall time of one findscu run in milliseconds; -1 when it failed. verbose
// counts the answers (findscu then prints every one, which costs time).
double findscuMs(int port, const QString &calledTitle, const QStringList &keys, bool verbose, int *answers)
{
    QStringList arguments { verbose ? QStringLiteral("-v") : QStringLiteral("-q"), QStringLiteral("-S") };
    arguments << QStringLiteral("-aet") << QLatin1String(peerTitle) << QStringLiteral("-aec") << calledTitle;
    for (const QString &key : keys)
        arguments << QStringLiteral("-k") << key;
    arguments << QStringLiteral("127.0.0.1") << QString::number(port);
    QElapsedTimer timer;
    timer.start();
    const std::unique_ptr<QProcess> process = TestSupport::startTool(QStringLiteral("findscu"), arguments);
    QByteArray output;
    // Read while it runs: a full pipe would stall findscu and the timing.
    while (!process->waitForFinished(50))
        output += process->readAll();
    const double elapsed = double(timer.nsecsElapsed()) / 1e6;
    output += process->readAll();
    if (answers)
        *answers = output.count("Find Response: ");
    if (process->exitCode() != 0 || (verbose && !output.contains("Received Final Find Response (Success)"))) {
        std::fprintf(stderr, "findscu against %s failed:\n%s\n", qPrintable(calledTitle),
                     output.right(2000).constData());
        return -1;
    }
    return elapsed;
}

// Orthanc with its PostgreSQL index as the bench scripts run it
// (scripts/test-services.d/orthanc.sh), in the bench's folder; stopped with
// the object.
class Orthanc
{
public:
    explicit Orthanc(const QString &folder) : folder(folder) { }
    ~Orthanc()
    {
        if (started)
            script(QStringLiteral("stop"), {});
    }

    bool start(const DatabaseSettings &index)
    {
        httpPort = TestSupport::freePort();
        dicomPort = TestSupport::freePort();
        started = true;
        return script(QStringLiteral("start"),
                      { { QStringLiteral("PACS_TEST_ORTHANC_HTTP_PORT"), QString::number(httpPort) },
                        { QStringLiteral("PACS_TEST_ORTHANC_DICOM_PORT"), QString::number(dicomPort) },
                        { QStringLiteral("PACS_ORTHANC_PG_HOST"), index.address },
                        { QStringLiteral("PACS_ORTHANC_PG_PORT"), QString::number(index.port) },
                        { QStringLiteral("PACS_ORTHANC_PG_DATABASE"), index.name },
                        { QStringLiteral("PACS_ORTHANC_PG_USER"), index.user },
                        { QStringLiteral("PACS_ORTHANC_PG_PASSWORD"), index.password } });
    }

    int port() const { return dicomPort; }

    // The studies it holds, -1 when it does not answer.
    int studyCount() const
    {
        const TestSupport::ProcessResult answer = TestSupport::runTool(
            QStringLiteral("curl"),
            { QStringLiteral("-sf"), QStringLiteral("http://127.0.0.1:%1/statistics").arg(httpPort) });
        const QRegularExpressionMatch count
            = QRegularExpression(QStringLiteral("\"CountStudies\"\\s*:\\s*(\\d+)")).match(answer.output);
        return count.hasMatch() ? count.captured(1).toInt() : -1;
    }

private:
    bool script(const QString &command, const QList<QPair<QString, QString>> &variables)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DIR"), folder);
        environment.insert(QStringLiteral("PACS_TEST_ORTHANC"), QStringLiteral("1"));
        for (const auto &variable : variables)
            environment.insert(variable.first, variable.second);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("bash"),
                      { TestSupport::sourceDir() + QStringLiteral("/scripts/test-services.d/orthanc.sh"), command });
        const bool ran
            = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!ran)
            std::fprintf(stderr, "orthanc.sh %s failed: %s\n", qPrintable(command), process.readAll().constData());
        return ran;
    }

    QString folder;
    int httpPort = 0;
    int dicomPort = 0;
    bool started = false;
};

// The files a list names stored into both archives at once, four storescu
// associations into each (bench/support/bench-lib.sh); the seconds it took.
double storeInBoth(const QString &work, const QString &list, int ourPort, int orthancPort)
{
    const QString command
        = QStringLiteral("set -e; WORK='%1'; . '%2/bench/support/bench-lib.sh'; "
                         "bench_store_parallel %3 %4 '%5' 4 > '%1/store-ours.log' 2>&1 & ours=$!; "
                         "bench_store_parallel %6 ORTHANC '%5' 4 > '%1/store-orthanc.log' 2>&1 & theirs=$!; "
                         "wait $ours; wait $theirs")
              .arg(work, TestSupport::sourceDir())
              .arg(ourPort)
              .arg(QLatin1String(serverTitle), list)
              .arg(orthancPort);
    return BenchProgram::shellSeconds(command);
}

// One query against each server: this one and Orthanc on their ports,
// dcmqrscp once per given storage area (the runs summed).
struct Servers
{
    int port = 0;
    int orthancPort = 0;
    int referencePort = 0;
    QStringList referenceTitles;
};

void measure(const Servers &servers, const char *name, const QStringList &keys, int repetitions)
{
    int ourAnswers = 0;
    int orthancAnswers = 0;
    int theirAnswers = 0;
    findscuMs(servers.port, QLatin1String(serverTitle), keys, true, &ourAnswers);
    findscuMs(servers.orthancPort, QStringLiteral("ORTHANC"), keys, true, &orthancAnswers);
    for (const QString &title : servers.referenceTitles) {
        int answers = 0;
        findscuMs(servers.referencePort, title, keys, true, &answers);
        theirAnswers += answers;
    }
    std::vector<double> ours;
    std::vector<double> orthanc;
    std::vector<double> theirs;
    for (int i = 0; i < repetitions; ++i) {
        // Each goes first every other time: the first of a pair runs on a
        // machine that has been idle a little longer.
        if (i % 2 == 0)
            ours.push_back(findscuMs(servers.port, QLatin1String(serverTitle), keys, false, nullptr));
        orthanc.push_back(findscuMs(servers.orthancPort, QStringLiteral("ORTHANC"), keys, false, nullptr));
        if (i % 2 == 1)
            ours.push_back(findscuMs(servers.port, QLatin1String(serverTitle), keys, false, nullptr));
        // dcmqrscp (a run per storage area) is far from both: fewer runs show it.
        if (i >= kReferenceRuns)
            continue;
        double sum = 0;
        for (const QString &title : servers.referenceTitles)
            sum += findscuMs(servers.referencePort, title, keys, false, nullptr);
        theirs.push_back(sum);
    }
    const double ourMedian = BenchProgram::median(ours);
    const double orthancMedian = BenchProgram::median(orthanc);
    std::printf("%-30s %8d %12.1f %8d %12.1f %8d %12.1f %10.2f\n", name, ourAnswers, ourMedian, orthancAnswers,
                orthancMedian, theirAnswers, BenchProgram::median(theirs), ourMedian / orthancMedian);
    std::fflush(stdout);
}

void measureAll(const Servers &servers, int repetitions)
{
    const struct
    {
        const char *name;
        QStringList keys;
        // Orthanc takes seconds over every study: a few runs show that.
        bool fewRuns;
    } queries[] = {
        { "all studies",
          { "QueryRetrieveLevel=STUDY", "StudyInstanceUID", "PatientName", "PatientID", "StudyDate", "AccessionNumber",
            "ModalitiesInStudy" },
          true },
        { "one patient by ID",
          { "QueryRetrieveLevel=STUDY", "PatientID=PAT00042", "StudyInstanceUID", "PatientName", "StudyDate" },
          false },
        { "name wildcard and date range",
          { "QueryRetrieveLevel=STUDY", "PatientName=BENCH^PATIENT001*", "StudyDate=20240301-20240331",
            "StudyInstanceUID" },
          false },
    };
    std::printf("%-30s %8s %12s %8s %12s %8s %12s %10s\n", "query", "answers", "this server", "answers", "Orthanc",
                "answers", "dcmqrscp", "/ Orthanc");
    for (const auto &query : queries)
        measure(servers, query.name, query.keys, query.fewRuns ? std::min(repetitions, 5) : repetitions);
}

// The phases of one association without a tool's start-up: connect to
// A-ASSOCIATE-AC, the request (a C-ECHO, or the C-FIND by patient ID), the
// release, and the whole; medians of many runs against each archive.
void measurePhases(const Servers &servers, int runs)
{
    const auto phases = [&](int port, const QString &called, const QString &patientId) {
        QStringList arguments { TestSupport::sourceDir() + QStringLiteral("/bench/find/association_phases.py"),
                                QString::number(port), called, QLatin1String(peerTitle), QString::number(runs) };
        if (!patientId.isEmpty())
            arguments.append(patientId);
        const TestSupport::ProcessResult result = TestSupport::runTool(QStringLiteral("python3"), arguments, 600000);
        if (!result.succeeded())
            std::fprintf(stderr, "association_phases.py failed: %s\n", qPrintable(result.output));
        return result.output.trimmed().split(QLatin1Char('\n'));
    };
    std::printf("\nOne association (%d runs each), median / 90th percentile ms\n", runs);
    std::printf("%-22s %-10s %18s %18s %10s\n", "association", "phase", "this server", "Orthanc", "/ Orthanc");
    for (const QString &patientId : { QString(), QStringLiteral("PAT00042") }) {
        const QStringList ours = phases(servers.port, QLatin1String(serverTitle), patientId);
        const QStringList theirs = phases(servers.orthancPort, QStringLiteral("ORTHANC"), patientId);
        for (int i = 0; i < ours.size() && i < theirs.size(); ++i) {
            const QStringList our = ours[i].split(QLatin1Char(' '));
            const QStringList their = theirs[i].split(QLatin1Char(' '));
            if (our.size() != 3 || their.size() != 3)
                continue;
            std::printf("%-22s %-10s %8s / %7s %8s / %7s %10.2f\n",
                        patientId.isEmpty() ? "C-ECHO" : "C-FIND by patient ID", qPrintable(our[0]), qPrintable(our[1]),
                        qPrintable(our[2]), qPrintable(their[1]), qPrintable(their[2]),
                        our[1].toDouble() / their[1].toDouble());
        }
    }
    std::fflush(stdout);
}

QString areaTitle(int area)
{
    return QStringLiteral("BENCH_QR%1").arg(area + 1, 2, 10, QLatin1Char('0'));
}

bool writeList(const QString &path, const QStringList &files)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(files.join(QLatin1Char('\n')).toLocal8Bit() + '\n');
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    BenchProgram program(argc, argv, BenchProgram::Console::Silent);
    const QString driver = program.text(1, QStringLiteral("QPSQL"));
    const int studies = program.number(2, 10000);
    const int repetitions = program.number(3, 101);
    const int areas = (studies + kAreaStudies - 1) / kAreaStudies;
    if (!program.isReady())
        return 1;
    QDir(program.folder()).mkpath(QStringLiteral("archive"));

    // The files, in dcmqrscp's storage areas, registered with its index.
    std::printf("Writing %d study files into %d storage areas of dcmqrscp...\n", studies, areas);
    std::fflush(stdout);
    QString aeTable;
    QStringList firstFiles;
    QStringList laterFiles;
    for (int area = 0; area < areas; ++area) {
        const QString storage = program.path(QStringLiteral("dcmqrscp/area%1").arg(area + 1));
        QDir().mkpath(storage);
        QStringList files;
        for (int n = area * kAreaStudies + 1; n <= std::min(studies, (area + 1) * kAreaStudies); ++n) {
            const QString path = QStringLiteral("%1/study%2.dcm").arg(storage).arg(n);
            if (!writeStudyFile(path, studyValues(n))) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
            files.append(path);
        }
        QProcess index;
        index.setProcessChannelMode(QProcess::MergedChannels);
        index.start(QStringLiteral("dcmqridx"), QStringList { storage } + files);
        if (!index.waitForFinished(600000) || index.exitStatus() != QProcess::NormalExit || index.exitCode() != 0) {
            std::fprintf(stderr, "dcmqridx failed: %s\n", index.readAll().constData());
            return 1;
        }
        aeTable += QStringLiteral("%1 %2 RW (%3, 1024mb) ANY\n").arg(areaTitle(area), storage).arg(kAreaStudies);
        (area == 0 ? firstFiles : laterFiles) += files;
    }
    Servers servers;
    servers.referencePort = TestSupport::freePort();
    const QString config = program.path(QStringLiteral("dcmqrscp.cfg"));
    {
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("NetworkTCPPort = %1\nMaxPDUSize = 131072\nMaxAssociations = 16\n"
                                  "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
                                  "AETable BEGIN\n%2AETable END\n")
                       .arg(servers.referencePort)
                       .arg(aeTable)
                       .toLatin1());
    }
    QProcess reference;
    // Its lines go to a file: a pipe nobody reads would stall it.
    const QString referenceLog = program.path(QStringLiteral("dcmqrscp.log"));
    reference.setProcessChannelMode(QProcess::MergedChannels);
    reference.setStandardOutputFile(referenceLog, QIODevice::Append);
    // One process per association, as it runs by default.
    const auto startReference = [&] {
        reference.start(QStringLiteral("dcmqrscp"), { QStringLiteral("-c"), config });
        if (waitForPort(servers.referencePort, 20000))
            return true;
        std::fprintf(stderr, "dcmqrscp does not listen\n");
        return false;
    };
    if (!startReference())
        return 1;

    // This server: the server binary as production runs it (its own process,
    // as Orthanc and dcmqrscp are; a server inside the bench process would
    // share it with the findscu runs the bench starts), its index on a private
    // database server run as in production, the peer's right to query, the
    // loader's right to store.
    ProductionDatabase production(driver);
    if (!production.isReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(production.error()));
        return 1;
    }
    BenchServer server(program.path(QStringLiteral("archive")), production.scratch().configurationSection(20), true);
    if (!server.start() || !server.addDeviceAndStorer(program.path(QStringLiteral("archive/storage")))
        || !server.addCaller(QLatin1String(peerTitle), QStringLiteral("allowFind"))
        || !server.addCaller(QStringLiteral("STORESCU"), QStringLiteral("allowStore"))) {
        std::fprintf(stderr, "this server is not ready: %s\n", qPrintable(server.error()));
        return 1;
    }
    servers.port = server.storePort();

    // Orthanc's index on the same PostgreSQL server, or on one of its own
    // beside MariaDB.
    std::unique_ptr<DatabaseTest::PrivateServer> orthancServer;
    DatabaseTest::ServerLogin orthancLogin = production.login();
    if (driver != QLatin1String("QPSQL")) {
        orthancServer = std::make_unique<DatabaseTest::PrivateServer>(
            QStringLiteral("QPSQL"), DatabaseTest::PrivateServer::Durability::Production);
        if (!orthancServer->setUp()) {
            std::fprintf(stderr, "no PostgreSQL for Orthanc: %s\n", qPrintable(orthancServer->error()));
            return 1;
        }
        orthancLogin = orthancServer->login();
    }
    DatabaseTest::ScratchDatabase orthancIndex(QStringLiteral("QPSQL"), orthancLogin, false);
    Orthanc orthanc(program.folder());
    if (!orthancIndex.isReady() || !orthanc.start(orthancIndex.settings(1)))
        return 1;
    servers.orthancPort = orthanc.port();

    DatabaseTest::ScratchDatabase &ourIndex = production.scratch();
    const auto store = [&](const QStringList &files, int expected) {
        const QString list = program.path(QStringLiteral("store.list"));
        if (!writeList(list, files))
            return false;
        std::printf("Storing %d studies into this server (%s) and Orthanc (PostgreSQL)...", int(files.size()),
                    qPrintable(driver));
        std::fflush(stdout);
        const double seconds = storeInBoth(program.folder(), list, servers.port, servers.orthancPort);
        const int ours = ourIndex.scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_STUDIES")).toInt();
        const int theirs = orthanc.studyCount();
        std::printf(" %.0f s\n", seconds);
        if (ours != expected || theirs != expected) {
            std::fprintf(stderr,
                         "stored %d studies in this server and %d in Orthanc, expected %d (see %s/store-*.log)\n", ours,
                         theirs, expected, qPrintable(program.folder()));
            return false;
        }
        ourIndex.exec(ourIndex.isMariaDb() ? QStringLiteral("ANALYZE TABLE DICOM_STUDIES, DICOM_SERIES, DICOM_OBJECTS")
                                           : QStringLiteral("ANALYZE DICOM_STUDIES, DICOM_SERIES, DICOM_OBJECTS"));
        // Orthanc's own tables only: a plain ANALYZE warns about every catalogue.
        orthancIndex.exec(QStringLiteral("DO $$DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE "
                                         "schemaname = 'public' LOOP EXECUTE 'ANALYZE ' || quote_ident(t.tablename); "
                                         "END LOOP; END$$"));
        return true;
    };

    const int firstArea = std::min(studies, kAreaStudies);
    if (!store(firstFiles, firstArea))
        return 1;
    servers.referenceTitles = QStringList { areaTitle(0) };
    std::printf("\nStudy-level C-FIND over %d studies, %s; median of %d quiet findscu runs (all studies: at most 5; "
                "dcmqrscp: at most %d), ms per run\n",
                firstArea, qPrintable(driver), repetitions, kReferenceRuns);
    measureAll(servers, repetitions);
    measurePhases(servers, 200);

    if (studies > firstArea) {
        if (!store(laterFiles, studies))
            return 1;
        // dcmqrscp has been seen to end without a word while the archives
        // were filled (exit code 0, nothing in its debug log); its index is
        // in its files, so it is started again.
        if (reference.state() != QProcess::Running) {
            std::fprintf(stderr, "dcmqrscp ended (exit status %d, code %d); started again\n",
                         int(reference.exitStatus()), reference.exitCode());
            if (!startReference())
                return 1;
        }
        servers.referenceTitles.clear();
        for (int area = 0; area < areas; ++area)
            servers.referenceTitles.append(areaTitle(area));
        std::printf(
            "\nStudy-level C-FIND over %d studies, %s; median of %d quiet findscu runs (all studies: at most 5; "
            "dcmqrscp: at most %d, each the sum of one run per storage area, %d areas), ms per run\n",
            studies, qPrintable(driver), repetitions, kReferenceRuns, areas);
        measureAll(servers, repetitions);
        measurePhases(servers, 200);
    }
    if (qEnvironmentVariableIsSet("FIND_BENCH_HOLD")) {
        std::printf("holding: this server on %d, Orthanc on %d; remove %s to end\n", servers.port, servers.orthancPort,
                    qPrintable(program.path(QStringLiteral("hold"))));
        std::fflush(stdout);
        QFile(program.path(QStringLiteral("hold"))).open(QIODevice::WriteOnly);
        while (QFile::exists(program.path(QStringLiteral("hold"))))
            QThread::sleep(1);
    }
    std::printf("target: this server at most Orthanc's time (\"/ Orthanc\" at most 1.00)\n");

    reference.kill();
    reference.waitForFinished();
    return 0;
}
