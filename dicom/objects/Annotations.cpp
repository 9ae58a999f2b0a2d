/*
 * Paints annotations onto an image: orientation letters at the edges, an orientation box in the
 * lower right corner, text blocks on the left and a ruler on the right. The draw functions that
 * take a style log an error and leave the image alone when the object's image info is not loaded,
 * while drawAnnotation loads it on demand and sets up its own style. Orientation letters are
 * computed once and kept in the style, so a style serves one orientation until
 * calculateOrientation is called on it again.
 */
#include "dicom/objects/Annotations.h"

#include "core/Logger.h"
#include "dicom/objects/ImageLoading.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QStringList>

#include <cmath>

namespace {

// A direction in DICOM patient coordinates: x grows towards the patient's left, y towards the back
// and z towards the head.
struct Vector3
{
    float x, y, z;
};

// The letter pair of one direction: the dominant axis and its sign; a zero
// component keeps the pair as it was.
void letterPair(const Vector3 &v, bool normal, QString &letters)
{
    const float ax = std::fabs(v.x), ay = std::fabs(v.y), az = std::fabs(v.z);
    float component;
    const char *positive;
    const char *negative;
    // The comparisons are strict, so a tie goes to x before y and to y before z. The first letter
    // of a pair is the side the vector points to: (0.8, 0.6, 0) is mostly x and positive, which
    // gives "LR".
    if (az > ax && az > ay) {
        component = v.z;
        positive = "HF";
        negative = "FH";
    } else if (ay > ax) {
        component = v.y;
        positive = "PA";
        negative = "AP";
    } else {
        component = v.x;
        positive = "LR";
        negative = "RL";
    }
    // The normal of an image runs away from the viewer, so the side facing the viewer is the
    // opposite one, and swapping puts it first. An axial image with row (1, 0, 0) and column (0,
    // 1, 0) has the normal (0, 0, 1) and gets "FH": it is seen from the feet.
    if (normal)
        std::swap(positive, negative);
    if (component > 0)
        letters = QString::fromLatin1(positive);
    else if (component < 0)
        letters = QString::fromLatin1(negative);
}

bool isLoaded(const DicomObject *object)
{
    return object && object->imageInfoLoaded;
}

QPen outlinePen(const QColor &colour, qreal width)
{
    return QPen(QBrush(colour), width, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

QString modalityOf(const DicomObject &object)
{
    return object.series ? object.series->modality : QString();
}

// "n/total": the instance number against the series count, 1/1 when the count
// is below the number.
QPair<int, int> imageNumber(const DicomObject &object)
{
    // Text that is not a number counts as 0. With 20 images in the series, "5" gives 5/20, an
    // empty number 0/20 and "25" gives 1/1.
    bool ok = false;
    int n = object.number.trimmed().toInt(&ok);
    if (!ok)
        n = 0;
    int total = object.imageInfo.seriesImageCount;
    if (total < n)
        n = total = 1;
    return { n, total };
}

// Location line value: the slice location, else the position along the normal.
bool locationOf(const DcmImageInfo &info, double &location)
{
    if (info.hasSliceLocation)
        location = info.sliceLocation;
    else if (info.hasPosition)
        location = info.slicePosition;
    else
        return false;
    return true;
}

bool hasSpacing(const DcmImageInfo &info)
{
    return !(info.pixelSpacing[0] == 0 && info.pixelSpacing[1] == 0);
}

// Width by height in millimetres: spacing 0 is applied across the columns and spacing 1 down the
// rows, the same value drawRightRuler uses for heights. 512 columns and 256 rows at 0.5 mm give
// "256.0x128.0".
QString fov(const DicomObject &object)
{
    return QString::number(object.columns * object.imageInfo.pixelSpacing[0], 'f', 1) + QLatin1Char('x')
        + QString::number(object.rows * object.imageInfo.pixelSpacing[1], 'f', 1);
}

QString general(double value)
{
    // Up to six significant digits without trailing zeros: 4.6 stays "4.6" and 2500 stays "2500",
    // while 1234567 becomes "1.23457e+06".
    return QString::number(value, 'g', 6);
}

// Lines from (10, 25) down.
void drawUpperBlock(const QStringList &lines, QPainter &painter)
{
    // The point is the text's baseline and the spacing is fixed at 25 pixels whatever the font
    // size; the third line sits at 75.
    for (int i = 0; i < lines.size(); ++i)
        drawOutlinedText(lines[i], QPoint(10, 25 + 25 * i), painter);
}

// Lines from (10, H − 10) up, the first line lowest.
void drawLowerBlock(const QStringList &lines, QPainter &painter, int height)
{
    // In an image 512 high the first line sits at 502 and the second at 477, so callers list the
    // lines from the bottom up.
    for (int i = 0; i < lines.size(); ++i)
        drawOutlinedText(lines[i], QPoint(10, height - 10 - 25 * i), painter);
}

QFont fontOf(const QString &family, int pointSize)
{
    QFont font(family);
    font.setPointSize(pointSize);
    return font;
}

void paintLetters(const AnnotationStyle &style, QImage &image)
{
    QPainter painter(&image);
    const QFont font = fontOf(style.fontFamily, style.lettersFontSize);
    painter.setFont(font);
    const QFontMetrics metrics(font);
    // The right-hand letter is placed by the average width of the six letters, so its position
    // does not depend on which one is drawn.
    int sum = 0;
    for (const char *letter : { "R", "L", "F", "H", "P", "A" })
        sum += metrics.horizontalAdvance(QString::fromLatin1(letter));
    const int average = sum / 6;
    const int w = image.width();
    const int h = image.height();
    // The second letter of a pair belongs where the direction starts, the first where it ends: the
    // row pair "LR" puts R at the left edge and L at the right. A pair that is still empty draws
    // nothing.
    drawOutlinedText(style.rowLetters.mid(1, 1), QPoint(6, h / 2), painter);
    drawOutlinedText(style.rowLetters.left(1), QPoint(w - 6 - average, h / 2), painter);
    drawOutlinedText(style.columnLetters.mid(1, 1), QPoint(w / 2, 22), painter);
    drawOutlinedText(style.columnLetters.left(1), QPoint(w / 2, h - 6), painter);
}

void paintCube(const AnnotationStyle &style, QImage &image)
{
    QPainter painter(&image);
    const int w = image.width();
    const int h = image.height();
    // The box is 115 pixels wide and starts 155 from the right and bottom edges, which leaves 40
    // for the letters beyond it. All offsets are fixed, so in an image narrower than 180 pixels
    // the left letter starts outside it.
    drawOutlinedRect(QRect(w - 155, h - 155, 115, 115), painter);
    painter.setFont(fontOf(style.fontFamily, style.lettersFontSize));
    drawOutlinedText(style.normalLetters.left(1), QPoint(w - 106, h - 86), painter);
    drawOutlinedText(style.columnLetters.left(1), QPoint(w - 106, h - 8), painter);
    drawOutlinedText(style.columnLetters.mid(1, 1), QPoint(w - 106, h - 163), painter);
    drawOutlinedText(style.rowLetters.left(1), QPoint(w - 32, h - 86), painter);
    drawOutlinedText(style.rowLetters.mid(1, 1), QPoint(w - 180, h - 86), painter);
}

bool ensureLetters(AnnotationStyle &style, const DicomObject &object)
{
    // Letters already in the style are taken as they are, whatever the object; false means there
    // are none and the object has no position to compute them from.
    return style.lettersComputed || calculateOrientation(style, object);
}

} // namespace

const QString &annotationFontFamily()
{
    static const QString family = QStringLiteral("Arial");
    return family;
}

bool calculateOrientation(AnnotationStyle &style, const DicomObject &object)
{
    const DcmImageInfo &info = object.imageInfo;
    // Without a position the orientation is not used and the style stays untouched, including
    // letters from an earlier call.
    if (!info.hasPosition)
        return false;
    const auto &o = info.imageOrientation;
    const Vector3 row { float(o[0]), float(o[1]), float(o[2]) };
    const Vector3 column { float(o[3]), float(o[4]), float(o[5]) };
    // The cross product of row and column. Its length does not matter, since letterPair looks only
    // at the largest component and its sign.
    const Vector3 normal { row.y * column.z - row.z * column.y, row.z * column.x - row.x * column.z,
                           row.x * column.y - row.y * column.x };
    letterPair(row, false, style.rowLetters);
    letterPair(column, false, style.columnLetters);
    letterPair(normal, true, style.normalLetters);
    style.lettersComputed = true;
    return true;
}

void drawOutlinedText(const QString &text, const QPoint &point, QPainter &painter)
{
    // The black copies, shifted one pixel in four directions, go first so that the white text lies
    // on top and stays readable on any background. The painter is left with a white pen; the font
    // is the caller's.
    painter.setPen(Qt::black);
    for (const QPoint &offset : { QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1) })
        painter.drawText(point + offset, text);
    painter.setPen(Qt::white);
    painter.drawText(point, text);
}

void drawOutlinedRect(const QRect &rect, QPainter &painter)
{
    // Without this a brush set on the painter would fill the rectangle and hide the image inside
    // it.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(outlinePen(Qt::black, 3));
    for (const QPoint &offset : { QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1) })
        painter.drawRect(rect.translated(offset));
    painter.setPen(outlinePen(Qt::white, 3));
    painter.drawRect(rect);
}

void drawRulerBody(const AnnotationStyle &style, float step, float length, const QPointF &start, QPainter &painter)
{
    // The axis is drawn with the caller's pen, then the pen's width is changed for the ticks and
    // not restored, so a caller has to set its pen again before the next pass.
    painter.drawLine(start, QPointF(start.x(), start.y() + length));
    QPen tickPen = painter.pen();
    tickPen.setWidthF(style.tickPenWidth);
    painter.setPen(tickPen);
    // Starting at 0 and including the last value gives a tick at the start as well as one after
    // each full step. The step divides the length, so it must not be zero.
    for (int i = 0; i <= int(length / step); ++i) {
        const qreal y = start.y() + i * step;
        painter.drawLine(QPointF(start.x(), y), QPointF(start.x() - style.tickLength, y));
    }
}

void drawLetters(AnnotationStyle &style, const DicomObject *object, QImage &image)
{
    if (!isLoaded(object)) {
        LogRecord(LogLevel::Error, LogCategory::Main) << "drawLetters: dicomObject is null or not loaded. Cube will not be drawn";
        return;
    }
    // An object without a position gets no letters, and nothing is logged for it.
    if (ensureLetters(style, *object))
        paintLetters(style, image);
}

void drawCube(AnnotationStyle &style, const DicomObject *object, QImage &image)
{
    if (!isLoaded(object)) {
        LogRecord(LogLevel::Error, LogCategory::Main) << "drawCube: dicomObject is null or not loaded. Cube will not be drawn";
        return;
    }
    if (ensureLetters(style, *object))
        paintCube(style, image);
}

void drawDescriptions(AnnotationStyle &style, const DicomObject *object, QImage &image)
{
    if (!isLoaded(object)) {
        LogRecord(LogLevel::Error, LogCategory::Main)
            << "drawDescriptions: dicomObject is null or not loaded. Descriptions will not be drawn";
        return;
    }
    const DcmImageInfo &info = object->imageInfo;
    QPainter painter(&image);
    painter.setFont(fontOf(style.fontFamily, style.textFontSize));
    QStringList upper;
    if (object->series) {
        if (object->series->modality == QLatin1String("MR"))
            upper << QStringLiteral("TE: ") + general(info.echoTime) + QStringLiteral("  TR: ") + general(info.repetitionTime);
        upper << object->series->description;
    }
    drawUpperBlock(upper, painter);
    QStringList lower;
    // A thickness of zero means that none is known, so the line is left out. The lines appended
    // from here on stack upwards, which makes this the lowest one.
    if (std::fabs(info.sliceThickness) > 0.00001f)
        lower << QStringLiteral("Thickness: ") + QString::number(info.sliceThickness, 'f', 2) + QStringLiteral(" mm");
    double location = 0;
    if (locationOf(info, location))
        lower << QStringLiteral("Location: ") + QString::number(location, 'f', 2) + QStringLiteral(" mm");
    // An object without a series has an empty modality and passes this test, so its FOV is still
    // shown; drawTechniqueTexts leaves it out in that case.
    if (modalityOf(*object) != QLatin1String("US") && hasSpacing(info))
        lower << QStringLiteral("FOV: ") + fov(*object) + QStringLiteral(" mm");
    lower << QStringLiteral("Image size: %1x%2").arg(object->columns).arg(object->rows);
    if (object->series && object->series->modality != QLatin1String("US")) {
        const auto number = imageNumber(*object);
        lower << QStringLiteral("Image No.: %1/%2").arg(number.first).arg(number.second);
    }
    drawLowerBlock(lower, painter, image.height());
}

void drawRightRuler(AnnotationStyle &style, const DicomObject *object, QImage &image, int displayedHeight)
{
    if (!isLoaded(object)) {
        LogRecord(LogLevel::Error, LogCategory::Main) << "drawRightRuler: dicomObject is null or not loaded. Ruler will not be drawn";
        return;
    }
    if (!object->series || object->series->modality == QLatin1String("US"))
        return;
    const double rowSpacing = object->imageInfo.pixelSpacing[1];
    // Both values end up as divisors below, so a zero spacing or a height that is not positive has
    // to stop here.
    if (std::fabs(rowSpacing) <= 1e-12 || displayedHeight <= 0) {
        LogRecord(LogLevel::Warn, LogCategory::Main) << "drawRightRuler: cannot draw ruler for dicomObject with id "
                                                     << object->id;
        return;
    }
    // Scales the ruler to the height at which the image is shown, not to its stored rows. 512 rows
    // at 0.5 mm shown 1024 high make 0.25 mm per pixel, so a rulerStepMm of 10 gives steps of 40
    // pixels and a ruler of 400.
    const double millimetresPerPixel = rowSpacing * object->rows / displayedHeight;
    const float step = float(style.rulerStepMm / millimetresPerPixel);
    const float length = 10 * step;
    const int x = int(image.width() - style.rulerMargin * 1.2);
    // Centres the ruler vertically: with a length of 400 in an image 1024 high it starts at 312.
    const int y = int(image.height() / 2 - length * 0.5);
    QPainter painter(&image);
    for (const QPoint &offset : { QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1) }) {
        // Set anew in each pass because drawRulerBody leaves the painter with the tick width.
        painter.setPen(outlinePen(Qt::black, style.rulerPenWidth));
        drawRulerBody(style, step, length, QPointF(x + offset.x(), y + offset.y()), painter);
    }
    painter.setPen(outlinePen(Qt::white, style.rulerPenWidth));
    drawRulerBody(style, step, length, QPointF(x, y), painter);
    painter.setFont(fontOf(style.fontFamily, 20));
    // The label is fixed text, so it matches the ten steps only when rulerStepMm is 10.
    drawOutlinedText(QStringLiteral("10cm"), QPoint(x - 24, int(y + length + 22)), painter);
}

namespace {

void drawPatientTexts(QImage &image, const DicomObject &object)
{
    // The patient's data come from the study, and without one the whole block is dropped, the
    // image size and number included.
    if (!object.series || !object.series->study)
        return;
    const Study &study = *object.series->study;
    QStringList lines;
    if (!study.patientName.isEmpty())
        lines << QStringLiteral("Patient Name: %1").arg(study.patientName);
    if (!study.patientSex.isEmpty())
        lines << QStringLiteral("Patient Sex: %1").arg(study.patientSex);
    if (!study.patientDob.isEmpty())
        lines << QStringLiteral("Patient Birthday: %1").arg(study.patientDob);
    lines << QStringLiteral("Image Size: %1x%2").arg(object.columns).arg(object.rows);
    if (object.series->modality != QLatin1String("US")) {
        const auto number = imageNumber(object);
        lines << QStringLiteral("Image No.: %1/%2").arg(number.first).arg(number.second);
    }
    QPainter painter(&image);
    painter.setFont(fontOf(annotationFontFamily(), 24));
    drawLowerBlock(lines, painter, image.height());
}

void drawTechniqueTexts(QImage &image, const DicomObject &object)
{
    const DcmImageInfo &info = object.imageInfo;
    QPainter painter(&image);
    painter.setFont(fontOf(annotationFontFamily(), 24));
    QStringList upper;
    if (object.series) {
        if (object.series->modality == QLatin1String("MR"))
            upper << QStringLiteral("TE: %1 TR: %2").arg(general(info.echoTime), general(info.repetitionTime));
        upper << object.series->description;
    }
    drawUpperBlock(upper, painter);
    QStringList lower;
    if (std::fabs(info.sliceThickness) > 0.00001f)
        lower << QStringLiteral("Thickness: %1 mm").arg(info.sliceThickness, 0, 'f', 2);
    double location = 0;
    if (locationOf(info, location))
        lower << QStringLiteral("Location: %1 mm").arg(location, 0, 'f', 2);
    // Size, FOV and image number all depend on a series here; thickness and location are shown
    // without one.
    if (object.series) {
        const bool ultrasound = object.series->modality == QLatin1String("US");
        if (!ultrasound && hasSpacing(info))
            lower << QStringLiteral("FOV: %1 mm").arg(fov(object));
        lower << QStringLiteral("Image Size: %1x%2").arg(object.columns).arg(object.rows);
        if (!ultrasound) {
            const auto number = imageNumber(object);
            lower << QStringLiteral("Image No.: %1/%2").arg(number.first).arg(number.second);
        }
    }
    drawLowerBlock(lower, painter, image.height());
}

} // namespace

void drawAnnotation(QImage &image, DicomObject *object, int mode)
{
    // Any other mode leaves the image as it is, and the test comes before the object is loaded, so
    // it costs nothing.
    if (mode != AnnotationMode::Patient && mode != AnnotationMode::Technique)
        return;
    if (!object)
        return;
    if (!object->imageInfoLoaded && !loadObject(*object, false)) {
        LogRecord(LogLevel::Error, LogCategory::Wado) << "drawAnnotation: error loading Object with UID: "
                                                      << object->sopInstanceUid;
        return;
    }
    if (mode == AnnotationMode::Patient) {
        drawPatientTexts(image, *object);
        return;
    }
    // A new style for each call, so letters computed for another object cannot carry over.
    AnnotationStyle style;
    style.fontFamily = annotationFontFamily();
    // Done before anything is painted, so an object without a position leaves the image unchanged
    // instead of half annotated.
    if (!calculateOrientation(style, *object)) {
        LogRecord(LogLevel::Error, LogCategory::Wado) << "drawAnnotation: error with orientation letters calcualtion";
        return;
    }
    // Each of these opens its own QPainter on the image, and an image takes only one active
    // painter at a time, so they run one after another and the caller must not hold one.
    drawTechniqueTexts(image, *object);
    paintCube(style, image);
    paintLetters(style, image);
}
