/*
 * Renders a stored DICOM object as an encoded picture. The object is loaded and drawn in grey
 * levels; if the query holds both cols and rows, the picture is fitted into that size and centred
 * on a coloured canvas; annotations are then drawn on request and the result is encoded. The order
 * matters, because annotations are laid over the finished canvas while the ruler still needs the
 * height of the picture without its bands.
 */
#include "rest/ObjectImageRendering.h"

#include "core/HttpConstants.h"
#include "core/Logger.h"
#include "database/DicomObjectsDAO.h"
#include "dicom/objects/Annotations.h"
#include "dicom/objects/ImageRendering.h"
#include "dicom/objects/Palette.h"
#include "http/Builders.h"

#include <QColor>
#include <QPainter>
#include <QUrlQuery>

#include <optional>

namespace {

const QString kCols = QStringLiteral("cols");
const QString kRows = QStringLiteral("rows");
// Matched letter by letter against the query, and the error text below repeats it; another
// spelling in a request counts as an absent item and gives a black canvas.
const QString kBackground = QStringLiteral("backgroung-color");
const QString kAddAnnotations = QStringLiteral("add-annotations");

Http::ResponseData textAnswer(int status, const QString &text)
{
    Http::ResponseData response = Http::okText(text);
    response.status = status;
    return response;
}

// A canvas side: decimal, 1 to the largest side a request may ask for.
std::optional<int> readSide(const QUrlQuery &query, const QString &item)
{
    bool ok = false;
    // An absent item, a prefix such as "0x" and a number too large for int all clear ok and are
    // refused like a side out of range.
    const int side = query.queryItemValue(item, QUrl::FullyDecoded).toInt(&ok, 10);
    if (!ok || side < 1 || side > MaximumRequestedSide)
        return std::nullopt;
    return side;
}

int hexDigit(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// AARRGGBB (characters after the eighth are not read); empty: black.
std::optional<QColor> readBackground(const QString &value)
{
    if (value.isEmpty())
        return QColor(QStringLiteral("black"));
    int channels[4];
    for (int i = 0; i < 4; ++i) {
        // Checked pair by pair: "80FF00" passes three rounds and fails in the fourth, which needs
        // eight characters.
        if (value.size() < 2 * i + 2)
            return std::nullopt;
        const int high = hexDigit(value.at(2 * i));
        const int low = hexDigit(value.at(2 * i + 1));
        if (high < 0 || low < 0)
            return std::nullopt;
        channels[i] = high * 16 + low;
    }
    // The text puts alpha first, QColor takes it last. "80FF0000" gives the channels 128, 255, 0,
    // 0 and so a half-transparent red.
    return QColor(channels[1], channels[2], channels[3], channels[0]);
}

QImage centredOnCanvas(const QImage &image, int cols, int rows, const QColor &background)
{
    QImage canvas(cols, rows, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(background);
    QPainter painter(&canvas);
    // Both halves are integer divisions: a picture 301 wide on 512 columns starts at 256 - 150 =
    // 106, leaving 106 columns on the left and 105 on the right.
    painter.drawImage(cols / 2 - image.width() / 2, rows / 2 - image.height() / 2, image);
    return canvas;
}

// Text block, orientation box, edge letters and the 10 cm ruler, whose step
// follows the fitted picture's height (the canvas bands hold no image).
void drawViewerAnnotations(DicomObject &object, QImage &image, int pictureHeight)
{
    AnnotationStyle style; // pens 2.0, margin 25, ticks 5, 10 mm steps, letters and texts 24 pt, "Arial"
    drawDescriptions(style, &object, image);
    drawCube(style, &object, image);
    drawLetters(style, &object, image);
    drawRightRuler(style, &object, image, pictureHeight);
}

} // namespace

QImage fitImageOnBlack(const QImage &source, int width, int height, bool &ok)
{
    // The result usually fills only one of the two sides: a source of 1000 x 500 fitted into 512 x
    // 512 becomes 512 x 256. A null result is the failure reported through ok.
    const QImage scaled = source.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    ok = !scaled.isNull();
    if (!ok || !scaled.hasAlphaChannel())
        return scaled; // an opaque image over black is itself
    // The copy supplies the right size and format; its pixels are then overwritten with opaque
    // black, so transparent parts of the picture show black and not the canvas colour.
    QImage result = scaled.copy();
    result.fill(QColor::fromRgba(0xff000000u));
    QPainter painter(&result);
    painter.drawImage(0, 0, scaled);
    return result;
}

Http::ResponseData renderObjectImage(const QUrl &url, const QString &objectUid, const QString &format)
{
    std::shared_ptr<DicomObject> object;
    // A failed query is a server error; a query that succeeds but leaves the pointer null means
    // that the object does not exist.
    if (!DicomObjectsDAO::selectObject(objectUid, &object, QString(), QString()))
        return Http::internalServerError();
    if (!object)
        return Http::notFound();

    QImage image;
    const int rendered = makeThumbnailWithKeepingAspectRatio(*object, image, WindowLevel(0, 0),
                                                             Palette::makeGreyLevel());
    if (rendered == ThumbnailResult::NoImage)
        return textAnswer(404, QStringLiteral("the object has no image that can be drawn"));
    if (rendered == ThumbnailResult::NotDrawable)
        return Http::notAcceptable(notDrawableText());
    if (rendered == ThumbnailResult::Undecodable)
        return textAnswer(404, undecodableText());
    if (rendered != ThumbnailResult::Done)
        return Http::internalServerError();

    const QUrlQuery query(url);
    int pictureHeight = image.height();
    // One side alone is ignored and the picture keeps its own size. The background is also read
    // only in this branch, so a malformed colour without both sides is no error.
    if (query.hasQueryItem(kCols) && query.hasQueryItem(kRows)) {
        const std::optional<int> cols = readSide(query, kCols);
        if (!cols)
            return Http::badRequest(QStringLiteral("cols must be a number from 1 to %1").arg(MaximumRequestedSide));
        const std::optional<int> rows = readSide(query, kRows);
        if (!rows)
            return Http::badRequest(QStringLiteral("rows must be a number from 1 to %1").arg(MaximumRequestedSide));
        const std::optional<QColor> background = readBackground(query.queryItemValue(kBackground, QUrl::FullyDecoded));
        if (!background)
            return Http::badRequest(QStringLiteral("backgroung-color must be eight hexadecimal digits AARRGGBB"));
        bool fitted = false;
        image = fitImageOnBlack(image, *cols, *rows, fitted);
        if (!fitted)
            return Http::internalServerError();
        // Taken between fitting and centring: for the 512 x 256 picture on a 512 x 512 canvas the
        // ruler must scale with 256, as 512 would make its steps twice as long.
        pictureHeight = image.height();
        image = centredOnCanvas(image, *cols, *rows, *background);
    }

    // Independent of cols and rows. Without them pictureHeight is still the height of the image as
    // it was rendered.
    if (query.queryItemValue(kAddAnnotations, QUrl::FullyDecoded).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        drawViewerAnnotations(*object, image, pictureHeight);

    QByteArray bytes;
    // The format names both the encoder and the subtype in the content type header, so the caller
    // must pass a name that is valid for both.
    if (!encodeImage(image, format, -1, bytes)) {
        LogRecord(LogLevel::Error, LogCategory::Http)
            << "renderObjectImage: cannot write the picture of " << objectUid << " as " << format;
        return Http::internalServerError();
    }
    Http::ResponseData response(200);
    Http::addHeader(response.headers, QString::fromLatin1(HeaderNames::ContentType),
              QStringLiteral("image/%1; charset=UTF-8").arg(format));
    Http::ByteArrayBodyWriter::create(response, bytes);
    return response;
}
