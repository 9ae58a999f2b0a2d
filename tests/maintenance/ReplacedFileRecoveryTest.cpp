// What an overwrite (overwrite_image on) cut off at each of its steps leaves,
// and what the start (resolveInterruptedReplacements, then the garbage pass)
// makes of it, on PostgreSQL and MariaDB: the object as its row describes it,
// no second name of a replaced file and no record left, and a removal of the
// study that leaves nothing. Copies that earlier versions left under
// ".replaced-<UUID>" without a record are matched to their objects by what
// they hold.

#include "core/ConfigKeys.h"
#include "database/DicomObjectsDAO.h"
#include "database/GoneFileRecords.h"
#include "database/IndexRemoval.h"
#include "database/PathsInFlight.h"
#include "database/StoragePaths.h"
#include "database/StudyDAO.h"
#include "database/UnremovedPathsDAO.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/StoreDicomFileOperationHandler.h"
#include "dicom/objects/StoreDicomFileOperationManager.h"
#include "maintenance/GarbageCollector.h"
#include "tests/incoming/IncomingTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <functional>

#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace IncomingTest;

const QString kStudyUid = QStringLiteral("1.3.6.1.4.1.5962.1.2.1.20040119072730.12322");
const QString kSeriesUid = QStringLiteral("1.2.826.0.1.3680043.10.41.30");

class ReplacedFileRecoveryTest : public DatabaseTest
{
protected:
    static void SetUpTestSuite() { DicomCodecs::registerAll(); }

    void SetUp() override
    {
        DatabaseTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(prepareArchiveFolders());
        Config::overwriteImage.setValue(true);
        OperationHandlerManager::instance()->reinitializePipeline();
        addDevice(storage, 100000);
        log = std::make_unique<LogCapture>();
    }

    void TearDown() override
    {
        GoneFileRecords::flush();
        log.reset();
        DatabaseTest::TearDown();
    }

    // A received copy of the sample as the object with that Instance Number.
    QString receive(const QString &sopUid, const QString &number)
    {
        const QString received = temporaryFolder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::Id128);
        EXPECT_TRUE(writeVariant(sampleFile(QStringLiteral("CT_small.dcm")), received,
                                 setTexts({ { DCM_SeriesInstanceUID, kSeriesUid },
                                            { DCM_SOPInstanceUID, sopUid },
                                            { DCM_InstanceNumber, number } })));
        return received;
    }

    bool run(const OperationHandler &handler, const QString &received)
    {
        StoreDicomFileContextData context;
        context.filePath = received;
        QVariant variant = QVariant::fromValue(context);
        return handler.run(&variant);
    }

    // Stores the object; the bytes of the file received.
    QByteArray store(const QString &sopUid, const QString &number)
    {
        const QString received = receive(sopUid, number);
        const QByteArray bytes = fileBytes(received);
        StoreDicomFileContextData context;
        context.filePath = received;
        QVariant variant = QVariant::fromValue(context);
        EXPECT_TRUE(StoreDicomFileOperationManager::instance()->process(&variant));
        return bytes;
    }

    QString pathOf(const QString &sopUid)
    {
        std::shared_ptr<DicomObject> object;
        EXPECT_TRUE(DicomObjectsDAO::selectObject(sopUid, &object, QString(), QString()));
        return object ? object->filePath() : QString();
    }

    QString numberOf(const QString &sopUid)
    {
        return scalar(
                   QStringLiteral("SELECT OBJECT_NUMBER FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sopUid))
            .toString();
    }

    int record(const QString &path)
    {
        int id = 0;
        EXPECT_TRUE(UnremovedPathsDAO::insert(path, &id));
        return id;
    }

    // The start of the server: interrupted overwrites, then the garbage pass.
    void start()
    {
        resolveInterruptedReplacements();
        collectGarbage();
    }

    // The study removed as a DELETE removes it: nothing of it is left.
    void expectRemovalLeavesNothing()
    {
        const IndexRemoval removal = StudyDAO::removeWithFiles(kStudyUid);
        EXPECT_EQ(removal.outcome, IndexRemoval::Removed);
        removeRecordedFiles(removal.recordedFiles);
        EXPECT_EQ(QDir(storage).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList())
            << qPrintable(filesUnder(storage).join(QLatin1Char(' ')));
        EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    }

    std::unique_ptr<LogCapture> log;
};

// The incoming-object pipeline cut off (as by a crash: nothing taken back,
// nothing more done) after it placed the file.
class PipelineCutAfterPlacement : public OperationHandler
{
public:
    PipelineCutAfterPlacement()
    {
        addCommand(std::make_unique<LoadIncomingDicomObjectCommand>());
        addCommand(std::make_unique<SaveFileToStorageCommand>());
        addCommand(std::make_unique<Cut>());
    }

private:
    class Cut : public Command
    {
    public:
        void execute(CommandResult *out, QVariant *) override { *out = CommandResults::Finished; }
    };
};

// Every state that a crash may leave at a step of an overwrite, as the
// overwrite leaves it: the start leaves the object as its row describes it
// (the row's commit decides), and neither a second name nor a record.
TEST_P(ReplacedFileRecoveryTest, EachStepOfAnOverwriteIsResolvedByTheStart)
{
    struct Step
    {
        const char *name;
        bool secondName; // the stored file has its second name
        bool placed; // the new file replaced the stored one
        bool committed; // the rows of the new file are committed, the record names the second name
        bool secondNameGone; // after the commit, the second name was removed
        bool storedGone = false; // nothing at the stored path (the original renamed, not linked)
        bool staged = false; // the new file copied beside the stored path (from another file system)
    };
    const Step steps[] = {
        { "journaled", false, false, false, false },
        { "second name made", true, false, false, false },
        { "second name made by a rename", true, false, false, false, true },
        { "new file copied beside it", true, false, false, false, false, true },
        { "new file placed", true, true, false, false },
        { "rows committed", true, true, true, false },
        { "second name removed", true, true, true, true },
    };
    int n = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const QString sop = QStringLiteral("1.2.826.0.1.3680043.10.41.31.%1").arg(++n);
        const QByteArray before = store(sop, QStringLiteral("1"));
        const QString path = pathOf(sop);
        const QString received = receive(sop, QStringLiteral("2"));
        const QByteArray after = fileBytes(received);

        const int id = record(path);
        const QString secondName = StoragePaths::replacedFileBackup(path, id);
        if (step.secondName) {
            ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(secondName).constData()), 0);
        }
        const QString staged = StoragePaths::incomingCopy(path, id);
        if (step.staged) {
            ASSERT_TRUE(QFile::copy(received, staged));
        }
        if (step.storedGone) {
            ASSERT_TRUE(QFile::remove(path));
        }
        if (step.placed) {
            ASSERT_EQ(::rename(QFile::encodeName(received).constData(), QFile::encodeName(path).constData()), 0);
        }
        if (step.committed) {
            ASSERT_TRUE(exec(
                QStringLiteral("UPDATE DICOM_OBJECTS SET OBJECT_NUMBER = '2' WHERE SOP_INSTANCE_UID = '%1'").arg(sop)));
            ASSERT_TRUE(exec(
                QStringLiteral("UPDATE DICOM_UNREMOVED_PATHS SET PATH = '%1' WHERE ID = %2").arg(secondName).arg(id)));
        }
        if (step.secondNameGone) {
            ASSERT_TRUE(QFile::remove(secondName));
        }

        start();

        EXPECT_EQ(numberOf(sop), step.committed ? QStringLiteral("2") : QStringLiteral("1"));
        EXPECT_TRUE(fileBytes(path) == (step.committed ? after : before)) << "the file its row describes";
        EXPECT_FALSE(QFileInfo::exists(secondName));
        EXPECT_FALSE(QFileInfo::exists(staged));
        EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
        EXPECT_EQ(filesUnder(storage).size(), n) << qPrintable(filesUnder(storage).join(QLatin1Char(' ')));
        QFile::remove(received);
    }
    EXPECT_EQ(log->countLines(QStringLiteral("the original put back, as its row describes it")), 2);
    EXPECT_EQ(log->countLines(QStringLiteral("the original was still in place; its second name removed")), 2);
    expectRemovalLeavesNothing();
}

// The store itself cut off after it placed the new file: its record and the
// second name are the ones the start looks for. A series held by a removal
// under way is not touched (tried again soon); nor is a file a store is
// placing.
TEST_P(ReplacedFileRecoveryTest, AnOverwriteCutAfterItsPlacementGetsItsOriginalBack)
{
    const QString sop = QStringLiteral("1.2.826.0.1.3680043.10.41.32.1");
    const QByteArray before = store(sop, QStringLiteral("1"));
    const QString path = pathOf(sop);
    ASSERT_TRUE(run(PipelineCutAfterPlacement(), receive(sop, QStringLiteral("2"))));
    ASSERT_FALSE(fileBytes(path) == before);
    const QStringList placed = filesUnder(storage);
    ASSERT_EQ(placed.size(), 2) << "the new file and the second name of the one it replaced";
    ASSERT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS"), QStringLiteral("PATH = '%1'").arg(path)), 1);

    // Still in flight in this process: left alone.
    resolveInterruptedReplacements();
    EXPECT_EQ(filesUnder(storage), placed);
    PathsInFlight::remove(path); // the store's process ended

    const bool postgreSql = GetParam() == QLatin1String("QPSQL");
    ASSERT_TRUE(exec(postgreSql ? QStringLiteral("BEGIN") : QStringLiteral("START TRANSACTION")));
    ASSERT_TRUE(exec(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = '%1' FOR UPDATE").arg(kSeriesUid)));
    resolveInterruptedReplacements();
    EXPECT_EQ(filesUnder(storage), placed) << "nothing is put back under a removal under way";
    ASSERT_TRUE(exec(QStringLiteral("ROLLBACK")));

    EXPECT_FALSE(retryLeftForLater());
    EXPECT_TRUE(fileBytes(path) == before);
    EXPECT_EQ(numberOf(sop), QStringLiteral("1"));
    EXPECT_EQ(filesUnder(storage).size(), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);

    // Sent again once resolved, it is stored, and nothing is left beside it.
    const QByteArray again = store(sop, QStringLiteral("3"));
    GoneFileRecords::flush();
    EXPECT_TRUE(fileBytes(path) == again);
    EXPECT_EQ(numberOf(sop), QStringLiteral("3"));
    EXPECT_EQ(filesUnder(storage).size(), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    expectRemovalLeavesNothing();
}

// An overwrite cut off after its placement whose object is removed before
// the start: neither the placed file nor the second name is anybody's.
TEST_P(ReplacedFileRecoveryTest, AnOverwriteCutOffWhoseObjectIsRemovedLeavesNothing)
{
    const QString sop = QStringLiteral("1.2.826.0.1.3680043.10.41.33.1");
    store(sop, QStringLiteral("1"));
    const QString path = pathOf(sop);
    ASSERT_TRUE(run(PipelineCutAfterPlacement(), receive(sop, QStringLiteral("2"))));
    PathsInFlight::remove(path);
    ASSERT_TRUE(exec(QStringLiteral("DELETE FROM DICOM_STUDIES")));

    start();

    EXPECT_EQ(QDir(storage).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList())
        << qPrintable(filesUnder(storage).join(QLatin1Char(' ')));
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
}

// Copies that earlier versions left without a record: kept only when the
// object's row describes the copy and not its stored file; the look through
// the device is not made again once nothing was left.
TEST_P(ReplacedFileRecoveryTest, CopiesLeftWithoutARecordAreMatchedToTheirObjects)
{
    struct Case
    {
        const char *name;
        // Given the object's path and its stored bytes (number 1) and a newer
        // version's bytes (number 2): makes the case; returns the bytes the
        // stored file must end with.
        std::function<QByteArray(const QString &sop, const QString &path, const QString &copy, const QByteArray &one,
                                 const QByteArray &two)>
            make;
    };
    const auto write = [](const QString &path, const QByteArray &bytes) { EXPECT_TRUE(writeBytes(path, bytes)); };
    const auto rowNumber = [this](const QString &sop, const char *number) {
        EXPECT_TRUE(exec(QStringLiteral("UPDATE DICOM_OBJECTS SET OBJECT_NUMBER = '%1' WHERE SOP_INSTANCE_UID = '%2'")
                             .arg(QLatin1String(number), sop)));
    };
    const Case cases[] = {
        { "an older version (the overwrite committed)",
          [&](const QString &sop, const QString &path, const QString &copy, const QByteArray &one,
              const QByteArray &two) {
              write(path, two);
              rowNumber(sop, "2");
              write(copy, one);
              return two;
          } },
        { "the original of an overwrite whose rows never committed",
          [&](const QString &, const QString &path, const QString &copy, const QByteArray &one, const QByteArray &two) {
              write(path, two);
              write(copy, one);
              return one;
          } },
        { "the only copy left",
          [&](const QString &, const QString &path, const QString &copy, const QByteArray &one, const QByteArray &) {
              EXPECT_TRUE(QFile::rename(path, copy));
              return one;
          } },
        { "no DICOM object",
          [&](const QString &, const QString &, const QString &copy, const QByteArray &one, const QByteArray &) {
              write(copy, QByteArray("cut short"));
              return one;
          } },
        { "of an object not indexed",
          [&](const QString &, const QString &, const QString &copy, const QByteArray &one, const QByteArray &) {
              write(copy, fileBytes(receive(QStringLiteral("1.2.826.0.1.3680043.10.41.34.99"), QStringLiteral("1"))));
              return one;
          } },
        { "neither file is what the row describes",
          [&](const QString &sop, const QString &path, const QString &copy, const QByteArray &one,
              const QByteArray &two) {
              write(path, two);
              rowNumber(sop, "7");
              write(copy, one);
              return two;
          } },
    };
    struct Made
    {
        QString path;
        QString copy;
        QByteArray kept;
    };
    QList<Made> made;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString sop = QStringLiteral("1.2.826.0.1.3680043.10.41.34.%1").arg(++n);
        const QByteArray one = store(sop, QStringLiteral("1"));
        const QByteArray two = fileBytes(receive(sop, QStringLiteral("2")));
        const QString path = pathOf(sop);
        const QString copy = QFileInfo(path).path() + QStringLiteral("/.replaced-")
            + QUuid::createUuid().toString(QUuid::WithoutBraces);
        made.append({ path, copy, c.make(sop, path, copy, one, two) });
    }

    resolveUnrecordedReplacedFiles();

    for (int i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(fileBytes(made.at(i).path) == made.at(i).kept);
        EXPECT_FALSE(QFileInfo::exists(made.at(i).copy));
    }
    EXPECT_EQ(filesUnder(storage).size(), n) << qPrintable(filesUnder(storage).join(QLatin1Char(' ')));
    EXPECT_EQ(log->countLines(QStringLiteral("neither it nor the stored file is what the row describes")), 1);

    // Done once where the file system keeps the mark: a copy made since is
    // not looked for, and the device is not walked again.
    const QString marked = QFileInfo(storage).canonicalFilePath();
    char mark = 0;
    if (::getxattr(QFile::encodeName(marked).constData(), "user.quarvela.no-unrecorded-replaced-files", &mark, 1)
        == 1) {
        const QString late = QFileInfo(pathOf(QStringLiteral("1.2.826.0.1.3680043.10.41.34.1"))).path()
            + QStringLiteral("/.replaced-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        write(late, QByteArray("late"));
        resolveUnrecordedReplacedFiles();
        EXPECT_TRUE(QFileInfo::exists(late));
        QFile::remove(late);
    }
}

// A series sent again, object by object: each overwrite leaves no second
// name, and the records that named them go with later overwrites' rows, a
// batch at a time, so that few are ever left waiting.
TEST_P(ReplacedFileRecoveryTest, RecordsOfManyOverwritesGoWithLaterOnes)
{
    constexpr int kObjects = 80;
    for (int i = 1; i <= kObjects; ++i)
        store(QStringLiteral("1.2.826.0.1.3680043.10.41.36.%1").arg(i), QStringLiteral("1"));
    ASSERT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    for (int i = 1; i <= kObjects; ++i)
        store(QStringLiteral("1.2.826.0.1.3680043.10.41.36.%1").arg(i), QStringLiteral("2"));

    EXPECT_EQ(filesUnder(storage).size(), kObjects) << "no second name stays";
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("OBJECT_NUMBER = '2'")), kObjects);
    const int waiting = count(QStringLiteral("DICOM_UNREMOVED_PATHS"));
    EXPECT_GT(waiting, 0);
    EXPECT_LT(waiting, kObjects / 2);
    GoneFileRecords::flush();
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
}

// A study whose folder holds, beside its objects' files, a copy that an
// earlier version left without a record: its removal leaves no folder.
TEST_P(ReplacedFileRecoveryTest, ARemovalTakesCopiesLeftWithoutARecord)
{
    const QString sop = QStringLiteral("1.2.826.0.1.3680043.10.41.35.1");
    store(sop, QStringLiteral("1"));
    store(QStringLiteral("1.2.826.0.1.3680043.10.41.35.2"), QStringLiteral("2"));
    const QString path = pathOf(sop);
    ASSERT_TRUE(QFile::copy(path,
                            QFileInfo(path).path() + QStringLiteral("/.replaced-")
                                + QUuid::createUuid().toString(QUuid::WithoutBraces)));
    expectRemovalLeavesNothing();
}

INCOMING_ON_BOTH_SERVERS(ReplacedFileRecoveryTest);

} // namespace
