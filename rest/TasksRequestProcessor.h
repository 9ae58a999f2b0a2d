#pragma once

#include "database/ScheduleItem.h"
#include "http/ResourceHandler.h"

#include <QJsonObject>

// /v2/tasks: the weekly maintenance schedule (TASKS_SCHEDULE rows) and the
// settings of the compression and removal tasks. Every member of a body is
// checked before the first write; each successful write emits
// ServerState::updateServerState once, so the scheduler rereads its windows
// and the object pipeline is rebuilt. The handlers never start a task.
namespace TasksRequestProcessor {

// Times as "HH:mm:ss"; a window without a time gives "".
QJsonObject scheduleItemToJson(const ScheduleItem &item);
// Reads and checks a row (its "id" is not read); false with the refusal
// text in *error.
bool scheduleItemFromJson(const QJsonObject &json, ScheduleItem *item, QString *error);

Http::ResponseData listSchedule(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData addScheduleItem(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getScheduleItem(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData updateScheduleItem(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData removeScheduleItem(const Http::Request &request, const Http::PathParameters &parameters);

Http::ResponseData getArchiving(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData setArchiving(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData restartCompression(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getRemovingOldest(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData setRemovingOldest(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getRemovingByStorage(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData setRemovingByStorage(const Http::Request &request, const Http::PathParameters &parameters);

} // namespace TasksRequestProcessor
