// The server binary over the images of the codec tests: compressed at level
// 7 (JPEG-LS near-lossless) and asked for over WADO-RS in that syntax, the
// server stays up, every index row names its file's syntax and what comes
// back decodes (dcmdjpls) within NEAR 2 of the original; damaged RLE and
// JPEG-LS objects, stored through C-STORE as a faulty modality would send
// them, are left out of uncompressed answers rather than answered with bytes
// no decoder wrote, and the compression leaves their files as they are.
#include "dicom/objects/TransferSyntaxes.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/CurlAnswer.h"
#include "tests/support/TestDatabase.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QThread>

#include <gtest/gtest.h>

using namespace CodecTest;
using DicomTestImages::Pixels;
using TestSupport::CurlAnswer;
using TestSupport::ServerProcess;
using TestSupport::TestDatabase;

namespace {

const auto *const environment = ::testing::AddGlobalTestEnvironment(new ConversionTest::CodecEnvironment);

const char *const kDicomAccept = "multipart/related; type=\"application/dicom\"";
const QString kNearLossless = QStringLiteral(UID_JPEGLSLossyTransferSyntax);

// One object sent to the server and what it must come back as.
struct SentObject
{
    QString name;
    QString file; // as sent
    QString study;
    QString series;
    QString sop;
    Pixels original;
    bool mayRefuse = false; // near-lossless JPEG-LS may refuse its shape
};

// A damaged stored object: its stream and what the server must do with it.
struct DamagedObject
{
    SentObject sent;
    Outcome outcome = Outcome::Fails;
    QByteArray nativeFrame; // of the image before it was encoded
};

class CodecServerTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(database->addStorageAndStorescu(storage));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("VIEWER"), 7, 2, QStringLiteral("127.0.0.1")));
    }

    void TearDown() override
    {
        if (server.isRunning())
            server.terminate();
    }

    // The server's configuration at the compression level; the compression
    // runs only once a window is open and the series are old enough.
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

    // Whether the server still runs; the process object learns of its end
    // from the event loop.
    bool serverRunning()
    {
        QCoreApplication::processEvents();
        return server.isRunning();
    }

    void stopServer() { ASSERT_TRUE(server.terminate()) << qPrintable(server.output()); }

    // Sends the file on an association proposing its own transfer syntax.
    void store(const QString &file)
    {
        static const QMap<QString, QString> proposals { { UID_RLELosslessTransferSyntax, "-xr" },
                                                        { UID_JPEGLSLosslessTransferSyntax, "-xt" },
                                                        { UID_JPEGLSLossyTransferSyntax, "-xu" } };
        QStringList arguments
            = DicomNetTest::peerArguments(QStringLiteral("STORESCU"), storePort, QStringLiteral("PACS_TEST"));
        const QString proposal = proposals.value(DicomNetTest::transferSyntaxOf(file));
        if (!proposal.isEmpty())
            arguments.prepend(proposal);
        const auto result = TestSupport::runTool(QStringLiteral("storescu"), arguments << file);
        ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    }

    // An image of the shape with UIDs of its own, written to the test folder.
    SentObject writeImage(const QString &name, const DicomTestImages::ImageSpec &spec)
    {
        SentObject sent;
        sent.name = name;
        auto image = DicomTestImages::makeImage(spec);
        DcmDataset *dataset = image->getDataset();
        sent.study = DicomTestImages::stringValue(dataset, DCM_StudyInstanceUID);
        sent.series = DicomTestImages::stringValue(dataset, DCM_SeriesInstanceUID);
        sent.sop = DicomTestImages::stringValue(dataset, DCM_SOPInstanceUID);
        EXPECT_TRUE(DicomTestImages::readPixels(dataset, sent.original));
        sent.file = dir.filePath(fileName({ name }) + QStringLiteral(".dcm"));
        EXPECT_TRUE(DicomTestImages::save(*image, sent.file, EXS_LittleEndianExplicit));
        return sent;
    }

    // A 32x32 12-bit image encoded in the syntax by the server's encoder, its
    // only frame then damaged.
    DamagedObject writeDamaged(E_TransferSyntax syntax, const char *damageName)
    {
        const Damage &damage = damageNamed(damageName);
        DicomTestImages::ImageSpec spec;
        spec.rows = 32;
        spec.columns = 32;
        spec.seed = 7;
        DamagedObject damaged;
        damaged.sent = writeImage(QStringLiteral("%1 %2").arg(DcmXfer(syntax).getXferName(), damage.name), spec);
        damaged.outcome = syntax == EXS_RLELossless ? damage.rleOutcome : damage.outcome;
        auto image = DicomTestImages::load(damaged.sent.file);
        EXPECT_TRUE(image);
        if (!image)
            return damaged;
        damaged.nativeFrame = nativeFrame(*image->getDataset(), 1);
        FrameContext context;
        context.native = damaged.nativeFrame;
        context.bitsAllocated = spec.bitsAllocated;
        const OFCondition encoded = TransferSyntaxes::changeRepresentationWithCondition(syntax, image->getDataset());
        EXPECT_TRUE(encoded.good()) << encoded.text();
        const QString valid = damaged.sent.file + QStringLiteral(".valid");
        EXPECT_TRUE(DicomTestImages::save(*image, valid, syntax));
        EXPECT_TRUE(writeDamagedCopy(valid, damage, context, damaged.sent.file));
        return damaged;
    }

    CurlAnswer get(const QString &path, const QString &accept)
    {
        return TestSupport::runCurl({ QStringLiteral("-H"), QStringLiteral("Accept: ") + accept,
                                      QStringLiteral("http://127.0.0.1:%1%2").arg(wadoPort).arg(path) },
                                    dir.filePath(QStringLiteral("body.bin")));
    }

    static QString instancePath(const SentObject &sent)
    {
        return QStringLiteral("/studies/%1/series/%2/instances/%3").arg(sent.study, sent.series, sent.sop);
    }

    static QByteArray onlyPart(const CurlAnswer &answer)
    {
        return onlyMultipartPart(answer.header(QStringLiteral("content-type")), answer.body);
    }

    // The part written to a file of the test folder: its path, empty when
    // it could not be written.
    QString savedPart(const QString &name, const QByteArray &part)
    {
        QFile file(dir.filePath(fileName({ name }) + QStringLiteral("-part.dcm")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(part) != part.size())
            return {};
        return file.fileName();
    }

    // The object as WADO-RS answers it in near-lossless JPEG-LS: a part in
    // that syntax, decoded by dcmdjpls within NEAR 2 of the original; or
    // nothing (404) for a shape the encoder may refuse.
    void expectNearLosslessAnswer(const SentObject &sent)
    {
        SCOPED_TRACE(sent.name.toStdString());
        const CurlAnswer answer
            = get(instancePath(sent),
                  QString::fromLatin1(kDicomAccept) + QStringLiteral("; transfer-syntax=") + kNearLossless);
        if (answer.status == 404 && sent.mayRefuse)
            return;
        ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
        const QByteArray part = onlyPart(answer);
        ASSERT_FALSE(part.isEmpty());
        const QString partFile = savedPart(sent.name, part);
        ASSERT_FALSE(partFile.isEmpty());
        const QString decodedFile = partFile + QStringLiteral(".decoded");
        EXPECT_EQ(DicomNetTest::transferSyntaxOf(partFile), kNearLossless);
        const auto run = TestSupport::runTool(QStringLiteral("dcmdjpls"), { partFile, decodedFile });
        ASSERT_TRUE(run.succeeded()) << qPrintable(run.output);
        auto decodedObject = DicomTestImages::load(decodedFile);
        ASSERT_TRUE(decodedObject);
        Pixels decoded;
        QString error;
        ASSERT_TRUE(DicomTestImages::readPixels(decodedObject->getDataset(), decoded, &error)) << qPrintable(error);
        ASSERT_EQ(decoded.values.size(), sent.original.values.size());
        EXPECT_EQ(decoded.rows, sent.original.rows);
        EXPECT_EQ(decoded.columns, sent.original.columns);
        EXPECT_EQ(decoded.frames, sent.original.frames);
        EXPECT_EQ(decoded.photometric, sent.original.photometric);
        EXPECT_LE(DicomTestImages::maxAbsoluteError(sent.original, decoded), 2);
    }

    // The object asked for in Explicit VR Little Endian, as a whole instance
    // and as its frame: left out (404), or, when the damage left every pixel
    // readable, the original pixels; its picture is drawn only from pixels
    // that decoded.
    void expectDecodedOrLeftOut(const DamagedObject &damaged)
    {
        SCOPED_TRACE(damaged.sent.name.toStdString());
        const QString explicitLittleEndian = QStringLiteral(UID_LittleEndianExplicitTransferSyntax);
        const CurlAnswer instance
            = get(instancePath(damaged.sent),
                  QString::fromLatin1(kDicomAccept) + QStringLiteral("; transfer-syntax=") + explicitLittleEndian);
        const CurlAnswer frame
            = get(instancePath(damaged.sent) + QStringLiteral("/frames/1"),
                  QStringLiteral("multipart/related; type=application/octet-stream; transfer-syntax=")
                      + explicitLittleEndian);
        const CurlAnswer picture
            = get(instancePath(damaged.sent) + QStringLiteral("/rendered"), QStringLiteral("image/png"));
        if (damaged.outcome == Outcome::Fails) {
            EXPECT_EQ(instance.status, 404) << qPrintable(instance.head);
            EXPECT_EQ(frame.status, 404) << qPrintable(frame.head);
            EXPECT_NE(picture.status, 200) << qPrintable(picture.head);
            return;
        }
        if (instance.status != 404) {
            ASSERT_EQ(instance.status, 200) << qPrintable(instance.head);
            const QString partFile = savedPart(damaged.sent.name, onlyPart(instance));
            auto received = DicomTestImages::load(partFile);
            ASSERT_TRUE(received);
            Pixels decoded;
            ASSERT_TRUE(DicomTestImages::readPixels(received->getDataset(), decoded));
            DicomTestImages::expectSamePixels(damaged.sent.original, decoded);
        }
        if (frame.status != 404) {
            ASSERT_EQ(frame.status, 200) << qPrintable(frame.head);
            EXPECT_EQ(largestSampleDifference(damaged.nativeFrame, onlyPart(frame), 16, 12), 0);
        }
    }

    // Runs the compression of every stored series (a window open all of
    // today, the series imported long ago) until none is left to do; fails
    // at once when the server ends.
    void compressEverySeries()
    {
        ASSERT_TRUE(database->scheduleCompressionOfEverySeries());
        ASSERT_NO_FATAL_FAILURE(startServer());
        const QString pending = QStringLiteral("SELECT COUNT(*) FROM SERIES_STATUSES WHERE COMPRESSED = 0");
        for (int waited = 0; scalar(pending).toInt() != 0; waited += 100) {
            ASSERT_TRUE(serverRunning()) << "the server ended while it compressed:\n" << qPrintable(server.output());
            ASSERT_LT(waited, 120000) << "the compression did not end:\n" << qPrintable(server.output());
            QThread::msleep(100);
        }
    }

    bool exec(const QString &statement)
    {
        QSqlQuery query(database->connection());
        return query.exec(statement);
    }

    QVariant scalar(const QString &statement)
    {
        QSqlQuery query(database->connection());
        return query.exec(statement) && query.next() ? query.value(0) : QVariant();
    }

    QString indexedSyntax(const SentObject &sent)
    {
        return scalar(QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'")
                          .arg(sent.sop))
            .toString();
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    QString storage;
    QString configuration;
    ServerProcess server;
    int storePort = 0;
    int wadoPort = 0;
};

} // namespace

// Each shape converted by WADO-RS on the fly, then compressed at level 7 and
// answered from its stored file: the server stays up, rows and files agree,
// near-lossless files are marked lossy, and every answer decodes within
// NEAR 2. Damaged RLE objects in the same archive keep their files.
TEST_P(CodecServerTest, LevelSevenAndNearLosslessAnswersForEveryShape)
{
    ASSERT_NO_FATAL_FAILURE(configure(7));
    QList<SentObject> images;
    for (const Shape &shape : shapes()) {
        SentObject sent = writeImage(QString::fromLatin1(shape.name), shape.spec);
        sent.mayRefuse = nearLosslessMayRefuse(shape);
        images << sent;
    }
    QList<DamagedObject> damaged;
    for (const char *damage : { "cut to half", "last two bytes cut", "segment offsets past the end" })
        damaged << writeDamaged(EXS_RLELossless, damage);
    ASSERT_FALSE(HasFailure());

    ASSERT_NO_FATAL_FAILURE(startServer());
    for (const SentObject &sent : images)
        ASSERT_NO_FATAL_FAILURE(store(sent.file));
    for (const DamagedObject &object : damaged)
        ASSERT_NO_FATAL_FAILURE(store(object.sent.file));
    // Converted on the fly by the server's encoder.
    for (const SentObject &sent : images)
        expectNearLosslessAnswer(sent);
    ASSERT_TRUE(serverRunning()) << qPrintable(server.output());
    ASSERT_NO_FATAL_FAILURE(stopServer());
    const QMap<QString, QString> storedBefore = DicomNetTest::filesByInstance(storage);
    QMap<QString, QByteArray> damagedBytes;
    for (const DamagedObject &object : damaged) {
        QFile file(storedBefore.value(object.sent.sop));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(file.fileName());
        damagedBytes.insert(object.sent.sop, file.readAll());
    }

    ASSERT_NO_FATAL_FAILURE(compressEverySeries());
    const QMap<QString, QString> stored = DicomNetTest::filesByInstance(storage);
    for (const SentObject &sent : images) {
        SCOPED_TRACE(sent.name.toStdString());
        const QString file = stored.value(sent.sop);
        ASSERT_FALSE(file.isEmpty());
        const QString syntax = DicomNetTest::transferSyntaxOf(file);
        EXPECT_EQ(indexedSyntax(sent), syntax);
        if (syntax != kNearLossless) {
            // Refused by the encoder: left as it was.
            EXPECT_TRUE(sent.mayRefuse) << qPrintable(syntax);
            EXPECT_EQ(syntax, QStringLiteral(UID_LittleEndianExplicitTransferSyntax));
            continue;
        }
        auto compressed = DicomTestImages::load(file);
        ASSERT_TRUE(compressed);
        EXPECT_EQ(DicomTestImages::stringValue(compressed->getDataset(), DCM_LossyImageCompression),
                  QStringLiteral("01"));
        EXPECT_EQ(DicomTestImages::stringValue(compressed->getDataset(), DCM_SOPInstanceUID), sent.sop);
    }
    for (const DamagedObject &object : damaged) {
        SCOPED_TRACE(object.sent.name.toStdString());
        const QString file = stored.value(object.sent.sop);
        EXPECT_EQ(indexedSyntax(object.sent), QStringLiteral(UID_RLELosslessTransferSyntax));
        QFile kept(file);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << qPrintable(file);
        EXPECT_TRUE(kept.readAll() == damagedBytes.value(object.sent.sop)) << "the compression rewrote the file";
    }
    // Answered from the stored files now.
    for (const SentObject &sent : images)
        expectNearLosslessAnswer(sent);
    ASSERT_TRUE(serverRunning()) << qPrintable(server.output());
    ASSERT_NO_FATAL_FAILURE(stopServer());
}

// Damaged RLE and JPEG-LS objects asked for uncompressed: the frame that does
// not decode whole is left out (404) on every road; a JPEG-LS stream whose
// pixels are all there may also come back, with the original pixels.
TEST_P(CodecServerTest, DamagedStreamsAreLeftOutOfUncompressedAnswers)
{
    ASSERT_NO_FATAL_FAILURE(configure(0));
    QList<DamagedObject> damaged;
    for (const char *damage :
         { "cut to half", "last two bytes cut", "a segment shorter than the frame", "segment offsets past the end" })
        damaged << writeDamaged(EXS_RLELossless, damage);
    for (const char *damage : { "cut to half", "last two bytes cut", "last two bytes changed" })
        damaged << writeDamaged(EXS_JPEGLSLossless, damage);
    ASSERT_FALSE(HasFailure());

    ASSERT_NO_FATAL_FAILURE(startServer());
    for (const DamagedObject &object : damaged)
        ASSERT_NO_FATAL_FAILURE(store(object.sent.file));
    for (const DamagedObject &object : damaged)
        expectDecodedOrLeftOut(object);
    ASSERT_TRUE(serverRunning()) << qPrintable(server.output());
    ASSERT_NO_FATAL_FAILURE(stopServer());
}

INSTANTIATE_TEST_SUITE_P(Servers, CodecServerTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);
