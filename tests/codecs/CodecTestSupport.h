#pragma once

// Helpers of the codec tests: the table of image shapes, the compressed
// frames of an encapsulated data set taken out and put back (damaged), RLE
// streams made without the toolkit, and every result written to a file
// through the write() system call, where memcheck looks at each byte that
// leaves the process.

#include "tests/jpeg2000/DicomTestImages.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

namespace CodecTest {

struct Shape
{
    const char *name;
    DicomTestImages::ImageSpec spec;
    // Tiny or incompressible: the coded frame may come out larger than the pixels.
    bool awkward = false;
};

// About a dozen images: 1x1, odd sizes, noise, smooth gradients, 8/12/16-bit
// grey unsigned and signed, 8-bit RGB in both planar configurations, several
// frames.
const QList<Shape> &shapes();

// What the decoding paths must do with a stored stream.
enum class Outcome {
    Whole, // valid: every path decodes it, as the syntax promises
    Fails, // the damaged frame does not decode whole: every path fails it
    Either, // failing or a frame of written bytes; memcheck decides
};

// What a damage works on: the valid coded frame and its native pixels.
struct FrameContext
{
    QByteArray coded;
    QByteArray native;
    int samples = 1;
    int bitsAllocated = 8;
    bool planar = false;
};

// One way a compressed frame is damaged (or left valid), as a faulty
// modality or a hostile sender would, the DICOM structure around it intact.
struct Damage
{
    const char *name;
    std::function<QByteArray(const FrameContext &)> apply;
    Outcome outcome; // in the compressed syntaxes other than RLE
    Outcome rleOutcome; // in RLE
    bool rleOnly = false;
};

// The valid frame, bytes changed (header, middle, end), the frame cut
// short, and RLE frames made by the test (whole, a segment short or long,
// offsets past the end).
const QList<Damage> &damages();
const Damage &damageNamed(const char *name);

// Writes to target the encapsulated object of validFile (one fragment per
// frame) with its first frame replaced by the damage's form of it; the
// context gives the first frame's native pixels.
bool writeDamagedCopy(const QString &validFile, const Damage &damage, FrameContext context, const QString &target);

// Whether a near-lossless JPEG-LS encoder may refuse the shape: the toolkit's
// refuses signed samples; one may refuse a frame it cannot code within a
// buffer of the frame's own size (a tiny or incompressible one) rather than
// overrun it.
bool nearLosslessMayRefuse(const Shape &shape);

// The fragments of the encapsulated Pixel Data after the offset table, one
// per frame as this server's encoders make them; empty when the data set holds
// no encapsulated pixels in its original syntax.
QList<QByteArray> frameFragments(DcmDataset &dataset);
// Replaces the Pixel Data with the given frames in the syntax (one fragment
// each, odd ones padded, and a Basic Offset Table that fits them).
bool putFrameFragments(DcmDataset &dataset, E_TransferSyntax syntax, const QList<QByteArray> &frames);

// An RLE frame (PS3.5 Annex G) of the segments given as raw bytes, coded as
// literal runs: a 64-byte header with offsets, then each segment, padded to
// an even length.
QByteArray rleFrame(const QList<QByteArray> &segments);
// The raw RLE segments of one frame of native little-endian pixels: per
// sample, its bytes from the most significant one.
QList<QByteArray> rleSegments(const QByteArray &frame, int samplesPerPixel, int bitsAllocated, bool planar);

// The native bytes of one frame (from 1) of an uncompressed data set.
QByteArray nativeFrame(DcmDataset &dataset, int number);
// The Pixel Data bytes of an uncompressed data set (empty when none).
QByteArray nativePixelBytes(DcmDataset &dataset);

// Decodes the file with one of DCMTK's command-line decoders (dcmdjpeg,
// dcmdjpls, dcmdrle; the options before the file names) into file +
// ".<tool>.dcm" and reads its samples; false with the reason when the tool
// fails.
bool decodeWithTool(const QString &tool, const QStringList &options, const QString &file,
                    DicomTestImages::Pixels &pixels, QString *error);

// The largest difference between two frames of samples of bitsAllocated
// (8 or 16) bits, masked to bitsStored; -1 when their sizes differ.
int largestSampleDifference(const QByteArray &expected, const QByteArray &actual, int bitsAllocated, int bitsStored);

// One part of a multipart answer: its Content-Type and its body.
struct AnswerPart
{
    QString contentType;
    QByteArray body;
};
// The parts of a multipart answer of the content type, in order; empty when
// the answer does not end with its closing delimiter.
QList<AnswerPart> multipartParts(const QString &contentType, const QByteArray &body);
// The body of the only part of a multipart answer of the content type;
// empty when there is none or there are more.
QByteArray onlyMultipartPart(const QString &contentType, const QByteArray &body);

// One case of a table, for as long as it lives: its name on standard output,
// and when the program runs under valgrind memcheck, a failure of the
// running test naming the case if memcheck reported errors meanwhile (its
// reports are in memcheck's output).
class CaseWatch
{
public:
    explicit CaseWatch(const QString &name);
    ~CaseWatch();
    CaseWatch(const CaseWatch &) = delete;
    CaseWatch &operator=(const CaseWatch &) = delete;

private:
    QString name;
    unsigned errorsBefore = 0;
};

// The folder every output of the program goes to (removed at exit).
QString outputFolder();
// Writes the bytes to a new file of the folder through write() (no buffer
// of the process between them); fails the test when that fails.
void writeOut(const QString &name, const QByteArray &bytes);
// Writes the data set (without meta header) in the syntax with the toolkit's own writer.
void writeOut(const QString &name, DcmDataset &dataset, E_TransferSyntax syntax);

// A file name made of the parts, without characters a file name should not hold.
QString fileName(const QStringList &parts);

} // namespace CodecTest
