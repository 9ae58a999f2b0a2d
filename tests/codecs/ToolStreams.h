#pragma once

// Compressed objects made by real tools (dcmcjpeg, dcmcjpls, gdcmconv,
// dcmcrle) from the tests' images, then edited as a hostile sender with the
// store right would store them, the DICOM structure intact: a stream of a
// few bytes or kilobytes whose header and data set claim a huge image, a
// scan cut short with its end marker put back, a DCT stream whose precision
// says 16. Beside them the intact objects of each kind and flat images,
// which compress as far as their codec goes.

#include "tests/jpeg2000/DicomTestImages.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

namespace CodecTest {

// Side of the image the huge-claiming streams say they hold.
constexpr int kClaimedSide = 32768;

struct ToolStream
{
    std::string name;
    QString tool; // the encoder, one of DCMTK's or gdcmconv
    QStringList options;
    DicomTestImages::ImageSpec spec; // the image encoded
    bool flat = false; // every sample 0 instead of the image's pattern
    // The first frame's stream as stored (identity for an intact one).
    std::function<QByteArray(const QByteArray &)> edit = {};
    int claimedSide = 0; // Rows and Columns of the stored data set; 0: the image's
    bool decodes = false; // intact: every road decodes it equal to the reference decoder
    // The reference decoder and its options (dcmdjpeg, dcmdjpls, dcmdrle, or gdcmconv --raw).
    QString referenceTool = {};
    QStringList referenceOptions = {};
    // One of pydicom's sample files, as it holds its image, instead of the
    // tool's encoding of the image made from `spec` (tool, options and `spec` then unused).
    QString sample = {};
    bool editEveryFrame = false; // the edit makes every frame's stream, not the first's alone
};

// The hostile streams: a huge claim for each codec, cut-short baseline,
// extended and lossless scans, precision 16 in an extended stream.
const QList<ToolStream> &hostileToolStreams();
// The intact objects of each kind and the flat ones.
const QList<ToolStream> &intactToolStreams();

// Makes the stream's object at path; false with the reason when a tool or an edit failed.
bool writeToolStream(const ToolStream &stream, const QString &path, QString *error);

// Decodes the stored file with the stream's reference decoder.
bool decodeWithReference(const ToolStream &stream, const QString &file, DicomTestImages::Pixels &pixels,
                         QString *error);

} // namespace CodecTest
