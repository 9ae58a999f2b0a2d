/*
 * Runs statements on a pooled connection and recovers when the server connection is lost.
 * prepare() takes a statement from those kept with the connection or makes a new one, the bind
 * calls record each value as they pass it on, and exec() runs the result. After a failure exec()
 * works out whether the connection is gone, and then either marks it lost or reopens it and
 * replays the recorded text and values. From construction on there is a statement object, so the
 * methods use it without a null check.
 */
#include "database/SqlConnection.h"

#include "core/Logger.h"
#include "database/DatabaseErrors.h"

#include <QRegularExpression>

namespace {

const QSqlDatabase &noDatabase()
{
    // Never deleted, so the returned reference stays usable even while other statics are destroyed
    // at exit.
    static const QSqlDatabase *const invalid = new QSqlDatabase;
    return *invalid;
}

} // namespace

SqlConnection::SqlConnection() : SqlConnection(DatabaseConnectionPool::instance()) { }

SqlConnection::SqlConnection(DatabaseConnectionPool *pool) : pool(pool)
{
    if (pool)
        connection = pool->acquire();
    // Made even without a connection, on the invalid database, because query() and lastError()
    // dereference it.
    createStatement();
    if (!isValid())
        LogRecord(LogLevel::Debug, LogCategory::Storage)
            << "SqlConnection: Acquired invalid connection from database pool";
}

SqlConnection::~SqlConnection()
{
    // Read while the statement still exists, since release() is given the error further down.
    const QSqlError error = lastError();
    // The statement goes before the connection is given back: the pool may
    // close the connection, which must not outlive its results.
    finishStatement();
    statement.reset();
    if (pool)
        pool->release(std::move(connection), error);
}

void SqlConnection::createStatement()
{
    finishStatement();
    statement = newStatement();
    prepareFailed = false;
}

std::shared_ptr<QSqlQuery> SqlConnection::newStatement() const
{
    auto created = std::make_shared<QSqlQuery>(database());
    // Forward-only rows can be read with next() but not stepped back through.
    if (!isMySql())
        created->setForwardOnly(true);
    return created;
}

void SqlConnection::finishStatement()
{
    if (statement && statement->isActive())
        statement->finish();
}

bool SqlConnection::isValid() const
{
    return connection && connection->database.isValid() && connection->database.isOpen();
}

const QSqlDatabase &SqlConnection::database() const
{
    return connection ? connection->database : noDatabase();
}

QString SqlConnection::connectionName() const
{
    return connection ? connection->name : QString();
}

QString SqlConnection::driverName() const
{
    return pool ? pool->settings().driver : QString();
}

bool SqlConnection::isMySql() const
{
    return pool && pool->settings().isMySql();
}

bool SqlConnection::prepare(const QString &text)
{
    // Text and bindings are the material for a replay, so values bound before this call are
    // forgotten.
    preparedText = text;
    bindings.clear();
    keptError = QSqlError();
    finishStatement();
    if (!isValid()) {
        prepareFailed = !statement->prepare(text);
        return !prepareFailed;
    }
    if (std::shared_ptr<QSqlQuery> kept = connection->statements.find(text)) {
        statement = std::move(kept);
        prepareFailed = false;
        return true;
    }
    // The current object may be the one kept under another text, and preparing on it would change
    // that entry. Only a successful prepare is kept, which is why a hit above counts as prepared.
    statement = newStatement();
    prepareFailed = !statement->prepare(text);
    if (!prepareFailed)
        connection->statements.insert(text, statement);
    return !prepareFailed;
}

void SqlConnection::bindValue(const QString &placeholder, const QVariant &value)
{
    // The kind is recorded too, so that a replay makes the same bind calls in the same order.
    bindings.append({ Binding::Named, placeholder, 0, value });
    statement->bindValue(placeholder, value);
}

void SqlConnection::bindValue(int position, const QVariant &value)
{
    bindings.append({ Binding::Positional, QString(), position, value });
    statement->bindValue(position, value);
}

void SqlConnection::addBindValue(const QVariant &value)
{
    bindings.append({ Binding::Appended, QString(), 0, value });
    statement->addBindValue(value);
}

bool SqlConnection::exec(const QString &text, Retry retry)
{
    prepare(text);
    return exec(retry);
}

bool SqlConnection::exec(Retry retry)
{
    failureChecked = false;
    keptError = QSqlError();
    if (rolledBackByServer) {
        // Nothing reached the server, so a later checkConnectionAfterFailure() has nothing to look
        // into.
        failureChecked = true;
        keptError = QSqlError(QString(), QStringLiteral("the transaction was rolled back by the server"),
                              QSqlError::TransactionError);
        return false;
    }
    // A statement the server refused to prepare is not run: its error (not
    // that of running nothing) is the one to report.
    if (!prepareFailed && statement->exec())
        return true;
    DatabaseErrors::noteFailure(driverName(), statement->lastError());
    // The statement that meets the rollback still reports the database's own error, as keptError
    // is empty here; the calls after it report the text above.
    if (sessionHeld && DatabaseConnectionPool::isTransactionRolledBackError(driverName(), statement->lastError()))
        rolledBackByServer = true;
    if (!connectionLostAfterFailure())
        return false;
    if (!canRunAgain(retry)) {
        // Reopened when the connection is next taken from the pool.
        pool->markLost(*connection);
        return false;
    }
    return runAgainOnReopenedConnection();
}

void SqlConnection::holdSession(bool hold)
{
    sessionHeld = hold;
    // Cleared on taking and on letting go, so one transaction's rollback does not block the next.
    rolledBackByServer = false;
}

bool SqlConnection::connectionLostAfterFailure()
{
    failureChecked = true;
    return connectionLostAfter(statement->lastError());
}

bool SqlConnection::connectionLostAfter(const QSqlError &error)
{
    if (!connection || !pool)
        return false;
    // The error itself is judged first; the probe runs only when neither test recognises it.
    if (DatabaseConnectionPool::isConnectionLostError(driverName(), error))
        return true;
    if (DatabaseConnectionPool::isStatementError(driverName(), error))
        return false;
    return !pool->isAlive(*connection);
}

bool SqlConnection::canRunAgain(Retry retry) const
{
    // Without a kept text, as after clear(), there is nothing to replay. With Retry::ReadOnly a
    // SELECT passes but an UPDATE does not, since the server may have carried it out before the
    // connection dropped.
    if (retry == Retry::Never || sessionHeld || preparedText.isEmpty())
        return false;
    if (retry == Retry::ReadOnly && !isReadOnlyStatement(preparedText))
        return false;
    // Values bound on query() directly are not known here.
    return !bindings.isEmpty() || statement->boundValues().isEmpty();
}

bool SqlConnection::runAgainOnReopenedConnection()
{
    // Copied before the statement goes, so that a failed reopen can still report why the statement
    // failed.
    const QSqlError firstError = statement->lastError();
    finishStatement();
    statement.reset();
    const bool reopened = pool->reconnect(*connection);
    createStatement();
    if (!reopened) {
        keptError = firstError;
        return false;
    }
    // Prepared directly, because prepare() would clear the bindings that are replayed next.
    prepareFailed = !statement->prepare(preparedText);
    for (const Binding &binding : qAsConst(bindings)) {
        switch (binding.kind) {
        case Binding::Named:
            statement->bindValue(binding.placeholder, binding.value);
            break;
        case Binding::Positional:
            statement->bindValue(binding.position, binding.value);
            break;
        case Binding::Appended:
            statement->addBindValue(binding.value);
            break;
        }
    }
    // A second failure is returned as it is, so one exec() runs a statement at most twice.
    const bool ran = !prepareFailed && statement->exec();
    if (!ran)
        DatabaseErrors::noteFailure(driverName(), statement->lastError());
    return ran;
}

void SqlConnection::checkConnectionAfterFailure()
{
    if (failureChecked || !statement->lastError().isValid())
        return;
    if (connectionLostAfterFailure())
        pool->markLost(*connection);
}

void SqlConnection::checkConnectionAfterFailure(const QSqlError &error)
{
    if (error.type() != QSqlError::NoError && connectionLostAfter(error))
        pool->markLost(*connection);
}

QSqlError SqlConnection::lastError() const
{
    // The statement may still carry the error of an earlier run, so the rollback text goes first.
    // Otherwise keptError only fills in when the statement has none, as after a failed reopen.
    if (rolledBackByServer && keptError.isValid())
        return keptError;
    const QSqlError error = statement->lastError();
    return error.isValid() ? error : keptError;
}

void SqlConnection::clear()
{
    // A held session and its rollback mark stay as they are: dropping a statement does not end the
    // transaction.
    createStatement();
    keptError = QSqlError();
    prepareFailed = false;
    preparedText.clear();
    bindings.clear();
}

bool SqlConnection::isReadOnlyStatement(const QString &text)
{
    // Leading blanks and opening parentheses are skipped, so "(select 1)" gives SELECT and true. A
    // text that starts with a comment captures nothing and counts as not read-only.
    static const QRegularExpression firstWord(QStringLiteral("^\\s*\\(*\\s*([A-Za-z]+)"));
    const QString word = firstWord.match(text).captured(1).toUpper();
    return word == QLatin1String("SELECT") || word == QLatin1String("SHOW");
}
