/*
 * Supplies DICOM images to JPEG 2000 tests, found in an installed pydicom or generated, and turns
 * them into flat integer samples that can be compared across codecs. Pixels reach a test through
 * readPixels, which demands uncompressed data; decodePixels puts a dataset into that state first,
 * and the save-and-reload and GDCM routes both end there. The comparison helpers then work on
 * sample values alone, in frame, row, column, component order. Failures come back as an empty
 * string, a null pointer or false with an optional error text, so the caller decides whether to
 * skip or fail.
 */
#include "tests/jpeg2000/DicomTestImages.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace DicomTestImages {

// Tries the configured folder, then the usual system folder, then asks Python. A folder counts
// only if it holds CT_small.dcm, so a wrong setting falls through to the next candidate. The
// result is empty when none qualifies.
QString sampleFolder()
{
    const QString configured = qEnvironmentVariable("PACS_PYDICOM_TEST_FILES");
    QStringList candidates;
    if (!configured.isEmpty())
        candidates << configured;
    candidates << QStringLiteral("/usr/lib/python3/dist-packages/pydicom/data/test_files");
    for (const QString &candidate : candidates) {
        if (QFileInfo::exists(candidate + QStringLiteral("/CT_small.dcm")))
            return candidate;
    }
    // Wherever the system's Python keeps pydicom.
    const ToolResult located = runTool(QStringLiteral("/usr/bin/python3"),
                                       { QStringLiteral("-c"),
                                         QStringLiteral("import pydicom.data, os; "
                                                        "print(os.path.dirname(pydicom.data.__file__))") });
    // Standard error is merged into the tool's output, so a warning would end up in this path; the
    // existence check below rejects such a result even when the exit code is 0.
    const QString folder = located.output.trimmed() + QStringLiteral("/test_files");
    if (located.exitCode == 0 && QFileInfo::exists(folder + QStringLiteral("/CT_small.dcm")))
        return folder;
    return {};
}

QString samplePath(const QString &name)
{
    // The search may start a Python process, so it runs once per test program. An empty result is
    // kept too, and later changes to the environment variable have no effect.
    static const QString folder = sampleFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + name;
}

// Returns null for an empty path, so the result of samplePath can be passed in directly. DCMTK may
// leave large values such as pixel data on disk until they are first used, so the file must stay
// in place while the object is being read.
std::unique_ptr<DcmFileFormat> load(const QString &path)
{
    auto file = std::make_unique<DcmFileFormat>();
    if (path.isEmpty() || file->loadFile(OFFilename(QFile::encodeName(path).constData())).bad())
        return nullptr;
    return file;
}

bool save(DcmFileFormat &file, const QString &path, E_TransferSyntax syntax)
{
    return file.saveFile(OFFilename(QFile::encodeName(path).constData()), syntax).good();
}

namespace {

Uint16 uint16Of(DcmItem *item, const DcmTagKey &tag, Uint16 fallback)
{
    Uint16 value = fallback;
    // The fallback is returned explicitly because a failed lookup may have overwritten value.
    if (item->findAndGetUint16(tag, value).bad())
        return fallback;
    return value;
}

// Keeps the low Bits Stored bits and extends the sign from the highest of them. With 12 bits,
// signed, 0xF800 is masked to 0x800, its sign bit is set, and OR with 0xFFFFF000 gives -2048;
// unsigned it stays 2048. bitsStored must be at least 1, which readPixels checks beforehand.
int32_t normalised(uint32_t raw, int bitsStored, bool isSigned)
{
    // Shifting a 32-bit value by 32 is undefined in C++, so the full width gets its own mask.
    const uint32_t mask = bitsStored >= 32 ? 0xFFFFFFFFu : ((1u << bitsStored) - 1);
    uint32_t value = raw & mask;
    if (isSigned && bitsStored < 32 && (value & (1u << (bitsStored - 1))))
        value |= ~mask;
    return int32_t(value);
}

} // namespace

// Fills pixels with interleaved samples whatever the stored planar configuration, so images that
// differ only in layout compare equal. The attributes in pixels are already overwritten when a
// later check fails, so its content is meaningful only on true.
bool readPixels(DcmItem *item, Pixels &pixels, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    pixels.rows = uint16Of(item, DCM_Rows, 0);
    pixels.columns = uint16Of(item, DCM_Columns, 0);
    pixels.samplesPerPixel = uint16Of(item, DCM_SamplesPerPixel, 1);
    const int bitsAllocated = uint16Of(item, DCM_BitsAllocated, 0);
    pixels.bitsStored = uint16Of(item, DCM_BitsStored, 0);
    pixels.isSigned = uint16Of(item, DCM_PixelRepresentation, 0) != 0;
    pixels.photometric = stringValue(item, DCM_PhotometricInterpretation);
    // Planar Configuration matters only with several samples per pixel; for one sample both
    // layouts are the same.
    const bool planar = pixels.samplesPerPixel > 1 && uint16Of(item, DCM_PlanarConfiguration, 0) == 1;
    Sint32 frames = 1;
    if (item->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
        frames = 1;
    pixels.frames = frames;
    if (pixels.rows == 0 || pixels.columns == 0 || pixels.bitsStored == 0)
        return fail(QStringLiteral("no image attributes"));
    if (bitsAllocated != 1 && bitsAllocated != 8 && bitsAllocated != 16 && bitsAllocated != 32)
        return fail(QStringLiteral("unsupported Bits Allocated %1").arg(bitsAllocated));

    DcmElement *element = nullptr;
    if (item->findAndGetElement(DCM_PixelData, element).bad() || !element)
        return fail(QStringLiteral("no pixel data"));
    Uint8 *bytes = nullptr;
    if (element->getUint8Array(bytes).bad() || !bytes)
        return fail(QStringLiteral("pixel data not readable"));
    // Pixel data in memory are in host byte order, words of Bits Allocated.
    const size_t pixelsPerFrame = size_t(pixels.rows) * pixels.columns;
    const size_t samples = pixelsPerFrame * pixels.samplesPerPixel * size_t(frames);
    // One-bit samples are packed without gaps, even between frames, so the size is rounded up once
    // for the whole image: 9 samples need 2 bytes. Longer data are accepted because the value may
    // carry a padding byte.
    const size_t needed = bitsAllocated == 1 ? (samples + 7) / 8 : samples * (bitsAllocated / 8);
    if (element->getLength() < needed)
        return fail(QStringLiteral("pixel data too short: %1 < %2").arg(element->getLength()).arg(needed));

    pixels.values.assign(samples, 0);
    const size_t n = size_t(pixels.samplesPerPixel);
    for (size_t frame = 0; frame < size_t(frames); ++frame) {
        for (size_t k = 0; k < n; ++k) {
            for (size_t i = 0; i < pixelsPerFrame; ++i) {
                const size_t frameBase = frame * pixelsPerFrame * n;
                // Index of the sample as stored. In a 2 x 2 image with three samples, frame 1
                // starts at 12; component 2 of pixel 1 is at 12 + 2 * 4 + 1 = 21 when planar and
                // at 12 + 1 * 3 + 2 = 17 when interleaved. It is written to 17 in both cases.
                const size_t stored = frameBase + (planar ? k * pixelsPerFrame + i : i * n + k);
                uint32_t raw = 0;
                switch (bitsAllocated) {
                case 1:
                    // The first pixel sits in the lowest bit: sample 10 is bit 2 of byte 1.
                    raw = (bytes[stored / 8] >> (stored % 8)) & 1u;
                    break;
                case 8:
                    raw = bytes[stored];
                    break;
                case 16: {
                    Uint16 word;
                    std::memcpy(&word, bytes + stored * 2, 2);
                    raw = word;
                    break;
                }
                default:
                    std::memcpy(&raw, bytes + stored * 4, 4);
                    break;
                }
                pixels.values[frameBase + i * n + k] = normalised(raw, pixels.bitsStored, pixels.isSigned);
            }
        }
    }
    return true;
}

// Converts the dataset itself, not a copy, so the caller's object changes. A codec for the current
// transfer syntax must be registered with DCMTK, otherwise the conversion fails. Attributes are
// read only afterwards because a decoder may rewrite them, for example the photometric
// interpretation.
bool decodePixels(DcmDataset *dataset, Pixels &pixels, QString *error)
{
    const OFCondition status = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    if (status.bad()) {
        if (error)
            *error = QStringLiteral("decoding failed: ") + QString::fromLatin1(status.text());
        return false;
    }
    return readPixels(dataset, pixels, error);
}

// ASSERT_EQ leaves only this function, so the calling test carries on after a mismatch. Bits
// Stored, signedness and photometric interpretation are not compared.
void expectSamePixels(const Pixels &expected, const Pixels &actual)
{
    ASSERT_EQ(expected.rows, actual.rows);
    ASSERT_EQ(expected.columns, actual.columns);
    ASSERT_EQ(expected.frames, actual.frames);
    ASSERT_EQ(expected.samplesPerPixel, actual.samplesPerPixel);
    ASSERT_EQ(expected.values.size(), actual.values.size());
    size_t differences = 0, first = 0;
    for (size_t i = 0; i < expected.values.size(); ++i) {
        // Counts all differences but remembers just the first, giving one failure message instead
        // of one per sample.
        if (expected.values[i] != actual.values[i] && differences++ == 0)
            first = i;
    }
    EXPECT_EQ(differences, 0u) << "first difference at sample " << first << ": " << expected.values[first] << " became "
                               << actual.values[first];
}

// Going through the disk makes the pixels come from the encoded file, not from a representation
// still held in memory by the given object.
bool saveReloadAndDecode(DcmFileFormat &file, E_TransferSyntax syntax, const QString &path, Pixels &pixels,
                         QString *error)
{
    if (!save(file, path, syntax)) {
        if (error)
            *error = QStringLiteral("not written in ") + QString::fromLatin1(DcmXfer(syntax).getXferName());
        return false;
    }
    auto reread = load(path);
    if (!reread) {
        if (error)
            *error = QStringLiteral("written file not readable");
        return false;
    }
    return decodePixels(reread->getDataset(), pixels, error);
}

// Leaves anything but 8-bit, three-sample YBR_FULL untouched, and relabels the result as RGB so
// that a second call does nothing. For Y 76, Cb 85, Cr 255 the offsets are -43 and 127, which
// gives 254, 0, 0 after rounding and clamping.
void convertYbrFullToRgb(Pixels &pixels)
{
    if (pixels.photometric != QLatin1String("YBR_FULL") || pixels.samplesPerPixel != 3 || pixels.bitsStored != 8)
        return;
    auto clamp = [](double value) { return int32_t(std::min(255.0, std::max(0.0, std::round(value)))); };
    for (size_t i = 0; i + 2 < pixels.values.size(); i += 3) {
        const double y = pixels.values[i], cb = pixels.values[i + 1] - 128.0, cr = pixels.values[i + 2] - 128.0;
        pixels.values[i] = clamp(y + 1.402 * cr);
        pixels.values[i + 1] = clamp(y - 0.344136 * cb - 0.714136 * cr);
        pixels.values[i + 2] = clamp(y + 1.772 * cb);
    }
    pixels.photometric = QStringLiteral("RGB");
}

// Peak signal-to-noise ratio in decibels, with the peak taken from the Bits Stored of a. An 8-bit
// image with a mean squared error of 1 gives about 48.1. Identical images give infinity; different
// sizes or empty images give 0, which fails any minimum a test demands.
double psnr(const Pixels &a, const Pixels &b)
{
    if (a.values.size() != b.values.size() || a.values.empty())
        return 0.0;
    double squared = 0.0;
    for (size_t i = 0; i < a.values.size(); ++i) {
        const double difference = double(a.values[i]) - double(b.values[i]);
        squared += difference * difference;
    }
    if (squared == 0.0)
        return INFINITY;
    const double peak = std::pow(2.0, a.bitsStored) - 1.0;
    return 10.0 * std::log10(peak * peak / (squared / double(a.values.size())));
}

int maxAbsoluteError(const Pixels &a, const Pixels &b)
{
    // The largest value makes a size mismatch exceed any smaller tolerance.
    if (a.values.size() != b.values.size())
        return INT32_MAX;
    int worst = 0;
    for (size_t i = 0; i < a.values.size(); ++i)
        worst = std::max(worst, std::abs(int(a.values[i]) - int(b.values[i])));
    return worst;
}

// Builds an uncompressed image in words of one or two bytes with the value in the low bits. The
// samples depend only on the spec, so the same seed repeats the same pixels, while the UIDs are
// new on each call.
std::unique_ptr<DcmFileFormat> makeImage(const ImageSpec &spec)
{
    auto file = std::make_unique<DcmFileFormat>();
    DcmDataset *dataset = file->getDataset();
    // One buffer serves all three UIDs because the dataset copies each string on insertion.
    char uid[100];
    dataset->putAndInsertString(DCM_SOPClassUID, spec.sopClassUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    dataset->putAndInsertString(DCM_StudyInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_STUDY_UID_ROOT));
    dataset->putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT));
    dataset->putAndInsertString(DCM_Modality, "OT");
    dataset->putAndInsertString(DCM_PatientName, "Codec^Test");
    dataset->putAndInsertUint16(DCM_Rows, Uint16(spec.rows));
    dataset->putAndInsertUint16(DCM_Columns, Uint16(spec.columns));
    dataset->putAndInsertUint16(DCM_SamplesPerPixel, Uint16(spec.samplesPerPixel));
    dataset->putAndInsertString(DCM_PhotometricInterpretation, spec.photometric.toLatin1().constData());
    dataset->putAndInsertUint16(DCM_BitsAllocated, Uint16(spec.bitsAllocated));
    dataset->putAndInsertUint16(DCM_BitsStored, Uint16(spec.bitsStored));
    dataset->putAndInsertUint16(DCM_HighBit, Uint16(spec.bitsStored - 1));
    dataset->putAndInsertUint16(DCM_PixelRepresentation, Uint16(spec.pixelRepresentation));
    if (spec.samplesPerPixel > 1)
        dataset->putAndInsertUint16(DCM_PlanarConfiguration, Uint16(spec.planarConfiguration));
    if (spec.writeNumberOfFrames)
        dataset->putAndInsertString(DCM_NumberOfFrames, QByteArray::number(spec.frames).constData());

    // A gradient with some noise over the whole range of Bits Stored.
    const size_t samples = size_t(spec.rows) * spec.columns * spec.samplesPerPixel * spec.frames;
    const int bytesPerSample = spec.bitsAllocated / 8;
    // DICOM values have even length, so an odd byte count gets one zero byte at the end.
    std::vector<Uint8> bytes(samples * bytesPerSample + (samples * bytesPerSample) % 2, 0);
    const uint64_t range = uint64_t(1) << spec.bitsStored;
    const int64_t low = spec.pixelRepresentation ? -int64_t(range / 2) : 0;
    const size_t pixelsPerFrame = size_t(spec.rows) * spec.columns;
    uint32_t state = spec.seed * 2654435761u + 1;
    for (size_t i = 0; i < samples; ++i) {
        state = state * 1664525u + 1013904223u;
        const size_t pixel = (i / spec.samplesPerPixel) % pixelsPerFrame;
        const uint64_t x = pixel % spec.columns, y = pixel / spec.columns, k = i % spec.samplesPerPixel;
        // The ramp spans the range across a row and half of it down the image, with each component
        // shifted by a third; the modulo wraps sums that exceed the range.
        uint64_t u
            = (x * range / spec.columns + y * range / (2 * spec.rows) + k * (range / 3) + (state >> 24) % 17) % range;
        if (spec.noise)
            u = (state >> 8) % range;
        else if (pixel == 0)
            u = 0; // the extremes of the range occur in every frame
        else if (pixel == pixelsPerFrame - 1)
            u = range - 1;
        // With explicit limits, 0 maps to lowest and range - 1 to highest. For 12 bits with limits
        // -1000 and 3000, 4095 gives 3000 and 2048 gives -1000 + 2000 = 1000. Otherwise signed
        // images are shifted down by half the range, to -2048..2047 for 12 bits.
        const int64_t value = spec.highest > spec.lowest
            ? spec.lowest + int64_t(u * uint64_t(spec.highest - spec.lowest) / (range - 1))
            : int64_t(u) + low;
        uint32_t stored = uint32_t(int32_t(value)); // signed values sign-extended into the word
        // Puts arbitrary bits above Bits Stored, which a reader has to mask away. Signed samples
        // are left alone since their upper bits hold the sign.
        if (spec.bitsAboveHighBit && !spec.pixelRepresentation)
            stored |= state & ~uint32_t(range - 1);
        if (bytesPerSample == 1) {
            bytes[i] = Uint8(stored);
        } else {
            const Uint16 half = Uint16(stored);
            std::memcpy(&bytes[i * 2], &half, 2);
        }
    }
    if (bytesPerSample == 1)
        dataset->putAndInsertUint8Array(DCM_PixelData, bytes.data(), Uint32(bytes.size()));
    else
        dataset->putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16 *>(bytes.data()),
                                         Uint32(bytes.size() / 2));
    return file;
}

// Blocks until the tool ends or is killed at the timeout. A crash or kill yields exit code -1 with
// whatever was printed so far; callers check started first, since nothing else is filled in when
// the program cannot be launched.
ToolResult runTool(const QString &program, const QStringList &arguments, int timeoutMs)
{
    ToolResult result;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    result.started = process.waitForStarted(30000);
    if (!result.started)
        return result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Waits again so the killed process is gone before its status and remaining output are
        // read.
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAll());
    return result;
}

bool toolAvailable(const QString &program)
{
    return !QStandardPaths::findExecutable(program).isEmpty();
}

// Lets GDCM do the decompression, giving a reference independent of the DCMTK codec under test;
// decodePixels then only has raw data to read. The input file is never modified.
bool decodeWithGdcm(const QString &path, const QString &workFolder, Pixels &pixels, QString *error,
                    QString *decodedPath)
{
    static int counter = 0;
    // Numbers the files so that repeated calls in one work folder do not overwrite each other.
    ++counter;
    const QString output = workFolder + QStringLiteral("/gdcm-raw-%1.dcm").arg(counter);
    QString input = path;
    // GDCM refuses to write several frames under the single-frame Secondary
    // Capture class that some samples use: hand it a copy with the
    // multi-frame class.
    auto original = load(path);
    Sint32 frames = 1;
    // If DCMTK cannot load the file, the original path still goes to gdcmconv, which then decides.
    if (original
        && stringValue(original->getDataset(), DCM_SOPClassUID) == QLatin1String(UID_SecondaryCaptureImageStorage)
        && original->getDataset()->findAndGetSint32(DCM_NumberOfFrames, frames).good() && frames > 1) {
        DcmDataset *dataset = original->getDataset();
        const bool colour = stringValue(dataset, DCM_SamplesPerPixel) == QLatin1String("3");
        const char *multiFrame = colour ? UID_MultiframeTrueColorSecondaryCaptureImageStorage
                                        : UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage;
        dataset->putAndInsertString(DCM_SOPClassUID, multiFrame);
        input = workFolder + QStringLiteral("/gdcm-in-%1.dcm").arg(counter);
        // The file header repeats the SOP class, so both places must change together.
        original->getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPClassUID, multiFrame);
        // Written in the transfer syntax it was read in, so GDCM receives the compressed data
        // still encoded.
        if (!save(*original, input, dataset->getOriginalXfer())) {
            if (error)
                *error = QStringLiteral("copy for gdcmconv not written");
            return false;
        }
    }
    const ToolResult run = runTool(QStringLiteral("gdcmconv"), { QStringLiteral("--raw"), input, output });
    if (!run.started || run.exitCode != 0) {
        if (error)
            *error = QStringLiteral("gdcmconv --raw failed: ") + run.output;
        return false;
    }
    auto file = load(output);
    if (!file) {
        if (error)
            *error = QStringLiteral("gdcmconv output not readable");
        return false;
    }
    // Set before the pixels are read, so the caller has the path even if that last step fails.
    if (decodedPath)
        *decodedPath = output;
    return decodePixels(file->getDataset(), pixels, error);
}

QString sopInstanceUid(DcmDataset *dataset)
{
    return stringValue(dataset, DCM_SOPInstanceUID);
}

// Returns all values of the element, joined by backslashes, and also converts numeric elements to
// text. A missing element and an empty one both give an empty string.
QString stringValue(DcmItem *item, const DcmTagKey &tag)
{
    OFString value;
    if (item->findAndGetOFStringArray(tag, value).bad())
        return {};
    return QString::fromLatin1(value.c_str());
}

} // namespace DicomTestImages
