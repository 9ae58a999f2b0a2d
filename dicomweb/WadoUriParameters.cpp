/*
 * Turns the query of one WADO-URI request into fields while the object is constructed. The
 * constructor walks the items in request order, maps each name to a key and stores the value
 * directly or through a reader for its format. Window centre and width are converted after the
 * loop. The object keeps only a reference, so the request must outlive it.
 */
#include "dicomweb/WadoUriParameters.h"

#include <QVector>

#include <algorithm>
#include <cmath>

namespace {

enum class Key {
    RequestType, StudyUid, SeriesUid, ObjectUid, Accept, ContentType, Charset, TransferSyntax, Annotation, Quality,
    Viewport, Rows, Columns, Region, WindowCenter, WindowWidth, FrameNumber, None
};

// Prefixes in match order.
Key keyOf(const QString &name)
{
    // Names are compared by prefix and case-sensitively: "rowsMax" counts as rows, "Rows" as no
    // key. A new entry that begins with an existing one must stand before it to be found.
    static const QVector<QPair<QString, Key>> keys {
        { "requestType", Key::RequestType }, { "studyUID", Key::StudyUid },
        { "seriesUID", Key::SeriesUid },     { "objectUID", Key::ObjectUid },
        { "accept", Key::Accept },           { "contentType", Key::ContentType },
        { "charset", Key::Charset },         { "transferSyntax", Key::TransferSyntax },
        { "annotation", Key::Annotation },   { "quality", Key::Quality },
        { "viewport", Key::Viewport },       { "rows", Key::Rows },
        { "columns", Key::Columns },         { "region", Key::Region },
        { "windowCenter", Key::WindowCenter }, { "windowWidth", Key::WindowWidth },
        { "frameNumber", Key::FrameNumber },
    };
    for (const auto &key : keys) {
        if (name.startsWith(key.first))
            return key.second;
    }
    return Key::None;
}

// Removes only the space character, so "256, 512" gives two pieces. An empty value still gives one
// empty piece, which the callers' size checks turn away.
QStringList piecesWithoutBlanks(QString value)
{
    value.remove(QLatin1Char(' '));
    return value.split(QLatin1Char(','));
}

// An empty piece reads as 0; false for any other text that is not an integer.
bool readInteger(const QString &piece, qint32 &number)
{
    if (piece.isEmpty()) {
        number = 0;
        return true;
    }
    bool ok = false;
    number = piece.toInt(&ok);
    return ok;
}

// Absent, unreadable and -1 (a relative tolerance of 1e-5) mean no value.
double windowValue(const std::optional<double> &value)
{
    if (!value)
        return 0;
    // Near -1 the scale is about 1: -1.000005 is off by 0.000005 and reads as no value, while -1.1
    // is kept.
    const double tolerance = 1e-5 * std::max(1.0, std::fabs(*value));
    return std::fabs(*value + 1) <= tolerance ? 0 : *value;
}

FixedPoint fixedPointOf(double value)
{
    FixedPoint point(0, 3);
    point.setValue(value);
    return point;
}

} // namespace

WadoUriParameters::WadoUriParameters(const Http::Request &request) : request(request)
{
    std::optional<double> center;
    std::optional<double> width;
    for (const auto &item : Http::queryItems(request)) {
        const QString &value = item.second;
        qint32 number = 0;
        switch (keyOf(item.first)) {
        case Key::RequestType:
            if (value == QLatin1String("WADO"))
                requestType = value;
            break;
        case Key::StudyUid: studyUID = value; break;
        case Key::SeriesUid: seriesUID = value; break;
        case Key::ObjectUid: objectUID = value; break;
        case Key::Accept:
        case Key::ContentType: accept = value; break;
        case Key::Charset: charset = value; break;
        case Key::TransferSyntax: transferSyntax = value; break;
        case Key::Annotation: readAnnotation(value, annotation); break;
        case Key::Quality: quality = qualityOf(value); break;
        case Key::Viewport: readViewport(value); break;
        case Key::Rows:
            // An empty or unreadable value leaves the earlier number standing, whereas an empty
            // viewport piece counts as 0.
            if (!value.isEmpty() && readInteger(value, number))
                rows = number;
            break;
        case Key::Columns:
            if (!value.isEmpty() && readInteger(value, number))
                columns = number;
            break;
        case Key::Region: readRegion(value); break;
        case Key::WindowCenter: center = value.toDouble(); break;
        case Key::WindowWidth: width = value.toDouble(); break;
        case Key::FrameNumber: {
            bool ok = false;
            const uint frame = value.toUInt(&ok);
            // toUInt accepts a leading plus, so it is ruled out here: "3" gives 3, while "+3" and
            // "-1" give 0, even after a valid frame.
            frameNumber = ok && !value.startsWith(QLatin1Char('+')) ? frame : 0;
            break;
        }
        case Key::None: break;
        }
    }
    windowCenter = fixedPointOf(windowValue(center));
    windowWidth = fixedPointOf(windowValue(width));
}

// Rows first, then columns: viewport=256,512 is rows=256&columns=512.
void WadoUriParameters::readViewport(const QString &value)
{
    const QStringList pieces = piecesWithoutBlanks(value);
    if (pieces.size() != 2 && pieces.size() != 6)
        return;
    qint32 height = 0;
    qint32 width = 0;
    // An unreadable size also clears a source rectangle set by an earlier item.
    if (!readInteger(pieces[0], height) || !readInteger(pieces[1], width)) {
        rows = columns = sourceX = sourceY = sourceHeight = sourceWidth = 0;
        return;
    }
    rows = height;
    columns = width;
    if (pieces.size() != 6)
        return;
    // A local array, so that one bad number leaves the earlier source rectangle whole. Width comes
    // before height here, unlike the picture size: 256,512,0,0,100,50 gives 256 rows, 512 columns,
    // sourceWidth 100 and sourceHeight 50.
    qint32 source[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (!readInteger(pieces[i + 2], source[i]))
            return;
    }
    sourceX = source[0];
    sourceY = source[1];
    sourceWidth = source[2];
    sourceHeight = source[3];
}

// x1,y1,x2,y2 as fractions of the picture, kept in whole percent.
void WadoUriParameters::readRegion(const QString &value)
{
    const QStringList pieces = piecesWithoutBlanks(value);
    if (pieces.size() != 4)
        return;
    double numbers[4] = {};
    for (int i = 0; i < 4; ++i) {
        bool ok = true;
        numbers[i] = pieces[i].isEmpty() ? 0 : pieces[i].toDouble(&ok);
        if (!ok || !(numbers[i] >= 0 && numbers[i] <= 1)) // NaN too
            return;
    }
    if (numbers[0] > numbers[2] || numbers[1] > numbers[3])
        return;
    // Filled only after every check, so a rejected value keeps the earlier region. Fractions of a
    // percent are dropped: 0.255 becomes 25.
    ImageRegion percent;
    percent.left = int(numbers[0] * 100);
    percent.top = int(numbers[1] * 100);
    percent.right = int(numbers[2] * 100);
    percent.bottom = int(numbers[3] * 100);
    region = percent;
}
