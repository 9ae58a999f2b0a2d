// The QIDO-RS searches of the real binary on PostgreSQL and MariaDB: a small
// generated patient set stored with storescu, searched with curl, answers
// compared by the UIDs the generator gave (study k is ROOT.k, its series
// ROOT.k.s, their objects ROOT.k.s.i).
#include "tests/dicomweb/OrthancPeer.h"
#include "tests/support/CurlAnswer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSqlQuery>
#include <QTemporaryDir>

using namespace TestSupport;

namespace {

const QString kRoot = QStringLiteral("1.2.826.0.1.3680043.8.498.77");

// Adds JSON reading to a curl answer. A body that is not a JSON array, such as the empty one of a
// 204, gives an empty list rather than an error.
struct Answer : TestSupport::CurlAnswer
{
    QJsonArray results() const { return QJsonDocument::fromJson(body).array(); }
};

// Gives the first value of an attribute as text. Person names are objects in DICOM JSON, so their
// Alphabetic part is taken, and numbers are printed as integers. A missing tag or an empty Value
// falls through the chained lookups to an empty string, so callers need no check of their own.
QString firstValue(const QJsonObject &result, const QString &tag)
{
    const QJsonValue value = result.value(tag).toObject().value(QStringLiteral("Value")).toArray().at(0);
    if (value.isObject())
        return value.toObject().value(QStringLiteral("Alphabetic")).toString();
    return value.isDouble() ? QString::number(value.toInt()) : value.toString();
}

// The generator's numbers of the UIDs under the tag, sorted ("5.2.1" for ROOT.5.2.1).
QStringList numbersOf(const Answer &answer, const QString &tag)
{
    // The root has 28 characters, so mid(29) also drops the dot behind it: ROOT.5.2.1 becomes
    // 5.2.1. A result without the tag adds an empty string, which makes the comparison with the
    // expected list fail.
    QStringList numbers;
    for (const QJsonValue &result : answer.results())
        numbers.append(firstValue(result.toObject(), tag).mid(kRoot.size() + 1));
    // Sorting makes the comparison independent of the order of the answer, while duplicates stay
    // visible. The order is that of text, so a study 10 would come before study 2 in an expected
    // list.
    numbers.sort();
    return numbers;
}

// The hexadecimal letters must be capitals as in DICOM JSON, because the keys of a QJsonObject are
// matched by exact case.
const QString kStudyUid = QStringLiteral("0020000D");
const QString kSeriesUid = QStringLiteral("0020000E");
const QString kSopUid = QStringLiteral("00080018");

// Gives each test a database, a storage folder and a running server of its own, filled with the
// generated set. The parameter is the name of the database driver, so no test sees what another
// one has stored.
class QidoRsServiceTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        ASSERT_TRUE(database->addStorageDevice(dir.filePath("storage"), 1000000));
        // STORESCU is the title that storeFolder and findscuStudies call from, so it must be
        // registered before either of them runs.
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("STORESCU"), 7, 1));
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("VIEWER"), 7, 2));
        // The server comes after the database entries it works with, and the storing comes last
        // because it needs the storePort that startServer reads.
        startServer();
        storeGeneratedSet();
    }

    void TearDown() override
    {
        // TearDown also runs when SetUp has failed, possibly before the server was started, hence
        // the check.
        if (server.isRunning())
            server.terminate(30000);
    }

    void startServer()
    {
        // The ports are read back from the generated configuration, so the tests and the server
        // cannot disagree about them. The doubled backslash in the keys is a single one in the ini
        // text, where it separates the groups.
        const QString ini = serverConfiguration(dir.path(), database->configurationSection());
        wadoPort = configuredNumber(ini, "study_web_service\\port");
        storePort = configuredNumber(ini, "store_service\\unsecure\\port");
        ASSERT_TRUE(server.startWithConfiguration(dir.path(), ini)) << qPrintable(server.output());
        // Both ports must accept connections: storeGeneratedSet sends to one right after this, and
        // the searches go to the other.
        ASSERT_TRUE(waitUntilListening(wadoPort) && waitUntilListening(storePort)) << qPrintable(server.output());
    }

    void storeGeneratedSet()
    {
        // The folder stays in place for the whole test, because AsciiSearchesAgreeWithOrthanc
        // sends the same files to its peer.
        const QString files = dir.filePath("generated");
        ASSERT_TRUE(QDir().mkpath(files));
        const ProcessResult generated =
            runTool("/usr/bin/python3", { sourceDir() + "/tests/dicomweb/qido_dataset.py", files });
        ASSERT_TRUE(generated.succeeded()) << qPrintable(generated.output);
        storeFolder(files, "PACS_TEST", storePort);
    }

    // The called title and the port are parameters so that the same files can go to the tested
    // server as PACS_TEST or to the peer as ORTHANC.
    void storeFolder(const QString &files, const QString &calledTitle, int port)
    {
        QStringList arguments { "-aet", "STORESCU", "-aec", calledTitle, "127.0.0.1", QString::number(port) };
        // Sorting by name fixes the order in which the files are sent. One storescu run takes them
        // all, so a single exit status covers the whole set.
        for (const QString &name : QDir(files).entryList({ "*.dcm" }, QDir::Files, QDir::Name))
            arguments.append(QDir(files).filePath(name));
        const ProcessResult stored = runTool("storescu", arguments);
        ASSERT_TRUE(stored.succeeded()) << qPrintable(stored.output);
    }

    // The target is sent as written: its percent escapes reach the server.
    Answer get(const QString &target, const QString &accept = QStringLiteral("application/dicom+json"))
    {
        // The target must be inserted last. Its escapes look like place markers to QString::arg,
        // so if it went in before the port, the %26 of G%26R could be taken for marker 26.
        return fetch(QStringLiteral("http://127.0.0.1:%1%2").arg(wadoPort).arg(target), accept);
    }

    Answer fetch(const QString &url, const QString &accept = QStringLiteral("application/dicom+json"))
    {
        // -g stops curl from expanding brackets and braces in the URL. An empty accept becomes a
        // bare "Accept:", which makes curl leave out the header it would otherwise send by itself.
        const QStringList arguments { "-g", "-H", accept.isEmpty() ? QStringLiteral("Accept:") : "Accept: " + accept, url };
        return TestSupport::runCurl<Answer>(arguments, dir.filePath("body.bin"));
    }

    // Declared first and therefore destroyed last, after the server and the database that use the
    // folder.
    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    ServerProcess server;
    int wadoPort = 0;
    int storePort = 0;
};

// One search with the UIDs it must find, written as numbersOf gives them: without the root and
// sorted as text. An empty list means that the server must answer 204.
struct SearchCase
{
    const char *target;
    const char *tag; // the UID the answers are compared by
    QStringList expected;
};

TEST_P(QidoRsServiceTest, SearchesFindTheMatchingRecords)
{
    // The date rows together pin down the ends of a range. Study 1 is found by 20200101-20201231
    // and also by -20200101, so its date is exactly 20200101 and both ends count as inside. Study
    // 2 appears only in the first of the two, so it is later.
    const SearchCase cases[] = {
        { "/studies", "0020000D", { "1", "2", "3", "4", "5" } },
        { "/studies?PatientID=P1", "0020000D", { "1" } },
        { "/studies?00100020=P2", "0020000D", { "2" } },
        { "/studies?PatientName=SM*", "0020000D", { "1", "2" } },
        { "/studies?PatientName=J?NES^MARY", "0020000D", { "5" } },
        { "/studies?StudyDate=20200101-20201231", "0020000D", { "1", "2" } },
        { "/studies?StudyDate=-20200101", "0020000D", { "1", "5" } },
        { "/studies?StudyDate=20210301-", "0020000D", { "3", "4" } },
        { "/studies?PatientID=G%26R", "0020000D", { "4" } },
        { "/studies?PatientName=M%C3%9CLLER*", "0020000D", { "3" } },
        { "/studies?PatientName=%CE%94%CE%99%CE%9F*", "0020000D", { "4" } },
        { "/studies?PatientID=NOBODY&PatientName=SMITH*", "0020000D", {} },
        // A list of UIDs matches each of them, with the backslash sent as it is or encoded.
        { "/studies?StudyInstanceUID=1.2.826.0.1.3680043.8.498.77.1\\1.2.826.0.1.3680043.8.498.77.3", "0020000D",
          { "1", "3" } },
        { "/studies?StudyInstanceUID=1.2.826.0.1.3680043.8.498.77.1%5C1.2.826.0.1.3680043.8.498.77.3", "0020000D",
          { "1", "3" } },
        { "/studies?StudyInstanceUID=1.2.826.0.1.3680043.8.498.77.1,1.2.826.0.1.3680043.8.498.77.3", "0020000D",
          { "1", "3" } },
        { "/series?SeriesInstanceUID=1.2.826.0.1.3680043.8.498.77.5.1%5C1.2.826.0.1.3680043.8.498.77.2.1",
          "0020000E", { "2.1", "5.1" } },
        { "/instances?SOPInstanceUID=1.2.826.0.1.3680043.8.498.77.5.2.2%5C1.2.826.0.1.3680043.8.498.77.1.1.1",
          "00080018", { "1.1.1", "5.2.2" } },
        { "/studies?ReferringPhysicianName=HOUSE*", "0020000D", { "1", "5" } },
        { "/studies?00080090=WILSON%5EJAMES", "0020000D", { "2" } },
        // Sound-alike family names: SMYTH finds SMITH and SMYTHE, not SMITHSON-like others.
        { "/studies?PatientName=SMYTH&fuzzymatching=true", "0020000D", { "1", "2" } },
        { "/studies?PatientName=JOHNS^M*&fuzzymatching=true", "0020000D", { "5" } },
        { "/studies?PatientName=SMYTH", "0020000D", {} },
        { "/series", "0020000E", { "1.1", "2.1", "3.1", "4.1", "5.1", "5.2" } },
        { "/series?Modality=MR", "0020000E", { "2.1", "5.2" } },
        { "/series?Modality=CT&PatientID=P5", "0020000E", { "5.1" } },
        { "/studies/1.2.826.0.1.3680043.8.498.77.5/series", "0020000E", { "5.1", "5.2" } },
        // A study-level key is no condition below a study; the path's study wins over the query's.
        { "/studies/1.2.826.0.1.3680043.8.498.77.5/series?PatientID=P1", "0020000E", { "5.1", "5.2" } },
        { "/studies/1.2.826.0.1.3680043.8.498.77.5/series?StudyInstanceUID=1.2.826.0.1.3680043.8.498.77.1",
          "0020000E", { "5.1", "5.2" } },
        { "/instances?PatientID=P5", "00080018", { "5.1.1", "5.2.1", "5.2.2" } },
        { "/instances?Modality=MR", "00080018", { "2.1.1", "5.2.1", "5.2.2" } },
        { "/studies/1.2.826.0.1.3680043.8.498.77.5/instances", "00080018", { "5.1.1", "5.2.1", "5.2.2" } },
        { "/studies/1.2.826.0.1.3680043.8.498.77.5/series/1.2.826.0.1.3680043.8.498.77.5.2/instances"
          "?SeriesInstanceUID=1.2.826.0.1.3680043.8.498.77.5.1",
          "00080018", { "5.2.1", "5.2.2" } },
        { "/studies/1.2.826.0.1.3680043.8.498.77.5/series/1.2.826.0.1.3680043.8.498.77.5.2/instances?InstanceNumber=2",
          "00080018", { "5.2.2" } },
    };
    for (const SearchCase &row : cases) {
        const Answer answer = get(QString::fromLatin1(row.target));
        // A search without a match has no body and hence no type to compare, so the row ends after
        // the status.
        if (row.expected.isEmpty()) {
            EXPECT_EQ(answer.status, 204) << row.target;
            continue;
        }
        EXPECT_EQ(answer.status, 200) << row.target;
        EXPECT_EQ(answer.header("content-type"), "application/dicom+json") << row.target;
        EXPECT_EQ(numbersOf(answer, QString::fromLatin1(row.tag)), row.expected) << row.target;
    }
}

// The study numbers a Study Root C-FIND with the keys finds.
QStringList findscuStudies(int port, const QStringList &keys)
{
    // -v is needed because the identifiers are read from what findscu prints. StudyInstanceUID is
    // given without a value, which matches any study and asks for the UID in the responses.
    QStringList arguments { "-S", "-v", "-aet", "STORESCU", "-aec", "PACS_TEST", "-k", "QueryRetrieveLevel=STUDY",
                            "-k", "StudyInstanceUID" };
    for (const QString &key : keys)
        arguments << "-k" << key;
    arguments << "127.0.0.1" << QString::number(port);
    const ProcessResult result = runTool("findscu", arguments);
    EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
    QStringList numbers;
    // The root is escaped so that its dots match only dots. The closing bracket must follow the
    // digits directly, so a printed list of two UIDs joined by a backslash is not taken for a
    // found study.
    const QRegularExpression uid(QStringLiteral("\\(0020,000d\\) UI \\[") + QRegularExpression::escape(kRoot)
                                 + QStringLiteral("\\.([0-9.]+)\\]"));
    auto matches = uid.globalMatch(result.output);
    while (matches.hasNext())
        numbers.append(matches.next().captured(1));
    numbers.sort();
    return numbers;
}

// The study searches give what a C-FIND with the same keys gives.
TEST_P(QidoRsServiceTest, StudySearchesAgreeWithCFind)
{
    // The left side is a URL query and the right side the plain key for findscu. An ampersand
    // would split the query, so it is written %26 on the left, and the backslash between two UIDs
    // is written %5C.
    const QList<QPair<QString, QStringList>> rows {
        { "PatientID=P1", { "PatientID=P1" } },
        { "PatientName=SM*", { "PatientName=SM*" } },
        { "PatientName=J?NES^MARY", { "PatientName=J?NES^MARY" } },
        { "StudyDate=20200101-20201231", { "StudyDate=20200101-20201231" } },
        { "StudyDate=-20200101", { "StudyDate=-20200101" } },
        { "PatientID=G%26R", { "PatientID=G&R" } },
        { "ReferringPhysicianName=HOUSE*", { "ReferringPhysicianName=HOUSE*" } },
        { "AccessionNumber=A2", { "AccessionNumber=A2" } },
        { "ModalitiesInStudy=MR", { "ModalitiesInStudy=MR" } },
        { "StudyInstanceUID=" + kRoot + ".1%5C" + kRoot + ".4", { "StudyInstanceUID=" + kRoot + ".1\\" + kRoot + ".4" } },
    };
    for (const auto &row : rows) {
        const QStringList web = numbersOf(get("/studies?" + row.first), kStudyUid);
        // Two empty lists would agree as well, so a search that finds nothing on both sides must
        // not pass.
        EXPECT_FALSE(web.isEmpty()) << qPrintable(row.first);
        EXPECT_EQ(web, findscuStudies(storePort, row.second)) << qPrintable(row.first);
    }
}

// The ASCII rows of the search table give the UIDs Orthanc gives holding the
// same files. Orthanc 1.10 does not percent-decode query values: the rows go
// unencoded.
TEST_P(QidoRsServiceTest, AsciiSearchesAgreeWithOrthanc)
{
    // Checked before the peer is built, because its constructor already tries to start Orthanc.
    if (!OrthancPeer::installed())
        GTEST_SKIP() << "Orthanc is not installed";
    // Being a local object, the peer is stopped whenever the test returns, also from a failed
    // ASSERT below.
    OrthancPeer orthanc(dir.filePath("orthanc-peer"));
    ASSERT_TRUE(orthanc.running) << qPrintable(orthanc.output);
    // The peer gets the files the tested server already holds, so both answer with the same
    // generated UIDs.
    storeFolder(dir.filePath("generated"), "ORTHANC", orthanc.dicomPort);
    // Each row names the UID of its own level, since a series search is compared by series and an
    // instance search by objects. The list of studies uses a comma here, because it goes to both
    // servers without escapes.
    const QList<QPair<QString, QString>> rows {
        { "/studies", kStudyUid },
        { "/studies?PatientID=P1", kStudyUid },
        { "/studies?00100020=P2", kStudyUid },
        { "/studies?PatientName=SM*", kStudyUid },
        { "/studies?PatientName=J?NES^MARY", kStudyUid },
        { "/studies?StudyDate=20200101-20201231", kStudyUid },
        { "/studies?StudyDate=-20200101", kStudyUid },
        { "/studies?StudyDate=20210301-", kStudyUid },
        { "/studies?ReferringPhysicianName=HOUSE*", kStudyUid },
        { "/studies?ModalitiesInStudy=MR", kStudyUid },
        { "/studies?StudyInstanceUID=" + kRoot + ".1," + kRoot + ".3", kStudyUid },
        { "/series?Modality=MR", kSeriesUid },
        { "/studies/" + kRoot + ".5/series", kSeriesUid },
        { "/instances?PatientID=P5", kSopUid },
        { "/studies/" + kRoot + ".5/instances", kSopUid },
        { "/studies/" + kRoot + ".5/series/" + kRoot + ".5.2/instances", kSopUid },
    };
    for (const auto &row : rows) {
        const QStringList ours = numbersOf(get(row.first), row.second);
        EXPECT_FALSE(ours.isEmpty()) << qPrintable(row.first);
        // Only the path and query are shared. The tested server has them at its root, while base()
        // puts them under /dicom-web.
        EXPECT_EQ(ours, numbersOf(fetch(orthanc.base() + row.first), row.second)) << qPrintable(row.first);
    }
}

TEST_P(QidoRsServiceTest, ResultsCarryTheirAttributesAndLinks)
{
    Answer answer = get(QStringLiteral("/studies?PatientID=G%26R"));
    // Stops the test here, as the checks below read the first result.
    ASSERT_EQ(answer.results().size(), 1);
    QJsonObject result = answer.results().at(0).toObject();
    // The Greek name comes back as UTF-8 text.
    EXPECT_EQ(firstValue(result, "00100010"), QString::fromUtf8("ΔΙΟΝΥΣΙΟΣ"));
    // The second marker is followed by ".4", so the root and the number of the study form its UID.
    // The host is the one curl was given in the URL.
    EXPECT_EQ(firstValue(result, "00081190"), QStringLiteral("http://127.0.0.1:%1/studies/%2.4").arg(wadoPort).arg(kRoot));
    // The Study Description is absent here because the search did not ask for it; the series
    // searches below get it through includefield.
    EXPECT_FALSE(result.contains("00081030"));

    // includefield: one name, a comma list, "all"; an unknown name changes nothing.
    answer = get(QStringLiteral("/series?PatientID=P1&includefield=StudyDescription"));
    ASSERT_EQ(answer.results().size(), 1);
    EXPECT_EQ(firstValue(answer.results().at(0).toObject(), "00081030"), "Study 1");
    // The unknown name stands in an item of its own, so the two fields listed in the other item
    // must still arrive.
    answer = get(QStringLiteral("/series?PatientID=P1&includefield=00081030,PatientID&includefield=NoSuchName"));
    ASSERT_EQ(answer.results().size(), 1);
    result = answer.results().at(0).toObject();
    EXPECT_EQ(firstValue(result, "00081030"), "Study 1");
    EXPECT_EQ(firstValue(result, "00100020"), "P1");
    EXPECT_EQ(firstValue(result, "00081190"),
              QStringLiteral("http://127.0.0.1:%1/studies/%2.1/series/%2.1.1").arg(wadoPort).arg(kRoot));
    answer = get(QStringLiteral("/studies?PatientID=P1&includefield=all"));
    ASSERT_EQ(answer.results().size(), 1);
    EXPECT_TRUE(answer.results().at(0).toObject().contains("00080060"));

    // The client's Host names the base of every link.
    const QString bodyPath = dir.filePath("hosted.json");
    const ProcessResult hosted = runTool(
        "curl", { "-s", "-o", bodyPath, "-H", "Host: archive:8010", "-H", "Accept: application/dicom+json",
                  QStringLiteral("http://127.0.0.1:%1/instances?PatientID=P1").arg(wadoPort) });
    ASSERT_TRUE(hosted.succeeded());
    QFile hostedBody(bodyPath);
    ASSERT_TRUE(hostedBody.open(QIODevice::ReadOnly));
    const QJsonObject instance = QJsonDocument::fromJson(hostedBody.readAll()).array().at(0).toObject();
    // All the %1 markers take the root, which gives study ROOT.1, series ROOT.1.1 and object
    // ROOT.1.1.1, the only object the search for P1 returns first.
    EXPECT_EQ(firstValue(instance, "00081190"),
              QStringLiteral("http://archive:8010/studies/%1.1/series/%1.1.1/instances/%1.1.1.1").arg(kRoot));
    EXPECT_EQ(firstValue(instance, "00080056"), "ONLINE");
}

TEST_P(QidoRsServiceTest, PagesCoverEveryStudyOnce)
{
    QStringList seen;
    // Five studies in pages of two: the offsets 0, 2 and 4 give two, two and one. That last page
    // is why the size is checked with "at most".
    for (int offset = 0; offset < 6; offset += 2) {
        const Answer page = get(QStringLiteral("/studies?limit=2&offset=%1").arg(offset));
        ASSERT_EQ(page.status, 200) << offset;
        EXPECT_LE(page.results().size(), 2);
        seen += numbersOf(page, kStudyUid);
    }
    seen.sort();
    // Duplicates survive in the list, so equality shows both that no study was skipped and that
    // none came twice. This needs the same order of results in each request.
    EXPECT_EQ(seen, QStringList({ "1", "2", "3", "4", "5" }));
    // An offset equal to the number of matches leaves nothing, which is answered like a search
    // without a match.
    EXPECT_EQ(get(QStringLiteral("/studies?offset=5")).status, 204);
    // P5 has three objects, so an offset of 2 leaves exactly one.
    EXPECT_EQ(numbersOf(get(QStringLiteral("/instances?PatientID=P5&limit=1&offset=2")), kSopUid).size(), 1);
}

TEST_P(QidoRsServiceTest, AnswersToOddRequests)
{
    // No Accept header: any type, JSON.
    Answer answer = get(QStringLiteral("/studies?PatientID=P1"), QString());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/dicom+json");
    // An Accept naming only what is not offered.
    answer = get(QStringLiteral("/studies?PatientID=P1"), QStringLiteral("image/png, text/html"));
    // The refusal comes although the search itself has a match, and it carries no body.
    EXPECT_EQ(answer.status, 406);
    EXPECT_TRUE(answer.body.isEmpty());
    // Any type gives JSON, and so does JSON by its older name.
    for (const QString &accept : { QStringLiteral("*/*"), QStringLiteral("application/json"),
                                   QStringLiteral("text/html;q=0.9, application/json") }) {
        answer = get(QStringLiteral("/studies?PatientID=P1"), accept);
        EXPECT_EQ(answer.status, 200) << qPrintable(accept);
        EXPECT_EQ(answer.header("content-type"), "application/dicom+json") << qPrintable(accept);
        EXPECT_EQ(answer.results().size(), 1) << qPrintable(accept);
    }
    // The "accept" query item is no part of the negotiation.
    answer = get(QStringLiteral("/studies?PatientID=P1&accept=application/dicom%2Bxml"));
    EXPECT_EQ(answer.header("content-type"), "application/dicom+json");
}

// Matching keys of every level, universal and list matching, keys the
// index cannot match (ignored with a Warning) and values it cannot read (400).
TEST_P(QidoRsServiceTest, KeysAndMatching)
{
    // Values in a list are alternatives, joined by a comma or a backslash. Study 5 has a CT and an
    // MR series, so CT,MR matches it twice over, yet it is expected once. Rows with an unsupported
    // key still expect 200 and the results of the remaining keys: SeriesNumber=2 finds 5.2
    // although ModalityLUTSequence is ignored.
    const struct
    {
        const char *target;
        const char *tag;
        QStringList expected;
        const char *unsupported; // named by the Warning header; null: no Warning
    } cases[] = {
        { "/studies?StudyDescription=Study%202", "0020000D", { "2" }, nullptr },
        { "/studies?StudyDescription=Study%201,Study%203", "0020000D", { "1", "3" }, nullptr },
        { "/studies?StudyDescription=*5", "0020000D", { "5" }, nullptr },
        { "/studies?PatientSex=F", "0020000D", { "2", "5" }, nullptr },
        { "/studies?PatientBirthDate=19851224", "0020000D", { "3" }, nullptr },
        { "/studies?PatientBirthDate=19800101-", "0020000D", { "3" }, nullptr },
        { "/studies?PatientID=P1,P2", "0020000D", { "1", "2" }, nullptr },
        { "/studies?ModalitiesInStudy=CT,MR", "0020000D", { "1", "2", "3", "5" }, nullptr },
        { "/studies?ModalitiesInStudy=US%5CMR", "0020000D", { "2", "4", "5" }, nullptr },
        // A lone "*" and an empty value match every value, empty ones included.
        { "/studies?ReferringPhysicianName=*", "0020000D", { "1", "2", "3", "4", "5" }, nullptr },
        { "/studies?ReferringPhysicianName=", "0020000D", { "1", "2", "3", "4", "5" }, nullptr },
        { "/studies?PatientName=&StudyDate=*", "0020000D", { "1", "2", "3", "4", "5" }, nullptr },
        { "/series?SeriesDescription=MR*", "0020000E", { "2.1", "5.2" }, nullptr },
        { "/series?SeriesNumber=2", "0020000E", { "5.2" }, nullptr },
        { "/series?PatientSex=O", "0020000E", { "3.1", "4.1" }, nullptr },
        { "/instances?InstanceNumber=2", "00080018", { "5.2.2" }, nullptr },
        { "/instances?SeriesDescription=CT*&PatientSex=F", "00080018", { "5.1.1" }, nullptr },
        // Keys no level of the resource matches: ignored, and said so.
        { "/studies?Modality=US", "0020000D", { "1", "2", "3", "4", "5" }, "Modality" },
        { "/studies?PatientID=P1&NoSuchKey=1&00204000=x", "0020000D", { "1" }, "NoSuchKey, 00204000" },
        { "/studies/1.2.826.0.1.3680043.8.498.77.5/series?SOPClassUID=1.2", "0020000E", { "5.1", "5.2" },
          "SOPClassUID" },
        // Keys are whole keywords: a longer one names another attribute.
        { "/studies?PatientSexNeutered=ALTERED", "0020000D", { "1", "2", "3", "4", "5" }, "PatientSexNeutered" },
        { "/studies?PatientBirthDateInAlternativeCalendar=notadate", "0020000D", { "1", "2", "3", "4", "5" },
          "PatientBirthDateInAlternativeCalendar" },
        { "/series?SeriesNumber=2&ModalityLUTSequence=x", "0020000E", { "5.2" }, "ModalityLUTSequence" },
    };
    for (const auto &row : cases) {
        const Answer answer = get(QString::fromLatin1(row.target));
        EXPECT_EQ(answer.status, 200) << row.target;
        EXPECT_EQ(numbersOf(answer, QString::fromLatin1(row.tag)), row.expected) << row.target;
        const QString warning = answer.header("warning");
        // A null pointer demands that there is no Warning header at all, so a supported key that
        // is wrongly reported fails its row.
        if (!row.unsupported) {
            EXPECT_TRUE(warning.isEmpty()) << row.target << " " << qPrintable(warning);
            continue;
        }
        // The header is compared whole. The names appear as the client wrote them and in the order
        // of the query, as in "NoSuchKey, 00204000", where the supported PatientID is left out.
        EXPECT_EQ(warning, QStringLiteral("299 127.0.0.1:%1 \"The following query keys are not supported: %2\"")
                               .arg(wadoPort)
                               .arg(QLatin1String(row.unsupported)))
            << row.target;
    }

    // Values that cannot be read: 400 with a short text, never an error of the database.
    for (const char *target :
         { "/studies?StudyDate=notadate", "/studies?StudyDate=20041301", "/studies?StudyDate=2004-01-19",
           "/studies?StudyDate=20040230-", "/studies?StudyTime=2500", "/series?PerformedProcedureStepStartDate=2004",
           "/studies?PatientBirthDate=1970-01-01-", "/studies?limit=-1", "/studies?limit=abc", "/studies?offset=x",
           "/instances?limit=1.5", "/studies?PatientID=P1%00" }) {
        // The values fail on their meaning as well as their form: 20041301 has a month 13,
        // 20040230 is a thirtieth of February and the time 2500 has an hour 25. %00 decodes to a
        // zero byte inside the PatientID.
        const Answer answer = get(QString::fromLatin1(target));
        EXPECT_EQ(answer.status, 400) << target;
        EXPECT_FALSE(answer.body.isEmpty()) << target;
        EXPECT_TRUE(answer.header("content-type").startsWith("text/plain")) << target;
    }
    // The ends of a time range may differ in precision: 10:10 up to 10:10:11.5. As a search
    // without a match gives 204, the 200 also shows that a study was found.
    EXPECT_EQ(get(QStringLiteral("/studies?StudyTime=1010-101011.5")).status, 200);
}

// Results carry what a client needs to follow them, with or without includefield.
TEST_P(QidoRsServiceTest, ResultsCanBeFollowed)
{
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(wadoPort);
    // The second target asks for one extra field, which must not push out the UIDs and the link
    // that the default answer has.
    for (const QString &target : { QStringLiteral("/series?Modality=MR"),
                                   QStringLiteral("/series?Modality=MR&includefield=SeriesDescription") }) {
        const Answer answer = get(target);
        // The MR series are 2.1 and 5.2, which lie in different studies, so a link built from the
        // wrong study would show.
        ASSERT_EQ(answer.results().size(), 2) << qPrintable(target);
        for (const QJsonValue &value : answer.results()) {
            const QJsonObject result = value.toObject();
            const QString study = firstValue(result, kStudyUid);
            const QString series = firstValue(result, kSeriesUid);
            // The generator puts the study's UID in front of the series' UID, so the prefix shows
            // that the two belong together. The dot keeps ROOT.5 from matching a series of a
            // ROOT.50.
            EXPECT_TRUE(series.startsWith(study + ".")) << qPrintable(target);
            EXPECT_EQ(firstValue(result, "00081190"), base + "/studies/" + study + "/series/" + series);
            // Following it: the series' instances.
            const Answer instances = get("/studies/" + study + "/series/" + series + "/instances");
            // An empty answer would let the loop below pass without checking anything; the status
            // 200 rules out the 204 of an empty search.
            ASSERT_EQ(instances.status, 200);
            for (const QJsonValue &instance : instances.results()) {
                // The instance results must repeat the UIDs of the path, so a client can tell
                // where an object belongs from the result alone.
                EXPECT_EQ(firstValue(instance.toObject(), kStudyUid), study);
                EXPECT_EQ(firstValue(instance.toObject(), kSeriesUid), series);
                // A single-frame object has no Number of Frames invented.
                EXPECT_FALSE(instance.toObject().contains("00280008"));
            }
        }
    }
}

// P5 has two series, so two parts are expected. The body is multipart text and not JSON, which is
// why the test counts pieces of it instead of calling results().
TEST_P(QidoRsServiceTest, XmlAnswersHaveOnePartPerResult)
{
    const Answer answer = get(QStringLiteral("/series?PatientID=P5"), QStringLiteral("application/dicom+xml"));
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.header("content-type").startsWith("multipart/related; type=application/dicom+xml"))
        << qPrintable(answer.header("content-type"));
    // Part headers in their usual case, as viewers look for them.
    EXPECT_EQ(answer.body.count("\r\nContent-Type: application/dicom+xml\r\n"), 2);
    EXPECT_EQ(answer.body.count("<NativeDicomModel"), 2);
    // Finds the second series in the body, so the two parts cannot both be the first one.
    EXPECT_TRUE(answer.body.contains(QStringLiteral("%1.5.2").arg(kRoot).toLatin1()));
}

// Runs the tests of the fixture once for each driver that TestDatabase lists; testNameOf supplies
// the suffix that tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Servers, QidoRsServiceTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
