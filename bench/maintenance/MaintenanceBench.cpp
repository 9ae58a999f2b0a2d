// Scheduled compression in the running server beside DICOM's command-line
// encoders on the same files, one process per core, in one run, with what
// the check before each commit costs (the stored and the compressed file
// read, decoded and compared, SampleComparison, on every core in this
// process); then storescu's rate into a server busy compressing beside the
// same server idle.
// The index is a private PostgreSQL that flushes as production does. Prints
// figures; asserts nothing.
//
//   maintenance_bench [objects]

#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/SampleComparison.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/database/PrivateServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// The study is this root plus ".1"; object n gets root ".2.n" and its series the same UID plus
// ".1".
const char *const kUidRoot = "1.2.826.0.1.3680043.10.41.900";

// One compression setting and its rival: the level goes into the server's configuration, the
// syntax is what rowsIn counts to follow progress, and the command is what runToolOverFiles times.
struct Level
{
    int level;
    const char *name;
    const char *syntax; // what the server writes
    // Ends up inside single quotes in a shell script, so it must not contain a single quote
    // itself.
    QString toolCommand; // one file: "$1" in, "$2" out
};

// Returns the exit code, so that main can report and leave in one statement.
int fail(const char *what, const QString &detail = {})
{
    std::fprintf(stderr, "maintenance_bench: %s %s\n", what, qPrintable(detail));
    return 1;
}

// A 512 x 512 12-bit CT-like slice: a disc of soft tissue with structures
// and noise on air, so that encoders work as they do on real images.
bool writeSlice(const QString &path, const QString &sopInstanceUid, const QString &seriesUid, int number)
{
    const int side = 512;
    DcmFileFormat file;
    DcmDataset *dataset = file.getDataset();
    dataset->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    dataset->putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_SeriesInstanceUID, seriesUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_StudyInstanceUID, (QString::fromLatin1(kUidRoot) + ".1").toLatin1().constData());
    dataset->putAndInsertString(DCM_PatientID, "BENCH");
    dataset->putAndInsertString(DCM_PatientName, "Bench^Compression");
    dataset->putAndInsertString(DCM_Modality, "CT");
    dataset->putAndInsertString(DCM_StudyDate, "20240102");
    dataset->putAndInsertString(DCM_InstanceNumber, QByteArray::number(number).constData());
    dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    dataset->putAndInsertUint16(DCM_Rows, side);
    dataset->putAndInsertUint16(DCM_Columns, side);
    dataset->putAndInsertUint16(DCM_BitsAllocated, 16);
    dataset->putAndInsertUint16(DCM_BitsStored, 12);
    dataset->putAndInsertUint16(DCM_HighBit, 11);
    dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
    // Seeded from the number, so a slice has the same pixels in every run while different slices
    // get different noise.
    QRandomGenerator random(quint32(number) + 1);
    std::vector<Uint16> pixels(size_t(side) * side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double dx = x - side / 2.0, dy = y - side / 2.0;
            const double r = std::sqrt(dx * dx + dy * dy);
            // Tissue varies between 980 and 1100 inside a radius of 220 pixels, with 24 outside.
            // The two tests below overwrite this value, so their order after it matters.
            double value = r < 220 ? 1040 + 60 * std::sin(x / 9.0 + number) * std::cos(y / 13.0) : 24;
            // Centred at column 316, row 226, with a radius of 40 to 46 pixels depending on the
            // slice number.
            if (std::hypot(dx - 60, dy + 30) < 40 + number % 7)
                value = 1400; // a brighter organ
            if (std::hypot(dx + 80, dy - 50) < 18)
                value = 2600; // bone
            // Adds -20 to 19. Even air stays at 4 or more, and the clamp below holds the result
            // within the 12 bits declared in BitsStored.
            value += random.bounded(40) - 20;
            pixels[size_t(y) * side + x] = Uint16(qBound(0.0, value, 4095.0));
        }
    }
    dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    return file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good();
}

// Runs the command once per file, one process per core, and gives the seconds taken.
double runToolOverFiles(const QString &command, const QString &inputFolder, const QString &outputFolder)
{
    QDir().mkpath(outputFolder);
    // xargs puts each file name in place of {}: the inner shell gets "_" as $0, the input name as
    // $1 and the output path as $2. The last two values are filled in by one arg call, so a
    // percent sign with a digit in the command is not taken for a place marker.
    const QString script = QStringLiteral("cd '%1' && ls | xargs -P %2 -I{} sh -c '%3' _ {} '%4/{}'")
                               .arg(inputFolder)
                               .arg(QThread::idealThreadCount())
                               .arg(command, outputFolder);
    QElapsedTimer timer;
    timer.start();
    const TestSupport::ProcessResult result
        = TestSupport::runTool(QStringLiteral("bash"), { QStringLiteral("-c"), script }, 1800000);
    const double seconds = timer.nsecsElapsed() / 1e9;
    // xargs exits with an error when one of its commands does, so a single failed file voids the
    // whole figure.
    if (result.exitCode != 0) {
        std::fprintf(stderr, "maintenance_bench: %s failed: %s\n", qPrintable(command),
                     qPrintable(result.output.right(500)));
        return -1;
    }
    return seconds;
}

// The check before a commit over every (sent, stored) pair, one thread per
// core; the seconds taken, -1 when a pair fails it.
double checkCompressedFiles(const QStringList &sent, const QString &storage, E_TransferSyntax syntax)
{
    // The key is the file name after its first dot: "abc.1.2.3" is entered as "1.2.3". The part
    // before that dot therefore must not contain one.
    QMap<QString, QString> storedBySop; // file names end with the SOP Instance UID
    for (QDirIterator it(storage, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        storedBySop.insert(QFileInfo(path).fileName().section(QLatin1Char('.'), 1, -1), path);
    }
    QList<QPair<QString, QString>> pairs;
    // completeBaseName drops only the last suffix, so "1.2.3.dcm" gives "1.2.3", the key used
    // above. An object that was not stored gets an empty path, which fails to load and so fails
    // the check.
    for (const QString &file : sent)
        pairs.append({ file, storedBySop.value(QFileInfo(file).completeBaseName()) });
    std::atomic<int> next { 0 };
    std::atomic<bool> failed { false };
    const auto work = [&]() {
        // The atomic counter hands each index to one thread only, and a thread that draws a slow
        // pair does not hold up the others. The list is only read from here on, so it needs no
        // lock.
        for (int i = next++; i < pairs.size(); i = next++) {
            DcmFileFormat original;
            DcmFileFormat compressed;
            QString reason;
            // The comparison runs only when both files loaded; after a load failure the printed
            // reason is empty.
            const bool kept = original.loadFile(pairs.at(i).first.toLocal8Bit().constData()).good()
                && compressed.loadFile(pairs.at(i).second.toLocal8Bit().constData()).good()
                && SampleComparison::keepsSamples(*original.getDataset(), *compressed.getDataset(),
                                                  SampleComparison::promisedBy(syntax), &reason);
            // The thread carries on after a failure, so one run names every pair that fails.
            if (!kept) {
                std::fprintf(stderr, "maintenance_bench: %s fails the check: %s\n", qPrintable(pairs.at(i).second),
                             qPrintable(reason));
                failed = true;
            }
        }
    };
    // Started after the folder scan and the pairing, so the figure covers reading, decoding and
    // comparing, plus starting the threads.
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < QThread::idealThreadCount(); ++t)
        threads.emplace_back(work);
    for (std::thread &thread : threads)
        thread.join();
    return failed ? -1 : timer.nsecsElapsed() / 1e9;
}

// One server on a fresh database of the private PostgreSQL.
class BenchServer
{
public:
    // prepare() comes first, since it sets the paths and the port that start() and store() use.
    // The database and the storage folder outlast stop(), so a second start() finds the objects
    // stored during the first.
    BenchServer(const DatabaseTest::ServerLogin &login, const QString &folder, int level)
        : database(QStringLiteral("QPSQL"), login, true), folder(folder), level(level)
    {
    }

    // Returns an empty string on success, otherwise what went wrong.
    QString prepare()
    {
        if (!database.isReady())
            return QStringLiteral("database: ") + database.error();
        storage = folder + QStringLiteral("/storage");
        QDir().mkpath(storage);
        // The STORESCU row matches the calling title that store() gives to storescu.
        if (!database.exec(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) "
                                          "VALUES ('%1', 1, 50000)")
                               .arg(storage))
            || !database.exec(QStringLiteral("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, "
                                             "TITLE_TYPE) VALUES ('STORESCU', 'bench', '127.0.0.1', 0, 15, 1)")))
            return QStringLiteral("rows not inserted");
        QString ini = TestSupport::serverConfiguration(folder, database.configurationSection(32));
        // Works only while serverConfiguration writes exactly this text; replace() changes
        // nothing, and reports nothing, when it is not found.
        ini.replace(QStringLiteral("[compression]\nlevel=0"), QStringLiteral("[compression]\nlevel=%1").arg(level));
        // Production logging; every series in one collection.
        ini.replace(QStringLiteral("level=DEBUG"), QStringLiteral("level=INFO"));
        // As many worker threads as the tools get processes (the setting defaults to one).
        ini += QStringLiteral("\n[workers]\ncompression_task_count=100000\nthread_count=%1\n")
                   .arg(QThread::idealThreadCount());
        const QRegularExpressionMatch port
            = QRegularExpression(QStringLiteral("store_service\\\\unsecure\\\\port=(\\d+)")).match(ini);
        storePort = port.captured(1).toInt();
        configPath = folder + QStringLiteral("/server.ini");
        QFile config(configPath);
        // The file is closed, and so completely written, when config goes out of scope on return,
        // before start() hands it to the server.
        if (!config.open(QIODevice::WriteOnly) || config.write(ini.toUtf8()) < 0)
            return QStringLiteral("configuration not written");
        return {};
    }

    // Waits for the server's own message about the port, so that storescu does not connect too
    // early. The two spaces are part of the text looked for.
    bool start()
    {
        return server.start(folder + QStringLiteral("/run"), { QStringLiteral("-c"), configPath })
            && server.waitForOutput(QStringLiteral("listen port  %1").arg(storePort), 120000);
    }
    bool stop() { return server.terminate(60000); }

    // storescu over one association; the seconds taken, -1 on failure.
    double store(const QStringList &files)
    {
        // The time includes starting storescu and opening the association, the same for the busy
        // and the idle run.
        QElapsedTimer timer;
        timer.start();
        const TestSupport::ProcessResult result = TestSupport::runTool(
            QStringLiteral("storescu"),
            QStringList { QStringLiteral("-aet"), QStringLiteral("STORESCU"), QStringLiteral("-aec"),
                          QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"), QString::number(storePort) }
                + files,
            1800000);
        return result.exitCode == 0 ? timer.nsecsElapsed() / 1e9 : -1;
    }

    // Called while the server is stopped, so that the next start finds both changes in place.
    bool makeEverythingOldAndOpenTheWindow()
    {
        // Every series gets a long past import date, and the schedule a row for the whole of
        // today. Qt counts Monday as 1 and the table is given one less: Monday 0, Sunday 6.
        return database.exec(QStringLiteral("UPDATE SERIES_STATUSES SET IMPORT_DATE = '2000-01-03 00:00:00'"))
            && database.exec(QStringLiteral("INSERT INTO TASKS_SCHEDULE (TASK_TYPE, DAY_OF_WEEK, START_TIME, "
                                            "END_TIME) VALUES (1, %1, '00:00:00.000', '23:59:59.999')")
                                 .arg(QDate::currentDate().dayOfWeek() - 1));
    }

    // Counts objects by the syntax recorded in the index, which main polls as the measure of
    // progress; the files themselves are examined later by checkCompressedFiles.
    int rowsIn(const char *syntax)
    {
        return database
            .scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE TRANSFER_SYNTAX_UID = '%1'")
                        .arg(QLatin1String(syntax)))
            .toInt();
    }

    QString output() const { return server.output(); }
    QString storageFolder() const { return storage; }

private:
    DatabaseTest::ScratchDatabase database;
    QString folder;
    int level;
    QString storage;
    QString configPath;
    int storePort = 0;
    // Declared last and therefore destroyed first, before the database it works on.
    TestSupport::ServerProcess server;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // At least 8 objects, also when the argument is not a number; 320 without one.
    const int objects = argc > 1 ? qMax(8, atoi(argv[1])) : 320;
    const int storeObjects = 100;
    QTemporaryDir dir;
    if (!dir.isValid())
        return fail("no temporary folder");

    // One series per object: the worker compresses as many series at once as it has threads.
    const QString input = dir.filePath(QStringLiteral("input"));
    // Kept apart from the input because the tools process their whole folder, while the rates
    // count only the first group.
    const QString extra = dir.filePath(QStringLiteral("extra"));
    QDir().mkpath(input);
    QDir().mkpath(extra);
    QStringList files, extraFiles;
    // With 320 objects, indexes 0 to 319 go to the input folder and 320 to 519 to the extra one, a
    // hundred each for the busy and the idle storescu run.
    for (int i = 0; i < objects + 2 * storeObjects; ++i) {
        // The file is named after its SOP Instance UID, which checkCompressedFiles relies on to
        // find the stored counterpart.
        const QString uid = QStringLiteral("%1.2.%2").arg(QLatin1String(kUidRoot)).arg(i + 1);
        const bool isExtra = i >= objects;
        const QString path = (isExtra ? extra : input) + QStringLiteral("/%1.dcm").arg(uid);
        if (!writeSlice(path, uid, uid + QStringLiteral(".1"), i + 1))
            return fail("cannot write", path);
        (isExtra ? extraFiles : files).append(path);
    }

    DatabaseTest::PrivateServer postgres(QStringLiteral("QPSQL"), DatabaseTest::PrivateServer::Durability::Production);
    if (!postgres.setUp())
        return fail("private PostgreSQL:", postgres.error());

    const QList<Level> levels = {
        { 4, "JPEG lossless", UID_JPEGProcess14TransferSyntax, QStringLiteral("dcmcjpeg +el \"$1\" \"$2\"") },
        { 6, "JPEG-LS lossless", UID_JPEGLSLosslessTransferSyntax, QStringLiteral("dcmcjpls \"$1\" \"$2\"") },
        { 8, "JPEG 2000 lossless", UID_JPEG2000LosslessOnlyTransferSyntax,
          QStringLiteral("gdcmconv --j2k \"$1\" \"$2\"") },
    };
    std::printf("compression of %d 512x512 12-bit objects, workers/thread_count and tool processes: %d\n", objects,
                QThread::idealThreadCount());
    // For this process alone: the check decodes the compressed files here, while the server and
    // the tools run as processes of their own.
    if (!DicomCodecs::registerAll())
        return fail("no DICOM data dictionary");
    std::printf("%-22s %14s %14s %8s %14s %12s\n", "level", "server obj/s", "tool obj/s", "ratio", "check obj/s",
                "check share");
    // Stay at -1 until the last level measures them.
    double busyStoreSeconds = -1, idleStoreSeconds = -1;
    for (const Level &level : levels) {
        const QString folder = dir.filePath(QStringLiteral("level%1").arg(level.level));
        QDir().mkpath(folder);
        BenchServer server(postgres.login(), folder, level.level);
        const QString problem = server.prepare();
        if (!problem.isEmpty())
            return fail("server set-up:", problem);
        // The first run only fills the archive and is not timed. The server is stopped again
        // before the schedule is written.
        if (!server.start() || server.store(files) < 0 || !server.stop())
            return fail("filling the archive failed:", server.output().right(2000));
        if (!server.makeEverythingOldAndOpenTheWindow())
            return fail("schedule not written");

        // The first check of the schedule runs at start.
        QElapsedTimer timer;
        // Started before the server, as compression may begin before start() returns. The server's
        // time thus includes its start-up.
        timer.start();
        if (!server.start())
            return fail("the server did not start:", server.output().right(2000));
        // Comparing addresses works because the loop variable refers to the list's own elements; a
        // copy would never match.
        const bool lastLevel = &level == &levels.last();
        // Runs while the server compresses, so its time is also part of serverSeconds for this
        // level.
        if (lastLevel)
            busyStoreSeconds = server.store(extraFiles.mid(0, storeObjects));
        // Given up when nothing moves for two minutes.
        QElapsedTimer still;
        still.start();
        // Polls every 20 ms. Starting from -1 makes the first count register as a change, and each
        // later change restarts the two minutes.
        for (int done = 0, last = -1; done < objects && still.elapsed() < 120000; QThread::msleep(20)) {
            done = server.rowsIn(level.syntax);
            if (done != last) {
                last = done;
                still.restart();
            }
        }
        const double serverSeconds = timer.nsecsElapsed() / 1e9;
        // The loop ends both on completion and on a standstill; this tells the two apart.
        if (server.rowsIn(level.syntax) < objects)
            return fail("the server did not compress every object:", server.output().right(2000));
        // Takes the second hundred, so the server receives objects it has not seen, as it did in
        // the busy run.
        if (lastLevel)
            idleStoreSeconds = server.store(extraFiles.mid(storeObjects));
        // Stopped before the tools and the check are timed, so that it does not compete with them
        // for the cores.
        server.stop();

        const double toolSeconds = runToolOverFiles(level.toolCommand, input, folder + QStringLiteral("/tool"));
        if (toolSeconds < 0)
            return 1;
        // Compares with the files as they were sent, and a single failed pair ends the benchmark
        // without a row for this level.
        const double checkSeconds
            = checkCompressedFiles(files, server.storageFolder(), DcmXfer(level.syntax).getXfer());
        if (checkSeconds < 0)
            return 1;
        // For 320 objects, 16 s in the server and 12.8 s in the tool are 20 and 25 objects/s, a
        // ratio of 0.80. A check of 4 s is then 80 objects/s and a share of 25%.
        const double serverRate = objects / serverSeconds, toolRate = objects / toolSeconds;
        // The check runs inside the server's compression: its share of the
        // server's time per object, all cores busy in both.
        std::printf("%-22s %14.1f %14.1f %8.2f %14.1f %11.0f%%\n", level.name, serverRate, toolRate,
                    serverRate / toolRate, objects / checkSeconds, 100.0 * checkSeconds / serverSeconds);
        // Shows each finished row at once, even into a pipe, since the next level can take
        // minutes.
        std::fflush(stdout);
    }
    // A failed storescu run leaves -1, which drops this table but does not change the exit code.
    if (busyStoreSeconds > 0 && idleStoreSeconds > 0) {
        // 100 objects in 10 s while compressing and in 5 s when idle are 10 and 20 objects/s, a
        // ratio of 0.50.
        const double busy = storeObjects / busyStoreSeconds, idle = storeObjects / idleStoreSeconds;
        std::printf("\nstorescu into the server, %d objects over one association\n", storeObjects);
        std::printf("%-22s %14s %14s %8s\n", "", "compressing", "idle", "ratio");
        std::printf("%-22s %14.1f %14.1f %8.2f\n", "obj/s", busy, idle, busy / idle);
    }
    // The targets are printed for the reader to compare; missing them does not affect the exit
    // code.
    std::printf("(targets: server at least 0.8 of each tool; storescu while compressing at least 0.5 of idle;\n"
                " the check's share is part of the server's time, not in addition to it)\n");
    return 0;
}
