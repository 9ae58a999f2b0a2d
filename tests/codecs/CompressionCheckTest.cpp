// The check before a compression's commit, against encoders that go wrong:
// one that hands back other pixels than it was given, and one whose stream
// does not decode, each put in the codec list ahead of the server's own for
// JPEG lossless (compression level 4), and the toolkit's lossy encoder left
// to map the used values onto its bits (level 5), which moves them. The
// stored file and its row stay as they were and the series counts as
// compressed, as for an image no codec takes, with a WARN line saying why;
// the server's own encoders pass the check at every level. On PostgreSQL and
// MariaDB.
#include "core/ConfigKeys.h"
#include "database/DicomObjectsDAO.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/MaintenanceTaskOperationHandlers.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/SampleComparison.h"
#include "dicom/objects/StoreDicomFileOperationManager.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "dicom/objects/codecs/CodecStack.h"
#include "maintenance/MaintenanceTasks.h"
#include "tests/incoming/IncomingTestSupport.h"
#include "tests/jpeg2000/DicomTestImages.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcofsetl.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djenclol.h>
#include <dcmtk/dcmjpeg/djencpro.h>

#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using namespace IncomingTest;
using DicomTestImages::Pixels;

// A JPEG lossless (process 14) encoder gone wrong in one of two ways, or
// the toolkit's JPEG full progression encoder as it registers itself.
class FaultyEncoder : public DcmCodec
{
public:
    enum class Fault {
        WrongSample, // a valid stream of the pixels with one sample changed
        Undecodable, // a stream no decoder reads
        MovedValues, // lossy: the used values' range mapped onto the process's bits
    };

    explicit FaultyEncoder(Fault fault)
        : fault(fault), toolkitEncoder(fault == Fault::MovedValues ? std::unique_ptr<DcmCodec>(new DJEncoderProgressive)
                                                                   : std::unique_ptr<DcmCodec>(new DJEncoderLossless))
    {
    }

    E_TransferSyntax syntax() const { return fault == Fault::MovedValues ? EXS_JPEGProcess10_12 : EXS_JPEGProcess14; }

    // What it is registered with (the codec list takes no codec without one).
    const DJCodecParameter &codecParameter() const { return parameter; }

    OFCondition encode(const Uint16 *pixelData, const Uint32 length, const DcmRepresentationParameter *toRepParam,
                       DcmPixelSequence *&pixSeq, const DcmCodecParameter *, DcmStack &objStack,
                       OFBool &removeOldRep) const override
    {
        DcmItem *item = itemHoldingPixelData(objStack);
        if (!item || !pixelData || length < 2)
            return EC_IllegalCall;
        if (fault == Fault::Undecodable)
            return undecodableFrames(*item, pixSeq);
        if (fault == Fault::MovedValues)
            return toolkitEncoder->encode(pixelData, length, toRepParam, pixSeq, &parameter, objStack, removeOldRep);
        // The toolkit's encoder reads the data set's own pixels: the first
        // sample's lowest bit is changed there while it codes them.
        auto *bytes = reinterpret_cast<Uint8 *>(const_cast<Uint16 *>(pixelData));
        bytes[0] ^= 1;
        const OFCondition result
            = toolkitEncoder->encode(pixelData, length, toRepParam, pixSeq, &parameter, objStack, removeOldRep);
        bytes[0] ^= 1;
        return result;
    }

    OFBool canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const override
    {
        return !DcmXfer(oldRepType).isEncapsulated() && newRepType == syntax();
    }

    OFCondition decode(const DcmRepresentationParameter *, DcmPixelSequence *, DcmPolymorphOBOW &,
                       const DcmCodecParameter *, const DcmStack &, OFBool &) const override
    {
        return EC_IllegalCall;
    }
    OFCondition decodeFrame(const DcmRepresentationParameter *, DcmPixelSequence *, const DcmCodecParameter *,
                            DcmItem *, Uint32, Uint32 &, void *, Uint32, OFString &) const override
    {
        return EC_IllegalCall;
    }
    OFCondition encode(const E_TransferSyntax, const DcmRepresentationParameter *, DcmPixelSequence *,
                       const DcmRepresentationParameter *, DcmPixelSequence *&, const DcmCodecParameter *, DcmStack &,
                       OFBool &) const override
    {
        return EC_IllegalCall;
    }
    OFCondition determineDecompressedColorModel(const DcmRepresentationParameter *, DcmPixelSequence *,
                                                const DcmCodecParameter *, DcmItem *, OFString &) const override
    {
        return EC_IllegalCall;
    }

private:
    // One fragment per frame that holds no JPEG stream at all.
    static OFCondition undecodableFrames(DcmItem &item, DcmPixelSequence *&pixSeq)
    {
        Sint32 frames = 1;
        if (item.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
            frames = 1;
        auto sequence = std::make_unique<DcmPixelSequence>(DcmTag(DCM_PixelData, EVR_OB));
        auto *table = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
        sequence->insert(table);
        DcmOffsetList offsets;
        Uint8 noise[64];
        for (size_t i = 0; i < sizeof(noise); ++i)
            noise[i] = Uint8(i * 37 + 11);
        for (Sint32 f = 0; f < frames; ++f) {
            const OFCondition stored = sequence->storeCompressedFrame(offsets, noise, sizeof(noise), 0);
            if (stored.bad())
                return stored;
        }
        const OFCondition tabled = table->createOffsetTable(offsets);
        if (tabled.good())
            pixSeq = sequence.release();
        return tabled;
    }

    const Fault fault;
    const std::unique_ptr<DcmCodec> toolkitEncoder;
    // The toolkit's defaults for the rest: the used values' range is what a lossy process codes.
    DJCodecParameter parameter { ECC_lossyYCbCr, EDC_photometricInterpretation, EUC_never, EPC_default };
};

// Three frames of 61x47 RGB, by pixel unless asked for by plane.
DicomTestImages::ImageSpec colourImage(const QString &seriesUid, int planarConfiguration = 0)
{
    DicomTestImages::ImageSpec spec;
    spec.rows = 47;
    spec.columns = 61;
    spec.frames = 3;
    spec.samplesPerPixel = 3;
    spec.photometric = QStringLiteral("RGB");
    spec.planarConfiguration = planarConfiguration;
    spec.bitsAllocated = 8;
    spec.bitsStored = 8;
    spec.sopClassUid = QStringLiteral(UID_MultiframeTrueColorSecondaryCaptureImageStorage);
    spec.seed = uint32_t(qHash(seriesUid));
    return spec;
}

class CompressionCheckTest : public DatabaseTest
{
protected:
    static void SetUpTestSuite() { DicomCodecs::registerAll(); }

    void SetUp() override
    {
        DatabaseTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(prepareArchiveFolders());
        Config::compressionLevel.setValue(4);
        Config::compressionCompressAfter.setValue(0);
        OperationHandlerManager::instance()->reinitializePipeline();
        addDevice(storage, 100000);
        log = std::make_unique<LogCapture>();
    }

    void TearDown() override
    {
        useEncoder(nullptr);
        log.reset();
        DatabaseTest::TearDown();
    }

    // The encoder ahead of the server's own in the codec list (the toolkit
    // takes the first that can change the coding); null: the server's alone.
    void useEncoder(std::unique_ptr<FaultyEncoder> encoder)
    {
        DicomCodecs::deregisterAll();
        if (faulty)
            DcmCodecList::deregisterCodec(faulty.get());
        faulty = std::move(encoder);
        if (faulty) {
            ASSERT_TRUE(DcmCodecList::registerCodec(faulty.get(), nullptr, &faulty->codecParameter()).good());
        }
        ASSERT_TRUE(DicomCodecs::registerAll());
    }

    // Stores the image as the object of a series of its own through the
    // incoming pipeline, encoded by the server in the syntax; its original
    // samples in *original.
    QString storeImage(const QString &seriesUid, Pixels *original, int planarConfiguration = 0,
                       E_TransferSyntax syntax = EXS_LittleEndianExplicit,
                       const std::function<void(DcmDataset &)> &edit = {})
    {
        return storeImage(seriesUid, original, colourImage(seriesUid, planarConfiguration), syntax, edit);
    }

    QString storeImage(const QString &seriesUid, Pixels *original, const DicomTestImages::ImageSpec &spec,
                       E_TransferSyntax syntax = EXS_LittleEndianExplicit,
                       const std::function<void(DcmDataset &)> &edit = {})
    {
        auto image = DicomTestImages::makeImage(spec);
        DcmDataset *dataset = image->getDataset();
        if (edit)
            edit(*dataset);
        const QString sop = seriesUid + QStringLiteral(".1");
        dataset->putAndInsertString(DCM_SeriesInstanceUID, seriesUid.toLatin1().constData());
        dataset->putAndInsertString(DCM_SOPInstanceUID, sop.toLatin1().constData());
        if (dataset->tagExists(DCM_PixelData)) {
            EXPECT_TRUE(DicomTestImages::readPixels(dataset, *original));
            EXPECT_TRUE(TransferSyntaxes::changeRepresentationWithCondition(syntax, dataset).good());
        }
        const QString received = temporaryFolder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::Id128);
        EXPECT_TRUE(DicomTestImages::save(*image, received, syntax));
        StoreDicomFileContextData context;
        context.filePath = received;
        context.callingAeTitle = QStringLiteral("MODALITY");
        context.peerAddress = QStringLiteral("192.0.2.1");
        QVariant variant = QVariant::fromValue(context);
        EXPECT_TRUE(StoreDicomFileOperationManager::instance()->process(&variant));
        return sop;
    }

    QString pathOf(const QString &sopUid)
    {
        std::shared_ptr<DicomObject> object;
        EXPECT_TRUE(DicomObjectsDAO::selectObject(sopUid, &object, QString(), QString()));
        return object ? object->filePath() : QString();
    }

    QString rowSyntax(const QString &sopUid)
    {
        return scalar(QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'")
                          .arg(sopUid))
            .toString();
    }

    // Compresses the object's series with the compression task; its
    // COMPRESSED flag afterwards.
    int compressSeries(const QString &seriesUid)
    {
        const int series
            = scalar(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = '%1'").arg(seriesUid)).toInt();
        CompressionTask(series, 1).execute();
        return scalar(QStringLiteral("SELECT COMPRESSED FROM SERIES_STATUSES WHERE SERIES_ID = %1").arg(series))
            .toInt();
    }

    std::unique_ptr<FaultyEncoder> faulty;
    std::unique_ptr<LogCapture> log;
};

// The toolkit's lossy encoder as it registers itself moves a 12-bit MR
// image whose values lie from 100 to 3880 down by 100, with nothing to say
// so: the check compares the values and finds the offset.
TEST_P(CompressionCheckTest, AFileThatDoesNotGiveBackTheSamplesNeverReplacesTheStoredOne)
{
    struct Case
    {
        const char *name;
        FaultyEncoder::Fault fault;
        int level;
        const char *reason; // in the WARN line
    };
    const Case cases[] = {
        { "wrong pixels", FaultyEncoder::Fault::WrongSample, 4,
          "1 of 25803 samples differ by more than 0 (by up to 1), the first in frame 1 at row 0, column 0, sample "
          "1: " },
        { "a stream that does not decode", FaultyEncoder::Fault::Undecodable, 4, "the new encoding does not decode: " },
        { "lossy values moved", FaultyEncoder::Fault::MovedValues, 5, "its values in frame 1 are off by -" },
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto encoder = std::make_unique<FaultyEncoder>(c.fault);
        const E_TransferSyntax syntax = encoder->syntax();
        ASSERT_NO_FATAL_FAILURE(useEncoder(std::move(encoder)));
        Config::compressionLevel.setValue(c.level);
        const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.83.%1").arg(++number);
        DicomTestImages::ImageSpec spec = colourImage(seriesUid);
        if (c.fault == FaultyEncoder::Fault::MovedValues) {
            spec = DicomTestImages::ImageSpec();
            spec.lowest = 100;
            spec.highest = 3880;
            spec.sopClassUid = QStringLiteral(UID_MRImageStorage);
        }
        Pixels original;
        const QString sop = storeImage(seriesUid, &original, spec);
        const QString path = pathOf(sop);
        ASSERT_FALSE(path.isEmpty()) << qPrintable(log->text());
        const QByteArray stored = fileBytes(path);

        EXPECT_EQ(compressSeries(seriesUid), 1) << "counted as an image no codec takes";
        EXPECT_EQ(fileBytes(path), stored);
        EXPECT_EQ(rowSyntax(sop), QStringLiteral(UID_LittleEndianExplicitTransferSyntax));
        EXPECT_FALSE(QFile::exists(CommitCompressedFileCommand::backupPath(path)));
        EXPECT_EQ(filesUnder(temporaryFolder), QStringList());
        EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
        const QString warning
            = QStringLiteral("[WARN] ServerCore Module: VerifyCompressedFileCommand: object %1 (SOP Instance UID %2) "
                             "encoded in %3 does not give back its samples (")
                  .arg(path, sop, QString::fromLatin1(DcmXfer(syntax).getXferName()));
        EXPECT_EQ(log->countLines(warning), 1) << qPrintable(log->text());
        EXPECT_EQ(log->countLines(warning + QLatin1String(c.reason)), 1) << qPrintable(log->text());
        EXPECT_EQ(log->countLines(QStringLiteral("); left as it is")), number) << qPrintable(log->text());
    }
    // By about 100, give or take the codec's error.
    EXPECT_TRUE(log->text().contains(QRegularExpression(QStringLiteral("off by -(99\\.9|100\\.0|100 )"))))
        << qPrintable(log->text());
}

// The server's own encoders pass the check at every level, colour by plane
// stored uncompressed or compressed: each object is compressed into the
// level's syntax, and a lossless one decodes (GDCM) to the original samples.
TEST_P(CompressionCheckTest, TheServersOwnEncodingsPassTheCheckAtEveryLevel)
{
    struct Case
    {
        int level;
        E_TransferSyntax stored;
    };
    QList<Case> cases;
    for (int level = 1; level <= 9; ++level)
        cases.append({ level, EXS_LittleEndianExplicit });
    cases += { { 4, EXS_RLELossless },   { 8, EXS_RLELossless },  { 1, EXS_JPEGProcess14 },
               { 6, EXS_JPEGProcess14 }, { 7, EXS_JPEGProcess1 }, { 9, EXS_JPEGProcess1 } };
    int number = 100;
    for (const Case &c : cases) {
        const E_TransferSyntax target = SelectTSForCompressionCommand::compressionTarget(c.level, c.stored);
        SCOPED_TRACE(QStringLiteral("level %1 on %2").arg(c.level).arg(DcmXfer(c.stored).getXferName()).toStdString());
        ASSERT_NE(target, c.stored);
        Config::compressionLevel.setValue(c.level);
        const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.83.%1").arg(++number);
        Pixels original;
        const QString sop = storeImage(seriesUid, &original, 1, c.stored);
        const QString path = pathOf(sop);
        ASSERT_FALSE(path.isEmpty()) << qPrintable(log->text());

        EXPECT_EQ(compressSeries(seriesUid), 1);
        EXPECT_EQ(rowSyntax(sop), QString::fromLatin1(DcmXfer(target).getXferID()));
        auto compressed = DicomTestImages::load(path);
        ASSERT_TRUE(compressed);
        EXPECT_EQ(compressed->getDataset()->getOriginalXfer(), target);
        const SampleComparison::Fidelity promised = SampleComparison::promisedBy(target);
        if (promised.kind == SampleComparison::Fidelity::Lossy || DcmXfer(c.stored).isLossy())
            continue;
        Pixels decoded;
        QString error;
        ASSERT_TRUE(DicomTestImages::decodeWithGdcm(path, root.path(), decoded, &error)) << qPrintable(error);
        EXPECT_LE(DicomTestImages::maxAbsoluteError(original, decoded), promised.allowedDeviation);
    }
    EXPECT_EQ(log->countLines(QStringLiteral("VerifyCompressedFileCommand")), 0) << qPrintable(log->text());
}

// A report deflated at level 3 has no samples to compare: it is compressed.
TEST_P(CompressionCheckTest, AnObjectWithoutPixelDataIsDeflated)
{
    Config::compressionLevel.setValue(3);
    const QString seriesUid = QStringLiteral("1.2.826.0.1.3680043.10.83.200");
    Pixels none;
    const QString sop = storeImage(seriesUid, &none, 0, EXS_LittleEndianExplicit, [](DcmDataset &dataset) {
        for (const DcmTagKey &tag : { DCM_PixelData, DCM_Rows, DCM_Columns, DCM_SamplesPerPixel, DCM_BitsAllocated,
                                      DCM_BitsStored, DCM_HighBit, DCM_PhotometricInterpretation })
            delete dataset.remove(tag);
        dataset.putAndInsertString(DCM_SOPClassUID, UID_ComprehensiveSRStorage);
    });
    ASSERT_FALSE(pathOf(sop).isEmpty()) << qPrintable(log->text());
    EXPECT_EQ(compressSeries(seriesUid), 1);
    EXPECT_EQ(rowSyntax(sop), QStringLiteral(UID_DeflatedExplicitVRLittleEndianTransferSyntax));
    EXPECT_EQ(log->countLines(QStringLiteral("VerifyCompressedFileCommand")), 0) << qPrintable(log->text());
}

INCOMING_ON_BOTH_SERVERS(CompressionCheckTest);

} // namespace
