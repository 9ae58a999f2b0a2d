// The server binary with colour images stored by plane (Planar
// Configuration 1, as ultrasound cine loops and RLE colour objects are):
// RGB and YBR_FULL, several frames, sent uncompressed and RLE. Moved by
// C-MOVE to a destination that prefers JPEG lossless (storescp +xs), then
// compressed at level 4 (JPEG lossless) and moved again: what is stored and
// what arrives decode, with DCMTK's dcmdjpeg and with GDCM, to the samples
// that were sent.
#include "tests/codecs/CodecServerTestSupport.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QDir>
#include <QSqlQuery>

#include <gtest/gtest.h>

using namespace CodecTest;
using DicomTestImages::Pixels;
using TestSupport::ServerProcess;
using TestSupport::TestDatabase;

namespace {

const QString kStudyUid = QStringLiteral("1.2.826.0.1.3680043.10.83.100");
const QString kSeriesUid = kStudyUid + QStringLiteral(".1");
const QString kJpegLossless = QStringLiteral(UID_JPEGProcess14TransferSyntax);
const QString kJpegLosslessSv1 = QStringLiteral(UID_JPEGProcess14SV1TransferSyntax);

struct SentImage
{
    QString name;
    QString file;
    QString sop;
    Pixels original;
};

DicomTestImages::ImageSpec byPlane(const char *photometric, int rows, int columns, int bitsAllocated = 8)
{
    DicomTestImages::ImageSpec spec;
    spec.rows = rows;
    spec.columns = columns;
    spec.frames = 3;
    spec.samplesPerPixel = 3;
    spec.photometric = QString::fromLatin1(photometric);
    spec.planarConfiguration = 1;
    spec.bitsAllocated = bitsAllocated;
    spec.bitsStored = bitsAllocated;
    spec.sopClassUid = QStringLiteral(UID_MultiframeTrueColorSecondaryCaptureImageStorage);
    spec.seed = uint32_t(rows + columns + bitsAllocated) + uint32_t(photometric[0]);
    return spec;
}

// Decodes a file with DCMTK's dcmdjpeg (JPEG; colour converted only for
// lossy processes, +cl, as lossless JPEG holds the samples themselves) or
// with GDCM; false with the reason when the tool fails.
bool decodeWith(const QString &tool, const QString &file, const QString &workFolder, Pixels &pixels, QString *error)
{
    if (tool == QLatin1String("gdcmconv"))
        return DicomTestImages::decodeWithGdcm(file, workFolder, pixels, error);
    return decodeWithTool(tool, { QStringLiteral("+cl") }, file, pixels, error);
}

class ColourCompressionServerTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        for (const char *tool : { "storescu", "movescu", "storescp", "dcmdjpeg", "gdcmconv" })
            ASSERT_TRUE(DicomTestImages::toolAvailable(QLatin1String(tool))) << tool << " (scripts/install-deps)";
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(database->addStorageAndStorescu(storage));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("MOVESCU")));
        // The destination takes JPEG lossless (storescp +xs) and names it.
        destinationPort = TestSupport::freePort();
        QSqlQuery query(database->connection());
        query.prepare(
            QStringLiteral("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, PREFERRED_TRANSFER_SYNTAX, IP, "
                           "PORT, RIGHTS, TITLE_TYPE) VALUES ('JPEG_DEST', 'test', ?, '127.0.0.1', ?, 15, 1)"));
        query.addBindValue(kJpegLosslessSv1);
        query.addBindValue(destinationPort);
        ASSERT_TRUE(query.exec());

        QString ini = TestSupport::serverConfiguration(dir.path(), database->configurationSection(20));
        ini = TestSupport::withIniValue(ini, QStringLiteral("compression/level"), QStringLiteral("4"));
        ini = TestSupport::withIniValue(ini, QStringLiteral("workers/compression_task_count"), QStringLiteral("100"));
        ini.replace(QStringLiteral("level=DEBUG"), QStringLiteral("level=INFO"));
        storePort = TestSupport::configuredNumber(ini, QStringLiteral("store_service\\unsecure\\port"));
        ASSERT_GT(storePort, 0);
        configuration = ini;
    }

    void TearDown() override
    {
        if (server.isRunning())
            server.terminate();
    }

    void startServer()
    {
        ASSERT_TRUE(server.startWithConfiguration(dir.path(), configuration)) << qPrintable(server.output());
        ASSERT_TRUE(TestSupport::waitUntilListening(storePort)) << qPrintable(server.output());
    }

    // The image of the shape in one study and series with the others,
    // written uncompressed or RLE (each frame's segments made by the test,
    // by plane as the data set says).
    SentImage writeImage(const QString &name, const DicomTestImages::ImageSpec &spec, bool rle)
    {
        SentImage sent;
        sent.name = name;
        auto image = DicomTestImages::makeImage(spec);
        DcmDataset &dataset = *image->getDataset();
        dataset.putAndInsertString(DCM_StudyInstanceUID, kStudyUid.toLatin1().constData());
        dataset.putAndInsertString(DCM_SeriesInstanceUID, kSeriesUid.toLatin1().constData());
        dataset.putAndInsertString(DCM_PatientID, "COLOUR-83");
        sent.sop = DicomTestImages::sopInstanceUid(&dataset);
        EXPECT_TRUE(DicomTestImages::readPixels(&dataset, sent.original));
        E_TransferSyntax syntax = EXS_LittleEndianExplicit;
        if (rle) {
            QList<QByteArray> frames;
            for (int number = 1; number <= spec.frames; ++number)
                frames << rleFrame(rleSegments(nativeFrame(dataset, number), 3, spec.bitsAllocated, true));
            EXPECT_TRUE(putFrameFragments(dataset, EXS_RLELossless, frames));
            syntax = EXS_RLELossless;
        }
        sent.file = dir.filePath(fileName({ name }) + QStringLiteral(".dcm"));
        EXPECT_TRUE(DicomTestImages::save(*image, sent.file, syntax));
        return sent;
    }

    void store(const SentImage &sent)
    {
        QStringList arguments
            = DicomNetTest::peerArguments(QStringLiteral("STORESCU"), storePort, QStringLiteral("PACS_TEST"));
        if (DicomNetTest::transferSyntaxOf(sent.file) == QLatin1String(UID_RLELosslessTransferSyntax))
            arguments.prepend(QStringLiteral("-xr"));
        const auto result = TestSupport::runTool(QStringLiteral("storescu"), arguments << sent.file);
        ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    }

    // The study moved to the destination (storescp +xs, into the folder);
    // the files it received by SOP Instance UID.
    QMap<QString, QString> moveStudy(const QString &folderName)
    {
        const QString folder = dir.filePath(folderName);
        return CodecServerTest::moveStudyToStorescp(kStudyUid, storePort, QStringLiteral("JPEG_DEST"), destinationPort,
                                                    QStringLiteral("+xs"), folder);
    }

    // Runs the compression of every series (a window open all of today, the
    // series imported long ago) until none is left to do.
    void compressEverySeries()
    {
        ASSERT_TRUE(database->scheduleCompressionOfEverySeries());
        ASSERT_NO_FATAL_FAILURE(startServer());
        ASSERT_TRUE(database->waitForEverySeriesCompressed(server, 120000));
    }

    QString indexedSyntax(const SentImage &sent)
    {
        return database->indexedTransferSyntax(sent.sop);
    }

    // The file in the syntax, decoded by dcmdjpeg and by GDCM to the samples sent.
    void expectOriginalSamples(const SentImage &sent, const QString &file, const QString &syntax)
    {
        ASSERT_FALSE(file.isEmpty()) << "not there";
        EXPECT_EQ(DicomNetTest::transferSyntaxOf(file), syntax);
        for (const QString &tool : { QStringLiteral("dcmdjpeg"), QStringLiteral("gdcmconv") }) {
            SCOPED_TRACE(tool.toStdString());
            Pixels decoded;
            QString error;
            ASSERT_TRUE(decodeWith(tool, file, dir.path(), decoded, &error)) << qPrintable(error);
            EXPECT_EQ(decoded.photometric, sent.original.photometric);
            DicomTestImages::expectSamePixels(sent.original, decoded);
        }
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    QString storage;
    QString configuration;
    ServerProcess server;
    int storePort = 0;
    int destinationPort = 0;
};

} // namespace

TEST_P(ColourCompressionServerTest, StoredAndMovedColourByPlaneKeepsEverySample)
{
    QList<SentImage> images;
    for (bool rle : { false, true }) {
        const QString source = rle ? QStringLiteral("RLE") : QStringLiteral("uncompressed");
        images << writeImage(QStringLiteral("3 frames 61x47 RGB by plane, ") + source, byPlane("RGB", 47, 61), rle);
        images << writeImage(QStringLiteral("3 frames 61x47 YBR_FULL by plane, ") + source, byPlane("YBR_FULL", 47, 61),
                             rle);
    }
    images << writeImage(QStringLiteral("3 frames 203x257 RGB by plane"), byPlane("RGB", 257, 203), false);
    images << writeImage(QStringLiteral("3 frames 33x21 16-bit RGB by plane"), byPlane("RGB", 21, 33, 16), false);
    ASSERT_FALSE(HasFailure());

    ASSERT_NO_FATAL_FAILURE(startServer());
    for (const SentImage &sent : images)
        ASSERT_NO_FATAL_FAILURE(store(sent));
    // Converted on the way from what was stored.
    QMap<QString, QString> arrived = moveStudy(QStringLiteral("moved-as-sent"));
    for (const SentImage &sent : images) {
        SCOPED_TRACE(sent.name.toStdString() + ", moved as stored");
        expectOriginalSamples(sent, arrived.value(sent.sop), kJpegLosslessSv1);
    }
    ASSERT_TRUE(server.terminate()) << qPrintable(server.output());

    ASSERT_NO_FATAL_FAILURE(compressEverySeries());
    const QMap<QString, QString> stored = DicomNetTest::filesByInstance(storage);
    for (const SentImage &sent : images) {
        SCOPED_TRACE(sent.name.toStdString() + ", compressed");
        EXPECT_EQ(indexedSyntax(sent), kJpegLossless);
        expectOriginalSamples(sent, stored.value(sent.sop), kJpegLossless);
    }
    // Decoded from JPEG lossless and encoded again on the way.
    arrived = moveStudy(QStringLiteral("moved-compressed"));
    for (const SentImage &sent : images) {
        SCOPED_TRACE(sent.name.toStdString() + ", moved compressed");
        expectOriginalSamples(sent, arrived.value(sent.sop), kJpegLosslessSv1);
    }
    EXPECT_FALSE(server.output().contains(QStringLiteral("VerifyCompressedFileCommand")))
        << qPrintable(server.output());
    ASSERT_TRUE(server.terminate()) << qPrintable(server.output());
}

INSTANTIATE_TEST_SUITE_P(Servers, ColourCompressionServerTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);
