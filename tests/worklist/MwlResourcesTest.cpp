// The /v2/mwl resources of the server binary on PostgreSQL and MariaDB,
// driven by curl with a login session; rows checked and prepared with SQL.
// Also the list's query filter, without a server.
#include "database/EntityField.h"
#include "tests/support/CurlAnswer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"
#include "worklist/MwlRequestProcessor.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>

using TestSupport::TestDatabase;

namespace {

// "key=value" lines: readable when a comparison fails.
QStringList linesOf(const SearchFilter &filter)
{
    // Both sides of the comparison go through toString(), so only the text of a value counts. A
    // value stored with another type but the same text would still match.
    QStringList lines;
    for (auto entry = filter.cbegin(); entry != filter.cend(); ++entry)
        lines << QStringLiteral("%1=%2").arg(entry.key()).arg(entry.value().toString());
    return lines;
}

// Feeds raw query strings through Http::queryItems and mwlFilterFromQuery, the way a request's
// query would go, and compares the resulting filter. The two decoding rules for "+" show in the
// first two cases: in patient-name and step-description it becomes a blank, in patient-id and
// station-ae-title it stays a plus, because "+" can be part of such an identifier.
TEST(MwlQueryFilter, KeysConversionsAndStartDateRange)
{
    // The start-date cases show how three keys share one field. An "after" bound alone gives
    // "20250101-", a "before" bound alone gives "-20250101", and both together give
    // "20250101-20250107". If a bound is present, the exact start-date is ignored, so
    // "start-date-before=20250101&start-date=20240101" leaves only "-20250101".
    const struct
    {
        // The query without its leading "?", still percent-encoded; decoding is part of what is
        // tested.
        const char *query;
        SearchFilter expected;
    } cases[] = {
        { "patient-id=A+B&patient-name=DOE+JOHN&accession-number=AC*",
          { { EntityField::WorklistPid, "A+B" },
            { EntityField::WorklistPatientName, "DOE JOHN" },
            { EntityField::WorklistAccessionNumber, "AC*" } } },
        { "step-description=CT+HEAD&physician-name=DR+X&station-ae-title=S+1&status=SCHEDULED",
          { { EntityField::StepDescription, "CT HEAD" },
            { EntityField::ScheduledPerformingPhysicianName, "DR X" },
            { EntityField::ScheduledStationAETitle, "S+1" },
            { EntityField::StepStatus, "SCHEDULED" } } },
        { "patient-sex=F&patient-dob=19800101-19900101&admission-id=AD1&modality=CT%7CMR",
          { { EntityField::WorklistPatientSex, "F" },
            { EntityField::WorklistPatientBirthDate, "19800101-19900101" },
            { EntityField::AdmissionID, "AD1" },
            { EntityField::StepModality, "CT|MR" } } },
        { "start-date=20250101", { { EntityField::StepStartDate, "20250101" } } },
        { "start-date-after=20250101", { { EntityField::StepStartDate, "20250101-" } } },
        { "start-date-before=20250101&start-date=20240101", { { EntityField::StepStartDate, "-20250101" } } },
        { "start-date-after=20250101&start-date-before=20250107",
          { { EntityField::StepStartDate, "20250101-20250107" } } },
        // Empty values, unknown keys and the sort and paging keys are no filters.
        { "patient-id=&modality&sort-by-asc=startDate&unknown=1", {} },
        // An encoded "&" stays inside its value.
        { "patient-name=A%26B", { { EntityField::WorklistPatientName, "A&B" } } },
    };
    for (const auto &testCase : cases) {
        // Puts the query into the failure message, since the loop has no other way to tell which
        // row failed.
        SCOPED_TRACE(testCase.query);
        EXPECT_EQ(linesOf(mwlFilterFromQuery(Http::queryItems(QByteArray(testCase.query)))), linesOf(testCase.expected));
    }
}

// Adds JSON views of the body to the plain curl answer. A body that is no JSON, or JSON of the
// other kind, gives an empty array or object instead of an error, so an empty result proves
// something only together with the status.
struct Answer : TestSupport::CurlAnswer
{
    QJsonArray array() const { return QJsonDocument::fromJson(body).array(); }
    QJsonObject object() const { return QJsonDocument::fromJson(body).object(); }
};

// Picks one field out of each record, in order. A record without the key, or with a value that is
// no string, gives an empty text, so the result keeps the length of the input and a missing field
// shows up in the comparison.
QStringList textsOf(const QJsonArray &records, const char *key)
{
    QStringList texts;
    for (const QJsonValue &record : records)
        texts << record.toObject().value(QLatin1String(key)).toString();
    return texts;
}

// A procedure as the front-end posts it: one step per modality, each with
// the start date of the same position. Sex and birth date follow the length
// of the name (odd "F", even "M"; born on 1 January 19<length>).
QByteArray procedureJson(const QString &studyUid, const QString &patientName, const QStringList &modalities,
                         const QStringList &startDates = {})
{
    QJsonArray steps;
    for (int i = 0; i < modalities.size(); ++i) {
        // The index i runs through the station and the description too, so a filter can aim at one
        // step: the second step is "STATION1" and "step 1".
        steps.append(QJsonObject { { "modality", modalities.at(i) },
                                   { "stationAeTitle", QStringLiteral("STATION%1").arg(i) },
                                   { "startDate", startDates.value(i, QStringLiteral("20250101")) },
                                   { "startTime", "083000" },
                                   { "stepDescription", QStringLiteral("step %1").arg(i) },
                                   { "physicianName", QStringLiteral("Müller^Jörg") },
                                   // Statuses and ids of the input are not taken.
                                   { "status", "COMPLETED" },
                                   { "id", 77 } });
    }
    // The identifiers derive from the name as well, so two procedures with the same name also
    // share "ACC-<name>" and the second one is refused. Tests that store several procedures need
    // different names. The accession number may have 16 characters, which leaves 12 for the name
    // after "ACC-".
    return QJsonDocument(QJsonObject { { "studyUid", studyUid },
                                       { "patientId", QStringLiteral("PID-") + patientName },
                                       { "patientName", patientName },
                                       { "patientSex", patientName.size() % 2 ? "F" : "M" },
                                       { "patientDob", QStringLiteral("19%1").arg(patientName.size(), 2, 10, QLatin1Char('0')) + QStringLiteral("0101") },
                                       { "admissionId", QStringLiteral("ADM-") + patientName },
                                       { "accessionNumber", QStringLiteral("ACC-") + patientName },
                                       { "step", steps } })
        .toJson(QJsonDocument::Compact);
}

// Gives each test its own directory, database and server process, so row counts start at zero and
// no test sees the rows of another. The parameter is the database driver. Tests change data either
// through curl() and its wrappers, as a client would, or through exec(), which goes past the
// server straight into the tables.
class MwlResources : public ::testing::TestWithParam<QString>
{
protected:
    // The order matters: the configuration needs the directory and the section of the database,
    // the server needs the configuration, and the login needs a listening server. An ASSERT that
    // fails here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        // Ports are picked free, but another test may take one first: then again.
        bool listening = false;
        for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
            // A server of the previous attempt may be running without having reported its port in
            // time. It has to go before the same process object starts again with a new
            // configuration.
            if (server.isRunning())
                server.terminate(30000);
            // Written anew in each attempt, because the port is chosen here; repeating the old
            // configuration would meet the same taken port again.
            const QString ini = TestSupport::serverConfiguration(dir.path(), database->configurationSection());
            // The port is read back from the configuration text, so the wait below and the URLs in
            // curl() use the number the server was given.
            port = TestSupport::configuredNumber(ini, QStringLiteral("http_server/port"));
            ASSERT_GT(port, 0);
            // A started process is not enough: the log line with this very port must appear too.
            // The wording is matched as text, so a change of that message in the server makes
            // every attempt here fail.
            listening = server.startWithConfiguration(dir.path(), ini)
                && server.waitForOutput(QStringLiteral("HttpService: listening on port %1").arg(port), 10000);
        }
        ASSERT_TRUE(listening) << qPrintable(server.output());
        // The HTTP service starts after the mode line: log in once it answers.
        TestSupport::waitUntil(
            [&] {
                // Sent without a cookie, as there is no session yet. While the service does not
                // answer, the head is empty, no cookie is found and the attempt is repeated.
                const Answer login = curl(QStringLiteral("POST"), QStringLiteral("/v2/login?login=admin&password=admin"),
                                          {}, false);
                // Takes what stands between "sid=" and the next semicolon: "sid=abc; Path=/" gives
                // "abc". Without a match captured(1) is empty, which means "not logged in yet" to
                // the line below.
                session = QRegularExpression(QStringLiteral("sid=([^;]*)"))
                              .match(login.header(QStringLiteral("set-cookie")))
                              .captured(1);
                return !session.isEmpty();
            },
            30000, 100);
        ASSERT_FALSE(session.isEmpty()) << qPrintable(server.output());
    }

    void TearDown() override
    {
        // Also reached after a failed SetUp, when there may be no process to stop.
        if (server.isRunning())
            server.terminate();
    }

    // The one way to the server for all requests. It runs the curl tool to its end and splits the
    // printed answer into head, body and status. Arguments in extra, such as headers or a body
    // file, go before the URL; path starts with "/" and must be encoded already.
    Answer curl(const QString &method, const QString &path, const QStringList &extra = {}, bool withSession = true)
    {
        // "-i" is essential: it prints the response head before the body, and the status and
        // headers are parsed from there. "-s" keeps the progress display out.
        QStringList arguments { QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("-X"), method };
        if (withSession)
            arguments << QStringLiteral("-H") << QStringLiteral("Cookie: sid=") + session;
        // The path is put in last on purpose. Paths contain sequences such as "%2B" or "%7C", and
        // a later arg() could take those for place markers of its own.
        arguments << extra << QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
        // Reads what the server wrote so far: a full pipe would stall its log lines.
        server.waitForOutput(QString(), 1);
        const TestSupport::ProcessResult result = TestSupport::runTool(QStringLiteral("curl"), arguments);
        const QByteArray output = result.output.toUtf8();
        // The first empty line ends the head. Without one the whole output counts as head and the
        // body stays empty.
        const int split = output.indexOf("\r\n\r\n");
        Answer answer;
        answer.head = QString::fromUtf8(split < 0 ? output : output.left(split));
        answer.body = split < 0 ? QByteArray() : output.mid(split + 4);
        // The second word of the status line: "HTTP/1.1 201 Created" gives 201. If curl got no
        // answer there is no such word and the status is 0, which matches none of the expected
        // values.
        answer.status = answer.head.section(QLatin1Char(' '), 1, 1).toInt();
        return answer;
    }

    // Sends the body from a file and not as an argument. This way quotes, line feeds and non-ASCII
    // bytes arrive unchanged, without passing through the encoding of a command line.
    Answer post(const QByteArray &body, const QString &contentType = QStringLiteral("application/json"))
    {
        // A new number for each call keeps the earlier bodies in the directory, which helps when a
        // failed request has to be looked at.
        const QString bodyFile = dir.filePath(QStringLiteral("body-%1.json").arg(++bodies));
        QFile file(bodyFile);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
        // Closing flushes the buffer; curl opens the file by itself and might otherwise read an
        // incomplete body.
        file.close();
        // "--data-binary" together with "@" sends the file byte for byte, while plain "--data"
        // would drop line breaks.
        return curl(QStringLiteral("POST"), QStringLiteral("/v2/mwl"),
                    { QStringLiteral("-H"), QStringLiteral("Content-Type: ") + contentType,
                      QStringLiteral("--data-binary"), QStringLiteral("@") + bodyFile });
    }

    // Posts a procedure that must be stored; its answer.
    QJsonObject create(const QString &studyUid, const QString &patientName, const QStringList &modalities,
                       const QStringList &startDates = {})
    {
        const Answer answer = post(procedureJson(studyUid, patientName, modalities, startDates));
        // EXPECT and not ASSERT, because a fatal assertion is only possible in a function
        // returning void. After a failure the caller goes on with whatever object the answer
        // holds, perhaps an empty one, and later checks fail as well.
        EXPECT_EQ(answer.status, 201) << answer.body.constData();
        return answer.object();
    }

    // Reads the list with a query that includes its "?", or with an empty one. Callers that care
    // about the exact status or the headers pass full and check them there.
    QJsonArray list(const QString &query, const QStringList &extra = {}, Answer *full = nullptr)
    {
        const Answer answer = curl(QStringLiteral("GET"), QStringLiteral("/v2/mwl") + query, extra);
        // Both codes are fine at this point, as the same helper serves whole lists (200) and pages
        // (206).
        EXPECT_TRUE(answer.status == 200 || answer.status == 206) << qPrintable(query) << " " << answer.status;
        if (full)
            *full = answer;
        return answer.array();
    }

    bool exec(const QString &statement)
    {
        // The test's own connection to the database the server works on, so changes made here are
        // visible to the next request.
        QSqlQuery query(database->connection());
        const bool ok = query.exec(statement);
        EXPECT_TRUE(ok) << qPrintable(query.lastError().text()) << "\n" << qPrintable(statement);
        return ok;
    }

    // Returns the first column of the first row as a number, so it also serves to fetch a single
    // ID. Without a row it returns -1, which no COUNT can yield, so a failed query is not mistaken
    // for an empty table.
    int count(const QString &statement)
    {
        QSqlQuery query(database->connection());
        EXPECT_TRUE(query.exec(statement)) << qPrintable(query.lastError().text());
        return query.next() ? query.value(0).toInt() : -1;
    }

    // The table name becomes part of the statement text, since SQL placeholders stand for values
    // and not for names.
    int rows(const char *table) { return count(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))); }

    // Members are destroyed in reverse order, so the server, declared after the directory and the
    // database, goes before both. Keep it below them: otherwise a process could outlive the files
    // and tables it uses.
    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    TestSupport::ServerProcess server;
    int port = 0;
    // Value of the "sid" cookie; empty until the login in SetUp has succeeded, and sent by curl()
    // unless it is told not to.
    QString session;
    int bodies = 0;
};

// Follows procedures from the POST to the stored rows and back through each reading path. The
// array of steps in the creation answer is the yardstick: the later reads must return exactly the
// same.
TEST_P(MwlResources, CreateAndReadProcedures)
{
    // A charset parameter in the content type, non-ASCII names.
    const Answer created = post(procedureJson(QStringLiteral("1.2.3.1"), QStringLiteral("Šimková^Jana"),
                                                  { QStringLiteral("CT"), QStringLiteral("MR") }),
                                    QStringLiteral("Application/JSON; charset=UTF-8"));
    ASSERT_EQ(created.status, 201) << created.body.constData();
    // The path in the header ends in the UID that was posted, so a client can use it directly for
    // the next request.
    EXPECT_EQ(created.header(QStringLiteral("location")), QStringLiteral("/v2/mwl/1.2.3.1"));
    EXPECT_TRUE(created.header(QStringLiteral("content-type")).startsWith(QLatin1String("application/json")));
    const QJsonObject procedure = created.object();
    EXPECT_EQ(procedure.value("patientName").toString(), QStringLiteral("Šimková^Jana"));
    const QJsonArray steps = procedure.value("steps").toArray();
    ASSERT_EQ(steps.size(), 2);
    // The input claimed "COMPLETED" for both steps; a new step begins as "SCHEDULED" whatever was
    // sent.
    EXPECT_EQ(textsOf(steps, "status"), (QStringList { "SCHEDULED", "SCHEDULED" }));
    EXPECT_EQ(textsOf(steps, "modality"), (QStringList { "CT", "MR" }));
    const int firstId = steps.at(0).toObject().value("id").toInt();
    EXPECT_GT(firstId, 0);
    // 77 is the id that procedureJson puts into each step, so meeting it here would mean the
    // input's id was used.
    EXPECT_NE(firstId, 77);
    EXPECT_NE(steps.at(1).toObject().value("id").toInt(), firstId);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM DICOM_SCHEDULED_PROC_STEP WHERE STEP_STATUS = 'SCHEDULED'")), 2);

    // ":SERVER" makes the server choose the UID.
    const Answer generated = post(procedureJson(QStringLiteral(":SERVER"), QStringLiteral("B"), { QStringLiteral("CT") }));
    ASSERT_EQ(generated.status, 201);
    const QString uid = generated.object().value("studyUid").toString();
    // Requires at least two groups of digits joined by single dots: "1.2.3" matches, while "1",
    // "1..2" and the literal ":SERVER" do not.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+(\\.[0-9]+)+$")).match(uid).hasMatch()) << qPrintable(uid);
    EXPECT_EQ(generated.header(QStringLiteral("location")), QStringLiteral("/v2/mwl/") + uid);

    // One procedure, read by both paths: its steps as stored.
    for (const QString &path : { QStringLiteral("/v2/mwl/1.2.3.1"), QStringLiteral("/v2/mwl/1.2.3.1/steps") }) {
        SCOPED_TRACE(qPrintable(path));
        const Answer read = curl(QStringLiteral("GET"), path);
        EXPECT_EQ(read.status, 200);
        // Compares the complete records, including ids and order, not just a few fields.
        EXPECT_EQ(read.array(), steps);
    }
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/v2/mwl/9.9.9")).status, 404);
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/v2/mwl/9.9.9/steps")).status, 404);

    // The list: procedures without steps but with their statuses.
    Answer whole;
    const QJsonArray listed = list({}, {}, &whole);
    EXPECT_EQ(whole.status, 200);
    // Without a Range header no positions are named, only the total: a star and the two
    // procedures.
    EXPECT_EQ(whole.header(QStringLiteral("content-range")), QStringLiteral("items */2"));
    ASSERT_EQ(listed.size(), 2);
    for (const QJsonValue &record : listed) {
        EXPECT_FALSE(record.toObject().contains("steps"));
        // The first procedure has two steps, both "SCHEDULED", yet the array has one entry: it
        // lists the different statuses and not one per step.
        EXPECT_EQ(record.toObject().value("stepStatus").toArray(), QJsonArray { "SCHEDULED" });
    }

    const Answer statuses = curl(QStringLiteral("GET"), QStringLiteral("/v2/mwl/statuses"));
    EXPECT_EQ(statuses.status, 200);
    // Order counts in this comparison. The path "statuses" sits where a study UID would otherwise
    // stand and must not be looked up as one.
    EXPECT_EQ(statuses.array(), (QJsonArray { "SCHEDULED", "IN_PROGRESS", "COMPLETED", "DISCONTINUED", "MISSED", "CANCELED" }));

    // Without a session nothing is reached.
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/v2/mwl"), {}, false).status, 401);
}

// Works on three procedures whose values are chosen so that the filters and sort keys tell them
// apart. From the name lengths 8, 11 and 3 follow: 7.1 is "M", born 19080101; 7.2 is "F", born
// 19110101; 7.3 is "F", born 19030101.
TEST_P(MwlResources, ListFiltersSortsAndPages)
{
    create(QStringLiteral("7.1"), QStringLiteral("DOE JOHN"), { QStringLiteral("CT"), QStringLiteral("MR") },
           { QStringLiteral("20250103"), QStringLiteral("20250301") });
    create(QStringLiteral("7.2"), QStringLiteral("ROE^RICHARD"), { QStringLiteral("MR") }, { QStringLiteral("20250110") });
    create(QStringLiteral("7.3"), QStringLiteral("A+B"), { QStringLiteral("DX") }, { QStringLiteral("20250201") });
    // New steps are all scheduled, so other statuses are set by SQL, each aimed at one step by a
    // value unique to it. Afterwards 7.1 has a scheduled CT and a completed MR, 7.2 a missed MR
    // and 7.3 a DX in progress.
    exec(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = 'IN_PROGRESS' WHERE MODALITY = 'DX'"));
    exec(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = 'MISSED' WHERE START_DATE = '20250110'"));
    exec(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = 'COMPLETED' WHERE START_DATE = '20250301'"));

    // A procedure is found when one of its steps matches, and it is listed once: "physician-name"
    // fits both steps of 7.1, which still appears a single time. Date bounds are inclusive:
    // "start-date-after=20250201" finds 7.3, which starts on that very day, and 7.1 through its
    // second step on 20250301.
    const struct
    {
        const char *query;
        // Must be in ascending order, because the answer is sorted before the comparison.
        QStringList uids;
    } filters[] = {
        { "?patient-name=DOE+JOHN", { "7.1" } },
        { "?patient-name=ROE*", { "7.2" } },
        { "?patient-id=PID-A%2BB", { "7.3" } },
        { "?patient-id=PID-A+B", { "7.3" } }, // "+" stays in a patient ID
        { "?accession-number=ACC-ROE*", { "7.2" } },
        { "?admission-id=ADM-DOE*", { "7.1" } },
        { "?patient-sex=F", { "7.2", "7.3" } },
        { "?patient-dob=19080101", { "7.1" } },
        { "?patient-dob=19050101-19200101", { "7.1", "7.2" } },
        { "?modality=MR", { "7.1", "7.2" } },
        { "?modality=CT%7CDX", { "7.1", "7.3" } },
        { "?station-ae-title=STATION1", { "7.1" } },
        { "?start-date=20250110", { "7.2" } },
        { "?start-date=20250101-20250131", { "7.1", "7.2" } },
        { "?start-date-after=20250201", { "7.1", "7.3" } },
        { "?start-date-before=20250105", { "7.1" } },
        { "?start-date-after=20250104&start-date-before=20250201&start-date=20250301", { "7.2", "7.3" } },
        { "?step-description=step+1", { "7.1" } },
        { "?physician-name=M%C3%BCller%5EJ*", { "7.1", "7.2", "7.3" } },
        { "?status=IN_PROGRESS", { "7.3" } },
        { "?modality=MR&patient-name=ROE*", { "7.2" } },
        { "?modality=US", {} },
    };
    for (const auto &filter : filters) {
        SCOPED_TRACE(filter.query);
        QStringList uids = textsOf(list(QLatin1String(filter.query)), "studyUid");
        // Without a sort key the order of the list is not part of the check, and it may differ
        // between the databases.
        uids.sort();
        EXPECT_EQ(uids, filter.uids);
    }

    // Step columns sort by the smallest value ascending, the largest descending.
    const struct
    {
        const char *query;
        // Here the order is the point, so these are in the expected sequence and the answer is
        // compared as it comes.
        QStringList uids;
    } sorts[] = {
        { "?sort-by-asc=startDate", { "7.1", "7.2", "7.3" } },
        { "?sort-by-desc=startDate", { "7.1", "7.3", "7.2" } },
        { "?sort-by-asc=status", { "7.1", "7.3", "7.2" } },
        { "?sort-by-desc=status", { "7.1", "7.2", "7.3" } },
        { "?sort-by-asc=modality", { "7.1", "7.3", "7.2" } },
        { "?sort-by-asc=PATIENTNAME", { "7.3", "7.1", "7.2" } },
        { "?sort-by-desc=patientName", { "7.2", "7.1", "7.3" } },
        { "?sort-by-desc=accessionNumber", { "7.2", "7.1", "7.3" } },
        { "?sort-by-desc=patientName&sort-by-asc=patientName", { "7.3", "7.1", "7.2" } }, // ascending wins
    };
    for (const auto &sort : sorts) {
        SCOPED_TRACE(sort.query);
        EXPECT_EQ(textsOf(list(QLatin1String(sort.query)), "studyUid"), sort.uids);
    }
    // An unknown sort key is no error: the list still holds all three, in an order that is not
    // checked.
    QStringList unsorted = textsOf(list(QStringLiteral("?sort-by-asc=unknown")), "studyUid");
    unsorted.sort();
    EXPECT_EQ(unsorted, (QStringList { "7.1", "7.2", "7.3" }));

    // Positions count from zero and both ends are included. Sorted by patient name the list is
    // 7.3, 7.1, 7.2, so "items=1-" gives the last two. An end beyond the list is cut: "items=2-9"
    // reports "2-2". A range that covers everything is answered like a plain list, with 200 and a
    // star.
    const struct
    {
        const char *range;
        int status;
        QStringList uids;
        const char *contentRange;
    } pages[] = {
        { "items=0-1", 206, { "7.3", "7.1" }, "items 0-1/3" },
        { "items=1-", 206, { "7.1", "7.2" }, "items 1-2/3" },
        { "items=2-9", 206, { "7.2" }, "items 2-2/3" },
        { "items=0-", 200, { "7.3", "7.1", "7.2" }, "items */3" },
        { "items=5-9", 200, {}, "items 0/3" }, // past the end: the true total
    };
    for (const auto &page : pages) {
        SCOPED_TRACE(page.range);
        Answer answer;
        // The fixed sort key is needed because positions mean nothing without a defined order.
        const QJsonArray records = list(QStringLiteral("?sort-by-asc=patientName"),
                                        { QStringLiteral("-H"), QStringLiteral("Range: ") + QLatin1String(page.range) },
                                        &answer);
        // list() lets both 200 and 206 pass, so the exact code has to be checked here.
        EXPECT_EQ(answer.status, page.status);
        EXPECT_EQ(textsOf(records, "studyUid"), page.uids);
        EXPECT_EQ(answer.header(QStringLiteral("content-range")), QLatin1String(page.contentRange));
    }
}

// Starts from one valid procedure and spoils it in one respect at a time, so that a refusal can be
// put down to that one field. The order of the parts matters: the refused posts expect empty
// tables, and whatever is stored for a check in between is deleted again before rows are counted.
TEST_P(MwlResources, BadInputIsRefusedAndStoresNothing)
{
    const QByteArray valid = procedureJson(QStringLiteral("9.1"), QStringLiteral("X"), { QStringLiteral("CT") });
    QByteArray stepsKey = valid;
    // The quotes belong to the search text: they keep "stepDescription" untouched, which also
    // begins with "step".
    stepsKey.replace("\"step\"", "\"steps\"");
    // One field of the valid procedure changed.
    const auto with = [&valid](const char *key, const QJsonValue &value, bool inStep = false) {
        // Parsed afresh in each call, so that changes do not pile up from one case to the next.
        QJsonObject object = QJsonDocument::fromJson(valid).object();
        if (inStep) {
            // Qt's JSON values are copies. The changed step must therefore go back into the array,
            // and the array back into the object, or the change would be lost.
            QJsonArray steps = object.value("step").toArray();
            QJsonObject step = steps.at(0).toObject();
            step.insert(QLatin1String(key), value);
            steps[0] = step;
            object.insert("step", steps);
        } else {
            // Replaces a field that exists and adds one that does not, such as "weight",
            // "rpcsCodeValue" or "pregnancyStatus".
            object.insert(QLatin1String(key), value);
        }
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    };
    QJsonObject manySteps = QJsonDocument::fromJson(valid).object();
    QJsonArray tooManySteps;
    for (int i = 0; i < 101; ++i)
        tooManySteps.append(manySteps.value("step").toArray().at(0));
    // Only now is the single step replaced by 101 copies, one more than allowed; the loop above
    // still read it from the untouched object.
    manySteps.insert("step", tooManySteps);
    const QByteArray json = QByteArrayLiteral("application/json");
    const QByteArray notUid = QByteArrayLiteral("studyUid: not a UID (digits and dots, no leading zero)");
    // Lengths are tested one above the limit, for example 17 characters where 16 are allowed. In a
    // name the limit holds for each group between "=" signs, in the station AE title for each
    // value between backslashes. The case with two modalities has a valid first step, so it also
    // shows that nothing is stored when a later step is refused.
    const struct
    {
        const char *name;
        QByteArray body;
        QString contentType;
        int status;
        // The exact body of the answer, which begins with the input's field name where a single
        // field is at fault. It is empty for the refused content type.
        QByteArray message;
    } posts[] = {
        { "text content type", valid, QStringLiteral("text/plain"), 415, {} },
        { "not JSON", "{\"studyUid\": ", QStringLiteral("application/json"), 400, "Parsing json failed" },
        { "an array", "[{\"studyUid\": \"9.1\"}]", QStringLiteral("application/json"), 400, "Parsing json failed" },
        { "an empty object", "{}", QStringLiteral("application/json"), 400, "Parsing json failed" },
        { "no steps", procedureJson(QStringLiteral("9.1"), QStringLiteral("X"), {}), QStringLiteral("application/json"),
          400, "Requested procedures cannot be added without steps" },
        { "steps under \"steps\"", stepsKey, QStringLiteral("application/json"), 400,
          "Requested procedures cannot be added without steps" },
        // What the columns cannot hold, and dates, times and numbers out of
        // their form, are refused with the field's name before anything is stored.
        { "a step too long", procedureJson(QStringLiteral("9.1"), QStringLiteral("X"),
                                           { QStringLiteral("CT"), QString(40, QLatin1Char('M')) }),
          QStringLiteral("application/json"), 400, "modality: longer than 16 characters" },
        { "a name too long", with("patientName", QString(300, QLatin1Char('N'))), json, 400,
          "patientName: longer than 64 characters" },
        // What a worklist item needs to be offered at all.
        { "no patient ID", with("patientId", ""), json, 400, "patientId: missing" },
        { "no patient name", with("patientName", " "), json, 400, "patientName: missing" },
        { "no modality", with("modality", "", true), json, 400, "modality: missing" },
        { "no start date", with("startDate", "", true), json, 400, "startDate: missing" },
        { "no study UID", with("studyUid", ""), json, 400, "studyUid: missing (a UID or \":SERVER\")" },
        // What the modalities can read: the lengths of the value
        // representations, one value each, numbers, sexes, no wildcards.
        { "a station AE title too long", with("stationAeTitle", QString(17, QLatin1Char('S')), true), json, 400,
          "stationAeTitle: longer than 16 characters" },
        { "a second station AE title too long", with("stationAeTitle", "CT1\\" + QString(17, QLatin1Char('S')), true),
          json, 400, "stationAeTitle: longer than 16 characters" },
        { "an accession number too long (SH)", with("accessionNumber", QString(17, QLatin1Char('A'))), json, 400,
          "accessionNumber: longer than 16 characters" },
        { "a code value too long (SH)", with("rpcsCodeValue", QString(17, QLatin1Char('C'))), json, 400,
          "rpcsCodeValue: longer than 16 characters" },
        { "a patient ID too long (LO)", with("patientId", QString(65, QLatin1Char('P'))), json, 400,
          "patientId: longer than 64 characters" },
        { "an admission ID too long (LO)", with("admissionId", QString(65, QLatin1Char('D'))), json, 400,
          "admissionId: longer than 64 characters" },
        { "a step description too long (LO)", with("stepDescription", QString(65, QLatin1Char('D')), true), json, 400,
          "stepDescription: longer than 64 characters" },
        { "a name group too long (PN)", with("patientName", "Doe^Jane=" + QString(65, QLatin1Char('N'))), json, 400,
          "patientName: longer than 64 characters" },
        { "a physician's name too long (PN)", with("physicianName", QString(65, QLatin1Char('N')), true), json, 400,
          "physicianName: longer than 64 characters" },
        { "a weight that is no number", with("weight", "heavy"), json, 400, "weight: not a number" },
        { "a weight with a unit", with("weight", "72kg"), json, 400, "weight: not a number" },
        { "a sex that is none of M, F, O", with("patientSex", "X"), json, 400, "patientSex: not M, F or O" },
        { "a sex in lower case", with("patientSex", "f"), json, 400, "patientSex: not M, F or O" },
        { "two patient names", with("patientName", "Doe^Jane\\Roe^Ann"), json, 400,
          "patientName: one value only (no backslash)" },
        { "two modalities", with("modality", "CT\\MR", true), json, 400, "modality: one value only (no backslash)" },
        { "two accession numbers", with("accessionNumber", "A1\\A2"), json, 400,
          "accessionNumber: one value only (no backslash)" },
        { "a star in the patient ID", with("patientId", "P*1"), json, 400, "patientId: wildcard characters (* or ?)" },
        { "a question mark in the patient ID", with("patientId", "P?1"), json, 400,
          "patientId: wildcard characters (* or ?)" },
        { "a birth date that is none", with("patientDob", "1970-01-01"), json, 400,
          "patientDob: not a date (YYYYMMDD)" },
        { "a start date that is none", with("startDate", "20250230", true), json, 400,
          "startDate: not a date (YYYYMMDD)" },
        { "a start time that is none", with("startTime", "256000", true), json, 400,
          "startTime: not a time (HHMMSS)" },
        { "a pregnancy status out of range", with("pregnancyStatus", 70000), json, 400,
          "pregnancyStatus: not 0 to 4" },
        { "more steps than a procedure may have", QJsonDocument(manySteps).toJson(QJsonDocument::Compact), json, 400,
          "step: more than 100 steps" },
        // A study UID must be one: digits and single dots, no leading zero.
        { "a UID with a leading zero", with("studyUid", "1.2.03"), json, 400, notUid },
        { "a UID with a letter", with("studyUid", "1.2.3a"), json, 400, notUid },
        { "a UID with an empty component", with("studyUid", "1..2"), json, 400, notUid },
        { "a UID ending in a dot", with("studyUid", "1.2."), json, 400, notUid },
        { "a UID starting with a dot", with("studyUid", ".1.2"), json, 400, notUid },
        { "a UID with a blank", with("studyUid", "1.2 .3"), json, 400, notUid },
        { "a UID with a line feed", with("studyUid", "1.2.3\n"), json, 400, notUid },
        { "a UID with a wildcard", with("studyUid", "1.2.*"), json, 400, notUid },
        { "a UID too long", with("studyUid", "1." + QString(63, QLatin1Char('1'))), json, 400,
          "studyUid: longer than 64 characters" },
        { "\":SERVER\" in lower case", with("studyUid", ":server"), json, 400, notUid },
    };
    for (const auto &request : posts) {
        SCOPED_TRACE(request.name);
        const Answer answer = post(request.body, request.contentType);
        EXPECT_EQ(answer.status, request.status);
        EXPECT_EQ(answer.body, request.message);
        // Counted after each request and not once at the end, so that the trace names the case
        // that left a row behind. This needs empty tables at the start of the loop.
        EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 0);
        EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 0);
    }

    // Components "0" and a UID of exactly 64 characters are UIDs.
    for (const QString &uid : { QStringLiteral("0.0.10.0"), QStringLiteral("2.") + QString(62, QLatin1Char('9')) }) {
        SCOPED_TRACE(qPrintable(uid));
        // The length in the name keeps the two apart: "ZERO-8" and "ZERO-64" give different
        // accession numbers, so the second post is not refused as a duplicate.
        const Answer created = post(procedureJson(uid, QStringLiteral("ZERO-%1").arg(uid.size()), { QStringLiteral("CT") }));
        EXPECT_EQ(created.status, 201) << created.body.constData();
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC WHERE STUDY_UID = '%1'").arg(uid)), 1);
    }
    // Removes what the loop stored, as the checks further down count rows exactly. ASSERT stops
    // the test here, because with a leftover row those counts would only mislead.
    ASSERT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/mwl/0.0.10.0")).status, 204);
    ASSERT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/mwl/2.") + QString(62, QLatin1Char('9'))).status, 204);

    // Values at the edge of what they may be are taken.
    QJsonObject edges = QJsonDocument::fromJson(with("stationAeTitle", "CT1\\" + QString(16, QLatin1Char('S')), true))
                            .object();
    // Three groups of 64 characters make 194 in all, which is accepted since the limit applies to
    // each group by itself.
    edges.insert("patientName", QString(64, QLatin1Char('A')) + "=" + QString(64, QLatin1Char('I')) + "="
                     + QString(64, QLatin1Char('P')));
    edges.insert("patientId", QString(64, QLatin1Char('P')));
    edges.insert("accessionNumber", QString(16, QLatin1Char('A')));
    // A leading blank does not keep the text from being a number, in contrast to the "72kg"
    // refused above.
    edges.insert("weight", " 72.5");
    edges.insert("patientSex", "O");
    edges.insert("studyUid", "9.0");
    const Answer edgesTaken = post(QJsonDocument(edges).toJson(QJsonDocument::Compact));
    EXPECT_EQ(edgesTaken.status, 201) << edgesTaken.body.constData();
    ASSERT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/mwl/9.0")).status, 204);

    // A study UID or an accession number that a procedure has already: 409
    // with the field named, the first one unchanged.
    const QJsonObject first = create(QStringLiteral("9.1"), QStringLiteral("FIRST"), { QStringLiteral("CT") });
    // Only the study UID is the same: the other name gives another accession number, so the
    // message must be about the UID.
    const Answer again = post(procedureJson(QStringLiteral("9.1"), QStringLiteral("SECOND"),
                                                { QStringLiteral("MR"), QStringLiteral("CT") }));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, QByteArray("studyUid: used by another procedure"));
    // The reverse case: a new UID, but the name "FIRST" leads to the same "ACC-FIRST".
    const Answer sameAccession = post(procedureJson(QStringLiteral("9.3"), QStringLiteral("FIRST"),
                                                    { QStringLiteral("MR") }));
    EXPECT_EQ(sameAccession.status, 409);
    EXPECT_EQ(sameAccession.body, QByteArray("accessionNumber: used by another procedure"));
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 1);
    // One step, although the refused procedures brought three more: neither left any of its steps
    // behind.
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 1);
    EXPECT_EQ(textsOf(list({}), "patientName"), QStringList { "FIRST" });
    // Without an accession number there is nothing to share.
    for (const char *uid : { "9.4", "9.5" }) {
        QJsonObject withoutAccession
            = QJsonDocument::fromJson(procedureJson(QLatin1String(uid), QStringLiteral("NONE"), { QStringLiteral("CT") }))
                  .object();
        // Both procedures carry the name "NONE", so with the field left in the second would be
        // refused because of "ACC-NONE".
        withoutAccession.remove("accessionNumber");
        EXPECT_EQ(post(QJsonDocument(withoutAccession).toJson(QJsonDocument::Compact)).status, 201) << uid;
    }
    for (const char *uid : { "9.4", "9.5" })
        ASSERT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/mwl/") + QLatin1String(uid)).status, 204);

    // Ranges the list cannot serve.
    const Answer bytes = curl(QStringLiteral("GET"), QStringLiteral("/v2/mwl"), { QStringLiteral("-H"), QStringLiteral("Range: bytes=0-10") });
    EXPECT_EQ(bytes.status, 416);
    // The refusal also tells the client which unit the list does understand.
    EXPECT_EQ(bytes.header(QStringLiteral("accept-ranges")), QStringLiteral("items"));
    // Bounds in the wrong order, bounds that are no numbers, and a unit other than "items".
    for (const char *range : { "items=3-1", "items=a-b", "pages=0-1" }) {
        SCOPED_TRACE(range);
        const Answer invalid = curl(QStringLiteral("GET"), QStringLiteral("/v2/mwl"),
                                        { QStringLiteral("-H"), QStringLiteral("Range: ") + QLatin1String(range) });
        EXPECT_EQ(invalid.status, 416);
    }

    // Step ids that are no positive numbers, unknown procedures and steps.
    const int stepId = first.value("steps").toArray().at(0).toObject().value("id").toInt();
    // 400 stands for a path that cannot name a step, including the empty study UID in "//steps/";
    // 404 stands for a well-formed one that leads nowhere. The step of 9.1 does exist, but asked
    // for under 9.2 it is not found: the UID and the id must belong together.
    const struct
    {
        const char *method;
        QString path;
        int status;
    } paths[] = {
        { "DELETE", QStringLiteral("/v2/mwl/9.1/steps/0"), 400 },
        { "DELETE", QStringLiteral("/v2/mwl/9.1/steps/abc"), 400 },
        { "DELETE", QStringLiteral("/v2/mwl/9.1/steps/-3"), 400 },
        { "POST", QStringLiteral("/v2/mwl/9.1/steps/x1/reset"), 400 },
        { "DELETE", QStringLiteral("/v2/mwl//steps/%1").arg(stepId), 400 },
        { "DELETE", QStringLiteral("/v2/mwl/9.1/steps/%1").arg(stepId + 1000), 404 },
        { "DELETE", QStringLiteral("/v2/mwl/9.2/steps/%1").arg(stepId), 404 },
        { "POST", QStringLiteral("/v2/mwl/9.2/steps/%1/reset").arg(stepId), 404 },
        { "DELETE", QStringLiteral("/v2/mwl/9.2"), 404 },
    };
    for (const auto &request : paths) {
        SCOPED_TRACE(qPrintable(request.path));
        const Answer answer = curl(QLatin1String(request.method), request.path);
        EXPECT_EQ(answer.status, request.status);
        EXPECT_TRUE(answer.body.isEmpty());
    }
    // The one step of 9.1 is still there, so none of the requests with its id under a wrong path
    // has touched it.
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 1);
}

// Takes one procedure through reset and removal, with performed steps (DICOM_MPPS) attached by
// SQL, since their fate differs between the two operations and depends on the status before the
// reset.
TEST_P(MwlResources, StepsAreRemovedAndReset)
{
    const QJsonArray steps = create(QStringLiteral("5.1"), QStringLiteral("P"),
                                    { QStringLiteral("CT"), QStringLiteral("MR"), QStringLiteral("DX") })
                                 .value("steps")
                                 .toArray();
    ASSERT_EQ(steps.size(), 3);
    const auto idOf = [&steps](int index) { return steps.at(index).toObject().value("id").toInt(); };
    // count() returns the first column of the first row, so here it fetches the ID for the inserts
    // below.
    const int procedureId = count(QStringLiteral("SELECT ID FROM DICOM_REQUESTED_PROC WHERE STUDY_UID = '5.1'"));

    // A step in progress and a completed one, each with its performed step.
    exec(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = 'IN_PROGRESS' WHERE ID = %1").arg(idOf(0)));
    exec(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = 'COMPLETED' WHERE ID = %1").arg(idOf(1)));
    for (int index : { 0, 1 }) {
        // Links a performed step to the procedure as well as to its scheduled step; the index
        // makes the two UIDs different.
        exec(QStringLiteral("INSERT INTO DICOM_MPPS (SOP_INSTANCE_UID, REQUESTED_PROC_ID, SCHEDULED_PROC_STEP_ID) "
                            "VALUES ('1.2.77.%1', %2, %3)")
                 .arg(index)
                 .arg(procedureId)
                 .arg(idOf(index)));
    }
    const auto mppsOf = [this](int stepId) {
        return count(QStringLiteral("SELECT COUNT(*) FROM DICOM_MPPS WHERE SCHEDULED_PROC_STEP_ID = %1").arg(stepId));
    };
    for (int index : { 0, 1 }) {
        const Answer reset = curl(QStringLiteral("POST"), QStringLiteral("/v2/mwl/5.1/steps/%1/reset").arg(idOf(index)));
        // The answer is the step itself after the change, so a client need not read it again.
        EXPECT_EQ(reset.status, 200);
        EXPECT_EQ(reset.object().value("status").toString(), QStringLiteral("SCHEDULED"));
        EXPECT_EQ(reset.object().value("id").toInt(), idOf(index));
    }
    // Resetting a step in progress drops the performed step that was under way, while the one of a
    // completed step stays as a record of work done.
    EXPECT_EQ(mppsOf(idOf(0)), 0); // was in progress
    EXPECT_EQ(mppsOf(idOf(1)), 1); // was completed
    // Three, because the third step was never changed and the two reset ones have joined it.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM DICOM_SCHEDULED_PROC_STEP WHERE STEP_STATUS = 'SCHEDULED'")), 3);

    // Steps go one by one; the last one takes its procedure along.
    for (int index : { 0, 1 }) {
        EXPECT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/mwl/5.1/steps/%1").arg(idOf(index))).status, 204);
        // Still one after each of the two removals, as the DX step remains.
        EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 1);
    }
    EXPECT_EQ(textsOf(curl(QStringLiteral("GET"), QStringLiteral("/v2/mwl/5.1/steps")).array(), "modality"),
              QStringList { "DX" });
    EXPECT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/mwl/5.1/steps/%1").arg(idOf(2))).status, 204);
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 0);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 0);
    // The performed step that survived the reset is gone too: it went with its scheduled step or
    // the procedure.
    EXPECT_EQ(rows("DICOM_MPPS"), 0);
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/v2/mwl/5.1")).status, 404);

    // A whole procedure.
    create(QStringLiteral("5.2"), QStringLiteral("Q"), { QStringLiteral("CT"), QStringLiteral("MR") });
    // Deleting the procedure takes its steps along, without removing them one by one first.
    EXPECT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/mwl/5.2")).status, 204);
    EXPECT_EQ(rows("DICOM_REQUESTED_PROC"), 0);
    EXPECT_EQ(rows("DICOM_SCHEDULED_PROC_STEP"), 0);
}

// Prepares one procedure for each reason to stay or to go, calls the cleanup once and compares
// what is left. 8.1 has only ended steps and goes, as does the row without steps. 8.2 stays for
// its MR in progress, 8.3 for its scheduled MR, 8.4 for its running performed step, and the UPS
// row because of its workitem.
TEST_P(MwlResources, CleanupAndUpsWorkitemsStay)
{
    create(QStringLiteral("8.3"), QStringLiteral("S"), { QStringLiteral("CT"), QStringLiteral("MR") });
    create(QStringLiteral("8.2"), QStringLiteral("P"), { QStringLiteral("CT"), QStringLiteral("MR") });
    create(QStringLiteral("8.1"), QStringLiteral("D"), { QStringLiteral("CT"), QStringLiteral("MR") });
    create(QStringLiteral("8.4"), QStringLiteral("A"), { QStringLiteral("CT") });
    exec(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = 'COMPLETED' WHERE MODALITY = 'CT'"));
    // A performed step still in progress on a completed step keeps its
    // procedure; one that has ended does not.
    for (const char *uid : { "8.4", "8.1" }) {
        // INSERT with SELECT looks up both IDs by study UID and modality, so the test need not
        // fetch them first. The two-argument arg() fills both places marked %1 with the UID in one
        // go.
        exec(QStringLiteral("INSERT INTO DICOM_MPPS (SOP_INSTANCE_UID, REQUESTED_PROC_ID, SCHEDULED_PROC_STEP_ID, STATUS) "
                            "SELECT '1.2.88.%1', rp.ID, sps.ID, '%2' FROM DICOM_REQUESTED_PROC rp "
                            "JOIN DICOM_SCHEDULED_PROC_STEP sps ON sps.REQUESTED_PROC_ID = rp.ID "
                            "WHERE rp.STUDY_UID = '%1' AND sps.MODALITY = 'CT'")
                 .arg(QLatin1String(uid), QLatin1String(uid == QLatin1String("8.4") ? "IN_PROGRESS" : "COMPLETED")));
    }
    exec(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = 'IN_PROGRESS' WHERE MODALITY = 'MR' "
                        "AND REQUESTED_PROC_ID = (SELECT ID FROM DICOM_REQUESTED_PROC WHERE STUDY_UID = '8.2')"));
    // Discontinued counts as ended just like completed, which leaves 8.1 without any open step.
    exec(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = 'DISCONTINUED' WHERE MODALITY = 'MR' "
                        "AND REQUESTED_PROC_ID = (SELECT ID FROM DICOM_REQUESTED_PROC WHERE STUDY_UID = '8.1')"));
    exec(QStringLiteral("UPDATE DICOM_SCHEDULED_PROC_STEP SET STEP_STATUS = 'SCHEDULED' WHERE MODALITY = 'MR' "
                        "AND REQUESTED_PROC_ID = (SELECT ID FROM DICOM_REQUESTED_PROC WHERE STUDY_UID = '8.3')"));
    // A procedure row without steps and a UPS workitem, written directly.
    exec(QStringLiteral("INSERT INTO DICOM_REQUESTED_PROC (ID, PATIENT_ID, PID, STUDY_UID) VALUES (900, -1, 'E', 'empty')"));
    exec(QStringLiteral("INSERT INTO DICOM_REQUESTED_PROC (ID, PATIENT_ID, PID, STUDY_UID) VALUES (901, -1, 'UPS', 'ups')"));
    // The link to row 901 is what makes that procedure a UPS workitem. Its status is "COMPLETED",
    // so it would look finished to a cleanup that went by the status alone.
    exec(QStringLiteral("INSERT INTO UNIFIED_PROCEDURE_STEP (ID, REQUESTED_PROCEDURE_ID, STEP_STATUS, INSTANCE_UID) "
                        "VALUES (901, 901, 'COMPLETED', '1.2.99.901')"));

    // The workitem is no procedure of the modality worklist.
    EXPECT_EQ(curl(QStringLiteral("GET"), QStringLiteral("/v2/mwl/ups")).status, 404);
    EXPECT_EQ(curl(QStringLiteral("DELETE"), QStringLiteral("/v2/mwl/ups")).status, 404);
    // The refused DELETE has left the workitem in place.
    EXPECT_EQ(rows("UNIFIED_PROCEDURE_STEP"), 1);

    EXPECT_EQ(curl(QStringLiteral("POST"), QStringLiteral("/v2/mwl/cleanup")).status, 204);
    QSqlQuery query(database->connection());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT STUDY_UID FROM DICOM_REQUESTED_PROC ORDER BY STUDY_UID")));
    QStringList left;
    while (query.next())
        left << query.value(0).toString();
    // "empty" and 8.1 are missing. The query sorts by UID, so the list can be compared in a fixed
    // order.
    EXPECT_EQ(left, (QStringList { "8.2", "8.3", "8.4", "ups" }));
    EXPECT_EQ(rows("UNIFIED_PROCEDURE_STEP"), 1);
    // Two steps each of 8.2 and 8.3 and one of 8.4. The completed CT steps of 8.2 and 8.3 are
    // still counted: cleanup removes whole procedures and not single ended steps.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM DICOM_SCHEDULED_PROC_STEP")), 5);
    // The running one of 8.4; the ended one of 8.1 went with its procedure.
    EXPECT_EQ(rows("DICOM_MPPS"), 1);
}

// Runs each TEST_P above once per entry of drivers(). The entry reaches SetUp through GetParam(),
// and testNameOf turns it into the last part of the test's name.
INSTANTIATE_TEST_SUITE_P(Servers, MwlResources, ::testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

} // namespace
