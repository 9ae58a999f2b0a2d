// The conversion pipeline: stored sample objects to each of the eleven
// offered transfer syntaxes and back, and the pipeline's edge cases.

#include "dicom/objects/TransferSyntaxes.h"
#include "tests/jpeg2000/DicomTestImages.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <QFile>
#include <QTemporaryDir>

#include <set>

using namespace DicomTestImages;
using namespace ConversionTest;

namespace {

// What a conversion to a target promises about the pixel values.
enum class Quality {
    Lossless,
    JpegBaseline, // 8 bits per sample: images of more bits are rendered down to 8
    NearLossless, // every sample within the allowed deviation of 2
    Jpeg2000Lossy, // the quality target by sample size (50 dB for 8 bits, 80 dB for 16)
};

struct Target
{
    E_TransferSyntax syntax;
    Quality quality;
};

// The offered syntaxes, in the order offered.
const Target targets[] = {
    { EXS_LittleEndianImplicit, Quality::Lossless }, { EXS_LittleEndianExplicit, Quality::Lossless },
    { EXS_BigEndianExplicit, Quality::Lossless },    { EXS_DeflatedLittleEndianExplicit, Quality::Lossless },
    { EXS_JPEGProcess1, Quality::JpegBaseline },     { EXS_JPEGProcess14SV1, Quality::Lossless },
    { EXS_JPEGLSLossless, Quality::Lossless },       { EXS_JPEGLSLossy, Quality::NearLossless },
    { EXS_JPEG2000LosslessOnly, Quality::Lossless }, { EXS_JPEG2000, Quality::Jpeg2000Lossy },
    { EXS_RLELossless, Quality::Lossless },
};

const char *const samples[] = {
    "CT_small.dcm", // 16-bit signed
    "MR_small.dcm", // 16-bit signed
    "SC_rgb_rle.dcm", // RGB, stored RLE
    "SC_rgb_rle_2frame.dcm", // RGB, two frames
    "693_J2KI.dcm", // stored JPEG 2000, 14-bit signed, 512 x 512
    "image_dfl.dcm", // 8-bit, stored deflated
    "SC_rgb_jpeg_gdcm.dcm", // stored JPEG lossless
    "MR_small_jpeg_ls_lossless.dcm", // stored JPEG-LS, signed
    "JPGExtended.dcm", // stored JPEG 12-bit
    "rtdose.dcm", // 32-bit, 15 frames
    "test-SR.dcm", // no pixel data
};

struct MatrixCase
{
    const char *sample;
    Target target;
};

void PrintTo(const MatrixCase &c, std::ostream *out)
{
    *out << c.sample << " to " << DcmXfer(c.target.syntax).getXferID();
}

std::vector<MatrixCase> matrix()
{
    std::vector<MatrixCase> cases;
    for (const char *sample : samples)
        for (const Target &target : targets)
            cases.push_back({ sample, target });
    return cases;
}

// Conversions the codecs refuse; the pipeline then fails and the caller
// delivers something else. The toolkit's near-lossless JPEG-LS encoder codes
// unsigned samples only; JPEG lossless, JPEG-LS and JPEG 2000 code at most 16
// bits per sample (RLE keeps 32); JPEG Baseline codes 8 bits, and makes no
// lossy copy of values that need more where the IOD has no Modality LUT to
// carry them (MR, RT Dose).
bool refused(const MatrixCase &c, const Pixels &original)
{
    if (c.target.quality == Quality::NearLossless && original.isSigned)
        return true;
    if (c.target.syntax == EXS_JPEGProcess1) {
        for (const char *sample : { "MR_small.dcm", "MR_small_jpeg_ls_lossless.dcm", "rtdose.dcm" }) {
            if (QLatin1String(c.sample) == QLatin1String(sample))
                return true;
        }
        return false;
    }
    return original.bitsStored > 16 && DcmXfer(c.target.syntax).isEncapsulated() && c.target.syntax != EXS_RLELossless;
}

void expectWithinPromise(Quality quality, const Pixels &original, const Pixels &decoded)
{
    ASSERT_EQ(original.values.size(), decoded.values.size());
    switch (quality) {
    case Quality::Lossless:
        expectSamePixels(original, decoded);
        break;
    case Quality::JpegBaseline:
        EXPECT_GE(psnr(original, decoded), original.bitsStored <= 8 ? 40.0 : 20.0);
        break;
    case Quality::NearLossless:
        EXPECT_LE(maxAbsoluteError(original, decoded), 2);
        break;
    case Quality::Jpeg2000Lossy: {
        Pixels codeStreamRange = original; // the target counts in the coded precision
        codeStreamRange.bitsStored = original.bitsStored <= 8 ? 8 : 16;
        EXPECT_GE(psnr(codeStreamRange, decoded), original.bitsStored <= 8 ? 44.0 : 74.0);
        break;
    }
    }
}

class ConversionMatrix : public ::testing::TestWithParam<MatrixCase>
{
};

TEST_P(ConversionMatrix, convertsAndComesBackWithTheSameIdentity)
{
    const MatrixCase &c = GetParam();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString sample = samplePath(QString::fromLatin1(c.sample));
    auto original = load(sample);
    ASSERT_TRUE(original) << "pydicom's test files are missing (install python3-pydicom)";
    const QString uid = sopInstanceUid(original->getDataset());
    const bool hasPixels = original->getDataset()->tagExists(DCM_PixelData);
    Pixels originalPixels;
    if (hasPixels) {
        ASSERT_TRUE(decodePixels(original->getDataset(), originalPixels));
    }

    auto object = storedObject(folder.filePath(QStringLiteral("device")), sample);
    ASSERT_TRUE(object);
    const Conversion there = convert(object, c.target.syntax);
    if (hasPixels && refused(c, originalPixels)) {
        EXPECT_FALSE(there.succeeded);
        return;
    }
    ASSERT_TRUE(there.succeeded);
    ASSERT_TRUE(there.fileFormat);
    const QString converted = folder.filePath(QStringLiteral("converted.dcm"));
    ASSERT_TRUE(save(*there.fileFormat, converted, c.target.syntax));

    auto reread = load(converted);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->getDataset()->getOriginalXfer(), c.target.syntax);
    EXPECT_EQ(sopInstanceUid(reread->getDataset()), uid) << "no new SOP Instance UID";
    OFString metaSyntax;
    reread->getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, metaSyntax);
    EXPECT_EQ(metaSyntax, DcmXfer(c.target.syntax).getXferID());
    const ToolResult dump = runTool(QStringLiteral("dcmdump"), { QStringLiteral("-q"), converted });
    EXPECT_EQ(dump.exitCode, 0) << dump.output.toStdString();

    // And back to Explicit VR Little Endian through the pipeline again.
    auto back = storedObject(folder.filePath(QStringLiteral("device2")), converted);
    ASSERT_TRUE(back);
    const Conversion returned = convert(back, EXS_LittleEndianExplicit);
    ASSERT_TRUE(returned.succeeded);
    EXPECT_EQ(sopInstanceUid(returned.fileFormat->getDataset()), uid);
    if (!hasPixels)
        return;
    Pixels backPixels;
    QString error;
    ASSERT_TRUE(readPixels(returned.fileFormat->getDataset(), backPixels, &error)) << error.toStdString();
    expectWithinPromise(c.target.quality, originalPixels, backPixels);

    // An independent decoder reads the converted file the same way (it may
    // leave JPEG colour in YCbCr where the toolkit delivers RGB).
    if (DcmXfer(c.target.syntax).isEncapsulated()) {
        Pixels byGdcm;
        ASSERT_TRUE(decodeWithGdcm(converted, folder.path(), byGdcm, &error)) << error.toStdString();
        if (c.target.quality == Quality::Lossless) {
            expectSamePixels(originalPixels, byGdcm);
        } else {
            convertYbrFullToRgb(byGdcm);
            EXPECT_LE(maxAbsoluteError(backPixels, byGdcm), c.target.quality == Quality::JpegBaseline ? 3 : 0);
        }
    }
}

std::string matrixName(const ::testing::TestParamInfo<MatrixCase> &info)
{
    std::string name = std::string(info.param.sample) + "_to_" + DcmXfer(info.param.target.syntax).getXferID();
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Samples, ConversionMatrix, ::testing::ValuesIn(matrix()), matrixName);

// ---- the pipeline's own cases ---------------------------------------------------------

E_TransferSyntax currentRepresentation(DcmDataset *dataset)
{
    DcmElement *element = nullptr;
    if (dataset->findAndGetElement(DCM_PixelData, element).bad())
        return EXS_Unknown;
    E_TransferSyntax syntax = EXS_Unknown;
    const DcmRepresentationParameter *parameter = nullptr;
    static_cast<DcmPixelData *>(element)->getCurrentRepresentationKey(syntax, parameter);
    return syntax;
}

class ConversionPipeline : public ::testing::Test
{
protected:
    std::shared_ptr<DicomObject> stored(const QString &file)
    {
        return storedObject(folder.filePath(QStringLiteral("device%1").arg(++devices)), file);
    }
    std::shared_ptr<DicomObject> storedSample(const char *name)
    {
        return stored(samplePath(QString::fromLatin1(name)));
    }

    QTemporaryDir folder;
    int devices = 0;
};

TEST_F(ConversionPipeline, sameSyntaxFinishesWithoutTouchingTheData)
{
    auto object = storedSample("MR_small_jp2klossless.dcm");
    ASSERT_TRUE(object);
    const Conversion conversion = convert(object, EXS_JPEG2000LosslessOnly);
    ASSERT_TRUE(conversion.succeeded);
    EXPECT_EQ(currentRepresentation(conversion.fileFormat->getDataset()), EXS_JPEG2000LosslessOnly)
        << "nothing decoded";
}

TEST_F(ConversionPipeline, jpeg2000Stored8BitImageBecomesJpegBaseline)
{
    auto object = storedSample("SC_rgb_gdcm_KY.dcm");
    ASSERT_TRUE(object);
    const Conversion conversion = convert(object, EXS_JPEGProcess1);
    ASSERT_TRUE(conversion.succeeded);
    EXPECT_EQ(currentRepresentation(conversion.fileFormat->getDataset()), EXS_JPEGProcess1);
    const QString path = folder.filePath(QStringLiteral("baseline.dcm"));
    ASSERT_TRUE(save(*conversion.fileFormat, path, EXS_JPEGProcess1));
    Pixels ours, original;
    ASSERT_TRUE(decodePixels(load(path)->getDataset(), ours));
    ASSERT_TRUE(decodePixels(load(samplePath(QStringLiteral("SC_rgb_gdcm_KY.dcm")))->getDataset(), original));
    EXPECT_GE(psnr(original, ours), 35.0);
}

TEST_F(ConversionPipeline, videoIsDeliveredUnchanged)
{
    auto file = load(samplePath(QStringLiteral("MR_small.dcm")));
    ASSERT_TRUE(file);
    DcmDataset *dataset = file->getDataset();
    auto *sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
    sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
    auto *stream = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    const Uint8 bytes[8] = { 0x00, 0x00, 0x01, 0xB3, 0x10, 0x20, 0x30, 0x40 };
    stream->putUint8Array(bytes, sizeof bytes);
    sequence->insert(stream);
    auto *pixelData = new DcmPixelData(DCM_PixelData);
    pixelData->putOriginalRepresentation(EXS_MPEG4HighProfileLevel4_1, nullptr, sequence);
    dataset->insert(pixelData, OFTrue);
    const QString path = folder.filePath(QStringLiteral("video.dcm"));
    ASSERT_TRUE(save(*file, path, EXS_MPEG4HighProfileLevel4_1));

    auto object = stored(path);
    ASSERT_TRUE(object);
    const Conversion conversion = convert(object, EXS_JPEG2000LosslessOnly);
    ASSERT_TRUE(conversion.succeeded);
    EXPECT_EQ(conversion.fileFormat->getDataset()->getOriginalXfer(), EXS_MPEG4HighProfileLevel4_1);
    EXPECT_EQ(currentRepresentation(conversion.fileFormat->getDataset()), EXS_MPEG4HighProfileLevel4_1);
}

TEST_F(ConversionPipeline, targetWithoutCodecParameterCannotBeWrittenWhenThereArePixels)
{
    auto image = storedSample("MR_small.dcm");
    ASSERT_TRUE(image);
    EXPECT_FALSE(convert(image, EXS_JPEGProcess2_4).succeeded);
    EXPECT_FALSE(convert(image, EXS_Unknown).succeeded);
    auto report = storedSample("test-SR.dcm");
    ASSERT_TRUE(report);
    EXPECT_TRUE(convert(report, EXS_JPEGProcess2_4).succeeded) << "nothing to encode";
}

TEST_F(ConversionPipeline, unreadableObjectsFail)
{
    // The stored file is missing.
    auto missing = storedSample("MR_small.dcm");
    ASSERT_TRUE(missing);
    ASSERT_TRUE(QFile::remove(missing->filePath()));
    EXPECT_FALSE(convert(missing, EXS_LittleEndianExplicit).succeeded);

    // The stored file is not DICOM.
    const QString junk = folder.filePath(QStringLiteral("junk.bin"));
    QFile file(junk);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(300, '\x7f'));
    file.close();
    auto notDicom = stored(junk);
    ASSERT_TRUE(notDicom);
    EXPECT_FALSE(convert(notDicom, EXS_LittleEndianExplicit).succeeded);

    // The object has no storage device.
    auto homeless = storedSample("MR_small.dcm");
    ASSERT_TRUE(homeless);
    delete homeless->storageDevice;
    homeless->storageDevice = nullptr;
    EXPECT_FALSE(convert(homeless, EXS_LittleEndianExplicit).succeeded);

    // A compressed object whose code stream is broken.
    auto broken = storedSample("JPEG2000-embedded-sequence-delimiter.dcm");
    ASSERT_TRUE(broken);
    EXPECT_FALSE(convert(broken, EXS_JPEGLSLossless).succeeded);
}

} // namespace
