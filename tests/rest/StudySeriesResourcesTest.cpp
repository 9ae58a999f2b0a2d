// The /v2 studies and series resources of an administration service and a
// Store service in this process, on PostgreSQL and MariaDB, driven by curl
// and storescu, the results read from the index and the storage folder.
#include "database/DicomObjectsDAO.h"
#include "rest/HttpService.h"
#include "tests/retrieve/RetrieveServerFixture.h"
#include "tests/support/CurlAnswer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QThreadPool>

#include <dcmtk/dcmdata/dcxfer.h>

#include <functional>

using namespace RetrieveTest;

namespace {

// Tests the studies and series resources from the client's side: listing, ordering, thumbnails,
// zip download, deletion and moves to another peer. Objects are generated on disk, sent to the
// server over DICOM, then asked for through curl, and the answers are compared with the index rows
// and the stored files. The HTTP service runs on the test's own thread, so the curl helper must
// keep the event loop turning while it waits. Later tests let deletions or a stop of the service
// meet a transfer under way.
struct Answer : TestSupport::CurlAnswer
{
    // A body that is not JSON parses to a null document, which gives an empty array or object. A
    // failed request thus shows up as missing records, not as a crash.
    QJsonArray array() const { return QJsonDocument::fromJson(body).array(); }
    QJsonObject object() const { return QJsonDocument::fromJson(body).object(); }
};

// Adds a logged-in HTTP service to the server of the base fixture. SetUp obtains the session id
// that curl then sends with each request, and expectRowsMatchFiles is the common check after
// anything that deletes.
class StudySeriesResourcesTest : public RetrieveServerTest
{
protected:
    void SetUp() override
    {
        RetrieveServerTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before going on.
        if (HasFatalFailure())
            return;
        // The login and password must match those in the login request below. They are set before
        // the service is created.
        applySettings({ { "web_admin/login", "ADMIN" },
                        { "web_admin/password", "admin" },
                        { "web_admin/session_timeout", "600" },
                        { "http_server/port", "0" } });
        http = std::make_unique<HttpService>();
        httpPort = TestSupport::freePort();
        ASSERT_TRUE(http->start(httpPort));
        const Answer login = curl(QStringLiteral("POST"), QStringLiteral("/v2/login?login=ADMIN&password=admin"));
        // Takes the cookie's value up to the first semicolon, leaving out its attributes. The
        // login request itself went out with an empty sid.
        sid = QRegularExpression(QStringLiteral("sid=([^;]*)")).match(login.header(QStringLiteral("set-cookie"))).captured(1);
        ASSERT_FALSE(sid.isEmpty()) << qPrintable(login.head);
    }

    void TearDown() override
    {
        // File removals may still be running on the pool. They must end before the service, and
        // then the base fixture, are taken down.
        QThreadPool::globalInstance()->waitForDone();
        if (http)
            http->stop();
        // The service must be gone before the base TearDown. The pointer is null when SetUp
        // returned early, hence the test above.
        http.reset();
        RetrieveServerTest::TearDown();
    }

    // whileWaiting runs on this thread between the turns of its event loop
    // until curl ends.
    Answer curl(const QString &method, const QString &path, const QStringList &extra = {},
                const std::function<void()> &whileWaiting = {})
    {
        const QString headFile = dir.filePath(QStringLiteral("head.txt"));
        const QString bodyFile = dir.filePath(QStringLiteral("body.bin"));
        // Each call writes to the same two files. Removing them first keeps the answer of an
        // earlier request from being read when curl writes nothing.
        QFile::remove(headFile);
        QFile::remove(bodyFile);
        QStringList arguments{ QStringLiteral("-s"), QStringLiteral("-X"), method, QStringLiteral("-D"), headFile,
                               QStringLiteral("-o"), bodyFile, QStringLiteral("-H"), QStringLiteral("Cookie: sid=") + sid };
        arguments << extra << QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort).arg(path);
        // The service accepts connections on this thread's event loop.
        auto process = TestSupport::startTool(QStringLiteral("curl"), arguments);
        QElapsedTimer timer;
        timer.start();
        // A plain blocking wait would starve the service, which needs this thread's event loop to
        // answer. Each turn handles events for up to 10 ms and then waits up to 5 ms for curl,
        // with 120 s as the limit for the whole request.
        while (process->state() != QProcess::NotRunning && timer.elapsed() < 120000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (whileWaiting)
                whileWaiting();
            process->waitForFinished(5);
        }
        TestSupport::finishTool(*process, 1000);
        Answer answer;
        QFile head(headFile);
        if (head.open(QIODevice::ReadOnly))
            answer.head = QString::fromUtf8(head.readAll());
        QFile body(bodyFile);
        if (body.open(QIODevice::ReadOnly))
            answer.body = body.readAll();
        // Stays 0 when there is no head, for instance because the connection failed, so that every
        // comparison with a real status fails.
        answer.status = QRegularExpression(QStringLiteral("^HTTP/1\\.\\d (\\d+)")).match(answer.head).captured(1).toInt();
        return answer;
    }

    // A generated study, optionally changed by dcmodify (-m tag=value items).
    QList<SampleObject> study(const QString &name, const QString &root, int series, int objects,
                              const QStringList &changes = {})
    {
        // The returned list describes the objects as first written. Changes made by dcmodify below
        // are in the files only.
        const QList<SampleObject> written
            = writeStudy(dir.filePath(name), root, series, objects, EXS_LittleEndianExplicit);
        if (!changes.isEmpty()) {
            // With -nb dcmodify leaves no backup copies beside the changed files.
            QStringList arguments{ QStringLiteral("-nb") };
            for (const QString &change : changes)
                arguments << QStringLiteral("-m") << change;
            for (const SampleObject &object : written)
                arguments << object.path;
            EXPECT_TRUE(runTool(QStringLiteral("dcmodify"), arguments).succeeded());
        }
        return written;
    }

    QStringList storedPaths(const QString &studyUid)
    {
        QStringList paths;
        EXPECT_TRUE(DicomObjectsDAO::selectPathsByStudyUid(studyUid, &paths));
        return paths;
    }

    // Every object row has its file and every stored file has its row.
    void expectRowsMatchFiles()
    {
        // A deletion is answered before its files are gone, so the jobs on the pool have to end
        // before the folder is compared.
        QThreadPool::globalInstance()->waitForDone();
        // Takes the first device row, so the check presumes that the test uses a single storage
        // device.
        const int deviceId = database->scalar(QStringLiteral("SELECT ID FROM DICOM_STORAGE_DEVICES")).toInt();
        QStringList paths;
        ASSERT_TRUE(DicomObjectsDAO::selectPathsByStorage(deviceId, &paths));
        QSet<QString> rowPaths;
        for (const QString &path : qAsConst(paths))
            rowPaths.insert(QFileInfo(path).absoluteFilePath());
        QSet<QString> files;
        for (const QString &file : filesUnder(storageFolder()))
            files.insert(QFileInfo(file).absoluteFilePath());
        // Comparing whole sets catches both faults at once: a row without a file is only in the
        // first set, an orphaned file only in the second.
        EXPECT_EQ(rowPaths, files);
        // A row that names another device would be missing from paths but is counted here.
        EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), paths.size());
    }

    std::unique_ptr<HttpService> http;
    int httpPort = 0;
    QString sid;
};

// Keeps the order of the records, which the sorting tests rely on. A record without a uid gives an
// empty string, so the length still matches.
QStringList uidsOf(const QJsonArray &records)
{
    QStringList uids;
    for (const QJsonValue &record : records)
        uids.append(record.toObject().value(QStringLiteral("uid")).toString());
    return uids;
}

// A root is itself the study UID. Its series are the root followed by .1, .2 and so on.
const QString kRootA = QStringLiteral("1.2.826.0.1.3680043.9.7781.1");
const QString kRootB = QStringLiteral("1.2.826.0.1.3680043.9.7781.2");

// Two studies that differ in patient, date and modality are enough for each filter to pick one and
// for each sort to have a visible direction.
TEST_P(StudySeriesResourcesTest, ListsStudiesWithFiltersSortingAndPages)
{
    const QList<SampleObject> a = study(QStringLiteral("a"), kRootA, 2, 2);
    // The patient id holds & and =, which would split the query if they were not percent-encoded.
    // It is asked for as B%26%3D1.
    const QList<SampleObject> b = study(QStringLiteral("b"), kRootB, 1, 1,
                                        { QStringLiteral("PatientName=Doe John"), QStringLiteral("StudyDate=20230101"),
                                          QStringLiteral("Modality=MR"), QStringLiteral("PatientID=B&=1") });
    ASSERT_TRUE(archive(a));
    ASSERT_TRUE(archive(b));
    const QString uidA = a.first().studyUid;
    const QString uidB = b.first().studyUid;
    struct Case
    {
        const char *query;
        QStringList expected; // in order when the query sorts
        bool ordered;
    };
    // The rows fix how queries are read. An empty filter is ignored, a bar separates alternatives,
    // and sort keys ignore case. The bounds of after and before are inclusive: with both at
    // 20230101 the study of that day is found, and they win over a study-date given beside them.
    const QList<Case> cases{
        { "", { uidA, uidB }, false },
        { "?patient-name=Doe+John", { uidB }, true },
        { "?patient-id=B%26%3D1", { uidB }, true },
        { "?patient-id=", { uidA, uidB }, false },
        { "?modality=CT|MR", { uidA, uidB }, false },
        { "?modality=MR", { uidB }, true },
        { "?study-date-after=20240101", { uidA }, true },
        { "?study-date-before=20231231", { uidB }, true },
        { "?study-date-after=20230101&study-date-before=20230101&study-date=20240315", { uidB }, true },
        { "?sort-by-asc=date", { uidB, uidA }, true },
        { "?sort-by-desc=date", { uidA, uidB }, true },
        { "?sort-by-asc=PATIENTNAME", { uidB, uidA }, true },
        { "?sort-by-desc=patientName", { uidA, uidB }, true },
        { "?sort-by-asc=modality", { uidA, uidB }, true },
        { "?sort-by-desc=modality", { uidB, uidA }, true },
        { "?study-date=20230101-", { uidA, uidB }, false },
        { "?study-date=-20231231", { uidB }, true },
        { "?study-date=20230101-20231231", { uidB }, true },
    };
    for (const Case &c : cases) {
        const Answer answer = curl(QStringLiteral("GET"), QStringLiteral("/v2/studies") + QLatin1String(c.query));
        EXPECT_EQ(answer.status, 200) << c.query;
        QStringList uids = uidsOf(answer.array());
        QStringList expected = c.expected;
        // Without a sort key the order of the rows is not promised, so both lists are sorted
        // before they are compared.
        if (!c.ordered) {
            uids.sort();
            expected.sort();
        }
        EXPECT_EQ(uids, expected) << c.query;
        EXPECT_EQ(answer.header(QStringLiteral("content-range")), QStringLiteral("items */%1").arg(expected.size()))
            << c.query;
    }
    // Filters that cannot make a search are the client's error, on both databases.
    for (const char *query : { "?study-date=2023", "?study-date=20231301", "?study-date=20230230",
                               "?study-date=abc-20230101", "?study-date=-", "?patient-dob=1990-01-01",
                               "?study-date-after=yesterday", "?study-date-before=20231232", "?modality=%5C",
                               "?modality=CT%5C", "?modality=|", "?modality=CT||MR" }) {
        // Among the dates are a thirteenth month, 30 February and a 32nd day, so the shape of
        // eight digits is not enough. %5C is a backslash, and the last two modality filters
        // contain an empty alternative.
        const Answer refused = curl(QStringLiteral("GET"), QStringLiteral("/v2/studies") + QLatin1String(query));
        EXPECT_EQ(refused.status, 400) << query << ' ' << qPrintable(refused.body);
    }

    // Positions count from 0 and both ends are included. By ascending date the order is B, A, so
    // items 1-1 is the second study, A, out of 2.
    const Answer page = curl(QStringLiteral("GET"), QStringLiteral("/v2/studies?sort-by-asc=date"),
                             { QStringLiteral("-H"), QStringLiteral("Range: items=1-1") });
    EXPECT_EQ(page.status, 206);
    EXPECT_EQ(uidsOf(page.array()), QStringList{ uidA });
    EXPECT_EQ(page.header(QStringLiteral("content-range")), QStringLiteral("items 1-1/2"));
    // The range unit here is items. A range in bytes cannot be met and gets 416 instead of being
    // ignored.
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/v2/studies"), { QStringLiteral("-H"), QStringLiteral("Range: bytes=0-1") })
                  .status,
              416);

    const QJsonObject one = curl(QStringLiteral("GET"), QStringLiteral("/v2/studies/") + uidA).object();
    EXPECT_EQ(one.value(QStringLiteral("seriesCount")).toInt(), 2);
    // Two series of two objects each.
    EXPECT_EQ(one.value(QStringLiteral("objectsCount")).toInt(), 4);
    EXPECT_EQ(one.value(QStringLiteral("patient")).toObject().value(QStringLiteral("name")).toString(),
              QStringLiteral("Retrieve^Test"));
}

// Follows one study down through its series, objects and thumbnail, then asks for the same series
// under the wrong study.
TEST_P(StudySeriesResourcesTest, ShowsSeriesWithStatusAndObjectsInOrder)
{
    const QList<SampleObject> a = study(QStringLiteral("a"), kRootA, 2, 3);
    const QList<SampleObject> b = study(QStringLiteral("b"), kRootB, 1, 1);
    ASSERT_TRUE(archive(a));
    ASSERT_TRUE(archive(b));
    const QString uidA = a.first().studyUid;
    const Answer series = curl(QStringLiteral("GET"), QStringLiteral("/v2/studies/%1/series").arg(uidA));
    EXPECT_EQ(series.status, 200);
    EXPECT_EQ(series.header(QStringLiteral("content-range")), QStringLiteral("items */2"));
    // Has to be fatal, since the next line takes the first element.
    ASSERT_EQ(series.array().size(), 2);
    const QJsonObject first = series.array().at(0).toObject();
    EXPECT_TRUE(first.value(QStringLiteral("status")).isObject());
    EXPECT_EQ(first.value(QStringLiteral("objectsCount")).toInt(), 3);

    const QString seriesUid = a.first().seriesUid;
    // A series can be reached directly or below its study, and both paths must lead to the same
    // record.
    for (const QString &path : { QStringLiteral("/v2/series/%1").arg(seriesUid),
                                 QStringLiteral("/v2/studies/%1/series/%2").arg(uidA, seriesUid) }) {
        const Answer answer = curl(QStringLiteral("GET"), path);
        EXPECT_EQ(answer.status, 200) << qPrintable(path);
        EXPECT_EQ(answer.object().value(QStringLiteral("uid")).toString(), seriesUid);
    }
    const Answer objects = curl(QStringLiteral("GET"), QStringLiteral("/v2/series/%1/objects").arg(seriesUid));
    EXPECT_EQ(objects.header(QStringLiteral("content-range")), QStringLiteral("items */3"));
    QList<int> numbers;
    for (const QJsonValue &object : objects.array())
        numbers.append(object.toObject().value(QStringLiteral("number")).toInt());
    EXPECT_EQ(numbers.size(), 3);
    // is_sorted accepts equal neighbours, so this demands only that the numbers never fall.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));

    // The thumbnail: the first object on a 150 x 150 black JPEG, under both paths.
    for (const QString &path : { QStringLiteral("/v2/series/%1/thumbnail").arg(seriesUid),
                                 QStringLiteral("/v2/studies/%1/series/%2/thumbnail").arg(uidA, seriesUid) }) {
        const Answer thumbnail = curl(QStringLiteral("GET"), path);
        EXPECT_EQ(thumbnail.status, 200) << qPrintable(path);
        EXPECT_EQ(thumbnail.header(QStringLiteral("content-type")), QStringLiteral("image/jpeg; charset=UTF-8"));
        // Data that cannot be decoded gives a null picture of size 0 x 0, so the size check also
        // proves that the body is a JPEG.
        const QImage picture = QImage::fromData(thumbnail.body, "JPEG");
        EXPECT_EQ(picture.size(), QSize(150, 150)) << qPrintable(path);
    }

    // A series named under a study it does not belong to is not found, and
    // a DELETE there removes nothing.
    const QString wrong = QStringLiteral("/v2/studies/%1/series/%2").arg(b.first().studyUid, seriesUid);
    EXPECT_EQ(curl(QStringLiteral("GET"), wrong).status, 404);
    EXPECT_EQ(curl(QStringLiteral("GET"), wrong + QStringLiteral("/objects")).status, 404);
    EXPECT_EQ(curl(QStringLiteral("GET"), wrong + QStringLiteral("/thumbnail")).status, 404);
    EXPECT_EQ(curl(QStringLiteral("DELETE"), wrong).status, 404);
    EXPECT_EQ(curl(QStringLiteral("POST"), wrong + QStringLiteral("/move?aetitle-id=1")).status, 404);
    // Still all 7 rows, 2 x 3 of study A and 1 of B, so the refused DELETE removed nothing.
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), 7);
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/v2/series/1.2.3.999")).status, 404);
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/v2/studies/1.2.3.999")).status, 404);
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/v2/studies/1.2.3.999/series")).status, 404);
}

// Instance and series numbers are numbers: 2 before 10, whatever order
// their texts or the rows have; single-frame images count one frame each.
TEST_P(StudySeriesResourcesTest, ObjectsAndSeriesComeInNumberOrder)
{
    const QList<SampleObject> objects = study(QStringLiteral("slices"), kRootA, 2, 12);
    ASSERT_EQ(objects.size(), 24);
    // The first series gets the number 10, the second 2.
    for (const SampleObject &object : objects) {
        // The series ending in .1 gets 10 and the one ending in .2 gets 2. Order by UID, by text
        // or by number then no longer agree: only a numeric sort puts .2 first.
        const QString number = object.seriesUid.endsWith(QLatin1String(".1")) ? QStringLiteral("10") : QStringLiteral("2");
        ASSERT_TRUE(runTool(QStringLiteral("dcmodify"), { QStringLiteral("-nb"), QStringLiteral("-m"),
                                                          QStringLiteral("SeriesNumber=") + number, object.path })
                        .succeeded());
    }
    ASSERT_TRUE(archive(objects));

    const Answer series = curl(QStringLiteral("GET"), QStringLiteral("/v2/studies/%1/series").arg(kRootA));
    ASSERT_EQ(series.array().size(), 2);
    EXPECT_EQ(uidsOf(series.array()), (QStringList { kRootA + QStringLiteral(".2"), kRootA + QStringLiteral(".1") }));
    for (const QJsonValue &one : series.array())
        EXPECT_EQ(one.toObject().value(QStringLiteral("framesCount")).toInt(), 12);

    // The first series holds the instance numbers 1 to 12.
    const Answer list = curl(QStringLiteral("GET"), QStringLiteral("/v2/series/%1/objects").arg(kRootA + QStringLiteral(".1")));
    QList<int> numbers;
    for (const QJsonValue &object : list.array())
        numbers.append(object.toObject().value(QStringLiteral("number")).toInt());
    QList<int> expected;
    for (int number = 1; number <= 12; ++number)
        expected.append(number);
    // Sorted as text the list would begin 1, 10, 11, 12, 2, so equality with 1 to 12 proves a
    // numeric order.
    EXPECT_EQ(numbers, expected);
}

// The archive is judged by outside tools, unzip for its integrity and Python for its contents,
// against the files in the storage folder.
TEST_P(StudySeriesResourcesTest, DownloadsStudiesAndSeriesAsZip)
{
    const QList<SampleObject> a = study(QStringLiteral("a"), kRootA, 2, 3);
    ASSERT_TRUE(archive(a));
    const QString uidA = a.first().studyUid;
    // The Accept header alone makes the difference: the same path without it answers with JSON.
    const QStringList zipAccept{ QStringLiteral("-H"), QStringLiteral("Accept: application/zip") };
    // The script takes the archive and then the stored files as arguments. Entry names must be the
    // bare file names, with none missing, extra or doubled, as sorted lists are compared and not
    // sets. Each entry must equal its file byte for byte.
    const QString script = QStringLiteral(
        "import sys, os, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nfiles = sys.argv[2:]\n"
        "assert sorted(z.namelist()) == sorted(os.path.basename(f) for f in files), z.namelist()\n"
        "for f in files:\n    assert z.read(os.path.basename(f)) == open(f, 'rb').read(), f\n");
    struct Case
    {
        QString path;
        QString fileName;
        QStringList stored;
    };
    QStringList seriesPaths;
    ASSERT_TRUE(DicomObjectsDAO::selectPathsBySeriesUid(a.first().seriesUid, &seriesPaths));
    const QList<Case> cases{
        { QStringLiteral("/v2/studies/") + uidA, QStringLiteral("study_%1.zip").arg(uidA), storedPaths(uidA) },
        { QStringLiteral("/v2/studies/%1/series/%2").arg(uidA, a.first().seriesUid),
          QStringLiteral("series_%1.zip").arg(a.first().seriesUid), seriesPaths },
    };
    for (const Case &c : cases) {
        const Answer answer = curl(QStringLiteral("GET"), c.path, zipAccept);
        EXPECT_EQ(answer.status, 200) << qPrintable(c.path);
        EXPECT_EQ(answer.header(QStringLiteral("content-type")), QStringLiteral("application/zip"));
        EXPECT_EQ(answer.header(QStringLiteral("content-disposition")),
                  QStringLiteral("attachment; filename=\"%1\"").arg(c.fileName));
        EXPECT_EQ(answer.header(QStringLiteral("transfer-encoding")), QStringLiteral("chunked"));
        const QString zipPath = dir.filePath(QStringLiteral("download.zip"));
        // QFile::copy does not overwrite, so the archive of the previous case has to go first.
        // Without this the second case would check the first one's archive again.
        QFile::remove(zipPath);
        QFile::copy(dir.filePath(QStringLiteral("body.bin")), zipPath);
        EXPECT_TRUE(runTool(QStringLiteral("unzip"), { QStringLiteral("-tqq"), zipPath }).succeeded());
        const auto check = runTool(QStringLiteral("python3"), QStringList{ QStringLiteral("-c"), script, zipPath } + c.stored);
        EXPECT_TRUE(check.succeeded()) << qPrintable(check.output);
    }

    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/v2/studies/1.2.3.999"), zipAccept).status, 404);
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/v2/series/1.2.3.999"), zipAccept).status, 404);
    for (const QString &path : { QStringLiteral("/v2/studies/") + uidA, QStringLiteral("/v2/series/") + a.first().seriesUid }) {
        // A type that cannot be produced is refused, and the body lists the types that can be, one
        // on each line.
        const Answer refused = curl(QStringLiteral("GET"), path, { QStringLiteral("-H"), QStringLiteral("Accept: text/html") });
        EXPECT_EQ(refused.status, 406);
        EXPECT_EQ(refused.body, "application/json\napplication/zip");
    }

    // A stored file gone from disk: 500 naming it, and no archive.
    const QString gone = storedPaths(uidA).first();
    ASSERT_TRUE(QFile::remove(gone));
    // The status line goes out before any chunk of the body. A 500 is possible only if the missing
    // file is noticed before the archive is begun.
    const Answer broken = curl(QStringLiteral("GET"), QStringLiteral("/v2/studies/") + uidA, zipAccept);
    EXPECT_EQ(broken.status, 500);
    EXPECT_TRUE(broken.body.contains(QFileInfo(gone).fileName().toUtf8())) << broken.body.constData();
    // A zip file begins with the letters PK, so this shows that no part of an archive was sent.
    EXPECT_FALSE(broken.body.startsWith("PK"));
}

// Deletes series by series, then a whole study, and checks after each stage that the other study
// is untouched.
TEST_P(StudySeriesResourcesTest, DeletesLeaveNoRowAndNoFile)
{
    const QList<SampleObject> a = study(QStringLiteral("a"), kRootA, 2, 2);
    const QList<SampleObject> b = study(QStringLiteral("b"), kRootB, 1, 2);
    ASSERT_TRUE(archive(a));
    ASSERT_TRUE(archive(b));
    // Read before anything is deleted, so that the later check uses the paths as they were and not
    // what the index says by then.
    const QStringList filesOfB = storedPaths(b.first().studyUid);
    // One series of two: the study stays.
    EXPECT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/series/") + a.first().seriesUid).status, 204);
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_STUDIES")), 2);
    // The last series takes its study along.
    EXPECT_EQ(curl(QStringLiteral("DELETE"),
                   QStringLiteral("/v2/studies/%1/series/%2").arg(a.first().studyUid, a.last().seriesUid))
                  .status,
              204);
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_STUDIES")), 1);
    // The study row went with its last series, so there is nothing left to delete under this UID.
    EXPECT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/studies/") + a.first().studyUid).status, 404);
    expectRowsMatchFiles();
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_SERIES")), 1);
    EXPECT_EQ(rowCount(QStringLiteral("SERIES_STATUSES")), 1);
    // Read after expectRowsMatchFiles, which waits for the removal jobs, so no entry can still be
    // on its way out.
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    for (const QString &path : filesOfB)
        EXPECT_TRUE(QFile::exists(path)) << qPrintable(path);

    EXPECT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/studies/") + b.first().studyUid).status, 204);
    expectRowsMatchFiles();
    for (const char *table : { "DICOM_STUDIES", "DICOM_SERIES", "SERIES_STATUSES", "DICOM_OBJECTS", "DICOM_UNREMOVED_PATHS" })
        EXPECT_EQ(rowCount(QLatin1String(table)), 0) << table;
    // With the second study gone too, the folder must hold no file at all, whether a row once
    // named it or not.
    EXPECT_TRUE(filesUnder(storageFolder()).isEmpty());
}

// The same objects are stored four times and deleted three times in between. A removal job of an
// earlier round that runs late must not take a file of the last send.
TEST_P(StudySeriesResourcesTest, StudySentAgainRightAfterItsDeletionKeepsItsFiles)
{
    const QList<SampleObject> a = study(QStringLiteral("a"), kRootA, 1, 4);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(archive(a));
        EXPECT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/studies/") + a.first().studyUid).status, 204);
    }
    ASSERT_TRUE(archive(a)); // while the deletion jobs may still run
    // Waits for the jobs first, so the counts below are taken when no late removal can change them
    // any more.
    expectRowsMatchFiles();
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), 4);
    EXPECT_EQ(storedPaths(a.first().studyUid).size(), 4);
}

// Runs deletions against a store in progress. How many objects survive depends on timing, so only
// the agreement of rows and files is checked, not a number.
TEST_P(StudySeriesResourcesTest, StoreDuringDeletionLeavesNoOrphan)
{
    const QList<SampleObject> a = study(QStringLiteral("a"), kRootA, 2, 20);
    QStringList arguments{ "-aet", kLoaderTitle, "-aec", kServerTitle, "127.0.0.1", QString::number(serverPort) };
    for (const SampleObject &object : a)
        arguments << object.path;
    auto sender = TestSupport::startTool(QStringLiteral("storescu"), arguments);
    ASSERT_TRUE(sender);
    // At most 40 rounds, fewer if storescu ends sooner. The answers are not checked, as a deletion
    // may come before the study exists or after it has gone.
    for (int i = 0; i < 40 && sender->state() != QProcess::NotRunning; ++i) {
        curl(QStringLiteral("DELETE"), QStringLiteral("/v2/studies/") + a.first().studyUid);
        // Deleting a single series as well as the whole study lets the store meet both kinds of
        // removal.
        curl(QStringLiteral("DELETE"), QStringLiteral("/v2/series/") + a.last().seriesUid);
    }
    TestSupport::finishTool(*sender);
    expectRowsMatchFiles();
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
}

TEST_P(StudySeriesResourcesTest, GetOfAStudyDeletedMeanwhileEndsWithItsFinalResponse)
{
    // getscu fetches a study of a few hundred objects while an administrator
    // deletes it: what was sent is completed, the objects whose files went
    // are failed, and nothing follows the final response, so getscu's release
    // is answered. getscu reaches the server over a slow link, so that the
    // deletion lands while objects still go out; a race all the same, so
    // several rounds.
    const int total = 300;
    // Three series of 100 objects each make up the total of 300.
    const QList<SampleObject> a
        = writeStudy(dir.filePath(QStringLiteral("a")), kRootA, 3, total / 3, EXS_LittleEndianExplicit, 128, 128);
    PeerProcess link;
    const int linkPort = TestSupport::freePort();
    // The link listens on its own port and passes the traffic to the server's port. Only getscu
    // goes through it, so the deletion over HTTP is not slowed.
    ASSERT_TRUE(link.start(QStringLiteral("/usr/bin/python3"),
                           { TestSupport::sourceDir() + QStringLiteral("/tests/support/slow_link.py"),
                             QString::number(linkPort), QString::number(serverPort), QStringLiteral("3000000") },
                           linkPort));
    int roundsCutShort = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each round deletes the study, so it has to be stored again first.
        ASSERT_TRUE(archive(a));
        const QString folder = dir.filePath(QStringLiteral("get%1").arg(round));
        ASSERT_TRUE(QDir().mkpath(folder));
        auto getscu
            = TestSupport::startTool(QStringLiteral("getscu"),
                                     { "-v", "-S", "-aet", kRequesterTitle, "-aec", kServerTitle, "-od", folder, "-k",
                                       "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=" + a.first().studyUid,
                                       "127.0.0.1", QString::number(linkPort) });
        ASSERT_TRUE(getscu);
        // The deletion is sent once 5, 15 or 25 files have arrived, depending on the round, so
        // that it lands at different points of the transfer. The wait also ends if getscu stops
        // early.
        TestSupport::waitUntil(
            [&] { return getscu->state() == QProcess::NotRunning || filesUnder(folder).size() >= 5 + 10 * round; },
            120000, 5);
        EXPECT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/studies/") + a.first().studyUid).status, 204);
        const ToolResult result = TestSupport::finishTool(*getscu);

        EXPECT_TRUE(endedWithRelease(result));
        const GetscuCounts counts = finalGetscuCounts(result.output);
        // Each object reported as completed must be a file in the folder, and no further file may
        // be there.
        EXPECT_EQ(counts.completed, filesUnder(folder).size()) << qPrintable(result.output);
        // No object may be lost from the count. If 40 arrive before their files go, the other 260
        // must be reported as failed.
        EXPECT_EQ(counts.completed + counts.failed, total) << qPrintable(result.output);
        // A round in which all the objects got through proves nothing about the race, so the
        // rounds that were cut short are counted.
        if (counts.failed > 0)
            ++roundsCutShort;
        expectRowsMatchFiles();
    }
    // The deletion landed while the objects went out in one round at least.
    EXPECT_GT(roundsCutShort, 0);
}

// Sends a study and then a series to a running peer, then tries a peer that does not answer, and
// ends with requests that name no usable target.
TEST_P(StudySeriesResourcesTest, MovesStudiesAndSeriesToAnAeTitle)
{
    const QList<SampleObject> a = study(QStringLiteral("a"), kRootA, 2, 2);
    ASSERT_TRUE(archive(a));
    PeerProcess peer;
    const QString folder = dir.filePath(QStringLiteral("received"));
    ASSERT_TRUE(startStorescp(peer, QStringLiteral("DEST"), folder));
    addAeTitle(QStringLiteral("DEST"), peer.port(), 0);
    // Nothing is started on this port, so the entry is known to the server but a connection to it
    // fails.
    addAeTitle(QStringLiteral("DOWN"), TestSupport::freePort(), 0);
    const int destId = database->scalar(QStringLiteral("SELECT ID FROM AE_TITLES WHERE AE_TITLE = 'DEST'")).toInt();
    const int downId = database->scalar(QStringLiteral("SELECT ID FROM AE_TITLES WHERE AE_TITLE = 'DOWN'")).toInt();

    const Answer moved = curl(QStringLiteral("POST"),
                              QStringLiteral("/v2/studies/%1/move?aetitle-id=%2").arg(a.first().studyUid).arg(destId));
    EXPECT_EQ(moved.status, 200);
    EXPECT_TRUE(moved.object().value(QStringLiteral("success")).toBool()) << moved.body.constData();
    EXPECT_EQ(moved.object().value(QStringLiteral("message")).toString(),
              QStringLiteral("Completed images: 4, Failed images: 0, Remaining images: 0"));
    // The message alone could be wrong, so the objects that the peer received are compared with
    // those sent.
    EXPECT_TRUE(sameObjects(a, objectsUnder(folder)));

    const Answer series = curl(QStringLiteral("POST"),
                               QStringLiteral("/v2/series/%1/move?aetitle-id=%2").arg(a.first().seriesUid).arg(destId));
    // Only the first series is moved, hence 2 images instead of the study's 4.
    EXPECT_EQ(series.object().value(QStringLiteral("message")).toString(),
              QStringLiteral("Completed images: 2, Failed images: 0, Remaining images: 0"));

    const Answer down = curl(QStringLiteral("POST"),
                             QStringLiteral("/v2/studies/%1/move?aetitle-id=%2").arg(a.first().studyUid).arg(downId));
    // A move that ran and failed is still answered with 200. The failure is told in the JSON body.
    EXPECT_EQ(down.status, 200);
    // The default of true makes the test fail when the field is missing, instead of taking its
    // absence for a failed move.
    EXPECT_FALSE(down.object().value(QStringLiteral("success")).toBool(true));
    EXPECT_FALSE(down.object().value(QStringLiteral("message")).toString().isEmpty());

    const QString move = QStringLiteral("/v2/studies/%1/move").arg(a.first().studyUid);
    // A missing or non-numeric id is a bad request, while a well-formed id or study UID that does
    // not exist is not found.
    EXPECT_EQ(curl(QStringLiteral("POST"), move).status, 400);
    EXPECT_EQ(curl(QStringLiteral("POST"), move + QStringLiteral("?aetitle-id=abc")).status, 400);
    EXPECT_EQ(curl(QStringLiteral("POST"), move + QStringLiteral("?aetitle-id=999999")).status, 404);
    EXPECT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/v2/studies/1.2.3.999/move?aetitle-id=%1").arg(destId)).status,
              404);
}

// The server's stop ends a move between two objects: the one under way is
// answered within its grace and counts, the others are named as remaining,
// and the caller gets its answer.
TEST_P(StudySeriesResourcesTest, AMoveUnderWayAtTheStopAnswersWhatItSent)
{
    const QList<SampleObject> a = study(QStringLiteral("a"), kRootA, 1, 6);
    ASSERT_TRUE(archive(a));
    TestAcceptor destination;
    // The count starts at 0, so 2 holds the third store.
    destination.setHoldAtStore(2);
    ASSERT_TRUE(destination.start());
    addAeTitle(QStringLiteral("HELD"), destination.port(), 0);
    const int destId = database->scalar(QStringLiteral("SELECT ID FROM AE_TITLES WHERE AE_TITLE = 'HELD'")).toInt();

    // A QElapsedTimer is invalid until it is started. Both timers thus also serve as flags for the
    // steps already taken.
    QElapsedTimer sinceTwoStores;
    QElapsedTimer sinceStop;
    bool released = false;
    const Answer moved = curl(QStringLiteral("POST"),
                              QStringLiteral("/v2/studies/%1/move?aetitle-id=%2").arg(a.first().studyUid).arg(destId),
                              {}, [&] {
                                  // This runs again and again while curl waits, so each step is
                                  // guarded to happen once: two stores seen, stop begun, held
                                  // store released.
                                  if (!sinceTwoStores.isValid() && destination.stores().size() >= 2)
                                      sinceTwoStores.start();
                                  // The third store is under way, held by the destination.
                                  if (!sinceStop.isValid() && sinceTwoStores.isValid()
                                      && sinceTwoStores.elapsed() > 200) {
                                      // Begun 200 ms after two stores were seen, to give the third
                                      // time to reach the destination and be held there. The event
                                      // loop goes on afterwards, so the move's answer can still
                                      // get out.
                                      http->beginStop(QDeadlineTimer(20000));
                                      sinceStop.start();
                                  }
                                  // The held store is let go 500 ms after the stop began, well
                                  // inside its 20 s, so it ends while the stop is already in
                                  // force.
                                  if (!released && sinceStop.isValid() && sinceStop.elapsed() > 500) {
                                      destination.releaseHeldStore();
                                      released = true;
                                  }
                              });
    // If the move had ended on its own, the checks below would say nothing about a stop.
    ASSERT_TRUE(sinceStop.isValid()) << "the move ended before the stop";
    EXPECT_EQ(moved.status, 200) << qPrintable(moved.head);
    EXPECT_FALSE(moved.object().value(QStringLiteral("success")).toBool(true)) << moved.body.constData();
    // Two stores were done before the stop and the held one still counts, which gives 3. The other
    // 3 of the 6 were not begun.
    EXPECT_EQ(moved.object().value(QStringLiteral("message")).toString(),
              QStringLiteral("Completed images: 3, Failed images: 0, Remaining images: 3"));
    // The destination's own count confirms that no fourth object was sent after the stop.
    EXPECT_EQ(destination.stores().size(), 3);
}

// Runs each test once for every database driver in the list.
INSTANTIATE_TEST_SUITE_P(Servers, StudySeriesResourcesTest, ::testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

} // namespace
