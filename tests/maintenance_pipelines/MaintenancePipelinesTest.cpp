// The maintenance pipelines on objects stored by the incoming pipeline:
// compression in place, upload to storescp as the regional PACS and the
// refresh of index rows, on PostgreSQL and MariaDB.

#include "core/ConfigKeys.h"
#include "database/DicomObjectsDAO.h"
#include "dicom/net/DicomAssociationPool.h"
#include "dicom/net/RegionalPacsUploadAssociations.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/MaintenanceTaskOperationHandlers.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/StoreDicomFileOperationManager.h"
#include "tests/incoming/IncomingTestSupport.h"
#include "tests/retrieve/RetrieveTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QUuid>

#include <functional>

#include <sys/stat.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

namespace {

using namespace IncomingTest;

// Checks the compression, upload and index refresh handlers against what they leave behind: the
// bytes of the stored file, the row in DICOM_OBJECTS, and leftovers such as backups, temporary
// files and DICOM_UNREMOVED_PATHS records. The fixture stores a sample, loads its row as a
// DicomObject and passes that object to a handler inside a QVariant context. Two tests drive
// single commands instead, sharing one context, to see the state between steps. Config and the
// association pool are process-wide, so a value set by one test stays until something sets it
// again or closes it. Failures are provoked with real means: SQL constraints, cut files, a missing
// peer.
const char *const kMrSopUid = "1.3.6.1.4.1.5962.1.1.4.1.1.20040826185059.5457";

// The decoded pixel bytes of a file.
QByteArray decodedPixels(const QString &path)
{
    DcmFileFormat file;
    if (file.loadFile(QFile::encodeName(path).constData()).bad())
        return QByteArray();
    DcmDataset *dataset = file.getDataset();
    // Decodes the copy in memory; the file on disk keeps its syntax. For compressed input this
    // needs the codecs registered by the fixture.
    if (dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
        return QByteArray();
    const Uint8 *bytes = nullptr;
    unsigned long length = 0;
    // A failure gives an empty array, and two empty arrays compare equal. A test that compares
    // pixels before and after must therefore check first that the earlier array is not empty, as
    // the JPEG 2000 test does.
    if (dataset->findAndGetUint8Array(DCM_PixelData, bytes, &length).bad() || !bytes)
        return QByteArray();
    // The pointer leads into memory owned by the data set, which ends with this function, so the
    // bytes are copied out.
    return QByteArray(reinterpret_cast<const char *>(bytes), int(length));
}

// Gives the syntax the data set was read in, not one it may be converted to later. A file that
// cannot be loaded gives EXS_Unknown, which fails a comparison with the expected syntax instead of
// stopping the test.
E_TransferSyntax fileTransferSyntax(const QString &path)
{
    DcmFileFormat file;
    if (file.loadFile(QFile::encodeName(path).constData()).bad())
        return EXS_Unknown;
    return file.getDataset()->getOriginalXfer();
}

// Returns an empty string when the data set has no SOP Instance UID, so a data set emptied by a
// command fails the comparison with the expected UID.
QString sopInstanceUidOf(DcmDataset &dataset)
{
    OFString uid;
    dataset.findAndGetOFString(DCM_SOPInstanceUID, uid);
    return QString::fromLatin1(uid.c_str());
}

// Fixture for the tests that need a database and archive folders. Each test starts with its own
// log capture, and the settings that the handlers depend on are set again in SetUp because tests
// change them.
class MaintenancePipelineTest : public DatabaseTest
{
protected:
    // Registration is global to the process, so once for the suite is enough. It has to come
    // before the first test, since the compression steps and decodedPixels both need the codecs.
    static void SetUpTestSuite() { DicomCodecs::registerAll(); }

    void SetUp() override
    {
        DatabaseTest::SetUp();
        // A fatal assertion in the base class leaves that function but not this one. Without this
        // check the set-up would go on with no usable database.
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(prepareArchiveFolders());
        Config::regionalPacsExtendedSearchEnabled.setValue(false);
        // At level 8 an uncompressed explicit little endian source goes to JPEG 2000 lossless, as
        // the table in CompressionTargetTest shows. The compression tests expect exactly that
        // target, and one test below lowers the level to 4, so it is set for every test.
        Config::compressionLevel.setValue(8);
        OperationHandlerManager::instance()->reinitializePipeline();
        addDevice(storage, 100000);
        // Created last, so the lines counted by a test do not include those of the set-up above.
        log = std::make_unique<LogCapture>();
    }

    void TearDown() override
    {
        log.reset();
        DatabaseTest::TearDown();
    }

    // Stores a pydicom sample through the incoming pipeline and reads its row back.
    std::shared_ptr<DicomObject> storeSample(const QString &sample, const std::function<void(DcmDataset &)> &edit = {})
    {
        // A fresh UUID names each received file, so several samples stored by one test do not
        // overwrite each other before the pipeline takes them.
        const QString received = temporaryFolder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::Id128);
        EXPECT_TRUE(writeVariant(sampleFile(sample), received, edit));
        StoreDicomFileContextData context;
        context.filePath = received;
        context.callingAeTitle = QStringLiteral("MODALITY");
        context.peerAddress = QStringLiteral("192.0.2.1");
        QVariant variant = QVariant::fromValue(context);
        EXPECT_TRUE(StoreDicomFileOperationManager::instance()->process(&variant));
        // Looks up the sample's own UID. A test whose edit changes the UID must ignore this result
        // and call loadRow with the new one.
        return loadRow(kMrSopUid);
    }

    // A failed query is recorded as a non-fatal failure and the test goes on, so callers assert
    // that the pointer is set before they use it. Each call gives the row as it is now, which
    // matters after a handler has changed it.
    std::shared_ptr<DicomObject> loadRow(const QString &sopUid)
    {
        std::shared_ptr<DicomObject> object;
        EXPECT_TRUE(DicomObjectsDAO::selectObject(sopUid, &object, QString(), QString()));
        return object;
    }

    // Reads the column with plain SQL rather than through a DicomObject, so the result shows what
    // the database holds and not what an object in memory was told.
    QString rowSyntax(const QString &sopUid = kMrSopUid)
    {
        return scalar(QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'")
                          .arg(sopUid))
            .toString();
    }

    // The regional PACS on the loopback port, this server as ARCHIVE, short
    // time-outs; objects sent as they are stored.
    static void setRegionalPacs(int port)
    {
        Config::dicomAeTitle.setValue(QStringLiteral("ARCHIVE"));
        Config::regionalPacsAeTitle.setValue(QStringLiteral("REGIONAL"));
        Config::regionalPacsAddress.setValue(QStringLiteral("127.0.0.1"));
        Config::regionalPacsPort.setValue(port);
        Config::regionalPacsUseTls.setValue(false);
        Config::regionalPacsConnectionTimeout.setValue(5000);
        Config::regionalPacsTcpConnectionTimeout.setValue(3000);
        Config::regionalPacsUploadTimeout.setValue(30000);
        Config::regionalPacsAssociationTimeout.setValue(60000);
        Config::regionalPacsPreferredTs.setValue(QString());
    }

    // The context holds a raw pointer, so the caller's shared_ptr has to live through the call.
    // The variant is local: whatever the commands add to the context is gone on return, and a test
    // can judge the run only by its result, the files, the rows and the log.
    static bool run(const OperationHandler &handler, DicomObject *object)
    {
        MaintenanceTaskContextData context;
        context.object = object;
        QVariant variant = QVariant::fromValue(context);
        return handler.run(&variant);
    }

    std::unique_ptr<LogCapture> log;
};

// Checks the choice of target as a plain function of level and source, without files or a
// database. A target equal to the source means that there is nothing to transcode, so at level 8 a
// file already in JPEG 2000 lossless stays. The source's class matters too: level 9 turns lossy
// JPEG (Process 2 and 4) into JPEG 2000 but keeps lossless JPEG-LS. Levels 0, 12 and -1 leave the
// source as it is.
TEST(CompressionTargetTest, FollowsTheLevelAndTheSourceClass)
{
    struct Case
    {
        int level;
        E_TransferSyntax source;
        E_TransferSyntax target;
    };
    const Case cases[] = {
        { 8, EXS_LittleEndianExplicit, EXS_JPEG2000LosslessOnly },
        { 8, EXS_JPEG2000LosslessOnly, EXS_JPEG2000LosslessOnly },
        { 7, EXS_JPEGProcess1, EXS_JPEGLSLossy },
        { 6, EXS_JPEGProcess1, EXS_JPEGProcess1 },
        { 1, EXS_JPEGProcess14SV1, EXS_JPEGProcess10_12 },
        { 1, EXS_LittleEndianImplicit, EXS_DeflatedLittleEndianExplicit },
        { 1, EXS_DeflatedLittleEndianExplicit, EXS_DeflatedLittleEndianExplicit },
        { 2, EXS_BigEndianExplicit, EXS_RLELossless },
        { 2, EXS_RLELossless, EXS_RLELossless },
        { 4, EXS_DeflatedLittleEndianExplicit, EXS_JPEGProcess14 },
        { 5, EXS_JPEGProcess14SV1, EXS_JPEGProcess10_12 },
        { 9, EXS_JPEGProcess2_4, EXS_JPEG2000 },
        { 9, EXS_JPEGLSLossless, EXS_JPEGLSLossless },
        { 9, EXS_MPEG2MainProfileAtMainLevel, EXS_MPEG2MainProfileAtMainLevel },
        { 0, EXS_LittleEndianExplicit, EXS_LittleEndianExplicit },
        { 12, EXS_LittleEndianExplicit, EXS_LittleEndianExplicit },
        { -1, EXS_LittleEndianExplicit, EXS_LittleEndianExplicit },
    };
    for (const Case &c : cases) {
        // All rows run in one test, so the message names the level and the source of the row that
        // failed.
        EXPECT_EQ(SelectTSForCompressionCommand::compressionTarget(c.level, c.source), c.target)
            << "level " << c.level << " source " << DcmXfer(c.source).getXferName();
    }
}

TEST_P(MaintenancePipelineTest, CompressesToJpeg2000LosslessInPlace)
{
    std::shared_ptr<DicomObject> object = storeSample(QStringLiteral("MR_small.dcm"));
    ASSERT_TRUE(object);
    const QString path = object->filePath();
    // Taken before the run, because compression replaces the file at this same path.
    const QByteArray originalPixels = decodedPixels(path);
    ASSERT_FALSE(originalPixels.isEmpty());

    CompressionTaskOperationHandler handler;
    ASSERT_TRUE(run(handler, object.get())) << qPrintable(log->text());

    EXPECT_EQ(fileTransferSyntax(path), EXS_JPEG2000LosslessOnly);
    EXPECT_EQ(rowSyntax(), QStringLiteral(UID_JPEG2000LosslessOnlyTransferSyntax));
    EXPECT_FALSE(QFile::exists(CommitCompressedFileCommand::backupPath(path)));
    // Lossless compression must give back the same pixel bytes, which a check of the transfer
    // syntax alone would not show.
    EXPECT_EQ(decodedPixels(path), originalPixels);
    EXPECT_EQ(filesUnder(temporaryFolder), QStringList());
    // One file in the storage means that neither a backup nor a staging copy was left beside the
    // object.
    EXPECT_EQ(filesUnder(storage).size(), 1);
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0) << "the backup's record goes with it";

    // A second run finds it compressed and writes nothing.
    const QByteArray compressed = fileBytes(path);
    // The first run changed the row, so the second one starts from a freshly loaded object, as a
    // later task would.
    std::shared_ptr<DicomObject> again = loadRow(kMrSopUid);
    ASSERT_TRUE(run(handler, again.get()));
    EXPECT_EQ(fileBytes(path), compressed);
}

// The commands work on the one data set that was loaded: the transcoding
// changes it in place, and the written file takes no copy of it nor leaves
// an earlier holder an emptied one.
TEST_P(MaintenancePipelineTest, CommandsShareTheLoadedDataSet)
{
    std::shared_ptr<DicomObject> object = storeSample(QStringLiteral("MR_small.dcm"));
    ASSERT_TRUE(object);
    const QByteArray originalPixels = decodedPixels(object->filePath());
    MaintenanceTaskContextData record;
    record.object = object.get();
    QVariant context = QVariant::fromValue(record);
    // Runs one command on the shared context and returns the context as the command left it. The
    // command objects are temporaries that end with each step, so whatever one step hands to the
    // next must travel in the context. A step that fails, or that declares the work finished
    // early, fails the test.
    const auto step = [&context](Command &&command) {
        CommandResult result;
        command.execute(&result, &context);
        MaintenanceTaskContextData after;
        EXPECT_TRUE(readContext(&context, &after));
        EXPECT_FALSE(result.failed || result.finished);
        return after;
    };

    // Keeps a second reference to the data set. The test thus plays the earlier holder, who must
    // still find it whole after the write step has let go of it.
    const std::shared_ptr<DcmDataset> loaded = step(LoadDicomObjectCommand()).dataset;
    ASSERT_TRUE(loaded);
    const unsigned long elements = loaded->card();
    // The order matters: the target is chosen from the loaded data set and has to be in the
    // context before the transcoding step uses it.
    step(SelectTSForCompressionCommand());
    // Compares pointers, not contents: transcoding must work on the very object that was loaded,
    // because a copy would hold the pixel data in memory twice.
    EXPECT_EQ(step(ChangeTransferSyntaxCommand()).dataset, loaded);
    EXPECT_EQ(loaded->getCurrentXfer(), EXS_JPEG2000LosslessOnly);

    const MaintenanceTaskContextData written = step(WriteToTempFileCommand());
    // The write step drops the context's reference, so from here on the data set lives only
    // through the test's own pointer.
    EXPECT_FALSE(written.dataset);
    // Elements may be added by the write, but none may be lost; a smaller count would mean that
    // they were moved out into the written file.
    EXPECT_GE(loaded->card(), elements);
    EXPECT_EQ(sopInstanceUidOf(*loaded), QString::fromLatin1(kMrSopUid));
    EXPECT_EQ(fileTransferSyntax(written.tempFilePath), EXS_JPEG2000LosslessOnly);
    EXPECT_EQ(decodedPixels(written.tempFilePath), originalPixels);

    // A new command object can undo the write because the path of the temporary file is in the
    // context, not in the command that wrote it.
    WriteToTempFileCommand().rollback(&context);
    EXPECT_EQ(filesUnder(temporaryFolder), QStringList());
}

TEST_P(MaintenancePipelineTest, ReadErrorLeavesTheOriginalUntouched)
{
    for (bool strict : { false, true }) {
        SCOPED_TRACE(strict ? "strict" : "lenient");
        // The read must fail in both modes. A lenient parser that accepted the shortened pixel
        // data would let compression replace the stored file with a damaged one.
        Config::dicomStrictStandard.setValue(strict);
        std::shared_ptr<DicomObject> object = storeSample(QStringLiteral("MR_small.dcm"));
        ASSERT_TRUE(object);
        const QString path = object->filePath();
        // The stored file loses its end: its pixel data cannot be read whole.
        QByteArray truncated = fileBytes(path);
        truncated.chop(2000);
        ASSERT_TRUE(writeBytes(path, truncated));

        CompressionTaskOperationHandler handler;
        EXPECT_FALSE(run(handler, object.get()));
        // Compared with the shortened bytes, not with the sample: untouched means as the file was
        // just before the run.
        EXPECT_EQ(fileBytes(path), truncated);
        EXPECT_EQ(rowSyntax(), QStringLiteral(UID_LittleEndianExplicitTransferSyntax));
        EXPECT_FALSE(QFile::exists(CommitCompressedFileCommand::backupPath(path)));
        EXPECT_EQ(filesUnder(temporaryFolder), QStringList());
        // The log capture spans both rounds, so the count can grow past one in the second.
        EXPECT_GE(log->countLines(QStringLiteral(" LoadDicomObjectCommand: Can't read file ") + path), 1);
        // The next round stores the same UID again, so both the row and the file of this round
        // have to go.
        ASSERT_TRUE(DicomObjectsDAO::removeBySopInstanceUid(kMrSopUid));
        QFile::remove(path);
    }
}

// The added constraint accepts the existing row, which is explicit little endian, and refuses only
// the JPEG 2000 lossless UID. Loading, transcoding and writing can therefore succeed, and the run
// fails when the commit updates the row. By then there is a file change to undo, and the file, the
// row and the journal must all end as they began.
TEST_P(MaintenancePipelineTest, FailedRowUpdateRestoresTheOriginal)
{
    std::shared_ptr<DicomObject> object = storeSample(QStringLiteral("MR_small.dcm"));
    ASSERT_TRUE(object);
    const QString path = object->filePath();
    const QByteArray original = fileBytes(path);
    // The index refuses the new transfer syntax.
    exec(QStringLiteral("ALTER TABLE DICOM_OBJECTS ADD CONSTRAINT REFUSED_BY_TEST CHECK "
                        "(TRANSFER_SYNTAX_UID <> '%1')")
             .arg(UID_JPEG2000LosslessOnlyTransferSyntax));

    CompressionTaskOperationHandler handler;
    EXPECT_FALSE(run(handler, object.get()));
    EXPECT_EQ(fileBytes(path), original);
    EXPECT_EQ(rowSyntax(), QStringLiteral(UID_LittleEndianExplicitTransferSyntax));
    EXPECT_FALSE(QFile::exists(CommitCompressedFileCommand::backupPath(path)));
    EXPECT_EQ(filesUnder(temporaryFolder), QStringList());
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    // Ties the failure to the row update. Without this line the test would also pass if an earlier
    // step had failed and nothing had been replaced.
    EXPECT_EQ(log->countLines(QStringLiteral("CommitCompressedFileCommand: updating dicom object ") + path), 1);
}

// A commit that cannot go on leaves the original at its path under its row,
// no backup beside it and no journal record: its backup name is recorded
// before the backup is made, or nothing is done.
TEST_P(MaintenancePipelineTest, ACommitThatCannotGoOnLeavesTheOriginalAlone)
{
    struct Case
    {
        const char *name;
        QString refusal; // a constraint the index gets for the case
        // Whether the temporary file exists when the commit starts. When it does not, the commit
        // gets as far as putting the file in place and has to undo the backup.
        bool newFileWritten;
    };
    const Case cases[] = {
        { "the backup name cannot be recorded",
          QStringLiteral("ALTER TABLE DICOM_UNREMOVED_PATHS ADD CONSTRAINT REFUSED_BY_TEST CHECK (PATH NOT LIKE "
                         "'%.bak.bak')"),
          true },
        // After the backup link: a rename between two names of one file does
        // nothing, so the undo must remove the second name.
        { "the new file is gone before it is put in place", QString(), false },
    };
    std::shared_ptr<DicomObject> object = storeSample(QStringLiteral("MR_small.dcm"));
    ASSERT_TRUE(object);
    const QString path = object->filePath();
    const QByteArray original = fileBytes(path);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refusal.isEmpty()) {
            ASSERT_TRUE(exec(c.refusal));
        }
        MaintenanceTaskContextData record;
        // The test builds by hand the context that the load and write steps would have left, so
        // the commit can be run alone.
        record.object = object.get();
        // What the load read: the object as it is.
        record.known = { ObjectRowValues::of(*object), FileIdentity::ofPath(path) };
        record.tempFilePath = temporaryFolder + QStringLiteral("/compressed.dcm");
        if (c.newFileWritten) {
            // Plain text is enough here, since the commit must fail before these bytes become the
            // stored object.
            ASSERT_TRUE(writeBytes(record.tempFilePath, QByteArray("the compressed file")));
        }
        QVariant context = QVariant::fromValue(record);
        CommandResult result;
        // No rollback is called afterwards, so the checks below hold only if execute itself undoes
        // what it had begun.
        CommitCompressedFileCommand().execute(&result, &context);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(fileBytes(path), original);
        EXPECT_EQ(rowSyntax(), QStringLiteral(UID_LittleEndianExplicitTransferSyntax));
        EXPECT_FALSE(QFile::exists(CommitCompressedFileCommand::backupPath(path)));
        EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
        QFile::remove(record.tempFilePath);
        if (!c.refusal.isEmpty()) {
            // Both cases use the same object and tables. With the constraint still there, the
            // second case could be refused at the journal and would not reach the step it is
            // about.
            ASSERT_TRUE(exec(QStringLiteral("ALTER TABLE DICOM_UNREMOVED_PATHS DROP CONSTRAINT REFUSED_BY_TEST")));
        }
    }
}

// Compression leaves an object as it is, with success and a line naming it,
// when it has no pixels to compress or no codec takes its pixels.
TEST_P(MaintenancePipelineTest, ObjectsWithoutPixelsOrThatNoCodecTakesAreLeftAsTheyAre)
{
    struct Case
    {
        const char *name;
        int level;
        // Changes the sample before it is stored, so the handler meets the object as an ordinary
        // stored file.
        std::function<void(DcmDataset &)> edit;
        // The end of the expected log line, after the path and the UID.
        QString logged;
    };
    const Case cases[] = {
        { "no pixel data (a report)", 8,
          [](DcmDataset &dataset) {
              // Removing an element hands it over to the caller, who has to delete it.
              delete dataset.remove(DCM_PixelData);
              dataset.putAndInsertString(DCM_SOPClassUID, UID_ComprehensiveSRStorage);
          },
          QStringLiteral("has no pixel data; left as it is") },
        { "no pixel data, lossless JPEG level", 4, [](DcmDataset &dataset) { delete dataset.remove(DCM_PixelData); },
          QStringLiteral("has no pixel data; left as it is") },
        { "32-bit pixels", 4,
          [](DcmDataset &dataset) {
              Uint16 rows = 0;
              Uint16 columns = 0;
              dataset.findAndGetUint16(DCM_Rows, rows);
              dataset.findAndGetUint16(DCM_Columns, columns);
              // The three bit fields must agree: 32 bits allocated and stored put the high bit at
              // 31. Lossless JPEG, which level 4 aims at, takes at most 16 bits per sample, so the
              // encoder has to refuse these pixels.
              dataset.putAndInsertUint16(DCM_BitsAllocated, 32);
              dataset.putAndInsertUint16(DCM_BitsStored, 32);
              dataset.putAndInsertUint16(DCM_HighBit, 31);
              // The pixel data must match the new depth at four bytes per pixel; an image of 64 by
              // 64, for example, needs 16384 bytes. With the old length the object would be
              // inconsistent, and the case would no longer be about the codec.
              const QByteArray pixels(int(rows) * columns * 4, '\x11');
              dataset.putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8 *>(pixels.constData()),
                                             unsigned(pixels.size()));
          },
          QStringLiteral("cannot be encoded in") },
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own UID, ending in 1, 2 and 3, so the objects of earlier cases can
        // stay in the index and the storage.
        const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.43.%1").arg(++number);
        storeSample(QStringLiteral("MR_small.dcm"), [&](DcmDataset &dataset) {
            dataset.putAndInsertString(DCM_SOPInstanceUID, uid.toLatin1().constData());
            c.edit(dataset);
        });
        std::shared_ptr<DicomObject> object = loadRow(uid);
        ASSERT_TRUE(object) << qPrintable(log->text());
        const QString path = object->filePath();
        const QByteArray original = fileBytes(path);
        const QString syntax = rowSyntax(uid);
        Config::compressionLevel.setValue(c.level);
        CompressionTaskOperationHandler handler;
        // Success, not failure: an object that cannot be compressed is no error of the task.
        EXPECT_TRUE(run(handler, object.get())) << qPrintable(log->text());
        EXPECT_EQ(fileBytes(path), original);
        EXPECT_EQ(rowSyntax(uid), syntax);
        EXPECT_FALSE(QFile::exists(CommitCompressedFileCommand::backupPath(path)));
        EXPECT_EQ(filesUnder(temporaryFolder), QStringList());
        // The three values are filled in by a single call, so a percent sign in the path cannot be
        // taken for a later place marker.
        EXPECT_TRUE(log->text().contains(QStringLiteral("object %1 (SOP Instance UID %2) %3").arg(path, uid, c.logged)))
            << qPrintable(log->text());
    }
}

// A backup left by an earlier run may be the last copy of an original. The run therefore has to
// fail and keep both files, even though the new file could have been written.
TEST_P(MaintenancePipelineTest, LeftoverBackupIsNeverOverwritten)
{
    std::shared_ptr<DicomObject> object = storeSample(QStringLiteral("MR_small.dcm"));
    ASSERT_TRUE(object);
    const QString path = object->filePath();
    const QString backup = CommitCompressedFileCommand::backupPath(path);
    ASSERT_TRUE(writeBytes(backup, "earlier original"));
    const QByteArray original = fileBytes(path);

    CompressionTaskOperationHandler handler;
    EXPECT_FALSE(run(handler, object.get()));
    EXPECT_EQ(fileBytes(backup), QByteArray("earlier original"));
    EXPECT_EQ(fileBytes(path), original);
    EXPECT_EQ(filesUnder(temporaryFolder), QStringList());
}

// Across file systems the commit copies the new file beside the stored one
// under its staging name ("<file>.part") first. An object whose own stored
// path that is (its UID ends in ".part") is never taken for a leftover of an
// earlier run: its file stays, and this object stays as it was.
TEST_P(MaintenancePipelineTest, TheStagingNameOfAnotherObjectIsNeverTaken)
{
    // Created before the storage is used, and removed with its contents when the test ends.
    QTemporaryDir shm(QStringLiteral("/dev/shm/pacs-compression-XXXXXX"));
    struct stat shmInfo, storageInfo;
    // The device numbers show whether the two folders are on different file systems. On the same
    // one a plain rename would do, the staging copy would not be needed, and the test would show
    // nothing.
    if (!shm.isValid() || ::stat(QFile::encodeName(shm.path()).constData(), &shmInfo) != 0
        || ::stat(QFile::encodeName(root.path()).constData(), &storageInfo) != 0 || shmInfo.st_dev == storageInfo.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::shared_ptr<DicomObject> object = storeSample(QStringLiteral("MR_small.dcm"));
    ASSERT_TRUE(object);
    const QString path = object->filePath();
    const QString staging = path + QStringLiteral(".part");
    // With the UID ending in ".part", this object's stored path is exactly the first object's
    // staging name; the assertion on its filePath confirms it.
    storeSample(QStringLiteral("MR_small.dcm"), setText(DCM_SOPInstanceUID, QLatin1String(kMrSopUid) + QStringLiteral(".part")));
    ASSERT_TRUE(loadRow(QLatin1String(kMrSopUid) + QStringLiteral(".part")));
    ASSERT_EQ(loadRow(QLatin1String(kMrSopUid) + QStringLiteral(".part"))->filePath(), staging);
    const QByteArray original = fileBytes(path);
    const QByteArray other = fileBytes(staging);
    // Changed after both samples are stored, so that only the compression writes its temporary
    // file on the other file system.
    Config::storageDcmTemporaryFolder.setValue(shm.path());

    CompressionTaskOperationHandler handler;
    EXPECT_FALSE(run(handler, object.get()));
    EXPECT_EQ(fileBytes(staging), other);
    EXPECT_EQ(fileBytes(path), original);
    EXPECT_EQ(rowSyntax(), QStringLiteral(UID_LittleEndianExplicitTransferSyntax));
    EXPECT_FALSE(QFile::exists(CommitCompressedFileCommand::backupPath(path)));
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    // The failed commit must also clear the compressed file from the other file system.
    EXPECT_EQ(filesUnder(shm.path()), QStringList());
}

TEST_P(MaintenancePipelineTest, IndexRefreshRewritesTheRowAndRefusesAnotherInstance)
{
    std::shared_ptr<DicomObject> object = storeSample(QStringLiteral("MR_small.dcm"));
    ASSERT_TRUE(object);
    // Puts wrong values into two columns. The refresh must take them from the file again, so the
    // row count goes from 1 back to 64.
    exec(QStringLiteral("UPDATE DICOM_OBJECTS SET OBJECT_NUMBER = '999', DCM_ROWS = 1"));

    UpdateDatabaseEntitiesTaskOperationHandler handler;
    std::shared_ptr<DicomObject> stale = loadRow(kMrSopUid);
    ASSERT_TRUE(run(handler, stale.get())) << qPrintable(log->text());
    EXPECT_EQ(scalar(QStringLiteral("SELECT DCM_ROWS FROM DICOM_OBJECTS")).toInt(), 64);
    EXPECT_NE(scalar(QStringLiteral("SELECT OBJECT_NUMBER FROM DICOM_OBJECTS")).toString(), QStringLiteral("999"));

    // The file now names another instance: the row stays as it is.
    const QString path = object->filePath();
    ASSERT_TRUE(writeVariant(sampleFile(QStringLiteral("MR_small.dcm")), path,
                             setText(DCM_SOPInstanceUID, QStringLiteral("1.2.3.4.5"))));
    // The new file also has 64 rows, so a refresh that went through would show as 64. The value
    // staying at 1 proves that the row was not written.
    exec(QStringLiteral("UPDATE DICOM_OBJECTS SET DCM_ROWS = 1"));
    std::shared_ptr<DicomObject> changed = loadRow(kMrSopUid);
    EXPECT_FALSE(run(handler, changed.get()));
    EXPECT_EQ(scalar(QStringLiteral("SELECT DCM_ROWS FROM DICOM_OBJECTS")).toInt(), 1);
    EXPECT_EQ(log->countLines(QStringLiteral("FillObjectsFieldsCommand: SOPInstanceUID of object ") + path
                              + QStringLiteral(" does not match DB value")),
              1);
}

TEST_P(MaintenancePipelineTest, UploadsInThePreferredSyntaxAndWarnsWhenThePeerIsGone)
{
    std::shared_ptr<DicomObject> object = storeSample(QStringLiteral("MR_small.dcm"));
    ASSERT_TRUE(object);
    const QString received = root.filePath(QStringLiteral("regional"));
    ASSERT_TRUE(QDir().mkpath(received));
    const int port = TestSupport::freePort();
    setRegionalPacs(port);
    Config::regionalPacsPreferredTs.setValue(QStringLiteral(UID_JPEGLSLosslessTransferSyntax));

    // The handler keeps a pointer to this object, so it is declared first and outlives the
    // handler.
    RegionalPacsUploadAssociations associations;
    UploadTaskOperationHandler handler(&associations);
    {
        RetrieveTest::PeerProcess storescp;
        // The option +xa makes storescp accept every transfer syntax it supports; the preferred
        // JPEG-LS could otherwise be turned down in the negotiation.
        ASSERT_TRUE(storescp.start(QStringLiteral("storescp"),
                                   { "-aet", "REGIONAL", "+xa", "-od", received, QString::number(port) }, port));
        EXPECT_TRUE(run(handler, object.get())) << qPrintable(log->text() + storescp.output());
        // Ends the pooled association while the peer still runs. The later upload then has to open
        // a new one, and its failure is a refused association rather than a broken send.
        DicomAssociationPool::instance()->closeIdle();
        storescp.stop();
    }
    const QStringList files = filesUnder(received);
    // Must stop the test on a mismatch, because first() below needs an entry in the list.
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(fileTransferSyntax(received + QLatin1Char('/') + files.first()), EXS_JPEGLSLossless);
    // The stored file is left as it was.
    EXPECT_EQ(fileTransferSyntax(object->filePath()), EXS_LittleEndianExplicit);

    // The regional PACS is gone.
    std::shared_ptr<DicomObject> again = loadRow(kMrSopUid);
    EXPECT_FALSE(run(handler, again.get()));
    EXPECT_EQ(log->countLines(QStringLiteral(
                  "UploadDicomObjectCommand: Association rejected. Maybe Regional PACS is not available")),
              1);
    // A failed attempt must not leave an association in the pool.
    EXPECT_EQ(DicomAssociationPool::instance()->idleCount(), 0);

    // An unknown preferred syntax fails every upload before it is sent.
    Config::regionalPacsPreferredTs.setValue(QStringLiteral("1.2.3.4"));
    EXPECT_FALSE(run(handler, again.get()));
}

// Orthanc as the regional PACS, killed (SIGKILL) and started again while an
// association to it waits in the pool: the next upload finds that
// association ended, drops it and goes over a new one at once, without a
// failed send on the stale one.
TEST_P(MaintenancePipelineTest, UploadAfterTheRegionalPacsWasKilledGoesOverANewAssociation)
{
    std::shared_ptr<DicomObject> object = storeSample(QStringLiteral("MR_small.dcm"));
    ASSERT_TRUE(object);
    // The same folder and ports serve both starts, so the settings made for the first Orthanc also
    // reach the second.
    const TestSupport::OrthancPeer regional { root.filePath(QStringLiteral("orthanc")), QStringLiteral("REGIONAL"),
                                              TestSupport::freePort(), TestSupport::freePort(), {} };
    setRegionalPacs(regional.dicomPort);
    RegionalPacsUploadAssociations associations;
    UploadTaskOperationHandler handler(&associations);
    DicomAssociationPool *pool = DicomAssociationPool::instance();

    RetrieveTest::PeerProcess orthanc;
    ASSERT_TRUE(TestSupport::startOrthanc(orthanc, regional)) << qPrintable(orthanc.output());
    EXPECT_TRUE(run(handler, object.get())) << qPrintable(log->text() + orthanc.output());
    // The association stays open after the upload, which is the state the test needs: it is still
    // pooled when the peer is stopped below.
    EXPECT_EQ(pool->idleCount(), 1);
    orthanc.stop();
    ASSERT_TRUE(TestSupport::startOrthanc(orthanc, regional)) << qPrintable(orthanc.output());

    std::shared_ptr<DicomObject> again = loadRow(kMrSopUid);
    EXPECT_TRUE(run(handler, again.get())) << qPrintable(log->text() + orthanc.output());
    // The upload above could also succeed by failing once and trying again. No such line in the
    // log shows that the stale association was noticed before anything was sent.
    EXPECT_EQ(log->countLines(QStringLiteral("UploadDicomObjectCommand: File send failed")), 0)
        << qPrintable(log->text());
    // Still one: the new association took the place of the ended one instead of joining it.
    EXPECT_EQ(pool->idleCount(), 1);
    EXPECT_FALSE(filesUnder(regional.folder + QStringLiteral("/storage")).isEmpty());
    // The pool outlives the test, and a leftover association would disturb another test that
    // counts idle ones.
    pool->closeIdle();
}

// The parameterized tests run only through this instantiation. CompressionTargetTest is a plain
// test outside it and runs once.
INCOMING_ON_BOTH_SERVERS(MaintenancePipelineTest);

} // namespace
