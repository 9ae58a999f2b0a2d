// The UPS-RS resources of the server binary on PostgreSQL and MariaDB: curl
// sends every request, pydicom makes the bodies and reads the answers, the
// rows are checked with SQL. 127.0.0.1 is a configured client with every
// right, 127.0.0.3 one without the store right, 127.0.0.2 unknown, 127.0.0.4 a
// trusted proxy.
#include "tests/support/CurlAnswer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <functional>
#include <memory>

using namespace TestSupport;

namespace {

// The Transaction UID that setState, update and complete use unless a test passes another one.
// Rows of claimed workitems are expected to hold it and HTTP answers are expected not to. It has
// two components after the 40 where uid() appends one, so no uid(n) can equal it.
const char *const kOwner = "1.2.826.0.1.3680043.2.1125.40.9.1";

using Answer = TestSupport::CurlAnswer;

// The row of a workitem as the store holds it.
struct Row
{
    // The stored term, written with an underscore: a row says IN_PROGRESS where a DICOM answer
    // says IN PROGRESS. Comparisons with a row and with an answer therefore need different texts.
    QString state;
    QString transactionUid;
    QString label;
    bool operator==(const Row &other) const
    {
        return state == other.state && transactionUid == other.transactionUid && label == other.label;
    }
};

// GoogleTest finds this operator through the namespace of Row and uses it to print both sides when
// an EXPECT_EQ on rows fails.
std::ostream &operator<<(std::ostream &out, const Row &row)
{
    return out << row.state.toStdString() << "/" << row.transactionUid.toStdString() << "/" << row.label.toStdString();
}

// One number gives one UID: uid(1) is 1.2.826.0.1.3680043.2.1125.40.1. Sorted lists of these
// compare as text, so numbers in one expected list should have the same count of digits; as text
// 10 would come before 9.
QString uid(int n)
{
    return QStringLiteral("1.2.826.0.1.3680043.2.1125.40.%1").arg(n);
}

// The parameter is the name of a database driver. GoogleTest builds a new fixture for each test
// and parameter, so every run has its own directory, database and server process, and workitem
// numbers may be used again in another test. The helpers fall into three groups: requests over
// HTTP (curl, send and what builds on them), requests over DIMSE (overDimse), and direct looks at
// the table (row, rowCount), which check what the server stored independently of what it answered.
class UpsRsTest : public ::testing::TestWithParam<QString>
{
protected:
    // The server is not started here, because a test may first add further AE titles and chooses
    // itself whether unknown clients are accepted. Each test calls startServer before its first
    // request.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        // The two rights values differ only in the bit worth 4: 7 is 4 + 2 + 1 and 3 is 2 + 1.
        // That bit is what RightsOfClients depends on when it expects 403 for the second address.
        addAeTitle("WEBCLIENT", "127.0.0.1", 7);
        addAeTitle("READER", "127.0.0.3", 3);
    }

    // GoogleTest calls this after a fatal failure too, so a test that stops half way still ends
    // its server before the fixture's members are destroyed. The check covers tests in which the
    // server never came up.
    void TearDown() override
    {
        if (server.isRunning())
            server.terminate(30000);
    }

    // Only the address ties an HTTP request to a title, since curl sends none; the port is 0 in
    // these rows. The ASSERT leaves this helper only, not the test that called it.
    void addAeTitle(const QString &title, const QString &ip, int rights)
    {
        QSqlQuery query(database->connection());
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) "
                                              "VALUES ('%1', 'test', '%2', 0, %3, 2)")
                                   .arg(title, ip)
                                   .arg(rights)));
    }

    // Writes the configuration, starts the server with it and returns once the HTTP port accepts
    // connections, so requests can follow directly. Both ports are 0 until this has run.
    void startServer(bool acceptUnknown = false)
    {
        QString ini = serverConfiguration(dir.path(), database->configurationSection());
        // The settings are added by replacing a section's heading with the heading and one more
        // line. The match is on the exact text with its line break; where the heading is not
        // found, replace changes nothing and reports nothing.
        ini.replace(QStringLiteral("[http_server]\n"), QStringLiteral("[http_server]\ntrusted_proxies=127.0.0.4\n"));
        if (acceptUnknown)
            ini.replace(QStringLiteral("[dicom]\n"), QStringLiteral("[dicom]\naccept_unknown=true\n"));
        // The ports are read back from the finished text, so the tests talk to the very numbers
        // the server is started with. wadoPort serves every HTTP request and upsPort only
        // overDimse.
        wadoPort = configuredNumber(ini, "study_web_service\\port");
        upsPort = configuredNumber(ini, "ups_service\\unsecure\\port");
        ASSERT_TRUE(server.startWithConfiguration(dir.path(), ini)) << qPrintable(server.output());
        ASSERT_TRUE(waitUntilListening(wadoPort)) << qPrintable(server.output());
    }

    Answer curl(const QString &method, const QString &path, const QStringList &extra = {},
                const QString &from = "127.0.0.1")
    {
        const QStringList arguments { "--interface", from, "-X", method };
        // The path is put in after the port, as the last argument, so a percent escape in it is
        // not taken for a place marker. With MR%20KNEE in the path, a later arg call would find
        // %20 and replace it.
        return TestSupport::runCurl(
            arguments + extra + QStringList { QStringLiteral("http://127.0.0.1:%1%2").arg(wadoPort).arg(path) },
            dir.filePath("answer.bin"));
    }

    // A body file made by pydicom: "file", "bare" or "base64".
    QString body(const QString &form, const QJsonObject &attributes)
    {
        // The counter gives each body its own file, request1.bin, request2.bin and so on. A path
        // returned earlier therefore keeps its content, and a test can make one body and send it
        // several times.
        const QString path = dir.filePath(QStringLiteral("request%1.bin").arg(++bodies));
        // The attributes travel to the script as one compact JSON argument, with DICOM keywords as
        // names. An empty array stands for a sequence without items and a null for an attribute
        // without a value.
        const ProcessResult result = runTool(
            "/usr/bin/python3", { sourceDir() + "/tests/worklist/ups_rs_bodies.py", "make", path, form,
                                  QString::fromUtf8(QJsonDocument(attributes).toJson(QJsonDocument::Compact)) });
        // An EXPECT and not an ASSERT, as in the other helpers that return something: GoogleTest's
        // ASSERT macros return without a value and compile only in functions returning void.
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        return path;
    }

    // Sends the file byte for byte; --data-binary, unlike --data, strips no line breaks, which
    // would damage a binary data set.
    Answer send(const QString &method, const QString &path, const QString &bodyPath, const QStringList &headers = {},
                const QString &from = "127.0.0.1")
    {
        QStringList extra { "--data-binary", "@" + bodyPath };
        // The default type is added only if the caller names none. Content-Encoding: BASE64 alone
        // still gets application/dicom, while a bare "Content-Type:" counts as named, and curl
        // then sends the request without that header.
        if (!headers.join(' ').contains("Content-Type", Qt::CaseInsensitive))
            extra << "-H" << "Content-Type: application/dicom";
        for (const QString &header : headers)
            extra << "-H" << header;
        return curl(method, path, extra, from);
    }

    // State and Transaction UID both go in the body, not in the query as for an update. An empty
    // Transaction UID leaves the attribute out altogether, which is how the missing one is tested.
    Answer setState(const QString &workitem, const QString &state, const QString &transactionUid = kOwner)
    {
        QJsonObject attributes { { "ProcedureStepState", state } };
        if (!transactionUid.isEmpty())
            attributes["TransactionUID"] = transactionUid;
        return send("PUT", "/workitems/" + workitem + "/state", body("bare", attributes));
    }

    // An update by the owner named in the query.
    Answer update(const QString &workitem, const QJsonObject &attributes, const QString &transactionUid = kOwner)
    {
        // With an empty owner the parameter stays in the query without a value.
        // StartDateTimesAndTheStandardsTerms sends it like that for a workitem nobody has claimed.
        return send("POST", QStringLiteral("/workitems/%1?TransactionUID=%2").arg(workitem, transactionUid),
                    body("bare", attributes));
    }

    // What a performer sets before completing: the performed item with its
    // end and its output.
    static QJsonObject performedItem(const char *end = "20260101120000")
    {
        // The output sequence is there but has no items, and that is enough for the completion to
        // be accepted. Without this item the owner's own COMPLETED is answered 409, as StatusTable
        // checks.
        return { { "UnifiedProcedureStepPerformedProcedureSequence",
                   QJsonArray { QJsonObject { { "PerformedProcedureStepStartDateTime", "20260101110000" },
                                              { "PerformedProcedureStepEndDateTime", end },
                                              { "OutputInformationSequence", QJsonArray {} } } } } };
    }

    // Works only for a workitem that is in progress and claimed with kOwner. The order matters:
    // the report comes first, because the change of state is refused without it. The report's
    // status is checked here; the answer returned is that of the state change, so callers expect
    // 202.
    Answer complete(const QString &workitem)
    {
        const Answer reported = update(workitem, performedItem());
        EXPECT_EQ(reported.status, 200) << qPrintable(reported.head);
        return setState(workitem, "COMPLETED");
    }

    // The patient, the priority and the state are the same for every workitem made from this, and
    // the searches count on that: a filter on PID40 or HIGH finds all of them and only the label
    // tells them apart.
    QJsonObject workitemAttributes(const QString &workitemUid, const QString &label = "CT HEAD")
    {
        return { { "SOPInstanceUID", workitemUid }, { "PatientName", "DOE^JANE" }, { "PatientID", "PID40" },
                 { "ProcedureStepLabel", label }, { "ScheduledProcedureStepPriority", "HIGH" },
                 { "ProcedureStepState", "SCHEDULED" } };
    }

    // For tests that need a workitem as a starting point. It takes its UID from the body alone,
    // and being void it can use ASSERT.
    void create(const QString &workitemUid)
    {
        const Answer answer = send("POST", "/workitems", body("file", workitemAttributes(workitemUid)));
        ASSERT_EQ(answer.status, 201) << qPrintable(answer.head);
    }

    // A workitem that is not stored gives a Row of three empty strings. Tests use that: an empty
    // state means that no row exists under this UID.
    Row row(const QString &workitemUid)
    {
        QSqlQuery query(database->connection());
        EXPECT_TRUE(query.exec(QStringLiteral("SELECT STEP_STATUS, TRANSACTION_UID, STEP_DESCRIPTION FROM "
                                              "UNIFIED_PROCEDURE_STEP WHERE INSTANCE_UID = '%1'")
                                   .arg(workitemUid)));
        Row result;
        if (query.next())
            result = { query.value(0).toString(), query.value(1).toString(), query.value(2).toString() };
        // The second next() must fail whether one row or none was found, so this catches only a
        // UID stored twice.
        EXPECT_FALSE(query.next()) << "two rows for " << qPrintable(workitemUid);
        return result;
    }

    // A failed query gives -1, which no expected count can equal.
    int rowCount()
    {
        QSqlQuery query(database->connection());
        EXPECT_TRUE(query.exec(QStringLiteral("SELECT COUNT(*) FROM UNIFIED_PROCEDURE_STEP")));
        return query.next() ? query.value(0).toInt() : -1;
    }

    // The top-level attributes of an answer body as pydicom reads it.
    QJsonObject read(const QByteArray &bytes, const QString &kind)
    {
        // One file name serves every call and is truncated each time, so only the last bytes read
        // are kept. The answer is an object with DICOM keywords as names, which lets a JSON answer
        // be compared with a binary one.
        const QString path = dir.filePath("read.bin");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        // Closing writes out what QFile still buffers; the script, a separate process, would
        // otherwise find a short file.
        file.close();
        const ProcessResult result =
            runTool("/usr/bin/python3", { sourceDir() + "/tests/worklist/ups_rs_bodies.py", "read", path, kind });
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        return QJsonDocument::fromJson(result.output.trimmed().toUtf8()).object();
    }

    // The workitems of a DICOM JSON answer: one array, each workitem's SOP
    // Instance UID, sorted.
    QStringList jsonUids(const Answer &answer)
    {
        // The type is compared whole, so an added parameter such as a charset would fail too.
        EXPECT_EQ(answer.header("content-type"), "application/dicom+json");
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(answer.body, &error);
        EXPECT_TRUE(document.isArray()) << qPrintable(error.errorString()) << answer.body.left(200).constData();
        QStringList uids;
        // 00080018 is the tag of SOP Instance UID. A workitem without it adds an empty string to
        // the list instead of vanishing, so the comparison with the expected UIDs still fails.
        for (const QJsonValue &workitem : document.array())
            uids << workitem["00080018"]["Value"][0].toString();
        // Sorting makes the comparison independent of the order in which the server lists its
        // matches. Expected lists have to be written in sorted order.
        uids.sort();
        return uids;
    }

    // The one workitem of a DICOM JSON answer, as pydicom reads it.
    QJsonObject onlyWorkitem(const Answer &answer)
    {
        // The workitem is taken out of its array and serialised again, since read handles one data
        // set. The result has keywords as names where the answer has tags.
        const QJsonArray workitems = QJsonDocument::fromJson(answer.body).array();
        EXPECT_EQ(workitems.size(), 1) << answer.body.left(200).constData();
        return read(QJsonDocument(workitems.first().toObject()).toJson(), "json");
    }

    // One object per part of a multipart answer, split by python's email parser.
    QList<QJsonObject> parts(const Answer &answer)
    {
        // The Content-Type header goes along with the body because it holds the boundary; without
        // it the parser could not tell where a part ends.
        const QString path = dir.filePath("parts.bin");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(answer.body);
        file.close();
        const ProcessResult result = runTool("/usr/bin/python3", { sourceDir() + "/tests/worklist/ups_rs_bodies.py",
                                                                   "parts", path, answer.header("content-type") });
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        QList<QJsonObject> list;
        // The script prints one JSON object per line. Lines that do not begin with a brace are
        // skipped, so only parts count.
        for (const QString &line : result.output.split('\n', Qt::SkipEmptyParts))
            if (line.startsWith('{'))
                list << QJsonDocument::fromJson(line.toUtf8()).object();
        return list;
    }

    // DIMSE requests of an odil peer over one association (see ups_requester.py).
    QJsonArray overDimse(const QJsonArray &requests, const QString &caller = "UPS_PERFORMER")
    {
        // The requests go to the script's standard input as one JSON array and the results come
        // back as another, which callers index in the order of their requests. The default caller
        // has no row from SetUp, so a test that uses it inserts UPS_PERFORMER into AE_TITLES
        // first.
        QProcess process;
        process.start("/usr/bin/python3", { sourceDir() + "/tests/worklist/ups_requester.py", "127.0.0.1",
                                            QString::number(upsPort), caller, "PACS_TEST" });
        process.write(QJsonDocument(requests).toJson());
        // Ends the script's input, so that a read up to the end of the stream returns.
        process.closeWriteChannel();
        process.waitForFinished(240000);
        // Reading empties the process's buffer, so the output is kept: it is needed both for the
        // failure message and for the result.
        const QByteArray printed = process.readAllStandardOutput();
        EXPECT_EQ(process.exitCode(), 0) << printed.constData() << process.readAllStandardError().constData();
        return QJsonDocument::fromJson(printed).array();
    }

    // Members are destroyed in reverse order: the server object goes first, then the database it
    // used, then the directory with its configuration. Keep this order when adding members.
    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    ServerProcess server;
    int wadoPort = 0;
    int upsPort = 0;
    // How many body files have been made so far; body() counts up before naming the next one.
    int bodies = 0;
};

// A new workitem's Location leads through the trusted proxy that serves
// DICOMweb under a path; the same headers from a client change nothing.
TEST_P(UpsRsTest, LocationBehindAProxy)
{
    startServer();
    const QStringList forwarding { "X-Forwarded-For: 127.0.0.1", "X-Forwarded-Proto: https",
                                   "X-Forwarded-Host: pacs.example.org", "X-Forwarded-Prefix: /dicom-web/" };
    Answer answer = send("POST", "/workitems", body("file", workitemAttributes(uid(1))), forwarding, "127.0.0.4");
    EXPECT_EQ(answer.status, 201) << qPrintable(answer.head);
    // Scheme, host and prefix all come from the forwarded headers, and no port is added. The
    // prefix was sent as /dicom-web/ with a closing slash, yet a single slash stands before
    // workitems.
    EXPECT_EQ(answer.header("location"), "https://pacs.example.org/dicom-web/workitems/" + uid(1));
    answer = send("POST", "/workitems", body("file", workitemAttributes(uid(2))), forwarding, "127.0.0.1");
    EXPECT_EQ(answer.status, 201) << qPrintable(answer.head);
    EXPECT_EQ(answer.header("location"), QStringLiteral("http://127.0.0.1:%1/workitems/%2").arg(wadoPort).arg(uid(2)));
}

// Creates three workitems, searches them, then takes the first from claim to completion. The
// searches have to come before the claim, because the filter on SCHEDULED with an offset of 2
// needs all three in that state.
TEST_P(UpsRsTest, WholeLifeOverHttp)
{
    startServer();
    // The UID in the query (the body's own is ignored), only in the body, and a base64 body.
    Answer answer = send("POST", "/workitems?SOPInstanceUID=" + uid(1), body("file", workitemAttributes(uid(99))));
    EXPECT_EQ(answer.status, 201) << qPrintable(answer.head);
    EXPECT_TRUE(answer.header("location").endsWith("/workitems/" + uid(1))) << qPrintable(answer.head);
    answer = send("POST", "/workitems", body("bare", workitemAttributes(uid(2), "MR KNEE")));
    EXPECT_EQ(answer.status, 201) << qPrintable(answer.head);
    // The encoding is named in capitals and is still understood. Since no Content-Type is given,
    // send adds application/dicom.
    answer = send("POST", "/workitems", body("base64", workitemAttributes(uid(3), "US")), { "Content-Encoding: BASE64" });
    EXPECT_EQ(answer.status, 201) << qPrintable(answer.head);
    EXPECT_EQ(row(uid(1)).state, "SCHEDULED");
    // An empty state means there is no row: the UID in the body was not stored next to the one
    // from the query.
    EXPECT_EQ(row(uid(99)).state, "");
    EXPECT_EQ(row(uid(2)).label, "MR KNEE");
    EXPECT_EQ(row(uid(3)).label, "US");

    // Each filter finds its workitems; every part is sized and typed.
    const struct
    {
        const char *query;
        // Sorted, as jsonUids returns them. 00100020 is the tag of PatientID used in place of the
        // keyword. The rows with limit and offset also fix the server's own order: of three
        // matches, limit=1 keeps uid(1) and offset=2 leaves uid(3).
        QStringList expected;
    } searches[] = {
        { "", { uid(1), uid(2), uid(3) } },
        { "?PatientID=PID40", { uid(1), uid(2), uid(3) } },
        { "?00100020=PID40&limit=1", { uid(1) } },
        { "?PatientName=DOE*&fuzzymatching=true", { uid(1), uid(2), uid(3) } },
        { "?ProcedureStepLabel=MR%20KNEE", { uid(2) } },
        { "?ProcedureStepState=SCHEDULED&offset=2", { uid(3) } },
        { "?ScheduledProcedureStepPriority=HIGH", { uid(1), uid(2), uid(3) } },
    };
    for (const auto &search : searches) {
        SCOPED_TRACE(search.query);
        answer = curl("GET", QStringLiteral("/workitems") + search.query, { "-H", "Accept: application/dicom+json" });
        ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
        EXPECT_EQ(jsonUids(answer), search.expected);
        // Binary data sets come as one part each, sized and typed.
        answer = curl("GET", QStringLiteral("/workitems") + search.query, { "-H", "Accept: application/dicom" });
        ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
        EXPECT_TRUE(answer.header("content-type").startsWith("multipart/related; type=application/dicom; boundary="));
        QStringList found;
        for (const QJsonObject &part : parts(answer)) {
            EXPECT_EQ(part["content-type"].toString(), "application/dicom");
            // The length the part declares is compared with the size the parser found, so a wrong
            // count fails even where the data set can still be read.
            EXPECT_EQ(part["content-length"].toString().toInt(), part["size"].toInt());
            found << part["attributes"].toObject()["SOPInstanceUID"].toString();
        }
        found.sort();
        // The same expected list as for JSON: the form asked for must not change which workitems
        // match.
        EXPECT_EQ(found, search.expected);
    }

    // An accepted change of state is answered 202, where an update is answered 200.
    EXPECT_EQ(setState(uid(1), "IN_PROGRESS").status, 202);
    EXPECT_EQ(row(uid(1)), (Row { "IN_PROGRESS", kOwner, "CT HEAD" }));
    // The workitem is claimed by now, so the update has to name its owner in the query. The row
    // checked next shows that the new label was stored.
    answer = send("POST", QStringLiteral("/workitems/%1?TransactionUID=%2").arg(uid(1), kOwner),
                  body("bare", { { "ProcedureStepLabel", "CT HEAD LATE" } }));
    EXPECT_EQ(answer.status, 200) << qPrintable(answer.head);
    EXPECT_EQ(row(uid(1)).label, "CT HEAD LATE");

    // Read while claimed and after: never a Transaction UID, the same
    // attributes in every form, the state in DICOM's terms.
    for (const QString &state : { QString("IN PROGRESS"), QString("COMPLETED") }) {
        SCOPED_TRACE(state.toStdString());
        // The first pass reads the workitem as it was claimed; the second completes it before
        // reading, so the same checks run in both states.
        if (state == "COMPLETED") {
            ASSERT_EQ(complete(uid(1)).status, 202);
        }
        const Answer json = curl("GET", "/workitems/" + uid(1), { "-H", "Accept: application/dicom+json" });
        ASSERT_EQ(json.status, 200);
        EXPECT_EQ(json.header("content-type"), "application/dicom+json");
        // The JSON form is the reference here: each binary answer, once read by pydicom, must give
        // exactly this object.
        const QJsonObject attributes = onlyWorkitem(json);
        EXPECT_EQ(attributes["ProcedureStepState"].toString(), state);
        EXPECT_EQ(attributes["ProcedureStepLabel"].toString(), "CT HEAD LATE");
        EXPECT_FALSE(attributes.contains("TransactionUID"));
        // Both types are answered with the type that was asked for and with the same data set in a
        // single body, not in parts.
        for (const QString &type : { QString("application/dicom"), QString("application/octet-stream") }) {
            const Answer binary = curl("GET", "/workitems/" + uid(1), { "-H", "Accept: " + type });
            ASSERT_EQ(binary.status, 200);
            EXPECT_EQ(binary.header("content-type"), type);
            EXPECT_EQ(read(binary.body, "binary"), attributes);
            // DCMTK reads the binary answer too.
            QFile file(dir.filePath("answer.dcm"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(binary.body);
            file.close();
            const ProcessResult dumped = runTool("dcm2json", { "-fc", file.fileName() });
            EXPECT_TRUE(dumped.succeeded()) << qPrintable(dumped.output);
            EXPECT_TRUE(dumped.output.contains(uid(1)));
            // This searches the text of the whole dump, so a Transaction UID inside a nested
            // sequence would be found as well as one at the top.
            EXPECT_FALSE(dumped.output.contains(kOwner));
        }
        const Answer xml = curl("GET", "/workitems/" + uid(1), { "-H", "Accept: application/dicom+xml" });
        ASSERT_EQ(xml.status, 200);
        EXPECT_EQ(xml.header("content-type"), "application/dicom+xml");
        EXPECT_TRUE(xml.body.contains("NativeDicomModel"));
        EXPECT_TRUE(xml.body.contains(uid(1).toUtf8()));
        EXPECT_FALSE(xml.body.contains(kOwner));
    }
    // The row keeps the owner after completion. Its absence from the answers above is therefore a
    // matter of what is sent, not of what is stored.
    EXPECT_EQ(row(uid(1)), (Row { "COMPLETED", kOwner, "CT HEAD LATE" }));
}

// The start date-time in the store's own form, matched with single values
// and ranges; the standard's "IN PROGRESS" and "transaction" parameter.
TEST_P(UpsRsTest, StartDateTimesAndTheStandardsTerms)
{
    startServer();
    // Returns the answer without judging it, because the same lambda makes workitems that must be
    // accepted and ones that must be refused.
    const auto createStarting = [&](const QString &workitemUid, const char *start) {
        QJsonObject attributes = workitemAttributes(workitemUid);
        attributes["ScheduledProcedureStepStartDateTime"] = QLatin1String(start);
        return send("POST", "/workitems", body("bare", attributes));
    };
    ASSERT_EQ(createStarting(uid(30), "20260101100000").status, 201);
    ASSERT_EQ(createStarting(uid(31), "20260102").status, 201);
    // A start that is no date-time is refused, never taken as a midnight.
    for (const char *start : { "2026-01-03", "soon", "20260101996000", "20260101XYZ", "20260101-20260102" }) {
        // One UID serves all the bad values, since none of them may create it; a wrongly accepted
        // one would show up here and again in the row check below. 20260101-20260102 is a valid
        // search range but no single start, and 20260101996000 has hour 99 and minute 60.
        EXPECT_EQ(createStarting(uid(32), start).status, 400) << start;
        // The same values are tried as an update of the unclaimed uid(31), whose stored start is
        // checked afterwards.
        EXPECT_EQ(update(uid(31), { { "ScheduledProcedureStepStartDateTime", start } }, QString()).status, 400) << start;
    }
    EXPECT_EQ(row(uid(32)).state, "");
    QSqlQuery query(database->connection());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT START_DATE, START_TIME FROM UNIFIED_PROCEDURE_STEP WHERE INSTANCE_UID "
                                          "IN ('%1', '%2') ORDER BY INSTANCE_UID")
                               .arg(uid(30), uid(31))));
    QStringList starts;
    while (query.next())
        starts << query.value(0).toString() + QLatin1Char(' ') + query.value(1).toString();
    // The start is stored as separate date and time columns. The workitem created with 20260102
    // alone has the time 000000, and the refused updates have not touched it.
    EXPECT_EQ(starts, (QStringList { "20260101 100000", "20260102 000000" }));

    // A value shorter than a full date-time covers its whole span: 20260101 finds the start at
    // 10:00:00 of that day. 20260101120000- leaves out uid(30), which starts at 10:00, and keeps
    // uid(31) at midnight of the next day. -202601011000 still includes 10:00:00 itself. A valid
    // value without a match gives 204, a malformed one 400.
    const struct
    {
        const char *query;
        int status;
        QStringList expected;
    } searches[] = {
        { "20260101100000", 200, { uid(30) } },
        { "20260101", 200, { uid(30) } },
        { "20260101-20260102", 200, { uid(30), uid(31) } },
        { "20260101120000-", 200, { uid(31) } },
        { "-202601011000", 200, { uid(30) } },
        { "20260103", 204, {} },
        { "2026-01-01", 400, {} },
    };
    for (const auto &search : searches) {
        SCOPED_TRACE(search.query);
        const Answer answer = curl("GET", QStringLiteral("/workitems?ScheduledProcedureStepStartDateTime=")
                                              + QLatin1String(search.query),
                                   { "-H", "Accept: application/dicom+json" });
        ASSERT_EQ(answer.status, search.status) << qPrintable(answer.head);
        // Only a 200 carries a list; a 204 or 400 has no JSON for jsonUids to check.
        if (search.status == 200) {
            EXPECT_EQ(jsonUids(answer), search.expected);
        }
    }

    // A shorter date-time is one: the start of its year, answered as sent.
    ASSERT_EQ(createStarting(uid(34), "2027").status, 201);
    // The workitem created with 2027 is found by the full form of that year's first moment,
    // 20270101000000.
    EXPECT_EQ(curl("GET", "/workitems?ScheduledProcedureStepStartDateTime=20270101000000",
                   { "-H", "Accept: application/dicom+json" })
                  .status,
              200);
    const Answer year = curl("GET", "/workitems/" + uid(34), { "-H", "Accept: application/dicom+json" });
    // The search works on the expanded start, but the retrieved workitem still shows the four
    // digits the client sent.
    EXPECT_EQ(onlyWorkitem(year)["ScheduledProcedureStepStartDateTime"].toString(), "2027");

    // Claimed with the DICOM term; found by it and by the stored one; updated
    // by its owner named with the standard's parameter.
    ASSERT_EQ(setState(uid(30), "IN PROGRESS").status, 202);
    EXPECT_EQ(row(uid(30)).state, "IN_PROGRESS");
    // Both spellings find the one claimed workitem, and the answer shows the DICOM term with its
    // space either way.
    for (const char *state : { "IN%20PROGRESS", "IN_PROGRESS" }) {
        const Answer answer = curl("GET", QStringLiteral("/workitems?ProcedureStepState=") + QLatin1String(state),
                                   { "-H", "Accept: application/dicom+json" });
        ASSERT_EQ(answer.status, 200) << state;
        EXPECT_EQ(onlyWorkitem(answer)["ProcedureStepState"].toString(), "IN PROGRESS");
    }
    // Only uid(30) is claimed with this UID. All three workitems come back, uid(30), uid(31) and
    // uid(34), so the parameter narrowed nothing and the answer does not tell who owns which
    // workitem.
    const Answer byTransaction = curl("GET", QStringLiteral("/workitems?TransactionUID=") + kOwner,
                                      { "-H", "Accept: application/dicom+json" });
    EXPECT_EQ(jsonUids(byTransaction).size(), 3) << "Transaction UID is no matching key";
    const Answer updated = send("POST", QStringLiteral("/workitems/%1?transaction=%2").arg(uid(30), kOwner),
                                body("bare", { { "ProcedureStepLabel", "RELABELLED" } }));
    EXPECT_EQ(updated.status, 200) << qPrintable(updated.head);
    EXPECT_EQ(row(uid(30)).label, "RELABELLED");
}

// Each refusal answers an empty body (a body of a type not read: the type
// that is) and leaves the rows as they were.
TEST_P(UpsRsTest, StatusTable)
{
    // The three workitems below cover the states the cases need. All cases share them, so a case
    // belongs in the table only if it changes nothing; requests that do change rows come after the
    // loop.
    startServer();
    create(uid(10)); // stays SCHEDULED
    create(uid(11)); // claimed
    create(uid(12)); // completed
    ASSERT_EQ(setState(uid(11), "IN_PROGRESS").status, 202);
    ASSERT_EQ(setState(uid(12), "IN_PROGRESS").status, 202);
    ASSERT_EQ(complete(uid(12)).status, 202);
    const QString notDicom = dir.filePath("text.bin");
    QFile text(notDicom);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("this is not a DICOM data set at all");
    text.close();
    const QString json = dir.filePath("workitem.json");
    QFile jsonFile(json);
    ASSERT_TRUE(jsonFile.open(QIODevice::WriteOnly));
    // 00741204 is the tag of Procedure Step Label, so this is well-formed DICOM JSON with an
    // attribute that could be updated. Its refusal is thus due to the type of the body and not to
    // its content.
    jsonFile.write(R"([{"00741204": {"vr": "LO", "Value": ["JSON LABEL"]}}])");
    jsonFile.close();
    const QStringList dicomJson { "Content-Type: application/dicom+json" };
    const QString empty = dir.filePath("empty.bin");
    // Opening for writing creates the file, and the temporary object closes it at once with
    // nothing in it.
    QFile(empty).open(QIODevice::WriteOnly);
    // Sent without a UID in the query either, so the server has nothing to name the workitem by.
    const QString noUid = body("bare", { { "ProcedureStepLabel", "X" } });

    const struct
    {
        const char *name;
        // Kept as a function so that a request, and any body it needs, is made only when the loop
        // reaches it. That lets the rows be checked after every single request.
        std::function<Answer()> request;
        int status;
    } cases[] = {
        // No Accept header means any type (JSON); types it cannot give, 406.
        { "no Accept", [&] { return curl("GET", "/workitems", { "-H", "Accept:" }); }, 200 },
        { "no Accept on one", [&] { return curl("GET", "/workitems/" + uid(10), { "-H", "Accept:" }); }, 200 },
        { "unoffered Accept", [&] { return curl("GET", "/workitems", { "-H", "Accept: image/png" }); }, 406 },
        { "unoffered Accept on one",
          [&] { return curl("GET", "/workitems/" + uid(10), { "-H", "Accept: text/html" }); }, 406 },
        { "no match", [&] { return curl("GET", "/workitems?PatientID=NOBODY", { "-H", "Accept: */*" }); }, 204 },
        { "unknown workitem", [&] { return curl("GET", "/workitems/" + uid(77), { "-H", "Accept: */*" }); }, 404 },
        { "empty Content-Type",
          [&] { return send("POST", "/workitems", body("bare", workitemAttributes(uid(20))), { "Content-Type:" }); }, 415 },
        { "empty body", [&] { return send("POST", "/workitems", empty); }, 400 },
        { "empty chunked body",
          [&] { return send("POST", "/workitems", empty, { "Transfer-Encoding: chunked" }); }, 400 },
        { "not DICOM", [&] { return send("POST", "/workitems", notDicom); }, 400 },
        // Bodies of a type that is not read are told which type is.
        { "DICOM JSON create", [&] { return send("POST", "/workitems?" + uid(22), json, dicomJson); }, 415 },
        { "DICOM JSON update", [&] { return send("POST", "/workitems/" + uid(10), json, dicomJson); }, 415 },
        { "DICOM JSON state", [&] { return send("PUT", "/workitems/" + uid(10) + "/state", json, dicomJson); }, 415 },
        { "DICOM XML create",
          [&] { return send("POST", "/workitems", body("bare", workitemAttributes(uid(22))), { "Content-Type: application/dicom+xml" }); },
          415 },
        { "JSON that is no DICOM",
          [&] { return send("POST", "/workitems?" + uid(22), json, { "Content-Type: application/json" }); }, 415 },
        { "no SOP Instance UID", [&] { return send("POST", "/workitems", noUid); }, 400 },
        { "duplicate create", [&] { return send("POST", "/workitems", body("bare", workitemAttributes(uid(10)))); }, 409 },
        { "state without Transaction UID", [&] { return setState(uid(10), "IN_PROGRESS", QString()); }, 400 },
        { "state not DICOM", [&] { return send("PUT", "/workitems/" + uid(10) + "/state", notDicom); }, 400 },
        { "back to SCHEDULED", [&] { return setState(uid(11), "SCHEDULED"); }, 400 },
        { "not a state", [&] { return setState(uid(10), "WAITING"); }, 400 },
        { "claimed twice", [&] { return setState(uid(11), "IN_PROGRESS", uid(500)); }, 409 },
        { "completed by another", [&] { return setState(uid(11), "COMPLETED", uid(500)); }, 409 },
        { "completed without what was performed", [&] { return setState(uid(11), "COMPLETED"); }, 409 },
        { "state of unknown", [&] { return setState(uid(77), "IN_PROGRESS"); }, 404 },
        { "update without owner, owner in body",
          [&] {
              // The owner is the right one but stands in the body, where an update does not look
              // for it; the answer is 400 and not 200. By contrast, a change of state takes the
              // Transaction UID from the body.
              return send("POST", "/workitems/" + uid(11),
                          body("bare", { { "ProcedureStepLabel", "Y" }, { "TransactionUID", kOwner } }));
          },
          400 },
        { "update of completed",
          [&] {
              // Named by its true owner, so the conflict can only come from the state: a completed
              // workitem takes no more updates.
              return send("POST", QStringLiteral("/workitems/%1?TransactionUID=%2").arg(uid(12), kOwner),
                          body("bare", { { "ProcedureStepLabel", "CHANGED LABEL" } }));
          },
          409 },
        { "update of unknown",
          [&] { return send("POST", "/workitems/" + uid(77), body("bare", { { "ProcedureStepLabel", "CHANGED LABEL" } })); }, 404 },
        { "cancel in progress", [&] { return curl("POST", "/workitems/" + uid(11) + "/cancelrequest"); }, 409 },
        { "cancel completed", [&] { return curl("POST", "/workitems/" + uid(12) + "/cancelrequest"); }, 409 },
        { "cancel unknown", [&] { return curl("POST", "/workitems/" + uid(77) + "/cancelrequest"); }, 404 },
    };
    // Taken once, after the workitems are set up. Every case is compared with these rows, so a
    // change is reported under the name of the case that caused it.
    const Row scheduled = row(uid(10));
    const Row claimed = row(uid(11));
    const Row completed = row(uid(12));
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const Answer answer = testCase.request();
        EXPECT_EQ(answer.status, testCase.status) << qPrintable(answer.head);
        // A 415 carries a short text and an Accept-Post header, for a PUT to the state resource as
        // well. A 200 is left alone by both branches, since its body is the requested content.
        if (answer.status == 415) {
            EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(answer.header("accept-post"), "application/dicom");
            EXPECT_TRUE(answer.body.contains("as application/dicom")) << answer.body.constData();
        } else if (answer.status != 200) {
            EXPECT_TRUE(answer.body.isEmpty());
        }
        EXPECT_EQ(row(uid(10)), scheduled);
        EXPECT_EQ(row(uid(11)), claimed);
        EXPECT_EQ(row(uid(12)), completed);
        // The count also catches a refused create that left a row under a UID no other check looks
        // at.
        EXPECT_EQ(rowCount(), 3);
    }

    // A bare data set of ten bytes (one short label) is a body like any other.
    const QString tenBytes = body("bare", { { "ProcedureStepLabel", "AB" } });
    // One element takes eight bytes for its tag and length, plus two for the value AB, which needs
    // no padding. The check makes sure the body is really this small before it is sent.
    ASSERT_EQ(QFileInfo(tenBytes).size(), 10);
    // No Transaction UID is needed, because nobody has claimed uid(10). The claimed uid(11)
    // answered 400 to an update without one.
    Answer answer = send("POST", "/workitems/" + uid(10), tenBytes);
    EXPECT_EQ(answer.status, 200) << qPrintable(answer.head);
    EXPECT_EQ(row(uid(10)).label, "AB");

    // Accept */* falls back to DICOM JSON.
    answer = curl("GET", "/workitems/" + uid(10), { "-H", "Accept: */*" });
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/dicom+json");
    // A chunked body with content is read; any Content-Type is taken as DICOM.
    answer = send("POST", "/workitems", body("bare", workitemAttributes(uid(21))),
                  { "Transfer-Encoding: chunked", "Content-Type: application/json" });
    // The table has the same application/json refused with 415. There the body was JSON; here it
    // is a DICOM data set, so for this type the bytes decide.
    EXPECT_EQ(answer.status, 201) << qPrintable(answer.head);
    EXPECT_EQ(row(uid(21)).state, "SCHEDULED");
    // A scheduled workitem nobody claimed is cancelled at once.
    answer = curl("POST", "/workitems/" + uid(10) + "/cancelrequest");
    // The same request was answered 409 for the claimed and the completed workitem. The row
    // changes before the next query, with no performer taking part.
    EXPECT_EQ(answer.status, 202);
    EXPECT_EQ(row(uid(10)).state, "CANCELED");
}

TEST_P(UpsRsTest, RightsOfClients)
{
    startServer();
    create(uid(30));
    // Made once and sent from three addresses. As the bytes are the same each time, only the
    // sender can explain the different answers.
    const QString claim = body("bare", { { "ProcedureStepState", "IN_PROGRESS" }, { "TransactionUID", kOwner } });
    // Without the store right: reads pass, changes do not.
    EXPECT_EQ(curl("GET", "/workitems/" + uid(30), { "-H", "Accept: */*" }, "127.0.0.3").status, 200);
    // A known client without the right gets 403, an unknown one 401. The row and the count checked
    // below show that the refused requests had no effect.
    EXPECT_EQ(send("POST", "/workitems", body("bare", workitemAttributes(uid(31))), {}, "127.0.0.3").status, 403);
    EXPECT_EQ(send("PUT", "/workitems/" + uid(30) + "/state", claim, {}, "127.0.0.3").status, 403);
    EXPECT_EQ(row(uid(30)).state, "SCHEDULED");
    EXPECT_EQ(rowCount(), 1);
    // An unknown client is refused.
    EXPECT_EQ(curl("GET", "/workitems", { "-H", "Accept: */*" }, "127.0.0.2").status, 401);
    EXPECT_EQ(send("PUT", "/workitems/" + uid(30) + "/state", claim, {}, "127.0.0.2").status, 401);
    // With the store right a state change passes.
    EXPECT_EQ(send("PUT", "/workitems/" + uid(30) + "/state", claim).status, 202);
    // The workitem is still unclaimed after two refused attempts; otherwise this third claim could
    // not have passed.
    EXPECT_EQ(row(uid(30)).state, "IN_PROGRESS");
}

TEST_P(UpsRsTest, UnknownClientsWhenAccepted)
{
    // Sets accept_unknown=true. The address that gets 401 in RightsOfClients can now read and also
    // create, though it still has no row in AE_TITLES.
    startServer(true);
    EXPECT_EQ(send("POST", "/workitems", body("bare", workitemAttributes(uid(40))), {}, "127.0.0.2").status, 201);
    EXPECT_EQ(curl("GET", "/workitems", { "-H", "Accept: */*" }, "127.0.0.2").status, 200);
}

// One road for both protocols: what one side starts the other finishes.
TEST_P(UpsRsTest, AcrossDimseAndHttp)
{
    QSqlQuery query(database->connection());
    ASSERT_TRUE(query.exec("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) "
                           "VALUES ('UPS_PERFORMER', 'test', '127.0.0.1', 104, 13, 1)"));
    startServer();
    // Different from kOwner, so the row shows that the claim made over DIMSE is the one in force.
    const QString dimseOwner = uid(601);
    // The dataset holds the same two attributes that setState puts into its body, so both roads
    // ask for the same change.
    auto claim = [](const QString &workitem, const QString &transactionUid, const QString &state) {
        return QJsonObject { { "command", "action" }, { "uid", workitem }, { "actionType", 1 }, { "sopClass", "pull" },
                             { "dataset", QJsonObject { { "TransactionUID", transactionUid },
                                                        { "ProcedureStepState", state } } } };
    };

    // Created here, claimed over DIMSE, completed here with the same Transaction UID.
    create(uid(50));
    QJsonArray results = overDimse({ claim(uid(50), dimseOwner, "IN_PROGRESS") });
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0].toObject()["status"].toInt(), 0);
    EXPECT_EQ(row(uid(50)), (Row { "IN_PROGRESS", dimseOwner, "CT HEAD" }));
    // The owner is passed explicitly and complete() is not used, because that would report as
    // kOwner, who does not own this workitem.
    EXPECT_EQ(update(uid(50), performedItem(), dimseOwner).status, 200);
    EXPECT_EQ(setState(uid(50), "COMPLETED", dimseOwner).status, 202);
    EXPECT_EQ(row(uid(50)).state, "COMPLETED");

    // Created over DIMSE, found, claimed and cancelled here.
    const QJsonObject dataset {
        { "SpecificCharacterSet", "ISO_IR 192" }, { "ScheduledProcedureStepPriority", "LOW" },
        { "InputReadinessState", "READY" }, { "ProcedureStepLabel", "FROM DIMSE" }, { "WorklistLabel", "CT" },
        { "ScheduledProcedureStepStartDateTime", "20260101100000" }, { "RequestedProcedureID", "RP1" },
        { "TransactionUID", QJsonValue() }, { "RequestedProcedureDescription", "Chest CT" },
        { "PatientID", "PID51" }, { "PatientName", "ROE^RICHARD" }, { "PatientBirthDate", "19700101" },
        { "PatientSex", "M" }, { "AdmissionID", "ADM1" }, { "StudyInstanceUID", uid(52) },
        { "AccessionNumber", "ACC51" }, { "ProcedureStepState", "SCHEDULED" },
        { "ScheduledHumanPerformersSequence",
          QJsonArray { QJsonObject { { "HumanPerformerName", "JONES^B" }, { "HumanPerformerOrganization", "RAD" } } } },
        { "ScheduledWorkitemCodeSequence",
          QJsonArray { QJsonObject { { "CodeValue", "C1" }, { "CodingSchemeDesignator", "99X" },
                                     { "CodingSchemeVersion", "1" }, { "CodeMeaning", "code" } } } },
    };
    results = overDimse({ QJsonObject { { "command", "create" }, { "uid", uid(51) }, { "dataset", dataset } } });
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0].toObject()["status"].toInt(), 0);
    // PID51 occurs in this data set alone; the workitem created over HTTP has PID40. The search
    // can therefore return only the one made over DIMSE.
    const Answer found = curl("GET", "/workitems?PatientID=PID51", { "-H", "Accept: application/dicom+json" });
    ASSERT_EQ(found.status, 200) << qPrintable(found.head);
    EXPECT_EQ(onlyWorkitem(found)["ProcedureStepLabel"].toString(), "FROM DIMSE");
    EXPECT_EQ(setState(uid(51), "IN_PROGRESS").status, 202);
    EXPECT_EQ(setState(uid(51), "CANCELED").status, 202);
    // Cancelled by its owner through the state resource while in progress, where a cancel request
    // is refused with 409. The row keeps the owner.
    EXPECT_EQ(row(uid(51)), (Row { "CANCELED", kOwner, "FROM DIMSE" }));
}

TEST_P(UpsRsTest, CreationTakesTheWorkitemUidInTheFormsClientsUse)
{
    startServer();
    // Every body names uid(69). A form the server did not understand would fall back to that UID,
    // and the Location, the row and the UID read back would all be wrong. The form without a query
    // comes last, as it is the one that really creates uid(69).
    const struct
    {
        const char *form;
        QString query;
        QString created;
    } forms[] = {
        { "the UID alone", "?" + uid(60), uid(60) },
        { "workitem", "?workitem=" + uid(61), uid(61) },
        { "AffectedSOPInstanceUID", "?AffectedSOPInstanceUID=" + uid(62), uid(62) },
        { "its tag", "?00001000=" + uid(63), uid(63) },
        { "SOPInstanceUID", "?SOPInstanceUID=" + uid(64), uid(64) },
        { "none: the body's own", "", uid(69) },
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.form);
        const Answer answer = send("POST", "/workitems" + form.query, body("bare", workitemAttributes(uid(69))));
        EXPECT_EQ(answer.status, 201) << qPrintable(answer.head);
        EXPECT_TRUE(answer.header("location").endsWith("/workitems/" + form.created)) << qPrintable(answer.head);
        EXPECT_EQ(row(form.created).state, "SCHEDULED");
        // Read back under its UID, whatever the body named.
        const Answer read = curl("GET", "/workitems/" + form.created, { "-H", "Accept: application/dicom+json" });
        EXPECT_EQ(onlyWorkitem(read)["SOPInstanceUID"].toString(), form.created);
    }
    // One row per form: no request stored a second workitem under the UID in its body.
    EXPECT_EQ(rowCount(), 6);
}

// One workitem through a performer's whole life, every attribute given
// read back by N-GET, C-FIND and UPS-RS as it was given; nothing of the
// performer's made up, nothing scheduled copied into what was performed.
TEST_P(UpsRsTest, APerformersWholeLifeReadsBackOverDimseAndHttp)
{
    QSqlQuery query(database->connection());
    ASSERT_TRUE(query.exec("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) "
                           "VALUES ('UPS_PERFORMER', 'test', '127.0.0.1', 104, 13, 1)"));
    // A second title, so that the N-GET requests come from a peer that neither created nor claimed
    // the workitem.
    ASSERT_TRUE(query.exec("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) "
                           "VALUES ('UPS_READER', 'test', '127.0.0.1', 104, 15, 1)"));
    startServer();
    const QString workitem = uid(80);
    const QString owner = uid(81);
    // A code sequence with a single item; use append on the result to get more.
    const auto code = [](const char *value, const char *meaning) {
        return QJsonArray { QJsonObject { { "CodeValue", value }, { "CodingSchemeDesignator", "99TEST" },
                                          { "CodeMeaning", meaning } } };
    };
    const auto instance = [](const char *study, const char *sop) {
        return QJsonObject { { "StudyInstanceUID", study }, { "SeriesInstanceUID", QString(study) + ".1" },
                             { "TypeOfInstances", "DICOM" },
                             { "ReferencedSOPSequence",
                               QJsonArray { QJsonObject { { "ReferencedSOPClassUID", "1.2.840.10008.5.1.4.1.1.2" },
                                                          { "ReferencedSOPInstanceUID", sop } } } },
                             { "DICOMRetrievalSequence", QJsonArray { QJsonObject { { "RetrieveAETitle", "ARCHIVE" } } } } };
    };
    // Two items, because a store that keeps only the first of a sequence would pass every check
    // that looks at first items. The count is checked for each road at the end.
    QJsonArray workitemCodes = code("W1", "first code");
    workitemCodes.append(code("W2", "second code").first());
    const QJsonObject creation {
        { "SpecificCharacterSet", "ISO_IR 192" }, { "ScheduledProcedureStepPriority", "HIGH" },
        { "InputReadinessState", "READY" }, { "ProcedureStepLabel", "LIFE" }, { "WorklistLabel", "LIFE WORKLIST" },
        { "ScheduledProcedureStepStartDateTime", "20260101100000" }, { "TransactionUID", QJsonValue() },
        { "PatientID", "PID80" }, { "PatientName", "LIFE^WHOLE" }, { "PatientBirthDate", "19700101" },
        { "PatientSex", "F" }, { "AdmissionID", "ADM80" }, { "ProcedureStepState", "SCHEDULED" },
        { "ReferencedRequestSequence",
          QJsonArray { QJsonObject { { "StudyInstanceUID", uid(82) }, { "AccessionNumber", "ACC-LIFE" },
                                     { "RequestedProcedureID", "RP-LIFE-7" },
                                     { "RequestedProcedureDescription", "Chest CT" },
                                     { "RequestedProcedureCodeSequence", code("RPC1", "requested") } } } },
        { "ScheduledHumanPerformersSequence",
          QJsonArray { QJsonObject { { "HumanPerformerName", "JONES^B" }, { "HumanPerformerOrganization", "RAD" } } } },
        { "ScheduledWorkitemCodeSequence", workitemCodes },
        { "ScheduledStationNameCodeSequence", code("ST1", "station") },
        { "ScheduledStationClassCodeSequence", code("CL1", "class") },
        { "ScheduledStationGeographicLocationCodeSequence", code("GEO1", "room 1") },
        { "ScheduledProcessingParametersSequence",
          QJsonArray { QJsonObject { { "ValueType", "TEXT" }, { "ConceptNameCodeSequence", code("P1", "speed") },
                                     { "TextValue", "slow" } } } },
        { "CommentsOnTheScheduledProcedureStep", "bring the old films" },
        { "ExpectedCompletionDateTime", "20260102120000" },
        { "InputInformationSequence", QJsonArray { instance("1.2.3.10", "1.2.3.10.1.1") } },
    };
    // Reports progress only and has no performed item, so completion must still be refused after
    // it.
    const QJsonObject progress { { "TransactionUID", owner },
                                 { "ProcedureStepProgressInformationSequence",
                                   QJsonArray { QJsonObject { { "ProcedureStepProgress", "50" },
                                                              { "ProcedureStepProgressDescription", "half way" } } } } };
    const QJsonObject performed {
        { "TransactionUID", owner },
        { "UnifiedProcedureStepPerformedProcedureSequence",
          QJsonArray { QJsonObject {
              { "ActualHumanPerformersSequence",
                QJsonArray { QJsonObject { { "HumanPerformerCodeSequence", code("HP1", "radiographer") },
                                           { "HumanPerformerName", "ACTUAL^PERFORMER" },
                                           { "HumanPerformerOrganization", "SITE" } } } },
              { "PerformedStationNameCodeSequence", code("PST1", "performed station") },
              { "PerformedWorkitemCodeSequence", code("PW1", "performed work") },
              { "PerformedProcedureStepStartDateTime", "20260101110000" },
              { "PerformedProcedureStepEndDateTime", "20260101113000" },
              { "OutputInformationSequence", QJsonArray { instance("1.2.3.20", "1.2.3.20.1.1") } } } } },
    };
    // An empty dataset is left out of the request, as an N-GET needs none.
    const auto dimse = [](const char *command, const QString &target, const QJsonObject &dataset) {
        QJsonObject request { { "command", command }, { "uid", target }, { "sopClass", "push" } };
        if (!dataset.isEmpty())
            request["dataset"] = dataset;
        return request;
    };
    const auto changeState = [&](const char *state) {
        QJsonObject request = dimse("action", workitem, { { "TransactionUID", owner }, { "ProcedureStepState", state } });
        request["actionType"] = 1;
        return request;
    };
    const auto get = [&] { return dimse("get", workitem, {}); };
    // The search names its workitem in the dataset as a matching key, so the uid of the request
    // stays empty. It replaces the push class set by dimse with pull.
    const auto find = [&] {
        QJsonObject request = dimse("find", QString(), { { "SOPInstanceUID", workitem } });
        request["sopClass"] = "pull";
        return request;
    };

    // Created and claimed: nothing performed yet, so nothing of it is shown.
    QJsonArray answers = overDimse({ dimse("create", workitem, creation), changeState("IN PROGRESS") });
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(answers[0].toObject()["status"].toInt(), 0);
    EXPECT_EQ(answers[1].toObject()["status"].toInt(), 0);
    answers = overDimse({ get() }, "UPS_READER");
    ASSERT_EQ(answers.size(), 1);
    const QJsonObject claimed = answers[0].toObject()["dataset"].toObject();
    // The data set comes back with tags as names; 00741000 is the state, shown with a space.
    EXPECT_EQ(claimed["00741000"]["Value"][0].toString(), "IN PROGRESS");
    EXPECT_FALSE(claimed.contains("00741216")) << "no performed item before the performer sets one";

    // Progress, then results; completion without them was refused first.
    answers = overDimse({ dimse("set", workitem, progress), changeState("COMPLETED"), dimse("set", workitem, performed),
                          changeState("COMPLETED") });
    // Four requests, four answers: the refusal in the middle does not end the association.
    ASSERT_EQ(answers.size(), 4);
    EXPECT_EQ(answers[0].toObject()["status"].toInt(), 0);
    // The very same request succeeds as the fourth one. The only thing between them is the
    // performed item, so its absence was the reason for the refusal.
    EXPECT_EQ(answers[1].toObject()["status"].toInt(), 0xC304);
    EXPECT_EQ(answers[2].toObject()["status"].toInt(), 0);
    EXPECT_EQ(answers[3].toObject()["status"].toInt(), 0);
    EXPECT_EQ(row(workitem).state, "COMPLETED");

    answers = overDimse({ get() }, "UPS_READER");
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].toObject()["status"].toInt(), 0);
    const QJsonValue got = answers[0].toObject()["dataset"];
    answers = overDimse({ find() });
    ASSERT_EQ(answers.size(), 1);
    const QJsonArray matches = answers[0].toObject()["matches"].toArray();
    ASSERT_EQ(matches.size(), 1);
    const Answer retrieved = curl("GET", "/workitems/" + workitem, { "-H", "Accept: application/dicom+json" });
    ASSERT_EQ(retrieved.status, 200);
    // Parsed directly and not through onlyWorkitem, which would turn the tags into keywords. All
    // four data sets need tags as names, so that one table of paths fits them.
    const QJsonArray retrievedItems = QJsonDocument::fromJson(retrieved.body).array();
    ASSERT_EQ(retrievedItems.size(), 1);
    const Answer searched = curl("GET", "/workitems?PatientID=PID80", { "-H", "Accept: application/dicom+json" });
    ASSERT_EQ(searched.status, 200);
    const QJsonArray searchedItems = QJsonDocument::fromJson(searched.body).array();
    ASSERT_EQ(searchedItems.size(), 1);

    // The first value along a path of tags (first items of sequences); DICOM
    // JSON and pydicom's JSON form are alike.
    const auto valueAt = [](QJsonValue current, const QStringList &path) {
        // The path 00741216, 00404051 goes into the first performed item and then to its end. A
        // step that is missing or has no values gives an empty string, so absence can be expected
        // like any other value.
        for (const QString &tag : path) {
            const QJsonArray values = current[tag]["Value"].toArray();
            if (values.isEmpty())
                return QString();
            current = values.first();
        }
        // A person name is an object in DICOM JSON, with the usual spelling under Alphabetic.
        if (current.isObject())
            return current["Alphabetic"].toString();
        // Numbers are turned into text so that the table can hold strings only: a progress of 50
        // given as a number becomes "50".
        return current.isDouble() ? QString::number(current.toDouble()) : current.toString();
    };
    const struct
    {
        const char *name;
        QStringList path;
        // Empty for something that must not be there, as in the last row of the table, which looks
        // for the scheduled start inside the performed item.
        QString value;
    } expected[] = {
        { "state", { "00741000" }, "COMPLETED" },
        { "input instance", { "00404021", "00081199", "00081155" }, "1.2.3.10.1.1" },
        { "input retrieval", { "00404021", "0040E021", "00080054" }, "ARCHIVE" },
        { "scheduled workitem code", { "00404018", "00080100" }, "W1" },
        { "station name code", { "00404025", "00080100" }, "ST1" },
        { "station class code", { "00404026", "00080100" }, "CL1" },
        { "station location code", { "00404027", "00080100" }, "GEO1" },
        { "processing parameter", { "00741210", "0040A160" }, "slow" },
        { "comments", { "00400400" }, "bring the old films" },
        { "expected completion", { "00404011" }, "20260102120000" },
        { "worklist label", { "00741202" }, "LIFE WORKLIST" },
        { "requested procedure ID", { "0040A370", "00401001" }, "RP-LIFE-7" },
        { "accession number", { "0040A370", "00080050" }, "ACC-LIFE" },
        { "requested procedure code", { "0040A370", "00321064", "00080100" }, "RPC1" },
        { "scheduled performer", { "00404034", "00404037" }, "JONES^B" },
        { "progress", { "00741002", "00741004" }, "50" },
        { "progress description", { "00741002", "00741006" }, "half way" },
        { "actual performer", { "00741216", "00404035", "00404037" }, "ACTUAL^PERFORMER" },
        { "actual performer code", { "00741216", "00404035", "00404009", "00080100" }, "HP1" },
        { "performed station", { "00741216", "00404028", "00080100" }, "PST1" },
        { "performed workitem code", { "00741216", "00404019", "00080100" }, "PW1" },
        { "performed start", { "00741216", "00404050" }, "20260101110000" },
        { "performed end", { "00741216", "00404051" }, "20260101113000" },
        { "output instance", { "00741216", "00404033", "00081199", "00081155" }, "1.2.3.20.1.1" },
        { "no scheduled start among what was performed", { "00741216", "00404005" }, "" },
    };
    const struct
    {
        const char *road;
        QJsonValue dataset;
    } roads[] = { { "N-GET", got }, { "C-FIND", matches[0] }, { "UPS-RS retrieve", retrievedItems[0] },
                  { "UPS-RS search", searchedItems[0] } };
    // Two DIMSE and two HTTP roads face the same expectations, so an attribute that only one of
    // them drops is reported with the name of the road.
    for (const auto &road : roads) {
        SCOPED_TRACE(road.road);
        for (const auto &attribute : expected)
            EXPECT_EQ(valueAt(road.dataset, attribute.path), attribute.value) << attribute.name;
        EXPECT_EQ(road.dataset["00404018"]["Value"].toArray().size(), 2) << "both scheduled workitem codes";
        // 00081195 is the tag of Transaction UID. The performer sent it with each set and each
        // change of state, so the server knows it and must hold it back.
        EXPECT_FALSE(road.dataset.toObject().contains("00081195")) << "no Transaction UID";
    }
    // The workitem ended when its performer said it did.
    query.exec(QStringLiteral("SELECT FINISH_DATE, FINISH_TIME FROM UNIFIED_PROCEDURE_STEP WHERE INSTANCE_UID = '%1'")
                   .arg(workitem));
    ASSERT_TRUE(query.next());
    // Date and time joined give the end from the performed item, 11:30 on the first of January.
    // The expected completion is noon of the next day, and the time of the request is not used
    // either.
    EXPECT_EQ(query.value(0).toString() + query.value(1).toString(), "20260101113000");
}

// Runs every TEST_P above once for each driver that drivers() returns; testNameOf supplies the
// part of the test name that tells the databases apart.
INSTANTIATE_TEST_SUITE_P(Servers, UpsRsTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

} // namespace
