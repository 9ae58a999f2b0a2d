// The worklist and UPS listeners of the server binary take objects of the
// storage SOP classes as the Store service does: storescu sends to each, the
// object lands in the index and on the storage device, and the Store service
// finds it.

#include "tests/worklist/MwlServiceTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

using namespace MwlTest;

namespace {

// The DICOM samples that pydicom installs. Without that package at this path storescu has no file
// to send and the test fails.
const char *const kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

// Runs once per database driver. The base class brings up database and server; this one adds a
// storage device and the ports of the two listeners the base does not supply.
class WorklistStorageTest : public MwlServiceTest
{
protected:
    void SetUp() override
    {
        MwlServiceTest::SetUp();
        // An ASSERT that fails in the base SetUp() only returns from that function, so without
        // this check the set-up would go on with a half-built fixture. The same holds after
        // startServer().
        if (HasFatalFailure())
            return;
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(QDir().mkpath(storage));
        // The device row goes in before the server starts, so it is there whenever the server
        // first looks for a place to store.
        ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) "
                                        "VALUES ('%1', 1, 1000000)")
                             .arg(storage)));
        startServer();
        if (HasFatalFailure())
            return;
        const QString configuration = QString::fromUtf8(readConfiguration());
        storePort = TestSupport::configuredNumber(configuration, QStringLiteral("store_service\\unsecure\\port"));
        upsPort = TestSupport::configuredNumber(configuration, QStringLiteral("ups_service\\unsecure\\port"));
        // A port that is missing from the configuration should end the test here, not later as a
        // refused connection that looks like a storage error.
        ASSERT_GT(storePort, 0);
        ASSERT_GT(upsPort, 0);
    }

    // Gives empty bytes when the file cannot be opened; the port checks in SetUp() are what turns
    // that into a failure.
    QByteArray readConfiguration()
    {
        QFile file(dir.filePath(QStringLiteral("server.ini")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The calling title decides whether the server accepts the object. The -v matters: the test
    // looks for the response line in the output, which storescu does not print without it.
    TestSupport::ProcessResult store(int port, const QString &callingTitle, const QString &file)
    {
        return TestSupport::runTool(QStringLiteral("storescu"),
                                    { QStringLiteral("-v"), QStringLiteral("-aet"), callingTitle, QStringLiteral("-aec"),
                                      QLatin1String(kServerTitle), QStringLiteral("127.0.0.1"),
                                      QString::number(port), file }, 20000);
    }

    // The SOP Instance UIDs the Store service answers at image level for the study.
    QStringList foundObjects(const QString &studyUid)
    {
        const TestSupport::ProcessResult found = TestSupport::runTool(
            QStringLiteral("findscu"),
            { QStringLiteral("-S"), QStringLiteral("-v"), QStringLiteral("-aet"), QLatin1String(kFindPeer),
              QStringLiteral("-aec"), QLatin1String(kServerTitle), QStringLiteral("-k"),
              QStringLiteral("QueryRetrieveLevel=IMAGE"), QStringLiteral("-k"),
              QStringLiteral("StudyInstanceUID=") + studyUid, QStringLiteral("-k"), QStringLiteral("SeriesInstanceUID"),
              QStringLiteral("-k"), QStringLiteral("SOPInstanceUID"), QStringLiteral("127.0.0.1"),
              QString::number(storePort) });
        EXPECT_TRUE(found.succeeded()) << qPrintable(found.output);
        QStringList uids;
        // Needs at least one digit or dot between the brackets, so an empty value gives no entry.
        // The optional blank drops padding: "[1.2.3 ]" yields "1.2.3".
        const QRegularExpression line(QStringLiteral("\\(0008,0018\\) UI \\[([0-9.]+) ?\\]"));
        for (auto matches = line.globalMatch(found.output); matches.hasNext();)
            uids << matches.next().captured(1);
        return uids;
    }

    QString storage;
    int storePort = 0;
    int upsPort = 0;
};

} // namespace

TEST_P(WorklistStorageTest, WorklistAndUpsListenersStoreObjects)
{
    // Each listener gets its own object from its own study. With a shared file the second pass
    // would find the object of the first, and both the count of 0 and the single-object query
    // would fail.
    const struct
    {
        const char *listener;
        int port;
        const char *file;
        const char *sopInstanceUid;
        const char *studyUid;
    } cases[] = {
        { "worklist", mwlPort, "CT_small.dcm", "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322",
          "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322" },
        { "UPS", upsPort, "MR_small.dcm", "1.3.6.1.4.1.5962.1.1.4.1.1.20040826185059.5457",
          "1.3.6.1.4.1.5962.1.2.4.20040826185059.5457" },
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.listener);
        const QString file = QLatin1String(kSamples) + QLatin1Char('/') + QLatin1String(testCase.file);
        const QString uid = QLatin1String(testCase.sopInstanceUid);

        // A peer without the store right is refused and nothing is stored.
        const TestSupport::ProcessResult refused = store(testCase.port, QLatin1String(kFindPeer), file);
        EXPECT_FALSE(refused.output.contains(QStringLiteral("Received Store Response (Success)")))
            << qPrintable(refused.output);
        // The 0 here also proves that the 1 counted below comes from the second, permitted send.
        EXPECT_EQ(integerOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(uid)),
                  0);

        const TestSupport::ProcessResult sent = store(testCase.port, QLatin1String(kStorePeer), file);
        // A failed send ends the whole test, including the listener still to come, since the
        // checks after it would only repeat the failure.
        ASSERT_TRUE(sent.output.contains(QStringLiteral("Received Store Response (Success)")))
            << qPrintable(sent.output) << qPrintable(server.output().right(3000));
        EXPECT_EQ(integerOf(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(uid)),
                  1);
        // The file went to the storage device, named by its UID.
        bool onDevice = false;
        // Searches all subdirectories and compares only the end of the path, so the folder layout
        // is free, but a file name with an extension after the UID would not match.
        for (QDirIterator files(storage, QDir::Files, QDirIterator::Subdirectories); files.hasNext() && !onDevice;)
            onDevice = files.next().endsWith(uid);
        EXPECT_TRUE(onDevice);
        // The lists must be equal, so a second object or a duplicate answer in the study fails as
        // well.
        EXPECT_EQ(foundObjects(QLatin1String(testCase.studyUid)), QStringList { uid });
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, WorklistStorageTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);
