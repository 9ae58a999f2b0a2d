/*
 * Stores, marks, searches and purges the rows of NOTIFICATION_EVENTS, with
 * EventStoreQuery::execute preparing, binding, running and logging the statements. Plain changes
 * go through change or changeRow, and reads end in eventOf, which turns a row into an EventData by
 * column position. Nothing is kept between calls: the bool result tells whether the statements
 * ran, and data comes back through out-parameters. The retry mode passed with a statement says
 * whether running it a second time is harmless.
 */
#include "events/EventDAO.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "events/EventFilter.h"
#include "events/EventStoreQuery.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSqlRecord>

namespace {

const char *const statusFailure = "Error of changing the status in the database for the event";

// eventOf reads these columns by position, 0 for ID up to 6 for DELIVERY_TIME. A change of order
// must be made there too, and in searchEvents, which spells out its own column list.
const char *const selectColumns = "ID, EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME, DELIVERY_TIME";

// execute appends the reason to this text, so "Remove event error" is logged as "EventDAO: Remove
// event error. Can not execute query".
QString failure(const char *operation)
{
    return QStringLiteral("EventDAO: ") + QLatin1String(operation);
}

void trace(const QString &text)
{
    LogRecord(LogLevel::Trace, LogCategory::Storage) << text;
}

// The text carries milliseconds but no zone, so a reader has to know that currentDateTime() was
// local time.
QString timeText(const QDateTime &time)
{
    return time.toString(QLatin1String(EventDAO::kTimeFormat));
}

QString status(EventStatus::Code code)
{
    return QString::number(int(code));
}

// Both callers treat a driver with another name as MySQL.
bool isPostgreSql(const SqlConnection &connection)
{
    return connection.driverName() == QLatin1String("QPSQL");
}

// Runs a statement that changes rows. Writing the same status or deleting
// the same rows twice does no harm. *changed, when given: the rows it changed
// (MariaDB counts a row written with the values it held as unchanged).
bool change(const char *operation, const QString &statement,
            const EventStoreQuery::Binder &bind = EventStoreQuery::Binder(), int *changed = nullptr)
{
    SqlConnection connection;
    if (!EventStoreQuery::execute(connection, failure(operation), statement, SqlConnection::Retry::Idempotent, bind))
        return false;
    // The count belongs to the query just run, so it is read while connection is still in scope.
    // After a failure *changed keeps the caller's value.
    if (changed)
        *changed = connection.query().numRowsAffected();
    return true;
}

// A change of the row with that id (:event_id).
bool changeRow(const char *operation, const QString &statement, int id, int *changed = nullptr)
{
    return change(
        operation, statement, [id](SqlConnection &connection) { connection.bindValue(QStringLiteral(":event_id"), id); },
        changed);
}

// The context object of a row; empty when the text is no JSON object.
QJsonObject contextOf(const QString &text)
{
    // An array, broken JSON or an empty text gives an empty object, so one unreadable context does
    // not end the reading of a list.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    return document.isObject() ? document.object() : QJsonObject();
}

// The current row of a query over selectColumns.
EventDataPtr eventOf(const QSqlQuery &query)
{
    // The positions follow selectColumns; a column added behind them, like the total in
    // searchEvents, does not disturb them. Type and status are cut to 8 bits, so 256 would read as
    // 0. A NULL time becomes an invalid QDateTime.
    return EventDataPtr::create(quint8(query.value(1).toInt()), contextOf(query.value(3).toString()),
                                query.value(2).toString(), quint8(query.value(4).toInt()), query.value(0).toInt(),
                                query.value(5).toDateTime(), query.value(6).toDateTime());
}

// Runs a read of events and appends its rows.
bool selectEvents(const char *operation, const QString &statement, QList<EventDataPtr> &list,
                  const EventStoreQuery::Binder &bind = EventStoreQuery::Binder())
{
    // The query belongs to connection, which must stay in scope until the last row is read. Rows
    // go behind those already in list, and a failed statement adds none.
    SqlConnection connection;
    if (!EventStoreQuery::execute(connection, failure(operation), statement, SqlConnection::Retry::ReadOnly, bind))
        return false;
    QSqlQuery &query = connection.query();
    while (query.next())
        list.append(eventOf(query));
    return true;
}

} // namespace

// The status is stored as data holds it, and DELIVERY_TIME is left out of the INSERT. With useNow
// only the row gets the current time; data.eventTime keeps its value.
bool EventDAO::addEvent(EventData &data, bool setId, bool useNow)
{
    trace(QStringLiteral("EventDAO: Adding event"));
    SqlConnection connection;
    // A second run would store the event twice.
    if (!EventStoreQuery::execute(
            connection, failure("Error during adding event"),
            QStringLiteral("INSERT INTO NOTIFICATION_EVENTS (EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME) "
                           "VALUES (:type, :address, :current_context, :current_status, :current_time)"),
            SqlConnection::Retry::Never, [&](SqlConnection &query) {
                query.bindValue(QStringLiteral(":type"), QString::number(data.type));
                query.bindValue(QStringLiteral(":address"), data.subscriber);
                // contextOf parses this text back and accepts nothing but a JSON object.
                query.bindValue(QStringLiteral(":current_context"),
                                QString::fromUtf8(QJsonDocument(data.context).toJson(QJsonDocument::Compact)));
                query.bindValue(QStringLiteral(":current_status"), QString::number(data.status));
                query.bindValue(QStringLiteral(":current_time"),
                                timeText(useNow ? QDateTime::currentDateTime() : data.eventTime));
            }))
        return false;
    // The id is asked of the query that ran the INSERT, so it must be read before that connection
    // runs another statement. After a failed insert data.id is unchanged.
    if (setId)
        data.id = connection.query().lastInsertId().toInt();
    return true;
}

// Status and time are written by one statement, so the row never shows as sent by this call
// without its delivery time. An id without a row still returns true, because the count of changed
// rows is not asked for.
bool EventDAO::setEventSent(int id, const QDateTime &time)
{
    trace(QStringLiteral("EventDAO: Marking event %1 sent").arg(id));
    return changeRow(statusFailure,
                     QStringLiteral("UPDATE NOTIFICATION_EVENTS SET STATUS = %1, DELIVERY_TIME = '%2' WHERE ID = "
                                    ":event_id")
                         .arg(status(EventStatus::Sent), timeText(time)),
                     id);
}

// Takes the row out of getPendingEvents, so it is not delivered again until a reset. DELIVERY_TIME
// is not touched.
bool EventDAO::setEventFailed(int id)
{
    trace(QStringLiteral("EventDAO: Marking event %1 failed").arg(id));
    return changeRow(statusFailure,
                     QStringLiteral("UPDATE NOTIFICATION_EVENTS SET STATUS = %1 WHERE ID = :event_id")
                         .arg(status(EventStatus::Failed)),
                     id);
}

// Pending and sent rows do not match the condition. With no failed row the statement changes
// nothing and the result is still true.
bool EventDAO::resetFailedEvents()
{
    trace(QStringLiteral("EventDAO: Resetting failed events"));
    return change("Reset failed events error",
                  QStringLiteral("UPDATE NOTIFICATION_EVENTS SET STATUS = %1 WHERE STATUS = %2")
                      .arg(status(EventStatus::Pending), status(EventStatus::Failed)));
}

// False means a failed statement, never a missing row; without found, a caller cannot tell that
// the id had no row.
bool EventDAO::resetFailedEvent(int id, bool *found)
{
    trace(QStringLiteral("EventDAO: Resetting event %1").arg(id));
    int changed = 0;
    if (!changeRow("Reset failed event error",
                   QStringLiteral("UPDATE NOTIFICATION_EVENTS SET STATUS = %1 WHERE ID = :event_id")
                       .arg(status(EventStatus::Pending)),
                   id, &changed))
        return false;
    // A positive count proves that the row was there, but zero does not prove the opposite. If row
    // 7 is pending already, MariaDB reports 0 changed; getEvent then finds the row and *found
    // becomes true.
    if (!found || changed > 0) {
        if (found)
            *found = true;
        return true;
    }
    // Nothing changed: a row pending already, or none any more.
    EventDataPtr event;
    if (!getEvent(id, event))
        return false;
    *found = !event.isNull();
    return true;
}

// A DELETE counts the rows it takes, so unlike in resetFailedEvent the count alone settles found
// and no second read is needed.
bool EventDAO::removeEvent(int id, bool *found)
{
    trace(QStringLiteral("EventDAO: Removing event %1").arg(id));
    int changed = 0;
    if (!changeRow("Remove event error", QStringLiteral("DELETE FROM NOTIFICATION_EVENTS WHERE ID = :event_id"), id,
                   &changed))
        return false;
    if (found)
        *found = changed > 0;
    return true;
}

bool EventDAO::removeOutdatedEvents()
{
    trace(QStringLiteral("EventDAO: Removing outdated events"));
    SqlConnection connection;
    // The connection is taken before the text is built because its driver decides the date
    // arithmetic. PostgreSQL joins the bound text with ' HOUR', so a lifetime of 24 becomes the
    // interval '24 HOUR'; this is why the value is bound as a string.
    const QString olderThanLifetime = isPostgreSql(connection)
        ? QStringLiteral("EVENT_TIME::timestamp <= NOW() - (:event_lifetime || ' HOUR')::INTERVAL")
        : QStringLiteral("EVENT_TIME<= DATE_SUB(SYSDATE(), INTERVAL :event_lifetime HOUR)");
    // Age counts from EVENT_TIME, not from the delivery: with a lifetime of 24, an event of Monday
    // 10:00 that was sent on Tuesday at 11:00 can be deleted at once. The lifetime is read from
    // the configuration on each call.
    return EventStoreQuery::execute(
        connection, failure("Remove outdated events error"),
        QStringLiteral("DELETE FROM NOTIFICATION_EVENTS WHERE STATUS = %1 AND ").arg(status(EventStatus::Sent))
            + olderThanLifetime,
        SqlConnection::Retry::Idempotent, [](SqlConnection &query) {
            query.bindValue(QStringLiteral(":event_lifetime"), QString::number(Config::eventsEventLifetime.value()));
        });
}

// There is no LIMIT, so the whole backlog is loaded at once.
bool EventDAO::getPendingEvents(QList<EventDataPtr> &list)
{
    trace(QStringLiteral("EventDAO: Getting list of pending events"));
    return selectEvents("Error getting list of pending events",
                        QStringLiteral("SELECT %1 FROM NOTIFICATION_EVENTS WHERE STATUS = %2 ORDER BY EVENT_TIME DESC")
                            .arg(QLatin1String(selectColumns), status(EventStatus::Pending)),
                        list);
}

bool EventDAO::getEvent(int id, EventDataPtr &event)
{
    trace(QStringLiteral("EventDAO: Getting event %1").arg(id));
    // Rows are collected here first, so event is assigned only after a successful read.
    QList<EventDataPtr> rows;
    if (!selectEvents(
            "Get one event error",
            QStringLiteral("SELECT %1 FROM NOTIFICATION_EVENTS WHERE ID = :event_id").arg(QLatin1String(selectColumns)),
            rows, [id](SqlConnection &connection) { connection.bindValue(QStringLiteral(":event_id"), id); }))
        return false;
    event = rows.isEmpty() ? EventDataPtr() : rows.first();
    return true;
}

bool EventDAO::searchEvents(QList<EventDataPtr> &list, const EventFilter &filter, int *total, int limit, int offset)
{
    SqlConnection connection;
    const bool postgres = isPostgreSql(connection);
    QVariantList binds;
    QString tail = filter.toSql(connection.driverName(), binds);
    // The filter's values are already in binds, so the page values must follow in the order of
    // their marks: a type filter with limit 20 and offset 40 binds the type, 20, 40. Zero is a
    // real bound, so limit 0 asks for no rows.
    if (limit >= 0) {
        tail += QStringLiteral(" LIMIT ?");
        binds << limit;
    }
    if (offset >= 0) {
        tail += QStringLiteral(" OFFSET ?");
        binds << offset;
    }
    QString beforeColumns;
    QString afterColumns;
    // Both forms count the matches before LIMIT and OFFSET cut the page. PostgreSQL repeats the
    // total in each row, behind the seven event columns; MySQL keeps it for a follow-up query.
    // Without total neither form is requested.
    if (total) {
        if (postgres)
            afterColumns = QStringLiteral(", COUNT(*) OVER() AS TOTAL_COUNT");
        else
            beforeColumns = QStringLiteral("SQL_CALC_FOUND_ROWS");
    }
    const QString statement
        = QStringLiteral("SELECT %1 ID, EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME, DELIVERY_TIME%2 FROM "
                         "NOTIFICATION_EVENTS")
              .arg(beforeColumns, afterColumns)
        + tail;

    QElapsedTimer timer;
    timer.start();
    // Run again on a reopened connection, the found-rows count below is read
    // from that same connection.
    const bool executed = EventStoreQuery::execute(connection, failure("Error find events"), statement,
                                                   SqlConnection::Retry::ReadOnly, [&binds](SqlConnection &query) {
                                                       for (int i = 0; i < binds.size(); ++i)
                                                           query.bindValue(i, binds.at(i));
                                                   });
    if (!executed)
        return false;
    LogRecord(LogLevel::Trace, LogCategory::Storage)
        << "EventDAO: Searching events time: " << timer.elapsed() << " msec";

    QSqlQuery &query = connection.query();
    // PostgreSQL folds the unquoted alias to lower case. An index of -1 switches off the copying
    // in the loop.
    const int totalColumn = postgres && total ? query.record().indexOf(QStringLiteral("total_count")) : -1;
    // Each row carries the same total, so writing it repeatedly changes nothing, while a page
    // without rows leaves *total as it was.
    while (query.next()) {
        list.append(eventOf(query));
        if (totalColumn >= 0)
            *total = query.value(totalColumn).toInt();
    }
    // The logged size includes rows that were in list before the call.
    LogRecord(LogLevel::Trace, LogCategory::Storage) << "EventDAO: Events were selected. Count: " << list.size();
    // This has to come before another statement on the connection, which could replace the count.
    // If it fails, the search returns false although its rows are already in list.
    if (!postgres && total)
        return DAOUtils::selectFoundRows(connection, total);
    return true;
}
