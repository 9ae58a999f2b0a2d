// The object picture of the administration API, called as the objects route
// calls it, over objects stored through the incoming-object pipeline on real
// PostgreSQL and MariaDB: canvas size and background, bad query items, the
// viewer annotations, objects without a picture, pixels that cannot be drawn,
// pictures as DCMTK draws them, broken pixel data, and the same bytes from
// concurrent calls.

#include "core/ConfigKeys.h"
#include "core/HttpConstants.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/StoreDicomFileOperationManager.h"
#include "http/BodyWriter.h"
#include "rest/ObjectImageRendering.h"
#include "rest/SeriesRequestProcessor.h"
#include "tests/incoming/IncomingTestSupport.h"
#include "tests/support/PictureComparison.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QUuid>

#include <cmath>
#include <thread>
#include <vector>

namespace {

using namespace IncomingTest;

// Stores DICOM files through the incoming pipeline, has renderObjectImage draw them in the same
// process, and checks status, content type, bytes and decoded pixels of the answers. SetUp fills
// the database and storage for each test and keeps every object's UID under a short name. A test
// looks the UID up with uid() and calls render(), which builds the URL and passes the response to
// answerOf; that runs the body writer into memory and decodes the result into an Answer. The pixel
// helpers then compare pictures or measure the ruler. The fitting test alone needs no database.
struct Answer
{
    int status = 0;
    QString contentType;
    QByteArray body;
    QImage picture; // decoded body; null when it is no picture

    QRgb pixel(int x, int y) const { return picture.pixel(x, y); }
};

// Turns a response into something that can be compared. It also serves the series thumbnail and
// the concurrent calls, which do not go through render().
Answer answerOf(Http::ResponseData response)
{
    Answer answer;
    answer.status = response.status;
    answer.contentType = Http::headerValue(response.headers, QString::fromLatin1(HeaderNames::ContentType));
    // A response without a body writer keeps an empty body, as the test of an unknown object
    // expects.
    if (response.bodyWriter) {
        QBuffer buffer(&answer.body);
        buffer.open(QIODevice::WriteOnly);
        // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(response.bodyWriter->write(&buffer));
    }
    // The format is found from the bytes, so PNG and JPEG take the same path; a text body gives a
    // null image.
    answer.picture = QImage::fromData(answer.body);
    return answer;
}

// GET /v2/objects/{uid}?query as the objects route hands it over.
Answer render(const QString &uid, const QString &query = QString(), const QString &format = QStringLiteral("png"))
{
    // The question mark is added only for a real query: uid 1.2 with cols=5&rows=5 gives
    // /v2/objects/1.2?cols=5&rows=5, without a query just /v2/objects/1.2.
    QUrl url(QStringLiteral("/v2/objects/") + uid + (query.isEmpty() ? QString() : QLatin1Char('?') + query));
    return answerOf(renderObjectImage(url, uid, format));
}

QString pydicomFile(const QString &name)
{
    return sampleFile(name);
}

// The objects a fixture script (path from the source folder) writes into the folder.
QString madeFixtures(const QString &script, const QTemporaryDir &folder)
{
    // The script gets the target folder as its only argument.
    const auto result = TestSupport::runTool(QStringLiteral("/usr/bin/python3"),
                                             { TestSupport::sourceDir() + QLatin1Char('/') + script, folder.path() });
    // The function returns a value, so this cannot stop the test. The path is returned even after
    // a failure, and a file the script did not write is then reported when store() tries to copy
    // it.
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    return folder.path();
}

QString fixtureFolder()
{
    // Static, so the script runs once, at the first call, and not for every test. The folder has
    // to be declared before the path that is made from it, and it is deleted with its files when
    // the program ends.
    static QTemporaryDir folder;
    static const QString path = madeFixtures(QStringLiteral("tests/rest/make_object_image_fixtures.py"), folder);
    return path;
}

// The rendering tests' objects (float pixels among them).
QString renderingFixtureFolder()
{
    // A folder of its own, so the files of the two scripts cannot overwrite each other.
    static QTemporaryDir folder;
    static const QString path = madeFixtures(QStringLiteral("tests/rendering/make_fixtures.py"), folder);
    return path;
}

// Pixels that differ between two pictures of one size inside the rectangle.
int differingPixels(const QImage &a, const QImage &b, const QRect &area)
{
    // Compares whole pixel values, alpha included, so a difference of one step in one channel
    // counts. The rectangle is cut to the first picture only; the second must be at least as
    // large.
    int count = 0;
    const QRect inside = area.intersected(a.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x)
            count += a.pixel(x, y) != b.pixel(x, y);
    }
    return count;
}

bool isWhite(QRgb pixel)
{
    // Near white is enough, so slightly softened edges of lines still count: (240, 240, 240) is
    // white, (255, 255, 239) is not.
    return qRed(pixel) >= 240 && qGreen(pixel) >= 240 && qBlue(pixel) >= 240;
}

// Rows of the vertical white run through (x, y).
std::pair<int, int> whiteRunThrough(const QImage &image, int x, int y)
{
    // Walks up and down from y while the neighbour is white and stays inside the image. The start
    // pixel itself is not tested: a start between dark pixels gives { y, y }, whose length of 0
    // the callers then reject.
    int top = y;
    int bottom = y;
    while (top > 0 && isWhite(image.pixel(x, top - 1)))
        --top;
    while (bottom + 1 < image.height() && isWhite(image.pixel(x, bottom + 1)))
        ++bottom;
    return { top, bottom };
}

// The first row of every white run of column x within [top, bottom].
QList<int> whiteRunStarts(const QImage &image, int x, int top, int bottom)
{
    // A row starts a run when it is white and the row before it was not. White rows 5, 6 and 9
    // give 5 and 9. The first row looked at counts as a start if it is white, and both limits must
    // lie inside the image.
    QList<int> starts;
    bool inRun = false;
    for (int y = top; y <= bottom; ++y) {
        const bool white = isWhite(image.pixel(x, y));
        if (white && !inRun)
            starts << y;
        inRun = white;
    }
    return starts;
}

// --- fitting, without a database ------------------------------------------------

TEST(FitImageOnBlackTest, KeepsTheAspectRatioAndMakesTransparentPartsBlack)
{
    // The box allows factors 2 and 4 and the smaller one is used, so 10 × 10 becomes 20 × 20. Red
    // with alpha 128 over black comes to about 128, and the fully transparent blue corner must end
    // up opaque.
    QImage source(10, 10, QImage::Format_ARGB32);
    source.fill(qRgba(255, 0, 0, 128));
    source.setPixel(0, 0, qRgba(0, 0, 255, 0));
    bool ok = false;
    const QImage fitted = fitImageOnBlack(source, 20, 40, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(fitted.size(), QSize(20, 20)) << "its own size, not the box";
    const QRgb middle = fitted.pixel(10, 10);
    EXPECT_EQ(qAlpha(middle), 255);
    // Scaling and blending may round, hence the small tolerance.
    EXPECT_NEAR(qRed(middle), 128, 2);
    EXPECT_EQ(qGreen(middle), 0);
    EXPECT_EQ(qAlpha(fitted.pixel(0, 0)), 255);

    // Here the width is the limit: factors 2 and 6, so 30 × 10 becomes 60 × 20. Pixel (59, 19) is
    // the last one and must still have the source colour.
    QImage opaque(30, 10, QImage::Format_RGB32);
    opaque.fill(qRgb(10, 20, 30));
    const QImage wide = fitImageOnBlack(opaque, 60, 60, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(wide.size(), QSize(60, 20));
    EXPECT_EQ(wide.pixel(59, 19), qRgb(10, 20, 30));

    // Set to true first, so that the false below must come from this call and is not left over.
    ok = true;
    EXPECT_TRUE(fitImageOnBlack(QImage(), 20, 20, ok).isNull());
    EXPECT_FALSE(ok);
}

class ObjectImageTest : public DatabaseTest
{
protected:
    // The order counts: settings are in place before the pipeline is rebuilt, and the storage
    // device exists before the first object is stored.
    void SetUp() override
    {
        DatabaseTest::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so it has to be asked for
        // here before going on without a database.
        if (HasFatalFailure())
            return;
        // Static, because SetUp runs for each test while the codecs are registered once per
        // process.
        static const bool codecs = DicomCodecs::registerAll();
        ASSERT_TRUE(codecs);
        temporaryFolder = root.filePath(QStringLiteral("temp"));
        ASSERT_TRUE(QDir().mkpath(temporaryFolder));
        Config::storageDcmTemporaryFolder.setValue(temporaryFolder);
        Config::storageFreeDiskSpaceLimit.setValue(1024);
        Config::overwriteImage.setValue(false);
        Config::dicomStrictStandard.setValue(true);
        Config::regionalPacsEnabled.setValue(false);
        Config::regionalPacsExtendedSearchEnabled.setValue(false);
        OperationHandlerManager::instance()->reinitializePipeline();
        // This folder is where storedFile() and the test of the missing file look for the stored
        // objects.
        addDevice(root.filePath(QStringLiteral("storage")), 50000);

        const QString fixtures = fixtureFolder();
        // The names on the left are the keys that tests pass to uid(). The set covers plain
        // pictures, objects that have none (sr, pdf), pixels that cannot be drawn (floats) and
        // pixel data cut short (cutJ2k).
        const QList<QPair<QString, QString>> objects {
            { QStringLiteral("ct"), pydicomFile(QStringLiteral("CT_small.dcm")) },
            { QStringLiteral("ct512"), pydicomFile(QStringLiteral("693_J2KI.dcm")) },
            { QStringLiteral("us"), pydicomFile(QStringLiteral("ExplVR_BigEnd.dcm")) },
            { QStringLiteral("ot"), pydicomFile(QStringLiteral("image_dfl.dcm")) },
            { QStringLiteral("dose"), pydicomFile(QStringLiteral("rtdose.dcm")) },
            { QStringLiteral("segmentation"), pydicomFile(QStringLiteral("liver_1frame.dcm")) },
            { QStringLiteral("jpegRgb"), pydicomFile(QStringLiteral("SC_jpeg_no_color_transform.dcm")) },
            { QStringLiteral("floats"), renderingFixtureFolder() + QStringLiteral("/float_pixels.dcm") },
            { QStringLiteral("sr"), pydicomFile(QStringLiteral("test-SR.dcm")) },
            { QStringLiteral("pdf"), fixtures + QStringLiteral("/document.dcm") },
            { QStringLiteral("wide"), fixtures + QStringLiteral("/wide.dcm") },
            { QStringLiteral("cutJ2k"), fixtures + QStringLiteral("/truncated_j2k.dcm") },
        };
        // An ASSERT inside store() only leaves store(), so the wrapper is needed to end SetUp at
        // the first object that fails.
        for (const auto &object : objects)
            ASSERT_NO_FATAL_FAILURE(store(object.first, object.second));
    }

    // Hands the pipeline a copy under a random name in the temporary folder, as if it had just
    // been received, so the sample itself is never given away.
    void store(const QString &name, const QString &source)
    {
        const QString received = temporaryFolder + QLatin1Char('/') + QUuid::createUuid().toString();
        ASSERT_TRUE(QFile::copy(source, received)) << qPrintable(source);
        StoreDicomFileContextData context;
        context.filePath = received;
        context.callingAeTitle = QStringLiteral("MODALITY");
        context.peerAddress = QStringLiteral("192.0.2.50");
        QVariant variant = QVariant::fromValue(context);
        ASSERT_TRUE(StoreDicomFileOperationManager::instance()->process(&variant)) << qPrintable(source);
        // Objects are stored one after another, so the row with the highest ID is the one just
        // written. Storing in parallel would mix up names and UIDs.
        const QString uid = scalar(QStringLiteral(
                                       "SELECT SOP_INSTANCE_UID FROM DICOM_OBJECTS WHERE ID = (SELECT MAX(ID) FROM DICOM_OBJECTS)"))
                                .toString();
        ASSERT_FALSE(uid.isEmpty()) << qPrintable(source);
        uids.insert(name, uid);
    }

    QString uid(const QString &name) const { return uids.value(name); }
    // The stored file of the object (objects without Modality are hidden ".<uid>" files).
    QString storedFile(const QString &name) const
    {
        // Comparing the end of the name finds both a file named by the UID and one with a dot
        // before it. The name must be one given to store(); without a match the result is empty.
        const QString path = root.filePath(QStringLiteral("storage"));
        for (const QString &file : filesUnder(path)) {
            if (file.endsWith(uid(name)))
                return path + QLatin1Char('/') + file;
        }
        return QString();
    }
    // The key of the database row, which the ruler warning names in the log instead of the UID.
    int objectId(const QString &name)
    {
        return scalar(QStringLiteral("SELECT ID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(uid(name))).toInt();
    }

    QString temporaryFolder;
    QHash<QString, QString> uids;
};

// --- size and background -----------------------------------------------------

TEST_P(ObjectImageTest, WithoutQueryItemsThePictureHasTheObjectsOwnSize)
{
    const Answer answer = render(uid(QStringLiteral("ct")));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, QStringLiteral("image/png; charset=UTF-8"));
    ASSERT_FALSE(answer.picture.isNull());
    // The size of the CT sample, neither enlarged nor cut.
    EXPECT_EQ(answer.picture.size(), QSize(128, 128));
    EXPECT_EQ(answer.body, render(uid(QStringLiteral("ct")), QStringLiteral("add-annotations=false")).body)
        << "no annotations unless asked for";
}

TEST_P(ObjectImageTest, CanvasCentresTheFittedPictureBetweenBackgroundBands)
{
    struct Case
    {
        const char *query;
        QRgb band; // the colour of the bands as PNG keeps it (not premultiplied)
    };
    // The colour is eight hex digits with alpha first: 80FF0000 is alpha 128 and red 255. An empty
    // value means opaque black, as when the item is missing, and neither the order of the items
    // nor the case of the digits matters. The item is read under the spelling backgroung-color.
    const Case cases[] = {
        { "cols=512&rows=512", qRgba(0, 0, 0, 255) },
        { "cols=512&rows=512&backgroung-color=", qRgba(0, 0, 0, 255) },
        { "backgroung-color=80FF0000&cols=512&rows=512", qRgba(255, 0, 0, 128) },
        { "cols=512&rows=512&backgroung-color=FF00ff00", qRgba(0, 255, 0, 255) },
        // Grey but translucent: the PNG keeps its alpha channel.
        { "cols=512&rows=512&backgroung-color=40000000", qRgba(0, 0, 0, 64) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        const Answer answer = render(uid(QStringLiteral("wide")), QString::fromLatin1(c.query));
        ASSERT_EQ(answer.status, 200);
        // Fatal, since the loops below read pixels up to column and row 511.
        ASSERT_EQ(answer.picture.size(), QSize(512, 512));
        // Brings the decoded picture to one format with alpha, whatever format the decoder chose.
        const QImage picture = answer.picture.convertToFormat(QImage::Format_ARGB32);
        for (int x : { 0, 200, 511 }) {
            // 128 rows of background, the picture scaled to 512 × 256, 128 rows again.
            EXPECT_EQ(picture.pixel(x, 0), c.band);
            EXPECT_EQ(picture.pixel(x, 127), c.band);
            EXPECT_EQ(picture.pixel(x, 384), c.band);
            EXPECT_EQ(picture.pixel(x, 511), c.band);
            // Rows 128 and 383 are the first and last of the picture and touch the band rows 127
            // and 384 checked above, so a shift by a single row is noticed.
            for (int y : { 128, 256, 383 }) {
                const QRgb inside = picture.pixel(x, y);
                EXPECT_EQ(qAlpha(inside), 255) << x << "," << y;
                // Bright enough not to be mistaken for a black band.
                EXPECT_GT(qGray(inside), 40) << x << "," << y;
                EXPECT_EQ(qRed(inside), qGreen(inside)) << "the picture is grey";
            }
        }
    }
}

// Only cols and rows together make a canvas. With one of them missing, neither the other nor the
// colour is looked at, so even cols=abc and the colour zz000000 give the plain picture, byte for
// byte, and no error.
TEST_P(ObjectImageTest, ItemsThatDoNotMakeACanvasAreIgnored)
{
    const QByteArray plain = render(uid(QStringLiteral("ct"))).body;
    for (const char *query : { "backgroung-color=80FF0000", "backgroung-color=zz000000", "cols=100", "rows=100",
                               "cols=abc" }) {
        SCOPED_TRACE(query);
        const Answer answer = render(uid(QStringLiteral("ct")), QString::fromLatin1(query));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, plain);
    }
}

TEST_P(ObjectImageTest, BadCanvasItemsAnswer400NamingTheItem)
{
    struct Case
    {
        const char *query;
        const char *item;
    };
    // Sides must be whole numbers from 1 to 4096. If both are wrong, cols is named, as with 100000
    // twice. A colour needs exactly eight hex digits: 80FF00 is too short, and +8FF0000 has eight
    // characters but a sign is not a digit.
    const Case cases[] = {
        { "cols=abc&rows=10", "cols" },         { "cols=10&rows=1.5", "rows" },
        { "cols=0&rows=10", "cols" },           { "cols=10&rows=-3", "rows" },
        { "cols=5000&rows=10", "cols" },        { "cols=100000&rows=100000", "cols" },
        { "cols=&rows=10", "cols" },            { "cols=10&rows=10&backgroung-color=zz000000", "backgroung-color" },
        { "cols=10&rows=10&backgroung-color=80FF00", "backgroung-color" },
        { "cols=10&rows=10&backgroung-color=80FF00g0", "backgroung-color" },
        { "cols=10&rows=10&backgroung-color=+8FF0000", "backgroung-color" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        const Answer answer = render(uid(QStringLiteral("ct")), QString::fromLatin1(c.query));
        EXPECT_EQ(answer.status, 400);
        EXPECT_TRUE(answer.contentType.startsWith(QLatin1String("text/plain")));
        const QString text = QString::fromUtf8(answer.body);
        // The space after the name makes sure the text starts with the whole item name.
        EXPECT_TRUE(text.startsWith(QLatin1String(c.item) + QLatin1Char(' '))) << qPrintable(text);
        EXPECT_FALSE(text.contains(QLatin1Char('\n')));
    }
    // Also shows that a side of 1 is accepted, the other end of the range.
    EXPECT_EQ(render(uid(QStringLiteral("ct")), QStringLiteral("cols=4096&rows=1")).status, 200) << "the largest side";
}

// --- annotations -------------------------------------------------------------

TEST_P(ObjectImageTest, AnnotationsAreDrawnOnlyForTrueInAnyCase)
{
    const QString canvas = QStringLiteral("cols=512&rows=512");
    const Answer plain = render(uid(QStringLiteral("ct")), canvas);
    ASSERT_EQ(plain.status, 200);
    // Other usual words for yes do not count: 1 and yes give the same bytes as no item at all.
    EXPECT_EQ(render(uid(QStringLiteral("ct")), canvas + QStringLiteral("&add-annotations=1")).body, plain.body);
    EXPECT_EQ(render(uid(QStringLiteral("ct")), canvas + QStringLiteral("&add-annotations=yes")).body, plain.body);

    for (const char *value : { "TRUE", "true", "True" }) {
        SCOPED_TRACE(value);
        const Answer annotated = render(uid(QStringLiteral("ct")), canvas + QStringLiteral("&add-annotations=") + value);
        ASSERT_EQ(annotated.status, 200);
        ASSERT_EQ(annotated.picture.size(), QSize(512, 512));
        // Lower text block, orientation box, ruler at 30 pixels from the right edge.
        EXPECT_GT(differingPixels(plain.picture, annotated.picture, QRect(0, 400, 200, 112)), 100) << "text block";
        EXPECT_GT(differingPixels(plain.picture, annotated.picture, QRect(357, 357, 115, 115)), 100) << "box";
        // On a canvas 512 wide the ruler line lies at column 512 - 30 = 482, inside the columns
        // 476 to 485 counted here.
        EXPECT_GT(differingPixels(plain.picture, annotated.picture, QRect(476, 150, 10, 212)), 200) << "ruler";
        // Shows that annotations are drawn over the same picture and do not move or rescale it.
        EXPECT_EQ(differingPixels(plain.picture, annotated.picture, QRect(150, 150, 200, 200)), 0)
            << "the middle stays untouched";
    }
}

TEST_P(ObjectImageTest, RulerStepFollowsTheFittedPictureHeight)
{
    // 693_J2KI: 512 rows at 0.478516 mm; 10 mm are 20.9 pixels of a 512-row picture.
    const Answer answer = render(uid(QStringLiteral("ct512")), QStringLiteral("cols=512&rows=512&add-annotations=true"));
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.picture.size(), QSize(512, 512));
    // With these numbers the line stands at column 482 and begins at row 151: half of its ten
    // steps, 104.5 pixels, above the middle row 256.
    const double step = 10 / 0.478516;
    const int x = int(512 - 25 * 1.2);
    const int top = int(512 / 2 - step * 10 * 0.5);
    // Starts 50 rows below the expected top, well inside the line, so a small shift of its ends
    // does not matter.
    const auto line = whiteRunThrough(answer.picture, x, top + 50);
    EXPECT_NEAR(line.first, top, 2);
    EXPECT_NEAR(line.second - line.first, step * 10, 3);
    // Three columns left of the line only the ticks are white. One row is added at each end so
    // that the outermost ticks are met as well.
    const QList<int> ticks = whiteRunStarts(answer.picture, x - 3, line.first - 1, line.second + 1);
    // Ten steps have eleven ticks, as both ends carry one.
    ASSERT_EQ(ticks.size(), 11);
    for (int i = 1; i < ticks.size(); ++i)
        EXPECT_NEAR(ticks[i] - ticks[i - 1], step, 1.01) << i;

    // A canvas wider than tall leaves the fitted picture's height to the ruler:
    // 512 × 256 of picture, so ticks 10.45 pixels apart.
    const Answer wide = render(uid(QStringLiteral("ct512")), QStringLiteral("cols=512&rows=256&add-annotations=true"));
    ASSERT_EQ(wide.picture.size(), QSize(512, 256));
    // Columns stay as they were because the canvas is still 512 wide, and row 128 is its new
    // middle. Ten ticks of half the size make the line five full steps long, about 104.5 pixels.
    const auto wideLine = whiteRunThrough(wide.picture, x, 128);
    EXPECT_NEAR(wideLine.second - wideLine.first, step * 5, 3);
}

TEST_P(ObjectImageTest, ObjectsWithoutARulerKeepTheirTexts)
{
    struct Case
    {
        const char *name;
        bool warned; // ultrasound has no ruler by design; a missing pixel spacing is logged
    };
    for (const Case &c : { Case { "us", false }, Case { "ot", true } }) {
        SCOPED_TRACE(c.name);
        // A new capture for each object, so the warning of one is not counted for the other.
        LogCapture log;
        const QString name = QString::fromLatin1(c.name);
        const QString canvas = QStringLiteral("cols=512&rows=512");
        const Answer plain = render(uid(name), canvas);
        const Answer annotated = render(uid(name), canvas + QStringLiteral("&add-annotations=true"));
        ASSERT_EQ(plain.status, 200);
        ASSERT_EQ(annotated.status, 200);
        EXPECT_GT(differingPixels(plain.picture, annotated.picture, QRect(0, 400, 200, 112)), 100) << "text block";
        // Covers the right margin around column 482 and more rows than the ruler would take.
        EXPECT_EQ(differingPixels(plain.picture, annotated.picture, QRect(440, 100, 72, 280)), 0) << "no ruler";
        const QRegularExpression warning(
            QStringLiteral("\\[WARN\\] Main: drawRightRuler: cannot draw ruler for dicomObject with id %1\\n")
                .arg(objectId(name)));
        EXPECT_EQ(warning.match(log.text()).hasMatch(), c.warned) << qPrintable(log.text());
        // One line although the object is drawn twice: the call without annotations does not try
        // to draw a ruler.
        EXPECT_EQ(log.countLines(QStringLiteral("drawRightRuler")), c.warned ? 1 : 0);
    }
}

// --- formats, missing pictures, failures -----------------------------------------

TEST_P(ObjectImageTest, JpegAnswerDecodesAtTheAskedSize)
{
    const Answer answer = render(uid(QStringLiteral("ct")), QStringLiteral("cols=300&rows=200&add-annotations=true"),
                                 QStringLiteral("jpeg"));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, QStringLiteral("image/jpeg; charset=UTF-8"));
    // The two bytes that open every JPEG stream, checked before trusting the decoded size.
    ASSERT_TRUE(answer.body.startsWith("\xFF\xD8"));
    EXPECT_EQ(answer.picture.size(), QSize(300, 200));
}

TEST_P(ObjectImageTest, ObjectsWithoutAPictureAnswer404WithAText)
{
    for (const char *name : { "sr", "pdf" }) {
        SCOPED_TRACE(name);
        // Asking for a canvas and annotations must not turn the missing picture into an empty
        // canvas with texts on it.
        for (const char *query : { "", "cols=64&rows=64&add-annotations=true" }) {
            const Answer answer = render(uid(QString::fromLatin1(name)), QString::fromLatin1(query));
            EXPECT_EQ(answer.status, 404);
            EXPECT_FALSE(answer.body.isEmpty());
            EXPECT_FALSE(answer.body.contains('\n'));
            EXPECT_TRUE(answer.contentType.startsWith(QLatin1String("text/plain")));
        }
    }
}

// A 1-bit segmentation, a 32-bit RT Dose and JPEG RGB without a colour
// transform or Modality, once refused: drawn as dcmj2pnm draws their first
// frame (grey ones with the window of their pixel range).
TEST_P(ObjectImageTest, PicturesDcmtkDrawsAreDrawnAsItDoes)
{
    QTemporaryDir work;
    const struct
    {
        const char *name;
        bool grey;
    } objects[] = { { "segmentation", true }, { "dose", true }, { "jpegRgb", false } };
    for (const auto &object : objects) {
        SCOPED_TRACE(object.name);
        const Answer answer = render(uid(QString::fromLatin1(object.name)));
        ASSERT_EQ(answer.status, 200);
        ASSERT_FALSE(answer.picture.isNull());
        // Selects the first frame, the one the object picture shows.
        QStringList options { QStringLiteral("+F"), QStringLiteral("1") };
        if (object.grey)
            options << QStringLiteral("+Wm");
        // The reference is drawn from the file in the storage, so both programs work on the same
        // stored bytes and not on the sample they came from.
        const QImage reference = TestSupport::runDcmtkRender(QStringLiteral("dcmj2pnm"), options,
                                                             storedFile(QString::fromLatin1(object.name)),
                                                             work.filePath(QStringLiteral("reference.pnm")));
        ASSERT_FALSE(reference.isNull());
        EXPECT_LE(TestSupport::largestChannelDifference(answer.picture, reference), TestSupport::DcmtkPictureTolerance);
    }
}

// Float Pixel Data: pixels, but none that can be drawn: 406 with a text, for
// the object picture and for its series' thumbnail.
TEST_P(ObjectImageTest, PixelsThatCannotBeDrawnAnswer406WithAText)
{
    // The thumbnail is asked for by series, so the UID of the series is looked up through its
    // object.
    const QString seriesUid = scalar(QStringLiteral("SELECT s.SERIES_UID FROM DICOM_SERIES s JOIN DICOM_OBJECTS o ON "
                                                    "o.SERIES_ID = s.ID WHERE o.SOP_INSTANCE_UID = '%1'")
                                         .arg(uid(QStringLiteral("floats"))))
                                  .toString();
    ASSERT_FALSE(seriesUid.isEmpty());
    // Three ways to the same pixels: the plain PNG, a JPEG with canvas and annotations, and the
    // thumbnail of the series. None may answer with an empty or black picture instead.
    const QList<Answer> answers {
        render(uid(QStringLiteral("floats"))),
        render(uid(QStringLiteral("floats")), QStringLiteral("cols=64&rows=64&add-annotations=true"), QStringLiteral("jpeg")),
        answerOf(SeriesRequestProcessor::getSeriesThumbnail(Http::Request(), { { QStringLiteral("series-uid"), seriesUid } })),
    };
    for (const Answer &answer : answers) {
        EXPECT_EQ(answer.status, 406);
        EXPECT_TRUE(answer.contentType.startsWith(QLatin1String("text/plain")));
        EXPECT_TRUE(answer.body.contains("cannot be drawn")) << answer.body.constData();
    }
}

TEST_P(ObjectImageTest, UnknownObjectAnswers404)
{
    const Answer answer = render(QStringLiteral("1.2.826.0.1.3680043.10.77.404"));
    EXPECT_EQ(answer.status, 404);
    // An object that is not known gets no text, unlike a known one without a picture, which
    // explains its 404 in the body.
    EXPECT_TRUE(answer.body.isEmpty());
}

// Pixel data that do not decode are no server fault: 404 with a text; a
// stored file gone is one: 500.
TEST_P(ObjectImageTest, BrokenPixelDataAnswers404AndMissingFiles500)
{
    {
        // The inner block ends this capture before the next one starts, so the log of the damaged
        // object does not reach the checks below.
        LogCapture log;
        const Answer answer = render(uid(QStringLiteral("cutJ2k")));
        EXPECT_EQ(answer.status, 404);
        EXPECT_TRUE(answer.body.contains("do not decode")) << answer.body.constData();
        EXPECT_TRUE(answer.picture.isNull());
        EXPECT_TRUE(log.text().contains(QLatin1String("[ERROR]")) || log.text().contains(QLatin1String("[WARN]")))
            << qPrintable(log.text());
    }
    // The stored file gone: unreadable.
    const QString path = root.filePath(QStringLiteral("storage"));
    // Only the file goes and the database row stays, so the call finds the object and fails when
    // it loads the file. That is what separates this 500 from the 404 of an unknown object.
    for (const QString &file : filesUnder(path)) {
        if (file.contains(uid(QStringLiteral("ct")))) {
            ASSERT_TRUE(QFile::remove(path + QLatin1Char('/') + file));
        }
    }
    LogCapture log;
    EXPECT_EQ(render(uid(QStringLiteral("ct"))).status, 500);
    EXPECT_TRUE(log.text().contains(QLatin1String("error loading file"))) << qPrintable(log.text());
}

TEST_P(ObjectImageTest, DatabaseFailureAnswers500)
{
    // With the table renamed the lookup itself fails. The answer must be 500, as a 404 would claim
    // that the object does not exist.
    ASSERT_TRUE(exec(QStringLiteral("ALTER TABLE DICOM_OBJECTS RENAME TO DICOM_OBJECTS_AWAY")));
    EXPECT_EQ(render(uid(QStringLiteral("ct"))).status, 500);
}

// --- concurrency -------------------------------------------------------------------

TEST_P(ObjectImageTest, ConcurrentCallsGiveTheBytesOfOneCall)
{
    // Mixes sizes, colours, annotations and one object without a picture, so that state shared
    // between calls would show up as wrong bytes.
    const QList<QPair<QString, QString>> requests {
        { QStringLiteral("ct"), QStringLiteral("cols=512&rows=512&add-annotations=true") },
        { QStringLiteral("ct512"), QStringLiteral("cols=300&rows=400&backgroung-color=80FF0000&add-annotations=TRUE") },
        { QStringLiteral("wide"), QStringLiteral("cols=512&rows=512") },
        { QStringLiteral("us"), QStringLiteral("add-annotations=true") },
        { QStringLiteral("sr"), QString() },
    };
    // Made one after another before any thread starts; these bytes are the measure for all
    // threads.
    QList<QByteArray> expected;
    for (const auto &request : requests)
        expected << render(uid(request.first), request.second).body;

    constexpr int threadCount = 8;
    // Sized in advance and written by each thread only at its own index, so no lock is needed and
    // the vector does not move.
    std::vector<QList<QByteArray>> results(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The thread number is copied because the loop goes on counting; the rest is taken by
        // reference and lives until the threads are joined.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < requests.size(); ++i) {
                    // Each thread starts at another request, so different renderings overlap.
                    const auto &request = requests[(i + t) % requests.size()];
                    const QByteArray body = answerOf(renderObjectImage(
                                                         QUrl(QStringLiteral("/v2/objects/") + uid(request.first)
                                                              + QLatin1Char('?') + request.second),
                                                         uid(request.first), QStringLiteral("png")))
                                                .body;
                    // The expected body is picked with the same shifted index as the request. For
                    // thread 3 the order is 3, 4, 0, 1, 2. Only the name of a differing object is
                    // kept, for the message at the end.
                    if (body != expected[(i + t) % requests.size()])
                        results[size_t(t)] << request.first.toUtf8();
                }
            }
        });
    }
    // The results may be read only after every thread has ended.
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t)
        EXPECT_TRUE(results[size_t(t)].isEmpty()) << "thread " << t << " got other bytes for "
                                                   << results[size_t(t)].join(' ').constData();
}

INCOMING_ON_BOTH_SERVERS(ObjectImageTest);

} // namespace
