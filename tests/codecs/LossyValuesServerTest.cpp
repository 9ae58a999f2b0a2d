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
// stored file. Frames over WADO-RS leave without their data set: put
// together with the instance's /metadata as a viewer of frames does, and
// read through its Bits Stored, Pixel Representation and Rescale, they give
// back the values, or are answered 404 where a lossy syntax cannot code the
// stored values as they are. On PostgreSQL and MariaDB.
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
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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

// The first value of an attribute of a DICOM JSON object (0 when absent).
QVariant jsonValue(const QJsonObject &object, const char *tag)
{
    return object.value(QLatin1String(tag)).toObject().value(QStringLiteral("Value")).toArray().at(0).toVariant();
}

Uint16 jsonUint16(const QJsonObject &object, const char *tag)
{
    return Uint16(jsonValue(object, tag).toInt());
}

// The syntaxes frames are asked in, with the media type of their family.
struct FrameSyntax
{
    E_TransferSyntax syntax;
    const char *type;
};

const FrameSyntax kFrameSyntaxes[] = {
    { EXS_JPEGProcess1, "image/jpeg" }, { EXS_JPEGProcess2_4, "image/jpeg" }, { EXS_JPEGProcess10_12, "image/jpeg" },
    { EXS_JPEGLSLossy, "image/jls" },   { EXS_JPEG2000, "image/jp2" },
};

// The frames of an answer as a viewer of frames puts them together: the
// instance's attributes from /metadata around them, in the syntax of their
// parts (lossy JPEG colour as the YCbCr its stream holds, which the
// decoders give back as RGB).
std::unique_ptr<DcmFileFormat> framesFile(const QJsonObject &metadata, const QList<AnswerPart> &parts,
                                          E_TransferSyntax syntax)
{
    auto file = std::make_unique<DcmFileFormat>();
    DcmDataset &dataset = *file->getDataset();
    const Uint16 samples = jsonUint16(metadata, "00280002");
    QString photometric = jsonValue(metadata, "00280004").toString();
    if (samples == 3 && (syntax == EXS_JPEGProcess1 || syntax == EXS_JPEGProcess2_4 || syntax == EXS_JPEGProcess10_12))
        photometric = QStringLiteral("YBR_FULL_422");
    dataset.putAndInsertString(DCM_SOPClassUID, jsonValue(metadata, "00080016").toString().toLatin1().constData());
    dataset.putAndInsertString(DCM_SOPInstanceUID, jsonValue(metadata, "00080018").toString().toLatin1().constData());
    dataset.putAndInsertUint16(DCM_SamplesPerPixel, samples);
    dataset.putAndInsertString(DCM_PhotometricInterpretation, photometric.toLatin1().constData());
    if (samples > 1)
        dataset.putAndInsertUint16(DCM_PlanarConfiguration, jsonUint16(metadata, "00280006"));
    dataset.putAndInsertUint16(DCM_Rows, jsonUint16(metadata, "00280010"));
    dataset.putAndInsertUint16(DCM_Columns, jsonUint16(metadata, "00280011"));
    const Uint16 bitsAllocated = jsonUint16(metadata, "00280100");
    dataset.putAndInsertUint16(DCM_BitsAllocated, bitsAllocated);
    dataset.putAndInsertUint16(DCM_BitsStored, jsonUint16(metadata, "00280101"));
    dataset.putAndInsertUint16(DCM_HighBit, jsonUint16(metadata, "00280102"));
    dataset.putAndInsertUint16(DCM_PixelRepresentation, jsonUint16(metadata, "00280103"));
    dataset.putAndInsertString(DCM_NumberOfFrames, QByteArray::number(parts.size()).constData());
    QList<QByteArray> frames;
    for (const AnswerPart &part : parts)
        frames << part.body;
    if (!DcmXfer(syntax).isEncapsulated()) {
        QByteArray native = frames.join();
        if (bitsAllocated == 8)
            dataset.putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8 *>(native.constData()),
                                           Uint32(native.size()));
        else
            dataset.putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16 *>(native.constData()),
                                            Uint32(native.size() / 2));
        return file;
    }
    dataset.insert(new DcmPixelData(DCM_PixelData));
    if (!putFrameFragments(dataset, syntax, frames))
        return nullptr;
    return file;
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

    // A resource of the item's instance ("" for the instance itself).
    CurlAnswer get(const SentImage &item, const QString &resource, const QString &accept)
    {
        QString path = QStringLiteral("/studies/%1/series/%2/instances/%3").arg(kStudyUid, item.series, item.sop);
        if (!resource.isEmpty())
            path += QLatin1Char('/') + resource;
        return TestSupport::runCurl({ QStringLiteral("-H"), QStringLiteral("Accept: ") + accept,
                                      QStringLiteral("http://127.0.0.1:%1%2").arg(wadoPort).arg(path) },
                                    dir.filePath(QStringLiteral("body.bin")));
    }

    CurlAnswer wadoRs(const SentImage &item, E_TransferSyntax syntax)
    {
        return get(item, QString(),
                   QStringLiteral("multipart/related; type=\"application/dicom\"; transfer-syntax=") + uidOf(syntax));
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

// Every frame of each image over WADO-RS in JPEG baseline, extended and full
// progression, near-lossless JPEG-LS and JPEG 2000, put together with the
// instance's /metadata and decoded by DCMTK and by GDCM: read through the
// metadata's Bits Stored, Pixel Representation and Rescale, each answer gives
// back the image's values, or it is 404 with the reason in the log where the
// syntax cannot code the stored values as they are (no Rescale comes with a
// frame). JPEG extended and full progression are not among the syntaxes the
// server converts into: their frames come uncompressed, the values exact.
TEST_P(LossyValuesServerTest, WadoRsFramesCarryTheStoredValuesOrAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(configure(0));
    ASSERT_NO_FATAL_FAILURE(startServer());
    const QList<SentImage> sent = storeImages(QStringLiteral("8"));
    ASSERT_FALSE(sent.isEmpty());
    ASSERT_FALSE(HasFailure());

    for (const SentImage &item : sent) {
        const CurlAnswer described = get(item, QStringLiteral("metadata"), QStringLiteral("application/dicom+json"));
        ASSERT_EQ(described.status, 200) << item.name() << qPrintable(described.head);
        const QJsonObject metadata = QJsonDocument::fromJson(described.body).array().at(0).toObject();
        StoredReading reading;
        reading.bitsStored = jsonUint16(metadata, "00280101");
        reading.isSigned = jsonUint16(metadata, "00280103") == 1;
        reading.slope
            = metadata.contains(QStringLiteral("00281053")) ? jsonValue(metadata, "00281053").toDouble() : 1.0;
        reading.intercept = jsonValue(metadata, "00281052").toDouble();
        QStringList numbers;
        for (int number = 1; number <= item.original.pixels.frames; ++number)
            numbers << QString::number(number);

        for (const FrameSyntax &asked : kFrameSyntaxes) {
            const QString uid = uidOf(asked.syntax);
            SCOPED_TRACE(item.name() + " as frames in " + DcmXfer(asked.syntax).getXferName());
            const CurlAnswer answer = get(item, QStringLiteral("frames/") + numbers.join(QLatin1Char(',')),
                                          QStringLiteral("multipart/related; type=\"%1\"; transfer-syntax=%2")
                                              .arg(QLatin1String(asked.type), uid));
            const bool converted = TransferSyntaxes::supportedTransferSyntaxes().contains(uid);
            if (converted && (item.refusedBy(asked.syntax) || item.image->framesRefusedBy.contains(asked.syntax))) {
                EXPECT_EQ(answer.status, 404) << qPrintable(answer.head);
                // Frames handed out all the same are read as any others: the errors show.
                if (answer.status == 404)
                    continue;
            }
            ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
            const QList<AnswerPart> parts = multipartParts(answer.header(QStringLiteral("content-type")), answer.body);
            ASSERT_EQ(parts.size(), numbers.size());
            const E_TransferSyntax partSyntax = converted ? asked.syntax : EXS_LittleEndianExplicit;
            for (const AnswerPart &part : parts) {
                EXPECT_EQ(part.contentType,
                          converted ? QStringLiteral("%1; transfer-syntax=%2").arg(asked.type, uid)
                                    : QStringLiteral("application/octet-stream; "
                                                     "transfer-syntax=1.2.840.10008.1.2.1"));
            }
            auto frames = framesFile(metadata, parts, partSyntax);
            ASSERT_TRUE(frames);
            const QString file
                = dir.filePath(fileName({ QStringLiteral("frames"), uid, QString::fromLatin1(item.image->name) })
                               + QStringLiteral(".dcm"));
            ASSERT_TRUE(DicomTestImages::save(*frames, file, partSyntax));
            if (!converted) {
                Values values;
                QString error;
                ASSERT_TRUE(readValues(*frames->getDataset(), values, &error)) << qPrintable(error);
                DicomTestImages::expectSamePixels(item.original.pixels, values.pixels);
                continue;
            }
            const QString label = QStringLiteral("%1, WADO-RS frames in %2")
                                      .arg(QString::fromLatin1(item.image->name), DcmXfer(asked.syntax).getXferName());
            expectValuesKept(dcmtkDecoderFor(asked.syntax), file, item.original, label, &reading);
            expectValuesKept(QStringLiteral("gdcmconv"), file, item.original, label, &reading);
        }
    }
    // Each refusal of a lossy syntax says why.
    EXPECT_TRUE(server.output().contains(QStringLiteral("samples sent without their data set carry no Rescale")))
        << qPrintable(server.output());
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
