/*
 * Builds a table of JPEG streams by crossing base streams, which come from an encoder or a sample
 * file, with anomalies put into their bytes. A single marker scanner underlies the edits: it lists
 * where each marker begins and ends, and the edits insert, remove or overwrite at those offsets.
 * Each pairing that the base's traits allow becomes a ToolStream whose edit runs later, on the
 * coded bytes it is given, adding restart intervals first where the base asks for them. Helpers
 * return an empty array when they cannot find their place or jpegtran fails, and the edit passes
 * an empty result on.
 */
#include "tests/codecs/RealWorldStreams.h"

#include <QProcess>

#include <functional>

namespace CodecTest {

namespace {

using DicomTestImages::ImageSpec;

// ---- the markers of a JPEG stream ----------------------------------------------------

struct Marker
{
    int fill = 0; // where the 0xFF bytes before its code begin
    int code = 0;
    int end = 0; // just past its segment (or its code, without one)
};

// Start and end of image, TEM and the restart markers have no length field. Reading one after them
// would take entropy-coded bytes for a length and jump to a wrong place.
bool isStandalone(int code)
{
    return code == 0xD8 || code == 0xD9 || code == 0x01 || (code >= 0xD0 && code <= 0xD7);
}

bool isRestart(int code)
{
    return code >= 0xD0 && code <= 0xD7;
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray made;
    for (const int value : values)
        made.append(char(value));
    return made;
}

int byteAt(const QByteArray &stream, int at)
{
    return quint8(stream[at]);
}

// Every marker up to the end of image, in order; bytes between them (the
// entropy-coded data) are passed over, stuffed zeros too.
QList<Marker> markersOf(const QByteArray &stream)
{
    QList<Marker> markers;
    int at = 0;
    while (at + 1 < stream.size()) {
        if (byteAt(stream, at) != 0xFF) {
            ++at;
            continue;
        }
        Marker marker;
        marker.fill = at;
        // Stops on the last 0xFF, so the code is the byte after it. With FF FF FF D9 at 10, fill
        // is 10, the position becomes 12, the code is D9 and end is 14.
        while (at + 1 < stream.size() && byteAt(stream, at + 1) == 0xFF)
            ++at;
        if (at + 1 >= stream.size())
            break;
        marker.code = byteAt(stream, at + 1);
        // FF 00 is how entropy-coded data writes a plain 0xFF byte, so it is no marker.
        if (marker.code == 0) {
            at += 2;
            continue;
        }
        marker.end = at + 2;
        // The length field counts itself and end already lies past the code, so adding the length
        // gives the end: a marker at 100 with length 17 ends at 119. After a scan header this is
        // where the entropy-coded data starts, which the loop then passes byte by byte.
        if (!isStandalone(marker.code) && at + 4 <= stream.size())
            marker.end += byteAt(stream, at + 2) << 8 | byteAt(stream, at + 3);
        markers << marker;
        // Anything after the end of image is not looked at, so trailing bytes that resemble
        // markers do not enter the list.
        if (marker.code == 0xD9)
            break;
        at = marker.end;
    }
    return markers;
}

// The stream's first marker of the code; code 0 when it has none.
Marker markerOf(const QByteArray &stream, int code)
{
    for (const Marker &marker : markersOf(stream)) {
        if (marker.code == code)
            return marker;
    }
    return {};
}

// The length is the body plus its own 2 bytes, high byte first: a body of 14 bytes gives 00 10.
// Two bytes hold at most 65535, so the body may have up to 65533.
QByteArray segment(int code, const QByteArray &body)
{
    const int length = body.size() + 2;
    return bytes({ 0xFF, code, length >> 8, length & 0xFF }) + body;
}

// The stream with its APPn segments that begin with the identifier taken out.
QByteArray withoutApplicationSegments(QByteArray stream, int code, const QByteArray &identifier)
{
    const QList<Marker> markers = markersOf(stream);
    // Goes from the last marker to the first, because a removal shifts only the bytes behind it
    // and the offsets still to be used stay right.
    for (int k = markers.size() - 1; k >= 0; --k) {
        const Marker &marker = markers[k];
        if (marker.code == code && stream.mid(marker.fill, marker.end - marker.fill).contains(identifier))
            stream.remove(marker.fill, marker.end - marker.fill);
    }
    return stream;
}

// Offset 2 is just past FF D8, so the stream has to begin with the start of image without fill
// bytes.
QByteArray afterStartOfImage(QByteArray stream, const QByteArray &bytes)
{
    return stream.insert(2, bytes);
}

// Bytes put where each marker that ends a scan begins (every non-restart
// marker after a scan header); empty when the stream has fewer scans than scans.
QByteArray afterEveryScan(QByteArray stream, const QByteArray &bytes, int scans)
{
    QList<int> places;
    bool inScan = false;
    for (const Marker &marker : markersOf(stream)) {
        // Restart markers lie inside a scan and do not end it. For scan header, Huffman table,
        // scan header, end of image, the places are the table and the end marker, which makes 2.
        if (inScan && !isRestart(marker.code)) {
            places << marker.fill;
            inScan = false;
        }
        // Set after the check above, so a scan header directly behind another scan's data ends
        // that scan and opens its own.
        inScan = inScan || marker.code == 0xDA;
    }
    if (places.size() < scans)
        return {};
    // From the back, so that the places in front keep their offsets.
    for (int k = places.size() - 1; k >= 0; --k)
        stream.insert(places[k], bytes);
    return stream;
}

QByteArray beforeEndOfImage(QByteArray stream, const QByteArray &bytes)
{
    const Marker end = markerOf(stream, 0xD9);
    // markerOf gives code 0 when the stream has no end marker. The result is then empty instead of
    // a stream without the anomaly.
    return end.code ? stream.insert(end.fill, bytes) : QByteArray();
}

QByteArray afterEndOfImage(QByteArray stream, const QByteArray &bytes)
{
    const Marker end = markerOf(stream, 0xD9);
    return end.code ? stream.insert(end.end, bytes) : QByteArray();
}

QByteArray fillBeforeEveryMarker(QByteArray stream)
{
    const QList<Marker> markers = markersOf(stream);
    // From the back to keep the offsets valid. Each marker gets 3 more 0xFF bytes in front, which
    // JPEG allows as fill: FF DB becomes FF FF FF FF DB.
    for (int k = markers.size() - 1; k >= 1; --k) // not before the start of image
        stream.insert(markers[k].fill, QByteArray(3, char(0xFF)));
    return stream;
}

QByteArray withJfif(const QByteArray &stream, int major, int minor)
{
    // The count of 5 takes in the zero that ends the identifier. After the revision come units 0,
    // densities 1 and 1 in two bytes each, and a thumbnail of 0 by 0: 14 bytes in all.
    const QByteArray body = QByteArray("JFIF", 5) + bytes({ major, minor, 0, 0, 1, 0, 1, 0, 0 });
    // An earlier JFIF segment is taken out first, so that the stream does not hold two that may
    // disagree on the revision.
    return afterStartOfImage(withoutApplicationSegments(stream, 0xE0, "JFIF"), segment(0xE0, body));
}

QByteArray withAdobe(const QByteArray &stream, int transform)
{
    // After the name come version 100, two flag fields of 0 in two bytes each, and the transform
    // as the last byte, which tells a decoder how the colours were coded: 0 for none, 1 for YCbCr.
    const QByteArray body = QByteArray("Adobe") + bytes({ 0, 100, 0, 0, 0, 0, transform });
    return afterStartOfImage(withoutApplicationSegments(stream, 0xEE, "Adobe"), segment(0xEE, body));
}

// Every scan header says its spectral selection ends at 0, as some encoders
// of sequential streams write (the library uses neither end there).
QByteArray withSpectralEndZero(QByteArray stream)
{
    // The markers are listed once before the loop. That stays right because one byte is
    // overwritten and nothing moves.
    for (const Marker &marker : markersOf(stream)) {
        if (marker.code != 0xDA)
            continue;
        // Se is the second of the three bytes that end a scan header.
        stream[marker.end - 2] = 0;
    }
    return stream;
}

// ---- what the table is made of ------------------------------------------------------

// A stream as its encoder wrote it, and what its anomalies have to keep.
struct Base
{
    const char *name;
    QString tool = {};
    QStringList options = {};
    ImageSpec spec = {};
    QString sample = {};
    bool rgb = false; // colour held as RGB, which no JFIF header may claim to be YCbCr
    bool colour = false;
    bool sequentialDct = false;
    // The number of scan ends afterEveryScan must find at least; with fewer it returns an empty
    // stream. A value above 1 also lets that anomaly apply.
    int scans = 1;
    bool restartIntervals = false;
};

// One change to a stream. apply gets the base too, since the right bytes can depend on its
// colours, and appliesTo leaves out the bases whose decoded samples the change would alter or that
// it does not fit.
struct Anomaly
{
    const char *name; // nullptr: the stream as it is
    std::function<QByteArray(const QByteArray &, const Base &)> apply;
    std::function<bool(const Base &)> appliesTo = [](const Base &) { return true; };
};

ImageSpec image(int bitsAllocated, int bitsStored, bool colour, int frames = 1)
{
    ImageSpec spec;
    spec.rows = 72;
    spec.columns = 88;
    spec.frames = frames;
    spec.bitsAllocated = bitsAllocated;
    spec.bitsStored = bitsStored;
    if (colour) {
        spec.samplesPerPixel = 3;
        spec.photometric = QStringLiteral("RGB");
    }
    return spec;
}

// The encoder bases name a tool, its options and an image to encode. The sample bases name a file
// and leave tool and options empty. The flags are set by hand and have to match the real stream,
// because they decide which anomalies are used.
QList<Base> bases()
{
    const QString dcmcjpeg = QStringLiteral("dcmcjpeg");
    const QString gdcmconv = QStringLiteral("gdcmconv");
    const QStringList baseline { QStringLiteral("+eb") }, extended { QStringLiteral("+ee") },
        spectral { QStringLiteral("+es") }, progressive { QStringLiteral("+ep") }, lossless { QStringLiteral("+e1") },
        process14 { QStringLiteral("+el") }, gdcmLossless { QStringLiteral("--jpeg") },
        gdcmLossy { QStringLiteral("--jpeg"), QStringLiteral("--lossy") };
    // Colour: 'y' YCbCr, 'r' RGB (as the stored Photometric Interpretation says); 0 grey.
    const auto tool = [](const char *name, const QString &tool, const QStringList &options, const ImageSpec &spec,
                         char colour, bool sequentialDct, int scans = 1) {
        Base base { name, tool, options, spec };
        base.colour = colour != 0;
        base.rgb = colour == 'r';
        base.sequentialDct = sequentialDct;
        base.scans = scans;
        // The name decides: a base whose name begins with jpegtran is encoded by its tool and then
        // gets restart markers in the edit. Renaming such a base would drop that step.
        base.restartIntervals = QByteArray(name).startsWith("jpegtran");
        return base;
    };
    QList<Base> made {
        tool("dcmcjpeg baseline 8-bit", dcmcjpeg, baseline, image(8, 8, false), 0, true),
        tool("dcmcjpeg baseline colour", dcmcjpeg, baseline, image(8, 8, true), 'y', true),
        tool("dcmcjpeg extended 12-bit", dcmcjpeg, extended, image(16, 12, false), 0, true),
        tool("dcmcjpeg spectral selection 12-bit", dcmcjpeg, spectral, image(16, 12, false), 0, false, 2),
        tool("dcmcjpeg progressive 12-bit", dcmcjpeg, progressive, image(16, 12, false), 0, false, 2),
        tool("dcmcjpeg progressive 8-bit", dcmcjpeg, progressive, image(8, 8, false), 0, false, 2),
        tool("dcmcjpeg lossless 16-bit", dcmcjpeg, lossless, image(16, 16, false), 0, false),
        tool("dcmcjpeg lossless process 14 12-bit", dcmcjpeg, process14, image(16, 12, false), 0, false),
        tool("dcmcjpeg lossless colour", dcmcjpeg, lossless, image(8, 8, true), 'r', false),
        tool("dcmcjpeg baseline 8-bit of 3 frames", dcmcjpeg, baseline, image(8, 8, false, 3), 0, true),
        tool("gdcmconv lossless 16-bit", gdcmconv, gdcmLossless, image(16, 16, false), 0, false),
        tool("gdcmconv lossless colour", gdcmconv, gdcmLossless, image(8, 8, true), 'r', false),
        tool("gdcmconv lossy 8-bit", gdcmconv, gdcmLossy, image(8, 8, false), 0, true),
        tool("gdcmconv lossy colour", gdcmconv, gdcmLossy, image(8, 8, true), 'r', true),
        tool("jpegtran restart intervals baseline 8-bit", dcmcjpeg, baseline, image(8, 8, false), 0, true),
        tool("jpegtran restart intervals baseline colour", dcmcjpeg, baseline, image(8, 8, true), 'y', true),
        tool("jpegtran restart intervals progressive 8-bit", dcmcjpeg, progressive, image(8, 8, false), 0, false, 2),
    };
    const struct
    {
        const char *file;
        char colour; // 0: grey
        bool sequentialDct;
    } samples[] = {
        { "JPEG-lossy.dcm", 0, true },
        { "JPGExtended.dcm", 0, true },
        { "SC_jpeg_no_color_transform.dcm", 'r', true },
        { "SC_jpeg_no_color_transform_2.dcm", 'r', true },
        { "SC_rgb_dcmtk_+eb+cr.dcm", 'r', true },
        { "SC_rgb_dcmtk_+eb+cy+n1.dcm", 'y', true },
        { "SC_rgb_dcmtk_+eb+cy+n2.dcm", 'y', true },
        { "SC_rgb_dcmtk_+eb+cy+np.dcm", 'y', true },
        { "SC_rgb_dcmtk_+eb+cy+s2.dcm", 'y', true },
        { "SC_rgb_dcmtk_+eb+cy+s4.dcm", 'y', true },
        { "SC_rgb_jpeg_app14_dcmd.dcm", 'r', true },
        { "SC_rgb_jpeg_dcmtk.dcm", 'y', true },
        { "SC_rgb_jpeg_gdcm.dcm", 'r', false },
        { "SC_rgb_jpeg_lossy_gdcm.dcm", 'r', true },
        { "SC_rgb_small_odd_jpeg.dcm", 'y', true },
    };
    for (const auto &sample : samples) {
        // scans and restartIntervals keep their defaults of 1 and false, so samples get neither
        // bytes after every scan nor a pass through jpegtran.
        Base base { sample.file };
        base.sample = QString::fromLatin1(sample.file);
        base.colour = sample.colour != 0;
        base.rgb = sample.colour == 'r';
        base.sequentialDct = sample.sequentialDct;
        made << base;
    }
    return made;
}

// The first entry changes nothing and has no name, which keeps the plain stream in the table. The
// JFIF headers skip RGB bases, since a decoder takes a JFIF colour image for YCbCr. The Adobe
// header fits them all because its transform follows the base: 1 for YCbCr, 0 for RGB and grey.
QList<Anomaly> anomalies()
{
    const auto always = [](const Base &) { return true; };
    return {
        { nullptr, [](const QByteArray &s, const Base &) { return s; }, always },
        { "a zero byte before the end marker",
          [](const QByteArray &s, const Base &) { return beforeEndOfImage(s, QByteArray(1, '\0')); }, always },
        { "zero bytes before the end marker",
          [](const QByteArray &s, const Base &) { return beforeEndOfImage(s, QByteArray(64, '\0')); }, always },
        { "0xFF bytes before the end marker",
          [](const QByteArray &s, const Base &) { return beforeEndOfImage(s, QByteArray(64, char(0xFF))); }, always },
        { "bytes after the end marker",
          [](const QByteArray &s, const Base &) {
              // The tail holds an FF D8 of its own, so a decoder that reads on past the end marker
              // meets what looks like another image.
              return afterEndOfImage(s, QByteArray(7, '\0') + QByteArray("\xFF\xD8 left by a converter"));
          },
          always },
        { "a JFIF 1.02 header", [](const QByteArray &s, const Base &) { return withJfif(s, 1, 2); },
          [](const Base &b) { return !b.rgb; } },
        { "a JFIF 2.01 header", [](const QByteArray &s, const Base &) { return withJfif(s, 2, 1); },
          [](const Base &b) { return !b.rgb; } },
        { "an Adobe header",
          [](const QByteArray &s, const Base &b) { return withAdobe(s, b.colour && !b.rgb ? 1 : 0); }, always },
        { "an Adobe header of an unknown transform", [](const QByteArray &s, const Base &) { return withAdobe(s, 7); },
          always },
        { "a comment",
          [](const QByteArray &s, const Base &) {
              return afterStartOfImage(s, segment(0xFE, "made by a modality that writes comments"));
          },
          always },
        { "fill bytes before every marker", [](const QByteArray &s, const Base &) { return fillBeforeEveryMarker(s); },
          always },
        { "scans of spectral end 0", [](const QByteArray &s, const Base &) { return withSpectralEndZero(s); },
          [](const Base &b) { return b.sequentialDct; } },
        { "zero bytes after every scan",
          [](const QByteArray &s, const Base &b) { return afterEveryScan(s, QByteArray(16, '\0'), b.scans); },
          [](const Base &b) { return b.scans > 1; } },
    };
}

} // namespace

QByteArray withRestartIntervals(const QByteArray &stream)
{
    // A plain number after -restart counts MCU rows, so 1 puts a marker after each row. Copying
    // all keeps the extra segments, such as the Adobe header that tells how the colours are coded.
    QStringList options { QStringLiteral("-restart"), QStringLiteral("1"), QStringLiteral("-copy"),
                          QStringLiteral("all") };
    if (markerOf(stream, 0xC2).code) // kept progressive (jpegtran writes baseline otherwise)
        options << QStringLiteral("-progressive");
    QProcess jpegtran;
    jpegtran.start(QStringLiteral("jpegtran"), options);
    if (!jpegtran.waitForStarted(30000))
        return {};
    jpegtran.write(stream);
    // jpegtran reads its input to the end, so the channel must be closed or it would wait for more
    // until the timeout.
    jpegtran.closeWriteChannel();
    // A crash, a nonzero exit code or 60 seconds without an end all give an empty array, so
    // partial output is not passed on.
    if (!jpegtran.waitForFinished(60000) || jpegtran.exitStatus() != QProcess::NormalExit || jpegtran.exitCode() != 0)
        return {};
    return jpegtran.readAllStandardOutput();
}

QByteArray withBytesLeftInARestartInterval(const QByteArray &stream)
{
    int restarts = 0;
    for (const Marker &marker : markersOf(stream)) {
        // The counter moves only on restart markers, as the left side is checked first. The zeros
        // land in front of the second one, at the end of the second interval, and go into a copy
        // of the stream.
        if (isRestart(marker.code) && ++restarts == 2)
            return QByteArray(stream).insert(marker.fill, QByteArray(8, '\0'));
    }
    return {};
}

const QList<ToolStream> &realWorldStreams()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const QList<ToolStream> streams = [] {
        QList<ToolStream> made;
        for (const Base &base : bases()) {
            for (const Anomaly &anomaly : anomalies()) {
                // A progressive 8-bit grey base takes 12 of the 13 entries, all but the spectral
                // end. A lossless RGB base takes 9, losing the two JFIF headers and the bytes
                // after every scan as well.
                if (!anomaly.appliesTo(base))
                    continue;
                ToolStream stream { anomaly.name ? std::string(base.name) + " with " + anomaly.name : base.name,
                                    base.tool, base.options, base.spec };
                stream.sample = base.sample;
                stream.editEveryFrame = true;
                // base and apply are captured by value because the lists they come from are gone
                // when the edit runs. Restart markers come first, since jpegtran rewrites the
                // stream and could drop an anomaly put in before it.
                stream.edit = [base, apply = anomaly.apply](const QByteArray &coded) {
                    const QByteArray intact = base.restartIntervals ? withRestartIntervals(coded) : coded;
                    // An empty stream is returned as it is: inserting a header into it would make
                    // bytes that look like a result.
                    return intact.isEmpty() ? intact : apply(intact, base);
                };
                stream.decodes = true;
                stream.referenceTool = QStringLiteral("dcmdjpeg");
                made << stream;
            }
        }
        return made;
    }();
    return streams;
}

} // namespace CodecTest
