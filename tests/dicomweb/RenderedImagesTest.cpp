// Thumbnails, rendered pictures and WADO-URI of the real binary on PostgreSQL
// and MariaDB: objects stored with storescu, fetched with curl and the npm
// dicomweb-client, pictures opened with Pillow (pictures.py) or set beside
// DCMTK's dcmj2pnm.
#include "tests/dicomweb/WadoRsServiceFixture.h"
#include "tests/support/PictureComparison.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <dcmtk/dcmdata/dcdeftag.h>

using namespace TestSupport;
using namespace WadoRsTesting;

namespace {

// Both objects of reportFirstStudy are moved into this study, and their series and instance UIDs
// extend the same root with .2 to .5. AReportShowsNoPicture finds the stored image again by its
// literal UID ending in .78.5, so the two places must change together.
const char *const kStudy = "1.2.826.0.1.3680043.2.1125.78.1";

// A request answered with a status and nothing else.
struct Refusal
{
    // Becomes the SCOPED_TRACE text, so a failed row of a table can be told from its neighbours.
    const char *name;
    QString path;
    QString accept; // empty: no Accept header
    int status;
};

// A file that cannot be opened gives an empty array, the same as an empty file. Callers compare
// the result with an answer's body, so a missing file shows up as a mismatch there and not as an
// error here.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The tests chain these helpers: a path is built from the UIDs of a local DICOM file, get fetches
// it, and picturesOf hands the body to pictures.py, which returns one JSON object per picture.
// Checks on format, size and sha then read that JSON. Objects have to be stored before any path
// that names them is fetched.
class RenderedImagesTest : public WadoRsServiceTest
{
protected:
    // The Accept value of the multipart form of a picture type.
    static QString multipart(const QString &type) { return "multipart/related; type=" + type; }

    // An empty accept sends no Accept header.
    Answer get(const QString &path, const QString &accept)
    {
        return curl(path, { "-H", accept.isEmpty() ? QStringLiteral("Accept:") : "Accept: " + accept });
    }

    // A copy of a file in the test folder with attributes changed
    // (dcmodify -i "(gggg,eeee)=value" items).
    QString modifiedCopy(const QString &source, const QString &name, const QStringList &assignments)
    {
        // The source must not be this same path, because the next line deletes what is there.
        const QString path = dir.filePath(name);
        // QFile::copy refuses to overwrite, so a copy left by an earlier call with the same name
        // has to go first.
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(source, path));
        // The copy takes over the permissions of its source. From a read-only sample it would be
        // read-only too, and dcmodify could not write to it.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        // Without -nb dcmodify leaves a .bak file beside the copy.
        QStringList arguments { "-nb" };
        for (const QString &assignment : assignments)
            arguments << "-i" << assignment;
        const ProcessResult result = runTool("dcmodify", arguments << path);
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        return path;
    }

    // Pillow's description of each picture: the parts of a multipart body
    // when a boundary is given, else the body as one picture.
    QList<QJsonObject> picturesOf(const QByteArray &body, const QString &boundary = QString())
    {
        // One file serves all calls and is truncated each time. That works because the
        // descriptions are returned by value and nothing reads the file after the script has
        // ended.
        const QString path = dir.filePath("pictures.bin");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(body);
        // Closing flushes the buffered bytes; the script would otherwise read a file that may
        // still be short.
        file.close();
        QStringList arguments { sourceDir() + "/tests/dicomweb/pictures.py", path };
        // The boundary is what tells the script to split the body. Without the argument it takes
        // the bytes as one picture.
        if (!boundary.isEmpty())
            arguments << boundary;
        const ProcessResult result = runTool("/usr/bin/python3", arguments);
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        QList<QJsonObject> pictures;
        for (const QString &line : result.output.split('\n', Qt::SkipEmptyParts)) {
            // Lines that do not start with a brace, such as warnings mixed into the output, are
            // skipped. The list keeps the order in which the script prints, and the tests rely on
            // it when they take index 2 for frame 3.
            if (line.startsWith('{'))
                pictures.append(QJsonDocument::fromJson(line.toUtf8()).object());
        }
        return pictures;
    }
    // Serves both forms of answer: with no boundary in the answer, the body is read as one
    // picture. That is why partOf also works with a plain "image/png".
    QList<QJsonObject> picturesOf(const Answer &answer) { return picturesOf(answer.body, answer.boundary()); }

    void expectRefusals(const QList<Refusal> &refusals)
    {
        // The checks are EXPECTs, so one wrong row does not hide the rows after it. Each row
        // demands an empty body and no Content-Type, so a refusal that carries a text, like the
        // 406 for pixels that cannot be drawn, cannot go into such a table.
        for (const Refusal &refusal : refusals) {
            SCOPED_TRACE(refusal.name);
            const Answer answer = get(refusal.path, refusal.accept);
            EXPECT_EQ(answer.status, refusal.status);
            EXPECT_TRUE(answer.body.isEmpty());
            EXPECT_TRUE(answer.header("content-type").isEmpty());
        }
    }

    // The one picture of a single-body answer.
    QJsonObject pictureOf(const Answer &answer)
    {
        // Passes the body without a boundary on purpose, so that a multipart answer is not quietly
        // split and accepted where a single picture is expected.
        const QList<QJsonObject> pictures = picturesOf(answer.body);
        // Anything but exactly one picture gives an empty object. Its fields read as "" and 0,
        // which fail the format and size checks of the callers instead of crashing them.
        return pictures.size() == 1 ? pictures.first() : QJsonObject();
    }

    // Of a single-body picture answer, and of the picture in part index.
    QString shaOf(const QString &path, const QString &accept)
    {
        // Without a picture this is an empty string. An EXPECT_NE between two failed requests
        // therefore fails, as it should.
        return pictureOf(get(path, accept)).value("sha").toString();
    }
    QJsonObject partOf(const QString &path, const QString &accept, int index = 0)
    {
        // value() gives an empty object for an index past the end, where operator[] would assert
        // and stop the test program.
        return picturesOf(get(path, accept)).value(index);
    }

    // The UIDs are read from the local file, so after modifiedCopy the copy has to be passed here
    // and not the sample it came from.
    static QString studyPath(const QString &file) { return "/studies/" + uidOf(file, DCM_StudyInstanceUID); }
    static QString seriesPath(const QString &file)
    {
        return studyPath(file) + "/series/" + uidOf(file, DCM_SeriesInstanceUID);
    }
    static QString instancePath(const QString &file)
    {
        return seriesPath(file) + "/instances/" + uidOf(file, DCM_SOPInstanceUID);
    }
    static QString wadoUriQuery(const QString &file)
    {
        // Begins with "?" and ends with the objectUID, so callers can append further "&name=value"
        // items. The order matters: WadoUri cuts off requestType at the first "&" and everything
        // from "&objectUID" on to make incomplete requests.
        return "?requestType=WADO&studyUID=" + uidOf(file, DCM_StudyInstanceUID) + "&seriesUID="
            + uidOf(file, DCM_SeriesInstanceUID) + "&objectUID=" + uidOf(file, DCM_SOPInstanceUID);
    }

    // 4 frames of 16-bit grey, 32 × 24, each drawn differently (frame_fixtures.py).
    QString multiframe()
    {
        const ProcessResult made =
            runTool("/usr/bin/python3", { sourceDir() + "/tests/dicomweb/frame_fixtures.py", dir.path() });
        EXPECT_TRUE(made.succeeded()) << qPrintable(made.output);
        return dir.filePath("frames16.dcm");
    }

    // Stores files of SOP classes storescu proposes only when asked to
    // propose just what the files need (segmentations, parametric maps).
    bool storeProposingTheirOwn(const QStringList &files)
    {
        const ProcessResult result = runTool(
            "storescu", QStringList { "-R", "-aet", "STORESCU", "-aec", "PACS_TEST", "127.0.0.1", QString::number(storePort) } + files);
        // The result is also returned because a fatal ASSERT may not stand in a function that
        // returns a value. The caller wraps the call in ASSERT_TRUE to stop there.
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        return result.succeeded();
    }

    // The rendering tests' objects (tests/rendering/make_fixtures.py), written
    // into the test folder; the path of the one named.
    QString renderingFixture(const QString &name)
    {
        // A folder of its own keeps the script's files apart from the copies made in the test
        // folder. The float test copies float_pixels.dcm under its own name; in one folder
        // modifiedCopy would delete its source before copying it.
        const QString folder = dir.filePath("rendering");
        // The script writes the whole set at once, so it runs again only when the wanted file is
        // not there yet.
        if (!QFile::exists(folder + "/" + name)) {
            EXPECT_TRUE(QDir().mkpath(folder));
            const ProcessResult made =
                runTool("/usr/bin/python3", { sourceDir() + "/tests/rendering/make_fixtures.py", folder });
            EXPECT_TRUE(made.succeeded()) << qPrintable(made.output);
        }
        return folder + "/" + name;
    }

    // A PNG answer beside dcmj2pnm's picture of the stored file's frame (from
    // 1), grey ones in both with the window of their pixel range.
    void expectDcmtkPicture(const Answer &answer, const QString &stored, int frame, bool grey)
    {
        // A failed ASSERT leaves only this helper. The caller's loop goes on with the next road,
        // and its SCOPED_TRACE names the one that failed.
        ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
        EXPECT_EQ(answer.header("content-type"), "image/png");
        const QImage ours = QImage::fromData(answer.body, "PNG");
        ASSERT_FALSE(ours.isNull());
        QStringList options { "+F", QString::number(frame) };
        // +Wm makes dcmj2pnm window from the smallest to the largest pixel value. Colour pictures
        // have no such window, so the option is left out for them.
        if (grey)
            options << "+Wm";
        const QImage reference = runDcmtkRender("dcmj2pnm", options, stored, dir.filePath("reference.pnm"));
        ASSERT_FALSE(reference.isNull());
        // The largest difference is checked and not an average, so a small misdrawn area cannot
        // disappear among many equal pixels. The tolerance leaves room for rounding between two
        // renderers.
        EXPECT_LE(largestChannelDifference(ours, reference), DcmtkPictureTolerance);
    }

    // A study whose first series holds a report, its second CT_small.
    QStringList reportFirstStudy()
    {
        // The report has the lower Series Number, the lower series UID and the first place in the
        // list, so these agree on which series comes first. Index 0 is the report and index 1 the
        // image, which AReportShowsNoPicture relies on.
        return { modifiedCopy(sample("test-SR.dcm"), "report.dcm",
                              { QStringLiteral("(0020,000D)=%1").arg(kStudy), "(0020,000E)=1.2.826.0.1.3680043.2.1125.78.2",
                                "(0020,0011)=1", "(0008,0018)=1.2.826.0.1.3680043.2.1125.78.3" }),
                 modifiedCopy(sample("CT_small.dcm"), "image.dcm",
                              { QStringLiteral("(0020,000D)=%1").arg(kStudy), "(0020,000E)=1.2.826.0.1.3680043.2.1125.78.4",
                                "(0020,0011)=2", "(0008,0018)=1.2.826.0.1.3680043.2.1125.78.5" }) };
    }
};

// A missing field reads as 0, so an empty description fails here too, and the JSON printed with
// the failure shows what was received.
void expectSize(const QJsonObject &picture, int width, int height)
{
    EXPECT_EQ(picture["width"].toInt(), width) << QJsonDocument(picture).toJson().constData();
    EXPECT_EQ(picture["height"].toInt(), height) << QJsonDocument(picture).toJson().constData();
}

// Goes from the default thumbnail at three levels to the query parameters, then to single frames
// and refusals. Parameters are tested by comparing sha values: two requests that differ in one
// parameter must give different pictures, or equal ones where the parameter has to be ignored.
TEST_P(RenderedImagesTest, ThumbnailsOfStudySeriesInstanceAndFrame)
{
    // 256 wide and 1024 high: letterboxed at the sides of a square.
    const QString tall = sample("JPEG2000.dcm");
    const QString ct = sample("CT_small.dcm");
    const QString frames4 = multiframe();
    ASSERT_TRUE(store({ tall, ct, frames4 }));

    for (const QString &path : { studyPath(tall), seriesPath(tall), instancePath(tall) }) {
        SCOPED_TRACE(path.toStdString());
        const Answer answer = get(path + "/thumbnail", "image/jpeg");
        ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
        EXPECT_EQ(answer.header("content-type"), "image/jpeg");
        const QJsonObject picture = pictureOf(answer);
        EXPECT_EQ(picture["format"].toString(), "JPEG");
        // The default is a 150 × 150 square. A picture of 256 × 1024 fitted into it is 150 · 256 /
        // 1024 = 37.5 pixels wide, which leaves bars of about 56 pixels on the left and right.
        expectSize(picture, 150, 150);
        EXPECT_LE(picture["sides"].toInt(), 12); // black, give or take JPEG ringing
        // Guards the check before it: a picture that is black all over would have dark sides as
        // well.
        EXPECT_GT(picture["brightest"].toInt(), 100);
    }

    const QString thumbnail = instancePath(ct) + "/thumbnail";
    // The viewport here is width first: "300,200" is 300 wide and 200 high. Zero sides or a single
    // number fall back to the default 150 × 150 and are not refused. Of six values the first two
    // still set the size.
    const struct
    {
        const char *query;
        int width;
        int height;
    } sizes[] = { { "?viewport=300,200", 300, 200 }, { "?viewport=0,0", 150, 150 },
                  { "?viewport=64,32,0,0,10,10", 64, 32 }, { "?viewport=300", 150, 150 } };
    for (const auto &size : sizes) {
        SCOPED_TRACE(size.query);
        const Answer answer = get(thumbnail + size.query, "image/jpeg");
        ASSERT_EQ(answer.status, 200);
        expectSize(pictureOf(answer), size.width, size.height);
    }
    // The type the client accepts; JPEG without an Accept header; 406 for a type it cannot draw.
    EXPECT_EQ(pictureOf(get(thumbnail, "image/png"))["format"].toString(), "PNG");
    EXPECT_EQ(pictureOf(get(thumbnail, "image/gif"))["format"].toString(), "GIF");
    // The empty string makes get() remove the header altogether, which is not the same as
    // accepting anything.
    const Answer bare = get(thumbnail, "");
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(bare.header("content-type"), "image/jpeg");
    EXPECT_EQ(pictureOf(bare)["format"].toString(), "JPEG");

    // The same picture at lower quality has to take fewer bytes, which shows that the parameter
    // reaches the encoder.
    EXPECT_LT(get(thumbnail + "?quality=50", "image/jpeg").body.size(), get(thumbnail, "image/jpeg").body.size());
    // The reference for the next three checks. Sigmoid must change the picture, linear-exact must
    // not, and the picture without a window must differ, or the parameter would have had no
    // effect.
    const QString linear = shaOf(thumbnail + "?window=40,400,linear", "image/jpeg");
    EXPECT_NE(shaOf(thumbnail + "?window=40,400,sigmoid", "image/jpeg"), linear);
    // By DICOM's formulas, centre 40 and width 400 run from -160 to 239 for linear and from -160
    // to 240 for linear-exact. The test holds the server to the same picture for both.
    EXPECT_EQ(shaOf(thumbnail + "?window=40,400,linear-exact", "image/jpeg"), linear);
    EXPECT_NE(shaOf(thumbnail, "image/jpeg"), linear);
    // Annotations are burnt in; only the two single values count.
    const QString plain = shaOf(thumbnail + "?viewport=300,300", "image/jpeg");
    // The viewport is the same in these requests, so only the annotation can change the sha.
    EXPECT_NE(shaOf(thumbnail + "?viewport=300,300&annotation=patient", "image/jpeg"), plain);
    EXPECT_NE(shaOf(thumbnail + "?viewport=300,300&annotation=technique", "image/jpeg"), plain);
    EXPECT_EQ(shaOf(thumbnail + "?viewport=300,300&annotation=patient,technique", "image/jpeg"), plain);

    // One frame of four.
    const QString frames = instancePath(frames4) + "/frames/";
    const Answer last = get(frames + "4/thumbnail?viewport=30,20", "image/jpeg");
    ASSERT_EQ(last.status, 200);
    expectSize(pictureOf(last), 30, 20);
    // The frames are drawn differently, so equal sha values would mean that the frame number was
    // ignored.
    EXPECT_NE(shaOf(frames + "1/thumbnail", "image/jpeg"), shaOf(frames + "4/thumbnail", "image/jpeg"));

    // For a thumbnail a frame past the end is a bad request, 400, while the rendered frames
    // resource answers 404 for the same frame. The row with another series combines UIDs that are
    // all stored but do not belong together, so the server has to check the whole path and not
    // just the instance.
    expectRefusals({
        { "a type it cannot draw", thumbnail, "application/pdf", 406 },
        { "side above 4096", thumbnail + "?viewport=5000,5000", "image/jpeg", 400 },
        { "negative side", thumbnail + "?viewport=-5,100", "image/jpeg", 400 },
        { "unknown study", "/studies/1.2.3/thumbnail", "image/jpeg", 404 },
        { "instance under another series", seriesPath(frames4) + "/instances/" + uidOf(ct, DCM_SOPInstanceUID) + "/thumbnail",
          "image/jpeg", 404 },
        { "frame beyond the last", frames + "5/thumbnail", "image/jpeg", 400 },
        { "frame 0", frames + "0/thumbnail", "image/jpeg", 400 },
        { "negative frame", frames + "-1/thumbnail", "image/jpeg", 400 },
        { "a list", frames + "1,2/thumbnail", "image/jpeg", 400 },
        { "not a number", frames + "x/thumbnail", "image/jpeg", 400 },
        { "unknown instance", seriesPath(frames4) + "/instances/1.2.3/frames/1/thumbnail", "image/jpeg", 404 },
        { "frame 2 of a single frame", instancePath(ct) + "/frames/2/thumbnail", "image/jpeg", 400 },
    });
    // Frame 1 of a single-frame object without Number of Frames.
    EXPECT_EQ(get(instancePath(ct) + "/frames/1/thumbnail", "image/jpeg").status, 200);
}

// The Accept form decides between all frames and one: multipart asks for a part per frame, a plain
// image type for the first frame alone. The frames resource differs, as several listed frames come
// as parts either way.
TEST_P(RenderedImagesTest, RenderedInstancesAndFrames)
{
    const QString frames4 = multiframe();
    const QString ct = sample("CT_small.dcm");
    const QString colour = sample("SC_rgb_rle_2frame.dcm");
    ASSERT_TRUE(store({ frames4, ct, colour }));

    // Every frame, one part each, in the type asked for.
    const struct
    {
        const char *accept;
        const char *type;
        const char *format;
    } types[] = { { "image/jpeg", "image/jpeg", "JPEG" }, { "image/png", "image/png", "PNG" },
                  { "image/gif", "image/gif", "GIF" }, { "image/*", "image/jpeg", "JPEG" } };
    for (const auto &type : types) {
        SCOPED_TRACE(type.accept);
        const Answer answer = get(instancePath(frames4) + "/rendered", multipart(type.accept));
        ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
        // The boundary is taken from the answer itself, since the server chooses it. What is
        // really checked is the type and the exact form and order of the parameters.
        EXPECT_EQ(answer.header("content-type"),
                  QStringLiteral("multipart/related; type=%1; boundary=%2").arg(type.type, answer.boundary()));
        const QList<QJsonObject> pictures = picturesOf(answer);
        // Fatal, because first() and last() below need a list that is not empty.
        ASSERT_EQ(pictures.size(), 4);
        for (const QJsonObject &picture : pictures) {
            EXPECT_EQ(picture["format"].toString(), type.format);
            EXPECT_EQ(picture["headers"].toObject()["content-type"].toString(), type.type);
            EXPECT_FALSE(picture["headers"].toObject().contains("content-length"));
            // The 32 × 24 frames are scaled up to the default square; rendered pictures do not
            // keep the object's own size unless a viewport asks for it.
            expectSize(picture, 150, 150);
        }
        EXPECT_NE(pictures.first().value("sha").toString(), pictures.last().value("sha").toString());
        // One type asked alone: that single picture, the first frame's.
        const Answer single = get(instancePath(frames4) + "/rendered", type.accept);
        ASSERT_EQ(single.status, 200) << qPrintable(single.head);
        EXPECT_EQ(single.header("content-type"), type.type);
        const QJsonObject picture = pictureOf(single);
        EXPECT_EQ(picture["format"].toString(), type.format);
        // Ties the two forms together: the single picture has to be the very one that the
        // multipart answer carries as its first part.
        EXPECT_EQ(picture["sha"].toString(), pictures.first().value("sha").toString());
    }
    // Without an Accept header: the first frame as a JPEG picture.
    const Answer bare = get(instancePath(frames4) + "/rendered", "");
    EXPECT_EQ(bare.header("content-type"), "image/jpeg");
    EXPECT_EQ(pictureOf(bare)["format"].toString(), "JPEG");
    // The study and the series hold just it; two colour frames, two parts.
    EXPECT_EQ(picturesOf(get(studyPath(frames4) + "/rendered", multipart("image/jpeg"))).size(), 4);
    EXPECT_EQ(picturesOf(get(seriesPath(frames4) + "/rendered", multipart("image/jpeg"))).size(), 4);
    const QList<QJsonObject> rgb = picturesOf(get(instancePath(colour) + "/rendered", multipart("image/png")));
    ASSERT_EQ(rgb.size(), 2);
    expectSize(rgb.first(), 150, 150);

    const QList<QJsonObject> wide
        = picturesOf(get(instancePath(ct) + "/rendered?viewport=300,200", multipart("image/jpeg")));
    ASSERT_EQ(wide.size(), 1);
    expectSize(wide.first(), 300, 200);
    // The square CT fills 200 × 200 of the 300 × 200 viewport, which leaves a black bar of 50
    // pixels on each side.
    EXPECT_LE(wide.first()["sides"].toInt(), 12);
    EXPECT_LT(partOf(instancePath(ct) + "/rendered?quality=50", "image/jpeg").value("size").toInt(),
              partOf(instancePath(ct) + "/rendered", "image/jpeg").value("size").toInt());
    EXPECT_NE(partOf(instancePath(ct) + "/rendered?window=40,400,sigmoid", "image/jpeg").value("sha"),
              partOf(instancePath(ct) + "/rendered?window=40,400,linear", "image/jpeg").value("sha"));

    // Chosen frames: statuses and parts by frame list.
    const QString frames = instancePath(frames4) + "/frames/";
    // A malformed list, with a repeat, a word or a number below 1, gives 400. A well-formed list
    // that names a missing frame gives 404 as a whole: "3,5" does not return frame 3 alone. "4"
    // still comes as a part, because the request accepts multipart.
    const struct
    {
        const char *list;
        int status;
        int parts;
    } lists[] = { { "1,3", 200, 2 }, { "2,2", 400, 0 }, { "4", 200, 1 }, { "1,x,3", 400, 0 },
                  { "0,2", 400, 0 }, { "-1,0", 400, 0 }, { "3,1", 200, 2 }, { "x", 400, 0 },
                  { "3,5", 404, 0 }, { "5", 404, 0 } };
    for (const auto &list : lists) {
        SCOPED_TRACE(list.list);
        const Answer answer = get(frames + list.list + "/rendered", multipart("image/jpeg"));
        EXPECT_EQ(answer.status, list.status);
        // Refused lists must come with no body, so there is nothing to hand to pictures.py.
        if (list.parts == 0) {
            EXPECT_TRUE(answer.body.isEmpty());
            continue;
        }
        EXPECT_EQ(picturesOf(answer).size(), list.parts);
    }
    // Any order: the parts follow the list.
    const QList<QJsonObject> reversed = picturesOf(get(frames + "2,1/rendered?viewport=40,30", multipart("image/png")));
    ASSERT_EQ(reversed.size(), 2);
    EXPECT_EQ(reversed[0]["format"].toString(), "PNG");
    expectSize(reversed[0], 40, 30);
    // Each sha is compared with the frame fetched alone. The viewport has to be the same in both
    // requests, or the pictures would differ by their size.
    EXPECT_EQ(reversed[0].value("sha"), partOf(frames + "2/rendered?viewport=40,30", "image/png").value("sha"));
    EXPECT_EQ(reversed[1].value("sha"), partOf(frames + "1/rendered?viewport=40,30", "image/png").value("sha"));
    // Several frames go as parts whatever the Accept form; one frame of one type is a single picture.
    EXPECT_EQ(picturesOf(get(frames + "2,1/rendered?viewport=40,30", "image/png")).size(), 2);
    const Answer one = get(frames + "2/rendered", "image/png");
    EXPECT_EQ(one.header("content-type"), "image/png");
    EXPECT_EQ(pictureOf(one)["format"].toString(), "PNG");
    // GIF is no offer of the frames resource.
    EXPECT_EQ(get(frames + "1/rendered", "image/gif").status, 406);
    // The same frame as the whole instance's picture of it.
    EXPECT_EQ(partOf(frames + "3/rendered", "image/jpeg").value("sha"),
              partOf(instancePath(frames4) + "/rendered", multipart("image/jpeg"), 2).value("sha"));

    // A single frame without Number of Frames has frame 1.
    EXPECT_EQ(get(instancePath(ct) + "/frames/1/rendered", "image/jpeg").status, 200);

    // The list is checked before the instance is looked up, so "3,3" of an unknown instance gives
    // 400 and not 404. The same oversized viewport gives 404 in the multipart form, where no
    // picture is left to send, but 400 when a single picture was asked for.
    expectRefusals({
        { "a type it cannot draw", instancePath(frames4) + "/rendered", "application/dicom", 406 },
        { "a repeated frame", frames + "2,2/rendered", "image/jpeg", 400 },
        { "unknown study", "/studies/1.2.3/rendered", "image/jpeg", 404 },
        { "bad list of an unknown instance", seriesPath(frames4) + "/instances/1.2.3/frames/3,3/rendered",
          "image/jpeg", 400 },
        { "frame 2 of a single frame", instancePath(ct) + "/frames/2/rendered", "image/jpeg", 404 },
        { "every picture refused", instancePath(ct) + "/rendered?viewport=5000,5000", multipart("image/jpeg"), 404 },
        { "the one picture refused", instancePath(ct) + "/rendered?viewport=5000,5000", "image/jpeg", 400 },
    });
}

// Objects dcmj2pnm draws that were once refused: a 1-bit segmentation, a
// 32-bit RT Dose (a later frame too) and JPEG RGB without a colour transform
// (nor Modality). Every road draws them as dcmj2pnm does, at their own size.
TEST_P(RenderedImagesTest, SegmentationDoseAndJpegRgbAsDcmtkDrawsThem)
{
    // side is the width and height of the object's own picture. Asking for just that size avoids
    // scaling, which would spoil a comparison pixel by pixel with dcmj2pnm. grey selects the
    // min-max window for the reference.
    const struct
    {
        QString file;
        int side;
        bool grey;
        int laterFrame; // 0: a single frame
    } objects[] = {
        { sample("liver_1frame.dcm"), 512, true, 0 },
        { sample("rtdose.dcm"), 10, true, 10 },
        { sample("SC_jpeg_no_color_transform.dcm"), 256, false, 0 },
    };
    // The segmentation and the dose need storescu to propose their own SOP classes; the JPEG
    // object goes the usual way.
    ASSERT_TRUE(storeProposingTheirOwn({ objects[0].file, objects[1].file }));
    ASSERT_TRUE(store({ objects[2].file }));

    for (const auto &object : objects) {
        SCOPED_TRACE(object.file.toStdString());
        const QString instance = instancePath(object.file);
        // The reference is drawn from the file the server stored and not from the sample, so both
        // renderers start from the same bytes.
        const QString stored = storedFileOf(uidOf(object.file, DCM_SOPInstanceUID));
        // The rendered and thumbnail roads would default to 150 × 150. WADO-URI keeps the object's
        // own size when none is given, so its query needs no such item.
        const QString size = QStringLiteral("?viewport=%1,%1").arg(object.side);
        const QString uri = "/wado" + wadoUriQuery(object.file);
        // The number in each pair is the frame dcmj2pnm has to draw. A road that names no frame is
        // expected to show frame 1.
        QList<QPair<QString, int>> roads { { instance + "/rendered" + size, 1 },
                                           { instance + "/thumbnail" + size, 1 },
                                           { uri, 1 } };
        if (object.laterFrame) {
            const QString frame = QString::number(object.laterFrame);
            roads += { { instance + "/frames/" + frame + "/rendered" + size, object.laterFrame },
                       { instance + "/frames/" + frame + "/thumbnail" + size, object.laterFrame },
                       { uri + "&frameNumber=" + frame, object.laterFrame } };
        }
        for (const auto &road : roads) {
            SCOPED_TRACE(road.first.toStdString());
            // PNG loses nothing, so any difference comes from the rendering and not from the
            // encoding.
            expectDcmtkPicture(get(road.first, "image/png"), stored, road.second, object.grey);
        }
    }

    // Every frame of the dose as a part, each the picture of its frame.
    const QString dose = instancePath(objects[1].file);
    const QList<QJsonObject> parts = picturesOf(get(dose + "/rendered?viewport=10,10", multipart("image/png")));
    // The dose has 15 frames. Parts count from 0 and frames from 1, so parts[9] is frame 10.
    ASSERT_EQ(parts.size(), 15);
    EXPECT_EQ(parts[9].value("sha"), shaOf(dose + "/frames/10/rendered?viewport=10,10", "image/png"));
    // Without this check the one above would also hold if the same frame were sent 15 times.
    EXPECT_NE(parts[0].value("sha"), parts[9].value("sha"));
}

// An object whose pixels cannot be drawn (Float Pixel Data) answers 406 with
// a text on every road; beside a drawable one in its study, 206.
TEST_P(RenderedImagesTest, PixelsThatCannotBeDrawnAnswer406WithAText)
{
    const QString ct = sample("CT_small.dcm");
    // Only the Study Instance UID changes, to that of the CT. The study then holds a drawable and
    // an undrawable object, while the float object keeps its own series, so that series' thumbnail
    // has nothing else to show.
    const QString floats = modifiedCopy(renderingFixture("float_pixels.dcm"), "float_pixels.dcm",
                                        { "(0020,000D)=" + uidOf(ct, DCM_StudyInstanceUID) });
    ASSERT_TRUE(storeProposingTheirOwn({ ct, floats }));

    const QString instance = instancePath(floats);
    const struct
    {
        QString path;
        QString accept;
    } roads[] = {
        { instance + "/rendered", "image/jpeg" },
        { instance + "/rendered", multipart("image/png") },
        { instance + "/thumbnail", "image/jpeg" },
        { instance + "/frames/1/rendered", "image/png" },
        { instance + "/frames/1/thumbnail", "image/jpeg" },
        { seriesPath(floats) + "/thumbnail", "image/jpeg" },
        { "/wado" + wadoUriQuery(floats), "image/jpeg" },
        { "/wado" + wadoUriQuery(floats) + "&frameNumber=1", "image/png" },
    };
    for (const auto &road : roads) {
        SCOPED_TRACE((road.path + " " + road.accept).toStdString());
        const Answer answer = get(road.path, road.accept);
        EXPECT_EQ(answer.status, 406);
        // Only the start is compared, because a charset may follow the type.
        EXPECT_TRUE(answer.header("content-type").startsWith("text/plain")) << qPrintable(answer.head);
        EXPECT_TRUE(answer.body.contains("cannot be drawn")) << answer.body.constData();
    }
    // The study's pictures: the CT's, the rest left out.
    const Answer study = get(studyPath(ct) + "/rendered", multipart("image/jpeg"));
    // 206 says that something was left out. A report beside an image leaves the status at 200, as
    // AReportShowsNoPicture checks.
    EXPECT_EQ(study.status, 206);
    EXPECT_EQ(picturesOf(study).size(), 1);
    // The same object as a file is no picture: as before.
    EXPECT_EQ(get("/wado" + wadoUriQuery(floats), "application/dicom").status, 200);
}

// An object without pixels is treated differently from one whose pixels cannot be drawn: it
// answers 404 or 400 with no body, not 406 with a text, and does not turn the study's answer into
// a partial one. The last step cuts the stored CT short, so whatever needs it readable has to come
// before that.
TEST_P(RenderedImagesTest, AReportShowsNoPicture)
{
    const QStringList files = reportFirstStudy();
    ASSERT_TRUE(store(files));
    const QString study = QStringLiteral("/studies/%1").arg(kStudy);

    // The study's thumbnail is its first object's: the renderer's status.
    const Answer thumbnail = get(study + "/thumbnail", "image/jpeg");
    // The thumbnail does not move on to the image in the second series.
    EXPECT_EQ(thumbnail.status, 404);
    EXPECT_TRUE(thumbnail.body.isEmpty());
    // Shows that the CT itself can be drawn, so the 404 above comes from the report being first.
    EXPECT_EQ(get(seriesPath(files[1]) + "/thumbnail", "image/jpeg").status, 200);

    // Rendered: the report adds nothing, alone it answers 404.
    const Answer rendered = get(study + "/rendered", "image/jpeg");
    EXPECT_EQ(rendered.status, 200);
    EXPECT_EQ(picturesOf(rendered).size(), 1);
    EXPECT_EQ(get(instancePath(files[0]) + "/rendered", "image/jpeg").status, 404);
    EXPECT_EQ(get(instancePath(files[0]) + "/frames/1/rendered", "image/jpeg").status, 404);
    // The frame thumbnail answers 400 where the rendered frame answers 404, the same split as for
    // a frame past the end.
    EXPECT_EQ(get(instancePath(files[0]) + "/frames/1/thumbnail", "image/jpeg").status, 400);

    // A stored file that cannot be read any more is left out.
    QFile::resize(storedFileOf("1.2.826.0.1.3680043.2.1125.78.5"), 200);
    // 200 bytes keep the 128-byte preamble and the "DICM" mark but cut off the data after them.
    // The report gives no picture and the CT can no longer be read, so nothing is left and the
    // study answers 404.
    EXPECT_EQ(get(study + "/rendered", "image/jpeg").status, 404);
    // Asked for by itself, the damaged object is a server error and is not passed over.
    EXPECT_EQ(get(instancePath(files[1]) + "/thumbnail", "image/jpeg").status, 500);
}

// A small PDF of even length (stored as it is, without padding).
QByteArray pdfDocument()
{
    QByteArray pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                     "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"
                     "trailer << /Root 1 0 R >>\n%%EOF\n";
    // DICOM values have an even length. A document of odd length would get a padding byte when
    // wrapped, and the body that comes back could differ from what this function returns. A
    // newline after %%EOF does not change the document.
    if (pdf.size() % 2)
        pdf.append('\n');
    return pdf;
}

// One query string with different additions covers the object itself, its conversion to another
// transfer syntax, pictures and the encapsulated PDF. The kind of answer follows from the Accept
// header unless a contentType or accept item in the query says otherwise.
TEST_P(RenderedImagesTest, WadoUri)
{
    const QString ct = sample("CT_small.dcm");
    const QString frames4 = multiframe();
    const QString pdfPath = dir.filePath("document.pdf");
    QFile pdfFile(pdfPath);
    ASSERT_TRUE(pdfFile.open(QIODevice::WriteOnly));
    pdfFile.write(pdfDocument());
    // pdf2dcm reads the file as a separate process, so the bytes have to be on disk before it
    // starts.
    pdfFile.close();
    const QString pdf = dir.filePath("document.dcm");
    const ProcessResult wrapped = runTool("pdf2dcm", { "--patient-name", "Doe^Jane", pdfPath, pdf });
    ASSERT_TRUE(wrapped.succeeded()) << qPrintable(wrapped.output);
    ASSERT_TRUE(store({ ct, frames4, pdf }));

    const QString query = wadoUriQuery(ct);
    for (const QString &path : { QStringLiteral("/"), QStringLiteral("/wado") }) {
        SCOPED_TRACE(path.toStdString());
        const Answer answer = get(path + query, "*/*");
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("content-type"), "application/dicom");
        // Compared inside EXPECT_TRUE so that a failure does not print two whole DICOM files. The
        // body must equal the stored file byte for byte.
        EXPECT_TRUE(answer.body == fileBytes(storedFileOf(uidOf(ct, DCM_SOPInstanceUID))));
    }
    // No Accept header: the object.
    const Answer bare = get("/wado" + query, "");
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(bare.header("content-type"), "application/dicom");
    // transferSyntax: the object converted to it.
    for (const char *syntax : { "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2" }) {
        // The first UID is JPEG Lossless and the second Implicit VR Little Endian, so one
        // conversion compresses and the other does not.
        const Answer converted = get("/wado" + query + "&transferSyntax=" + syntax, "*/*");
        ASSERT_EQ(converted.status, 200) << syntax;
        const QString copy = dir.filePath("converted.dcm");
        QFile out(copy);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(converted.body);
        out.close();
        // The status alone would not show a conversion; the file that came back has to name the
        // requested syntax and still be the same object.
        EXPECT_EQ(uidOf(copy, DCM_TransferSyntaxUID), QLatin1String(syntax));
        EXPECT_EQ(uidOf(copy, DCM_SOPInstanceUID), uidOf(ct, DCM_SOPInstanceUID));
    }
    EXPECT_EQ(get("/wado" + query + "&transferSyntax=1.2.3.4", "*/*").status, 406);

    // Pictures: size by rows and columns (or the viewport, rows first).
    const struct
    {
        // Some rows show input that is ignored and not refused. "rows=256" without columns leaves
        // the CT at 128 × 128, as does a region whose right edge, 0.2, lies left of its left edge,
        // 0.5. A window of -1 and -1 also still gives a picture.
        const char *name;
        QString query;
        QString accept;
        const char *format;
        // Rows are the height: "rows=256&columns=512" is 512 wide and 256 high. WADO-URI's
        // "viewport=256,512" is read the same way, in the opposite order to the viewport of the
        // thumbnail and rendered resources.
        int width;
        int height;
    } pictures[] = {
        { "contentType", query + "&contentType=image/jpeg&rows=256&columns=512", "*/*", "JPEG", 512, 256 },
        { "viewport", query + "&viewport=256,512", "image/jpeg", "JPEG", 512, 256 },
        { "rows alone", query + "&rows=256", "image/png", "PNG", 128, 128 },
        { "gif", query + "&columns=64&rows=64", "image/gif", "GIF", 64, 64 },
        { "inverted region ignored", query + "&region=0.5,0,0.2,1", "image/jpeg", "JPEG", 128, 128 },
        { "frame 1 of one", query + "&frameNumber=1", "image/jpeg", "JPEG", 128, 128 },
        { "no window", query + "&windowCenter=-1&windowWidth=-1", "image/jpeg", "JPEG", 128, 128 },
        { "last frame", wadoUriQuery(frames4) + "&frameNumber=4&rows=20&columns=30", "image/jpeg", "JPEG", 30, 20 },
    };
    for (const auto &picture : pictures) {
        SCOPED_TRACE(picture.name);
        const Answer answer = get("/wado" + picture.query, picture.accept);
        ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
        // The expected type is built from the format name: "JPEG" becomes "image/jpeg".
        EXPECT_EQ(answer.header("content-type"), QStringLiteral("image/") + QString(picture.format).toLower());
        const QJsonObject description = pictureOf(answer);
        EXPECT_EQ(description["format"].toString(), picture.format);
        expectSize(description, picture.width, picture.height);
    }
    const QJsonObject letterboxed = pictureOf(get("/wado" + query + "&rows=256&columns=512", "image/jpeg"));
    // The square CT takes 256 × 256 of the 512 × 256 picture, so 128 columns on each side are
    // black.
    EXPECT_LE(letterboxed["sides"].toInt(), 12);
    const QJsonObject middle = pictureOf(get("/wado" + query + "&region=0.25,0.25,0.75,0.75", "image/jpeg"));
    // From 0.25 to 0.75 of 128 columns is 32 to 96, that is 64 pixels, or 65 when both edges are
    // counted in.
    EXPECT_GE(middle["width"].toInt(), 64);
    EXPECT_LE(middle["width"].toInt(), 65);
    EXPECT_NE(shaOf("/wado" + wadoUriQuery(frames4) + "&frameNumber=2", "image/jpeg"),
              shaOf("/wado" + wadoUriQuery(frames4) + "&frameNumber=1", "image/jpeg"));
    EXPECT_NE(shaOf("/wado" + query + "&windowCenter=40&windowWidth=400", "image/jpeg"), shaOf("/wado" + query, "image/jpeg"));

    // The encapsulated PDF, also when the header asks for something else.
    for (const QString &item : { QStringLiteral("&accept=application/pdf"), QStringLiteral("&contentType=application/pdf") }) {
        // The header asks for application/dicom on purpose, so a PDF in the answer shows that the
        // query item goes before the header.
        const Answer document = get("/wado" + wadoUriQuery(pdf) + item, "application/dicom");
        ASSERT_EQ(document.status, 200);
        EXPECT_EQ(document.header("content-type"), "application/pdf");
        EXPECT_EQ(document.body, pdfDocument());
    }

    // Many rows cut or replace a piece of the valid query, so each is wrong in one point.
    // QString(query) makes a copy first, because replace() changes the string it is called on. A
    // window centre without a width, or a centre of 0, is refused here, whereas -1 for both was
    // accepted above.
    expectRefusals({
        { "a type it does not make", "/wado" + query, "text/html", 406 },
        { "no requestType", "/wado?" + query.mid(query.indexOf('&') + 1), "*/*", 400 },
        { "requestType in lower case", "/wado" + QString(query).replace("=WADO", "=wado"), "*/*", 400 },
        { "no objectUID", "/wado" + query.left(query.indexOf("&objectUID")), "*/*", 400 },
        { "window center alone", "/wado" + query + "&windowCenter=40", "image/jpeg", 400 },
        { "window center 0", "/wado" + query + "&windowCenter=0&windowWidth=400", "image/jpeg", 400 },
        { "frame beyond the last", "/wado" + query + "&frameNumber=2", "image/jpeg", 400 },
        { "picture too large", "/wado" + query + "&rows=5000&columns=5000", "image/jpeg", 400 },
        { "PDF of an image", "/wado" + query + "&accept=application/pdf", "*/*", 400 },
        { "picture of a PDF", "/wado" + wadoUriQuery(pdf), "image/jpeg", 400 },
        { "unknown object", "/wado" + QString(query).replace(uidOf(ct, DCM_SOPInstanceUID), "1.2.3"), "*/*", 404 },
        { "other series", "/" + QString(query).replace(uidOf(ct, DCM_SeriesInstanceUID), uidOf(frames4, DCM_SeriesInstanceUID)),
          "*/*", 404 },
        { "frame beyond the last of four", "/wado" + wadoUriQuery(frames4) + "&frameNumber=5", "image/jpeg", 400 },
        { "any other path", "/studies/1.2.3/unknown", "*/*", 400 },
    });
}

// The npm dicomweb-client: the rendered instance and chosen frames decode.
TEST_P(RenderedImagesTest, DicomWebClientRendersInstancesAndFrames)
{
    const QString frames4 = multiframe();
    ASSERT_TRUE(store({ frames4 }));
    const QString out = dir.filePath("client");
    ASSERT_TRUE(QDir().mkpath(out));
    // The script gets the server's address, the three UIDs, the frame list and a folder. It leaves
    // each picture as a file called name-index.bin, which is how the results come back to this
    // test.
    const ProcessResult result =
        runTool("node", { sourceDir() + "/tests/dicomweb/js/rendered.js", QStringLiteral("http://127.0.0.1:%1").arg(wadoPort),
                          uidOf(frames4, DCM_StudyInstanceUID), uidOf(frames4, DCM_SeriesInstanceUID),
                          uidOf(frames4, DCM_SOPInstanceUID), "2,4", out });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    const auto picturesIn = [&](const QString &name) {
        QList<QJsonObject> pictures;
        // Counts from 0 and stops at the first missing file, so the length of the list is the
        // number of pictures the client received.
        for (int index = 0; QFile::exists(QStringLiteral("%1/%2-%3.bin").arg(out, name).arg(index)); ++index)
            pictures.append(picturesOf(fileBytes(QStringLiteral("%1/%2-%3.bin").arg(out, name).arg(index))).value(0));
        return pictures;
    };
    // One image type accepted: the single picture of the first frame.
    const QList<QJsonObject> instance = picturesIn("instance");
    ASSERT_EQ(instance.size(), 1);
    EXPECT_EQ(instance.first()["format"].toString(), "JPEG");
    const QList<QJsonObject> frames = picturesIn("frames");
    // Fatal, since both entries are read by index below.
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames.first()["format"].toString(), "PNG");
    EXPECT_NE(frames[0].value("sha"), frames[1].value("sha"));
    // The list was "2,4", so the second picture is frame 4. It has to match what curl gets for
    // that frame, which checks that the client's parts come in the order of the list.
    EXPECT_EQ(frames[1].value("sha"), partOf(instancePath(frames4) + "/frames/4/rendered", "image/png").value("sha"));
}

// TEST_P bodies run only through this: each test runs once for each driver that
// TestDatabase::drivers() returns, and testNameOf supplies the suffix that tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Servers, RenderedImagesTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
