// Annotations checked by pixel regions against the same strokes drawn alone.

#include "dicom/objects/Annotations.h"
#include "dicom/objects/ImageLoading.h"
#include "tests/rendering/RenderingTestSupport.h"

#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace RenderingTest;

namespace {

// Compares annotated pictures with pictures the test draws itself, using the same font, image
// format and drawOutlinedText(), so that exact equality can be asked for. Orientation letters are
// compared in a small rectangle around their expected place, text lines over the whole picture,
// and the ruler by reading single pixel columns. The fixture registers the codecs and loads the
// objects; the tests then call drawAnnotation() or one of the functions for letters, cube,
// descriptions and ruler directly.
QImage blackImage(int side)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    return image;
}

QFont annotationFont(int pointSize = 24)
{
    QFont font(QStringLiteral("Arial"));
    font.setPointSize(pointSize);
    return font;
}

// The letter drawn alone, outlined, at the point.
QImage letterAlone(int side, const QString &letter, const QPoint &point)
{
    QImage image = blackImage(side);
    QPainter painter(&image);
    painter.setFont(annotationFont());
    drawOutlinedText(letter, point, painter);
    return image;
}

// The area a letter at the point may touch.
QRect letterArea(const QString &letter, const QPoint &point)
{
    // boundingRect() is relative to the start of the baseline, which is also what the point means,
    // so moving it by the point puts it over the letter. The three extra pixels on each side take
    // in the outline.
    return QFontMetrics(annotationFont()).boundingRect(letter).translated(point).adjusted(-3, -3, 3, 3);
}

bool sameRegion(const QImage &a, const QImage &b, const QRect &area)
{
    // Where the area reaches past the edge, copy() fills both cut-outs with the same empty pixels,
    // so letters near the border still compare properly.
    return a.copy(area) == b.copy(area);
}

struct ExpectedLetter
{
    QString letter;
    // Start of the letter's baseline, not the corner of its box.
    QPoint point;
};

// Takes the picture to be square and uses its width as the side. Each letter is checked twice: it
// must match at its place, and another letter drawn there must not.
void expectLetters(const QImage &annotated, const QList<ExpectedLetter> &letters)
{
    const int side = annotated.width();
    for (const ExpectedLetter &expected : letters) {
        const QRect area = letterArea(expected.letter, expected.point);
        EXPECT_TRUE(sameRegion(annotated, letterAlone(side, expected.letter, expected.point), area))
            << expected.letter.toStdString() << " at " << expected.point.x() << "," << expected.point.y();
        // The check tells letters apart.
        const QString other = expected.letter == QLatin1String("L") ? QStringLiteral("R") : QStringLiteral("L");
        EXPECT_FALSE(sameRegion(annotated, letterAlone(side, other, expected.point), area));
    }
}

class AnnotationTest : public ::testing::Test
{
protected:
    void SetUp() override { registerCodecs(); }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; the object is
    // handed back even when loading failed.
    std::unique_ptr<DicomObject> loaded(const QString &path)
    {
        auto object = storedObject(device, path);
        EXPECT_TRUE(loadObject(*object, false));
        return object;
    }

    // Holds the stored files and outlives the objects, which are locals of the tests.
    QTemporaryDir device;
};

TEST_F(AnnotationTest, ArialIsLiberationSans)
{
    // Expected places depend on letter widths, so the family that stands in for Arial is pinned
    // here. When this fails, failures in the tests below may have the same cause.
    EXPECT_EQ(QFontInfo(annotationFont()).family(), QStringLiteral("Liberation Sans"));
}

TEST_F(AnnotationTest, AxialTechniqueLettersAndBox)
{
    auto ct = loaded(sampleFile("CT_small.dcm"));
    const int side = 768;
    QImage image = blackImage(side);
    drawAnnotation(image, ct.get(), AnnotationMode::Technique);
    const QFontMetrics metrics(annotationFont());
    // The right-hand letter starts one average letter width, plus 6 pixels, from the edge,
    // whichever letter it is. The average is a whole number, cut by the integer division.
    int sum = 0;
    for (const char *letter : { "R", "L", "F", "H", "P", "A" })
        sum += metrics.horizontalAdvance(QString::fromLatin1(letter));
    const int average = sum / 6;
    // With a side of 768 the places are (6, 384) on the left, (384, 22) at the top, (384, 762) at
    // the bottom and (662, 682) for the letter on the cube.
    expectLetters(image, { { "R", QPoint(6, side / 2) },
                           { "L", QPoint(side - 6 - average, side / 2) },
                           { "A", QPoint(side / 2, 22) },
                           { "P", QPoint(side / 2, side - 6) },
                           { "F", QPoint(side - 106, side - 86) } });
}

TEST_F(AnnotationTest, SagittalLetters)
{
    auto sagittal = loaded(fixtureFile("sagittal.dcm"));
    AnnotationStyle style;
    // The letters and the cube are drawn from this style, so it has to be worked out first.
    ASSERT_TRUE(calculateOrientation(style, *sagittal));
    EXPECT_EQ(style.rowLetters, QStringLiteral("PA"));
    EXPECT_EQ(style.columnLetters, QStringLiteral("FH"));
    EXPECT_EQ(style.normalLetters, QStringLiteral("LR"));
    const int side = 768;
    QImage image = blackImage(side);
    drawLetters(style, sagittal.get(), image);
    drawCube(style, sagittal.get(), image);
    // Row letters PA put A on the left, column letters FH put H at the top and F at the bottom,
    // and normal letters LR put L on the cube.
    expectLetters(image, { { "A", QPoint(6, side / 2) },
                           { "H", QPoint(side / 2, 22) },
                           { "F", QPoint(side / 2, side - 6) },
                           { "L", QPoint(side - 106, side - 86) } });
}

TEST_F(AnnotationTest, WithoutOrientationNothingIsDrawn)
{
    auto us = loaded(fixtureFile("ultrasound.dcm"));
    // Cleared after loading, so the object still has its picture and lacks just the position.
    us->imageInfo.hasPosition = false;
    QImage image = blackImage(512);
    // The copy shares its pixels until something paints on the image, which then gets its own;
    // this one stays as it was.
    const QImage before = image;
    drawAnnotation(image, us.get(), AnnotationMode::Technique);
    EXPECT_EQ(image, before);
    drawAnnotation(image, nullptr, AnnotationMode::Technique);
    drawAnnotation(image, us.get(), AnnotationMode::None);
    EXPECT_EQ(image, before);
}

// Draws the lines as the annotation should, for a whole-picture comparison.
QImage linesAlone(int side, const QStringList &upper, const QStringList &lower)
{
    QImage image = blackImage(side);
    QPainter painter(&image);
    painter.setFont(annotationFont());
    // Upper lines run down from y = 25 in steps of 25.
    for (int i = 0; i < upper.size(); ++i)
        drawOutlinedText(upper[i], QPoint(10, 25 + 25 * i), painter);
    // Lower lines run upwards, so the first in the list is the bottom one: with a side of 600 they
    // lie at 590, 565, 540 and so on.
    for (int i = 0; i < lower.size(); ++i)
        drawOutlinedText(lower[i], QPoint(10, side - 10 - 25 * i), painter);
    return image;
}

TEST_F(AnnotationTest, UltrasoundHasNoFovNumberOrRuler)
{
    auto us = loaded(fixtureFile("ultrasound.dcm"));
    const int side = 600;
    QImage image = blackImage(side);
    AnnotationStyle style;
    // The whole picture is compared, so one line too many fails the test just as a missing one
    // does.
    drawDescriptions(style, us.get(), image);
    EXPECT_EQ(image, linesAlone(side, { "Series text" },
                                { "Thickness: 2.50 mm", "Location: 25.00 mm", "Image size: 256x256" }));
    const QImage before = image;
    drawRightRuler(style, us.get(), image, 256);
    EXPECT_EQ(image, before);

    // The same CT shows both.
    auto ct = loaded(fixtureFile("image_7_of_5.dcm"));
    // The 7 must not show up in the picture: the line is expected to read 1/1.
    ct->number = QStringLiteral("7");
    QImage ctImage = blackImage(side);
    drawDescriptions(style, ct.get(), ctImage);
    // The FOV line comes between location and image size, which moves the size up by one step. 256
    // pixels across 128.0 mm make 0.5 mm per pixel.
    EXPECT_EQ(ctImage, linesAlone(side, { "Series text" },
                                  { "Thickness: 2.50 mm", "Location: 25.00 mm", "FOV: 128.0x128.0 mm",
                                    "Image size: 256x256", "Image No.: 1/1" }));
}

TEST_F(AnnotationTest, ImageSevenOfFiveReadsOneOfOne)
{
    auto ct = loaded(fixtureFile("image_7_of_5.dcm"));
    ct->number = QStringLiteral("7");
    const int side = 600;
    QImage image = blackImage(side);
    drawAnnotation(image, ct.get(), AnnotationMode::Patient);
    // Patient mode fills just the lower corner, from y = 590 up to 490; letters, cube or ruler
    // would break the equality.
    EXPECT_EQ(image, linesAlone(side, {},
                                { "Patient Name: Render^Test", "Patient Sex: F", "Patient Birthday: 19700101",
                                  "Image Size: 256x256", "Image No.: 1/1" }));
}

TEST_F(AnnotationTest, RulerOfTenCentimetres)
{
    auto ct = loaded(fixtureFile("spacing_0_5.dcm"));
    const int side = 256; // 512 rows of 0.5 mm shown 256 pixels high: 1 mm per pixel
    QImage image = blackImage(side);
    AnnotationStyle style;
    drawRightRuler(style, ct.get(), image, 256);
    // Gives x = 226 and top = 78: the line stands 30 pixels from the right edge, and its 100
    // pixels are centred on the middle row.
    const int x = int(side - 25 * 1.2); // the ruler's line
    const int top = int(side / 2 - 50);
    // Ticks reach left of the line: count the white runs one column left of it.
    QList<int> runStarts;
    bool inRun = false;
    // Reads column 223, from 8 pixels above the line to 3 below it, so that the ticks at both ends
    // are met from a black pixel.
    for (int y = top - 8; y <= top + 100 + 3; ++y) {
        const bool white = qRed(image.pixel(x - 3, y)) > 200;
        // Counts the change from dark to white, so a tick several pixels thick is one run.
        if (white && !inRun)
            runStarts << y;
        inRun = white;
    }
    // Ten steps of 10 pixels, one centimetre each at this scale, need eleven ticks because both
    // ends have one.
    ASSERT_EQ(runStarts.size(), 11);
    for (int i = 1; i < runStarts.size(); ++i)
        EXPECT_EQ(runStarts[i] - runStarts[i - 1], 10);
    // The line itself runs the whole 100 pixels.
    for (int y = top; y <= top + 100; ++y)
        EXPECT_GT(qRed(image.pixel(x, y)), 200) << y;
}

} // namespace
