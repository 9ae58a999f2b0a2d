/*
 * Makes the test images, the encapsulated frames and the damage done to them, and reads back and
 * compares what decoders and the server return. Damage runs through writeDamagedCopy: the
 * fragments are taken out of a valid file, the first is passed with its native pixels to a
 * function from the damage table, and all are put back in the same syntax. RLE frames can also be
 * built here from native bytes, without the toolkit's encoder. The remaining helpers take
 * multipart answers apart, tie memcheck errors to the case that ran and write results to a shared
 * temporary folder.
 */
#include "tests/codecs/CodecTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <cstdio>
#include <cstring>

namespace CodecTest {

namespace {

DicomTestImages::ImageSpec grey(int rows, int columns, int bitsAllocated, int bitsStored, bool isSigned = false,
                                bool noise = false)
{
    DicomTestImages::ImageSpec spec;
    spec.rows = rows;
    spec.columns = columns;
    spec.bitsAllocated = bitsAllocated;
    spec.bitsStored = bitsStored;
    spec.pixelRepresentation = isSigned ? 1 : 0;
    spec.noise = noise;
    // The seed follows from the shape, so an image is the same on each run: 32x32 at 12 bits gives
    // 4192 + 224 + 12 = 4428. Signedness and noise do not enter into it.
    spec.seed = uint32_t(rows * 131 + columns * 7 + bitsStored);
    return spec;
}

DicomTestImages::ImageSpec rgb(int rows, int columns, int planarConfiguration, bool noise = false)
{
    DicomTestImages::ImageSpec spec = grey(rows, columns, 8, 8, false, noise);
    spec.samplesPerPixel = 3;
    spec.photometric = QStringLiteral("RGB");
    spec.planarConfiguration = planarConfiguration;
    return spec;
}

DicomTestImages::ImageSpec bitsAboveHighBit(DicomTestImages::ImageSpec spec)
{
    spec.bitsAboveHighBit = true;
    return spec;
}

DicomTestImages::ImageSpec frames(DicomTestImages::ImageSpec spec, int count)
{
    spec.frames = count;
    return spec;
}

DcmPixelData *pixelDataOf(DcmDataset &dataset)
{
    DcmElement *element = nullptr;
    // The ident check is what makes the cast below valid. The element still belongs to the
    // dataset, so callers must not delete it.
    if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element || element->ident() != EVR_PixelData)
        return nullptr;
    return static_cast<DcmPixelData *>(element);
}

Uint16 uint16Of(DcmDataset &dataset, const DcmTagKey &tag, Uint16 fallback = 0)
{
    Uint16 value = fallback;
    // The status decides, not the variable, so the fallback holds even if a failed call has
    // written to it.
    return dataset.findAndGetUint16(tag, value).good() ? value : fallback;
}

// XOR with a nonzero pattern is certain to change a byte, which writing a fixed value is not; an
// offset given twice would restore it. Offsets outside the frame are skipped, so very short frames
// pass through.
QByteArray changedAt(QByteArray bytes, std::initializer_list<int> offsets, char pattern)
{
    for (int offset : offsets) {
        if (offset >= 0 && offset < bytes.size())
            bytes[offset] = char(bytes.at(offset) ^ pattern);
    }
    return bytes;
}

QByteArray evenPrefix(const QByteArray &bytes, int length)
{
    // Clearing the lowest bit rounds down to an even length, as encapsulated fragments must have:
    // a 103-byte frame cut to half asks for 51 bytes and keeps 50. Negative lengths become 0.
    return bytes.left(std::max(0, length) & ~1);
}

QList<QByteArray> segmentsOf(const FrameContext &frame)
{
    return rleSegments(frame.native, frame.samples, frame.bitsAllocated, frame.planar);
}

} // namespace

const QList<Shape> &shapes()
{
    // A closing true marks the shape as awkward, which nearLosslessMayRefuse reads. The signed
    // gradients go without it because that function checks signedness itself. The table is built
    // once, so references to its rows stay valid.
    static const QList<Shape> table {
        { "1x1 8-bit grey", grey(1, 1, 8, 8), true },
        { "3x5 8-bit grey", grey(3, 5, 8, 8), true },
        { "7x3 16-bit grey", grey(7, 3, 16, 16), true },
        { "16x16 8-bit noise", grey(16, 16, 8, 8, false, true), true },
        { "16x16 16-bit noise", grey(16, 16, 16, 16, false, true), true },
        { "16x16 12-bit signed noise", grey(16, 16, 16, 12, true, true), true },
        { "32x32 12-bit gradient", grey(32, 32, 16, 12) },
        { "16x16 12-bit, bits above the high bit set", bitsAboveHighBit(grey(16, 16, 16, 12)) },
        { "24x24 8-bit signed gradient", grey(24, 24, 8, 8, true) },
        { "32x32 16-bit signed gradient", grey(32, 32, 16, 16, true) },
        { "5x3 RGB pixel-interleaved", rgb(5, 3, 0), true },
        { "16x16 RGB planar noise", rgb(16, 16, 1, true), true },
        { "32x32 RGB gradient", rgb(32, 32, 0) },
        { "3 frames of 9x7 12-bit grey", frames(grey(9, 7, 16, 12), 3), true },
    };
    return table;
}

QList<QByteArray> frameFragments(DcmDataset &dataset)
{
    DcmPixelData *pixelData = pixelDataOf(dataset);
    DcmPixelSequence *sequence = nullptr;
    if (!pixelData || pixelData->getEncapsulatedRepresentation(dataset.getOriginalXfer(), nullptr, sequence).bad()
        || !sequence)
        return {};
    QList<QByteArray> fragments;
    // Item 0 is the offset table, so the frames start at 1. One fragment is taken as one frame,
    // and an unreadable item empties the whole result rather than shifting the later frames.
    for (unsigned long index = 1; index < sequence->card(); ++index) {
        DcmPixelItem *item = nullptr;
        Uint8 *bytes = nullptr;
        if (sequence->getItem(item, index).bad() || item->getUint8Array(bytes).bad())
            return {};
        fragments << QByteArray(reinterpret_cast<const char *>(bytes), int(item->getLength()));
    }
    return fragments;
}

bool putFrameFragments(DcmDataset &dataset, E_TransferSyntax syntax, const QList<QByteArray> &frames)
{
    DcmPixelData *pixelData = pixelDataOf(dataset);
    if (!pixelData)
        return false;
    auto *sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
    auto *table = new DcmPixelItem(DCM_PixelItemTag);
    // The table has to be the first item but can be filled only after the frames are stored, so it
    // goes in empty. From here the sequence owns it, and deleting the sequence on failure frees
    // both.
    sequence->insert(table);
    DcmOffsetList offsets;
    for (QByteArray frame : frames) {
        // The last argument, 0, sets no limit on the fragment size, so a frame stays in one
        // fragment and frameFragments can read it back as such.
        if (sequence->storeCompressedFrame(offsets, reinterpret_cast<Uint8 *>(frame.data()), Uint32(frame.size()), 0)
                .bad()) {
            delete sequence;
            return false;
        }
    }
    if (table->createOffsetTable(offsets).bad()) {
        delete sequence;
        return false;
    }
    // Ownership of the sequence passes to the pixel data here; it must not be deleted afterwards.
    pixelData->putOriginalRepresentation(syntax, nullptr, sequence);
    return true;
}

QByteArray rleFrame(const QList<QByteArray> &segments)
{
    QList<QByteArray> coded;
    for (const QByteArray &segment : segments) {
        QByteArray runs;
        // Codes literal runs only, of at most 128 bytes, each led by its length minus one. A
        // 300-byte segment becomes runs of 128, 128 and 44 with control bytes 127, 127 and 43: 303
        // bytes, padded to 304.
        for (int at = 0; at < segment.size(); at += 128) {
            const QByteArray literal = segment.mid(at, 128);
            runs += char(literal.size() - 1);
            runs += literal;
        }
        if (runs.size() % 2)
            runs += char(-128); // a no-operation byte pads the segment
        coded << runs;
    }
    QByteArray header(64, '\0');
    auto putUint32 = [&header](int at, quint32 value) {
        for (int i = 0; i < 4; ++i)
            header[at + i] = char((value >> (8 * i)) & 0xFF);
    };
    putUint32(0, quint32(coded.size()));
    // Offsets count from the start of the 64-byte header. Two segments of 256 pixels take 258
    // bytes each once coded, so they start at 64 and 322. The limit of 15 keeps the last offset at
    // bytes 60 to 63, inside the header.
    quint32 offset = 64;
    for (int i = 0; i < coded.size() && i < 15; ++i) {
        putUint32(4 + 4 * i, offset);
        offset += quint32(coded.at(i).size());
    }
    QByteArray frame = header;
    for (const QByteArray &runs : coded)
        frame += runs;
    return frame;
}

// Splits native little-endian pixels into RLE segments, sample by sample and most significant byte
// first: a 16-bit 0x0123, stored as 23 01, puts 01 in the first segment and 23 in the second.
// Samples per pixel must be at least 1 and bits allocated at least 8, as both form the divisor.
QList<QByteArray> rleSegments(const QByteArray &frame, int samplesPerPixel, int bitsAllocated, bool planar)
{
    const int bytesPerSample = bitsAllocated / 8;
    const int pixels = frame.size() / (samplesPerPixel * bytesPerSample);
    QList<QByteArray> segments;
    for (int sample = 0; sample < samplesPerPixel; ++sample) {
        for (int byte = bytesPerSample - 1; byte >= 0; --byte) {
            QByteArray segment(pixels, '\0');
            for (int pixel = 0; pixel < pixels; ++pixel) {
                // For green in pixel 2 of a 15-pixel RGB frame, the index is 2 * 3 + 1 = 7 when
                // interleaved and 15 + 2 = 17 when planar.
                const int index = planar ? sample * pixels + pixel : pixel * samplesPerPixel + sample;
                segment[pixel] = frame.at(index * bytesPerSample + byte);
            }
            segments << segment;
        }
    }
    return segments;
}

const QList<Damage> &damages()
{
    // The first outcome is for syntaxes other than RLE, the second for RLE. Rows that end in true
    // build an RLE frame from the native pixels and ignore the coded one, so they suit RLE alone.
    // Tests find rows by name through damageNamed, so a renamed row must be renamed there too.
    static const QList<Damage> table {
        { "as encoded", [](const FrameContext &f) { return f.coded; }, Outcome::Whole, Outcome::Whole },
        { "bytes changed in the header",
          [](const FrameContext &f) {
              // In an RLE frame these bytes lie in the segment count, the first offset and the
              // second offset.
              return changedAt(f.coded, { 2, 5, 11 }, 0x5A);
          },
          Outcome::Either, Outcome::Either },
        { "bytes changed in the middle",
          [](const FrameContext &f) {
              const int middle = f.coded.size() / 2;
              return changedAt(f.coded, { middle, middle + 1, middle + 9 }, char(0xA5));
          },
          Outcome::Either, Outcome::Either },
        { "cut to half", [](const FrameContext &f) { return evenPrefix(f.coded, f.coded.size() / 2); }, Outcome::Either,
          Outcome::Fails },
        // In a JPEG stream, its end marker: gone or overwritten, it sent the
        // toolkit's JPEG-LS decoder reading past the fragment.
        { "last two bytes cut", [](const FrameContext &f) { return evenPrefix(f.coded, f.coded.size() - 2); },
          Outcome::Either, Outcome::Fails },
        { "last two bytes changed",
          [](const FrameContext &f) {
              // Inverts both bytes: an end marker FF D9 becomes 00 26.
              return changedAt(f.coded, { f.coded.size() - 2, f.coded.size() - 1 }, char(0xFF));
          },
          Outcome::Either, Outcome::Either },
        // A JPEG-LS frame header right after the start marker: rows and columns.
        { "frame size in the header enlarged",
          [](const FrameContext &f) {
              // Offsets 7 and 9 are the high bytes of the two sizes, so 32 rows become 288 while
              // the coded data stays as it was.
              return changedAt(f.coded, { 7, 9 }, 0x01);
          },
          Outcome::Either, Outcome::Either },
        { "RLE made by the test", [](const FrameContext &f) { return rleFrame(segmentsOf(f)); }, Outcome::Whole,
          Outcome::Whole, true },
        { "a segment shorter than the frame",
          [](const FrameContext &f) {
              QList<QByteArray> segments = segmentsOf(f);
              // The header is built after the cut, so its offsets agree with the data and the
              // missing pixels are the one fault: 512 of 1024 bytes remain for a 32x32 image.
              segments[0] = segments[0].left(segments[0].size() / 2);
              return rleFrame(segments);
          },
          Outcome::Fails, Outcome::Fails, true },
        { "segment offsets past the end",
          [](const FrameContext &f) {
              const QList<QByteArray> segments = segmentsOf(f);
              QByteArray frame = rleFrame(segments);
              // A 32x32 16-bit frame takes 64 + 2 * 1032 = 2128 bytes, so the last offset becomes
              // 2128 + 4096 = 6224.
              const quint32 past = quint32(frame.size()) + 0x1000;
              const int at = 4 * segments.size(); // the offset of the last segment
              for (int i = 0; i < 4; ++i)
                  frame[at + i] = char((past >> (8 * i)) & 0xFF);
              return frame;
          },
          Outcome::Fails, Outcome::Fails, true },
        { "a segment longer than the frame",
          [](const FrameContext &f) {
              QList<QByteArray> segments = segmentsOf(f);
              segments[0] += segments[0];
              return rleFrame(segments);
          },
          Outcome::Either, Outcome::Either, true },
    };
    return table;
}

const Damage &damageNamed(const char *name)
{
    for (const Damage &damage : damages()) {
        if (qstrcmp(damage.name, name) == 0)
            return damage;
    }
    // An unknown name fails the test, yet the caller still gets a valid reference: the undamaged
    // first row.
    ADD_FAILURE() << "no damage named " << name;
    return damages().first();
}

// Damages the first frame and leaves any others as they were. The caller fills in the context's
// native pixels and layout; the coded bytes are set here, on the function's own copy. Saving in
// the syntax the file was read in keeps the damaged bytes from being encoded anew.
bool writeDamagedCopy(const QString &validFile, const Damage &damage, FrameContext context, const QString &target)
{
    auto stored = DicomTestImages::load(validFile);
    if (!stored)
        return false;
    DcmDataset &dataset = *stored->getDataset();
    const E_TransferSyntax syntax = dataset.getOriginalXfer();
    QList<QByteArray> frames = frameFragments(dataset);
    if (frames.isEmpty())
        return false;
    context.coded = frames.first();
    frames[0] = damage.apply(context);
    return putFrameFragments(dataset, syntax, frames) && DicomTestImages::save(*stored, target, syntax);
}

bool nearLosslessMayRefuse(const Shape &shape)
{
    return shape.awkward || shape.spec.pixelRepresentation == 1;
}

QByteArray nativePixelBytes(DcmDataset &dataset)
{
    DcmElement *element = nullptr;
    Uint8 *bytes = nullptr;
    if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element || element->getUint8Array(bytes).bad()
        || !bytes)
        return {};
    // A deep copy, so it outlives later changes to the dataset, such as encoding it.
    return QByteArray(reinterpret_cast<const char *>(bytes), int(element->getLength()));
}

QByteArray nativeFrame(DcmDataset &dataset, int number)
{
    // For 9x7 pixels of 16 bits this is 126 bytes, so frame 3 starts at 252; numbers count from 1.
    // Cutting to the exact size also drops the pad byte after an odd-sized image such as 3x5 at 8
    // bits. A missing Rows or Columns gives an empty frame.
    const int size = int(uint16Of(dataset, DCM_Rows)) * uint16Of(dataset, DCM_Columns)
        * uint16Of(dataset, DCM_SamplesPerPixel, 1) * (uint16Of(dataset, DCM_BitsAllocated) / 8);
    return nativePixelBytes(dataset).mid((number - 1) * size, size);
}

bool decodeWithTool(const QString &tool, const QStringList &options, const QString &file,
                    DicomTestImages::Pixels &pixels, QString *error)
{
    // The tool's name is part of the output name, so two tools run on one file do not overwrite
    // each other's result.
    const QString decodedFile = file + QLatin1Char('.') + tool + QStringLiteral(".dcm");
    const auto run = DicomTestImages::runTool(tool, options + QStringList { file, decodedFile });
    auto decoded = DicomTestImages::load(decodedFile);
    // On failure the message is written through `error` without a null check, so callers must pass
    // a string.
    if (run.exitCode != 0 || !decoded) {
        *error = tool + QStringLiteral(" failed: ") + run.output;
        return false;
    }
    return DicomTestImages::readPixels(decoded->getDataset(), pixels, error);
}

// Returns -1 for arrays of different size, which a bare upper limit would let through: compare
// with 0, or check the sign as well.
int largestSampleDifference(const QByteArray &expected, const QByteArray &actual, int bitsAllocated, int bitsStored)
{
    if (expected.size() != actual.size())
        return -1;
    // Only the stored bits count: at 12 bits, 0xF123 and 0x0123 are equal. The masked values are
    // compared as unsigned, so a signed -1 and 0 differ by 4095.
    const quint32 mask = (1u << bitsStored) - 1;
    const int step = bitsAllocated / 8;
    int largest = 0;
    for (int at = 0; at + step <= expected.size(); at += step) {
        quint32 a = 0, b = 0;
        std::memcpy(&a, expected.constData() + at, size_t(step));
        std::memcpy(&b, actual.constData() + at, size_t(step));
        largest = std::max(largest, std::abs(int(a & mask) - int(b & mask)));
    }
    return largest;
}

namespace {

// Errors memcheck has reported so far (repeats of one report included); 0
// when the program does not run under it.
unsigned memcheckErrors()
{
#ifdef VALGRIND_COUNT_ERRORS
    return RUNNING_ON_VALGRIND ? VALGRIND_COUNT_ERRORS : 0;
#else
    return 0;
#endif
}

} // namespace

// Yields all parts or none: a missing boundary, a part without a blank line after its headers or
// an answer without its closing delimiter gives an empty list.
QList<AnswerPart> multipartParts(const QString &contentType, const QByteArray &body)
{
    const QString boundary = QRegularExpression(QStringLiteral("boundary=\"?([^\";]+)")).match(contentType).captured(1);
    const QByteArray delimiter = "--" + boundary.toLatin1();
    if (boundary.isEmpty())
        return {};
    QList<AnswerPart> parts;
    int at = body.indexOf(delimiter + "\r\n");
    while (at >= 0) {
        const int start = body.indexOf("\r\n\r\n", at);
        const int end = start < 0 ? -1 : body.indexOf("\r\n" + delimiter, start + 4);
        if (end < 0)
            return {};
        const QString head = QString::fromLatin1(body.mid(at, start - at));
        // The head still holds the delimiter line, so the pattern matches line by line. A part
        // without a content type is kept, with an empty type.
        parts.append({ QRegularExpression(QStringLiteral("(?im)^content-type:\\s*(.*?)\\s*$")).match(head).captured(1),
                       body.mid(start + 4, end - start - 4) });
        // `end` is the line break before the next delimiter. With boundary b, a delimiter of 3
        // bytes and `end` at 12, the two bytes that tell a closing delimiter from a plain one are
        // at 17.
        const int next = end + 2 + delimiter.size();
        // The closing delimiter ends the answer; another part follows a plain one.
        if (body.mid(next, 2) == "--")
            return parts;
        at = body.mid(next, 2) == "\r\n" ? end + 2 : -1;
    }
    // Reached when no delimiter opens the body or one is followed by neither ending; parts found
    // so far are dropped, so a cut answer cannot pass for a whole one.
    return {};
}

QByteArray onlyMultipartPart(const QString &contentType, const QByteArray &body)
{
    const QList<AnswerPart> parts = multipartParts(contentType, body);
    // An empty result can mean a malformed answer, several parts or one part without content.
    return parts.size() == 1 ? parts.first().body : QByteArray();
}

CaseWatch::CaseWatch(const QString &name) : name(name), errorsBefore(memcheckErrors())
{
    std::printf("case: %s\n", qPrintable(name));
    // Flushed before the case runs, so its name is in the output even if the case crashes the
    // program.
    std::fflush(stdout);
}

CaseWatch::~CaseWatch()
{
    // The count covers the whole program, so the difference gives the errors raised during this
    // object's life; it must live as long as the case it watches.
    const unsigned errors = memcheckErrors() - errorsBefore;
    if (errors > 0)
        ADD_FAILURE() << "memcheck reported " << errors << " errors in case " << name.toStdString();
}

QString outputFolder()
{
    // Created on the first call and removed at program end. All callers share it, so a repeated
    // name overwrites the earlier file.
    static QTemporaryDir folder;
    EXPECT_TRUE(folder.isValid());
    return folder.path();
}

void writeOut(const QString &name, const QByteArray &bytes)
{
    // Unbuffered: each write() takes the caller's bytes themselves.
    QFile file(outputFolder() + QLatin1Char('/') + name);
    // Memcheck examines the buffer given to a write call, so uninitialised bytes left by a decoder
    // are reported here, while the case is still being watched.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        << qPrintable(file.fileName());
    EXPECT_EQ(file.write(bytes), bytes.size()) << qPrintable(file.fileName());
}

void writeOut(const QString &name, DcmDataset &dataset, E_TransferSyntax syntax)
{
    const OFCondition saved
        = dataset.saveFile(OFFilename(QFile::encodeName(outputFolder() + QLatin1Char('/') + name).constData()), syntax);
    EXPECT_TRUE(saved.good()) << name.toStdString() << ": " << saved.text();
}

QString fileName(const QStringList &parts)
{
    QString name = parts.join(QLatin1Char('-'));
    // A run of other characters becomes one underscore, the joining hyphens included: "cut to
    // half" and "a/b" give cut_to_half_a_b. Names that differ only in such characters end up the
    // same.
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9.]+")), QStringLiteral("_"));
    return name;
}

} // namespace CodecTest
