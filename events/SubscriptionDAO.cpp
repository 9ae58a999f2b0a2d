/*
 * Runs each operation on the subscription table as bound SQL through EventStoreQuery::execute, on
 * a connection opened for that call. The bool result says whether the statements succeeded;
 * counts, flags and rows come back through the caller's arguments. Each change names how far it
 * may be repeated: an insert never, a delete by condition freely. Replacing an address can need
 * two statements, which then share one transaction.
 */
#include "events/SubscriptionDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"
#include "events/EventStoreQuery.h"

#include <QStringList>

namespace {

QString failure(const char *operation)
{
    return QStringLiteral("SubscriptionDAO: ") + QLatin1String(operation);
}

void trace(const char *text)
{
    LogRecord(LogLevel::Trace, LogCategory::Storage) << text;
}

// The prefix names the operation and the reason follows it in the same warning; used for input
// turned away before a connection is opened.
void refuse(const char *prefix, const char *reason)
{
    LogRecord(LogLevel::Warn, LogCategory::Storage) << prefix << reason;
}

} // namespace

bool SubscriptionDAO::addSubscription(quint8 type, const QString &address)
{
    trace("SubscriptionDAO: Adding subscription");
    // Only the pair of both is refused: type 255 with an address is stored as given, and so is
    // another type with an empty address.
    if (type == 255 && address.isEmpty()) {
        refuse("SubscriptionDAO: Error during adding subscription. ", "Invalid request parameters.");
        return false;
    }
    SqlConnection connection;
    // A second run would store the pair twice (or fail on the stored one).
    return EventStoreQuery::execute(
        connection, failure("Error during adding subscription"),
        QStringLiteral("INSERT INTO NOTIFICATION_SUBSCRIPTIONS (EVENT_TYPE, SUBSCRIBER) VALUES (:type, :address) "),
        SqlConnection::Retry::Never, [&](SqlConnection &query) {
            query.bindValue(QStringLiteral(":type"), QString::number(type));
            query.bindValue(QStringLiteral(":address"), address);
        });
}

bool SubscriptionDAO::removeSubscriptions(quint8 type, const QString &address, int *removedRows)
{
    // Zeroed before anything can fail, so a refusal or a failed delete leaves 0 and not the
    // caller's old value.
    if (removedRows)
        *removedRows = 0;
    trace("SubscriptionDAO: Removing subscriptions");
    // This also guarantees at least one condition below; without it the statement would end in a
    // bare WHERE.
    if (type == 255 && address.isEmpty()) {
        refuse("SubscriptionDAO: Error removing subscription. ", "Invalid request parameters.");
        return false;
    }
    // Type 7 alone gives "EVENT_TYPE = :type"; type 7 with an address gives both conditions joined
    // by AND.
    QStringList conditions;
    if (type != 255)
        conditions << QStringLiteral("EVENT_TYPE = :type");
    if (!address.isEmpty())
        conditions << QStringLiteral("SUBSCRIBER = :address");
    SqlConnection connection;
    if (!EventStoreQuery::execute(connection, failure("Error removing subscription"),
                                  QStringLiteral("DELETE FROM NOTIFICATION_SUBSCRIPTIONS WHERE ")
                                      + conditions.join(QStringLiteral(" AND ")),
                                  SqlConnection::Retry::Idempotent, [&](SqlConnection &query) {
                                      // The same tests as for the conditions, so a placeholder is
                                      // bound exactly when the statement contains it.
                                      if (type != 255)
                                          query.bindValue(QStringLiteral(":type"), QString::number(type));
                                      if (!address.isEmpty())
                                          query.bindValue(QStringLiteral(":address"), address);
                                  }))
        return false;
    // Qt reports -1 when the number of rows cannot be determined; the caller then gets 0.
    if (removedRows)
        *removedRows = qMax(0, connection.query().numRowsAffected());
    return true;
}

// The return value says whether the lookup ran, *stored what it found, so a caller needs both.
// stored must not be null.
bool SubscriptionDAO::isStored(quint8 type, const QString &address, bool *stored)
{
    *stored = false;
    SqlConnection connection;
    if (!EventStoreQuery::execute(connection, failure("Error looking up a subscription"),
                                  QStringLiteral("SELECT 1 FROM NOTIFICATION_SUBSCRIPTIONS WHERE EVENT_TYPE = :type "
                                                 "AND SUBSCRIBER = :address"),
                                  SqlConnection::Retry::ReadOnly, [&](SqlConnection &query) {
                                      query.bindValue(QStringLiteral(":type"), QString::number(type));
                                      query.bindValue(QStringLiteral(":address"), address);
                                  }))
        return false;
    *stored = connection.query().next();
    return true;
}

// A failed query returns before map is touched. Since a multimap keeps equal pairs, reading twice
// into the same map would double them.
bool SubscriptionDAO::getSubscriptions(SubscriptionMap &map)
{
    trace("SubscriptionDAO: Getting list of subscriptions");
    SqlConnection connection;
    if (!EventStoreQuery::execute(connection, failure("Error getting list of subscriptions"),
                                  QStringLiteral("SELECT EVENT_TYPE, SUBSCRIBER FROM NOTIFICATION_SUBSCRIPTIONS")))
        return false;
    QSqlQuery &query = connection.query();
    // The type is narrowed to eight bits: a stored 256 would come out as 0. The statement asks for
    // no order, so the addresses of one type arrive as the database returns them.
    while (query.next())
        map.insert(quint8(query.value(0).toInt()), query.value(1).toString());
    return true;
}

namespace {

// Uses the same two placeholders as the delete in updateSubscriptions, so one binding function
// serves both statements.
QString updateStatement()
{
    return QStringLiteral("UPDATE NOTIFICATION_SUBSCRIPTIONS SET %1%2")
        .arg(QStringLiteral("SUBSCRIBER = :address"),
             QStringLiteral(" WHERE ") + QStringLiteral("SUBSCRIBER = :address_old"));
}

} // namespace

bool SubscriptionDAO::updateSubscriptions(const QString &newAddress, const QString &oldAddress)
{
    trace("SubscriptionDAO: Updating list of subscriptions");
    if (newAddress.isEmpty() || oldAddress.isEmpty()) {
        refuse("SubscriptionDAO: Error updating list of subscriptions. ", "Incorrect data to update");
        return false;
    }
    const QString failureText = failure("Error updating list of subscriptions");
    const auto bindAddresses = [&](SqlConnection &query) {
        query.bindValue(QStringLiteral(":address"), newAddress);
        query.bindValue(QStringLiteral(":address_old"), oldAddress);
    };
    SqlConnection connection;
    // Equal addresses must not reach the delete below: every row of the address would count as
    // taken and be removed. An invalid connection also goes this way, so no transaction is begun
    // on it.
    if (newAddress == oldAddress || !connection.isValid())
        return EventStoreQuery::execute(connection, failureText, updateStatement(), SqlConnection::Retry::Idempotent,
                                        bindAddresses);
    // A type the new address is subscribed to already keeps that one row:
    // the old address's row of the type would repeat the (type, subscriber)
    // key and make the whole change fail.
    SqlTransaction transaction(connection);
    if (!transaction.isActive()) {
        DAOUtils::logQueryError(failureText + QLatin1String(". Can not execute query"), connection);
        return false;
    }
    // If the old address has types 1 and 2 and the new one has 2, the delete drops the old row of
    // type 2 and the update moves type 1, leaving the new address with 1 and 2 once each. The
    // order matters, as the update alone would collide on type 2. The extra SELECT named taken is
    // there because some databases, MySQL among them, refuse a delete whose subquery reads the
    // same table directly. The commit is reached only when both statements succeeded.
    return EventStoreQuery::execute(
               connection, failureText,
               QStringLiteral("DELETE FROM NOTIFICATION_SUBSCRIPTIONS WHERE SUBSCRIBER = :address_old AND EVENT_TYPE "
                              "IN (SELECT taken.EVENT_TYPE FROM (SELECT EVENT_TYPE FROM NOTIFICATION_SUBSCRIPTIONS "
                              "WHERE SUBSCRIBER = :address) taken)"),
               SqlConnection::Retry::Never, bindAddresses)
        && EventStoreQuery::execute(connection, failureText, updateStatement(), SqlConnection::Retry::Never,
                                    bindAddresses)
        && transaction.commit();
}
