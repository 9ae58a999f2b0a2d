#pragma once

// What the lossy-encoding tests share: a table of grey and colour images (8,
// 10, 12 and 16 bits, signed and unsigned, with and without a Rescale,
// MONOCHROME1 and MONOCHROME2, of IODs with and without a Modality LUT, and
// pydicom's CT_small.dcm and MR_small.dcm) with the lossy encodings that
// must refuse each, and the check that a decoded result, read as a viewer
// reads it (through its own Rescale), gives back the original's values
// within the lossy bound of SampleComparison. Samples that leave without
// their data set (a WADO-RS frame) are read through the stored object's own
// attributes instead, so the table also names the lossy JPEG encodings that
// must refuse to code them.

#include "tests/jpeg2000/DicomTestImages.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <QList>
#include <QString>

#include <memory>

namespace LossyValues {

struct Rescale
{
    const char *slope;
    const char *intercept;
};

struct Image
{
    const char *name;
    DicomTestImages::ImageSpec spec; // unless sample names one of pydicom's files
    const char *sample;
    const char *sopClass;
    Rescale rescale;
    // The lossy encodings that must refuse the image (the others must keep its values).
    QList<E_TransferSyntax> refusedBy;
    // The lossy JPEG encodings that must refuse its samples when they leave
    // without the data set: where its stored values do not go as they are,
    // or a decoded sample would not read back as itself through the image's
    // Bits Stored and Pixel Representation.
    QList<E_TransferSyntax> framesRefusedBy;
};

const QList<Image> &images();
const Image &imageNamed(const char *name);
// The image with its SOP class, Rescale and two windows; null when a sample file is missing.
std::unique_ptr<DcmFileFormat> makeImage(const Image &image);

// The values of an image as a viewer reads them: through the Rescale, and
// YBR_FULL as RGB.
struct Values
{
    DicomTestImages::Pixels pixels;
    double slope = 1.0;
    double intercept = 0.0;

    double at(size_t index) const { return pixels.values[index] * slope + intercept; }
};

// The values of an uncompressed data set.
bool readValues(DcmDataset &dataset, Values &values, QString *error);

// How a reader takes samples that come without their data set (the frames
// of a WADO-RS answer): through the stored object's own attributes (as
// /metadata gives them), whatever the decoder wrote.
struct StoredReading
{
    int bitsStored = 16;
    bool isSigned = false;
    double slope = 1.0;
    double intercept = 0.0;
};
StoredReading storedReadingOf(DcmItem &stored);

// DCMTK's command-line decoder of the syntax; empty for JPEG 2000, which it
// decodes only through the codec this process registered.
QString dcmtkDecoderFor(E_TransferSyntax syntax);

// Decodes the file with the decoder (gdcmconv, a DCMTK command-line decoder,
// or, when empty, the codec list of this process) and expects its values
// within the lossy bound of the original's, in the same shape and
// photometric interpretation (RGB for YBR_FULL); prints the errors after the
// label. With a reading, the decoded samples are read through it (masked to
// its Bits Stored, sign-extended when signed, its Rescale) rather than
// through the decoded file's own attributes.
void expectValuesKept(const QString &decoder, const QString &file, const Values &original, const QString &label,
                      const StoredReading *reading = nullptr);

} // namespace LossyValues
