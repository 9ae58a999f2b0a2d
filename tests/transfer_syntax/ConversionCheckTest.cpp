// The check made before an answer that converts objects starts
// (checkConversion) against the conversion itself (ConvertedObjectFile), on
// every target a WADO-RS retrieval converts to: over every sample file of
// pydicom (uncompressed, compressed in every codec, pixel-less, odd ones),
// over a table of image shapes (colour models, bit depths, signs, planar
// configurations, frames) and over images whose lossy JPEG copy depends on
// their values alone. The check must refuse exactly what the conversion
// refuses; only a stream stored compressed that does not decode may be
// found by the conversion alone.

#include "database/DicomObject.h"
#include "dicom/objects/ConversionCheck.h"
#include "dicom/objects/ConvertedObjectFile.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "tests/jpeg2000/DicomTestImages.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

using namespace DicomTestImages;
using namespace ConversionTest;
using Outcome = ConversionVerdict::Outcome;

namespace {

// What a WADO-RS retrieval converts to (Implicit VR and Big Endian go as
// Explicit VR Little Endian).
const E_TransferSyntax kTargets[] = { EXS_LittleEndianExplicit, EXS_DeflatedLittleEndianExplicit,
                                      EXS_JPEGProcess1,         EXS_JPEGProcess14SV1,
                                      EXS_JPEGLSLossless,       EXS_JPEGLSLossy,
                                      EXS_JPEG2000LosslessOnly, EXS_JPEG2000,
                                      EXS_RLELossless };

const char *outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Converts:
        return "converts";
    case Outcome::Refused:
        return "refused";
    case Outcome::Unreadable:
        return "unreadable";
    }
    return "?";
}

// The object record of a stored file, its syntax as the store records it.
std::shared_ptr<DicomObject> recordOf(const QString &device, const QString &file)
{
    auto object = storedObject(device, file);
    if (!object)
        return nullptr;
    DcmFileFormat format;
    OFString syntax;
    if (format.loadFile(file.toLocal8Bit().constData()).good())
        format.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, syntax);
    object->transferSyntaxUid = QString::fromLatin1(syntax.c_str());
    return object;
}

// Whether the file's pixel data decode (uncompressed ones always do).
bool decodes(const QString &file)
{
    auto format = load(file);
    return format && format->getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good();
}

// Tallies agreement between the check and the conversion over many objects.
class Agreement
{
public:
    explicit Agreement(const QString &device) : device(device) {}

    void compare(const QString &label, const QString &file, E_TransferSyntax target)
    {
        const auto object = recordOf(device, file);
        ASSERT_TRUE(object) << qPrintable(label);
        const ConversionVerdict verdict = checkConversion(object, target);
        ConvertedObjectFile converted;
        const bool made = converted.open(object, target);
        const bool unreadable = !made && converted.fileUnreadable();
        const Outcome expected = made ? Outcome::Converts : unreadable ? Outcome::Unreadable : Outcome::Refused;
        // A compressed stream that does not decode may be found by the conversion alone.
        const bool agrees = verdict.outcome == expected
            || (expected == Outcome::Refused && verdict.outcome == Outcome::Converts && !decodes(file));
        const QString line = QStringLiteral("%1 to %2: the check says %3 (%4), the conversion %5")
                                 .arg(label, QString::fromLatin1(DcmXfer(target).getXferName()),
                                      QString::fromLatin1(outcomeName(verdict.outcome)), verdict.reason,
                                      QString::fromLatin1(outcomeName(expected)));
        if (!agrees)
            disagreements << line;
        else if (verdict.outcome != expected)
            std::printf("found by the conversion alone: %s\n", qPrintable(line));
        ++counts[int(expected)];
        QDir(QFileInfo(object->filePath()).absolutePath()).removeRecursively();
    }

    void expectAgreement(int least) const
    {
        EXPECT_TRUE(disagreements.isEmpty()) << qPrintable(disagreements.join('\n'));
        // The table must exercise both answers.
        EXPECT_GE(counts[int(Outcome::Converts)], least);
        EXPECT_GE(counts[int(Outcome::Refused)], least);
    }

private:
    QString device;
    QStringList disagreements;
    int counts[3] = {};
};

class ConversionCheckTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    QString save(DcmFileFormat &file, const QString &name, E_TransferSyntax syntax = EXS_LittleEndianExplicit)
    {
        const QString path = folder.filePath(name);
        EXPECT_TRUE(DicomTestImages::save(file, path, syntax)) << qPrintable(name);
        return path;
    }

    QTemporaryDir folder;
};

TEST_F(ConversionCheckTest, AgreesWithTheConversionOnEverySampleFile)
{
    const QString samples = sampleFolder();
    ASSERT_FALSE(samples.isEmpty()) << "pydicom's test files are missing (install python3-pydicom)";
    Agreement agreement(folder.filePath(QStringLiteral("device")));
    const QStringList files = QDir(samples).entryList({ QStringLiteral("*.dcm") }, QDir::Files, QDir::Name);
    ASSERT_GT(files.size(), 40);
    for (const QString &name : files) {
        for (const E_TransferSyntax target : kTargets)
            agreement.compare(name, samples + QLatin1Char('/') + name, target);
    }
    agreement.expectAgreement(20);
}

struct Shape
{
    const char *photometric;
    int samples;
    int bitsAllocated;
    int bitsStored;
    int highBit;
    int pixelRepresentation;
    int planar;
    int frames;
    int rows;
    int columns;
};

// Every colour model a codec tells apart, at the bit depths each one refuses
// or takes, with the high bit in place or not.
std::vector<Shape> shapes()
{
    std::vector<Shape> all;
    for (const char *photometric : { "MONOCHROME1", "MONOCHROME2", "PALETTE COLOR" }) {
        for (const int bitsAllocated : { 1, 8, 16, 32 }) {
            for (const int bitsStored : { 1, 6, 8, 12, 16, 24 }) {
                if (bitsStored > bitsAllocated)
                    continue;
                for (const int highBit : { bitsStored - 1, bitsAllocated - 1 }) {
                    for (const int sign : { 0, 1 }) {
                        all.push_back({ photometric, 1, bitsAllocated, bitsStored, highBit, sign, 0, 1, 16, 16 });
                        if (highBit == bitsAllocated - 1)
                            break;
                    }
                }
            }
        }
    }
    for (const char *photometric : { "RGB", "YBR_FULL", "YBR_FULL_422", "YBR_ICT", "YBR_RCT" }) {
        for (const int bitsAllocated : { 8, 16 }) {
            for (const int bitsStored : { 6, 8, 12, 16 }) {
                if (bitsStored > bitsAllocated)
                    continue;
                for (const int sign : { 0, 1 })
                    for (const int planar : { 0, 1 })
                        all.push_back({ photometric, 3, bitsAllocated, bitsStored, bitsStored - 1, sign, planar, 2, 6, 8 });
            }
        }
    }
    // One pixel, odd sides, many frames.
    all.push_back({ "MONOCHROME2", 1, 16, 12, 11, 0, 0, 1, 1, 1 });
    all.push_back({ "MONOCHROME2", 1, 8, 8, 7, 1, 0, 3, 5, 3 });
    all.push_back({ "RGB", 3, 8, 8, 7, 0, 1, 3, 7, 5 });
    return all;
}

// A synthetic image of the shape: pixel data sized by Bits Allocated (1-bit
// data packed), a palette's tables when it has one.
std::unique_ptr<DcmFileFormat> imageOf(const Shape &shape)
{
    ImageSpec spec;
    spec.rows = shape.rows;
    spec.columns = shape.columns;
    spec.frames = shape.frames;
    spec.samplesPerPixel = shape.samples;
    spec.bitsAllocated = shape.bitsAllocated == 8 ? 8 : 16;
    spec.bitsStored = std::min(shape.bitsStored, spec.bitsAllocated);
    spec.pixelRepresentation = shape.pixelRepresentation;
    spec.planarConfiguration = shape.planar;
    spec.photometric = QString::fromLatin1(shape.photometric);
    auto file = makeImage(spec);
    DcmDataset &dataset = *file->getDataset();
    dataset.putAndInsertUint16(DCM_BitsAllocated, Uint16(shape.bitsAllocated));
    dataset.putAndInsertUint16(DCM_BitsStored, Uint16(shape.bitsStored));
    dataset.putAndInsertUint16(DCM_HighBit, Uint16(shape.highBit));
    if (shape.bitsAllocated == 1 || shape.bitsAllocated == 32) {
        const size_t samples = size_t(shape.rows) * shape.columns * shape.samples * shape.frames;
        const size_t bytes = shape.bitsAllocated == 32 ? samples * 4 : (samples + 7) / 8;
        std::vector<Uint16> words((bytes + 1) / 2);
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = Uint16(i * 2654435761u >> 7);
        dataset.putAndInsertUint16Array(DCM_PixelData, words.data(), Uint32(words.size()));
    }
    if (QByteArray(shape.photometric) == "PALETTE COLOR") {
        const Uint16 descriptor[3] = { 256, 0, 16 };
        std::vector<Uint16> table(256);
        for (int i = 0; i < 256; ++i)
            table[size_t(i)] = Uint16(i * 257);
        for (const DcmTagKey &tag : { DCM_RedPaletteColorLookupTableDescriptor,
                                      DCM_GreenPaletteColorLookupTableDescriptor,
                                      DCM_BluePaletteColorLookupTableDescriptor })
            dataset.putAndInsertUint16Array(tag, descriptor, 3);
        for (const DcmTagKey &tag : { DCM_RedPaletteColorLookupTableData, DCM_GreenPaletteColorLookupTableData,
                                      DCM_BluePaletteColorLookupTableData })
            dataset.putAndInsertUint16Array(tag, table.data(), 256);
    }
    return file;
}

TEST_F(ConversionCheckTest, AgreesWithTheConversionOnEveryShape)
{
    Agreement agreement(folder.filePath(QStringLiteral("device")));
    int index = 0;
    for (const Shape &shape : shapes()) {
        auto image = imageOf(shape);
        const QString label = QStringLiteral("%1 %2x%3 samples %4, %5 bits allocated, %6 stored, high bit %7, %8, planar %9")
                                  .arg(QString::fromLatin1(shape.photometric))
                                  .arg(shape.rows)
                                  .arg(shape.columns)
                                  .arg(shape.samples)
                                  .arg(shape.bitsAllocated)
                                  .arg(shape.bitsStored)
                                  .arg(shape.highBit)
                                  .arg(shape.pixelRepresentation ? "signed" : "unsigned")
                                  .arg(shape.planar);
        const QString file = save(*image, QStringLiteral("shape%1.dcm").arg(++index));
        for (const E_TransferSyntax target : kTargets)
            agreement.compare(label, file, target);
    }
    agreement.expectAgreement(50);
}

// Images whose lossy JPEG copy depends on the values they hold: of an IOD
// without a Modality LUT they must fit 8 unsigned bits; PET keeps its
// intercept at 0, so no negative value; CT may be shifted and scaled. The
// extreme value lies in one sample of the last frame only, and the image is
// stored uncompressed and compressed without loss (the check decodes it).
TEST_F(ConversionCheckTest, LossyJpegCopiesDependOnTheValuesOfEveryFrame)
{
    const struct
    {
        const char *name;
        const char *sopClass;
        int pixelRepresentation;
        int lowest;
        int highest;
        int extreme; // one sample of the last frame
        bool converts;
    } cases[] = {
        { "MR 0..255", UID_MRImageStorage, 0, 0, 255, 255, true },
        { "MR 0..255, one sample 256", UID_MRImageStorage, 0, 0, 255, 256, false },
        { "signed MR 0..200", UID_MRImageStorage, 1, 0, 200, 200, true },
        { "signed MR 0..200, one sample -1", UID_MRImageStorage, 1, 0, 200, -1, false },
        { "PET 0..30000", UID_PositronEmissionTomographyImageStorage, 1, 0, 30000, 30000, true },
        { "PET 0..30000, one sample -1", UID_PositronEmissionTomographyImageStorage, 1, 0, 30000, -1, false },
        { "CT -1024..3071", UID_CTImageStorage, 1, -1024, 3071, -2000, true },
    };
    const E_TransferSyntax storedIn[] = { EXS_LittleEndianExplicit, EXS_JPEGLSLossless, EXS_RLELossless };
    int index = 0;
    for (const auto &c : cases) {
        ImageSpec spec;
        spec.rows = 32;
        spec.columns = 24;
        spec.frames = 3;
        spec.bitsAllocated = 16;
        spec.bitsStored = 16;
        spec.pixelRepresentation = c.pixelRepresentation;
        spec.lowest = c.lowest;
        spec.highest = c.highest;
        spec.sopClassUid = QString::fromLatin1(c.sopClass);
        auto image = makeImage(spec);
        DcmDataset &dataset = *image->getDataset();
        Uint16 *words = nullptr;
        ASSERT_TRUE(dataset.findAndGetUint16Array(DCM_PixelData, const_cast<const Uint16 *&>(words)).good());
        words[size_t(spec.rows) * spec.columns * 2 + 77] = Uint16(Sint16(c.extreme));
        if (QByteArray(c.sopClass) != UID_MRImageStorage) {
            dataset.putAndInsertString(DCM_RescaleSlope, "1");
            dataset.putAndInsertString(DCM_RescaleIntercept, "0");
        }
        for (const E_TransferSyntax syntax : storedIn) {
            SCOPED_TRACE(std::string(c.name) + " stored in " + DcmXfer(syntax).getXferName());
            DcmFileFormat copy(*image);
            ASSERT_TRUE(TransferSyntaxes::convertForDelivery(copy.getDataset(), syntax).good());
            const QString file = save(copy, QStringLiteral("values%1.dcm").arg(++index), syntax);
            auto object = recordOf(folder.filePath(QStringLiteral("device")), file);
            ASSERT_TRUE(object);
            const ConversionVerdict verdict = checkConversion(object, EXS_JPEGProcess1);
            EXPECT_EQ(verdict.outcome, c.converts ? Outcome::Converts : Outcome::Refused) << qPrintable(verdict.reason);
            ConvertedObjectFile converted;
            EXPECT_EQ(converted.open(object, EXS_JPEGProcess1), c.converts);
        }
    }
}

// An unreadable stored file is told apart from a refusal; a conversion that
// needs no codec reads nothing (the answer meets the file when it sends it).
TEST_F(ConversionCheckTest, UnreadableFilesAndConversionsWithoutCodec)
{
    const QString ct = samplePath(QStringLiteral("CT_small.dcm"));
    ASSERT_FALSE(ct.isEmpty());
    const QString device = folder.filePath(QStringLiteral("device"));
    const struct
    {
        const char *name;
        bool (*change)(const QString &path);
    } breakages[] = { { "gone", [](const QString &path) { return QFile::remove(path); } },
                      { "cut short", [](const QString &path) { return QFile::resize(path, 300); } } };
    for (const auto &breakage : breakages) {
        SCOPED_TRACE(breakage.name);
        auto object = recordOf(device, ct);
        ASSERT_TRUE(object);
        ASSERT_TRUE(breakage.change(object->filePath()));
        EXPECT_EQ(checkConversion(object, EXS_JPEGProcess14SV1).outcome, Outcome::Unreadable);
        for (const E_TransferSyntax target : { EXS_LittleEndianExplicit, EXS_DeflatedLittleEndianExplicit })
            EXPECT_EQ(checkConversion(object, target).outcome, Outcome::Converts);
        object->transferSyntaxUid = QStringLiteral("1.2.840.10008.1.2.4.70");
        EXPECT_EQ(checkConversion(object, EXS_JPEGProcess14SV1).outcome, Outcome::Converts) << "already in the target";
        object->transferSyntaxUid.clear();
        EXPECT_EQ(checkConversion(object, EXS_LittleEndianExplicit).outcome, Outcome::Unreadable)
            << "a record without a syntax is read";
    }
}

} // namespace
