// C-STORE throughput of the Store service with the archive's pipeline, on a
// private PostgreSQL and a private MariaDB that flush every commit as in
// production (fsync and synchronous_commit on; innodb_flush_log_at_trx_commit
// = 1), beside DCMTK's storescp (which only writes files) in the same run.
// Asserts nothing; prints, for each database:
//  - N small CT objects (64 x 64) over 1, 4 and 16 parallel associations:
//    rates, ratio to storescp, transactions and WAL flushes per object, RSS;
//  - the one-association run again with the index filled (by SQL) to a given
//    number of objects;
//  - 500 objects of 512 x 512 x 16 bit over one association;
//  - 200 one-object associations, all at once: wall time and median per store;
//  - with overwrite_image on, N objects stored over one association and then
//    sent again with another Instance Number, each replacing its stored file
//    and rewriting its row.
// Beside each rate, the CPU time of this process (the Store service) per
// object, which load on the machine changes less than the rate.
//
//   store_bench [objects per run, default 1000] [indexed objects, default 100000]
//
// STORE_BENCH_CASES (a comma-separated list of 1, 4, 16, large, burst,
// overwrite, memory, indexed) runs only those; STORE_BENCH_DATABASES (QPSQL, QMYSQL)
// only those databases. bench/store/alternate-builds runs two builds in turn.

#include "core/ConfigKeys.h"
#include "core/Configuration.h"
#include "database/AETitleDAO.h"
#include "database/DatabaseConnectionPool.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/GoneFileRecords.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/net/StoreService.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/database/PrivateServer.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kUidRoot = "1.2.826.0.1.3680043.10.543.900";
const char *const kCallingTitle = "BENCH_SCU";
const char *const kServerTitle = "BENCH_PACS";

// Writes count CT objects of size x size pixels (16 bit) into folders
// subfolders of folder, each a run of consecutive objects as one sender
// sends them, 50 objects per series, 500 per study; UIDs made unique by run.
// False when one fails.
bool writeObjects(const QString &folder, int count, int folders, int run, int size = 64, int firstNumber = 1)
{
    const int perFolder = (count + folders - 1) / folders;
    const QString prefix = QStringLiteral("%1.%2").arg(QLatin1String(kUidRoot)).arg(run);
    for (int i = 0; i < count; ++i) {
        const QString sub = QStringLiteral("%1/%2").arg(folder).arg(i / perFolder, 3, 10, QLatin1Char('0'));
        QDir().mkpath(sub);
        const TestSupport::SampleObject object { prefix + QStringLiteral(".1.%1").arg(i / 500),
                                                 prefix + QStringLiteral(".2.%1").arg(i / 50),
                                                 prefix + QStringLiteral(".3.%1").arg(i),
                                                 QStringLiteral("%1/%2.dcm").arg(sub).arg(i) };
        if (!TestSupport::writeObject(object, EXS_LittleEndianExplicit, i + firstNumber, size, size,
                                      QStringLiteral("BENCH")))
            return false;
    }
    return true;
}

QStringList subfolders(const QString &folder)
{
    QStringList folders;
    for (const QString &name : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        folders << folder + QLatin1Char('/') + name;
    return folders;
}

// The folder's files in the order they were written, as a modality sends a
// series (a scan of the folder would mix the series up).
QStringList filesInOrder(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files);
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.section('.', 0, 0).toInt() < b.section('.', 0, 0).toInt(); });
    QStringList files;
    for (const QString &name : qAsConst(names))
        files << folder + QLatin1Char('/') + name;
    return files;
}

std::unique_ptr<QProcess> startSender(const QString &folder, int port)
{
    return TestSupport::startTool(QStringLiteral("storescu"),
                                  QStringList { QStringLiteral("-aet"), QLatin1String(kCallingTitle),
                                                QStringLiteral("-aec"), QLatin1String(kServerTitle),
                                                QStringLiteral("127.0.0.1"), QString::number(port) }
                                      + filesInOrder(folder));
}

// Sends every folder's files over one association each, all at once;
// objects per second, or -1 when a sender failed.
double sendFolders(const QStringList &folders, int port, int count)
{
    // What an earlier run left to write back is written now, not during this one.
    ::sync();
    QElapsedTimer timer;
    timer.start();
    std::vector<std::unique_ptr<QProcess>> senders;
    for (const QString &folder : folders)
        senders.push_back(startSender(folder, port));
    bool failed = false;
    for (auto &sender : senders) {
        const TestSupport::ProcessResult result = TestSupport::finishTool(*sender, 900000);
        if (!result.succeeded()) {
            std::fprintf(stderr, "storescu failed: %s\n", qPrintable(result.output.left(2000)));
            failed = true;
        }
    }
    return failed ? -1 : count / (double(timer.nsecsElapsed()) / 1e9);
}

struct BurstResult
{
    double wallSeconds = 0;
    double medianSeconds = 0;
    int failed = 0;
};

// One association per folder (one object each), all started at once.
BurstResult sendBurst(const QStringList &folders, int port)
{
    ::sync();
    QElapsedTimer wall;
    wall.start();
    std::vector<std::unique_ptr<QProcess>> senders;
    std::vector<QElapsedTimer> started(size_t(folders.size()));
    for (int i = 0; i < folders.size(); ++i) {
        started[size_t(i)].start();
        senders.push_back(startSender(folders[i], port));
    }
    BurstResult result;
    std::vector<double> times(senders.size(), 0.0);
    std::vector<bool> done(senders.size(), false);
    for (size_t finished = 0; finished < senders.size();) {
        for (size_t i = 0; i < senders.size(); ++i) {
            if (done[i] || senders[i]->state() != QProcess::NotRunning)
                continue;
            done[i] = true;
            ++finished;
            times[i] = double(started[i].nsecsElapsed()) / 1e9;
            if (senders[i]->exitStatus() != QProcess::NormalExit || senders[i]->exitCode() != 0)
                ++result.failed;
        }
        for (size_t i = 0; i < senders.size(); ++i) {
            if (!done[i]) {
                senders[i]->waitForFinished(5);
                break;
            }
        }
    }
    result.wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    std::sort(times.begin(), times.end());
    result.medianSeconds = times.empty() ? 0 : times[times.size() / 2];
    return result;
}

bool waitForPort(int port)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (socket.waitForConnected(100))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// CPU time of this process so far (all threads), in seconds.
double processCpuSeconds()
{
    rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Whether the case is among those STORE_BENCH_CASES names (all when unset).
bool caseWanted(const char *name)
{
    const QByteArray cases = qgetenv("STORE_BENCH_CASES");
    return cases.isEmpty() || cases.split(',').contains(QByteArray(name));
}

double residentMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Microseconds per object that a durable store cannot avoid on this disk:
// the received bytes written, the file flushed, moved into its folder and the
// folder flushed, as the server does (the file is created beforehand, as the
// server makes it ready while the peer sends).
double flushMicroseconds(const QStringList &files, const QString &folder)
{
    const QString temporary = folder + QStringLiteral("/temp");
    const QString stored = folder + QStringLiteral("/storage/2024/01/02/B/BENCH/1");
    QDir().mkpath(temporary);
    QDir().mkpath(stored);
    const int folderFd = ::open(QFile::encodeName(stored).constData(), O_RDONLY | O_DIRECTORY);
    qint64 total = 0;
    int count = 0;
    for (const QString &source : files) {
        QFile input(source);
        if (!input.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = input.readAll();
        const QByteArray path = QFile::encodeName(temporary + QStringLiteral("/%1").arg(count));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            continue;
        QElapsedTimer timer;
        timer.start();
        const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() && ::fsync(fd) == 0;
        ::close(fd);
        const QByteArray target = QFile::encodeName(stored + QStringLiteral("/%1").arg(count));
        if (written && ::rename(path.constData(), target.constData()) == 0 && ::fsync(folderFd) == 0) {
            total += timer.nsecsElapsed();
            ++count;
        }
    }
    ::close(folderFd);
    return count > 0 ? double(total) / count / 1000.0 : 0;
}

// Microseconds per durable commit of one object row, written by SQL.
double commitMicroseconds(DatabaseTest::ScratchDatabase &database, int deviceId, int run, int count)
{
    const QString prefix = QStringLiteral("%1.%2.9.").arg(QLatin1String(kUidRoot)).arg(run);
    const QString study = prefix + QLatin1Char('1');
    const QString series = prefix + QLatin1Char('2');
    if (!database.exec(QStringLiteral("INSERT INTO DICOM_STUDIES (STUDY_UID, PID) VALUES ('%1', 'FLOOR')").arg(study))
        || !database.exec(QStringLiteral("INSERT INTO DICOM_SERIES (STUDY_ID, SERIES_UID) SELECT ID, '%1' FROM "
                                         "DICOM_STUDIES WHERE STUDY_UID = '%2'")
                              .arg(series, study)))
        return 0;
    const int seriesId
        = database.scalar(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = '%1'").arg(series)).toInt();
    const QString insert = QStringLiteral("INSERT INTO DICOM_OBJECTS (SERIES_ID, SOP_INSTANCE_UID, STORAGE_DEVICE_ID) "
                                          "VALUES (%1, '%2.3.%3', %4)");
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        if (!database.exec(insert.arg(seriesId).arg(prefix).arg(i).arg(deviceId)))
            return 0;
    }
    return double(timer.nsecsElapsed()) / count / 1000.0;
}

// Median seconds of runs of a DCMTK tool (one association each).
double medianToolSeconds(const QString &program, const QStringList &arguments, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        const TestSupport::ProcessResult result = TestSupport::runTool(program, arguments, 60000);
        if (!result.succeeded())
            return -1;
        times.push_back(double(timer.nsecsElapsed()) / 1e9);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Commits and log flushes of the database server so far.
struct ServerCounters
{
    double transactions = 0;
    double flushes = 0;
};

ServerCounters readCounters(DatabaseTest::ScratchDatabase &database)
{
    if (database.isMariaDb()) {
        const auto status = [&database](const char *name) {
            return database
                .scalar(QStringLiteral("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                                       "VARIABLE_NAME = '%1'")
                            .arg(QLatin1String(name)))
                .toDouble();
        };
        // Handler_commit counts the commit of every statement, not transactions alone.
        return { status("HANDLER_COMMIT"), status("INNODB_DATA_FSYNCS") };
    }
    // Sessions report their counts when they end (the service that used them
    // is gone by now): read until the figures stay.
    ServerCounters last { -1, -1 };
    for (int attempt = 0; attempt < 40; ++attempt) {
        const ServerCounters now { database
                                       .scalar(QStringLiteral("SELECT xact_commit FROM pg_stat_database WHERE "
                                                              "datname = current_database()"))
                                       .toDouble(),
                                   database.scalar(QStringLiteral("SELECT wal_sync FROM pg_stat_wal")).toDouble() };
        if (now.transactions == last.transactions && now.flushes == last.flushes && attempt >= 3)
            return now;
        last = now;
        QThread::msleep(500);
    }
    return last;
}

bool loadSettings(const QString &path, const QString &temporaryFolder, const QString &driver, int connections)
{
    {
        QSettings file(path, QSettings::IniFormat);
        file.setValue(QStringLiteral("dicom/ae_title"), QLatin1String(kServerTitle));
        file.setValue(QStringLiteral("storage/dcm_temporary_folder"), temporaryFolder);
        file.setValue(QStringLiteral("storage/free_disk_space_limit"), 1024);
        file.setValue(QStringLiteral("database/driver"), driver);
        file.setValue(QStringLiteral("database/max_connections_number"), connections);
        // The burst comes from one address: its share is the whole listener.
        file.setValue(QStringLiteral("dicom/max_associations_per_address"), 200);
        file.sync();
    }
    return Configuration::Settings::instance().load(path);
}

// Lets the database write back the pages a bulk load left dirty, so that
// the next run measures stores, not that write-back.
void writeBackBulkLoad(DatabaseTest::ScratchDatabase &database)
{
    if (!database.isMariaDb()) {
        database.exec(QStringLiteral("CHECKPOINT"));
        return;
    }
    const QVariant setting = database.scalar(QStringLiteral("SELECT @@GLOBAL.innodb_max_dirty_pages_pct"));
    database.exec(QStringLiteral("SET GLOBAL innodb_max_dirty_pages_pct = 0"));
    for (int attempt = 0; attempt < 600; ++attempt) {
        const int dirty = database
                              .scalar(QStringLiteral("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                                     "WHERE VARIABLE_NAME = 'INNODB_BUFFER_POOL_PAGES_DIRTY'"))
                              .toInt();
        if (dirty == 0)
            break;
        QThread::msleep(100);
    }
    database.exec(QStringLiteral("SET GLOBAL innodb_max_dirty_pages_pct = %1").arg(setting.toDouble()));
}

// Fills the index with objects rows (10 per series, one series per study,
// one patient per study) by SQL.
bool fillIndex(DatabaseTest::ScratchDatabase &database, int objects, int deviceId)
{
    const int series = std::max(1, objects / 10);
    const int studies = series;
    const QString numbers = database.isMariaDb()
        ? QStringLiteral("(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) SELECT i FROM n)")
        : QStringLiteral("(SELECT generate_series(1, %1) AS i)");
    const QString concat = database.isMariaDb() ? QStringLiteral("CONCAT('%1', i)") : QStringLiteral("'%1' || i");
    const QString root = QLatin1String(kUidRoot) + QStringLiteral(".99.");
    if (database.isMariaDb())
        database.exec(QStringLiteral("SET SESSION max_recursive_iterations = 10000000"));
    const QStringList statements = {
        QStringLiteral("INSERT INTO DICOM_STUDIES (STUDY_UID, PATIENT_ID, PID, PATIENT_NAME, STUDY_DATE) SELECT %1, "
                       "i, %3, 'Fill^Index', '20230101' FROM %2 n")
            .arg(concat.arg(root + QStringLiteral("1.")), numbers.arg(studies), concat.arg(QStringLiteral("FILL"))),
        // The rows of one statement have consecutive IDs.
        QStringLiteral("INSERT INTO DICOM_SERIES (STUDY_ID, SERIES_UID, SERIES_MODALITY, SERIES_NUMBER) SELECT "
                       "(SELECT MIN(ID) FROM DICOM_STUDIES WHERE STUDY_UID LIKE '%4%') + (i % %3), %1, 'CT', 1 FROM "
                       "%2 n")
            .arg(concat.arg(root + QStringLiteral("2.")), numbers.arg(series))
            .arg(studies)
            .arg(root + QStringLiteral("1.")),
        QStringLiteral("INSERT INTO SERIES_STATUSES (SERIES_ID, VERSION) SELECT ID, 1 FROM DICOM_SERIES WHERE "
                       "SERIES_UID LIKE '%1%'")
            .arg(root + QStringLiteral("2.")),
        QStringLiteral("INSERT INTO DICOM_OBJECTS (SERIES_ID, SOP_INSTANCE_UID, SOP_CLASS_UID, TRANSFER_SYNTAX_UID, "
                       "OBJECT_NUMBER, STORAGE_DEVICE_ID) SELECT (SELECT MIN(ID) FROM DICOM_SERIES WHERE SERIES_UID LIKE "
                       "'%5%') + (i % %3), %1, '1.2.840.10008.5.1.4.1.1.2', '1.2.840.10008.1.2.1', i, %4 FROM %2 n")
            .arg(concat.arg(root + QStringLiteral("3.")), numbers.arg(objects))
            .arg(series)
            .arg(deviceId)
            .arg(root + QStringLiteral("2.")),
    };
    for (const QString &statement : statements) {
        QString error;
        if (!database.exec(statement, &error)) {
            std::fprintf(stderr, "filling the index failed: %s\n", qPrintable(error));
            return false;
        }
    }
    database.exec(database.isMariaDb() ? QStringLiteral("ANALYZE TABLE DICOM_OBJECTS, DICOM_SERIES, DICOM_STUDIES")
                                       : QStringLiteral("ANALYZE DICOM_OBJECTS, DICOM_SERIES, DICOM_STUDIES"));
    writeBackBulkLoad(database);
    return true;
}

struct Figures
{
    double reference = 0;
    double server = 0;
    double transactionsPerObject = 0;
    double flushesPerObject = 0;
    double rss = 0;
    double cpuMilliseconds = 0; // per object
};

class Bench
{
public:
    Bench(const QString &root, int count, int indexed) : root(root), count(count), indexed(indexed) { }

    // Runs every figure on the database of driver and prints them.
    bool runOn(const QString &driver, int referencePort);

private:
    // A Store service of its own for the run, so that its database sessions
    // end (and report their counts) with it.
    Figures measure(DatabaseTest::ScratchDatabase &database, const QString &folder, int referencePort, int objects);
    void print(const char *name, const Figures &figures);
    void printFloor(DatabaseTest::ScratchDatabase &database, const QString &objects, const QString &work, int deviceId,
                    double reference);
    void printMemory(const QString &work);
    void printQueries();

    QString root;
    int count;
    int indexed;
    int run = 10;
};

void Bench::print(const char *name, const Figures &f)
{
    std::printf("  %-22s storescp %7.1f/s  server %7.1f/s  ratio %.2f  %.2f transactions, %.2f flushes per object, "
                "CPU %.2f ms per object, RSS %.0f MB\n",
                name, f.reference, f.server, f.reference > 0 ? f.server / f.reference : 0.0, f.transactionsPerObject,
                f.flushesPerObject, f.cpuMilliseconds, f.rss);
    std::fflush(stdout);
}

// The objects' durable floor beside storescp's rate on them.
void Bench::printFloor(DatabaseTest::ScratchDatabase &database, const QString &objects, const QString &work,
                       int deviceId, double reference)
{
    QStringList files;
    for (const QString &folder : subfolders(objects))
        files += filesInOrder(folder);
    files = files.mid(0, 500);
    ::sync();
    const double flush = flushMicroseconds(files, work + QStringLiteral("/floor-%1").arg(run));
    const double commit = commitMicroseconds(database, deviceId, ++run, 500);
    const double floor = reference > 0 ? 1.0 / (1.0 / reference + (flush + commit) / 1e6) : 0;
    std::printf("  durable floor          file and folder flush %.0f us + one commit %.0f us per object: storescp "
                "with them %.1f/s, ratio %.2f\n",
                flush, commit, floor, reference > 0 ? floor / reference : 0.0);
    std::fflush(stdout);
}

void Bench::printMemory(const QString &work)
{
    const int perRun = 1000;
    const int runs = 10;
    const int serverPort = TestSupport::freePort();
    StoreService service(false);
    if (!service.start(serverPort))
        return;
    double first = 0;
    double last = 0;
    for (int i = 0; i < runs; ++i) {
        const QString folder = work + QStringLiteral("/memory-%1").arg(i);
        if (!writeObjects(folder, perRun, 1, ++run) || sendFolders(subfolders(folder), serverPort, perRun) < 0)
            return;
        QDir(folder).removeRecursively();
        (i == 0 ? first : last) = residentMegabytes();
    }
    service.stop();
    std::printf("  RSS after %d stores %.0f MB, after %d stores %.0f MB (%+.0f MB)\n", perRun, first, perRun * runs,
                last, last - first);
    std::fflush(stdout);
}

void Bench::printQueries()
{
    const int serverPort = TestSupport::freePort();
    StoreService service(false);
    if (!service.start(serverPort))
        return;
    const QStringList peer { QStringLiteral("-aet"), QLatin1String(kCallingTitle), QStringLiteral("-aec"),
                             QLatin1String(kServerTitle), QStringLiteral("127.0.0.1"), QString::number(serverPort) };
    const int runs = 21;
    const double echo = medianToolSeconds(QStringLiteral("echoscu"), peer, runs);
    const double find = medianToolSeconds(
        QStringLiteral("findscu"),
        QStringList { QStringLiteral("-S"), QStringLiteral("-k"), QStringLiteral("QueryRetrieveLevel=STUDY"),
                      QStringLiteral("-k"), QStringLiteral("PatientID=FILL5000"), QStringLiteral("-k"),
                      QStringLiteral("StudyInstanceUID") }
            + peer,
        runs);
    service.stop();
    std::printf("  one-query association (median of %d): echoscu %.1f ms, findscu by PatientID (one study of %d) %.1f ms (%+.1f ms)\n",
                runs, echo * 1000, indexed / 10, find * 1000, (find - echo) * 1000);
    std::fflush(stdout);
}

Figures Bench::measure(DatabaseTest::ScratchDatabase &database, const QString &folder, int referencePort,
                       int objects)
{
    Figures figures;
    const QStringList folders = subfolders(folder);
    figures.reference = sendFolders(folders, referencePort, objects);
    const ServerCounters before = readCounters(database);
    {
        const int serverPort = TestSupport::freePort();
        StoreService service(false);
        if (!service.start(serverPort)) {
            std::fprintf(stderr, "the Store service does not listen\n");
            return figures;
        }
        const double cpuBefore = processCpuSeconds();
        figures.server = sendFolders(folders, serverPort, objects);
        // Records of overwrites' second names left to go together: counted here.
        GoneFileRecords::flush();
        figures.cpuMilliseconds = (processCpuSeconds() - cpuBefore) * 1000 / objects;
        figures.rss = residentMegabytes();
        service.stop();
    }
    const ServerCounters after = readCounters(database);
    figures.transactionsPerObject = (after.transactions - before.transactions) / objects;
    figures.flushesPerObject = (after.flushes - before.flushes) / objects;
    return figures;
}

bool Bench::runOn(const QString &driver, int referencePort)
{
    const bool mariaDb = DatabaseTest::isMariaDb(driver);
    DatabaseTest::PrivateServer server(driver, DatabaseTest::PrivateServer::Durability::Production);
    if (!server.setUp()) {
        std::fprintf(stderr, "no private %s server: %s\n", qPrintable(driver), qPrintable(server.error()));
        return false;
    }
    DatabaseTest::ScratchDatabase database(driver, server.login(), true);
    if (!database.isReady()) {
        std::fprintf(stderr, "no database: %s\n", qPrintable(database.error()));
        return false;
    }
    const int connections = 40;
    const QString work = root + (mariaDb ? QStringLiteral("/mariadb") : QStringLiteral("/postgresql"));
    if (!loadSettings(work + QStringLiteral("/server.ini"), work + QStringLiteral("/temp"), driver, connections))
        return false;
    DatabaseConnectionPool pool(database.settings(connections), QStringLiteral("store_bench_"));
    DatabaseConnectionPool::setInstance(&pool);
    DicomStorageDevice device(-1, work + QStringLiteral("/storage"));
    device.enabled = true;
    int deviceId = -1;
    AETitle peer(0, QLatin1String(kCallingTitle), QStringLiteral("127.0.0.1"), 104, false, AETitle::Right(AETitle::Store | AETitle::Find),
                 AETitle::Dicom, QString(), QString(), QString());
    int peerId = -1;
    if (!DicomStorageDevicesDAO::insert(device, &deviceId)
        || !DicomStorageDevicesDAO::updateFreeSpace(deviceId, 1000000) || !AETitleDAO::insert(peer, &peerId)) {
        std::fprintf(stderr, "cannot prepare the database\n");
        return false;
    }
    AETitlesCache::instance().reload();
    OperationHandlerManager::instance()->reinitializePipeline();

    std::printf("%s (flushed commits), %d objects per run, storage under %s\n",
                mariaDb ? "MariaDB (transactions: Handler_commit, one per statement; flushes: Innodb_data_fsyncs)"
                        : "PostgreSQL (transactions: xact_commit; flushes: pg_stat_wal.wal_sync)",
                count, qPrintable(work));
    std::fflush(stdout);

    bool ok = true;
    for (int associations : { 1, 4, 16 }) {
        if (!caseWanted(QByteArray::number(associations).constData()))
            continue;
        const QString folder = work + QStringLiteral("/objects-%1").arg(associations);
        ok = ok && writeObjects(folder, count, associations, ++run);
        if (!ok)
            break;
        const QByteArray name = QByteArray::number(associations) + (associations == 1 ? " association" : " associations");
        const Figures figures = measure(database, folder, referencePort, count);
        print(name.constData(), figures);
        if (associations == 1)
            printFloor(database, folder, work, deviceId, figures.reference);
    }

    const QString large = work + QStringLiteral("/large");
    const int largeCount = 500;
    if (ok && caseWanted("large") && writeObjects(large, largeCount, 1, ++run, 512)) {
        const Figures figures = measure(database, large, referencePort, largeCount);
        print("512 KB, 1 association", figures);
        printFloor(database, large, work, deviceId, figures.reference);
    }

    const QString burst = work + QStringLiteral("/burst");
    const int burstCount = 200;
    if (ok && caseWanted("burst") && writeObjects(burst, burstCount, burstCount, ++run)) {
        const BurstResult reference = sendBurst(subfolders(burst), referencePort);
        const int serverPort = TestSupport::freePort();
        StoreService service(false);
        if (!service.start(serverPort))
            return false;
        const BurstResult served = sendBurst(subfolders(burst), serverPort);
        std::printf("  200 one-object associations at once: storescp %.2f s (median %.3f s, %d failed), server %.2f s "
                    "(median %.3f s, %d failed), median ratio %.2f\n",
                    reference.wallSeconds, reference.medianSeconds, reference.failed, served.wallSeconds,
                    served.medianSeconds, served.failed,
                    reference.medianSeconds > 0 ? served.medianSeconds / reference.medianSeconds : 0.0);
        std::fflush(stdout);
    }

    // The same objects sent again, each with another Instance Number: every
    // file replaced and every row rewritten.
    const QString first = work + QStringLiteral("/overwrite-1");
    const QString again = work + QStringLiteral("/overwrite-2");
    if (ok && caseWanted("overwrite") && writeObjects(first, count, 1, ++run)
        && writeObjects(again, count, 1, run, 64, count + 1)) {
        Config::overwriteImage.setValue(true);
        print("new, overwrite on", measure(database, first, referencePort, count));
        print("overwrite, 1 assoc.", measure(database, again, referencePort, count));
        Config::overwriteImage.setValue(false);
    }

    if (ok && caseWanted("memory"))
        printMemory(work);

    if (ok && indexed > 0 && caseWanted("indexed")) {
        std::printf("  filling the index with %d objects...\n", indexed);
        std::fflush(stdout);
        const QString folder = work + QStringLiteral("/objects-indexed");
        if (fillIndex(database, indexed, deviceId) && writeObjects(folder, count, 1, ++run)) {
            const QByteArray name = QByteArray::number(indexed) + " indexed, 1 assoc.";
            print(name.constData(), measure(database, folder, referencePort, count));
            printQueries();
        }
    }

    DatabaseConnectionPool::setInstance(nullptr);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // The listener's connection lines would drown the figures.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    qputenv("TCP_NODELAY", "1");
    // As the server starts: codecs, dictionary, the toolkit's own log off.
    DicomCodecs::registerAll();
    const int count = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 1000;
    const int indexed = argc > 2 ? QString::fromLatin1(argv[2]).toInt() : 100000;
    if (count < 16) {
        std::fprintf(stderr, "usage: store_bench [objects per run, at least 16] [indexed objects]\n");
        return 1;
    }

    QTemporaryDir root;
    const int referencePort = TestSupport::freePort();
    const QString received = root.filePath(QStringLiteral("storescp"));
    QDir().mkpath(received);
    // Files only, one process per association as storescp runs by default with --fork.
    std::unique_ptr<QProcess> storescp
        = TestSupport::startTool(QStringLiteral("storescp"),
                                 { QStringLiteral("--fork"), QStringLiteral("-aet"), QLatin1String(kServerTitle),
                                   QStringLiteral("-od"), received, QString::number(referencePort) });
    if (!waitForPort(referencePort)) {
        std::fprintf(stderr, "storescp does not listen\n");
        return 1;
    }

    Bench bench(root.path(), count, indexed);
    std::printf("C-STORE by storescu (TCP_NODELAY=1), generated CT objects; storescp writes files only, no fsync\n");
    const QByteArray databases = qgetenv("STORE_BENCH_DATABASES");
    bool ok = true;
    for (const char *driver : { "QPSQL", "QMYSQL" }) {
        if (databases.isEmpty() || databases.split(',').contains(QByteArray(driver)))
            ok = bench.runOn(QLatin1String(driver), referencePort) && ok;
    }

    storescp->kill();
    storescp->waitForFinished();
    return ok ? 0 : 1;
}
