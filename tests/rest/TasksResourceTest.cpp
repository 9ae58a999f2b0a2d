// /v2/tasks on the real server: schedule rows written and read back from
// the table, task settings through the INI file, refusals that change
// neither, the regional PACS certificate in the trusted folder, the echo
// against a DCMTK storescp and the resets of the series flags.
#include "tests/rest/AdminApiFixture.h"
#include "tests/support/TestCertificates.h"

#include <QDir>
#include <QElapsedTimer>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

using namespace AdminApi;
using namespace TestSupport;

namespace {

// Run once per database driver. The helpers look at the same state by separate roads, the REST
// answer, the database table and the files on disk, so a test can tell a wrong answer from a wrong
// write.
class TasksResourceTest : public AdminApiTest
{
protected:
    // A file that cannot be opened gives an empty array, just as an empty file does; the result
    // alone does not tell the two apart.
    QByteArray fileBytes(const QString &file) const
    {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    // Read from disk on each call, so two calls around a group of requests show whether the server
    // rewrote even one byte of its settings.
    QByteArray ini() const { return fileBytes(configPath); }

    QString trustedFolder() const { return path(QStringLiteral("certs/trusted")); }

    // Every row of the schedule as "id|type|day|start|end".
    QStringList scheduleRows()
    {
        // Goes through the server, unlike tableRows. The status is checked with EXPECT because
        // ASSERT returns without a value and cannot be used in a function that returns a list; a
        // body that is no JSON array then simply gives no rows.
        const Answer list = call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/schedule"));
        EXPECT_EQ(list.status, 200);
        QStringList rows;
        for (const QJsonValue &value : QJsonDocument::fromJson(list.body.toUtf8()).array()) {
            const QJsonObject row = value.toObject();
            // The two times go into one arg call, which fills %4 and %5 in a single pass. The
            // layout must stay the same as in tableRows, because the tests compare both lists with
            // the same expected strings.
            rows << QStringLiteral("%1|%2|%3|%4|%5")
                        .arg(row.value(QStringLiteral("id")).toInt())
                        .arg(row.value(QStringLiteral("taskType")).toInt())
                        .arg(row.value(QStringLiteral("dayOfWeek")).toInt())
                        .arg(row.value(QStringLiteral("startTime")).toString(), row.value(QStringLiteral("endTime")).toString());
        }
        return rows;
    }

    // The table itself, as the database client reads it.
    QStringList tableRows()
    {
        // COALESCE keeps the row readable when a time is NULL, since a NULL argument can turn the
        // whole CONCAT into NULL. CHAR(8) has room for "01:00:00", and the order by ID lets tests
        // name rows by position.
        return column(QStringLiteral("SELECT CONCAT(ID, '|', TASK_TYPE, '|', DAY_OF_WEEK, '|', COALESCE(CAST(START_TIME AS "
                                     "CHAR(8)), ''), '|', COALESCE(CAST(END_TIME AS CHAR(8)), '')) FROM TASKS_SCHEDULE "
                                     "ORDER BY ID"));
    }

    // A complete, valid body. The extra text is pasted right before the closing brace, so it has
    // to start with a comma, as in ,"certFile":"../x". Tests also derive bodies with replace on
    // the exact spelling used here; changing the spacing or a default value would turn those
    // replacements into no-ops.
    QByteArray regionalBody(int port, const QString &extra = {}) const
    {
        return QStringLiteral(R"({"enabled":false,"aetitle":"REGIONAL","address":"127.0.0.1","port":%1,"useTlsPort":false,
            "preferredTransferSyntax":"","useExtendedSearch":false,"verificateSend":true,"dcmConnectionTimeout":20000,
            "tcpConnectionTimeout":5000,"dataTransferTimeout":15000%2})")
            .arg(port)
            .arg(extra)
            .toUtf8();
    }

    // Every file below the test's folder, outside the server's own run and log files.
    QStringList filesOutsideTrusted()
    {
        // Gives names only, not contents. Hidden files are listed as well, so a temporary file
        // with a leading dot would show up.
        QStringList files;
        QDirIterator it(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            // The running server may write to its logs and run folders at any moment, which would
            // make two listings differ for no reason of the test's.
            if (!file.startsWith(trustedFolder()) && !file.contains(QLatin1String("/logs/"))
                && !file.contains(QLatin1String("/run/")))
                files << file;
        }
        // QDirIterator promises no order, and the lists are compared as a whole.
        files.sort();
        return files;
    }
};

// Follows two rows through their life: create both, change the first, try the refusals, delete the
// first. The second row is the witness that nothing else is touched.
TEST_P(TasksResourceTest, ScheduleRowsAreWrittenReadAndRemoved)
{
    startServer();
    const Answer added = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/tasks/schedule"),
                                  R"({"taskType":1,"dayOfWeek":2,"startTime":"01:00","endTime":"02:00"})");
    ASSERT_EQ(added.status, 201) << qPrintable(added.body);
    const int id = added.object().value(QStringLiteral("id")).toInt();
    EXPECT_GT(id, 0);
    // The request said "01:00"; the answer already carries the seconds, in the form the table
    // gives back.
    EXPECT_EQ(added.object().value(QStringLiteral("startTime")).toString(), QStringLiteral("01:00:00"));
    EXPECT_EQ(added.object().value(QStringLiteral("endTime")).toString(), QStringLiteral("02:00:00"));
    // A row with an end but no start is accepted too; it is the case that exercises a missing time
    // in both row helpers.
    const Answer open = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/tasks/schedule"),
                                 R"({"taskType":3,"dayOfWeek":6,"startTime":"","endTime":"23:30:15"})");
    ASSERT_EQ(open.status, 201) << qPrintable(open.body);
    const int openId = open.object().value(QStringLiteral("id")).toInt();
    // The ids come from the answers, so the check does not depend on where the numbering starts.
    // Comparing the whole list also proves that the schedule was empty before the test.
    EXPECT_EQ(tableRows(), (QStringList { QStringLiteral("%1|1|2|01:00:00|02:00:00").arg(id),
                                          QStringLiteral("%1|3|6||23:30:15").arg(openId) }));
    EXPECT_EQ(scheduleRows(), (QStringList { QStringLiteral("%1|1|2|01:00:00|02:00:00").arg(id),
                                             QStringLiteral("%1|3|6||23:30:15").arg(openId) }));
    // The header carries the number of rows, here the two just added.
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/schedule")).header(QStringLiteral("content-range")),
              QStringLiteral("items */2"));

    // The body names id 77, but the id in the path decides: the answer and the table row below
    // keep the original one.
    const Answer updated = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/schedule/%1").arg(id),
                                    R"({"id":77,"taskType":2,"dayOfWeek":0,"startTime":"03:15","endTime":"04:45:30"})");
    ASSERT_EQ(updated.status, 200) << qPrintable(updated.body);
    EXPECT_EQ(updated.object().value(QStringLiteral("id")).toInt(), id);
    const Answer one = call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/schedule/%1").arg(id));
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.object().value(QStringLiteral("startTime")).toString(), QStringLiteral("03:15:00"));
    // The first row by ID is the one added first. value(0) gives an empty string instead of
    // failing hard if the table has no rows.
    EXPECT_EQ(tableRows().value(0), QStringLiteral("%1|2|0|03:15:00|04:45:30").arg(id));
    // Reading an id that is no number is a 404, while writing to the same path is refused with 400
    // in the table of refusals below.
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/schedule/abc")).status, 404);
    // 100 past the first id lies well beyond the two rows that exist.
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/schedule/%1").arg(id + 100)).status, 404);

    // Refusals leave the table as it is.
    const QStringList before = tableRows();
    // Each case breaks one rule, just past its limit where there is one: taskType 9 against 0 to
    // 3, dayOfWeek 7 against 0 to 6. The PUTs to ids 0 and abc also have incomplete bodies, yet
    // the answer speaks of schedule-id, so the path is judged before the fields. The PUT to id +
    // 100 has a valid body, which leaves the missing row as the reason for its 404.
    const struct
    {
        const char *method;
        QString path;
        const char *body;
        int status;
        // A fragment that the answer must contain, so the wording around it may change without
        // breaking the test.
        const char *message;
    } refused[] = {
        { "POST", QStringLiteral("/v2/tasks/schedule"), R"({"taskType":9,"dayOfWeek":1})", 400,
          "taskType must be a number from 0 to 3" },
        { "POST", QStringLiteral("/v2/tasks/schedule"), R"({"taskType":1,"dayOfWeek":7})", 400,
          "dayOfWeek must be a number from 0 to 6" },
        { "POST", QStringLiteral("/v2/tasks/schedule"), R"({"taskType":1,"startTime":"25:00","endTime":"26:00"})", 400,
          "startTime must be a time of day" },
        { "POST", QStringLiteral("/v2/tasks/schedule"), R"({"taskType":1,"startTime":"02:00","endTime":"01:00"})", 400,
          "endTime must not be before startTime" },
        { "POST", QStringLiteral("/v2/tasks/schedule"), R"({"taskType":true})", 400, "taskType must be an integer" },
        { "POST", QStringLiteral("/v2/tasks/schedule"), R"({})", 400, "non-empty JSON object" },
        { "POST", QStringLiteral("/v2/tasks/schedule"), R"({"taskType":)", 400, "must be a JSON object" },
        { "PUT", QStringLiteral("/v2/tasks/schedule/%1").arg(id), R"({"taskType":1,"dayOfWeek":1,"startTime":"01:00"})",
          400, "request json has no endTime" },
        { "PUT", QStringLiteral("/v2/tasks/schedule/%1").arg(id),
          R"({"taskType":1,"dayOfWeek":1,"startTime":"05:00","endTime":"04:00"})", 400, "endTime must not be before" },
        { "PUT", QStringLiteral("/v2/tasks/schedule/0"), R"({"taskType":1})", 400, "schedule-id must be" },
        { "PUT", QStringLiteral("/v2/tasks/schedule/abc"), R"({"taskType":1})", 400, "schedule-id must be" },
        { "PUT", QStringLiteral("/v2/tasks/schedule/%1").arg(id + 100),
          R"({"taskType":1,"dayOfWeek":1,"startTime":"01:00","endTime":"02:00"})", 404, "" },
    };
    for (const auto &c : refused) {
        // Names the request body in a failure, since all cases share the same lines of the loop.
        SCOPED_TRACE(c.body);
        const Answer answer = sendJson(QLatin1String(c.method), c.path, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.body.contains(QLatin1String(c.message))) << qPrintable(answer.body);
    }
    // The JSON itself is acceptable in form; the header alone, set by hand here, has to bring the
    // 415.
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/v2/tasks/schedule"),
                   { QStringLiteral("-H"), QStringLiteral("Content-Type: text/plain"), QStringLiteral("--data-binary"),
                     QStringLiteral(R"({"taskType":1})") })
                  .status,
              415);
    // One comparison after all refusals, taken against the rows as they stood after the update.
    EXPECT_EQ(tableRows(), before);

    // The first call removes the row and the repeated one finds nothing, so a second delete is
    // answered with 404 and not with another 204.
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/tasks/schedule/%1").arg(id)).status, 204);
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/tasks/schedule/%1").arg(id)).status, 404);
    EXPECT_EQ(tableRows(), QStringList { QStringLiteral("%1|3|6||23:30:15").arg(openId) });
}

// Writes each group of settings once with good values, then sends bad ones and compares the INI
// file and the file listing with their state before.
TEST_P(TasksResourceTest, TaskSettingsRoundTripAndRefusals)
{
    // Restart-only switches written with their value in the file need no restart.
    startServer(QStringLiteral("\n[regional_pacs]\nenabled=false\nextended_search_enabled=false\n"));
    const Answer regional = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/regional-pacs"), regionalBody(11112));
    ASSERT_EQ(regional.status, 200) << qPrintable(regional.body);
    const QJsonObject stored = call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/regional-pacs")).object();
    // The answer to the write must be the same object that a later read gives, including fields
    // the request did not send, such as needRestart.
    EXPECT_EQ(regional.object(), stored);
    EXPECT_EQ(stored.value(QStringLiteral("aetitle")).toString(), QStringLiteral("REGIONAL"));
    EXPECT_EQ(stored.value(QStringLiteral("port")).toInt(), 11112);
    EXPECT_TRUE(stored.value(QStringLiteral("verificateSend")).toBool());
    EXPECT_EQ(stored.value(QStringLiteral("tcpConnectionTimeout")).toInt(), 5000);
    // Title, address and port are taken over without a restart; both switches were sent as false,
    // which is what the file given to startServer holds.
    EXPECT_FALSE(stored.value(QStringLiteral("needRestart")).toBool());

    // The switches of the regional link wait for a restart.
    const Answer enabled = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/regional-pacs"),
                                    regionalBody(11112).replace(R"("enabled":false)", R"("enabled":true)")
                                        .replace(R"("useExtendedSearch":false)", R"("useExtendedSearch":true)"));
    ASSERT_EQ(enabled.status, 200) << qPrintable(enabled.body);
    // The request was accepted, yet both switches still read false: the answer shows what is in
    // force, and needRestart is the caller's sign that something is pending.
    EXPECT_FALSE(enabled.object().value(QStringLiteral("enabled")).toBool());
    EXPECT_FALSE(enabled.object().value(QStringLiteral("useExtendedSearch")).toBool());
    EXPECT_TRUE(enabled.object().value(QStringLiteral("needRestart")).toBool());

    // The expected answers are complete objects, so an additional field in an answer would fail
    // the comparison. Key order and spacing do not matter, as both sides are parsed first.
    const struct
    {
        const char *path;
        const char *body;
        const char *answer;
    } writes[] = {
        { "/v2/tasks/archiving", R"({"compressionLevel":6,"uncompressedStoreDays":14})",
          R"({"compressionLevel":6,"uncompressedStoreDays":14})" },
        { "/v2/tasks/removing-oldest", R"({"storeDays":365})", R"({"storeDays":365})" },
        { "/v2/tasks/removing-by-storage", R"({"enabled":true,"threshold":10,"removeNotUploaded":false})",
          R"({"enabled":true,"threshold":10,"removeNotUploaded":false})" },
    };
    for (const auto &write : writes) {
        SCOPED_TRACE(write.path);
        const Answer answer = sendJson(QStringLiteral("PUT"), QLatin1String(write.path), write.body);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.object(), QJsonDocument::fromJson(write.answer).object());
        EXPECT_EQ(call(QStringLiteral("GET"), QLatin1String(write.path)).object(), answer.object());
    }
    // One request field ends up as two keys: enabling removal by storage also sets
    // by_storage_confirmed, which the request does not mention.
    EXPECT_TRUE(ini().contains("by_storage_enabled=true"));
    EXPECT_TRUE(ini().contains("by_storage_confirmed=true"));

    // Taken after the successful writes, so that only the refused requests lie between this copy
    // and the comparison at the end.
    const QByteArray before = ini();
    const QStringList filesBefore = filesOutsideTrusted();
    // The certFile cases try names that lead out of the trusted folder. REGIONAL_TITLE_17 has 17
    // characters, one more than allowed. The four backslashes in the C++ text are two in the JSON
    // and one in the title the server decodes.
    const struct
    {
        const char *path;
        // Built at run time from regionalBody. replace changes each occurrence: putting 120001 for
        // 5000 also turns the 15000 of dataTransferTimeout into 1120001, and the expected message
        // is the one about tcpConnectionTimeout.
        QByteArray body;
        const char *message;
    } refused[] = {
        { "/v2/tasks/regional-pacs", regionalBody(70000), "port must be a number from 1 to 65535" },
        { "/v2/tasks/regional-pacs", regionalBody(0), "port must be a number from 1 to 65535" },
        { "/v2/tasks/regional-pacs", regionalBody(11112, QStringLiteral(R"(,"certFile":"../x")")),
          "certFile must be a bare file name" },
        { "/v2/tasks/regional-pacs", regionalBody(11112, QStringLiteral(R"(,"certFile":"..")")),
          "certFile must be a bare file name" },
        { "/v2/tasks/regional-pacs", regionalBody(11112).replace("REGIONAL", "REGIONAL_TITLE_17"),
          "aetitle must have 1 to 16 characters" },
        { "/v2/tasks/regional-pacs", regionalBody(11112).replace("REGIONAL", "REG\\\\IONAL"),
          "aetitle must not contain a backslash" },
        { "/v2/tasks/regional-pacs", regionalBody(11112).replace("127.0.0.1", "a host"), "address must not contain blanks" },
        { "/v2/tasks/regional-pacs", regionalBody(11112).replace("5000", "120001"), "tcpConnectionTimeout must be at most 120000" },
        { "/v2/tasks/regional-pacs", regionalBody(11112).replace("20000", "0"), "dcmConnectionTimeout must be a number" },
        { "/v2/tasks/regional-pacs", regionalBody(11112).replace("\"port\":11112", "\"port\":\"11112\""),
          "port must be an integer" },
        { "/v2/tasks/regional-pacs", regionalBody(11112).replace("\"enabled\":false", "\"enabled\":0"),
          "enabled must be true or false" },
        { "/v2/tasks/regional-pacs", "{}", "non-empty JSON object" },
        { "/v2/tasks/archiving", R"({"compressionLevel":12,"uncompressedStoreDays":1})",
          "compressionLevel must be a number from 0 to 9" },
        { "/v2/tasks/archiving", R"({"compressionLevel":1,"uncompressedStoreDays":-1})", "uncompressedStoreDays must be 0 or more" },
        { "/v2/tasks/archiving", R"({"compressionLevel":1})", "request json has no uncompressedStoreDays" },
        { "/v2/tasks/archiving", R"({"compressionLevel":"1","uncompressedStoreDays":1})", "compressionLevel must be an integer" },
        { "/v2/tasks/removing-oldest", R"({"storeDays":-5})", "storeDays must be 0 or more" },
        { "/v2/tasks/removing-oldest", R"({"storeDays":1.5})", "storeDays must be an integer" },
        { "/v2/tasks/removing-by-storage", R"({"enabled":true,"threshold":10})", "request json has no removeNotUploaded" },
        { "/v2/tasks/removing-by-storage", R"({"enabled":"no","threshold":10,"removeNotUploaded":false})",
          "enabled must be true or false" },
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.body.constData());
        const Answer answer = sendJson(QStringLiteral("PUT"), QLatin1String(c.path), c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_TRUE(answer.body.contains(QLatin1String(c.message))) << qPrintable(answer.body);
    }
    // A valid archiving body under the wrong content type, so only the header can be the cause of
    // the refusal.
    EXPECT_EQ(call(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/archiving"),
                   { QStringLiteral("-H"), QStringLiteral("Content-Type: text/plain"), QStringLiteral("--data-binary"),
                     QStringLiteral(R"({"compressionLevel":1,"uncompressedStoreDays":1})") })
                  .status,
              415);
    // Byte for byte, so a refused body may not even be stored in part, for instance its valid
    // fields before the bad one.
    EXPECT_EQ(ini(), before);
    EXPECT_EQ(filesOutsideTrusted(), filesBefore);
    // The place "../x" would reach when resolved from certs/trusted.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("certs/x"))));
}

// Walks one certificate through upload, replacement, download and removal. Each stage starts from
// the file and the name the stage before it left.
TEST_P(TasksResourceTest, RegionalCertificateIsReplacedAndRemoved)
{
    startServer();
    // The folder lies inside the test's own directory. The error text is empty on success, hence
    // the ASSERT: without these files no later step means anything.
    const TlsFiles tls = makeCertificates(path(QStringLiteral("tls")));
    ASSERT_TRUE(tls.error.isEmpty()) << qPrintable(tls.error);
    const QStringList octets { QStringLiteral("-H"), QStringLiteral("Accept: application/octet-stream") };
    // With no certificate set, the same address gives 204 to a client asking for the bytes and a
    // JSON object with an empty certFile to one that does not.
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/regional-pacs/certificate"), octets).status, 204);
    const Answer none = call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/regional-pacs/certificate"));
    EXPECT_EQ(none.object().value(QStringLiteral("certFile")).toString(), QString());

    const QString garbage = path(QStringLiteral("garbage.crt"));
    QFile out(garbage);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The frame lines are right and only the content is not a certificate, so looking for the
    // BEGIN line would not be enough to refuse it.
    out.write("-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n");
    out.close();
    EXPECT_EQ(sendFile(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/regional-pacs/certificate"), garbage).status, 400);
    // Hidden files count too, so a temporary copy left behind by the refused upload would be
    // noticed. A folder that does not exist gives an empty list as well.
    EXPECT_TRUE(QDir(trustedFolder()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    // Here the content is a real certificate and the header is wrong. The @ makes --data-binary
    // take the bytes from the file.
    EXPECT_EQ(call(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/regional-pacs/certificate"),
                   { QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                     QStringLiteral("--data-binary"), QStringLiteral("@") + tls.caCertificate })
                  .status,
              415);

    const Answer first = sendFile(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/regional-pacs/certificate"), tls.caCertificate);
    ASSERT_EQ(first.status, 200) << qPrintable(first.body);
    const QString name = first.object().value(QStringLiteral("certFile")).toString();
    // The name is made by the server, not taken from the upload: a UUID in braces, 36 characters
    // of lower case hex digits and dashes, followed by .crt.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\{[0-9a-f-]{36}\\}\\.crt$")).match(name).hasMatch()) << qPrintable(name);
    EXPECT_TRUE(first.object().value(QStringLiteral("needRestart")).toBool());
    const QString stored = trustedFolder() + QLatin1Char('/') + name;
    // The file is stored exactly as it was sent, with no conversion on the way.
    EXPECT_EQ(fileBytes(stored), fileBytes(tls.caCertificate));
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/regional-pacs")).object().value(QStringLiteral("certFile")),
              name);
    // Settings written without "certFile" keep the name.
    ASSERT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/regional-pacs"), regionalBody(11112)).status, 200);
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/regional-pacs")).object().value(QStringLiteral("certFile")),
              name);
    // Garbage replaces nothing.
    EXPECT_EQ(sendFile(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/regional-pacs/certificate"), garbage).status, 400);
    // The refused upload must leave the good file in place, not truncate or move it first.
    EXPECT_EQ(fileBytes(stored), fileBytes(tls.caCertificate));

    // A second upload keeps the name; ".bak" holds the version it replaced.
    const Answer second = sendFile(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/regional-pacs/certificate"),
                                   tls.serverCertificate);
    ASSERT_EQ(second.status, 200) << qPrintable(second.body);
    EXPECT_EQ(second.object().value(QStringLiteral("certFile")).toString(), name);
    EXPECT_EQ(fileBytes(stored), fileBytes(tls.serverCertificate));
    // The backup carries the full stored name with .bak added, so it lies beside the certificate
    // in the trusted folder.
    EXPECT_EQ(fileBytes(stored + QStringLiteral(".bak")), fileBytes(tls.caCertificate));

    const Answer download = call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/regional-pacs/certificate"), octets);
    EXPECT_EQ(download.status, 200);
    // The answer keeps its body as text, so it is turned back into bytes before it is compared
    // with the file.
    EXPECT_EQ(download.body.toUtf8(), fileBytes(tls.serverCertificate));
    // The download gets a fixed, readable name; the UUID stays internal.
    EXPECT_EQ(download.header(QStringLiteral("content-disposition")),
              QStringLiteral("attachment; filename=\"regional_pacs.crt\""));
    const Answer refused = call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/regional-pacs/certificate"),
                                { QStringLiteral("-H"), QStringLiteral("Accept: text/html") });
    // A type that is not on offer is refused, and the body lists the two that are, one per line.
    EXPECT_EQ(refused.status, 406);
    EXPECT_EQ(refused.body, QStringLiteral("application/json\napplication/octet-stream"));

    // An AE entry naming the same file keeps it when the regional PACS lets it go.
    const Answer entry = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/aetitles"),
                                  R"({"title":"PEER","address":"127.0.0.1","port":104,"type":"dicom"})");
    ASSERT_EQ(entry.status, 201);
    // Written straight into the table and without a WHERE clause; the PEER entry just added is the
    // one meant. The restart that follows gives the server a fresh start on the changed table.
    column(QStringLiteral("UPDATE AE_TITLES SET CERT_FILE_NAME = '%1'").arg(name));
    restartServer();
    const Answer removed = call(QStringLiteral("DELETE"), QStringLiteral("/v2/tasks/regional-pacs/certificate"));
    ASSERT_EQ(removed.status, 200);
    EXPECT_EQ(removed.object().value(QStringLiteral("certFile")).toString(), QString());
    EXPECT_TRUE(removed.object().value(QStringLiteral("needRestart")).toBool());
    // The setting is cleared and a restart announced, but the file stays because the PEER row
    // still names it.
    EXPECT_TRUE(QFile::exists(stored));

    // Without another owner the file goes.
    column(QStringLiteral("UPDATE AE_TITLES SET CERT_FILE_NAME = NULL"));
    restartServer();
    const Answer again = sendFile(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/regional-pacs/certificate"), tls.caCertificate);
    ASSERT_EQ(again.status, 200);
    // Taken from the answer and not assumed to equal the earlier name, since the setting was
    // emptied in between.
    const QString second_name = again.object().value(QStringLiteral("certFile")).toString();
    // The file has to be there first; otherwise its absence after the delete would prove nothing.
    ASSERT_TRUE(QFile::exists(trustedFolder() + QLatin1Char('/') + second_name));
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/tasks/regional-pacs/certificate")).status, 200);
    EXPECT_FALSE(QFile::exists(trustedFolder() + QLatin1Char('/') + second_name));
    // Back to the state the test began with.
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/tasks/regional-pacs/certificate"), octets).status, 204);
}

// A regional PACS that accepts the association and never answers: the echo
// gives up after its time-out (30 s without one) and the server serves on.
TEST_P(TasksResourceTest, EchoOfASilentRegionalPacsIsBounded)
{
    startServer();
    const int regionalPort = freePort();
    auto peer = startTool(QStringLiteral("/usr/bin/python3"),
                          { sourceDir() + QStringLiteral("/tests/support/silent_dicom_peer.py"),
                            QString::number(regionalPort) });
    // If the peer were not listening yet, the connection would be refused at once and the lower
    // time limit below would fail.
    ASSERT_TRUE(waitUntilListening(regionalPort));
    ASSERT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/regional-pacs"), regionalBody(regionalPort)).status, 200);

    // Each pair holds the query and the expected wait in seconds. A timeout of 0 counts as none
    // given and gets the same 30 s. The settings written above contain a dcmConnectionTimeout of
    // 20 s, so a wait of 30 s also shows that the echo does not end on that value. The three
    // rounds take about a minute.
    for (const auto &echo : { qMakePair(QStringLiteral("?timeout=2"), 2), qMakePair(QString(), 30),
                              qMakePair(QStringLiteral("?timeout=0"), 30) }) {
        SCOPED_TRACE(qPrintable(echo.first));
        QElapsedTimer timer;
        timer.start();
        const Answer answer = call(QStringLiteral("POST"), QStringLiteral("/v2/tasks/regional-pacs/echo") + echo.first);
        const qint64 elapsedMs = timer.elapsed();
        // The request itself succeeded, so the status is 200; the failed echo is told by success
        // in the body.
        EXPECT_EQ(answer.status, 200);
        EXPECT_FALSE(answer.object().value(QStringLiteral("success")).toBool()) << qPrintable(answer.body);
        // For timeout=2 the accepted range is 1.5 s up to 12 s, for 30 s it is 29.5 s up to 40 s.
        // The lower limit proves that the echo really waited, the upper one that it gave up.
        EXPECT_GE(elapsedMs, echo.second * 1000 - 500);
        EXPECT_LT(elapsedMs, echo.second * 1000 + 10000);
    }
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/about")).status, 200);
    // Unlike 0, a value that is too large is refused and not replaced by the default.
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/v2/tasks/regional-pacs/echo?timeout=3601")).status, 400);
    peer->kill();
    // Waits for the process to end, so that it is gone before its handle is destroyed.
    peer->waitForFinished();
}

// Two subjects share one server: first the echo against a peer that answers and one that is
// absent, then the two resets on series that were really stored.
TEST_P(TasksResourceTest, EchoOfTheRegionalPacsAndFlagResets)
{
    startServer();
    const int regionalPort = freePort();
    // The title has to be the one regionalBody writes as aetitle.
    auto storescp = startTool(QStringLiteral("storescp"),
                              { QStringLiteral("-aet"), QStringLiteral("REGIONAL"), QString::number(regionalPort) });
    ASSERT_TRUE(waitUntilListening(regionalPort));
    ASSERT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/regional-pacs"), regionalBody(regionalPort)).status, 200);
    const Answer reached = call(QStringLiteral("POST"), QStringLiteral("/v2/tasks/regional-pacs/echo?timeout=5"));
    EXPECT_EQ(reached.status, 200);
    EXPECT_TRUE(reached.object().value(QStringLiteral("success")).toBool()) << qPrintable(reached.body);
    EXPECT_EQ(reached.object().value(QStringLiteral("message")).toString(), QStringLiteral("Success"));
    // Without the item the probe runs too.
    EXPECT_TRUE(call(QStringLiteral("POST"), QStringLiteral("/v2/tasks/regional-pacs/echo")).object().value(QStringLiteral("success")).toBool());
    storescp->kill();
    storescp->waitForFinished();

    // storescp has ended and the settings move to a port where nothing listens, so the connection
    // cannot be made at all.
    ASSERT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/tasks/regional-pacs"), regionalBody(freePort())).status, 200);
    const Answer closed = call(QStringLiteral("POST"), QStringLiteral("/v2/tasks/regional-pacs/echo?timeout=5"));
    EXPECT_EQ(closed.status, 200);
    EXPECT_FALSE(closed.object().value(QStringLiteral("success")).toBool());
    // The wording depends on the kind of failure, so only its presence is checked.
    EXPECT_FALSE(closed.object().value(QStringLiteral("message")).toString().isEmpty());
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/v2/tasks/regional-pacs/echo?timeout=x")).status, 400);

    // Two stored series, marked uploaded and compressed (or failed) as the tasks would.
    QDir().mkpath(path(QStringLiteral("storage")));
    // Registers a storage folder directly in the table, so that the server has a place for the
    // objects sent below.
    column(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) VALUES ('%1', 1, 100000)")
               .arg(path(QStringLiteral("storage"))));
    // The sender must be a known AE with allowStore before the server takes its objects.
    ASSERT_EQ(sendJson(QStringLiteral("POST"), QStringLiteral("/v2/aetitles"),
                       R"({"title":"STORER","address":"127.0.0.1","port":104,"type":"dicom","allowStore":true})")
                  .status,
              201);
    // Both objects share one study; the series UIDs end in .1 and .2 and each object UID adds
    // another .1, so two series rows come into being.
    for (int series = 1; series <= 2; ++series) {
        const QString uid = QStringLiteral("1.2.826.0.1.3680043.2.1125.9.1.%1").arg(series);
        const ProcessResult stored = store(QStringLiteral("STORER"),
                                           writeObject(QStringLiteral("object%1").arg(series),
                                                       QStringLiteral("1.2.826.0.1.3680043.2.1125.9.1"), uid,
                                                       uid + QStringLiteral(".1")));
        ASSERT_EQ(stored.exitCode, 0) << qPrintable(stored.output);
    }
    // Touches all rows at once; these two series are the whole table, as the next check confirms.
    column(QStringLiteral("UPDATE SERIES_STATUSES SET UPLOADED = 1, COMPRESSED = 2"));
    // No ORDER BY is needed, because both rows hold equal values at each check.
    const QString flags = QStringLiteral("SELECT CONCAT(UPLOADED, '|', COMPRESSED) FROM SERIES_STATUSES");
    EXPECT_EQ(column(flags), (QStringList { QStringLiteral("1|2"), QStringLiteral("1|2") }));
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/v2/tasks/regional-pacs/restart")).status, 204);
    // The regional reset clears UPLOADED and must leave COMPRESSED alone: 1|2 becomes 0|2.
    EXPECT_EQ(column(flags), (QStringList { QStringLiteral("0|2"), QStringLiteral("0|2") }));
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/v2/tasks/archiving/restart")).status, 204);
    // The archiving reset clears COMPRESSED even from 2, so 0|2 becomes 0|0.
    EXPECT_EQ(column(flags), (QStringList { QStringLiteral("0|0"), QStringLiteral("0|0") }));
}

// Each test above runs for each driver, and the silent echo test adds about a minute per run.
INSTANTIATE_TEST_SUITE_P(Servers, TasksResourceTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

} // namespace
