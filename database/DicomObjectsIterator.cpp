/*
 * Walks the stored objects of one series. search() opens a connection, runs the shared object
 * statement limited to the series and keeps the connection, since the rows are read from its open
 * result; recordFromRow() then turns the current row into an object tree. The connection and the
 * searched flag come from the base class.
 */
#include "database/DicomObjectsIterator.h"

#include "core/Logger.h"
#include "database/DicomObjectsDAO.h"

#include <QElapsedTimer>
#include <QSqlRecord>

namespace {

LogRecord storageLog(int level)
{
    return LogRecord(level, LogCategory::Storage);
}

} // namespace

DicomObjectsIterator::~DicomObjectsIterator()
{
    storageLog(LogLevel::Debug) << "DicomObjectsIterator: disconnecting from database";
    connection.reset();
}

void DicomObjectsIterator::search()
{
    storageLog(LogLevel::Debug) << "DicomObjectsIterator: Trying search DicomObjects";
    // The new connection exists before an earlier one, with its result, is released by the
    // assignment.
    connection = std::make_unique<SqlConnection>();
    if (!connection->isValid()) {
        storageLog(LogLevel::Error) << "DicomObjectsIterator: Cannot create query. Cannot open connection";
        return;
    }
    // Only the WHERE text is filled: no LIMIT, so the whole series comes back.
    const QString statement
        = DicomObjectsDAO::objectsSelectSql().arg(QStringLiteral("WHERE d_ser.ID = :series_id"), QString(), QString());
    if (!connection->prepare(statement)) {
        // Running it then fails and reports the reason.
        storageLog(LogLevel::Error) << "DicomObjectsIterator: Preparing query failed: "
                                    << connection->lastError().text();
        storageLog(LogLevel::Trace) << "DicomObjectsIterator: Query: " << statement;
    }
    connection->bindValue(QStringLiteral(":series_id"), seriesId);
    QElapsedTimer timer;
    timer.start();
    if (!connection->exec()) {
        storageLog(LogLevel::Error) << "DicomObjectsIterator: executing query failed: "
                                    << connection->lastError().text();
        storageLog(LogLevel::Debug) << "DicomObjectsIterator: series ID: " << seriesId;
        storageLog(LogLevel::Trace) << "DicomObjectsIterator: Query: " << statement;
        return;
    }
    storageLog(LogLevel::Trace) << "DicomObjectsIterator: Searching DicomOjbects with iterator time: "
                                << timer.elapsed() << " msec";
    // Reached only when the statement ran; a series without objects counts as searched too.
    searched = true;
}

std::unique_ptr<DicomObject> DicomObjectsIterator::recordFromRow(const QSqlQuery &query) const
{
    // The function returns a new tree that the caller owns, so the unique_ptr takes it over.
    return std::unique_ptr<DicomObject>(DicomObjectsDAO::objectFromObjectsRow(query.record(), false));
}
