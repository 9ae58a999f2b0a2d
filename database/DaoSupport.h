#pragma once

#include "database/SqlConnection.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

class QSqlRecord;
class Study;

// Small steps shared by the index stores (studies, series, objects): the
// log lines of the store operation pattern and a timed execution.
namespace DaoSupport {

void trace(const QString &text);
void debug(const QString &text);

// False (and the failure logged with DAOUtils::logQueryError) when the
// connection is not open.
bool checkConnection(SqlConnection &connection, const QString &failureMessage);

// Executes the statement prepared on the connection. When it ran, logs TRACE
// timeLine, the elapsed milliseconds and unit (" msec", or nothing).
bool timedExec(SqlConnection &connection, const QString &timeLine, const QString &unit,
               SqlConnection::Retry retry = SqlConnection::Retry::ReadOnly);
const QString &msec();

// timedExec, logging the failure message with DAOUtils::logQueryError when
// the statement fails.
bool timedExecOrLog(SqlConnection &connection, const QString &timeLine, const QString &unit,
                    const QString &failureMessage, SqlConnection::Retry retry = SqlConnection::Retry::ReadOnly);

// Executes the statement prepared on the connection; on failure logs the
// message with DAOUtils::logQueryError.
bool execOrLog(SqlConnection &connection, const QString &failureMessage,
               SqlConnection::Retry retry = SqlConnection::Retry::ReadOnly);

// Whether the database answers a trivial statement now, on a pooled
// connection (reopened when it was lost). Tells an unreachable database apart
// from a statement the database refused.
bool databaseAnswers();

// "<column> IN (?, ...)" with the values appended to binds (bound in order
// with addBindValue); "1 = 0", true of no row, without values.
QString inListCondition(const QString &column, const QStringList &values, QVariantList &binds);

// The decimal integer value of a text, 0 when it is not a number.
int integerOrZero(const QString &text);

// A comma-joined aggregate as a list; an empty or NULL aggregate gives a
// list with one empty text.
QStringList splitAggregate(const QVariant &value);

// The value of a column picked by name when the row has it; otherwise the
// given default.
QVariant columnValue(const QSqlRecord &record, const QString &column, const QVariant &otherwise = QVariant());

// A statement with one bound value.
struct OneValueStatement
{
    QString statement;
    QString placeholder;
    QVariant value;
    QString timeLine; // logged with the milliseconds when not empty
    QString unit; // after the milliseconds
    QString failure; // logged when the statement fails
    SqlConnection::Retry retry = SqlConnection::Retry::ReadOnly;
};

// Prepares, binds and runs the statement on the connection.
bool execOneValue(SqlConnection &connection, const OneValueStatement &statement);

// Logs the start line (when not empty), takes a connection (failing with the
// noConnection message) and runs the statement on it; for writes whose rows
// are not read.
bool changeOneValue(const QString &startLine, const QString &noConnection, const OneValueStatement &statement);

// As changeOneValue for a statement that reads one integer: when it ran,
// *result is notFound and then the first column of the first row, if any.
bool lookUpInteger(const QString &startLine, const QString &noConnection, const OneValueStatement &statement,
                   int notFound, int *result);

// Texts of the insert-or-select of a row with a unique UID.
struct InsertOrSelectTexts
{
    const char *emptyUid; // WARN
    const char *selecting; // DEBUG
    const char *found; // DEBUG, followed by the ID
    const char *missing; // ERROR
};

// Refuses an empty UID; runs insert and, when it fails (the UID may have been
// stored meanwhile by another thread), select, whose ID goes to *id. True
// when inserted or an ID of 1 or more was found.
bool insertOrSelect(const QString &uid, const InsertOrSelectTexts &texts, const std::function<bool()> &insert,
                    const std::function<int()> &select, int *id);

// Inside a transaction on the connection: runs the insert prepared and bound
// on it, of a row with a unique UID. When it writes nothing because the UID is
// stored (by another store, also one that committed while this insert waited
// for it; on PostgreSQL the insert must end with ON CONFLICT DO NOTHING, as a
// failed statement ends the transaction there), the stored row is read with
// findStatement (its one placeholder :uid, its first column the ID; a locking
// read on MariaDB, which sees the latest committed row). *id is the new or the
// found row's ID; *found is the found row, empty when the row was inserted.
// Any other refusal of the insert (a deadlock above all) fails it.
bool insertOrFindInTransaction(SqlConnection &connection, const QString &failureMessage, const QString &findStatement,
                               const QString &uid, int *id, QSqlRecord *found);

// Aliases under which a read selects the study columns.
struct StudyColumnAliases
{
    const char *id;
    const char *patientId;
    const char *pid;
    const char *patientName;
    const char *patientSex;
    const char *patientDob;
    const char *studyUid;
    const char *accessionNumber;
    const char *studyDate;
    const char *studyTime;
    const char *description;
    const char *physicianName;
    const char *studyId; // the DICOM Study ID
    const char *institutionName;
};

// A new study from the study columns of a row; the accession number and the
// study ID go through the record's length rule.
Study *studyFromRow(const QSqlRecord &row, const StudyColumnAliases &aliases);

} // namespace DaoSupport
