/*
 * Builds encapsulated multi-frame DICOM objects whose frames are split over pixel items in chosen
 * ways, and gives the measures that tell which frame a decoder returned. Streams come either from
 * drawn pictures written as JPEG with an EXIF thumbnail, or from a grey image put through the
 * codecs, saved and read back. A layout carries these streams with a cut function and a kind of
 * offset table; makeLayoutObject pads each stream, asks the cut function for offsets and records
 * the frame positions while it adds the items. expectedStream then names the stream a frame number
 * stands for, and the comparison functions match decoded bytes against the references. No state is
 * kept between calls, apart from the file encodedFrames writes.
 */
#include "tests/codecs/FrameLayouts.h"

#include "dicom/objects/TransferSyntaxes.h"
#include "tests/codecs/CodecTestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcvrov.h>

#include <QBuffer>
#include <QImageWriter>

#include <cmath>
#include <cstdlib>

namespace CodecTest {

namespace {

// A failed write gives an empty array, which cameraJpeg catches by its size check.
QByteArray jpegOf(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpg");
    writer.setQuality(quality);
    return writer.write(image) ? bytes : QByteArray();
}

void appendLittleEndian(QByteArray &bytes, quint32 value, int length)
{
    for (int i = 0; i < length; ++i)
        bytes.append(char((value >> (8 * i)) & 0xFF));
}

// An EXIF APP1 payload whose IFD1 names the thumbnail, which follows it.
QByteArray exifWithThumbnail(const QByteArray &thumbnail)
{
    // The length is passed because the literal holds a zero byte, at which the one-argument
    // constructor would stop. The same goes for "Exif\0\0" below.
    QByteArray tiff("II*\0", 4);
    appendLittleEndian(tiff, 8, 4); // IFD0 right after the header
    appendLittleEndian(tiff, 0, 2); // IFD0 holds no entry...
    appendLittleEndian(tiff, 14, 4); // ...and leads to IFD1
    appendLittleEndian(tiff, 2, 2);
    // Offsets count from the "II" of the TIFF header, not from "Exif". IFD1 starts at 14 and takes
    // 2 bytes of entry count, two entries of 12 and 4 bytes for the next IFD, so the thumbnail
    // starts at 44. Another entry would move it by 12.
    const quint32 thumbnailOffset = 14 + 2 + 2 * 12 + 4;
    // Tag 0x0201 holds the thumbnail's offset and 0x0202 its length in bytes; the entries must
    // stay in ascending tag order.
    for (const auto &entry : { qMakePair(0x0201u, thumbnailOffset), qMakePair(0x0202u, quint32(thumbnail.size())) }) {
        appendLittleEndian(tiff, entry.first, 2);
        appendLittleEndian(tiff, 4, 2); // LONG
        appendLittleEndian(tiff, 1, 4);
        appendLittleEndian(tiff, entry.second, 4);
    }
    // A next-IFD offset of zero ends the chain.
    appendLittleEndian(tiff, 0, 4);
    return QByteArray("Exif\0\0", 6) + tiff + thumbnail;
}

// A picture no other index draws: a colour of its own, a disc at a place of
// its own, stripes of their own slant and a little noise.
QImage cameraPicture(int index, PictureSize size)
{
    const int columns = size.columns;
    const int rows = size.rows;
    static const int colours[][3] = { { 220, 40, 40 }, { 40, 200, 60 }, { 50, 60, 230 }, { 230, 200, 40 },
                                      { 150, 50, 200 } };
    const int *colour = colours[index % 5];
    QImage image(columns, rows, QImage::Format_RGB888);
    // The noise is seeded from the index alone and relies on unsigned wraparound, so an index
    // gives the same pixels on every run.
    quint32 state = quint32(index) * 2654435761u + 7;
    // Colour and disc place repeat after five indices. At 641 columns the disc's centre is at 106
    // for index 0 and at 213 for index 1.
    const int discX = columns * (index % 5 + 1) / 6;
    const int discY = rows / 2;
    const int radius = rows / 5;
    for (int y = 0; y < rows; ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < columns; ++x) {
            state = state * 1664525u + 1013904223u;
            const double shade = 0.45 + 0.4 * x / columns
                + 0.12 * std::sin((x * (index + 1) + y * (5 - index % 5)) / 17.0);
            const bool inDisc = (x - discX) * (x - discX) + (y - discY) * (y - discY) < radius * radius;
            for (int c = 0; c < 3; ++c) {
                // The top four bits of the state give 0 to 15, so the noise runs from -8 to 7, the
                // same for the three channels of a pixel. The sum can leave the byte range, hence
                // the qBound before the cast.
                const int value = inDisc ? 255 - colour[c] / 2 : int(colour[c] * shade) + int(state >> 28) - 8;
                line[3 * x + c] = uchar(qBound(0, value, 255));
            }
        }
    }
    return image;
}

// Rounds cuts down to even offsets, since a pixel item must have an even length, and drops those
// that would make an empty item: at 0, at or past the end, or not beyond the last one kept. With
// length 20, the cuts 0, 7, 6 and 20 leave only 6.
QList<int> evenCuts(QList<int> cuts, int length)
{
    QList<int> kept;
    for (int cut : cuts) {
        cut &= ~1;
        if (cut > 0 && cut < length && (kept.isEmpty() || cut > kept.last()))
            kept << cut;
    }
    return kept;
}

} // namespace

// Splices the EXIF segment in right after the main JPEG's two-byte start of image. If either
// picture fails to encode, the result has an empty stream and zero offsets.
CameraJpeg cameraJpeg(int index, PictureSize size)
{
    const QImage picture = cameraPicture(index, size);
    const QByteArray main = jpegOf(picture, 90);
    QByteArray thumbnail = jpegOf(
        picture.scaled(size.columns / 4, size.rows / 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), 75);
    CameraJpeg jpeg;
    if (main.size() < 4 || thumbnail.size() < 4)
        return jpeg;
    if (thumbnail.size() % 2)
        thumbnail.append('\0'); // a pad byte after the thumbnail's end, inside the segment
    const QByteArray payload = exifWithThumbnail(thumbnail);
    QByteArray app1("\xFF\xE1", 2);
    // The segment length counts its own two bytes but not the marker. It is a 16-bit big-endian
    // field, so the payload may hold at most 65533 bytes.
    app1.append(char((payload.size() + 2) >> 8)).append(char((payload.size() + 2) & 0xFF));
    jpeg.stream = main.left(2) + app1 + payload + main.mid(2);
    // The thumbnail is the payload's tail. Before it lie 2 bytes of start of image, 4 of marker
    // and length, 6 of "Exif" and 44 of TIFF structure, so it starts at 56. That is even, and with
    // the padded thumbnail the end is even too, so evenCuts leaves both offsets as they are.
    jpeg.thumbnailStart = 2 + app1.size() + payload.size() - thumbnail.size();
    jpeg.thumbnailEnd = jpeg.thumbnailStart + thumbnail.size();
    if (jpeg.stream.size() % 2)
        jpeg.stream.append('\0');
    return jpeg;
}

QByteArray rgbOfImage(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    QByteArray bytes;
    // Copies row by row because QImage aligns scan lines to 4 bytes: a row 641 pixels wide has
    // 1923 bytes of samples but takes 1924.
    for (int y = 0; y < rgb.height(); ++y)
        bytes.append(reinterpret_cast<const char *>(rgb.constScanLine(y)), rgb.width() * 3);
    return bytes;
}

QByteArray rgbOfJpeg(const QByteArray &stream)
{
    const QImage image = QImage::fromData(stream, "JPG");
    return image.isNull() ? QByteArray() : rgbOfImage(image);
}

// The size must be positive, or the loop would not advance. A stream of 20000 bytes cut every 8000
// gives items of 8000, 8000 and 4000 bytes.
Cuts cutEvery(int size)
{
    return [size](int, const QByteArray &stream) {
        QList<int> cuts;
        for (int at = size; at < stream.size(); at += size)
            cuts << at;
        return evenCuts(cuts, stream.size());
    };
}

Cuts cutInto(int pieces)
{
    return [pieces](int, const QByteArray &stream) {
        QList<int> cuts;
        // The product is taken in 64 bits so that a long stream cannot overflow an int. For 100
        // bytes in 3 pieces the cuts 33 and 66 become 32 and 66, giving items of 32, 34 and 34
        // bytes.
        for (int k = 1; k < pieces; ++k)
            cuts << int(qint64(stream.size()) * k / pieces);
        return evenCuts(cuts, stream.size());
    };
}

Cuts cutAtThumbnail(const QList<CameraJpeg> &jpegs, int size)
{
    // The offsets are copied into the function returned, which therefore does not depend on the
    // caller's list staying alive.
    QList<QPair<int, int>> thumbnails;
    for (const CameraJpeg &jpeg : jpegs)
        thumbnails << qMakePair(jpeg.thumbnailStart, jpeg.thumbnailEnd);
    return [thumbnails, size](int frame, const QByteArray &stream) {
        // The frame counts from 0 here. A frame without a camera JPEG gets the pair 0, 0, whose
        // cuts evenCuts drops, leaving cuts at every size bytes.
        const QPair<int, int> thumbnail = thumbnails.value(frame);
        QList<int> cuts { thumbnail.first, thumbnail.second };
        for (int at = thumbnail.second + size; at < stream.size(); at += size)
            cuts << at;
        return evenCuts(cuts, stream.size());
    };
}

std::unique_ptr<DcmFileFormat> makeLayoutObject(const DcmDataset &image, const FrameLayout &layout)
{
    auto file = std::make_unique<DcmFileFormat>();
    DcmDataset &dataset = *file->getDataset();
    dataset = image;
    // The old element has to go first: insert() at the end does not replace an element already
    // present.
    dataset.findAndDeleteElement(DCM_PixelData);
    dataset.putAndInsertString(DCM_NumberOfFrames, QByteArray::number(layout.declaredFrames).constData());

    auto *sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
    auto *table = new DcmPixelItem(DCM_PixelItemTag);
    // The offset table must be the sequence's first item, so it goes in empty now and is filled
    // once the frame positions are known. The sequence owns the items inserted.
    sequence->insert(table);
    std::vector<Uint64> withHeaders, withoutHeaders, lengths;
    Uint64 position = 0, valuesOnly = 0;
    for (int frame = 0; frame < layout.streams.size(); ++frame) {
        // Padding comes before the cutting, so the cut function and the recorded lengths both see
        // the even size.
        QByteArray stream = layout.streams[frame];
        if (stream.size() % 2)
            stream.append('\0');
        withHeaders.push_back(position);
        withoutHeaders.push_back(valuesOnly);
        lengths.push_back(Uint64(stream.size()));
        QList<int> cuts = layout.cuts ? layout.cuts(frame, stream) : QList<int>();
        // The end of the stream closes the last item; without a cut function the whole frame is
        // one item.
        cuts << stream.size();
        int from = 0;
        for (const int cut : cuts) {
            auto *item = new DcmPixelItem(DCM_PixelItemTag);
            item->putUint8Array(reinterpret_cast<const Uint8 *>(stream.constData() + from), Uint32(cut - from));
            sequence->insert(item);
            // Positions count from the first byte after the offset table item. If frame 0 has
            // items of 100 and 60 bytes, frame 1 starts at 176 with the headers counted and at 160
            // without.
            position += 8 + Uint64(cut - from);
            valuesOnly += Uint64(cut - from);
            from = cut;
        }
    }
    switch (layout.table) {
    case OffsetTable::Empty: break;
    case OffsetTable::Right:
    case OffsetTable::WithoutItemHeaders: {
        const std::vector<Uint64> &offsets = layout.table == OffsetTable::Right ? withHeaders : withoutHeaders;
        QByteArray bytes;
        // Basic offsets are 32-bit little endian, written byte by byte so that the host's byte
        // order does not matter.
        for (const Uint64 offset : offsets)
            appendLittleEndian(bytes, quint32(offset), 4);
        table->putUint8Array(reinterpret_cast<const Uint8 *>(bytes.constData()), Uint32(bytes.size()));
        break;
    }
    case OffsetTable::Extended:
    case OffsetTable::WrongExtended: {
        const std::vector<Uint64> &offsets = layout.table == OffsetTable::Extended ? withHeaders : withoutHeaders;
        auto *extended = new DcmOther64bitVeryLong(DCM_ExtendedOffsetTable);
        extended->putUint64Array(offsets.data(), offsets.size());
        dataset.insert(extended);
        // The lengths are those of the padded streams without item headers, and they are the same
        // for the right and the wrong extended table.
        auto *extendedLengths = new DcmOther64bitVeryLong(DCM_ExtendedOffsetTableLengths);
        extendedLengths->putUint64Array(lengths.data(), lengths.size());
        dataset.insert(extendedLengths);
        break;
    }
    }
    auto *pixels = new DcmPixelData(DCM_PixelData);
    // The pixel data takes over the sequence, and the dataset takes over the pixel data, so
    // nothing is freed here.
    pixels->putOriginalRepresentation(layout.syntax, nullptr, sequence);
    dataset.insert(pixels);
    return file;
}

// With three streams declared as five frames, number 3 gives stream 2 and number 4 gives -1.
int expectedStream(const FrameLayout &layout, int number)
{
    if (!layout.toldApart || number < 1 || number > layout.declaredFrames || number > layout.streams.size())
        return -1;
    return number - 1;
}

std::unique_ptr<DcmFileFormat> cameraImage(int frames, PictureSize size)
{
    DicomTestImages::ImageSpec spec;
    spec.rows = size.rows;
    spec.columns = size.columns;
    spec.samplesPerPixel = 3;
    spec.bitsAllocated = 8;
    spec.bitsStored = 8;
    spec.photometric = QStringLiteral("YBR_FULL_422");
    spec.frames = frames;
    auto image = DicomTestImages::makeImage(spec);
    image->getDataset()->putAndInsertString(DCM_LossyImageCompression, "01");
    return image;
}

std::unique_ptr<DcmFileFormat> distinctGreyImage(int frames)
{
    DicomTestImages::ImageSpec spec;
    spec.rows = 96;
    spec.columns = 128;
    spec.bitsAllocated = 16;
    spec.bitsStored = 12;
    spec.frames = frames;
    auto image = DicomTestImages::makeImage(spec);
    std::vector<Uint16> values;
    for (int frame = 0; frame < frames; ++frame) {
        const int discX = spec.columns * (frame + 1) / (frames + 1);
        for (int y = 0; y < spec.rows; ++y) {
            for (int x = 0; x < spec.columns; ++x) {
                const bool inDisc = (x - discX) * (x - discX) + (y - 48) * (y - 48) < 20 * 20;
                const int stripes = ((x * (frame + 1) + y * (3 - frame % 3)) / 6) % 2;
                // Values must fit 12 bits. The background reaches at most 300 + 1693 + 600 = 2593,
                // and the discs of the first three frames are 4000, 3700 and 3400, clearly
                // brighter. From a fifteenth frame on, the disc's value would fall below zero and
                // wrap.
                values.push_back(Uint16(inDisc ? 4000 - frame * 300 : 300 + 40 * x / 3 + 600 * stripes));
            }
        }
    }
    image->getDataset()->putAndInsertUint16Array(DCM_PixelData, values.data(), Uint32(values.size()));
    return image;
}

QList<QByteArray> encodedFrames(DcmFileFormat &image, E_TransferSyntax syntax)
{
    // The encoding works on a copy, so the caller's image keeps its native pixels for comparison.
    DcmFileFormat copy(image);
    if (TransferSyntaxes::changeRepresentationWithCondition(syntax, copy.getDataset()).bad())
        return {};
    // The name depends on the syntax alone, so a later call with the same syntax uses the same
    // path.
    const QString path = outputFolder() + QStringLiteral("/encoded-") + QString::fromLatin1(DcmXfer(syntax).getXferID())
        + QStringLiteral(".dcm");
    if (!DicomTestImages::save(copy, path, syntax))
        return {};
    auto reloaded = DicomTestImages::load(path);
    return reloaded ? frameFragments(*reloaded->getDataset()) : QList<QByteArray>();
}

int largestByteDifference(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return -1;
    int largest = 0;
    // Bytes go through quint8 because char may be signed: 0xFF against 0x00 must count as 255, not
    // 1.
    for (int i = 0; i < a.size(); ++i)
        largest = std::max(largest, std::abs(int(quint8(a[i])) - int(quint8(b[i]))));
    return largest;
}

// Returns an index into the whole candidate list, skipped ones included; on equal means the
// earlier candidate wins.
int closestPicture(const QByteArray &picture, const QList<QByteArray> &candidates, double *meanDifference)
{
    int closest = -1;
    double best = 0;
    for (int k = 0; k < candidates.size(); ++k) {
        if (candidates[k].size() != picture.size() || picture.isEmpty())
            continue;
        double sum = 0;
        for (int i = 0; i < picture.size(); ++i)
            sum += std::abs(int(quint8(picture[i])) - int(quint8(candidates[k][i])));
        const double mean = sum / picture.size();
        if (closest < 0 || mean < best) {
            closest = k;
            best = mean;
        }
    }
    // With no candidate of the right size the mean is reported as 0, so callers must check the
    // index before they trust it.
    if (meanDifference)
        *meanDifference = best;
    return closest;
}

} // namespace CodecTest
