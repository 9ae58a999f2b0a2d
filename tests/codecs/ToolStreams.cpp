/*
 * Builds the compressed DICOM objects the codec tests store, and decodes them again with a
 * reference tool. writeToolStream gets an object from a sample file or from an encoder run on a
 * generated image, takes out its compressed frames, passes the first one (or each one, if asked)
 * through the stream's edit, then puts the frames back and saves in the transfer syntax the object
 * came in. The edits patch header bytes at fixed offsets or cut the data, and those that search
 * for a header return an empty array when it is absent, which writeToolStream reports as a
 * failure. decodeWithReference works on a file already written this way.
 */
#include "tests/codecs/ToolStreams.h"

#include "tests/codecs/CodecTestSupport.h"
#include "tests/codecs/RealWorldStreams.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QFileInfo>

namespace CodecTest {

namespace {

using DicomTestImages::ImageSpec;

// Sets the size and depth alone; samples per pixel and photometric interpretation stay at
// ImageSpec's defaults, which colourImage then overrides. A 12-bit image is asked for as 16 bits
// allocated and 12 stored.
ImageSpec greyImage(int side, int bitsAllocated, int bitsStored)
{
    ImageSpec spec;
    spec.rows = spec.columns = side;
    spec.bitsAllocated = bitsAllocated;
    spec.bitsStored = bitsStored;
    return spec;
}

// Three samples of 8 bits: at side 128 that is 128 x 128 x 3 = 49152 bytes before compression.
ImageSpec colourImage(int side)
{
    ImageSpec spec = greyImage(side, 8, 8);
    spec.samplesPerPixel = 3;
    spec.photometric = QStringLiteral("RGB");
    return spec;
}

// JPEG segments hold lengths and sizes high byte first. Each byte passes through quint8 because
// char may be signed: 01 90 gives 400, whereas a sign-extended 90 would set the upper bits. The
// caller makes sure that at + 1 lies inside the array.
quint16 bigEndian16(const QByteArray &bytes, int at)
{
    return quint16(quint8(bytes[at]) << 8 | quint8(bytes[at + 1]));
}

// Offset of the JPEG (or JPEG-LS) segment of the first marker the test
// accepts, read from the start of image up to the first scan; -1 without one.
int jpegSegment(const QByteArray &stream, const std::function<bool(quint8)> &wanted)
{
    // Starts past the two bytes of the start-of-image marker, whose value is not checked.
    int at = 2;
    // The four bytes needed are the marker and its length. A byte other than 0xFF where a marker
    // should begin ends the walk with -1.
    while (at + 4 <= stream.size() && quint8(stream[at]) == 0xFF) {
        const quint8 marker = quint8(stream[at + 1]);
        // Asked before the scan test below, so that cutScan can look for the scan marker itself.
        if (wanted(marker))
            return at;
        // Behind the scan header comes entropy-coded data without a length field, so the walk from
        // segment to segment cannot go on.
        if (marker == 0xDA)
            return -1;
        // The length counts its own two bytes but not the marker's. A segment at offset 2 with
        // length 67 is followed by one at 2 + 2 + 67 = 71.
        at += 2 + bigEndian16(stream, at + 2);
    }
    return -1;
}

// Accepts the baseline, extended, progressive and lossless Huffman frames and the JPEG-LS one, the
// kinds the encoders below are asked for. Any other frame type counts as not found.
int frameHeader(const QByteArray &stream)
{
    return jpegSegment(stream, [](quint8 marker) { return marker == 0xC0 || marker == 0xC1 || marker == 0xC2
                                                       || marker == 0xC3 || marker == 0xF7; });
}

// The frame header (JPEG's SOFn, JPEG-LS's SOF55) says side x side.
QByteArray claimsSide(QByteArray stream, int side)
{
    const int at = frameHeader(stream);
    // An empty array means that there was nothing to edit. It survives nesting: cutScan finds no
    // scan in an empty stream and returns an empty array too.
    if (at < 0)
        return {};
    // Behind the marker (2 bytes), the length (2) and the precision (1) come the height at 5 and
    // the width at 7, each in 16 bits with the high byte first. A side of 32768 becomes 80 00; a
    // side above 65535 would lose its upper bits. The scan still holds the encoder's smaller
    // image.
    for (const int field : { 5, 7 }) {
        stream[at + field] = char(side >> 8);
        stream[at + field + 1] = char(side & 0xFF);
    }
    return stream;
}

QByteArray withPrecision(QByteArray stream, int precision)
{
    const int at = frameHeader(stream);
    if (at < 0)
        return {};
    // The precision byte follows the marker and the length. Tables and scan stay as encoded, so
    // the header alone disagrees with the data.
    stream[at + 4] = char(precision);
    return stream;
}

// The first `kept` bytes of the first scan's data, then the end-of-image
// marker: what an encoder or a transfer that stopped early leaves.
QByteArray cutScan(const QByteArray &stream, int kept)
{
    const int scan = jpegSegment(stream, [](quint8 marker) { return marker == 0xDA; });
    if (scan < 0)
        return {};
    // The data begin after the marker's two bytes and the scan header's length: with a length of
    // 8, ten bytes past the marker. The value of kept must be smaller than the scan's data, since
    // left() returns the whole stream when asked for more than it holds.
    QByteArray cut = stream.left(scan + 2 + bigEndian16(stream, scan + 2) + kept);
    // An 0xFF inside the data is one half of a pair, with a stuffed zero or a marker code behind
    // it. A cut between the two would leave the 0xFF alone before the end marker, so it is
    // dropped, and the result may hold slightly fewer than `kept` bytes.
    while (cut.endsWith('\xFF'))
        cut.chop(1);
    return cut + QByteArray("\xFF\xD9", 2);
}

// The JPEG 2000 image and tile size marker says side x side in one tile;
// the code stream kept to its first `kept` bytes (all when 0).
QByteArray j2kClaimsSide(QByteArray stream, int side, int kept)
{
    // JPEG 2000 requires the size marker (FF 51) right after the start of the code stream, so no
    // search is needed. The 32 bytes reach just past the last field written below, at 28 to 31.
    if (stream.size() < 32 || quint8(stream[2]) != 0xFF || quint8(stream[3]) != 0x51)
        return {};
    // The image and tile offsets at 16 and 20 are left alone. The tile size has to grow with the
    // image to keep to one tile: with tiles of 256, a side of 32768 would mean 128 x 128 tiles.
    for (const int offset : { 8, 12, 24, 28 }) { // Xsiz, Ysiz, XTsiz, YTsiz
        // Four bytes, high byte first, by shifts of 24, 16, 8 and 0: 32768 is written as 00 00 80
        // 00.
        for (int byte = 0; byte < 4; ++byte)
            stream[offset + byte] = char(quint32(side) >> (24 - 8 * byte));
    }
    // FF D9 ends a JPEG 2000 code stream as it ends a JPEG one. An uncut stream still has its own
    // end marker, so none is added.
    return kept > 0 ? stream.left(kept) + QByteArray("\xFF\xD9", 2) : stream;
}

// Lets intact streams take the same road through writeToolStream as edited ones. The edit member
// is empty by default, and calling an empty std::function throws.
QByteArray unchanged(const QByteArray &stream)
{
    return stream;
}

// These four options choose the JPEG process dcmcjpeg encodes with.
const QStringList kBaseline { QStringLiteral("+eb") };
const QStringList kExtended { QStringLiteral("+ee") };
const QStringList kProgressive { QStringLiteral("+ep") };
const QStringList kLossless { QStringLiteral("+e1") };
const QString kDcmcjpeg = QStringLiteral("dcmcjpeg");
const QString kDcmcjpls = QStringLiteral("dcmcjpls");
// Also compared with referenceTool in decodeWithReference, so a stream to be decoded with GDCM
// must carry exactly this name.
const QString kGdcmconv = QStringLiteral("gdcmconv");
const QString kDcmcrle = QStringLiteral("dcmcrle");
const QString kDcmdjpeg = QStringLiteral("dcmdjpeg");

// The tool's encoding of the stream's image.
bool encodeWithTool(const ToolStream &stream, const QString &path, std::unique_ptr<DcmFileFormat> &file, QString *error)
{
    // Returns false so that a caller can give the reason and leave in one statement; a null error
    // pointer is allowed.
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    auto image = DicomTestImages::makeImage(stream.spec);
    if (stream.flat) {
        // Size in bytes: 512 x 512 samples of 16 bits take 524288. Zeros read the same in either
        // byte order, so a byte array serves for 16-bit samples as well.
        const QByteArray zeros(stream.spec.rows * stream.spec.columns * stream.spec.samplesPerPixel
                                   * (stream.spec.bitsAllocated / 8),
                               '\0');
        image->getDataset()->putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8 *>(zeros.constData()),
                                                    unsigned(zeros.size()));
    }
    // Both intermediate files are named after the target path, so streams written to different
    // paths do not overwrite each other's. They are left in place.
    const QString source = path + QStringLiteral(".source.dcm");
    const QString encoded = path + QStringLiteral(".encoded.dcm");
    if (!DicomTestImages::save(*image, source, EXS_LittleEndianExplicit))
        return fail(QStringLiteral("the source image was not written"));
    const auto run = DicomTestImages::runTool(stream.tool, stream.options + QStringList { source, encoded });
    file = DicomTestImages::load(encoded);
    // Both tests are needed: a tool may fail while an earlier run's file still lies at this path,
    // or end normally without a readable one.
    if (run.exitCode != 0 || !file)
        return fail(stream.tool + QStringLiteral(" failed: ") + run.output);
    return true;
}

} // namespace

// The list is built at the first call and lives until the program ends, so the reference stays
// valid.
const QList<ToolStream> &hostileToolStreams()
{
    const int side = kClaimedSide;
    // Leaves `decodes` false and names no reference tool. A claimedSide of 0 keeps the Rows and
    // Columns the encoder wrote.
    const auto hostile = [](const char *name, const QString &tool, const QStringList &options, ImageSpec spec,
                            std::function<QByteArray(const QByteArray &)> edit, int claimedSide = 0) {
        ToolStream stream { name, tool, options, spec };
        stream.edit = std::move(edit);
        stream.claimedSide = claimedSide;
        return stream;
    };
    const QStringList j2k { QStringLiteral("--j2k") };
    // In the claiming entries the edit changes the codec's header and claimedSide the data set, so
    // that both tell the same size. RLE has no image size in its stream, so there the data set
    // alone makes the claim. At 32768 x 32768 the claim is 1 GiB for 8-bit samples and 2 GiB for
    // 16-bit ones, from images of 64 and 128 KiB. The sizes given to cutScan count scan data; the
    // headers come on top.
    static const QList<ToolStream> streams {
        hostile("JPEG baseline of 1.4 KB claiming 32768 x 32768", kDcmcjpeg, kBaseline, greyImage(256, 8, 8),
                [side](const QByteArray &s) { return cutScan(claimsSide(s, side), 1400); }, side),
        hostile("JPEG baseline whole scan claiming 32768 x 32768", kDcmcjpeg, kBaseline, greyImage(256, 8, 8),
                [side](const QByteArray &s) { return claimsSide(s, side); }, side),
        hostile("JPEG lossless of 1.4 KB claiming 32768 x 32768", kDcmcjpeg, kLossless, greyImage(256, 16, 16),
                [side](const QByteArray &s) { return cutScan(claimsSide(s, side), 1400); }, side),
        hostile("JPEG-LS of 40 bytes claiming 32768 x 32768", kDcmcjpls, {}, greyImage(256, 16, 16),
                [side](const QByteArray &s) { return cutScan(claimsSide(s, side), 40); }, side),
        hostile("JPEG-LS whole scan claiming 32768 x 32768", kDcmcjpls, {}, greyImage(256, 16, 16),
                [side](const QByteArray &s) { return claimsSide(s, side); }, side),
        hostile("JPEG 2000 of 300 bytes claiming 32768 x 32768", kGdcmconv, j2k, greyImage(256, 16, 16),
                [side](const QByteArray &s) { return j2kClaimsSide(s, side, 300); }, side),
        hostile("JPEG 2000 whole code stream claiming 32768 x 32768", kGdcmconv, j2k, greyImage(256, 16, 16),
                [side](const QByteArray &s) { return j2kClaimsSide(s, side, 0); }, side),
        hostile("RLE of 2 KB claiming 32768 x 32768", kDcmcrle, {}, greyImage(256, 8, 8),
                [](const QByteArray &s) { return s.left(2000); }, side),
        hostile("JPEG baseline scan cut short", kDcmcjpeg, kBaseline, greyImage(256, 8, 8),
                [](const QByteArray &s) { return cutScan(s, 3000); }),
        hostile("JPEG baseline colour scan cut short", kDcmcjpeg, kBaseline, colourImage(128),
                [](const QByteArray &s) { return cutScan(s, 2000); }),
        hostile("JPEG extended 12-bit scan cut short", kDcmcjpeg, kExtended, greyImage(256, 16, 12),
                [](const QByteArray &s) { return cutScan(s, 2000); }),
        hostile("JPEG lossless 16-bit scan cut short", kDcmcjpeg, kLossless, greyImage(256, 16, 16),
                [](const QByteArray &s) { return cutScan(s, 20000); }),
        hostile("JPEG lossless 16-bit scan cut to a few rows", kDcmcjpeg, kLossless, greyImage(256, 16, 16),
                [](const QByteArray &s) { return cutScan(s, 2000); }),
        hostile("JPEG extended stream of precision 16", kDcmcjpeg, kExtended, greyImage(256, 16, 12),
                [](const QByteArray &s) { return withPrecision(s, 16); }),
        hostile("JPEG baseline stream of precision 10", kDcmcjpeg, kBaseline, greyImage(256, 16, 12),
                [](const QByteArray &s) { return withPrecision(s, 10); }),
        // Restart intervals (jpegtran's): a scan cut short, and an interval
        // whose data hold bytes its samples did not take.
        hostile("JPEG baseline of restart intervals cut short", kDcmcjpeg, kBaseline, greyImage(256, 8, 8),
                [](const QByteArray &s) { return cutScan(withRestartIntervals(s), 3000); }),
        hostile("JPEG baseline with bytes left over in a restart interval", kDcmcjpeg, kBaseline,
                greyImage(256, 8, 8),
                [](const QByteArray &s) { return withBytesLeftInARestartInterval(withRestartIntervals(s)); }),
    };
    return streams;
}

const QList<ToolStream> &intactToolStreams()
{
    // Needs a reference tool and its options, because an intact stream is compared with that
    // tool's output sample by sample.
    const auto intact = [](const char *name, const QString &tool, const QStringList &options, ImageSpec spec,
                           bool flat, const QString &reference, const QStringList &referenceOptions) {
        ToolStream stream { name, tool, options, spec };
        stream.flat = flat;
        stream.edit = &unchanged;
        stream.decodes = true;
        stream.referenceTool = reference;
        stream.referenceOptions = referenceOptions;
        return stream;
    };
    // Makes dcmdjpeg turn YCbCr back into RGB; the grey streams have no colour to convert.
    const QStringList convertedToRgb { QStringLiteral("+cp") };
    // The flat images have a side of 512, that is 262144 samples. At one bit a sample, the
    // lossless one shrinks from 524288 bytes to about 32768. In RLE a row of 512 equal bytes takes
    // four runs of two bytes, so 512 rows take 4096 bytes instead of 262144.
    static const QList<ToolStream> streams {
        intact("JPEG baseline", kDcmcjpeg, kBaseline, greyImage(256, 8, 8), false, kDcmdjpeg, {}),
        intact("JPEG baseline colour", kDcmcjpeg, kBaseline, colourImage(128), false, kDcmdjpeg, convertedToRgb),
        intact("JPEG extended 12-bit", kDcmcjpeg, kExtended, greyImage(256, 16, 12), false, kDcmdjpeg, {}),
        intact("JPEG progressive 12-bit", kDcmcjpeg, kProgressive, greyImage(256, 16, 12), false, kDcmdjpeg, {}),
        intact("JPEG lossless 16-bit", kDcmcjpeg, kLossless, greyImage(256, 16, 16), false, kDcmdjpeg, {}),
        intact("JPEG-LS 16-bit", kDcmcjpls, {}, greyImage(256, 16, 16), false, QStringLiteral("dcmdjpls"), {}),
        intact("JPEG 2000 16-bit", kGdcmconv, { QStringLiteral("--j2k") }, greyImage(256, 16, 16), false, kGdcmconv,
               { QStringLiteral("--raw") }),
        intact("RLE 8-bit", kDcmcrle, {}, greyImage(256, 8, 8), false, QStringLiteral("dcmdrle"), {}),
        // As far as each codec compresses: one bit a sample (JPEG lossless),
        // one a block (baseline), a run of a whole line (JPEG-LS), two bytes
        // for 128 (RLE), a few bytes for the code stream (JPEG 2000).
        intact("flat JPEG lossless", kDcmcjpeg, kLossless, greyImage(512, 16, 16), true, kDcmdjpeg, {}),
        intact("flat JPEG baseline", kDcmcjpeg, kBaseline, greyImage(512, 8, 8), true, kDcmdjpeg, {}),
        intact("flat JPEG progressive", kDcmcjpeg, kProgressive, greyImage(512, 16, 12), true, kDcmdjpeg, {}),
        intact("flat JPEG-LS", kDcmcjpls, {}, greyImage(512, 16, 16), true, QStringLiteral("dcmdjpls"), {}),
        intact("flat JPEG 2000", kGdcmconv, { QStringLiteral("--j2k") }, greyImage(512, 16, 16), true, kGdcmconv,
               { QStringLiteral("--raw") }),
        intact("flat RLE", kDcmcrle, {}, greyImage(512, 8, 8), true, QStringLiteral("dcmdrle"), {}),
    };
    return streams;
}

bool writeToolStream(const ToolStream &stream, const QString &path, QString *error)
{
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    std::unique_ptr<DcmFileFormat> file;
    if (!stream.sample.isEmpty()) {
        file = DicomTestImages::load(DicomTestImages::samplePath(stream.sample));
        if (!file)
            return fail(QStringLiteral("no sample ") + stream.sample);
        // Each copy an object of its own.
        char uid[100];
        // New study, series and instance UIDs let the same sample be stored several times without
        // clashing. One buffer serves the three tags because DCMTK copies the string when it is
        // inserted.
        for (const DcmTagKey &tag : { DCM_StudyInstanceUID, DCM_SeriesInstanceUID, DCM_SOPInstanceUID })
            file->getDataset()->putAndInsertString(tag, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
        // The file header must name the same instance as the data set, so this comes after the new
        // UIDs are in.
        file->getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPInstanceUID,
                                                DicomTestImages::sopInstanceUid(file->getDataset()).toLatin1());
    } else if (!encodeWithTool(stream, path, file, error)) {
        // encodeWithTool has already set the reason.
        return false;
    }
    DcmDataset &dataset = *file->getDataset();
    // The syntax the file was read in, which is the compressed one. The frames are put back and
    // the object saved under it, so that nothing is encoded again.
    const E_TransferSyntax syntax = dataset.getOriginalXfer();
    QList<QByteArray> frames = frameFragments(dataset);
    if (frames.isEmpty())
        return fail(QStringLiteral("no compressed frame in the encoded file"));
    // Frame 0 exists because an empty list was refused above. Without editEveryFrame the later
    // frames are put back as they were.
    for (int frame = 0; frame < (stream.editEveryFrame ? frames.size() : 1); ++frame) {
        frames[frame] = stream.edit(frames[frame]);
        // Without this check an edit that missed its header would store an empty frame, and a
        // hostile stream would then fail to decode for the wrong reason.
        if (frames[frame].isEmpty())
            return fail(QStringLiteral("the edit found nothing to edit"));
    }
    if (!putFrameFragments(dataset, syntax, frames))
        return fail(QStringLiteral("the edited frame was not put back"));
    // Rows and Columns are 16-bit unsigned elements, so 32768 fits, and 65535 is the largest side
    // that can be claimed.
    if (stream.claimedSide > 0
        && (dataset.putAndInsertUint16(DCM_Rows, Uint16(stream.claimedSide)).bad()
            || dataset.putAndInsertUint16(DCM_Columns, Uint16(stream.claimedSide)).bad()))
        return fail(QStringLiteral("Rows and Columns not set"));
    // When the save succeeds, fail is not called and error stays untouched; otherwise fail sets
    // the reason and makes the result false.
    return DicomTestImages::save(*file, path, syntax) || fail(QStringLiteral("the stored object was not written"));
}



bool decodeWithReference(const ToolStream &stream, const QString &file, DicomTestImages::Pixels &pixels,
                         QString *error)
{
    // Meant for streams that name a reference tool, which the hostile ones do not. GDCM has a
    // helper of its own, which is given the file's own folder as well.
    if (stream.referenceTool == kGdcmconv)
        return DicomTestImages::decodeWithGdcm(file, QFileInfo(file).absolutePath(), pixels, error);
    return decodeWithTool(stream.referenceTool, stream.referenceOptions, file, pixels, error);
}

} // namespace CodecTest
