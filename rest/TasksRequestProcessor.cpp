/*
 * Serves the maintenance schedule and the settings of the compression and removal tasks. Schedule
 * rows pass through scheduleItemFromJson on the way in, ScheduleItemDAO for storage and
 * scheduleItemToJson on the way out. Settings live in Config values, and the small object builders
 * read them back for both the GET and the PUT-like answers. A write must be finished before
 * updateServerState is emitted, since that signal makes others reread the data; settingsChanged
 * does this for changes answered with 200, and the remaining writers emit it themselves.
 */
#include "rest/TasksRequestProcessor.h"

#include "core/ConfigKeys.h"
#include "core/ServerState.h"
#include "database/ScheduleItemDAO.h"
#include "database/SeriesStatusFlags.h"
#include "http/Builders.h"
#include "http/ItemsPage.h"
#include "rest/JsonBodyChecks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

using namespace JsonBodyChecks;

namespace TasksRequestProcessor {

namespace {

const QString kIdParameter = QStringLiteral("schedule-id");
const QString kTaskType = QStringLiteral("taskType");
const QString kDayOfWeek = QStringLiteral("dayOfWeek");
const QString kStartTime = QStringLiteral("startTime");
const QString kEndTime = QStringLiteral("endTime");
const QString kTimeFormat = QStringLiteral("HH:mm:ss");

// The "id" is listed only to have its kind checked; its value is not used. Built once, on the
// first call.
const MemberKinds &scheduleKinds()
{
    static const MemberKinds kinds { { QStringLiteral("id"), Kind::Integer },
                                     { kTaskType, Kind::Integer },
                                     { kDayOfWeek, Kind::Integer },
                                     { kStartTime, Kind::String },
                                     { kEndTime, Kind::String } };
    return kinds;
}

// "HH:mm" or "HH:mm:ss", a fraction of a second allowed; the empty text is
// a window end left open (an invalid time). False for anything else.
bool readTime(const QString &text, QTime *time)
{
    *time = QTime();
    if (text.isEmpty())
        return true;
    // Seconds and fraction are optional groups; when absent they capture empty text, which toInt
    // reads as 0, so "22:30" becomes 22:30:00.000.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{2}):(\\d{2})(?::(\\d{2})(?:\\.(\\d+))?)?$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    // Pads or cuts the fraction to three digits: ".5" gives 500, ".1234" gives 123, and no
    // fraction gives 0.
    const int milliseconds = match.captured(4).leftJustified(3, QLatin1Char('0')).left(3).toInt();
    *time = QTime(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt(), milliseconds);
    // The pattern only checks the shape; "25:00" matches it and is refused here, because QTime is
    // invalid for hour 25.
    return time->isValid();
}

// An invalid time counts as earlier than any valid one.
bool endsBeforeStart(const QTime &start, const QTime &end)
{
    // An open start accepts any end. With a start set, an open end is refused, as is an earlier
    // one: 22:00 to 06:00 fails, so a window cannot cross midnight. Equal times pass.
    if (!start.isValid())
        return false;
    return !end.isValid() || end < start;
}

// Both bounds are allowed values, and empty text means no error. A member that is missing or no
// whole number reads as 0, so its kind has to be checked separately.
QString rangeError(const QJsonObject &body, const QString &member, int lowest, int highest)
{
    const int value = body.value(member).toInt(0);
    return value < lowest || value > highest ? QStringLiteral("%1 must be a number from %2 to %3").arg(member).arg(lowest).arg(highest)
                                             : QString();
}

QString notNegativeError(const QJsonObject &body, const QString &member)
{
    return body.value(member).toInt(0) < 0 ? QStringLiteral("%1 must be 0 or more").arg(member) : QString();
}

// Call it after the last write. The answer is an argument, so it is already built when the signal
// goes out.
Http::ResponseData settingsChanged(const QJsonObject &answer)
{
    emit ServerState::instance()->updateServerState();
    return Http::okJsonObject(answer);
}

Http::ResponseData created(const QJsonObject &object)
{
    Http::ResponseData response = Http::okJsonObject(object);
    response.status = 201;
    return response;
}

// Reads the stored settings, so the answer to a change shows what Config now holds. The member
// names must match the keys that setArchiving reads.
QJsonObject archivingObject()
{
    return { { QStringLiteral("compressionLevel"), Config::compressionLevel.value() },
             { QStringLiteral("uncompressedStoreDays"), Config::compressionCompressAfter.value() } };
}

QJsonObject removingOldestObject()
{
    return { { QStringLiteral("storeDays"), Config::autoremoveStoreDays.value() } };
}

// "enabled" is true only when both the enabled and the confirmed flag are set; one of them alone
// is reported as off.
QJsonObject removingByStorageObject()
{
    return { { QStringLiteral("enabled"),
               Config::autoremoveByStorageEnabled.value() && Config::autoremoveByStorageConfirmed.value() },
             { QStringLiteral("threshold"), Config::autoremoveThreshold.value() },
             { QStringLiteral("removeNotUploaded"), Config::autoremoveRemoveNotUploadedEnabled.value() } };
}

} // namespace

// Fractions of a second that readTime accepted are dropped here: 22:00:00.500 is shown as
// "22:00:00".
QJsonObject scheduleItemToJson(const ScheduleItem &item)
{
    return { { QStringLiteral("id"), item.id },
             { kTaskType, int(item.taskType) },
             { kDayOfWeek, int(item.dayOfWeek) },
             { kStartTime, item.startTime.isValid() ? item.startTime.toString(kTimeFormat) : QString() },
             { kEndTime, item.endTime.isValid() ? item.endTime.toString(kTimeFormat) : QString() } };
}

// Fills *item only after every check has passed, so a refusal leaves the caller's item as it was.
// The first problem found is the one reported.
bool scheduleItemFromJson(const QJsonObject &json, ScheduleItem *item, QString *error)
{
    for (const auto &member : scheduleKinds()) {
        *error = memberKindError(json, member.first, member.second);
        if (!error->isEmpty())
            return false;
    }
    *error = rangeError(json, kTaskType, ScheduleItem::Upload, ScheduleItem::IndexRefresh);
    // The day is looked at only when the task type was in range, so its result cannot overwrite
    // the earlier error.
    if (error->isEmpty())
        *error = rangeError(json, kDayOfWeek, 0, 6);
    if (!error->isEmpty())
        return false;
    ScheduleItem read;
    read.taskType = qint8(json.value(kTaskType).toInt(0));
    read.dayOfWeek = qint16(json.value(kDayOfWeek).toInt(0));
    // Pairs each key with the field it fills, so both times share one check. A missing time reads
    // as empty text and leaves that end of the window open.
    for (const auto &time : { qMakePair(kStartTime, &read.startTime), qMakePair(kEndTime, &read.endTime) }) {
        if (!readTime(json.value(time.first).toString(), time.second)) {
            *error = QStringLiteral("%1 must be a time of day as HH:mm or HH:mm:ss").arg(time.first);
            return false;
        }
    }
    if (endsBeforeStart(read.startTime, read.endTime)) {
        *error = QStringLiteral("endTime must not be before startTime");
        return false;
    }
    // Keeps the caller's id, which updateScheduleItem took from the path; an "id" in the body
    // cannot redirect the write to another row.
    read.id = item->id;
    *item = read;
    return true;
}

Http::ResponseData listSchedule(const Http::Request &, const Http::PathParameters &)
{
    QList<ScheduleItemPtr> items;
    if (!ScheduleItemDAO::selectAll(&items))
        return Http::internalServerError();
    QJsonArray rows;
    for (const ScheduleItemPtr &item : qAsConst(items))
        rows.append(scheduleItemToJson(*item));
    return Http::wholeListResponse(rows);
}

// Unlike updateScheduleItem, this does not check the id first; an id without a row simply answers
// 404.
Http::ResponseData getScheduleItem(const Http::Request &, const Http::PathParameters &parameters)
{
    ScheduleItemPtr item;
    if (!ScheduleItemDAO::selectById(pathId(parameters, kIdParameter), &item))
        return Http::internalServerError();
    return item ? Http::okJsonObject(scheduleItemToJson(*item)) : Http::notFound();
}

Http::ResponseData addScheduleItem(const Http::Request &request, const Http::PathParameters &)
{
    QJsonObject body;
    Http::ResponseData refusal(200);
    // No members are named in this call, so checking them is left to scheduleItemFromJson, and the
    // empty object is refused separately below.
    if (!readJsonBody(request, {}, {}, &body, &refusal))
        return refusal;
    if (body.isEmpty())
        return Http::badRequest(QStringLiteral("the body must be a non-empty JSON object"));
    ScheduleItem item;
    QString error;
    if (!scheduleItemFromJson(body, &item, &error))
        return Http::badRequest(error);
    int id = 0;
    if (!ScheduleItemDAO::insert(item, &id))
        return Http::internalServerError();
    // The row gets its id from the insert, and the answer has to carry it so that the client can
    // address the new item.
    item.id = id;
    emit ServerState::instance()->updateServerState();
    return created(scheduleItemToJson(item));
}

Http::ResponseData updateScheduleItem(const Http::Request &request, const Http::PathParameters &parameters)
{
    if (!hasContentType(request, QStringLiteral("application/json")))
        return Http::unsupportedMediaType();
    const int id = pathId(parameters, kIdParameter);
    if (id <= 0)
        return Http::badRequest(QStringLiteral("schedule-id must be a number above 0"));
    // Loaded only to learn whether the row exists, so an unknown id answers 404 before the body is
    // read.
    ScheduleItemPtr stored;
    if (!ScheduleItemDAO::selectById(id, &stored))
        return Http::internalServerError();
    if (!stored)
        return Http::notFound();
    QJsonObject body;
    Http::ResponseData refusal(200);
    if (!readJsonBody(request, { kTaskType, kDayOfWeek, kStartTime, kEndTime }, {}, &body, &refusal))
        return refusal;
    // Starts from a fresh item and not from the stored row, so an update replaces the whole row
    // and keeps nothing but the id.
    ScheduleItem item;
    item.id = id;
    QString error;
    if (!scheduleItemFromJson(body, &item, &error))
        return Http::badRequest(error);
    bool found = false;
    if (!ScheduleItemDAO::update(item, &found))
        return Http::internalServerError();
    if (!found)
        return Http::notFound(); // removed since it was read: nothing was written
    return settingsChanged(scheduleItemToJson(item));
}

Http::ResponseData removeScheduleItem(const Http::Request &, const Http::PathParameters &parameters)
{
    // The row is loaded first because remove takes the item, not its id.
    ScheduleItemPtr item;
    if (!ScheduleItemDAO::selectById(pathId(parameters, kIdParameter), &item))
        return Http::internalServerError();
    if (!item)
        return Http::notFound();
    bool found = false;
    if (!ScheduleItemDAO::remove(*item, &found))
        return Http::internalServerError();
    if (!found)
        return Http::notFound(); // another removal came first
    // Reached only when this request removed the row, so a lost race sends no signal.
    emit ServerState::instance()->updateServerState();
    return Http::noContent();
}

Http::ResponseData getArchiving(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject(archivingObject());
}

Http::ResponseData setArchiving(const Http::Request &request, const Http::PathParameters &)
{
    const QString levelKey = QStringLiteral("compressionLevel");
    const QString daysKey = QStringLiteral("uncompressedStoreDays");
    QJsonObject body;
    Http::ResponseData refusal(200);
    if (!readJsonBody(request, { levelKey, daysKey }, { { levelKey, Kind::Integer }, { daysKey, Kind::Integer } }, &body,
                      &refusal))
        return refusal;
    // The level may be 0 to 9, and the days 0 or more. Both are checked before either is stored:
    // level 6 with days -1 is refused and the old level stays.
    QString error = rangeError(body, levelKey, 0, 9);
    if (error.isEmpty())
        error = notNegativeError(body, daysKey);
    if (!error.isEmpty())
        return Http::badRequest(error);
    Config::compressionLevel.setValue(body.value(levelKey).toInt());
    Config::compressionCompressAfter.setValue(body.value(daysKey).toInt());
    return settingsChanged(archivingObject());
}

// Only resets the compressed flags of the series and signals the change; when the reset fails, no
// signal goes out.
Http::ResponseData restartCompression(const Http::Request &, const Http::PathParameters &)
{
    if (!SeriesDAO::resetCompressedFlags())
        return Http::internalServerError();
    emit ServerState::instance()->updateServerState();
    return Http::noContent();
}

Http::ResponseData getRemovingOldest(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject(removingOldestObject());
}

Http::ResponseData setRemovingOldest(const Http::Request &request, const Http::PathParameters &)
{
    const QString daysKey = QStringLiteral("storeDays");
    QJsonObject body;
    Http::ResponseData refusal(200);
    if (!readJsonBody(request, { daysKey }, { { daysKey, Kind::Integer } }, &body, &refusal))
        return refusal;
    // 0 is accepted; only negative numbers are refused, and the stored value then stays unchanged.
    const QString error = notNegativeError(body, daysKey);
    if (!error.isEmpty())
        return Http::badRequest(error);
    Config::autoremoveStoreDays.setValue(body.value(daysKey).toInt());
    return settingsChanged(removingOldestObject());
}

Http::ResponseData getRemovingByStorage(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject(removingByStorageObject());
}

Http::ResponseData setRemovingByStorage(const Http::Request &request, const Http::PathParameters &)
{
    const QString enabledKey = QStringLiteral("enabled");
    const QString thresholdKey = QStringLiteral("threshold");
    const QString notUploadedKey = QStringLiteral("removeNotUploaded");
    QJsonObject body;
    Http::ResponseData refusal(200);
    if (!readJsonBody(request, { enabledKey, thresholdKey, notUploadedKey },
                      { { enabledKey, Kind::Bool }, { thresholdKey, Kind::Integer }, { notUploadedKey, Kind::Bool } },
                      &body, &refusal))
        return refusal;
    const bool enabled = body.value(enabledKey).toBool();
    // Both flags get the same value because removingByStorageObject reports "enabled" only when
    // both are set; writing just one would make a successful switch-on read back as off.
    Config::autoremoveByStorageEnabled.setValue(enabled);
    Config::autoremoveByStorageConfirmed.setValue(enabled);
    Config::autoremoveRemoveNotUploadedEnabled.setValue(body.value(notUploadedKey).toBool());
    Config::autoremoveThreshold.setValue(body.value(thresholdKey).toInt());
    return settingsChanged(removingByStorageObject());
}

} // namespace TasksRequestProcessor
