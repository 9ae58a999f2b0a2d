#pragma once

// Helpers of the codec and conversion tests: the sample files that
// python3-pydicom ships, synthetic images, pixel values read independently of
// the codecs under test, and the DICOM command-line tools.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

namespace DicomTestImages {

// Folder of pydicom's test files (PACS_PYDICOM_TEST_FILES overrides); empty when absent.
QString sampleFolder();
// Full path of one sample file; empty when the sample set is missing.
QString samplePath(const QString &name);

std::unique_ptr<DcmFileFormat> load(const QString &path);
bool save(DcmFileFormat &file, const QString &path, E_TransferSyntax syntax);

// Every sample value of an uncompressed image as a number: frames, then
// pixels, then samples (colour-by-pixel whatever the stored layout), masked
// to Bits Stored and sign-extended for signed images.
struct Pixels
{
    int rows = 0;
    int columns = 0;
    int frames = 0;
    int samplesPerPixel = 0;
    int bitsStored = 0;
    bool isSigned = false;
    QString photometric;
    std::vector<int32_t> values;
};

// Brings 8-bit YBR_FULL values to RGB (ITU-R BT.601, rounded, clamped);
// other images stay as they are.
void convertYbrFullToRgb(Pixels &pixels);

// Reads the values from the data set's uncompressed pixel data (it must
// already be in an uncompressed representation); error says why not.
bool readPixels(DcmItem *item, Pixels &pixels, QString *error = nullptr);
// Brings the data set to Explicit VR Little Endian and reads its values.
bool decodePixels(DcmDataset *dataset, Pixels &pixels, QString *error = nullptr);

// Expects the same geometry and the same value for every sample (gtest).
void expectSamePixels(const Pixels &expected, const Pixels &actual);

// Writes the file in the syntax, reads it back and decodes its pixel values;
// false when any step fails.
bool saveReloadAndDecode(DcmFileFormat &file, E_TransferSyntax syntax, const QString &path, Pixels &pixels,
                         QString *error = nullptr);

// Peak signal-to-noise ratio of b against a, peak = 2^bitsStored - 1.
double psnr(const Pixels &a, const Pixels &b);
int maxAbsoluteError(const Pixels &a, const Pixels &b);

// A synthetic image with a deterministic pattern covering the whole value
// range: a gradient with a little noise, or noise alone.
struct ImageSpec
{
    int rows = 64;
    int columns = 64;
    int frames = 1;
    int samplesPerPixel = 1;
    int bitsAllocated = 16;
    int bitsStored = 12;
    int pixelRepresentation = 0;
    int planarConfiguration = 0;
    QString photometric = QStringLiteral("MONOCHROME2");
    QString sopClassUid = QStringLiteral("1.2.840.10008.5.1.4.1.1.7"); // Secondary Capture
    bool writeNumberOfFrames = true;
    uint32_t seed = 1;
    // Every sample an independent value of Bits Stored from the seed: what
    // no codec compresses (its coded form is larger than the pixels).
    bool noise = false;
    // Bits above the high bit set at random, as old modalities left overlay
    // bits there: no part of the value (unsigned 16-bit words only).
    bool bitsAboveHighBit = false;
    // The values span lowest..highest instead of the whole range of Bits
    // Stored (when highest > lowest; both within it).
    int64_t lowest = 0;
    int64_t highest = 0;
};
std::unique_ptr<DcmFileFormat> makeImage(const ImageSpec &spec);

struct ToolResult
{
    bool started = false;
    int exitCode = -1;
    QString output;
};
ToolResult runTool(const QString &program, const QStringList &arguments, int timeoutMs = 120000);
bool toolAvailable(const QString &program);

// Decodes a file with GDCM (gdcmconv --raw), an implementation independent of
// the server's codecs, and reads the values of the result (its file's path
// into decodedPath, when given).
bool decodeWithGdcm(const QString &path, const QString &workFolder, Pixels &pixels, QString *error = nullptr,
                    QString *decodedPath = nullptr);

QString sopInstanceUid(DcmDataset *dataset);
QString stringValue(DcmItem *item, const DcmTagKey &tag);

} // namespace DicomTestImages
