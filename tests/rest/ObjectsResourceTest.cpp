// The /v2 objects resource of the real binary on PostgreSQL and MariaDB:
// objects sent with storescu, then read back with curl as JSON, DICOM file,
// pictures, tags XML and PDF or video payload with byte ranges.
#include "tests/support/CurlAnswer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

using namespace TestSupport;

namespace {

// This interpreter needs pydicom and Pillow, which the inline scripts below import; the absolute
// path keeps PATH from picking another one.
const QString kPython = QStringLiteral("/usr/bin/python3");

using Answer = TestSupport::CurlAnswer;

// uidsOf fills this by position and the three members share one type, so reordering them compiles
// and silently swaps the UIDs.
struct Uids
{
    QString object;
    QString series;
    QString study;
};

// A file that cannot be opened and an empty file both give an empty array; callers that must tell
// them apart check a size or a status as well.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The SOP instance, series and study UIDs of a DICOM file.
Uids uidsOf(const QString &path)
{
    // +P restricts the dump to the named tag and -s to its first occurrence, so the output has at
    // most one line per tag for the pattern below.
    const ProcessResult dump = runTool(QStringLiteral("dcmdump"), { QStringLiteral("-s"), QStringLiteral("+P"),
                                                                     QStringLiteral("0008,0018"), QStringLiteral("+P"),
                                                                     QStringLiteral("0020,000e"), QStringLiteral("+P"),
                                                                     QStringLiteral("0020,000d"), path });
    // From a line such as "(0008,0018) UI [1.2.3]" this captures 1.2.3. A tag missing from the
    // output, or a failed dump, gives an empty string instead of an error.
    const auto value = [&dump](const char *tag) {
        return QRegularExpression(QStringLiteral("\\(%1\\) UI \\[([^\\]]*)\\]").arg(QLatin1String(tag)))
            .match(dump.output)
            .captured(1);
    };
    return { value("0008,0018"), value("0020,000e"), value("0020,000d") };
}

// Runs a server of its own for each test, on a database of the driver named by the parameter. A
// test calls makeFixtures, then startServer, which also logs in, then store, and reads the objects
// back through get. The order is fixed: store needs the files and the port, and requests need the
// port and the session.
class ObjectsResourceTest : public ::testing::TestWithParam<QString>
{
protected:
    // A fatal failure here keeps the test body from running, so tests can rely on a valid folder
    // and database.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(database->addStorageAndStorescu(storage));
        fixtures = dir.filePath(QStringLiteral("fixtures"));
    }

    void TearDown() override
    {
        // TearDown runs before the members are destroyed, so the server is stopped while its
        // database and its folder still exist.
        if (server.isRunning())
            server.terminate(30000);
    }

    void makeFixtures(bool large = false)
    {
        // The script path is joined at compile time from the source folder, so it does not depend
        // on the working directory. The script gets the output folder as its first argument.
        QStringList arguments{ QStringLiteral(PACS_SOURCE_DIR "/tests/rest/make_objects_fixtures.py"), fixtures };
        if (large)
            arguments << QStringLiteral("--large");
        const ProcessResult made = runTool(kPython, arguments, 300000);
        ASSERT_TRUE(made.succeeded()) << qPrintable(made.output);
    }

    // Ports are picked free but another test may take one first: then again.
    void startServer()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            // A failed attempt may leave the process running, for instance with the HTTP port open
            // but the store port taken. It has to end before the next start.
            if (server.isRunning())
                server.terminate(30000);
            // The configuration is made anew on each attempt and both ports are read back from it,
            // so the requests and storescu use the numbers the server was given.
            const QString ini = serverConfiguration(dir.path(), database->configurationSection());
            port = configuredNumber(ini, QStringLiteral("http_server/port"));
            storePort = configuredNumber(ini, QStringLiteral("store_service\\unsecure\\port"));
            // Both listeners must have reported before the test goes on, since login needs the
            // first and store the second. The port is part of the awaited text, and so are the two
            // spaces in "listen port  %1".
            if (server.startWithConfiguration(dir.path(), ini)
                && server.waitForOutput(QStringLiteral("HttpService: listening on port %1").arg(port), 10000)
                && server.waitForOutput(QStringLiteral("listen port  %1").arg(storePort), 10000)) {
                login();
                return;
            }
        }
        FAIL() << "the server never got ports of its own\n" << qPrintable(server.output());
    }

    // Sends the login through curl() while sid is still empty, then keeps the session for the
    // requests that follow.
    void login()
    {
        const Answer answer = curl(QStringLiteral("/v2/login?login=admin&password=admin"), { QStringLiteral("-X"), QStringLiteral("POST") });
        // The value ends at the first semicolon: "sid=abc; Path=/" gives abc. An answer without
        // the cookie leaves sid empty, which the assertion below reports with the head received.
        sid = QRegularExpression(QStringLiteral("sid=([^;]*)")).match(answer.header(QStringLiteral("set-cookie"))).captured(1);
        ASSERT_FALSE(sid.isEmpty()) << qPrintable(answer.head);
    }

    // Video files need the proposal option of their transfer syntax (-xm, -xn).
    void store(const QStringList &names, const QString &proposal = QStringLiteral("-R"))
    {
        // -R makes storescu propose just the presentation contexts its files need. The default
        // proposal repeats -R, which avoids passing an empty argument that storescu would take for
        // a value.
        QStringList arguments{ QStringLiteral("-R"), proposal, QStringLiteral("-aet"), QStringLiteral("STORESCU"),
                               QStringLiteral("-aec"), QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"),
                               QString::number(storePort) };
        for (const QString &name : names)
            arguments << fixture(name);
        const ProcessResult sent = runTool(QStringLiteral("storescu"), arguments, 300000);
        ASSERT_TRUE(sent.succeeded()) << qPrintable(sent.output);
    }

    // Just joins the path; whether the file exists is not checked.
    QString fixture(const QString &name) const { return fixtures + QLatin1Char('/') + name; }

    // curl with the session; extra arguments before the URL.
    Answer curl(const QString &path, const QStringList &extra = {})
    {
        // Both files are shared by successive calls, so body.bin holds the body of the latest
        // request. Tests that open it by path must do so before the next call.
        const QString headFile = dir.filePath(QStringLiteral("head.txt"));
        const QString bodyFile = dir.filePath(QStringLiteral("body.bin"));
        // Without the removal, a request that fails or writes no body could be read as the answer
        // before it.
        QFile::remove(headFile);
        QFile::remove(bodyFile);
        // The session cookie goes with every request, even with an empty sid at login. The extra
        // arguments come after it and the URL last.
        const ProcessResult result = runTool(
            QStringLiteral("curl"), QStringList{ QStringLiteral("-s"), QStringLiteral("-D"), headFile, QStringLiteral("-o"),
                                                 bodyFile, QStringLiteral("-H"), QStringLiteral("Cookie: sid=") + sid }
                                        + extra + QStringList{ url(path) });
        Answer answer;
        answer.head = QString::fromUtf8(fileBytes(headFile));
        answer.body = fileBytes(bodyFile);
        // The anchor takes the status line at the very start of the head. If curl got no answer
        // the head is empty and the status becomes 0, which matches none of the statuses the tests
        // expect.
        answer.status = QRegularExpression(QStringLiteral("^HTTP/1\\.\\d (\\d+)")).match(answer.head).captured(1).toInt();
        return answer;
    }

    Answer get(const QString &path, const QString &accept = {}, const QString &range = {})
    {
        QStringList extra;
        if (!accept.isEmpty())
            extra << QStringLiteral("-H") << QStringLiteral("Accept: ") + accept;
        if (!range.isEmpty())
            extra << QStringLiteral("-H") << QStringLiteral("Range: ") + range;
        return curl(path, extra);
    }

    // The path must bring its leading slash, because it follows the port directly.
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }

    // The stored file of an object: the one under the storage folder naming its UID.
    QString storedFile(const QString &uid) const
    {
        // Runs dcmdump on one file after another until a UID matches, so the cost grows with the
        // number of stored files. A file that no longer parses has no UID and cannot be found this
        // way.
        QDirIterator files(storage, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            if (uidsOf(path).object == uid)
                return path;
        }
        return {};
    }

    // With -c the first element of arguments becomes sys.argv[1] in the script.
    ProcessResult python(const QString &code, const QStringList &arguments)
    {
        return runTool(kPython, QStringList{ QStringLiteral("-c"), code } + arguments);
    }

    // Members are destroyed in reverse order, so the folder, declared first, is removed after the
    // server and the database objects are gone. Keep it first.
    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    ServerProcess server;
    QString storage;
    QString fixtures;
    // Empty until login has succeeded; curl() reads it at the time of each call.
    QString sid;
    // Both ports stay 0 until startServer has read them from a configuration.
    int port = 0;
    int storePort = 0;
};

// One URL serves several forms of an object and the Accept header picks between them: JSON without
// a preference, the stored file for application/dicom, and a rendered picture for the image types.
TEST_P(ObjectsResourceTest, ObjectAsJsonDicomFileAndPictures)
{
    makeFixtures();
    startServer();
    store({ QStringLiteral("CT_small.dcm"), QStringLiteral("MR_small.dcm") });
    for (const char *name : { "CT_small.dcm", "MR_small.dcm" }) {
        const Uids uids = uidsOf(fixture(QLatin1String(name)));
        const QString path = QStringLiteral("/v2/objects/") + uids.object;

        const Answer json = get(path);
        ASSERT_EQ(json.status, 200) << name;
        EXPECT_TRUE(json.header(QStringLiteral("content-type")).startsWith(QLatin1String("application/json")));
        EXPECT_EQ(QJsonDocument::fromJson(json.body).object().value(QStringLiteral("sopInstanceUid")).toString(),
                  uids.object);

        const Answer file = get(path, QStringLiteral("application/dicom"));
        ASSERT_EQ(file.status, 200) << name;
        EXPECT_EQ(file.header(QStringLiteral("content-type")), QStringLiteral("application/dicom"));
        EXPECT_EQ(file.header(QStringLiteral("content-disposition")),
                  QStringLiteral("attachment; filename=\"object_%1.dcm\"").arg(uids.object));
        // The reference is the file in the storage folder, not the fixture: an object sent over a
        // DICOM association need not be written back with the same bytes.
        const QString stored = storedFile(uids.object);
        ASSERT_FALSE(stored.isEmpty());
        // Comparing inside EXPECT_TRUE keeps a failure from printing the whole binary content.
        EXPECT_TRUE(file.body == fileBytes(stored)) << name;
        // This is the body file that curl() writes. Here it holds the DICOM answer; inside the
        // format loop below the same path holds the picture fetched last.
        const QString downloaded = dir.filePath(QStringLiteral("body.bin"));
        EXPECT_EQ(uidsOf(downloaded).object, uids.object);
        // pydicom reads the download as a second parser beside dcmdump.
        const ProcessResult read = python(QStringLiteral("import sys, pydicom; print(pydicom.dcmread(sys.argv[1]).SOPInstanceUID)"),
                                          { downloaded });
        EXPECT_EQ(read.output.trimmed(), uids.object);

        // curl -OJ names the file after the disposition.
        const QString saveFolder = dir.filePath(QStringLiteral("saved"));
        ASSERT_TRUE(QDir().mkpath(saveFolder));
        // curl() cannot be used here, because it passes -o with a fixed name while this check
        // needs curl to take the name from the header.
        const ProcessResult saved = runTool(QStringLiteral("curl"),
                                            { QStringLiteral("-s"), QStringLiteral("-O"), QStringLiteral("-J"),
                                              QStringLiteral("--output-dir"), saveFolder, QStringLiteral("-H"),
                                              QStringLiteral("Cookie: sid=") + sid, QStringLiteral("-H"),
                                              QStringLiteral("Accept: application/dicom"), url(path) });
        EXPECT_TRUE(saved.succeeded()) << qPrintable(saved.output);
        EXPECT_EQ(fileBytes(saveFolder + QStringLiteral("/object_%1.dcm").arg(uids.object)), fileBytes(stored));

        // Columns come before Rows to match Pillow, whose size is width, then height. The two
        // outputs can then be compared as text.
        const ProcessResult size = python(QStringLiteral("import sys, pydicom; d = pydicom.dcmread(sys.argv[1]); print(d.Columns, d.Rows)"),
                                          { fixture(QLatin1String(name)) });
        for (const char *format : { "png", "jpeg" }) {
            const Answer picture = get(path, QStringLiteral("image/") + QLatin1String(format));
            ASSERT_EQ(picture.status, 200) << name << format;
            const ProcessResult opened = python(
                QStringLiteral("import sys; from PIL import Image; i = Image.open(sys.argv[1]); print(i.format, *i.size)"),
                { downloaded });
            // Pillow reports the format in capitals, so an object of 20 columns and 10 rows must
            // print "PNG 20 10" and "JPEG 20 10".
            EXPECT_EQ(opened.output.trimmed(),
                      QString::fromLatin1(format).toUpper() + QLatin1Char(' ') + size.output.trimmed());
        }
    }
    // text/html is no form of an object, so the answer is 406 and its body lists the four types on
    // offer, one per line.
    const Answer refused = get(QStringLiteral("/v2/objects/") + uidsOf(fixture(QStringLiteral("CT_small.dcm"))).object,
                               QStringLiteral("text/html"));
    EXPECT_EQ(refused.status, 406);
    EXPECT_EQ(refused.body, QByteArray("application/json\napplication/dicom\nimage/jpeg\nimage/png"));
    // The empty entry sends no Accept header of its own. An unknown UID has to give 404 whichever
    // form is asked for.
    for (const char *accept : { "", "application/dicom", "image/png" })
        EXPECT_EQ(get(QStringLiteral("/v2/objects/1.2.3.4.5"), QLatin1String(accept)).status, 404) << accept;

    // A stored file emptied or gone holds no object: 500 as for a file that
    // cannot be opened, never 200 with an empty body.
    const QString ct = uidsOf(fixture(QStringLiteral("CT_small.dcm"))).object;
    // The path must be looked up before the file is emptied, since storedFile recognises a file by
    // the UID inside it.
    const QString ctFile = storedFile(ct);
    ASSERT_FALSE(ctFile.isEmpty());
    ASSERT_TRUE(QFile::resize(ctFile, 0));
    EXPECT_EQ(get(QStringLiteral("/v2/objects/") + ct, QStringLiteral("application/dicom")).status, 500);
    ASSERT_TRUE(QFile::remove(ctFile));
    EXPECT_EQ(get(QStringLiteral("/v2/objects/") + ct, QStringLiteral("application/dicom")).status, 500);
}

// The elements of two XML texts in order as (tag, vr, value bytes). dcm2xml
// quotes the bytes of a character set XML cannot declare as "&#N;": read
// back as those bytes, the values of both must be equal.
const char *const kCompareXml = R"PY(
import re, sys
def byte(match):
    number = int(match.group(1))
    return bytes([number]) if number < 256 else match.group(0)
def elements(path):
    data = open(path, 'rb').read()
    found = re.findall(rb'<element tag="([0-9a-f,]+)" vr="(\w+)"[^>]*>(.*?)</element>', data, re.S)
    assert found, path
    return [(tag, vr, re.sub(rb'&#(\d+);', byte, value)) for tag, vr, value in found]
a, b = elements(sys.argv[1]), elements(sys.argv[2])
print(len(a), len(b))
sys.exit(0 if a == b else 1)
)PY";

// Reads the tags of each object over the short and the long route and compares them with what
// dcm2xml makes of the same stored file. The charset in the content type must follow the object's
// own character set.
TEST_P(ObjectsResourceTest, TagsAsXmlWithTheCharsetOfTheObject)
{
    makeFixtures();
    startServer();
    store({ QStringLiteral("chrFren.dcm"), QStringLiteral("chrX1.dcm"), QStringLiteral("chrX2.dcm"),
            QStringLiteral("chrH32.dcm"), QStringLiteral("CT_small.dcm"), QStringLiteral("MR_small.dcm") });
    struct Case
    {
        const char *file;
        const char *contentType;
    };
    // chrX2 and chrH32 have a character set and still expect no charset parameter, so a missing
    // parameter does not mean that the object declares none.
    const Case cases[] = {
        { "chrFren.dcm", "application/dicom+xml; charset=ISO-8859-1" },
        { "chrX1.dcm", "application/dicom+xml; charset=UTF-8" },
        { "chrX2.dcm", "application/dicom+xml" }, // GB18030 names no charset
        { "chrH32.dcm", "application/dicom+xml" }, // several terms: none
        { "CT_small.dcm", "application/dicom+xml; charset=ISO-8859-1" },
        { "MR_small.dcm", "application/dicom+xml" }, // no Specific Character Set
    };
    for (const Case &c : cases) {
        const Uids uids = uidsOf(fixture(QLatin1String(c.file)));
        for (const QString &path : { QStringLiteral("/v2/objects/%1/tags").arg(uids.object),
                                     QStringLiteral("/v2/studies/%1/series/%2/objects/%3/tags")
                                         .arg(uids.study, uids.series, uids.object) }) {
            const Answer tags = get(path);
            ASSERT_EQ(tags.status, 200) << c.file;
            EXPECT_EQ(tags.header(QStringLiteral("content-type")), QLatin1String(c.contentType)) << c.file;
            const QString answerFile = dir.filePath(QStringLiteral("answer.xml"));
            QFile out(answerFile);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(tags.body);
            // Closing writes out buffered bytes before Python opens the file by its path.
            out.close();
            const QString referenceFile = dir.filePath(QStringLiteral("reference.xml"));
            ASSERT_TRUE(runTool(QStringLiteral("dcm2xml"), { storedFile(uids.object), referenceFile }).succeeded());
            // The script looks at the element entries alone, so differences in the XML declaration
            // or the surrounding markup do not count. Elements must agree in number, order, VR and
            // value.
            const ProcessResult compared = python(QLatin1String(kCompareXml), { answerFile, referenceFile });
            EXPECT_TRUE(compared.succeeded()) << c.file << qPrintable(compared.output);
        }
    }
    EXPECT_EQ(get(QStringLiteral("/v2/objects/1.2.3.4.5/tags")).status, 404);
}

// Asks for a payload of 1000 bytes with ranges inside, across and beyond its end, over both
// routes.
TEST_P(ObjectsResourceTest, PdfPayloadByRanges)
{
    makeFixtures();
    startServer();
    store({ QStringLiteral("pdf.dcm") });
    const QByteArray pdf = fileBytes(fixture(QStringLiteral("pdf.raw")));
    // The table below has this size written into its numbers, so a fixture of another length stops
    // the test here.
    ASSERT_EQ(pdf.size(), 1000);
    const Uids uids = uidsOf(fixture(QStringLiteral("pdf.dcm")));
    struct Case
    {
        const char *range;
        int status;
        const char *contentRange;
        int first; // of the bytes expected
        int count;
    };
    // An end past the payload is cut: 990-2000 gives the 10 bytes 990 to 999. A suffix counts from
    // the end, so -100 starts at 900, and -5000 covers everything but stays a 206. Position 1000
    // is one past the last byte, hence 416 with the size. A foreign unit, a reversed or an
    // unreadable range gives 416 without Content-Range. Without a range the status is 200, yet
    // Content-Range is still expected.
    const Case cases[] = {
        { "", 200, "bytes 0-999/1000", 0, 1000 },
        { "bytes=0-99", 206, "bytes 0-99/1000", 0, 100 },
        { "bytes=990-2000", 206, "bytes 990-999/1000", 990, 10 },
        { "bytes=500-", 206, "bytes 500-999/1000", 500, 500 },
        { "bytes=-100", 206, "bytes 900-999/1000", 900, 100 },
        { "bytes=-5000", 206, "bytes 0-999/1000", 0, 1000 },
        { "bytes=1000-1005", 416, "bytes */1000", 0, 0 },
        { "items=0-9", 416, "", 0, 0 },
        { "bytes=9-3", 416, "", 0, 0 },
        { "bytes=abc", 416, "", 0, 0 },
    };
    for (const QString &path : { QStringLiteral("/v2/objects/%1/payload").arg(uids.object),
                                 QStringLiteral("/v2/studies/%1/series/%2/objects/%3/payload")
                                     .arg(uids.study, uids.series, uids.object) }) {
        for (const Case &c : cases) {
            const Answer answer = get(path, {}, QLatin1String(c.range));
            EXPECT_EQ(answer.status, c.status) << c.range;
            EXPECT_EQ(answer.header(QStringLiteral("content-range")), QLatin1String(c.contentRange)) << c.range;
            if (c.status < 300) {
                EXPECT_EQ(answer.header(QStringLiteral("content-type")), QStringLiteral("application/pdf"));
                EXPECT_EQ(answer.header(QStringLiteral("accept-ranges")), QStringLiteral("bytes"));
                EXPECT_TRUE(answer.body == pdf.mid(c.first, c.count)) << c.range;
            } else {
                EXPECT_TRUE(answer.body.isEmpty()) << c.range;
            }
        }
    }
    const Answer refused = get(QStringLiteral("/v2/objects/%1/payload").arg(uids.object), QStringLiteral("text/html"));
    EXPECT_EQ(refused.status, 406);
    // The list names the payload types the resource knows, not just the one this object holds.
    EXPECT_EQ(refused.body, QByteArray("application/pdf\nvideo/mpeg2\nvideo/mp4"));
}

TEST_P(ObjectsResourceTest, VideoPayloadIsEveryFragmentJoined)
{
    makeFixtures();
    startServer();
    // The two videos go in separate associations because each needs the proposal option of its own
    // transfer syntax.
    store({ QStringLiteral("video100.dcm") }, QStringLiteral("-xm"));
    store({ QStringLiteral("video102.dcm") }, QStringLiteral("-xn"));
    store({ QStringLiteral("CT_small.dcm") });
    struct Video
    {
        const char *name;
        const char *contentType;
    };
    for (const Video &video : { Video{ "video100", "video/mpeg2" }, Video{ "video102", "video/mp4" } }) {
        const QByteArray payload = fileBytes(fixture(QLatin1String(video.name) + QStringLiteral(".payload")));
        ASSERT_EQ(payload.size(), 10000);
        const Uids uids = uidsOf(fixture(QLatin1String(video.name) + QStringLiteral(".dcm")));
        const QString path = QStringLiteral("/v2/objects/%1/payload").arg(uids.object);
        const Answer whole = get(path);
        ASSERT_EQ(whole.status, 200) << video.name;
        EXPECT_EQ(whole.header(QStringLiteral("content-type")), QLatin1String(video.contentType));
        EXPECT_EQ(whole.header(QStringLiteral("content-range")), QStringLiteral("bytes 0-9999/10000"));
        EXPECT_TRUE(whole.body == payload) << video.name;
        // Fragments hold 3000, 5002 and 1998 bytes: windows across their borders.
        const std::pair<int, int> windows[] = { { 2990, 3009 }, { 7990, 8010 }, { 2999, 8002 }, { 0, 2999 }, { 9990, 9999 } };
        // The borders lie at 3000 and 3000 + 5002 = 8002. Window 2999-8002 takes the last byte of
        // the first fragment, the whole second and the first byte of the third, 5004 bytes in
        // total; 0-2999 is exactly the first fragment.
        for (const auto &window : windows) {
            const Answer part = get(path, {}, QStringLiteral("bytes=%1-%2").arg(window.first).arg(window.second));
            EXPECT_EQ(part.status, 206);
            EXPECT_EQ(part.header(QStringLiteral("content-range")),
                      QStringLiteral("bytes %1-%2/10000").arg(window.first).arg(window.second));
            // Both ends of a range are inclusive, hence the + 1: 2990-3009 is 20 bytes.
            EXPECT_TRUE(part.body == payload.mid(window.first, window.second - window.first + 1))
                << video.name << window.first;
        }
    }
    const Uids ct = uidsOf(fixture(QStringLiteral("CT_small.dcm")));
    // An object that exists but holds neither document nor video answers 204, unlike an unknown
    // UID, which gives 404.
    EXPECT_EQ(get(QStringLiteral("/v2/objects/%1/payload").arg(ct.object)).status, 204);

    // The long form finds an object only in its own series and study.
    const Uids first = uidsOf(fixture(QStringLiteral("video100.dcm")));
    const Uids other = uidsOf(fixture(QStringLiteral("video102.dcm")));
    for (const char *route : { "", "/tags", "/payload" }) {
        const QString own = QStringLiteral("/v2/studies/%1/series/%2/objects/%3%4")
                                .arg(first.study, first.series, first.object, QLatin1String(route));
        // The object UID is a stored one and only the study and series belong to the other video,
        // so a lookup by object UID alone would wrongly answer 200.
        const QString foreign = QStringLiteral("/v2/studies/%1/series/%2/objects/%3%4")
                                    .arg(other.study, other.series, first.object, QLatin1String(route));
        EXPECT_EQ(get(own).status, 200) << route;
        EXPECT_EQ(get(foreign).status, 404) << route;
        // The plain route also serves the DICOM file, so that form is checked for the foreign path
        // too.
        if (QLatin1String(route).isEmpty()) {
            EXPECT_EQ(get(foreign, QStringLiteral("application/dicom")).status, 404);
        }
    }
}

// Reads the resident memory from Linux's /proc. A process that has gone gives 0, which cannot
// raise a peak and which the caller's check of the starting value rejects.
qint64 residentKiB(qint64 pid)
{
    const QByteArray status = fileBytes(QStringLiteral("/proc/%1/status").arg(pid));
    return QRegularExpression(QStringLiteral("VmRSS:\\s*(\\d+) kB")).match(QString::fromLatin1(status)).captured(1).toLongLong();
}

// Sixteen clients each fetch 1 MiB of a video at the same time while the server's resident memory
// is sampled; its growth shows whether more than the windows is held.
TEST_P(ObjectsResourceTest, ParallelRangesOfALargeVideoReadOnlyTheirWindows)
{
    makeFixtures(true);
    startServer();
    store({ QStringLiteral("large.dcm") }, QStringLiteral("-xn"));
    const Uids uids = uidsOf(fixture(QStringLiteral("large.dcm")));
    const QString path = QStringLiteral("/v2/objects/%1/payload").arg(uids.object);
    ASSERT_EQ(get(path, {}, QStringLiteral("bytes=0-0")).status, 206); // warm up
    // Taken after the first payload request, so memory that request made the server keep is part
    // of the baseline.
    const qint64 before = residentKiB(server.processId());
    ASSERT_GT(before, 0);
    constexpr qint64 kMiB = 1024 * 1024;
    constexpr int kRequests = 16;
    std::vector<std::unique_ptr<QProcess>> clients;
    for (int i = 0; i < kRequests; ++i) {
        // The odd offset keeps the windows off MiB borders. Client 1 asks for bytes 16789561 to
        // 17838136; client 15 starts beyond 240 MiB, so the fixture must be longer than 241 MiB.
        const qint64 first = i * 16 * kMiB + 12345; // spread over all three fragments
        // Each client writes to a file of its own, because the body file of curl() would be
        // overwritten. The status goes to standard output, where finishTool's result carries it.
        clients.push_back(startTool(QStringLiteral("curl"),
                                    { QStringLiteral("-s"), QStringLiteral("-o"), dir.filePath(QStringLiteral("part%1").arg(i)),
                                      QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("-H"),
                                      QStringLiteral("Cookie: sid=") + sid, QStringLiteral("-H"),
                                      QStringLiteral("Range: bytes=%1-%2").arg(first).arg(first + kMiB - 1), url(path) }));
    }
    qint64 peak = before;
    // Sampled until every client has ended (the process objects learn of it
    // from the events the wait processes).
    EXPECT_TRUE(waitUntil(
        [&] {
            peak = qMax(peak, residentKiB(server.processId()));
            return std::all_of(clients.cbegin(), clients.cend(),
                               [](const auto &client) { return client->state() == QProcess::NotRunning; });
        },
        120000, 5));
    for (int i = 0; i < kRequests; ++i) {
        const ProcessResult result = finishTool(*clients[size_t(i)], 60000);
        EXPECT_EQ(result.output.trimmed(), QStringLiteral("206")) << i;
        EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("part%1").arg(i))).size(), kMiB) << i;
    }
    // The limit is 96 MiB in KiB. The windows add up to 16 MiB, which leaves room for buffers,
    // while one full copy of a payload of over 240 MiB would exceed it.
    EXPECT_LT(peak - before, 96 * 1024) << "resident KiB before " << before << ", peak " << peak;
}

// Runs each test above once for every driver that TestDatabase lists.
INSTANTIATE_TEST_SUITE_P(Servers, ObjectsResourceTest, ::testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

} // namespace
