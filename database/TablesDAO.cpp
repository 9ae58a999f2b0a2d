/*
 * Answers questions about the schema with read-only statements, each method on a connection of its
 * own that lasts until the method returns. A connection or statement failure is logged and
 * returned as false, while a result without rows still returns true and leaves the caller's
 * variables alone. The table check takes its names from the fixed list here, so a table missing
 * from that list is reported as absent even when the database has it.
 */
#include "database/TablesDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/SqlConnection.h"

QStringList TablesDAO::knownTables()
{
    // Built on the first call and then shared; callers get a copy, so changing it does not alter
    // the list.
    static const QStringList tables {
        QStringLiteral("VERSION"),
        QStringLiteral("DICOM_STUDIES"),
        QStringLiteral("DICOM_SERIES"),
        QStringLiteral("SERIES_STATUSES"),
        QStringLiteral("DICOM_OBJECTS"),
        QStringLiteral("DICOM_STORAGE_DEVICES"),
        QStringLiteral("DICOM_UNREMOVED_PATHS"),
        QStringLiteral("AE_TITLES"),
        QStringLiteral("TASKS_SCHEDULE"),
        QStringLiteral("NOTIFICATION_EVENTS"),
        QStringLiteral("NOTIFICATION_SUBSCRIPTIONS"),
        QStringLiteral("DICOM_REQUESTED_PROC"),
        QStringLiteral("DICOM_SCHEDULED_PROC_STEP"),
        QStringLiteral("DICOM_MPPS"),
        QStringLiteral("UNIFIED_PROCEDURE_STEP"),
    };
    return tables;
}

// False has several causes: an unknown name, no connection, or a statement that failed. Only the
// log tells them apart.
bool TablesDAO::tableExists(const QString &table)
{
    const QStringList tables = knownTables();
    // The match is exact and case-sensitive: "DICOM_STUDIES" gives index 1, "dicom_studies" gives
    // -1 and is refused.
    const int index = tables.indexOf(table);
    if (index < 0) {
        LogRecord(LogLevel::Warn, LogCategory::Storage)
            << "TablesDAO: Not a table of the schema, not checked: " << table;
        return false;
    }
    SqlConnection connection;
    if (!connection.isValid()) {
        DAOUtils::logQueryError(QStringLiteral("TablesDAO: Cannot open connection"), connection);
        return false;
    }
    // The name comes from the fixed list, never from the caller's text.
    if (!connection.exec(QStringLiteral("SELECT * FROM %1 LIMIT 1").arg(tables.at(index)))) {
        DAOUtils::logQueryError(QStringLiteral("TablesDAO: Error during checking schema tables. Can not execute query"),
                                connection);
        return false;
    }
    // No row is fetched, so an empty table counts as existing.
    return true;
}

bool TablesDAO::selectSchemaVersion(QString *version)
{
    LogRecord(LogLevel::Trace, LogCategory::Storage) << "DAOUtils: Selecting version";
    SqlConnection connection;
    if (!connection.isValid()) {
        DAOUtils::logQueryError(QStringLiteral("TablesDAO: Error during selecting version. Can't get connection"),
                                connection);
        return false;
    }
    if (!connection.exec(QStringLiteral("SELECT CURRENT_VALUE FROM VERSION;"))) {
        DAOUtils::logQueryError(QStringLiteral("TablesDAO: Error during selecting version. Can not execute query"),
                                connection);
        return false;
    }
    // next() has to come first, since it moves the query onto the row that value(0) reads. A null
    // version is accepted and turns the call into a check that the statement runs.
    if (connection.query().next() && version)
        *version = connection.query().value(0).toString();
    return true;
}

bool TablesDAO::collectStatistics(qint64 *studies, qint64 *series, qint64 *objects, qint64 *requestedProcedures,
                                  qint64 *scheduledProcedureSteps, qint64 *performedProcedureSteps)
{
    SqlConnection connection;
    if (!connection.isValid()) {
        DAOUtils::logQueryError(QStringLiteral("TablesDAO: collecting statistics failed. Can not get connection"),
                                connection);
        return false;
    }
    // Six scalar subqueries make one row, so a single statement brings all the counts. The aliases
    // are the keys for reading them below and must be changed together with the store calls.
    const QString statement = QStringLiteral("SELECT(SELECT COUNT(*) FROM DICOM_STUDIES) AS STUDIES_COUNT,"
                                             "(SELECT COUNT(*) FROM DICOM_SERIES) AS SERIES_COUNT,"
                                             "(SELECT COUNT(*) FROM DICOM_OBJECTS) AS OBJECTS_COUNT,"
                                             "(SELECT COUNT(*) FROM DICOM_REQUESTED_PROC) AS RP_COUNT,"
                                             "(SELECT COUNT(*) FROM DICOM_SCHEDULED_PROC_STEP) AS SPS_COUNT,"
                                             "(SELECT COUNT(*) FROM DICOM_MPPS) AS MPPS_COUNT;");
    if (!connection.exec(statement)) {
        DAOUtils::logQueryError(QStringLiteral("TablesDAO: collecting statistics failed. Can not execute query"),
                                connection);
        return false;
    }
    QSqlQuery &query = connection.query();
    if (!query.next())
        return true;
    // A null pointer skips that count, so callers can ask for just some of them. Columns are found
    // by alias, not position; an alias that is not in the result would give an invalid value,
    // stored as 0.
    const auto store = [&query](const char *column, qint64 *out) {
        if (out)
            *out = query.value(QLatin1String(column)).toLongLong();
    };
    store("STUDIES_COUNT", studies);
    store("SERIES_COUNT", series);
    store("OBJECTS_COUNT", objects);
    store("RP_COUNT", requestedProcedures);
    store("SPS_COUNT", scheduledProcedureSteps);
    store("MPPS_COUNT", performedProcedureSteps);
    return true;
}
