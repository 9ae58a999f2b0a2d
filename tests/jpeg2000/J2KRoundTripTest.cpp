// Lossless and lossy JPEG 2000 round trips through the toolkit's codec list,
// on pydicom's sample files and on synthetic images, checked value by value
// and against an independent decoder (GDCM).

#include "dicom/objects/jpeg2000/DJ2KEncoder.h"
#include "dicom/objects/jpeg2000/DJ2KRegistration.h"
#include "tests/jpeg2000/J2KTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <QDir>

#include <functional>
#include <thread>

using namespace DicomTestImages;
using namespace J2KTest;

namespace {

// The initialiser runs before main, which registers the environment in time for gtest to set it up
// ahead of the first test. gtest owns the object, so nothing here may delete it; the variable
// exists only to make the call happen.
const auto *const environment = ::testing::AddGlobalTestEnvironment(new CodecEnvironment);

// An image to round-trip: a sample file or a synthetic image.
struct ImageCase
{
    // Becomes part of the gtest test name, so it may hold only ASCII letters, digits and
    // underscores and must be unique in its table.
    const char *name;
    const char *sampleFile; // nullptr: synthetic
    // Read only when sampleFile is null, so the sample rows leave it empty.
    ImageSpec spec;
};

// Builds the description of a synthetic image. The same arguments give the same spec, seed
// included, so a test can call this twice and compare results between two equal images.
ImageSpec spec(int rows, int columns, int frames, int samples, int allocated, int stored, int signedness,
               const char *photometric, int planar = 0)
{
    ImageSpec s;
    s.rows = rows;
    s.columns = columns;
    s.frames = frames;
    s.samplesPerPixel = samples;
    s.bitsAllocated = allocated;
    s.bitsStored = stored;
    s.pixelRepresentation = signedness;
    s.photometric = QString::fromLatin1(photometric);
    s.planarConfiguration = planar;
    // The seed follows from the size and the stored bits: 64 rows, 48 columns and 8 bits give 1984
    // + 336 + 8 = 2328. Frames, samples and signedness do not enter it.
    s.seed = uint32_t(rows * 31 + columns * 7 + stored);
    return s;
}

// Each row yields two lossless tests, one per JPEG 2000 transfer syntax. The rows vary byte order,
// source compression, bit depth, sign, frame count, planar layout and odd sizes, so a new row
// should add a combination that is not here yet.
const ImageCase imageCases[] = {
    { "CT_small_16bit_signed", "CT_small.dcm", {} },
    { "MR_small_16bit", "MR_small.dcm", {} },
    { "MR_small_big_endian", "MR_small_bigendian.dcm", {} },
    { "RGB_8bit_big_endian", "ExplVR_BigEnd.dcm", {} },
    { "RGB_8bit_from_RLE", "SC_rgb_rle.dcm", {} },
    { "RGB_16bit_from_RLE", "SC_rgb_rle_16bit.dcm", {} },
    { "RGB_8bit_2frames", "SC_rgb_rle_2frame.dcm", {} },
    { "RGB_16bit_2frames", "SC_rgb_rle_16bit_2frame.dcm", {} },
    { "MONO_8bit_deflated_512", "image_dfl.dcm", {} },
    { "MONO_1bit", "liver_1frame.dcm", {} },
    { "MONO_12bit_from_JPEG", "JPGExtended.dcm", {} },
    { "RGB_3x3", "SC_rgb_small_odd.dcm", {} },
    { "RGB_256", "SC_rgb_jpeg_dcmd.dcm", {} },
    { "synthetic_8bit", nullptr, spec(64, 48, 1, 1, 8, 8, 0, "MONOCHROME2") },
    { "synthetic_8bit_signed", nullptr, spec(40, 40, 1, 1, 8, 8, 1, "MONOCHROME2") },
    { "synthetic_12bit_3frames", nullptr, spec(64, 64, 3, 1, 16, 12, 0, "MONOCHROME2") },
    { "synthetic_12bit_signed", nullptr, spec(50, 70, 1, 1, 16, 12, 1, "MONOCHROME2") },
    { "synthetic_16bit_full_range", nullptr, spec(64, 64, 1, 1, 16, 16, 0, "MONOCHROME2") },
    { "synthetic_16bit_signed_2frames", nullptr, spec(32, 48, 2, 1, 16, 16, 1, "MONOCHROME2") },
    { "synthetic_10bit_monochrome1", nullptr, spec(33, 65, 1, 1, 16, 10, 0, "MONOCHROME1") },
    { "synthetic_odd_17x13", nullptr, spec(17, 13, 1, 1, 16, 14, 0, "MONOCHROME2") },
    { "synthetic_rgb_planar", nullptr, spec(48, 64, 1, 3, 8, 8, 0, "RGB", 1) },
    { "synthetic_ybr_full", nullptr, spec(48, 64, 1, 3, 8, 8, 0, "YBR_FULL") },
    { "synthetic_rgb_16bit_planar_2frames", nullptr, spec(32, 32, 2, 3, 16, 16, 0, "RGB", 1) },
};

// Returns a fresh object for each call, so a test may encode it in place without affecting others.
// A missing sample is reported with EXPECT because gtest's ASSERT macros need a void function; the
// caller has to check the returned pointer itself.
std::unique_ptr<DcmFileFormat> openCase(const ImageCase &c)
{
    if (!c.sampleFile)
        return makeImage(c.spec);
    const QString path = samplePath(QString::fromLatin1(c.sampleFile));
    EXPECT_FALSE(path.isEmpty()) << "pydicom's test files are missing (install python3-pydicom)";
    return load(path);
}

struct LosslessCase
{
    ImageCase image;
    E_TransferSyntax syntax;
};

// gtest finds this overload through the argument's namespace and uses it in failure messages;
// without it the parameter would be printed as raw bytes.
void PrintTo(const LosslessCase &c, std::ostream *out)
{
    *out << c.image.name << " to " << DcmXfer(c.syntax).getXferID();
}

// Pairs every image with both transfer syntaxes, so the 24 images give 48 tests.
std::vector<LosslessCase> losslessCases()
{
    std::vector<LosslessCase> cases;
    for (const ImageCase &image : imageCases) {
        cases.push_back({ image, EXS_JPEG2000LosslessOnly });
        cases.push_back({ image, EXS_JPEG2000 }); // with a lossless representation parameter
    }
    return cases;
}

class LosslessRoundTrip : public ::testing::TestWithParam<LosslessCase>
{
};

// The values are read first, then the dataset is encoded, saved and loaded again, and two decoders
// must return exactly the values read at the start.
TEST_P(LosslessRoundTrip, givesIdenticalValuesAndKeepsIdentity)
{
    const LosslessCase &c = GetParam();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    auto file = openCase(c.image);
    ASSERT_TRUE(file);
    DcmDataset *dataset = file->getDataset();
    const QString uid = sopInstanceUid(dataset);
    Pixels original;
    QString error;
    // This has to come before encode(), which works on the same dataset in place; afterwards there
    // would be no independent reference to compare with.
    ASSERT_TRUE(decodePixels(dataset, original, &error)) << error.toStdString();

    // EXS_JPEG2000 allows both lossy and lossless code streams, so the syntax alone does not
    // settle it; this parameter asks for lossless coding.
    const DJ2KRepresenatationParameter lossless(0, true);
    const OFCondition status = encode(dataset, c.syntax, &lossless);
    ASSERT_TRUE(status.good()) << status.text();
    const QString path = folder.filePath(QStringLiteral("encoded.dcm"));
    ASSERT_TRUE(save(*file, path, c.syntax));

    // Loading the file again makes the checks below depend on what was written to disk, not on
    // pixel data still held by the first object.
    auto reread = load(path);
    ASSERT_TRUE(reread);
    DcmDataset *encoded = reread->getDataset();
    EXPECT_EQ(encoded->getOriginalXfer(), c.syntax);
    EXPECT_EQ(sopInstanceUid(encoded), uid);
    EXPECT_FALSE(encoded->tagExists(DCM_LossyImageCompression)
                 && stringValue(encoded, DCM_LossyImageCompression) == QStringLiteral("01")
                 && stringValue(dataset, DCM_LossyImageCompression) != QStringLiteral("01"));
    EXPECT_FALSE(fragments(encoded).empty());

    Pixels decoded;
    ASSERT_TRUE(decodePixels(encoded, decoded, &error)) << error.toStdString();
    expectSamePixels(original, decoded);

    // An independent decoder reads the same values.
    if (toolAvailable(QStringLiteral("gdcmconv"))) {
        // GDCM works from the saved file rather than from the dataset in memory, and the temporary
        // folder is passed along for its work.
        Pixels byGdcm;
        ASSERT_TRUE(decodeWithGdcm(path, folder.path(), byGdcm, &error)) << error.toStdString();
        expectSamePixels(original, byGdcm);
    } else {
        // A missing tool fails the test instead of skipping it, so a machine without it cannot
        // pass with half of the check left out.
        ADD_FAILURE() << "gdcmconv is missing (install libgdcm-tools)";
    }
}

// The suffix is the last component of the transfer syntax UID, 90 for lossless only and 91 for the
// general one. It also keeps the two tests of an image apart, since gtest needs unique names:
// CT_small_16bit_signed_to_90 and CT_small_16bit_signed_to_91.
std::string losslessName(const ::testing::TestParamInfo<LosslessCase> &info)
{
    return std::string(info.param.image.name) + (info.param.syntax == EXS_JPEG2000 ? "_to_91" : "_to_90");
}

INSTANTIATE_TEST_SUITE_P(Images, LosslessRoundTrip, ::testing::ValuesIn(losslessCases()), losslessName);

// The pixel module after a lossless encoding on the rendered path.
TEST(J2KEncoder, ct16BitKeepsDepthAndWritesNoLossyAttributes)
{
    auto file = load(samplePath(QStringLiteral("CT_small.dcm")));
    ASSERT_TRUE(file);
    DcmDataset *dataset = file->getDataset();
    // No representation parameter is passed here; the lossless-only syntax is enough to select
    // lossless coding.
    ASSERT_TRUE(encode(dataset, EXS_JPEG2000LosslessOnly).good());
    EXPECT_EQ(stringValue(dataset, DCM_BitsAllocated), QStringLiteral("16"));
    EXPECT_EQ(stringValue(dataset, DCM_BitsStored), QStringLiteral("16"));
    // High Bit must stay one below Bits Stored, so 16 stored bits give 15.
    EXPECT_EQ(stringValue(dataset, DCM_HighBit), QStringLiteral("15"));
    EXPECT_FALSE(dataset->tagExists(DCM_LossyImageCompressionRatio));
    EXPECT_FALSE(dataset->tagExists(DCM_LossyImageCompressionMethod));
    EXPECT_FALSE(dataset->tagExists(DCM_DerivationDescription));
}

// The encoder objects are asked directly, not through the codec list, so the answers do not depend
// on what is registered. Compressed sources are refused, even JPEG 2000 ones, so such data has to
// be decoded before it is encoded.
TEST(J2KEncoder, canChangeCodingOnlyFromUncompressedToItsOwnSyntax)
{
    DJ2KLosslessEncoder lossless;
    DJ2KNearLosslessEncoder nearLossless;
    EXPECT_TRUE(lossless.canChangeCoding(EXS_LittleEndianExplicit, EXS_JPEG2000LosslessOnly));
    EXPECT_TRUE(lossless.canChangeCoding(EXS_BigEndianExplicit, EXS_JPEG2000LosslessOnly));
    EXPECT_FALSE(lossless.canChangeCoding(EXS_LittleEndianExplicit, EXS_JPEG2000));
    EXPECT_FALSE(lossless.canChangeCoding(EXS_RLELossless, EXS_JPEG2000LosslessOnly));
    EXPECT_TRUE(nearLossless.canChangeCoding(EXS_LittleEndianImplicit, EXS_JPEG2000));
    EXPECT_FALSE(nearLossless.canChangeCoding(EXS_JPEG2000LosslessOnly, EXS_JPEG2000));
}

// ---- lossy coding ------------------------------------------------------------

struct LossyCase
{
    // Names the test; the name inside the image below is left empty because nothing in the lossy
    // tests reads it.
    const char *name;
    ImageCase image;
    // The target handed to the encoder. With 0 the encoder uses its default target, yet the
    // derivation description still records the number as given, so those cases end in " (PSNR=0)".
    Uint16 psnr;
    double minimumPsnr; // measured against the code stream's precision (8 or 16 bits)
};

// The floors are limits for the measured result, not the targets themselves: the 40 dB case
// accepts anything from 36 dB, which leaves room for the encoder to miss its target slightly.
const LossyCase lossyCases[] = {
    { "CT_small_default_target", { "", "CT_small.dcm", {} }, 0, 60.0 },
    { "MR_small_default_target", { "", "MR_small.dcm", {} }, 0, 60.0 },
    { "RGB_default_target", { "", "SC_rgb_rle.dcm", {} }, 0, 42.0 },
    { "synthetic_8bit_default_target", { "", nullptr, spec(64, 64, 1, 1, 8, 8, 0, "MONOCHROME2") }, 0, 42.0 },
    // A 12-bit image is coded with 16-bit precision: the target counts in that range.
    { "synthetic_12bit_40dB", { "", nullptr, spec(64, 64, 2, 1, 16, 12, 0, "MONOCHROME2") }, 40, 36.0 },
};

void PrintTo(const LossyCase &c, std::ostream *out)
{
    *out << c.name;
}

class LossyRoundTrip : public ::testing::TestWithParam<LossyCase>
{
};

// Beyond the pixel quality this checks the attributes that tell a reader the image has been
// through lossy compression. They are read from the reloaded file, so they must have been written
// out as well as set in memory.
TEST_P(LossyRoundTrip, decodesWithinToleranceAndMarksTheObjectLossy)
{
    const LossyCase &c = GetParam();
    QTemporaryDir folder;
    auto file = openCase(c.image);
    ASSERT_TRUE(file);
    DcmDataset *dataset = file->getDataset();
    const QString uid = sopInstanceUid(dataset);
    Pixels original;
    QString error;
    ASSERT_TRUE(decodePixels(dataset, original, &error)) << error.toStdString();

    const DJ2KRepresenatationParameter lossy(c.psnr, false);
    const OFCondition status = encode(dataset, EXS_JPEG2000, &lossy);
    ASSERT_TRUE(status.good()) << status.text();
    const QString path = folder.filePath(QStringLiteral("lossy.dcm"));
    ASSERT_TRUE(save(*file, path, EXS_JPEG2000));

    auto reread = load(path);
    ASSERT_TRUE(reread);
    DcmDataset *encoded = reread->getDataset();
    EXPECT_EQ(sopInstanceUid(encoded), uid) << "the server never makes new UIDs";
    EXPECT_EQ(stringValue(encoded, DCM_LossyImageCompression), QStringLiteral("01"));
    EXPECT_EQ(stringValue(encoded, DCM_LossyImageCompressionMethod), QStringLiteral("ISO_15444_1"));
    // The ratio is only required to exceed 1, meaning that the code stream is smaller than the
    // uncompressed pixels; its exact value depends on the image.
    EXPECT_GT(stringValue(encoded, DCM_LossyImageCompressionRatio).toDouble(), 1.0);
    const QString description = stringValue(encoded, DCM_DerivationDescription);
    EXPECT_TRUE(description.startsWith(QStringLiteral("near lossless JPEG-2000 compression, factor ")));
    EXPECT_TRUE(description.endsWith(QStringLiteral(" (PSNR=%1)").arg(c.psnr))) << description.toStdString();
    // Image Type may be absent from the source, so it is checked only when present. Its first
    // value must then say that the pixels are derived.
    if (encoded->tagExists(DCM_ImageType)) {
        OFString first;
        encoded->findAndGetOFString(DCM_ImageType, first, 0);
        EXPECT_EQ(first, "DERIVED");
    }
    // The item still belongs to the dataset, so it must not be deleted and is valid only as long
    // as the reloaded file is.
    DcmItem *code = nullptr;
    ASSERT_TRUE(encoded->findAndGetSequenceItem(DCM_DerivationCodeSequence, code, 0).good());
    EXPECT_EQ(stringValue(code, DCM_CodeValue), QStringLiteral("113040"));
    EXPECT_EQ(stringValue(code, DCM_CodingSchemeDesignator), QStringLiteral("DCM"));

    Pixels decoded;
    ASSERT_TRUE(decodePixels(encoded, decoded, &error)) << error.toStdString();
    // An ASSERT, so that the quality is not worked out from two value lists of different length.
    ASSERT_EQ(decoded.values.size(), original.values.size());
    Pixels codeStreamRange = original;
    // Only the range used for the peak changes, not the values. Measuring a 12-bit image against
    // 65535 instead of 4095 adds about 24 dB for the same error, so the floors in the table hold
    // only together with this step.
    codeStreamRange.bitsStored = original.bitsStored > 8 ? 16 : 8;
    EXPECT_GE(psnr(codeStreamRange, decoded), c.minimumPsnr);

    Pixels byGdcm;
    ASSERT_TRUE(decodeWithGdcm(path, folder.path(), byGdcm, &error)) << error.toStdString();
    // The comparison is with our own decoded values, not the original ones: the coding loses
    // detail, but two decoders must still agree on the same code stream.
    expectSamePixels(decoded, byGdcm);
}

INSTANTIATE_TEST_SUITE_P(Images, LossyRoundTrip, ::testing::ValuesIn(lossyCases),
                         [](const ::testing::TestParamInfo<LossyCase> &info) { return std::string(info.param.name); });

TEST(J2KEncoder, lowerQualityTargetGivesSmallerCodeStream)
{
    // Each call builds the same image from the same seed, so the target is the only thing that
    // differs between the two sizes.
    auto sizeFor = [](Uint16 target) {
        auto file = makeImage(spec(128, 128, 1, 1, 16, 12, 0, "MONOCHROME2"));
        const DJ2KRepresenatationParameter lossy(target, false);
        EXPECT_TRUE(encode(file->getDataset(), EXS_JPEG2000, &lossy).good());
        // A frame may be spread over several fragments, so the code stream size is the sum of them
        // all.
        size_t total = 0;
        for (const auto &fragment : fragments(file->getDataset()))
            total += fragment.size();
        return total;
    };
    EXPECT_LT(sizeFor(30), sizeFor(70));
}

// Goes through two lossy generations: encode, save, load, decode, save uncompressed, load and
// encode again. The second encoding must add to the history left by the first instead of replacing
// it.
TEST(J2KEncoder, secondLossyEncodingAppendsRatioMethodAndNestsDescription)
{
    QTemporaryDir folder;
    auto file = makeImage(spec(64, 64, 1, 1, 8, 8, 0, "MONOCHROME2"));
    const DJ2KRepresenatationParameter lossy(0, false);
    ASSERT_TRUE(encode(file->getDataset(), EXS_JPEG2000, &lossy).good());
    const QString path = folder.filePath(QStringLiteral("first.dcm"));
    ASSERT_TRUE(save(*file, path, EXS_JPEG2000));
    // Kept from the first generation, because the second description must contain it word for
    // word.
    const QString firstDescription = stringValue(file->getDataset(), DCM_DerivationDescription);

    auto second = load(path);
    DcmDataset *dataset = second->getDataset();
    ASSERT_TRUE(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    // Encode the decoded pixels again, as a fresh uncompressed object would be.
    ASSERT_TRUE(save(*second, folder.filePath(QStringLiteral("plain.dcm")), EXS_LittleEndianExplicit));
    // DCMTK can keep several representations of the pixel data side by side. Loading the
    // uncompressed file gives an object without the earlier JPEG 2000 one, so the next encode()
    // really has to code the pixels.
    auto plain = load(folder.filePath(QStringLiteral("plain.dcm")));
    DcmDataset *again = plain->getDataset();
    ASSERT_TRUE(encode(again, EXS_JPEG2000, &lossy).good());

    // A backslash separates the values of a DICOM attribute, so one entry per generation gives two
    // parts.
    const QStringList ratios = stringValue(again, DCM_LossyImageCompressionRatio).split(QLatin1Char('\\'));
    EXPECT_EQ(ratios.size(), 2);
    EXPECT_EQ(stringValue(again, DCM_LossyImageCompressionMethod), QStringLiteral("ISO_15444_1\\ISO_15444_1"));
    const QString description = stringValue(again, DCM_DerivationDescription);
    // The newest description comes first and the earlier one follows in square brackets, so the
    // text closes with the oldest entry.
    EXPECT_TRUE(description.endsWith(QStringLiteral(" [") + firstDescription + QStringLiteral("]")))
        << description.toStdString();
}

TEST(J2KEncoder, methodGetsSeparatorsToMatchEarlierRatios)
{
    auto file = makeImage(spec(64, 64, 1, 1, 8, 8, 0, "MONOCHROME2"));
    DcmDataset *dataset = file->getDataset();
    // Two earlier ratios but only one method: the lists are already out of step before the encoder
    // adds its own entry to each.
    dataset->putAndInsertString(DCM_LossyImageCompressionRatio, "10\\5");
    dataset->putAndInsertString(DCM_LossyImageCompressionMethod, "ISO_10918_1");
    const DJ2KRepresenatationParameter lossy(0, false);
    ASSERT_TRUE(encode(dataset, EXS_JPEG2000, &lossy).good());
    EXPECT_EQ(stringValue(dataset, DCM_LossyImageCompressionRatio).count(QLatin1Char('\\')), 2);
    // The four backslashes in the literal are two in the text, which leaves an empty second value.
    // The new method thus stands third, in line with the third ratio; with a single separator it
    // would be paired with the earlier ratio 5.
    EXPECT_EQ(stringValue(dataset, DCM_LossyImageCompressionMethod), QStringLiteral("ISO_10918_1\\\\ISO_15444_1"));
}

TEST(J2KEncoder, longDerivationDescriptionIsCut)
{
    auto file = makeImage(spec(64, 64, 1, 1, 8, 8, 0, "MONOCHROME2"));
    DcmDataset *dataset = file->getDataset();
    // 1100 characters exceed the 1024 that the ST value representation allows, even before the new
    // text and the brackets are added.
    dataset->putAndInsertString(DCM_DerivationDescription, QByteArray(1100, 'x').constData());
    const DJ2KRepresenatationParameter lossy(0, false);
    ASSERT_TRUE(encode(dataset, EXS_JPEG2000, &lossy).good());
    const QString description = stringValue(dataset, DCM_DerivationDescription);
    EXPECT_EQ(description.size(), 1024);
    // The cut falls inside the nested old description, and the closing bracket is kept after the
    // dots so that the nesting stays readable.
    EXPECT_TRUE(description.endsWith(QStringLiteral("...]")));
}

// ---- registration parameters ---------------------------------------------------

class EncoderParameterTest : public ::testing::Test
{
protected:
    // The tests of this fixture put their own parameters into the process-wide codec list. gtest
    // calls TearDown even after a failed ASSERT, so the usual registration comes back for the
    // tests that follow.
    void TearDown() override { registerCodecs(); }
};

// With this setting even a lossless encoding gives the object a new SOP Instance UID, and the
// Source Image Sequence must point back to the old one. The round-trip tests above cover the usual
// setting, where the UID stays.
TEST_F(EncoderParameterTest, uidCreationAlwaysGivesNewInstanceWithSourceReference)
{
    DJ2KCodecParameter parameter = serverParameter();
    parameter.uidCreation = DJ2KCodecParameter::UidAlways;
    registerCodecs(parameter);
    auto file = makeImage(spec(32, 32, 1, 1, 16, 12, 0, "MONOCHROME2"));
    DcmDataset *dataset = file->getDataset();
    const QString uid = sopInstanceUid(dataset);
    ASSERT_TRUE(encode(dataset, EXS_JPEG2000LosslessOnly).good());
    // The old UID was copied into a string before encoding, since the dataset itself now holds the
    // new one.
    EXPECT_NE(sopInstanceUid(dataset), uid);
    DcmItem *source = nullptr;
    ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_SourceImageSequence, source, 0).good());
    EXPECT_EQ(stringValue(source, DCM_ReferencedSOPInstanceUID), uid);
}

// With cooked encoding switched off, the samples cover a CT, a 16-bit colour image with two frames
// and a JPEG source, and for each one both Bits Stored and the pixel values must survive.
TEST_F(EncoderParameterTest, rawPathCodesStoredWordsAndKeepsThePixelModule)
{
    DJ2KCodecParameter parameter = serverParameter();
    parameter.preferCookedEncoding = false;
    registerCodecs(parameter);
    QTemporaryDir folder;
    for (const char *sample : { "CT_small.dcm", "SC_rgb_rle_16bit_2frame.dcm", "JPGExtended.dcm" }) {
        SCOPED_TRACE(sample);
        auto file = load(samplePath(QString::fromLatin1(sample)));
        ASSERT_TRUE(file);
        DcmDataset *dataset = file->getDataset();
        Pixels original;
        ASSERT_TRUE(decodePixels(dataset, original));
        // Read before encode() changes the dataset in place, so there is something to compare the
        // result with.
        const QString bitsStored = stringValue(dataset, DCM_BitsStored);
        ASSERT_TRUE(encode(dataset, EXS_JPEG2000LosslessOnly).good());
        EXPECT_EQ(stringValue(dataset, DCM_BitsStored), bitsStored);
        Pixels decoded;
        ASSERT_TRUE(
            saveReloadAndDecode(*file, EXS_JPEG2000LosslessOnly, folder.filePath(QStringLiteral("raw.dcm")), decoded));
        expectSamePixels(original, decoded);
    }
}

TEST_F(EncoderParameterTest, customBlockSizeAndFragmentsStillRoundTrip)
{
    DJ2KCodecParameter parameter = serverParameter();
    parameter.useCustomBlockSize = true;
    // JPEG 2000 wants code block sides that are powers of two, from 4 to 1024, with at most 4096
    // samples in a block; 32 x 16 = 512 fits.
    parameter.blockWidth = 32;
    parameter.blockHeight = 16;
    parameter.fragmentSize = 1; // kbytes: several fragments per frame
    registerCodecs(parameter);
    auto file = makeImage(spec(128, 128, 3, 1, 16, 16, 0, "MONOCHROME2"));
    DcmDataset *dataset = file->getDataset();
    Pixels original;
    ASSERT_TRUE(readPixels(dataset, original));
    ASSERT_TRUE(encode(dataset, EXS_JPEG2000LosslessOnly).good());
    // One fragment per frame would give exactly three, so more than three shows that frames were
    // split. An uncompressed frame is 128 x 128 x 2 = 32768 bytes, far above the one-kilobyte
    // limit.
    EXPECT_GT(fragments(dataset).size(), 3u);

    QTemporaryDir folder;
    Pixels decoded;
    ASSERT_TRUE(saveReloadAndDecode(*file, EXS_JPEG2000LosslessOnly, folder.filePath(QStringLiteral("fragments.dcm")),
                                    decoded));
    expectSamePixels(original, decoded);
}

TEST_F(EncoderParameterTest, threadedCodingGivesTheSameResult)
{
    // Registers the codecs with the given thread count and encodes the same seeded image each
    // time, so any difference between two results comes from the threads.
    auto run = [](int threads) {
        DJ2KCodecParameter parameter = serverParameter();
        parameter.threadCount = threads;
        // A frame of 512 x 512 is coded on one thread under the default settings; a threshold of 0
        // lets the requested count take effect.
        parameter.threadPixelThreshold = 0;
        registerCodecs(parameter, parameter);
        auto file = makeImage(spec(512, 512, 2, 1, 16, 16, 1, "MONOCHROME2"));
        EXPECT_TRUE(encode(file->getDataset(), EXS_JPEG2000LosslessOnly).good());
        return fragments(file->getDataset());
    };
    const auto single = run(1);
    // This run comes last, so its registration with four threads is the one in force for the
    // decoding below.
    const auto threaded = run(4);
    // Two frames with one fragment each; the comparison that follows covers their bytes as well as
    // their number.
    ASSERT_EQ(single.size(), 2u);
    EXPECT_EQ(single, threaded) << "threads must not change the code stream";

    auto file = makeImage(spec(512, 512, 2, 1, 16, 16, 1, "MONOCHROME2"));
    Pixels original;
    ASSERT_TRUE(readPixels(file->getDataset(), original));
    // The new image has the same seed and so the same pixels. Replacing its pixel data with the
    // threaded code stream means that the values read next come from decoding that stream.
    setFragments(file->getDataset(), threaded);
    Pixels decoded;
    ASSERT_TRUE(decodePixels(file->getDataset(), decoded));
    expectSamePixels(original, decoded);
}

TEST(J2KCodec, concurrentConversionsOnSeveralThreads)
{
    // Association threads, HTTP workers and the maintenance pool convert at once.
    constexpr int threads = 6;
    // All three vectors get their full size before a worker starts, and worker t touches only
    // element t. No lock is needed, and no element moves while another thread writes.
    std::vector<Pixels> originals(threads), results(threads);
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it; the vectors are captured by
        // reference and must outlive the workers, which the join below ensures.
        workers.emplace_back([t, &originals, &results, &failures] {
            // Odd workers convert 8-bit RGB and even ones 12-bit monochrome, with heights from 96
            // to 136 rows, so different formats pass through the shared codecs at the same moment.
            ImageSpec s = spec(96 + t * 8, 80, 2, t % 2 ? 3 : 1, t % 2 ? 8 : 16, t % 2 ? 8 : 12, 0,
                               t % 2 ? "RGB" : "MONOCHROME2");
            for (int round = 0; round < 5; ++round) {
                // With five rounds per worker, t * 100 + round never repeats, so pixels mixed up
                // between threads or rounds would show as a difference.
                s.seed = uint32_t(t * 100 + round);
                auto file = makeImage(s);
                DcmDataset *dataset = file->getDataset();
                readPixels(dataset, originals[t]);
                const DJ2KRepresenatationParameter lossless(0, true);
                // The rounds alternate between the two transfer syntaxes, and the parameter keeps
                // both lossless so that the values can be compared exactly.
                if (encode(dataset, round % 2 ? EXS_JPEG2000 : EXS_JPEG2000LosslessOnly, &lossless).bad()) {
                    ++failures[t];
                    continue;
                }
                // A second object from the same spec receives only the fragments, so the decoder
                // cannot return uncompressed pixels that the encoded dataset may still hold.
                auto copy = makeImage(s);
                setFragments(copy->getDataset(), fragments(dataset));
                if (!decodePixels(copy->getDataset(), results[t]) || results[t].values != originals[t].values)
                    ++failures[t];
            }
        });
    }
    // Joining has to come before the counters are read; destroying a thread that is still joinable
    // would also end the program.
    for (std::thread &worker : workers)
        worker.join();
    // The workers only count their failures, and the main thread turns the counts into test
    // results once they have finished.
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// ---- paths and refusals ----------------------------------------------------------

TEST(J2KEncoder, embeddedOverlayMovesToOverlayData)
{
    ImageSpec s = spec(32, 32, 1, 1, 16, 12, 0, "MONOCHROME2");
    auto file = makeImage(s);
    DcmDataset *dataset = file->getDataset();
    // An overlay in bit 12 of the pixel words, as older modalities wrote it.
    Uint16 *words = nullptr;
    DcmElement *pixelData = nullptr;
    ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, pixelData).good());
    // The pointer leads into the element's own buffer, so the loop below changes the dataset's
    // pixels directly.
    ASSERT_TRUE(pixelData->getUint16Array(words).good());
    // Marks column 16 in rows 8 to 23. The 12 stored bits are 0 to 11, so bit 12 is the first one
    // above the pixel value and the image itself is unchanged.
    for (int y = 8; y < 24; ++y)
        words[y * 32 + 16] |= 1u << 12;
    dataset->putAndInsertUint16(DcmTagKey(0x6000, 0x0010), 32);
    dataset->putAndInsertUint16(DcmTagKey(0x6000, 0x0011), 32);
    dataset->putAndInsertString(DcmTagKey(0x6000, 0x0040), "G");
    dataset->putAndInsertString(DcmTagKey(0x6000, 0x0050), "1\\1");
    // 16 bits allocated at bit position 12 tell a reader that the overlay sits inside the pixel
    // words; the values 1 and 0 expected after encoding describe overlay data held in its own
    // element.
    dataset->putAndInsertUint16(DcmTagKey(0x6000, 0x0100), 16);
    dataset->putAndInsertUint16(DcmTagKey(0x6000, 0x0102), 12);
    Pixels original;
    ASSERT_TRUE(readPixels(dataset, original));

    ASSERT_TRUE(encode(dataset, EXS_JPEG2000LosslessOnly).good());
    // The code stream carries only the stored pixel bits, so the overlay has to be copied to its
    // own element or it would be lost.
    EXPECT_TRUE(dataset->tagExists(DcmTagKey(0x6000, 0x3000)));
    EXPECT_EQ(stringValue(dataset, DcmTagKey(0x6000, 0x0100)), QStringLiteral("1"));
    EXPECT_EQ(stringValue(dataset, DcmTagKey(0x6000, 0x0102)), QStringLiteral("0"));
    Pixels decoded;
    ASSERT_TRUE(decodePixels(dataset, decoded));
    expectSamePixels(original, decoded); // values below Bits Stored are untouched
}

// The pixel values are indices into a colour table, not intensities. Any rendering or colour
// conversion would change their meaning, so they must come back exactly and the photometric
// interpretation must stay.
TEST(J2KEncoder, paletteColourGoesTheRawPathAndKeepsItsAttributes)
{
    ImageSpec s = spec(32, 32, 1, 1, 8, 8, 0, "PALETTE COLOR");
    auto file = makeImage(s);
    DcmDataset *dataset = file->getDataset();
    Pixels original;
    ASSERT_TRUE(readPixels(dataset, original));
    ASSERT_TRUE(encode(dataset, EXS_JPEG2000LosslessOnly).good());
    EXPECT_EQ(stringValue(dataset, DCM_PhotometricInterpretation), QStringLiteral("PALETTE COLOR"));
    EXPECT_EQ(stringValue(dataset, DCM_BitsStored), QStringLiteral("8"));
    Pixels decoded;
    ASSERT_TRUE(decodePixels(dataset, decoded));
    expectSamePixels(original, decoded);
}

TEST(J2KEncoder, refusalsLeaveTheObjectUncompressed)
{
    struct Refusal
    {
        const char *what;
        // A function instead of a ready object, so that each file is opened inside the loop, under
        // the trace that names the case.
        std::function<std::unique_ptr<DcmFileFormat>()> make;
    };
    const Refusal refusals[] = {
        { "32-bit RT dose", [] { return load(samplePath(QStringLiteral("rtdose.dcm"))); } },
        { "32-bit colour", [] { return load(samplePath(QStringLiteral("SC_rgb_rle_32bit.dcm"))); } },
        { "YBR_FULL_422 uncompressed (subsampled data)",
          [] { return load(samplePath(QStringLiteral("SC_ybr_full_422_uncompressed.dcm"))); } },
        { "12 bits allocated with an unknown photometric interpretation",
          [] {
              auto file = makeImage(spec(8, 8, 1, 1, 16, 12, 0, "HSV"));
              // Set after the image has been built with 16-bit words, because only the attribute
              // is meant to announce 12 allocated bits.
              file->getDataset()->putAndInsertUint16(DCM_BitsAllocated, 12);
              return file;
          } },
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        auto file = refusal.make();
        ASSERT_TRUE(file);
        DcmDataset *dataset = file->getDataset();
        // Some samples may be stored compressed. Decoding them first ensures that the failure
        // below is the encoder's refusal of the pixel format and not of a compressed source.
        ASSERT_TRUE(dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
        EXPECT_TRUE(encode(dataset, EXS_JPEG2000LosslessOnly).bad());
        // After a refusal the object must still be writable uncompressed and must not claim a JPEG
        // 2000 representation, so a caller can go on using it.
        EXPECT_TRUE(dataset->canWriteXfer(EXS_LittleEndianExplicit));
        EXPECT_FALSE(dataset->canWriteXfer(EXS_JPEG2000LosslessOnly));
    }
}

TEST(J2KEncoder, dcmdumpReadsTheEncodedFile)
{
    if (!toolAvailable(QStringLiteral("dcmdump")))
        GTEST_FAIL() << "dcmdump is missing (install dcmtk)";
    QTemporaryDir folder;
    // dcmdump is a separate program that parses the file on its own, so this checks the file
    // structure without relying on the code that wrote it.
    auto file = load(samplePath(QStringLiteral("MR_small.dcm")));
    ASSERT_TRUE(encode(file->getDataset(), EXS_JPEG2000LosslessOnly).good());
    const QString path = folder.filePath(QStringLiteral("mr.dcm"));
    ASSERT_TRUE(save(*file, path, EXS_JPEG2000LosslessOnly));
    const ToolResult dump = runTool(QStringLiteral("dcmdump"), { QStringLiteral("-q"), path });
    EXPECT_EQ(dump.exitCode, 0) << dump.output.toStdString();
    // dcmdump prints known UIDs by name after an equals sign, so this shows that the file meta
    // header names the right transfer syntax.
    EXPECT_TRUE(dump.output.contains(QStringLiteral("=JPEG2000LosslessOnly"))) << dump.output.toStdString();
    // The item tag with the type pi marks a pixel item, which appears only when the pixel data is
    // encapsulated.
    EXPECT_TRUE(dump.output.contains(QStringLiteral("(fffe,e000) pi"))) << "encapsulated fragments";
}

} // namespace
