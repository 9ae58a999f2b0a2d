// Stores that race or die, against the server binary: the server killed
// (SIGKILL) in the middle of four parallel storescu bursts, then started
// again: every object a sender saw acknowledged is in the index and on a
// storage device, equal to what was sent, and after the start-up garbage pass
// every stored file has its row. Several peers sending the same new objects
// at once leave one row and one file per object. A study deleted right before
// a kill leaves none of its files. Stores beside repeated deletions of their
// study leave no record awaiting removal on the file of an indexed object.
// An overwrite killed at any of its steps leaves one version of its object.
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QThread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

using namespace DicomNetTest;
using TestSupport::ServerProcess;
using TestSupport::TestDatabase;

namespace {

const int kSenders = 4;
const int kObjectsPerSender = 40;

class KillAuditTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(database->addStorageAndStorescu(storage));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("STOW"), 15, 2));

        ASSERT_TRUE(writeServerIni(dir.path(), database->configurationSection(20), &configPath, &storePort));
        QFile config(configPath);
        ASSERT_TRUE(config.open(QIODevice::ReadOnly));
        webPort = TestSupport::configuredNumber(QString::fromUtf8(config.readAll()),
                                                QStringLiteral("study_web_service\\port"));
        ASSERT_GT(webPort, 0);
    }

    bool startServer(ServerProcess &server)
    {
        return server.startOnConfiguration(dir.path())
            && server.waitForOutput(QStringLiteral("listen port  %1").arg(storePort));
    }

    int indexedCount(const QString &sopInstanceUid) const
    {
        QSqlQuery query(database->connection());
        query.exec(
            QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sopInstanceUid));
        return query.next() ? query.value(0).toInt() : -1;
    }

    int countOf(const QString &statement) const
    {
        QSqlQuery query(database->connection());
        query.exec(statement);
        return query.next() ? query.value(0).toInt() : -1;
    }

    int indexedTotal() const { return countOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS")); }

    // The administration service's port.
    int adminPort() const
    {
        QFile config(configPath);
        return config.open(QIODevice::ReadOnly)
            ? TestSupport::configuredNumber(QString::fromUtf8(config.readAll()), QStringLiteral("http_server/port"))
            : 0;
    }

    // The HTTP status of a request to the administration API, with the
    // session cookie of the last login.
    int admin(const QString &method, const QString &path) const
    {
        const QString cookies = dir.filePath(QStringLiteral("cookies.txt"));
        const ToolResult result = TestSupport::runTool(
            QStringLiteral("curl"),
            { QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
              QStringLiteral("%{http_code}"), QStringLiteral("-b"), cookies, QStringLiteral("-c"), cookies,
              QStringLiteral("-X"), method, QStringLiteral("http://127.0.0.1:%1%2").arg(adminPort()).arg(path) });
        return result.output.trimmed().toInt();
    }

    // The start-up garbage pass has dealt with every recorded path.
    bool waitForGarbagePass() const
    {
        return TestSupport::waitUntil(
            [this] { return countOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS")) == 0; }, 30000, 50);
    }

    // Every file under the storage folder is the file of an indexed object.
    void expectNoOrphanFile() const
    {
        const QMap<QString, QString> stored = filesByInstance(storage);
        int files = 0;
        QDirIterator entries(storage, QDir::Files, QDirIterator::Subdirectories);
        for (; entries.hasNext(); ++files) {
            const QString path = entries.next();
            EXPECT_EQ(indexedCount(sopInstanceOf(path)), 1) << "orphan file " << qPrintable(path);
        }
        EXPECT_EQ(files, indexedTotal());
        EXPECT_EQ(stored.size(), files) << "one file per object";
    }

    std::unique_ptr<QProcess> startStorescu(const QStringList &files) const
    {
        return TestSupport::startTool(QStringLiteral("storescu"),
                                      QStringList { QStringLiteral("-v"), QStringLiteral("-aet"),
                                                    QStringLiteral("STORESCU"), QStringLiteral("-aec"),
                                                    QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"),
                                                    QString::number(storePort) }
                                          + files);
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    QString storage;
    QString configPath;
    int storePort = 0;
    int webPort = 0;
};

} // namespace

TEST_P(KillAuditTest, EveryAcknowledgedObjectSurvivesAKillMidBurst)
{
    std::vector<QStringList> bursts(kSenders);
    for (int sender = 0; sender < kSenders; ++sender) {
        const QString folder = dir.filePath(QStringLiteral("send%1").arg(sender));
        ASSERT_TRUE(QDir().mkpath(folder));
        for (int i = 0; i < kObjectsPerSender; ++i) {
            const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.543.66.%1.%2").arg(sender + 1).arg(i + 1);
            const QString path = QStringLiteral("%1/%2.dcm").arg(folder, uid);
            ASSERT_TRUE(writeSampleObject(path, uid, EXS_LittleEndianExplicit, 64, 64));
            bursts[size_t(sender)].append(path);
        }
    }

    ServerProcess server;
    ASSERT_TRUE(startServer(server)) << qPrintable(server.output());

    std::vector<std::unique_ptr<QProcess>> senders;
    for (const QStringList &files : bursts)
        senders.push_back(startStorescu(files));
    // Killed once some objects are in the index, while the bursts go on (the
    // senders' output comes only when they end: it is not a pipe's line).
    ASSERT_TRUE(TestSupport::waitUntil([&] { return indexedTotal() >= 2 * kSenders; }, 60000))
        << qPrintable(server.output());
    ASSERT_TRUE(server.kill()) << "the server ended";

    QStringList acknowledged;
    for (auto &sender : senders) {
        const ToolResult result = TestSupport::finishTool(*sender);
        acknowledged += acknowledgedFiles(result.output);
    }
    ASSERT_GE(acknowledged.size(), kSenders) << "objects were acknowledged before the kill";
    EXPECT_LT(acknowledged.size(), kSenders * kObjectsPerSender) << "the kill came mid-burst";

    ServerProcess restarted;
    ASSERT_TRUE(startServer(restarted)) << qPrintable(restarted.output());
    const QMap<QString, QString> stored = filesByInstance(storage);
    for (const QString &file : qAsConst(acknowledged)) {
        const QString uid = sopInstanceOf(file);
        EXPECT_EQ(indexedCount(uid), 1) << qPrintable(uid);
        ASSERT_TRUE(stored.contains(uid)) << qPrintable(uid);
        EXPECT_TRUE(normalisedDataset(stored.value(uid)) == normalisedDataset(file)) << qPrintable(uid);
    }
    ASSERT_TRUE(waitForGarbagePass());
    expectNoOrphanFile();
    EXPECT_TRUE(restarted.terminate()) << qPrintable(restarted.output().right(4000));
}

TEST_P(KillAuditTest, ConcurrentStoresOfTheSameNewObjectsLeaveOneRowEach)
{
    const int kObjects = 20;
    const int kPeers = 6;
    QStringList files;
    for (int i = 0; i < kObjects; ++i) {
        const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.543.67.%1").arg(i + 1);
        const QString path = dir.filePath(uid + QStringLiteral(".dcm"));
        ASSERT_TRUE(writeSampleObject(path, uid, EXS_LittleEndianExplicit, 64, 64));
        // Half of them in one series: an association stores its next object
        // of the series it stored last on the shortest road.
        if (i >= kObjects / 2) {
            DcmFileFormat file;
            ASSERT_TRUE(file.loadFile(path.toLocal8Bit().constData()).good());
            file.getDataset()->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.10.543.67.0.1");
            file.getDataset()->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.10.543.67.0.2");
            ASSERT_TRUE(file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good());
        }
        files.append(path);
    }

    ServerProcess server;
    ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
    // Every peer sends every object, each from another starting point, so
    // that the same objects arrive at once on several associations.
    std::vector<std::unique_ptr<QProcess>> peers;
    for (int peer = 0; peer < kPeers; ++peer) {
        const int first = (peer % 2) * kObjects / 2;
        peers.push_back(startStorescu(files.mid(first) + files.mid(0, first)));
    }
    for (auto &peer : peers) {
        const ToolResult result = TestSupport::finishTool(*peer);
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        EXPECT_EQ(result.output.count(QStringLiteral("Received Store Response (Success)")), kObjects)
            << "every delivery is acknowledged";
    }

    for (const QString &file : qAsConst(files))
        EXPECT_EQ(indexedCount(sopInstanceOf(file)), 1) << qPrintable(file);
    EXPECT_EQ(indexedTotal(), kObjects);
    EXPECT_EQ(countOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_SERIES")), kObjects / 2 + 1);
    EXPECT_EQ(countOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_STUDIES")), kObjects / 2 + 1);
    expectNoOrphanFile();
    EXPECT_TRUE(server.terminate()) << qPrintable(server.output().right(4000));
}

TEST_P(KillAuditTest, AKillDuringStowUploadsLeavesNoOrphanFile)
{
    const int kUploads = 4;
    const int kObjectsPerUpload = 40;
    std::vector<QString> bodies;
    for (int upload = 0; upload < kUploads; ++upload) {
        QStringList files;
        for (int i = 0; i < kObjectsPerUpload; ++i) {
            const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.543.69.%1.%2").arg(upload + 1).arg(i + 1);
            const QString path = dir.filePath(uid + QStringLiteral(".dcm"));
            ASSERT_TRUE(writeSampleObject(path, uid, EXS_LittleEndianExplicit, 64, 64));
            files.append(path);
        }
        const QString bodyPath = dir.filePath(QStringLiteral("stow%1.bin").arg(upload));
        QFile body(bodyPath);
        ASSERT_TRUE(body.open(QIODevice::WriteOnly));
        body.write(stowBody(files));
        bodies.push_back(bodyPath);
    }

    ServerProcess server;
    ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
    std::vector<std::unique_ptr<QProcess>> uploads;
    for (const QString &body : bodies) {
        uploads.push_back(TestSupport::startTool(
            QStringLiteral("curl"),
            { QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-X"),
              QStringLiteral("POST"), QStringLiteral("-H"),
              QStringLiteral("Content-Type: multipart/related; type=\"application/dicom\"; boundary=stowboundary"),
              QStringLiteral("--data-binary"), QStringLiteral("@") + body,
              QStringLiteral("http://127.0.0.1:%1/studies").arg(webPort) }));
    }
    // Killed while the parts are being stored.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return indexedTotal() >= kUploads; }, 60000, 5))
        << qPrintable(server.output());
    ASSERT_TRUE(server.kill()) << "the server ended";
    for (auto &upload : uploads)
        TestSupport::finishTool(*upload);
    EXPECT_LT(indexedTotal(), kUploads * kObjectsPerUpload) << "the kill came mid-upload";

    ServerProcess restarted;
    ASSERT_TRUE(startServer(restarted)) << qPrintable(restarted.output());
    ASSERT_TRUE(waitForGarbagePass());
    expectNoOrphanFile();
    EXPECT_TRUE(restarted.terminate()) << qPrintable(restarted.output().right(4000));
}

// A study whose series carry two Study Dates, stored over four associations
// at once (so that they race to write its row), deleted through the
// administration API, and the server killed right after the 204: once it has
// run again (its start-up garbage pass), no file of the study is left.
TEST_P(KillAuditTest, AStudyDeletedRightBeforeAKillLeavesNoFile)
{
    const int kRounds = 3;
    const int kAssociations = 4;
    const int kObjectsPerAssociation = 10;

    for (int round = 1; round <= kRounds; ++round) {
        const QString studyUid = QStringLiteral("1.2.826.0.1.3680043.10.543.70.%1").arg(round);
        std::vector<QStringList> bursts(kAssociations);
        for (int association = 0; association < kAssociations; ++association) {
            for (int i = 0; i < kObjectsPerAssociation; ++i) {
                const QString uid = QStringLiteral("%1.%2.%3").arg(studyUid).arg(association + 1).arg(i + 1);
                const QString path = dir.filePath(uid + QStringLiteral(".dcm"));
                ASSERT_TRUE(writeSampleObject(path, uid, EXS_LittleEndianExplicit, 16, 16));
                DcmFileFormat file;
                ASSERT_TRUE(file.loadFile(path.toLocal8Bit().constData()).good());
                DcmDataset *dataset = file.getDataset();
                dataset->putAndInsertString(DCM_StudyInstanceUID, studyUid.toLatin1().constData());
                dataset->putAndInsertString(
                    DCM_SeriesInstanceUID,
                    QStringLiteral("%1.%2").arg(studyUid).arg(association + 1).toLatin1().constData());
                // Two associations' series on one day, two on the next.
                dataset->putAndInsertString(DCM_StudyDate, association < kAssociations / 2 ? "20240301" : "20240302");
                ASSERT_TRUE(file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good());
                bursts[size_t(association)].append(path);
            }
        }

        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        std::vector<std::unique_ptr<QProcess>> senders;
        for (const QStringList &files : bursts)
            senders.push_back(startStorescu(files));
        for (auto &sender : senders) {
            const ToolResult result = TestSupport::finishTool(*sender);
            EXPECT_EQ(acknowledgedFiles(result.output).size(), kObjectsPerAssociation) << qPrintable(result.output);
        }
        ASSERT_TRUE(TestSupport::waitUntilListening(adminPort()));
        ASSERT_EQ(admin(QStringLiteral("POST"), QStringLiteral("/v2/login?login=admin&password=admin")), 200);
        EXPECT_EQ(admin(QStringLiteral("DELETE"), QStringLiteral("/v2/studies/") + studyUid), 204);
        ASSERT_TRUE(server.kill()) << "the server ended";

        ServerProcess restarted;
        ASSERT_TRUE(startServer(restarted)) << qPrintable(restarted.output());
        ASSERT_TRUE(waitForGarbagePass());
        QStringList left;
        for (QDirIterator files(storage, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); files.hasNext();)
            left << files.next();
        EXPECT_EQ(left, QStringList()) << "round " << round;
        EXPECT_EQ(indexedTotal(), 0) << "round " << round;
        EXPECT_TRUE(restarted.terminate()) << qPrintable(restarted.output().right(4000));
    }
}

// Eight peers send the objects of one study again and again (four into one
// series, four into series of their own) while the study is deleted through
// the administration API every 0 to 0.4 s; then each sends its objects once
// more. Once the server has stopped, no record awaiting removal names the
// file of an indexed object (a store whose rows were written again beside a
// deletion removes its placement record with them); once it has run again
// (its start-up garbage pass), every object of the last pass is indexed with
// its file, as sent.
TEST_P(KillAuditTest, StoresBesideStudyDeletionsKeepEveryAcknowledgedFile)
{
    const int kRounds = 3;
    const int kSendersOfOneSeries = 4;
    const int kSendersOfOwnSeries = 4;
    const int kObjectsPerSender = 15;
    const int kDeletionPhaseMs = 6000;
    const auto storescuArguments = [&](const QStringList &files) {
        return QStringList { QStringLiteral("-aet"),      QStringLiteral("STORESCU"),  QStringLiteral("-aec"),
                             QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"), QString::number(storePort) }
        + files;
    };
    // The indexed objects' files that a record awaiting removal names.
    const auto recordedLiveFiles = [&] {
        QStringList named;
        QSqlQuery query(database->connection());
        query.exec(QStringLiteral("SELECT PATH FROM DICOM_UNREMOVED_PATHS"));
        while (query.next()) {
            const QString path = query.value(0).toString();
            if (QFileInfo(path).isFile() && indexedCount(sopInstanceOf(path)) == 1)
                named << path;
        }
        return named;
    };

    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        const QString studyUid = QStringLiteral("1.2.826.0.1.3680043.10.543.71.%1").arg(round);
        std::vector<QStringList> bursts;
        for (int sender = 0; sender < kSendersOfOneSeries + kSendersOfOwnSeries; ++sender) {
            const QString seriesUid = sender < kSendersOfOneSeries
                ? studyUid + QStringLiteral(".1")
                : QStringLiteral("%1.%2").arg(studyUid).arg(sender + 2);
            QStringList files;
            for (int i = 0; i < kObjectsPerSender; ++i) {
                const QString uid = QStringLiteral("%1.9.%2.%3").arg(studyUid).arg(sender + 1).arg(i + 1);
                const QString path = dir.filePath(uid + QStringLiteral(".dcm"));
                ASSERT_TRUE(writeSampleObject(path, uid, EXS_LittleEndianExplicit, 16, 16));
                DcmFileFormat file;
                ASSERT_TRUE(file.loadFile(path.toLocal8Bit().constData()).good());
                file.getDataset()->putAndInsertString(DCM_StudyInstanceUID, studyUid.toLatin1().constData());
                file.getDataset()->putAndInsertString(DCM_SeriesInstanceUID, seriesUid.toLatin1().constData());
                // Two Study Dates: whichever store writes the study row first
                // decides where the files of the others go.
                file.getDataset()->putAndInsertString(DCM_StudyDate, sender % 2 == 0 ? "20240301" : "20240302");
                ASSERT_TRUE(file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good());
                files.append(path);
            }
            bursts.push_back(files);
        }

        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        ASSERT_TRUE(TestSupport::waitUntilListening(adminPort()));
        ASSERT_EQ(admin(QStringLiteral("POST"), QStringLiteral("/v2/login?login=admin&password=admin")), 200);

        // Each peer sends its objects again and again until told to stop.
        const QString stopFile = dir.filePath(QStringLiteral("stop%1").arg(round));
        std::vector<std::unique_ptr<QProcess>> loops;
        for (const QStringList &files : bursts) {
            QStringList quoted;
            for (const QString &argument : storescuArguments(files))
                quoted << QLatin1Char('\'') + argument + QLatin1Char('\'');
            loops.push_back(TestSupport::startTool(
                QStringLiteral("bash"),
                { QStringLiteral("-c"),
                  QStringLiteral("for i in $(seq 1 500); do [ -e '%1' ] && break; storescu %2 >/dev/null 2>&1; done")
                      .arg(stopFile, quoted.join(QLatin1Char(' '))) }));
        }
        QElapsedTimer phase;
        phase.start();
        int deletions = 0;
        while (phase.elapsed() < kDeletionPhaseMs) {
            QThread::msleep(QRandomGenerator::global()->bounded(400));
            const int status = admin(QStringLiteral("DELETE"), QStringLiteral("/v2/studies/") + studyUid);
            EXPECT_TRUE(status == 204 || status == 404) << status;
            deletions += status == 204 ? 1 : 0;
        }
        QFile(stopFile).open(QIODevice::WriteOnly);
        for (auto &loop : loops)
            TestSupport::finishTool(*loop);
        EXPECT_GT(deletions, 0);

        // The last pass, after the last deletion: everything it acknowledges stays.
        std::vector<std::unique_ptr<QProcess>> senders;
        for (const QStringList &files : bursts)
            senders.push_back(startStorescu(files));
        QStringList acknowledged;
        for (auto &sender : senders)
            acknowledged += acknowledgedFiles(TestSupport::finishTool(*sender).output);
        EXPECT_EQ(acknowledged.size(), (kSendersOfOneSeries + kSendersOfOwnSeries) * kObjectsPerSender);
        ASSERT_TRUE(server.terminate()) << qPrintable(server.output());
        EXPECT_EQ(recordedLiveFiles(), QStringList());

        ServerProcess restarted;
        ASSERT_TRUE(startServer(restarted)) << qPrintable(restarted.output());
        ASSERT_TRUE(waitForGarbagePass());
        const QMap<QString, QString> stored = filesByInstance(storage);
        for (const QString &file : qAsConst(acknowledged)) {
            const QString uid = sopInstanceOf(file);
            EXPECT_EQ(indexedCount(uid), 1) << qPrintable(uid);
            ASSERT_TRUE(stored.contains(uid)) << "lost: " << qPrintable(uid);
            EXPECT_TRUE(normalisedDataset(stored.value(uid)) == normalisedDataset(file)) << qPrintable(uid);
        }
        expectNoOrphanFile();
        EXPECT_TRUE(restarted.terminate()) << qPrintable(restarted.output().right(4000));
    }
}

// One version of an object of the study: a sample of rows x rows pixels with
// the Instance Number given.
bool writeVersion(const QString &path, const QString &studyUid, const QString &sopInstanceUid, int rows,
                  const char *number)
{
    if (!writeSampleObject(path, sopInstanceUid, EXS_LittleEndianExplicit, rows, rows))
        return false;
    DcmFileFormat file;
    if (file.loadFile(path.toLocal8Bit().constData()).bad())
        return false;
    DcmDataset *dataset = file.getDataset();
    dataset->putAndInsertString(DCM_StudyInstanceUID, studyUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_SeriesInstanceUID, (studyUid + QStringLiteral(".1")).toLatin1().constData());
    dataset->putAndInsertString(DCM_InstanceNumber, number);
    return file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good();
}

// Whether the process has ended (a zombie until its parent reaps it).
bool hasEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray fields = stat.readAll();
    const int end = fields.lastIndexOf(')');
    return end < 0 || fields.mid(end + 2, 1) == "Z";
}

// With overwrite_image on, the server ended (SIGKILL, at a fault point) at
// each step of an overwrite of one object of a study: its journal record
// written, the stored file's second name made, the new file placed, the
// object's rows committed. Started again, every object is as before the
// overwrite or, once its rows committed, as the overwrite made it: file and
// row of one version. No file is left beside the objects' files (a hidden
// second name included) and no record; a DELETE of the study then leaves no
// file and no folder of it.
TEST_P(KillAuditTest, AnOverwriteKilledAtEachStepLeavesOneVersionAndNoHiddenCopy)
{
    struct Step
    {
        const char *point;
        bool newVersionKept;
    };
    const Step steps[] = {
        { "replacement.journaled", false },
        { "replacement.second-name-made", false },
        { "replacement.new-file-placed", false },
        { "replacement.rows-committed", true },
    };
    constexpr int kSteps = int(sizeof(steps) / sizeof(steps[0]));
    {
        QFile config(configPath);
        ASSERT_TRUE(config.open(QIODevice::ReadOnly));
        const QString ini = TestSupport::withIniValue(
            QString::fromUtf8(config.readAll()), QStringLiteral("General/overwrite_image"), QStringLiteral("true"));
        config.close();
        ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(ini.toUtf8());
    }
    const QString studyUid = QStringLiteral("1.2.826.0.1.3680043.10.543.72");
    QStringList uids;
    QStringList first;
    QStringList second;
    for (int i = 0; i < kSteps; ++i) {
        uids << QStringLiteral("%1.9.%2").arg(studyUid).arg(i + 1);
        first << dir.filePath(uids.last() + QStringLiteral("-1.dcm"));
        second << dir.filePath(uids.last() + QStringLiteral("-2.dcm"));
        ASSERT_TRUE(writeVersion(first.last(), studyUid, uids.last(), 64, "1"));
        ASSERT_TRUE(writeVersion(second.last(), studyUid, uids.last(), 32, "2"));
    }
    const auto rowOf = [&](const QString &uid) {
        QSqlQuery query(database->connection());
        query.exec(
            QStringLiteral("SELECT OBJECT_NUMBER, DCM_ROWS FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(uid));
        return query.next() ? QStringLiteral("%1/%2").arg(query.value(0).toString(), query.value(1).toString())
                            : QString();
    };
    // Every object's file and row are of the version expected; no other file.
    const auto expectVersions = [&](const std::vector<bool> &newVersion) {
        QStringList files;
        for (QDirIterator it(storage, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
             it.hasNext();)
            files << it.next();
        const QMap<QString, QString> stored = filesByInstance(storage);
        EXPECT_EQ(files.size(), kSteps) << "files beside the objects' own: "
                                        << qPrintable(files.join(QLatin1Char(' ')));
        for (int i = 0; i < kSteps; ++i) {
            SCOPED_TRACE(qPrintable(uids.at(i)));
            const bool isNew = newVersion.at(size_t(i));
            ASSERT_TRUE(stored.contains(uids.at(i)));
            EXPECT_TRUE(normalisedDataset(stored.value(uids.at(i)))
                        == normalisedDataset(isNew ? second.at(i) : first.at(i)))
                << (isNew ? "the new version expected" : "the version before the overwrite expected");
            EXPECT_EQ(rowOf(uids.at(i)), isNew ? QStringLiteral("2/32") : QStringLiteral("1/64"));
        }
    };

    {
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        const ToolResult result = TestSupport::finishTool(*startStorescu(first));
        ASSERT_EQ(acknowledgedFiles(result.output).size(), kSteps) << qPrintable(result.output);
        ASSERT_TRUE(server.terminate());
    }
    std::vector<bool> newVersion(size_t(kSteps), false);
    for (int i = 0; i < kSteps; ++i) {
        const Step &step = steps[i];
        SCOPED_TRACE(step.point);
        ServerProcess server;
        server.setEnvironmentValue(QStringLiteral("PACS_FAULT_POINT"), QLatin1String(step.point));
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        const ToolResult result = TestSupport::finishTool(*startStorescu({ second.at(i) }));
        EXPECT_EQ(acknowledgedFiles(result.output), QStringList()) << qPrintable(result.output);
        EXPECT_TRUE(TestSupport::waitUntil([&] { return hasEnded(server.processId()); }, 30000))
            << "the server did not end at " << step.point;
        server.kill();
        newVersion[size_t(i)] = step.newVersionKept;

        ServerProcess restarted;
        ASSERT_TRUE(startServer(restarted)) << qPrintable(restarted.output());
        EXPECT_TRUE(waitForGarbagePass()) << qPrintable(restarted.output().right(4000));
        expectVersions(newVersion);
        EXPECT_TRUE(restarted.terminate()) << qPrintable(restarted.output().right(4000));
    }

    ServerProcess server;
    ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
    ASSERT_TRUE(TestSupport::waitUntilListening(adminPort()));
    ASSERT_EQ(admin(QStringLiteral("POST"), QStringLiteral("/v2/login?login=admin&password=admin")), 200);
    EXPECT_EQ(admin(QStringLiteral("DELETE"), QStringLiteral("/v2/studies/") + studyUid), 204);
    const auto entriesUnderStorage = [&] {
        QStringList entries;
        for (QDirIterator it(storage, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                             QDirIterator::Subdirectories);
             it.hasNext();)
            entries << it.next();
        return entries;
    };
    EXPECT_TRUE(TestSupport::waitUntil([&] { return entriesUnderStorage().isEmpty(); }, 30000))
        << qPrintable(entriesUnderStorage().join(QLatin1Char(' ')));
    EXPECT_TRUE(server.terminate()) << qPrintable(server.output().right(4000));
}

INSTANTIATE_TEST_SUITE_P(Servers, KillAuditTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);
