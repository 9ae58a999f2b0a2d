// A converted object made piece by piece (ConvertedObjectFile): the same
// bytes as the toolkit writes the converted file in one go, its size known
// before the first byte, and an uncompressed object of more than 2 GiB made
// in little memory.

#include "dicom/objects/ConvertedObjectFile.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "tests/jpeg2000/DicomTestImages.h"
#include "tests/support/TestSupport.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

using namespace DicomTestImages;
using namespace ConversionTest;

namespace {

struct Case
{
    const char *sample;
    E_TransferSyntax target;
};

// Named, not printed as raw bytes (their padding is never written).
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.sample << " to " << DcmXfer(c.target).getXferID();
}

// Uncompressed, compressed and pixel-less objects, to every kind of target.
std::vector<Case> cases()
{
    const char *const samples[] = { "CT_small.dcm", "MR_small_implicit.dcm", "MR_small_bigendian.dcm",
                                    "rtdose.dcm", "SC_rgb_rle_2frame.dcm", "image_dfl.dcm", "test-SR.dcm" };
    const E_TransferSyntax targets[] = { EXS_LittleEndianImplicit, EXS_LittleEndianExplicit, EXS_BigEndianExplicit,
                                         EXS_DeflatedLittleEndianExplicit, EXS_JPEGProcess14SV1, EXS_RLELossless };
    std::vector<Case> all;
    for (const char *sample : samples)
        for (const E_TransferSyntax target : targets)
            all.push_back({ sample, target });
    return all;
}

std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    std::string name = std::string(info.param.sample) + "_to_" + DcmXfer(info.param.target).getXferID();
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

// The converted object as the toolkit writes it whole.
QByteArray wholeFile(const std::shared_ptr<DicomObject> &object, E_TransferSyntax target)
{
    const Conversion conversion = convert(object, target);
    if (!conversion.succeeded)
        return QByteArray();
    DcmFileFormat &file = *conversion.fileFormat;
    const E_TransferSyntax syntax
        = file.getDataset()->canWriteXfer(target) ? target : file.getDataset()->getCurrentXfer();
    QByteArray bytes;
    QSharedPointer<QBuffer> buffer(new QBuffer(&bytes));
    buffer->open(QIODevice::WriteOnly);
    const E_EncodingType encoding = int(syntax) <= int(EXS_BigEndianExplicit) ? EET_ExplicitLength : EET_UndefinedLength;
    if (DicomDeviceIO::writeFileFormat(buffer, file, syntax, encoding, EGL_recalcGL, EWM_createNewMeta).bad())
        return QByteArray();
    return bytes;
}

class ConvertedObjectFileMatrix : public ::testing::TestWithParam<Case>
{
};

TEST_P(ConvertedObjectFileMatrix, piecesMakeTheFileTheToolkitWrites)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    auto object = storedObject(folder.filePath(QStringLiteral("device")),
                               samplePath(QString::fromLatin1(GetParam().sample)));
    ASSERT_TRUE(object) << "pydicom's test files are missing (install python3-pydicom)";
    const QByteArray expected = wholeFile(object, GetParam().target);

    ConvertedObjectFile file;
    if (expected.isEmpty()) {
        EXPECT_FALSE(file.open(object, GetParam().target)) << "the conversion is refused";
        EXPECT_FALSE(file.fileUnreadable()) << "the stored file was read";
        return;
    }
    ASSERT_TRUE(file.open(object, GetParam().target));
    EXPECT_EQ(file.size(), expected.size());
    QByteArray made;
    // Pieces of an odd size: values and element heads are cut anywhere.
    while (!file.atEnd())
        ASSERT_TRUE(file.read(made, 1000)) << qPrintable(file.errorText());
    EXPECT_TRUE(made == expected) << made.size() << " bytes made, " << expected.size() << " written whole";
    EXPECT_TRUE(file.read(made, 1000)) << "reading at the end adds nothing";
    EXPECT_EQ(made.size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Samples, ConvertedObjectFileMatrix, ::testing::ValuesIn(cases()), caseName);

// A stored file that is gone or cut short is told apart from an object the
// conversion refuses: an answer under way breaks off for the first.
TEST(ConvertedObjectFile, unreadableStoredFileIsToldApart)
{
    const struct
    {
        const char *name;
        bool (*change)(const QString &path);
    } cases[] = { { "gone", [](const QString &path) { return QFile::remove(path); } },
                  { "cut short", [](const QString &path) { return QFile::resize(path, 300); } } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        auto object
            = storedObject(folder.filePath(QStringLiteral("device")), samplePath(QStringLiteral("CT_small.dcm")));
        ASSERT_TRUE(object) << "pydicom's test files are missing (install python3-pydicom)";
        ASSERT_TRUE(c.change(object->filePath()));
        ConvertedObjectFile file;
        EXPECT_FALSE(file.open(object, EXS_JPEGProcess14SV1));
        EXPECT_TRUE(file.fileUnreadable());
    }
}

qint64 residentBytes()
{
    return TestSupport::processMemoryBytes(QCoreApplication::applicationPid(), "VmRSS");
}

// An Implicit VR Little Endian object whose Pixel Data of frames x 2 MiB is
// a hole of the file system but for a marker at its end.
bool writeLargeImplicitObject(const QString &path, int frames, const QByteArray &marker)
{
    DcmFileFormat format;
    DcmDataset &dataset = *format.getDataset();
    dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.9.1");
    dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.9");
    dataset.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.9.2");
    dataset.putAndInsertString(DCM_NumberOfFrames, QByteArray::number(frames).constData());
    dataset.putAndInsertUint16(DCM_Rows, 1024);
    dataset.putAndInsertUint16(DCM_Columns, 1024);
    dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
    dataset.putAndInsertUint16(DCM_BitsStored, 16);
    dataset.putAndInsertUint16(DCM_HighBit, 15);
    dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
    if (format.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianImplicit).bad())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append))
        return false;
    const quint32 length = quint32(frames) * 2 * 1024 * 1024;
    const char head[8] = { char(0xE0), 0x7F, 0x10, 0x00, char(length), char(length >> 8), char(length >> 16),
                           char(length >> 24) };
    file.write(head, 8);
    const qint64 end = file.pos() + length;
    return file.resize(end - marker.size()) && file.seek(end - marker.size()) && file.write(marker) == marker.size();
}

TEST(ConvertedObjectFile, objectOverTwoGibibytesIsMadeInLittleMemory)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The stored file of a small sample, replaced in place (a copy would fill the holes).
    auto object = storedObject(folder.filePath(QStringLiteral("device")), samplePath(QStringLiteral("CT_small.dcm")));
    ASSERT_TRUE(object);
    const QByteArray marker = "last frame ends here";
    const int frames = 1100; // 2.15 GiB
    ASSERT_TRUE(writeLargeImplicitObject(object->filePath(), frames, marker));

    const qint64 before = residentBytes();
    ConvertedObjectFile file;
    ASSERT_TRUE(file.open(object, EXS_LittleEndianExplicit));
    const qint64 value = qint64(frames) * 2 * 1024 * 1024;
    EXPECT_GT(file.size(), value);
    EXPECT_LT(file.size(), value + 4096);
    qint64 made = 0;
    qint64 peak = 0;
    QByteArray piece;
    while (!file.atEnd()) {
        piece.clear();
        ASSERT_TRUE(file.read(piece, 1024 * 1024)) << qPrintable(file.errorText());
        made += piece.size();
        peak = qMax(peak, residentBytes());
    }
    EXPECT_EQ(made, file.size());
    EXPECT_TRUE(piece.endsWith(marker));
    if (!TestSupport::sanitizerHoldsFreedMemory()) {
        EXPECT_LT(peak - before, 64 * 1024 * 1024) << "resident growth while " << made << " bytes were made";
    }
}

} // namespace
