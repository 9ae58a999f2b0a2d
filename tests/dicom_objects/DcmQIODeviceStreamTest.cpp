/*
 * Checks reading and writing DICOM through Qt devices, from single stream calls up to whole files.
 * Helpers build a patterned image in memory, encode it to a buffer and pull its pixel bytes out
 * again, so most whole-file tests compare content rather than just status. The tests go from the
 * producer and consumer classes to DicomDeviceIO, covering round trips, delayed loading, large
 * writes, bare data sets and failing devices. With delayed loading the device has to stay open
 * until the values have been used, because parsing leaves long ones behind in it.
 */
#include "dicom/objects/DcmQIODeviceInputStream.h"
#include "dicom/objects/DcmQIODeviceOutputStream.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "tests/dicom_objects/SampleFiles.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrobow.h>

namespace {

// The pattern repeats every 251 bytes rather than every 256, so data shifted by a power of two
// does not match by chance. For example, byte 256 holds 5, not 0.
QByteArray sequentialBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

// The returned pointer owns the buffer. The data has to be set before opening, since QBuffer
// ignores setData while it is open.
QSharedPointer<QIODevice> openBuffer(const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::ReadOnly)
{
    auto *buffer = new QBuffer;
    buffer->setData(bytes);
    buffer->open(mode);
    return QSharedPointer<QIODevice>(buffer);
}

// Gives a null pointer when the file cannot be opened, so callers assert on the result before
// using it.
QSharedPointer<QIODevice> openFile(const QString &path, QIODevice::OpenMode mode)
{
    QSharedPointer<QIODevice> file(new QFile(path));
    return file->open(mode) ? file : QSharedPointer<QIODevice>();
}

// An unreadable file and an empty one both give an empty array, so a caller comparing two results
// must first make sure one of them is not empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// --- producer -------------------------------------------------------------------

TEST(DcmQIODeviceProducer, startsAtTheDevicePositionAndEndsWithTheData)
{
    const QByteArray bytes = sequentialBytes(300);
    const auto device = openBuffer(bytes);
    // Starting at 128 of 300 bytes leaves 172 to read, which shows that positions count from the
    // device's start and not from where the producer began.
    ASSERT_TRUE(device->seek(128));
    DcmQIODeviceProducer producer(device);
    EXPECT_EQ(producer.position(), 128);
    EXPECT_EQ(producer.avail(), 172);
    EXPECT_FALSE(producer.eos());

    char buffer[400];
    EXPECT_EQ(producer.read(buffer, 100), 100);
    EXPECT_EQ(QByteArray(buffer, 100), bytes.mid(128, 100));
    // The first read ended at 228, so a request for 400 bytes is cut to the remaining 72.
    EXPECT_EQ(producer.read(buffer, 400), 72);
    EXPECT_EQ(producer.position(), 300);
    EXPECT_TRUE(producer.eos());
    EXPECT_EQ(producer.avail(), 0);
    // Reading at the end returns 0 and leaves the status good. A failed producer returns -1
    // instead, so callers can tell the two apart.
    EXPECT_EQ(producer.read(buffer, 10), 0);
    EXPECT_TRUE(producer.good());
}

TEST(DcmQIODeviceProducer, skipIsClampedToTheData)
{
    const auto device = openBuffer(sequentialBytes(100));
    ASSERT_TRUE(device->seek(90));
    DcmQIODeviceProducer producer(device);
    EXPECT_EQ(producer.skip(1000), 10);
    EXPECT_TRUE(producer.eos());
    EXPECT_EQ(device->pos(), 100);
}

TEST(DcmQIODeviceProducer, putbackRereadsTheSameBytes)
{
    const QByteArray bytes = sequentialBytes(100);
    DcmQIODeviceProducer producer(openBuffer(bytes));
    char buffer[20];
    ASSERT_EQ(producer.read(buffer, 20), 20);
    producer.putback(5);
    // 20 bytes read minus 5 put back gives position 15, and the next read must start with byte 15
    // again.
    EXPECT_EQ(producer.position(), 15);
    ASSERT_EQ(producer.read(buffer, 10), 10);
    EXPECT_EQ(QByteArray(buffer, 10), bytes.mid(15, 10));
    // Putting back nothing is allowed and must not set an error.
    producer.putback(0);
    EXPECT_TRUE(producer.good());
}

TEST(DcmQIODeviceProducer, putbackBeyondTheStartFailsForGood)
{
    DcmQIODeviceProducer producer(openBuffer(sequentialBytes(100)));
    char buffer[10];
    ASSERT_EQ(producer.read(buffer, 10), 10);
    // Only 10 bytes have been read, so putting back 11 would lead to position -1.
    producer.putback(11);
    EXPECT_FALSE(producer.good());
    EXPECT_EQ(producer.status(), EC_PutbackFailed);
    // The error sticks: later reads return -1 and skips move nothing, even though the device still
    // has data.
    EXPECT_EQ(producer.read(buffer, 10), -1);
    EXPECT_EQ(producer.skip(5), 0);
}

// A stream created by a factory moves the shared device; the first stream
// still reads where it left off.
TEST(DcmQIODeviceProducer, readsOnFromItsOwnPositionAfterAnotherStreamMovedTheDevice)
{
    const QByteArray bytes = sequentialBytes(100);
    const auto device = openBuffer(bytes);
    DcmQIODeviceInputStream stream(device);
    char buffer[10];
    ASSERT_EQ(stream.read(buffer, 10), 10);
    // The factory is made at offset 10 and must keep that offset, although the first stream goes
    // on to 20 before the factory is used.
    std::unique_ptr<DcmInputStreamFactory> factory(stream.newFactory());
    ASSERT_TRUE(factory);
    ASSERT_EQ(stream.read(buffer, 10), 10);

    std::unique_ptr<DcmInputStream> later(factory->create());
    ASSERT_EQ(later->read(buffer, 10), 10);
    EXPECT_EQ(QByteArray(buffer, 10), bytes.mid(10, 10));

    ASSERT_EQ(stream.read(buffer, 10), 10);
    // The first stream had consumed 20 bytes, so it goes on with bytes 20 to 29, whatever the
    // later stream has read.
    EXPECT_EQ(QByteArray(buffer, 10), bytes.mid(20, 10));
}

// --- consumer -------------------------------------------------------------------

TEST(DcmQIODeviceConsumer, writeToAReadOnlyDeviceMakesTheStreamBad)
{
    const auto device = openBuffer(QByteArray(), QIODevice::ReadOnly);
    DcmQIODeviceOutputStream stream(device);
    // The missing write access does not show on construction; the status turns bad with the first
    // write.
    EXPECT_TRUE(stream.good());
    stream.write("abc", 3);
    EXPECT_FALSE(stream.good());
    // The status text has to carry the device's own error message, so that the cause reaches
    // whoever reports the failed write.
    EXPECT_TRUE(QString::fromLocal8Bit(stream.status().text()).startsWith(QStringLiteral("(QIODevice write() error: ")))
        << stream.status().text();
}

// The figure must not depend on the machine's free memory: a stream that
// offers 0 bytes makes the toolkit stop a write halfway.
TEST(DcmQIODeviceConsumer, offersALargeFixedFigure)
{
    // The buffer writes through a pointer to this array, so the array is declared first and
    // outlives the device.
    QByteArray target;
    QSharedPointer<QIODevice> device(new QBuffer(&target));
    ASSERT_TRUE(device->open(QIODevice::WriteOnly));
    DcmQIODeviceConsumer consumer(device);
    // The figure is the same constant whatever the device is, and is no measure of the room left
    // in it.
    EXPECT_EQ(consumer.avail(), DcmQIODeviceConsumer::AvailableBytes);
    EXPECT_GE(consumer.avail(), 1024 * 1024);
    EXPECT_EQ(consumer.write("abcd", 4), 4);
    EXPECT_EQ(consumer.bytesWritten(), 4);
    EXPECT_EQ(target, QByteArray("abcd"));
}

// --- whole files ----------------------------------------------------------------

// A data set with one pixel value of the given size.
std::unique_ptr<DcmFileFormat> imageWithPixelBytes(int size)
{
    std::unique_ptr<DcmFileFormat> fileFormat(new DcmFileFormat);
    DcmDataset *dataset = fileFormat->getDataset();
    char uid[100];
    dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    // Each insertion copies the string, so one buffer can serve for all three UIDs.
    dataset->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    dataset->putAndInsertString(DCM_StudyInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_STUDY_UID_ROOT));
    dataset->putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT));
    dataset->putAndInsertString(DCM_PatientName, "Stream^Test");
    dataset->putAndInsertUint16(DCM_Rows, 1);
    dataset->putAndInsertUint16(DCM_Columns, Uint16(size / 2));
    dataset->putAndInsertUint16(DCM_BitsAllocated, 16);
    dataset->putAndInsertUint16(DCM_BitsStored, 16);
    dataset->putAndInsertUint16(DCM_HighBit, 15);
    dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    const QByteArray pixels = sequentialBytes(size);
    // The bytes are taken as words in the machine's own order, and pixelBytes turns them back the
    // same way, so the comparison holds on any byte order.
    dataset->putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16 *>(pixels.constData()),
                                     unsigned(size / 2));
    return fileFormat;
}

// Asking for the array loads a value that is still waiting in the device. A failed lookup gives an
// empty array, which no test pattern matches.
QByteArray pixelBytes(DcmDataset &dataset)
{
    const Uint16 *pixels = nullptr;
    unsigned long count = 0;
    if (dataset.findAndGetUint16Array(DCM_PixelData, pixels, &count).bad() || !pixels)
        return {};
    // The count is in 16-bit words, hence twice as many bytes. The array copies them, so the
    // result does not depend on the data set's lifetime.
    return QByteArray(reinterpret_cast<const char *>(pixels), int(count * 2));
}

// The file of imageWithPixelBytes(size) as written to a buffer.
QByteArray encodedImage(int size, E_TransferSyntax transferSyntax = EXS_LittleEndianExplicit)
{
    auto fileFormat = imageWithPixelBytes(size);
    QByteArray bytes;
    QSharedPointer<QIODevice> output(new QBuffer(&bytes));
    output->open(QIODevice::WriteOnly);
    if (DicomDeviceIO::writeFileFormat(output, *fileFormat, transferSyntax).bad())
        return {};
    return bytes;
}

struct RoundTripCase
{
    // Becomes the last part of the test's name, so it has to be unique and made of letters and
    // digits.
    const char *name;
    const char *sample; // pydicom test file
    E_TransferSyntax transferSyntax;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase>
{
protected:
    // The sample as the toolkit writes it to a file by path, the reference.
    QByteArray reference()
    {
        const RoundTripCase &c = GetParam();
        DcmFileFormat fileFormat;
        const QString source = SampleFiles::testFile(QString::fromLatin1(c.sample));
        EXPECT_TRUE(fileFormat.loadFile(source.toLocal8Bit().constData()).good()) << c.sample;
        // The toolkit can save in a transfer syntax only if the pixel data exists in a matching
        // representation, so this comes before saving.
        EXPECT_TRUE(fileFormat.getDataset()->chooseRepresentation(c.transferSyntax, nullptr).good());
        const QString path = dir.filePath(QStringLiteral("reference.dcm"));
        // Length encoding, group length and write mode must match those passed in write() below,
        // or the byte comparison fails for reasons unrelated to the streams.
        EXPECT_TRUE(fileFormat
                        .saveFile(path.toLocal8Bit().constData(), c.transferSyntax, EET_ExplicitLength, EGL_recalcGL,
                                  EPD_noChange, 0, 0, EWM_fileformat)
                        .good());
        return readAll(path);
    }

    OFCondition write(const QSharedPointer<QIODevice> &device, DcmFileFormat &fileFormat)
    {
        return DicomDeviceIO::writeFileFormat(device, fileFormat, GetParam().transferSyntax, EET_ExplicitLength,
                                              EGL_recalcGL, EWM_fileformat);
    }

    // Each test case gets its own directory, which is deleted with the fixture, so the fixed file
    // names do not collide.
    QTemporaryDir dir;
};

// Parsed from a QFile with delayed loading (values are read from the file
// while writing) and written to a QBuffer; then parsed from that QBuffer and
// written to a QFile: both give the reference bytes.
TEST_P(RoundTripTest, fileToBufferToFileIsByteForByte)
{
    ASSERT_TRUE(dir.isValid());
    const QByteArray expected = reference();
    ASSERT_FALSE(expected.isEmpty());
    const QString referencePath = dir.filePath(QStringLiteral("reference.dcm"));

    DcmFileFormat fromFile;
    // Must stay open until the write below is done, since long values are still fetched from it at
    // that point.
    const auto input = openFile(referencePath, QIODevice::ReadOnly);
    ASSERT_TRUE(input);
    ASSERT_TRUE(DicomDeviceIO::readFileFormat(input, fromFile, DicomDeviceIO::DelayedLoadingLength).good());
    QByteArray buffered;
    QSharedPointer<QIODevice> buffer(new QBuffer(&buffered));
    ASSERT_TRUE(buffer->open(QIODevice::WriteOnly));
    ASSERT_TRUE(write(buffer, fromFile).good());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full; the sizes
    // are the useful hint.
    EXPECT_TRUE(buffered == expected) << "buffer differs: " << buffered.size() << " vs " << expected.size();

    DcmFileFormat fromBuffer;
    ASSERT_TRUE(DicomDeviceIO::readFileFormat(openBuffer(buffered), fromBuffer).good());
    const QString copyPath = dir.filePath(QStringLiteral("copy.dcm"));
    {
        // The block drops the test's handle before the copy is read back, because a QFile can hold
        // written data in memory until it is closed.
        const auto output = openFile(copyPath, QIODevice::WriteOnly);
        ASSERT_TRUE(output);
        ASSERT_TRUE(write(output, fromBuffer).good());
    }
    EXPECT_TRUE(readAll(copyPath) == expected);
}

const RoundTripCase roundTripCases[] = {
    { "explicitLittleEndian", "CT_small.dcm", EXS_LittleEndianExplicit },
    { "implicitLittleEndian", "MR_small.dcm", EXS_LittleEndianImplicit },
    { "bigEndian", "MR_small.dcm", EXS_BigEndianExplicit },
    { "deflated", "CT_small.dcm", EXS_DeflatedLittleEndianExplicit },
    { "encapsulatedJpeg", "JPEG-lossy.dcm", EXS_JPEGProcess2_4 },
    { "sequences", "rtplan.dcm", EXS_LittleEndianExplicit },
};

// The name function makes results read like
// Samples/RoundTripTest.fileToBufferToFileIsByteForByte/bigEndian instead of ending in an index.
// MR_small.dcm is used twice, so the sample name could not serve here.
INSTANTIATE_TEST_SUITE_P(Samples, RoundTripTest, ::testing::ValuesIn(roundTripCases),
                         [](const ::testing::TestParamInfo<RoundTripCase> &info) { return info.param.name; });

// A value longer than the read limit stays in the device until it is used
// and is then read through a factory at its own offset, after the device was
// moved elsewhere.
TEST(DelayedLoading, largeValueIsReadLaterFromTheDevice)
{
    const int size = 1024 * 1024;
    const QByteArray bytes = encodedImage(size, EXS_LittleEndianExplicit);
    ASSERT_FALSE(bytes.isEmpty());

    const auto input = openBuffer(bytes);
    ASSERT_TRUE(input->seek(0));
    DcmFileFormat parsed;
    ASSERT_TRUE(DicomDeviceIO::readFileFormat(input, parsed, DicomDeviceIO::DelayedLoadingLength).good());
    DcmDataset &dataset = *parsed.getDataset();
    DcmElement *pixelElement = nullptr;
    // The last argument asks for no copy, so this is the data set's own element. Its loaded state
    // can then be watched before and after the value is used; the data set keeps ownership.
    ASSERT_TRUE(dataset.findAndGetElement(DCM_PixelData, pixelElement, OFFalse, OFFalse).good());
    EXPECT_FALSE(pixelElement->valueLoaded());

    // A short value is available while the pixel value is still unloaded.
    OFString name;
    ASSERT_TRUE(dataset.findAndGetOFString(DCM_PatientName, name).good());
    EXPECT_EQ(name, "Stream^Test");
    // Moves the device away from the pixel value, so the delayed read only succeeds if it seeks to
    // its own offset.
    ASSERT_TRUE(input->seek(10));
    EXPECT_EQ(pixelBytes(dataset), sequentialBytes(size));
    EXPECT_TRUE(pixelElement->valueLoaded());
}

// With a decompression filter there is no factory: every value of a deflated
// data set is read at once, so the device may be closed after parsing.
TEST(DelayedLoading, deflatedDataSetIsReadAtOnce)
{
    const QByteArray bytes = encodedImage(64 * 1024, EXS_DeflatedLittleEndianExplicit);
    ASSERT_FALSE(bytes.isEmpty());

    const auto input = openBuffer(bytes);
    DcmFileFormat parsed;
    ASSERT_TRUE(DicomDeviceIO::readFileFormat(input, parsed, DicomDeviceIO::DelayedLoadingLength).good());
    // Closing before the pixels are touched proves that nothing is left to fetch.
    input->close();
    // Makes sure the data really was parsed as deflated, as otherwise the test would say nothing
    // about the filter.
    EXPECT_EQ(parsed.getDataset()->getOriginalXfer(), EXS_DeflatedLittleEndianExplicit);
    EXPECT_EQ(pixelBytes(*parsed.getDataset()), sequentialBytes(64 * 1024));
}

// A value many times the stream's per-call figure is written whole to a
// buffer and to a file, and reads back unchanged.
TEST(LargeWrite, doesNotStopHalfway)
{
    const int size = 48 * 1024 * 1024;
    // Guards the test's purpose: should the per-call figure grow to 12 MiB or more, 48 MiB would
    // no longer need many rounds and the test stops here.
    ASSERT_GT(size, 4 * DcmQIODeviceConsumer::AvailableBytes);
    auto original = imageWithPixelBytes(size);
    const QByteArray expectedPixels = sequentialBytes(size);

    QByteArray bytes;
    QSharedPointer<QIODevice> buffer(new QBuffer(&bytes));
    ASSERT_TRUE(buffer->open(QIODevice::WriteOnly));
    ASSERT_TRUE(DicomDeviceIO::writeFileFormat(buffer, *original, EXS_LittleEndianExplicit).good());
    ASSERT_GT(bytes.size(), size);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("large.dcm"));
    {
        const auto file = openFile(path, QIODevice::WriteOnly);
        ASSERT_TRUE(file);
        ASSERT_TRUE(DicomDeviceIO::writeFileFormat(file, *original, EXS_LittleEndianExplicit).good());
    }
    // The same data set is written twice with the same settings, so both targets must have the
    // same length. The file is closed by now, so its size on disk is final.
    EXPECT_EQ(QFileInfo(path).size(), bytes.size());

    DcmFileFormat parsed;
    ASSERT_TRUE(DicomDeviceIO::readFileFormat(openFile(path, QIODevice::ReadOnly), parsed).good());
    EXPECT_TRUE(pixelBytes(*parsed.getDataset()) == expectedPixels);
}

TEST(DicomDeviceIO, writeToAReadOnlyDeviceFails)
{
    auto original = imageWithPixelBytes(1024);
    const auto device = openBuffer(QByteArray("x"), QIODevice::ReadOnly);
    // The write error of the device has to come back as the returned condition and not stay hidden
    // in the stream.
    EXPECT_TRUE(DicomDeviceIO::writeFileFormat(device, *original).bad());
}

TEST(DicomDeviceIO, truncatedFileIsAnError)
{
    const QByteArray bytes = encodedImage(64 * 1024);
    ASSERT_FALSE(bytes.isEmpty());
    DcmFileFormat parsed;
    // The pixel value makes up nearly the whole file, so half of the bytes end inside it, with
    // fewer left than its length field announces.
    EXPECT_TRUE(DicomDeviceIO::readFileFormat(openBuffer(bytes.left(bytes.size() / 2)), parsed).bad());
}

// A data set without preamble or meta header, however short, is read in
// each encoding; the toolkit's own file reader refuses those under 12 bytes.
TEST(DicomDeviceIO, bareDataSetsOfAnySizeAreRead)
{
    struct Case
    {
        const char *name;
        const char *patientName; // the single attribute
        E_TransferSyntax transferSyntax;
        int size; // of the encoded data set
    };
    // Both encodings need 8 bytes before the value: tag and 4-byte length, or tag, 2-byte type and
    // 2-byte length. "AB" thus gives 10, and the 25 characters of the long name are padded to 26,
    // giving 34.
    const Case cases[] = {
        { "tenBytesImplicit", "AB", EXS_LittleEndianImplicit, 10 },
        { "eightBytesEmptyValue", "", EXS_LittleEndianImplicit, 8 },
        { "tenBytesExplicit", "AB", EXS_LittleEndianExplicit, 10 },
        { "longerImplicit", "Short^Body^Of^Some^Length", EXS_LittleEndianImplicit, 34 },
        { "longerExplicit", "Short^Body^Of^Some^Length", EXS_LittleEndianExplicit, 34 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DcmDataset dataset;
        dataset.putAndInsertString(DCM_PatientName, c.patientName);
        QByteArray bytes;
        QSharedPointer<QIODevice> output(new QBuffer(&bytes));
        ASSERT_TRUE(output->open(QIODevice::WriteOnly));
        ASSERT_TRUE(DicomDeviceIO::writeDataset(output, dataset, c.transferSyntax).good());
        // Pins the encoded size, so the short cases really stay below the 12-byte limit.
        ASSERT_EQ(bytes.size(), c.size);

        DcmFileFormat parsed;
        // No transfer syntax is passed and the bytes have no meta header, so the reader has to
        // work out the encoding from the data alone.
        const OFCondition condition = DicomDeviceIO::readFileFormat(openBuffer(bytes), parsed);
        ASSERT_TRUE(condition.good()) << condition.text();
        OFString name;
        EXPECT_TRUE(parsed.getDataset()->findAndGetOFString(DCM_PatientName, name).good());
        EXPECT_EQ(name, c.patientName);
        // Exactly one element shows that no bytes were misread as a further attribute.
        EXPECT_EQ(parsed.getDataset()->card(), 1u);
    }
}

// Files keep their meta header, with or without the preamble before it.
TEST(DicomDeviceIO, filesWithAndWithoutPreambleKeepTheirMetaHeader)
{
    const QByteArray file = encodedImage(256);
    ASSERT_GT(file.size(), 132);
    // The preamble is 128 bytes followed by the 4-byte DICM prefix, so cutting 132 bytes leaves
    // data that starts directly with the meta header.
    for (const QByteArray &bytes : { file, file.mid(132) }) {
        DcmFileFormat parsed;
        ASSERT_TRUE(DicomDeviceIO::readFileFormat(openBuffer(bytes), parsed).good());
        OFString syntax;
        EXPECT_TRUE(parsed.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, syntax).good());
        EXPECT_EQ(syntax, UID_LittleEndianExplicitTransferSyntax);
        EXPECT_EQ(pixelBytes(*parsed.getDataset()), sequentialBytes(256));
    }
}

// A buffer whose reads fail from a given offset on.
class FailingBuffer : public QBuffer
{
public:
    FailingBuffer(const QByteArray &bytes, qint64 failFrom) : failFrom(failFrom) { setData(bytes); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Judges the range asked for, not the bytes present, and refuses a read as a whole. With a
        // limit of 100, reading 128 bytes from position 0 fails without delivering the first 100.
        if (pos() + maxSize > failFrom) {
            setErrorString(QStringLiteral("simulated read error"));
            // QIODevice takes -1 as an error, while 0 could pass for a normal end of data.
            return -1;
        }
        return QBuffer::readData(data, maxSize);
    }

private:
    qint64 failFrom;
};

TEST(DicomDeviceIO, deviceReadErrorIsAnError)
{
    const QByteArray bytes = encodedImage(64 * 1024);
    ASSERT_FALSE(bytes.isEmpty());
    // The first offset lies inside the 128-byte preamble, the second comes after it, and the last
    // falls in the pixel value near the end, so errors are met at different stages of parsing.
    for (qint64 failFrom : { qint64(100), qint64(400), qint64(bytes.size() - 1000) }) {
        SCOPED_TRACE(failFrom);
        QSharedPointer<QIODevice> device(new FailingBuffer(bytes, failFrom));
        ASSERT_TRUE(device->open(QIODevice::ReadOnly));
        DcmFileFormat parsed;
        EXPECT_TRUE(DicomDeviceIO::readFileFormat(device, parsed).bad());
    }
}
} // namespace
