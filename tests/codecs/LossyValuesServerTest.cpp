// The server binary with the images of the lossy table (grey of 8 to 16
// bits, signed and unsigned, with and without a Rescale, MONOCHROME1 and
// MONOCHROME2, colour, pydicom's CT_small.dcm and MR_small.dcm), on every
// road that makes a lossy copy: WADO-RS in JPEG baseline, near-lossless
// JPEG-LS and JPEG 2000; C-MOVE to a storescp whose AE title prefers JPEG
// baseline; compression at level 5 and 9 from uncompressed objects and at
// level 1 from JPEG lossless ones (process 14 and its first-order
// prediction). A lossy result, decoded by DCMTK (dcmdjpeg, dcmdjpls; the
// codec of this process for JPEG 2000) and by GDCM, gives back the values
// through its Rescale; an image whose values the target cannot hold is
// answered 404 over WADO-RS, arrives lossless over C-MOVE and keeps its
// stored file. On PostgreSQL and MariaDB.
#include "dicom/objects/MaintenanceTaskOperationHandlers.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "tests/codecs/CodecServerTestSupport.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/codecs/LossyValues.h"
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/CurlAnswer.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestDatabase.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlQuery>

#include <gtest/gtest.h>

using namespace CodecTest;
using namespace LossyValues;
using TestSupport::CurlAnswer;
using TestSupport::ServerProcess;
using TestSupport::TestDatabase;

namespace {

const auto *const environment = ::testing::AddGlobalTestEnvironment(new ConversionTest::CodecEnvironment);

const QString kStudyUid = QStringLiteral("1.2.826.0.1.3680043.10.91.100");
const QString kBaseline = QStringLiteral(UID_JPEGProcess1TransferSyntax);

// One image of the table as sent to the server.
struct SentImage
{
    const Image *image = nullptr;
    QString file;
    QString series;
    QString sop;
    E_TransferSyntax storedIn = EXS_LittleEndianExplicit;
    Values original;

    bool refusedBy(E_TransferSyntax syntax) const { return image->refusedBy.contains(syntax); }
    std::string name() const { return image->name; }
};

QString uidOf(E_TransferSyntax syntax)
{
    return QString::fromLatin1(DcmXfer(syntax).getXferID());
}

class LossyValuesServerTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        for (const char *tool : { "dcmsend", "movescu", "storescp", "dcmdjpeg", "dcmdjpls", "gdcmconv", "curl" })
            ASSERT_TRUE(DicomTestImages::toolAvailable(QLatin1String(tool))) << tool << " (scripts/install-deps)";
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(database->addStorageAndStorescu(storage));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("MOVESCU")));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("VIEWER"), 7, 2, QStringLiteral("127.0.0.1")));
        // The destination names JPEG baseline as its preferred syntax.
        destinationPort = TestSupport::freePort();
        QSqlQuery query(database->connection());
        query.prepare(
            QStringLiteral("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, PREFERRED_TRANSFER_SYNTAX, IP, "
                           "PORT, RIGHTS, TITLE_TYPE) VALUES ('LOSSY_DEST', 'test', ?, '127.0.0.1', ?, 15, 1)"));
        query.addBindValue(kBaseline);
        query.addBindValue(destinationPort);
        ASSERT_TRUE(query.exec());
    }

    void TearDown() override
    {
        if (server.isRunning())
            server.terminate();
    }

    void configure(int compressionLevel)
    {
        QString ini = TestSupport::serverConfiguration(dir.path(), database->configurationSection(20));
        ini = TestSupport::withIniValue(ini, QStringLiteral("compression/level"), QString::number(compressionLevel));
        ini = TestSupport::withIniValue(ini, QStringLiteral("workers/compression_task_count"), QStringLiteral("100"));
        // Nobody reads the console while objects are stored: a full pipe would stall the server.
        ini.replace(QStringLiteral("level=DEBUG"), QStringLiteral("level=INFO"));
        storePort = TestSupport::configuredNumber(ini, QStringLiteral("store_service\\unsecure\\port"));
        wadoPort = TestSupport::configuredNumber(ini, QStringLiteral("study_web_service\\port"));
        ASSERT_GT(storePort, 0);
        ASSERT_GT(wadoPort, 0);
        configuration = ini;
    }

    void startServer()
    {
        ASSERT_TRUE(server.startWithConfiguration(dir.path(), configuration)) << qPrintable(server.output());
        ASSERT_TRUE(TestSupport::waitUntilListening(storePort) && TestSupport::waitUntilListening(wadoPort))
            << qPrintable(server.output());
    }

    bool serverRunning()
    {
        QCoreApplication::processEvents();
        return server.isRunning();
    }

    // Every image of the table in one study, a series each, written in the
    // syntax (encoded by this process's codecs) and sent with dcmsend, which
    // proposes the file's own syntax and nothing else.
    QList<SentImage> storeImages(const QString &prefix, E_TransferSyntax storedIn = EXS_LittleEndianExplicit)
    {
        QList<SentImage> sent;
        int number = 0;
        for (const Image &image : images()) {
            SentImage item;
            item.image = &image;
            auto file = makeImage(image);
            EXPECT_TRUE(file) << "pydicom's test files are missing (install python3-pydicom)";
            if (!file)
                return {};
            DcmDataset &dataset = *file->getDataset();
            QString error;
            EXPECT_TRUE(readValues(dataset, item.original, &error)) << qPrintable(error);
            item.series = kStudyUid + QStringLiteral(".%1%2").arg(prefix).arg(++number);
            item.sop = item.series + QStringLiteral(".1");
            dataset.putAndInsertString(DCM_StudyInstanceUID, kStudyUid.toLatin1().constData());
            dataset.putAndInsertString(DCM_SeriesInstanceUID, item.series.toLatin1().constData());
            dataset.putAndInsertString(DCM_SOPInstanceUID, item.sop.toLatin1().constData());
            dataset.putAndInsertString(DCM_PatientID, "LOSSY-91");
            // Alternately in JPEG lossless process 14 and its first-order prediction.
            item.storedIn = storedIn == EXS_JPEGProcess14 && number % 2 ? EXS_JPEGProcess14SV1 : storedIn;
            if (item.storedIn != EXS_LittleEndianExplicit) {
                const OFCondition encoded
                    = TransferSyntaxes::changeRepresentationWithCondition(item.storedIn, &dataset);
                EXPECT_TRUE(encoded.good()) << image.name << ": " << encoded.text();
            }
            item.file = dir.filePath(fileName({ prefix, QString::fromLatin1(image.name) }) + QStringLiteral(".dcm"));
            EXPECT_TRUE(DicomTestImages::save(*file, item.file, item.storedIn));
            sent << item;
        }
        QStringList arguments { QStringLiteral("-dn") };
        arguments << DicomNetTest::peerArguments(QStringLiteral("STORESCU"), storePort, QStringLiteral("PACS_TEST"));
        for (const SentImage &item : sent)
            arguments << item.file;
        const auto result = TestSupport::runTool(QStringLiteral("dcmsend"), arguments);
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        return sent;
    }

    CurlAnswer wadoRs(const SentImage &item, E_TransferSyntax syntax)
    {
        const QString path = QStringLiteral("/studies/%1/series/%2/instances/%3").arg(kStudyUid, item.series, item.sop);
        return TestSupport::runCurl({ QStringLiteral("-H"),
                                      QStringLiteral("Accept: multipart/related; type=\"application/dicom\"; "
                                                     "transfer-syntax=")
                                          + uidOf(syntax),
                                      QStringLiteral("http://127.0.0.1:%1%2").arg(wadoPort).arg(path) },
                                    dir.filePath(QStringLiteral("body.bin")));
    }

    // The study moved to the destination (storescp, JPEG baseline preferred,
    // into the folder); the files it received by SOP Instance UID.
    QMap<QString, QString> moveStudy()
    {
        const QString folder = dir.filePath(QStringLiteral("moved"));
        return CodecServerTest::moveStudyToStorescp(kStudyUid, storePort, QStringLiteral("LOSSY_DEST"), destinationPort,
                                                    QStringLiteral("+xy"), folder);
    }

    // Runs the compression of every series (a window open all of today, the
    // series imported long ago) until none is left to do.
    void compressEverySeries()
    {
        ASSERT_TRUE(database->scheduleCompressionOfEverySeries());
        ASSERT_NO_FATAL_FAILURE(startServer());
        ASSERT_TRUE(database->waitForEverySeriesCompressed(server, 180000));
    }

    QString indexedSyntax(const SentImage &item)
    {
        return database->indexedTransferSyntax(item.sop);
    }

    // A lossy file in the syntax, decoded by DCMTK and by GDCM, gives back
    // the values of the image sent.
    void expectLossyValues(const SentImage &item, const QString &file, E_TransferSyntax syntax, const QString &road)
    {
        ASSERT_FALSE(file.isEmpty()) << "not there";
        ASSERT_EQ(DicomNetTest::transferSyntaxOf(file), uidOf(syntax));
        const QString label = QStringLiteral("%1, %2 in %3")
                                  .arg(QString::fromLatin1(item.image->name), road, DcmXfer(syntax).getXferName());
        expectValuesKept(dcmtkDecoderFor(syntax), file, item.original, label);
        expectValuesKept(QStringLiteral("gdcmconv"), file, item.original, label);
    }

    // A file in a lossless syntax holds the values sent, every one.
    void expectSameValues(const SentImage &item, const QString &file)
    {
        ASSERT_FALSE(file.isEmpty()) << "not there";
        auto loaded = DicomTestImages::load(file);
        ASSERT_TRUE(loaded);
        EXPECT_FALSE(DcmXfer(loaded->getDataset()->getOriginalXfer()).isLossy())
            << DcmXfer(loaded->getDataset()->getOriginalXfer()).getXferName();
        ASSERT_TRUE(loaded->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
        Values values;
        QString error;
        ASSERT_TRUE(readValues(*loaded->getDataset(), values, &error)) << qPrintable(error);
        DicomTestImages::expectSamePixels(item.original.pixels, values.pixels);
    }

    QString savedPart(const SentImage &item, const QString &road, const QByteArray &part)
    {
        QFile file(dir.filePath(fileName({ road, QString::fromLatin1(item.image->name) }) + QStringLiteral(".dcm")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(part) != part.size())
            return {};
        return file.fileName();
    }

    // At the level, every image stored in its syntax is compressed into the
    // level's target with its values kept, or, where the target cannot
    // hold them, left as it was stored: the same file, the same row.
    void expectCompressedOrKept(int level, E_TransferSyntax storedIn)
    {
        ASSERT_NO_FATAL_FAILURE(configure(level));
        ASSERT_NO_FATAL_FAILURE(startServer());
        const QList<SentImage> sent = storeImages(QStringLiteral("%1").arg(level), storedIn);
        ASSERT_FALSE(sent.isEmpty());
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(server.terminate()) << qPrintable(server.output());
        const QMap<QString, QString> before = DicomNetTest::filesByInstance(storage);
        QMap<QString, QByteArray> storedBytes;
        QMap<QString, QString> storedSyntax; // uncompressed objects arrive as the server took them
        for (const SentImage &item : sent) {
            QFile file(before.value(item.sop));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << item.name();
            storedBytes.insert(item.sop, file.readAll());
            storedSyntax.insert(item.sop, indexedSyntax(item));
        }

        ASSERT_NO_FATAL_FAILURE(compressEverySeries());
        const QMap<QString, QString> after = DicomNetTest::filesByInstance(storage);
        for (const SentImage &item : sent) {
            SCOPED_TRACE(item.name());
            const E_TransferSyntax target = SelectTSForCompressionCommand::compressionTarget(level, item.storedIn);
            ASSERT_NE(target, item.storedIn);
            const QString file = after.value(item.sop);
            if (item.refusedBy(target)) {
                EXPECT_EQ(indexedSyntax(item), storedSyntax.value(item.sop));
                QFile kept(file);
                ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << qPrintable(file);
                EXPECT_TRUE(kept.readAll() == storedBytes.value(item.sop)) << "the compression rewrote the file";
                continue;
            }
            EXPECT_EQ(indexedSyntax(item), uidOf(target));
            expectLossyValues(item, file, target, QStringLiteral("compressed at level %1").arg(level));
        }
        // The encoder refused what it could not keep; the check found nothing.
        EXPECT_FALSE(server.output().contains(QStringLiteral("VerifyCompressedFileCommand")))
            << qPrintable(server.output());
        ASSERT_TRUE(server.terminate()) << qPrintable(server.output());
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    QString storage;
    QString configuration;
    ServerProcess server;
    int storePort = 0;
    int wadoPort = 0;
    int destinationPort = 0;
};

} // namespace

// WADO-RS in each lossy syntax the server converts to, and C-MOVE to a
// destination that prefers JPEG baseline: lossy where the values are kept,
// else 404 (WADO-RS) or the object as stored (C-MOVE).
TEST_P(LossyValuesServerTest, WadoRsAndCMoveKeepTheValuesOrMakeNoLossyCopy)
{
    ASSERT_NO_FATAL_FAILURE(configure(0));
    ASSERT_NO_FATAL_FAILURE(startServer());
    const QList<SentImage> sent = storeImages(QStringLiteral("9"));
    ASSERT_FALSE(sent.isEmpty());
    ASSERT_FALSE(HasFailure());

    for (E_TransferSyntax syntax : { EXS_JPEGProcess1, EXS_JPEGLSLossy, EXS_JPEG2000 }) {
        for (const SentImage &item : sent) {
            SCOPED_TRACE(item.name() + " over WADO-RS in " + DcmXfer(syntax).getXferName());
            const CurlAnswer answer = wadoRs(item, syntax);
            if (item.refusedBy(syntax)) {
                EXPECT_EQ(answer.status, 404) << qPrintable(answer.head);
                continue;
            }
            ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
            const QString part
                = savedPart(item, QStringLiteral("wado-%1").arg(DcmXfer(syntax).getXferID()),
                            onlyMultipartPart(answer.header(QStringLiteral("content-type")), answer.body));
            expectLossyValues(item, part, syntax, QStringLiteral("WADO-RS"));
        }
    }

    const QMap<QString, QString> arrived = moveStudy();
    for (const SentImage &item : sent) {
        SCOPED_TRACE(item.name() + " moved");
        if (item.refusedBy(EXS_JPEGProcess1))
            expectSameValues(item, arrived.value(item.sop));
        else
            expectLossyValues(item, arrived.value(item.sop), EXS_JPEGProcess1, QStringLiteral("C-MOVE"));
    }
    ASSERT_TRUE(serverRunning()) << qPrintable(server.output());
    ASSERT_TRUE(server.terminate()) << qPrintable(server.output());
}

// Level 5: JPEG full progression from uncompressed objects.
TEST_P(LossyValuesServerTest, LevelFiveKeepsTheValuesOrTheStoredFile)
{
    expectCompressedOrKept(5, EXS_LittleEndianExplicit);
}

// Level 9: JPEG 2000 from uncompressed objects.
TEST_P(LossyValuesServerTest, LevelNineKeepsTheValuesOrTheStoredFile)
{
    expectCompressedOrKept(9, EXS_LittleEndianExplicit);
}

// Level 1: JPEG full progression from JPEG lossless objects.
TEST_P(LossyValuesServerTest, LevelOneFromJpegLosslessKeepsTheValuesOrTheStoredFile)
{
    expectCompressedOrKept(1, EXS_JPEGProcess14);
}

INSTANTIATE_TEST_SUITE_P(Servers, LossyValuesServerTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);
