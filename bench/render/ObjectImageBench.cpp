// The administration API's object picture beside DCMTK's dcm2pnm in the same
// run: 50 copies of a real 512 x 512 CT (pydicom's 693_J2KI decoded by GDCM,
// new UIDs by dcmodify) stored through the incoming-object pipeline into a
// private PostgreSQL that flushes its commits; eight renderObjectImage calls
// at a time (cols=512&rows=512 with the viewer annotations) against eight
// dcm2pnm +Wi 1 +Sxv 512 +on processes at a time (xargs -P 8) on the same
// files. Prints pictures per second of both and their ratio; asserts nothing.
//
//   object_image_bench [rounds]

#include "core/ConfigKeys.h"
#include "database/DatabaseConnectionPool.h"
#include "database/DicomStorageDevicesDAO.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/StoreDicomFileOperationManager.h"
#include "rest/ObjectImageRendering.h"
#include "tests/database/PrivateServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// The number of copies made, stored and rendered. One round is 50 pictures, so the default of four
// rounds gives 200 for each side.
constexpr int FileCount = 50;
// Used for both the rendering threads and the processes of xargs, so that the two sides compete at
// the same width. The printed label of the dcm2pnm row spells out its 8 and has to follow a change
// here.
constexpr int Parallel = 8;

// Waits up to ten minutes and accepts only a normal exit with code 0; a program that cannot be
// started fails in waitForFinished. Merged channels put the tool's error output into the message
// printed here.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAll().constData());
        return false;
    }
    return true;
}

// Hands the pipeline a copy of its own, because the source file is needed again later as input of
// dcm2pnm. The UUID gives each copy a new name; QFile::copy refuses to overwrite an existing file.
bool storeThroughPipeline(const QString &source, const QString &temporaryFolder)
{
    const QString received = temporaryFolder + QLatin1Char('/') + QUuid::createUuid().toString();
    if (!QFile::copy(source, received))
        return false;
    StoreDicomFileContextData context;
    context.filePath = received;
    context.callingAeTitle = QStringLiteral("BENCH");
    context.peerAddress = QStringLiteral("127.0.0.1");
    // The variant holds its own copy of the context, so whatever is changed through the pointer
    // does not show in the local variable.
    QVariant variant = QVariant::fromValue(context);
    return StoreDicomFileOperationManager::instance()->process(&variant);
}

// Pictures per second of Parallel threads sharing the list of UIDs, rounds times over.
double serverRate(const QStringList &uids, int rounds)
{
    // The threads draw their work from this one counter, so a faster thread takes more pictures
    // and none waits for a fixed share. With 50 UIDs and four rounds, index 137 is UID 37 in the
    // third round.
    std::atomic<int> next { 0 };
    std::atomic<int> failures { 0 };
    const int total = uids.size() * rounds;
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < Parallel; ++t) {
        threads.emplace_back([&] {
            // The atomic increment gives each index to one thread only. Every thread ends by
            // drawing one index past the end, so with a total of 200 the counter stops at 208.
            for (int i = next++; i < total; i = next++) {
                const QString &uid = uids[i % uids.size()];
                const QUrl url(QStringLiteral("/v2/objects/%1?cols=512&rows=512&add-annotations=true").arg(uid));
                if (renderObjectImage(url, uid, QStringLiteral("png")).status != 200)
                    ++failures;
            }
        });
    }
    // The threads use the locals of this function by reference, so all must have ended before it
    // returns. The time read below therefore runs to the end of the slowest thread.
    for (auto &thread : threads)
        thread.join();
    // A single failed picture voids the figure: the rate would otherwise count pictures that were
    // not made. The -1 turns into exit code 1 in main.
    if (failures > 0) {
        std::fprintf(stderr, "%d pictures failed\n", failures.load());
        return -1;
    }
    return total / (double(timer.nsecsElapsed()) / 1e9);
}

// Writes one line per picture, input and output path, and lets xargs start one dcm2pnm per line.
// The output name holds round and file, as in 2_7.png, so that processes running at once do not
// write to the same file. Since xargs splits at blanks, the paths must contain none. Returns -1 on
// failure.
double dcm2pnmRate(const QStringList &files, const QString &outputs, int rounds)
{
    QStringList list;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < files.size(); ++i)
            list << files[i] + QLatin1Char(' ') + outputs + QStringLiteral("/%1_%2.png").arg(round).arg(i);
    }
    const QString listPath = outputs + QStringLiteral("/list.txt");
    QFile listFile(listPath);
    if (!listFile.open(QIODevice::WriteOnly))
        return -1;
    listFile.write(list.join(QLatin1Char('\n')).toUtf8() + '\n');
    // Closing flushes the list to disk before xargs reads it. Writing it stays outside the
    // measured time.
    listFile.close();
    QElapsedTimer timer;
    timer.start();
    // The shell is needed for the input redirection, which QProcess does not do. xargs exits with
    // a code other than 0 when one of its dcm2pnm processes fails, so a single bad picture makes
    // run return false.
    if (!run(QStringLiteral("sh"), { QStringLiteral("-c"),
                                     QStringLiteral("xargs -P %1 -L 1 dcm2pnm +Wi 1 +Sxv 512 +on < '%2'")
                                         .arg(Parallel)
                                         .arg(listPath) }))
        return -1;
    return list.size() / (double(timer.nsecsElapsed()) / 1e9);
}

} // namespace

int main(int argc, char **argv)
{
    // Has to be set before the QGuiApplication is constructed, which picks the platform plugin;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // Text that is not a number becomes 0 in atoi and is raised to one round, which keeps the
    // total above zero.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 4;
    if (!DicomCodecs::registerAll())
        return 1;

    QTemporaryDir work;
    DatabaseTest::PrivateServer postgres(QStringLiteral("QPSQL"), DatabaseTest::PrivateServer::Durability::Production);
    if (!work.isValid() || !postgres.setUp()) {
        std::fprintf(stderr, "no PostgreSQL server: %s\n", qPrintable(postgres.error()));
        return 1;
    }
    DatabaseTest::ScratchDatabase database(QStringLiteral("QPSQL"), postgres.login(), true);
    if (!database.isReady()) {
        std::fprintf(stderr, "no database: %s\n", qPrintable(database.error()));
        return 1;
    }
    DatabaseConnectionPool pool(database.settings(Parallel + 2), QStringLiteral("object-image-bench-"));
    DatabaseConnectionPool::setInstance(&pool);

    const QString temporary = work.filePath(QStringLiteral("temp"));
    const QString storage = work.filePath(QStringLiteral("storage"));
    const QString outputs = work.filePath(QStringLiteral("out"));
    QDir().mkpath(temporary);
    QDir().mkpath(storage);
    QDir().mkpath(outputs);
    // The settings are written before the pipeline is reinitialized below, so that anything it
    // reads while being set up already has the values of this run.
    Config::storageDcmTemporaryFolder.setValue(temporary);
    Config::storageFreeDiskSpaceLimit.setValue(1024);
    Config::regionalPacsEnabled.setValue(false);
    OperationHandlerManager::instance()->reinitializePipeline();
    DicomStorageDevice device(-1, storage);
    device.enabled = true;
    int deviceId = -1;
    // The insert reports the new device's ID through deviceId, and the update needs that ID, so
    // the order of the two calls matters.
    if (!DicomStorageDevicesDAO::insert(device, &deviceId) || !DicomStorageDevicesDAO::updateFreeSpace(deviceId, 500000))
        return 1;

    const QString raw = work.filePath(QStringLiteral("raw.dcm"));
    // Decoding the JPEG 2000 sample once up front keeps that work out of both rates and gives
    // dcm2pnm a file it can read.
    if (!run(QStringLiteral("gdcmconv"), { QStringLiteral("--raw"), QStringLiteral(PYDICOM_TEST_FILES "/693_J2KI.dcm"), raw }))
        return 1;
    QStringList uids;
    QStringList files;
    for (int i = 0; i < FileCount; ++i) {
        const QString copy = work.filePath(QStringLiteral("copy%1.dcm").arg(i));
        // dcmodify writes a new SOP Instance UID into each copy (-gin), so that they are stored as
        // different objects, and leaves no backup file (-nb).
        if (!QFile::copy(raw, copy) || !run(QStringLiteral("dcmodify"), { QStringLiteral("-nb"), QStringLiteral("-gin"), copy }))
            return 1;
        files << copy;
        if (!storeThroughPipeline(copy, temporary)) {
            std::fprintf(stderr, "cannot store %s\n", qPrintable(copy));
            return 1;
        }
        // The row with the highest ID is the copy just stored, because the copies go through the
        // pipeline one after another. Storing them in parallel would break this link.
        uids << database
                    .scalar(QStringLiteral(
                        "SELECT SOP_INSTANCE_UID FROM DICOM_OBJECTS WHERE ID = (SELECT MAX(ID) FROM DICOM_OBJECTS)"))
                    .toString();
    }

    serverRate(uids, 1); // fonts, codecs and prepared statements warmed up
    const double ours = serverRate(uids, rounds);
    const double reference = dcm2pnmRate(files, outputs, rounds);
    std::printf("512 x 512 CT, %d files x %d rounds, %d at a time\n", FileCount, rounds, Parallel);
    std::printf("%-60s %8.1f pictures/s\n", "renderObjectImage cols=512&rows=512, annotated, PNG", ours);
    std::printf("%-60s %8.1f pictures/s\n", "dcm2pnm +Wi 1 +Sxv 512 +on (xargs -P 8)", reference);
    std::printf("ratio server / dcm2pnm: %.2f (target at least 2)\n", ours / reference);
    // The pool is a local variable of main, so the global pointer is cleared before the pool is
    // destroyed.
    DatabaseConnectionPool::setInstance(nullptr);
    DicomCodecs::deregisterAll();
    // The exit code tells only whether both rates could be measured; missing the target ratio does
    // not change it.
    return ours > 0 && reference > 0 ? 0 : 1;
}
