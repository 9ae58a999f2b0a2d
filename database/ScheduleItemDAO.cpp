/*
 * Reads and writes the weekly maintenance windows, with each operation opening its own connection.
 * A connection or statement that fails ends the operation with false, while a row that does not
 * exist still gives true and shows only in the output argument. Listing the windows also counts
 * the series with an outdated version and, if there are some, adds a window that has no row in the
 * table. Repeating a statement is ruled out for the insert and inside the update's transaction,
 * but allowed for the delete.
 */
#include "database/ScheduleItemDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/DaoSupport.h"
#include "database/SeriesStatusFlags.h"
#include "database/SqlTransaction.h"
#include "database/StoreFailure.h"

namespace {

using DaoSupport::trace;

// Serves both as select list and as ORDER BY list, so the leading ID decides the sort order;
// moving it would reorder the listing. itemFromRow reads by name and does not depend on the order.
const QString columns = QStringLiteral(" ID,  TASK_TYPE,  DAY_OF_WEEK,  START_TIME,  END_TIME");

ScheduleItemPtr itemFromRow(const QSqlQuery &query)
{
    auto item = std::make_shared<ScheduleItem>();
    item->id = query.value(QStringLiteral("ID")).toInt();
    item->taskType = qint8(query.value(QStringLiteral("TASK_TYPE")).toInt());
    item->dayOfWeek = qint16(query.value(QStringLiteral("DAY_OF_WEEK")).toInt());
    // A NULL time becomes a null QTime, the same state as in an item whose time was not set.
    item->startTime = query.value(QStringLiteral("START_TIME")).toTime();
    item->endTime = query.value(QStringLiteral("END_TIME")).toTime();
    return item;
}

// The number of series whose entity version is below the current one; -1
// when it could not be read.
int countOutdatedSeries()
{
    const QString failure = QStringLiteral("ScheduleItemDAO: Error during count deprecated series");
    trace(QStringLiteral("ScheduleItemDAO: Selecting count of deprecated series"));
    SqlConnection connection;
    // -1 keeps a failed count apart from 0, which selectAll takes as no refresh needed.
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return -1;
    connection.prepare(QStringLiteral("SELECT COUNT(*) FROM SERIES_STATUSES WHERE VERSION < :version;"));
    // A decimal text: the column is a decimal, so 2.1 and 2.10 compare equal.
    connection.bindValue(QStringLiteral(":version"), SeriesDAO::entityVersionText());
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure)))
        return -1;
    return connection.query().next() ? connection.query().value(0).toInt() : 0;
}

} // namespace

ScheduleItemPtr ScheduleItemDAO::indexRefreshWindow(const QDate &day)
{
    auto item = std::make_shared<ScheduleItem>();
    item->id = -1;
    item->taskType = ScheduleItem::IndexRefresh;
    // Wednesday is 3 in Qt and 2 here, Sunday 7 becomes 6. An invalid date has day 0 and would
    // give -1.
    item->dayOfWeek = qint16(day.dayOfWeek() - 1); // Qt counts Monday as 1
    item->startTime = QTime(0, 0, 0, 0);
    item->endTime = QTime(23, 59, 0, 0);
    return item;
}

bool ScheduleItemDAO::selectAll(QList<ScheduleItemPtr> *items)
{
    // Rows are gathered here first, so a failing query leaves the caller's list as it was.
    QList<ScheduleItemPtr> found;
    {
        // The inner block ends this connection's lifetime before countOutdatedSeries opens its
        // own, so the listing does not hold two at once.
        const QString failure = QStringLiteral("ScheduleItemDAO: Error during selecting Schedule items list");
        trace(QStringLiteral("ScheduleItemDAO: Selecting Schedule items"));
        SqlConnection connection;
        if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
            return false;
        connection.prepare(QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM TASKS_SCHEDULE ORDER BY ")
                           + columns);
        if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure)))
            return false;
        while (connection.query().next())
            found.append(itemFromRow(connection.query()));
    }
    // The rows read stay with the caller when the count fails.
    if (items)
        items->append(found);

    const int outdated = countOutdatedSeries();
    // The list has already grown by the stored windows at this point. A caller that tries again
    // with the same list would get them twice, so it should clear the list first.
    if (outdated < 0)
        return false;
    // The window is made for the day of this call; a list kept past midnight still carries the
    // previous day.
    if (outdated > 0 && items)
        items->append(indexRefreshWindow(QDate::currentDate()));
    // With a list given, the count includes what the caller already had in it and the added
    // window; without one, only the rows read.
    LogRecord(LogLevel::Trace, LogCategory::Storage)
        << "ScheduleItemDAO: Schedules were found. Count: " << (items ? items->size() : found.size());
    return true;
}

bool ScheduleItemDAO::selectById(int id, ScheduleItemPtr *item)
{
    const QString failure = QStringLiteral("ScheduleItemDAO: Error during selecting Schedule item");
    trace(QStringLiteral("ScheduleItemDAO: Selecting ScheduleItem by ID ") + QString::number(id));
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    connection.prepare(QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM  TASKS_SCHEDULE WHERE  ID = :id"));
    connection.bindValue(QStringLiteral(":id"), id);
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure)))
        return false;
    // With no such row the result is still true and *item keeps its old value, so a caller can
    // tell the cases apart by passing in a null pointer.
    if (connection.query().next() && item)
        *item = itemFromRow(connection.query());
    return true;
}

bool ScheduleItemDAO::insert(const ScheduleItem &item, int *id)
{
    const QString failure = QStringLiteral("ScheduleItemDAO: Error during insertion Schedule item");
    trace(QStringLiteral("ScheduleItemDAO: Inserting into ScheduleItem"));
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    // The key expression depends on the database driver and is put into the SQL text; the other
    // values stay named and are bound below.
    connection.prepare(QStringLiteral("INSERT  INTO  TASKS_SCHEDULE (ID,  TASK_TYPE,  DAY_OF_WEEK,  START_TIME,  "
                                      "END_TIME) VALUES ( %1, :task_type, :day_of_week, :start_time, :end_time)")
                           .arg(DAOUtils::idExpression(connection.driverName(), QStringLiteral("TASKS_SCHEDULE"))));
    connection.bindValue(QStringLiteral(":task_type"), int(item.taskType)); // sign-extended
    connection.bindValue(QStringLiteral(":day_of_week"), int(item.dayOfWeek));
    connection.bindValue(QStringLiteral(":start_time"), item.startTime);
    connection.bindValue(QStringLiteral(":end_time"), item.endTime);
    // A second run would add a second window.
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Never))
        return false;
    bool isInteger = false;
    const int newId = connection.query().lastInsertId().toInt(&isInteger);
    // Set before the check below, so an unreadable key gives 0. After an earlier failure *id is
    // not touched.
    if (id)
        *id = isInteger ? newId : 0;
    // The INSERT has already run here: false means that the new key is unknown, not that the
    // statement was refused.
    if (!isInteger) {
        DAOUtils::logQueryError(failure + QStringLiteral(". ExecuteAutoIncrementInsert failed"), connection);
        return false;
    }
    return true;
}

bool ScheduleItemDAO::update(const ScheduleItem &item, bool *found)
{
    const QString failure = QStringLiteral("ScheduleItemDAO: Error while updating Schedule item");
    trace(QStringLiteral("ScheduleItemDAO: Updating ScheduleItem"));
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    // The row lock taken by FOR UPDATE lasts only as long as its transaction, so the transaction
    // must be active before the SELECT and span the UPDATE.
    SqlTransaction transaction(connection);
    if (!transaction.isActive()) {
        DAOUtils::logQueryError(StoreFailure::notExecuted(failure), connection);
        return false;
    }
    // The row is looked for under its lock: MariaDB counts a row written with
    // the values it held as unchanged, so the update's count cannot tell.
    connection.prepare(QStringLiteral("SELECT ID FROM TASKS_SCHEDULE WHERE ID = :id FOR UPDATE"));
    connection.bindValue(QStringLiteral(":id"), item.id);
    // A repeat on a fresh connection would run outside this transaction and without its lock,
    // hence no retry here or for the UPDATE.
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Never))
        return false;
    const bool there = connection.query().next();
    // The answer is taken first because finish() gives up the result set, which frees the query
    // for the next statement.
    connection.query().finish();
    // Reported before the UPDATE runs, so *found can be true although the operation then returns
    // false.
    if (found)
        *found = there;
    // Nothing has been written yet, so there is nothing to commit.
    if (!there)
        return true;
    connection.prepare(QStringLiteral("UPDATE  TASKS_SCHEDULE SET  TASK_TYPE = :task_type,  DAY_OF_WEEK = :day,  "
                                      "START_TIME = :start,  END_TIME = :end WHERE  ID = :id"));
    connection.bindValue(QStringLiteral(":task_type"), int(item.taskType));
    connection.bindValue(QStringLiteral(":day"), int(item.dayOfWeek));
    connection.bindValue(QStringLiteral(":start"), item.startTime);
    connection.bindValue(QStringLiteral(":end"), item.endTime);
    connection.bindValue(QStringLiteral(":id"), item.id);
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Never))
        return false;
    // The new values last only once the commit succeeds, so true must not be returned before it.
    if (!transaction.commit()) {
        DAOUtils::logQueryError(StoreFailure::notExecuted(failure), connection);
        return false;
    }
    return true;
}

bool ScheduleItemDAO::remove(const ScheduleItem &item, bool *found)
{
    const QString failure = QStringLiteral("ScheduleItemDAO: Error while removing Schedule item");
    trace(QStringLiteral("ScheduleItemDAO: Removing ScheduleItem"));
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    connection.prepare(QStringLiteral("DELETE FROM TASKS_SCHEDULE WHERE ID = :id"));
    connection.bindValue(QStringLiteral(":id"), item.id);
    // Deleting the same ID again leaves the table in the same state, so this statement may be
    // repeated, unlike the insert.
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Idempotent))
        return false;
    // Qt gives -1 when the number of rows is not known; comparing with > 0 treats that like 0, as
    // not found.
    if (found)
        *found = connection.query().numRowsAffected() > 0;
    return true;
}
