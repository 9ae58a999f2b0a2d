// The /v2/tasks handlers called in this process on PostgreSQL and MariaDB:
// each successful write emits ServerState::updateServerState exactly once,
// a refused one never, and reads never.
#include "core/Configuration.h"
#include "core/ServerState.h"
#include "database/DatabaseConnectionPool.h"
#include "rest/RegionalPacsTaskRequestProcessor.h"
#include "rest/TasksRequestProcessor.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/support/DicomTestPeers.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <memory>

namespace {

using Handler = std::function<Http::ResponseData(const Http::Request &, const Http::PathParameters &)>;

// Builds the input for handlers that are called directly, so the target is the same bare path for
// every case and nothing is routed by it; an item's ID has to be passed separately as path
// parameters. A query of timeout=x gives the target /v2/tasks?timeout=x. An empty contentType
// leaves the header out altogether instead of sending a blank one.
Http::Request request(const QByteArray &query = {}, const QByteArray &body = {},
                      const QString &contentType = QStringLiteral("application/json"))
{
    Http::Request request;
    request.target = QByteArray("/v2/tasks") + (query.isEmpty() ? QByteArray() : "?" + query);
    // Parsed from the finished target, so both forms of the address carry the same query.
    request.url = QUrl::fromEncoded(request.target);
    request.body = body;
    if (!contentType.isEmpty())
        Http::addHeader(request.headers, QStringLiteral("content-type"), contentType);
    return request;
}

// The parameter is a database driver name. Each test instance gets its own scratch database,
// settings file and signal counter, so no rows or counts carry over between drivers.
class TaskSettingsSignalTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        // A failed ASSERT leaves SetUp at once and the test body is skipped, but TearDown still
        // runs. It therefore has to cope with a null pool, a null database and a connection that
        // was never made.
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<DatabaseTest::ScratchDatabase>(GetParam());
        ASSERT_TRUE(database->isReady()) << qPrintable(database->error());
        pool = std::make_unique<DatabaseConnectionPool>(database->settings(4), QStringLiteral("tasks-"));
        DatabaseConnectionPool::setInstance(pool.get());
        ASSERT_TRUE(TestSupport::loadSettings(dir.filePath(QStringLiteral("server.ini")),
                                               { { "compression/level", "0" },
                                                 { "compression/compress_after", "0" },
                                                 { "autoremove/store_days", "0" },
                                                 { "dicom/tls/trusted_certs_path", dir.filePath(QStringLiteral("trusted")) } }));
        // Connected last, so signals emitted during the set-up are not counted. The lambda has no
        // context object and runs directly within the emission, which means the counter is already
        // current when a handler returns. It captures this, so it must be disconnected before the
        // fixture is destroyed.
        connection = QObject::connect(ServerState::instance(), &ServerState::updateServerState, [this] { ++emitted; });
    }

    void TearDown() override
    {
        // The order matters: first the lambda that points into this fixture is cut off, then the
        // global pool pointer is cleared before its pool is destroyed, and the pool goes before
        // the database its connections use. The settings are closed while the temporary directory
        // holding their file still exists, as dir is destroyed only with the fixture.
        QObject::disconnect(connection);
        DatabaseConnectionPool::setInstance(nullptr);
        pool.reset();
        database.reset();
        Configuration::Settings::instance().close();
    }

    // Runs the handler; the answer's status and the signals it emitted.
    QPair<int, int> run(const Handler &handler, const Http::Request &request, const Http::PathParameters &parameters = {})
    {
        // The counter is never reset within a test, so the difference isolates this call: with 3
        // signals before and 4 after, the result is 1.
        const int before = emitted;
        const Http::ResponseData response = handler(request, parameters);
        return { response.status, emitted - before };
    }

    QTemporaryDir dir;
    std::unique_ptr<DatabaseTest::ScratchDatabase> database;
    std::unique_ptr<DatabaseConnectionPool> pool;
    QMetaObject::Connection connection;
    int emitted = 0;
};

// The steps share one database and depend on their order: the first case inserts the single
// schedule row that the later lookups, updates and removal work on.
TEST_P(TaskSettingsSignalTest, OneSignalPerSuccessfulWriteNonePerRefusal)
{
    using namespace TasksRequestProcessor;
    namespace Regional = RegionalPacsTaskRequestProcessor;
    const QByteArray window = R"({"taskType":1,"dayOfWeek":2,"startTime":"01:00","endTime":"02:00"})";
    const QByteArray regional = R"({"enabled":false,"aetitle":"REGIONAL","address":"127.0.0.1","port":11112,
        "dcmConnectionTimeout":30000,"tcpConnectionTimeout":10000,"dataTransferTimeout":15000})";
    // Each case pairs a request with the exact status and signal count. A wrong content type is
    // expected as 415, bad content as 400. The two restarts send no body, yet count as writes with
    // 204 and one signal.
    const struct Case
    {
        const char *name;
        Handler handler;
        Http::Request request;
        int status;
        int emitted;
    } cases[] = {
        { "add window", &addScheduleItem, request({}, window), 201, 1 },
        { "add window as text", &addScheduleItem, request({}, window, QStringLiteral("text/plain")), 415, 0 },
        { "add window with day 7", &addScheduleItem,
          request({}, R"({"taskType":1,"dayOfWeek":7,"startTime":"01:00","endTime":"02:00"})"), 400, 0 },
        { "add window ending first", &addScheduleItem,
          request({}, R"({"taskType":1,"dayOfWeek":2,"startTime":"02:00","endTime":"01:00"})"), 400, 0 },
        { "list windows", &listSchedule, request(), 200, 0 },
        { "archiving", &setArchiving, request({}, R"({"compressionLevel":5,"uncompressedStoreDays":3})"), 200, 1 },
        { "archiving level 12", &setArchiving, request({}, R"({"compressionLevel":12,"uncompressedStoreDays":3})"), 400, 0 },
        { "archiving without days", &setArchiving, request({}, R"({"compressionLevel":5})"), 400, 0 },
        { "compression restart", &restartCompression, request(), 204, 1 },
        { "removing oldest", &setRemovingOldest, request({}, R"({"storeDays":30})"), 200, 1 },
        { "removing oldest negative", &setRemovingOldest, request({}, R"({"storeDays":-1})"), 400, 0 },
        { "removing by storage", &setRemovingByStorage,
          request({}, R"({"enabled":true,"threshold":10,"removeNotUploaded":false})"), 200, 1 },
        { "removing by storage as text", &setRemovingByStorage,
          request({}, R"({"enabled":"true","threshold":10,"removeNotUploaded":false})"), 400, 0 },
        { "regional", &Regional::setSettings, request({}, regional), 200, 1 },
        { "regional without time-outs", &Regional::setSettings, request({}, R"({"aetitle":"REGIONAL"})"), 400, 0 },
        { "regional empty", &Regional::setSettings, request({}, "{}"), 400, 0 },
        { "regional read", &Regional::getSettings, request(), 200, 0 },
        { "upload restart", &Regional::restartUploads, request(), 204, 1 },
        { "echo with a bad time-out", &Regional::echo, request("timeout=x"), 400, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Status and count are compared together, and EXPECT lets the remaining cases run after a
        // mismatch; the trace names the case that failed.
        EXPECT_EQ(run(c.handler, c.request), qMakePair(c.status, c.emitted));
    }

    // The ID is read back instead of assumed, since the database assigns it. Only one add was
    // accepted, so the minimum is that row.
    const QString firstId = database->scalar(QStringLiteral("SELECT MIN(ID) FROM TASKS_SCHEDULE")).toString();
    const Http::PathParameters first { { QStringLiteral("schedule-id"), firstId } };
    // 999 is well formed but matches no row, giving 404, whereas 0 is refused as an ID with 400.
    const Http::PathParameters unknown { { QStringLiteral("schedule-id"), QStringLiteral("999") } };
    const Http::PathParameters zero { { QStringLiteral("schedule-id"), QStringLiteral("0") } };
    // The body equals what the row already holds, so an update that changes no values must still
    // answer 200 and signal once.
    EXPECT_EQ(run(&updateScheduleItem, request({}, window), first), qMakePair(200, 1));
    EXPECT_EQ(run(&updateScheduleItem, request({}, window), unknown), qMakePair(404, 0));
    EXPECT_EQ(run(&updateScheduleItem, request({}, window), zero), qMakePair(400, 0));
    // A body without endTime is refused even though the stored row has one: an update replaces the
    // row and does not merge into it.
    EXPECT_EQ(run(&updateScheduleItem, request({}, R"({"taskType":1,"dayOfWeek":2,"startTime":"01:00"})"), first),
              qMakePair(400, 0));
    EXPECT_EQ(run(&getScheduleItem, request(), first), qMakePair(200, 0));
    // Removing an unknown ID comes first, while the real row still exists; the successful removal
    // has to be last because it uses up that row.
    EXPECT_EQ(run(&removeScheduleItem, request(), unknown), qMakePair(404, 0));
    EXPECT_EQ(run(&removeScheduleItem, request(), first), qMakePair(204, 1));
    // Zero rows also shows that the refused adds and the update of 999 stored nothing, as only one
    // row was removed.
    EXPECT_EQ(database->scalar(QStringLiteral("SELECT COUNT(*) FROM TASKS_SCHEDULE")).toInt(), 0);
}

// Needs neither fixture nor database, so it runs once and not per driver.
TEST(ScheduleRowJson, TimesAndRulesOfARow)
{
    using TasksRequestProcessor::scheduleItemFromJson;
    // Accepted times come back as HH:mm:ss: 01:00 becomes 01:00:00 and 23:59:59.500 loses its
    // fraction. An empty start with an end of 05:00 is accepted, but a start of 05:00 with an
    // empty end counts as ending too early. Rows with a single bad field expect that field's
    // message, not one about the absent fields.
    const struct
    {
        const char *json;
        const char *error; // empty: accepted
        // Expected text after writing the item back; not looked at for refused rows.
        const char *start;
        const char *end;
    } rows[] = {
        { R"({"taskType":1,"dayOfWeek":2,"startTime":"01:00","endTime":"02:00"})", "", "01:00:00", "02:00:00" },
        { R"({"taskType":3,"dayOfWeek":6,"startTime":"22:15:30","endTime":"23:59:59.500"})", "", "22:15:30", "23:59:59" },
        { R"({"taskType":0,"dayOfWeek":0,"startTime":"","endTime":"05:00"})", "", "", "05:00:00" },
        { R"({"taskType":0,"dayOfWeek":0,"startTime":"","endTime":""})", "", "", "" },
        { R"({"taskType":2,"dayOfWeek":0,"startTime":"05:00","endTime":""})", "endTime must not be before startTime", "", "" },
        { R"({"taskType":9})", "taskType must be a number from 0 to 3", "", "" },
        { R"({"taskType":-1})", "taskType must be a number from 0 to 3", "", "" },
        { R"({"dayOfWeek":7})", "dayOfWeek must be a number from 0 to 6", "", "" },
        { R"({"startTime":"25:00"})", "startTime must be a time of day as HH:mm or HH:mm:ss", "", "" },
        { R"({"endTime":"1:00"})", "endTime must be a time of day as HH:mm or HH:mm:ss", "", "" },
        { R"({"startTime":"02:00","endTime":"01:59:59"})", "endTime must not be before startTime", "", "" },
        { R"({"taskType":"1"})", "taskType must be an integer", "", "" },
        { R"({"startTime":100})", "startTime must be a string", "", "" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.json);
        ScheduleItem item;
        QString error;
        const bool read = scheduleItemFromJson(QJsonDocument::fromJson(row.json).object(), &item, &error);
        // The whole message is compared, so rewording an error in the parser means changing this
        // table too.
        EXPECT_EQ(error, QLatin1String(row.error));
        // The return value and the message must agree: true leaves the error empty, false fills
        // it.
        EXPECT_EQ(read, error.isEmpty());
        if (read) {
            const QJsonObject written = TasksRequestProcessor::scheduleItemToJson(item);
            EXPECT_EQ(written.value(QStringLiteral("startTime")).toString(), QLatin1String(row.start));
            EXPECT_EQ(written.value(QStringLiteral("endTime")).toString(), QLatin1String(row.end));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, TaskSettingsSignalTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

} // namespace
