// The server killed (SIGKILL) in the middle of four parallel storescu
// bursts, then started again: every object a sender saw acknowledged is in
// the index and on a storage device, equal to what was sent.
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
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

// The files a storescu run saw acknowledged (-v output: each "Sending file"
// line, then the response to it).
QStringList acknowledgedFiles(const QString &output)
{
    QStringList files;
    QString sending;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("I: Sending file: ")))
            sending = line.mid(int(qstrlen("I: Sending file: "))).trimmed();
        else if (line.contains(QLatin1String("Received Store Response (Success)")) && !sending.isEmpty())
            files.append(sending);
    }
    return files;
}

class KillAuditTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(QDir().mkpath(storage));
        QSqlQuery query(database->connection());
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) "
                                              "VALUES ('%1', 1, 50000)")
                                   .arg(storage)));
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, "
                                              "TITLE_TYPE) VALUES ('STORESCU', 'burst', '127.0.0.1', 0, 15, 1)")));

        ASSERT_TRUE(writeServerIni(dir.path(), database->configurationSection(20), &configPath, &storePort));
    }

    bool startServer(ServerProcess &server)
    {
        return server.startOnConfiguration(dir.path())
            && server.waitForOutput(QStringLiteral("listen port  %1").arg(storePort));
    }

    int indexedCount(const QString &sopInstanceUid) const
    {
        QSqlQuery query(database->connection());
        query.exec(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'")
                       .arg(sopInstanceUid));
        return query.next() ? query.value(0).toInt() : -1;
    }

    int indexedTotal() const
    {
        QSqlQuery query(database->connection());
        query.exec(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS"));
        return query.next() ? query.value(0).toInt() : -1;
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    QString storage;
    QString configPath;
    int storePort = 0;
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
    for (const QStringList &files : bursts) {
        senders.push_back(TestSupport::startTool(
            QStringLiteral("storescu"),
            QStringList { QStringLiteral("-v"), QStringLiteral("-aet"), QStringLiteral("STORESCU"),
                          QStringLiteral("-aec"), QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"),
                          QString::number(storePort) }
                + files));
    }
    // Killed once some objects are in the index, while the bursts go on (the
    // senders' output comes only when they end: it is not a pipe's line).
    for (int waited = 0; waited < 60000 && indexedTotal() < 2 * kSenders; waited += 10)
        QThread::msleep(10);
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
    EXPECT_TRUE(restarted.terminate());
}

INSTANTIATE_TEST_SUITE_P(Servers, KillAuditTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);
