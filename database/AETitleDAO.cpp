/*
 * Reads and writes the AE_TITLES table through two families of operations. The first takes its own
 * SqlConnection, checks it and runs a single statement, so each call stands alone. The second
 * works on a connection passed in by the caller, who opens and ends the transaction around the
 * steps: lock the row, look at or change it, then commit. Both share the update statement and its
 * binding, and failures are logged by DaoSupport and returned as false. A true result says that
 * the statement ran, not that a row matched.
 */
#include "database/AETitleDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/DaoSupport.h"
#include "database/StoreFailure.h"

namespace {

using DaoSupport::trace;

// The order is a contract with rowRecord, which reads by position: 0 is ID, 4 is IP, 9 is
// CERT_FILE_NAME. Insert or move a column here and the indexes there must follow.
const QString kColumns = QStringLiteral("ID, AE_TITLE, DESCRIPTION, PREFERRED_TRANSFER_SYNTAX, IP, PORT, "
                                        "USE_SECURE_PORT, RIGHTS, TITLE_TYPE, CERT_FILE_NAME");

// A record of a row read with kColumns.
AETitlePtr rowRecord(const QSqlQuery &query)
{
    const auto text = [&query](int column) { return query.value(column).toString(); };
    const auto number = [&query](int column) { return query.value(column).toInt(); };
    // The constructor takes its arguments in another order than the columns, hence text(4) for the
    // IP comes before number(5), and text(3) and text(2) come near the end. Several neighbours
    // have the same type, so a swapped index would still compile.
    return std::make_shared<AETitle>(number(0), text(1), text(4), number(5), number(6) != 0, number(7), number(8),
                                     text(3), text(2), text(9));
}

// Binds every placeholder of kUpdateStatement, so the two must change together. insert names its
// placeholders differently and binds them itself.
void bindColumns(SqlConnection &connection, const AETitle &aeTitle)
{
    connection.bindValue(QStringLiteral(":aetitle"), aeTitle.aeTitle);
    connection.bindValue(QStringLiteral(":desc"), aeTitle.description);
    connection.bindValue(QStringLiteral(":preferred_ts"), aeTitle.preferredTransferSyntax);
    connection.bindValue(QStringLiteral(":ip"), aeTitle.ip);
    connection.bindValue(QStringLiteral(":port"), aeTitle.port);
    connection.bindValue(QStringLiteral(":is_secure"), aeTitle.useSecurePort ? 1 : 0);
    connection.bindValue(QStringLiteral(":rights"), aeTitle.rights);
    connection.bindValue(QStringLiteral(":type"), aeTitle.type);
    connection.bindValue(QStringLiteral(":cert_file"), aeTitle.certFileName);
    connection.bindValue(QStringLiteral(":id"), aeTitle.id);
}

// Replaces all columns except the ID, so the record must be complete: a field left at its default
// overwrites the stored value. An ID that is not in the table changes nothing and is still a
// successful run.
const QString kUpdateStatement = QStringLiteral(
    "UPDATE  AE_TITLES SET  AE_TITLE = :aetitle,  DESCRIPTION = :desc,  "
    "PREFERRED_TRANSFER_SYNTAX = :preferred_ts,  IP = :ip,  PORT = :port,  "
    "USE_SECURE_PORT = :is_secure,  RIGHTS = :rights,  TITLE_TYPE = :type,  CERT_FILE_NAME = :cert_file WHERE  ID = :id");

} // namespace

// Records are appended after whatever the list already holds; the caller clears it when a fresh
// list is wanted. On failure the list is left as it was.
bool AETitleDAO::selectAETitles(QList<AETitlePtr> *aeTitles, int type)
{
    const QString failure = QStringLiteral("AETitleDAO: Error during selecting AETitles list");
    trace(QStringLiteral("AETitleDAO: Selecting AETitles"));
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    // The columns are read by alias below, so PREFERRED_TRANSFER_SYNTAX has to be fetched as
    // TRANSFER_SYNTAX. The order of the select list does not matter here, unlike with kColumns.
    connection.prepare(QStringLiteral("SELECT   ID AS ID,   AE_TITLE AS AE_TITLE,   DESCRIPTION AS DESCRIPTION,   "
                                      "PREFERRED_TRANSFER_SYNTAX AS TRANSFER_SYNTAX,   IP AS IP,   PORT AS PORT,   "
                                      "USE_SECURE_PORT AS USE_SECURE_PORT,   RIGHTS AS RIGHTS,   CERT_FILE_NAME AS "
                                      "CERT_FILE_NAME FROM   AE_TITLES WHERE   TITLE_TYPE = :type GROUP BY   ID,   "
                                      "AE_TITLE,   DESCRIPTION,   TRANSFER_SYNTAX,   IP,   PORT,   USE_SECURE_PORT,   "
                                      "RIGHTS,   CERT_FILE_NAME ORDER BY   ID ASC %1")
                           .arg(QString()));
    connection.bindValue(QStringLiteral(":type"), type);
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure)))
        return false;
    QSqlQuery &query = connection.query();
    while (query.next()) {
        const auto text = [&query](const char *column) { return query.value(QLatin1String(column)).toString(); };
        const auto number = [&query](const char *column) { return query.value(QLatin1String(column)).toInt(); };
        // TITLE_TYPE is not selected, because the WHERE clause already fixes it: the type asked
        // for is the type of each row.
        auto aeTitle = std::make_shared<AETitle>(number("ID"), text("AE_TITLE"), text("IP"), number("PORT"),
                                                 number("USE_SECURE_PORT") != 0, number("RIGHTS"), type,
                                                 text("TRANSFER_SYNTAX"), text("DESCRIPTION"), text("CERT_FILE_NAME"));
        // A null list is accepted; the rows are then read and dropped.
        if (aeTitles)
            aeTitles->append(aeTitle);
    }
    return true;
}

bool AETitleDAO::insert(const AETitle &aeTitle, int *id)
{
    const QString failure = QStringLiteral("AETitleDAO: Error during insertion AETitle");
    trace(QStringLiteral("AETitleDAO: Inserting into AETitle"));
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    // The ID is spliced in as SQL text, since a bound value could not be an expression such as
    // nextval(...). Which expression fits depends on the driver, so the connection must be had
    // before the statement is built.
    connection.prepare(QStringLiteral("INSERT  INTO  AE_TITLES (ID,  AE_TITLE,  DESCRIPTION,  "
                                      "PREFERRED_TRANSFER_SYNTAX,  IP,  PORT,  USE_SECURE_PORT,  RIGHTS,  TITLE_TYPE ) "
                                      "VALUES ( %1, :aetitle, :description, :transfer_syntax, :ip_address, :port, "
                                      ":use_secure_port, :rights, :type)")
                           .arg(DAOUtils::idExpression(connection.driverName(), QStringLiteral("AE_TITLES"))));
    connection.bindValue(QStringLiteral(":aetitle"), aeTitle.aeTitle);
    connection.bindValue(QStringLiteral(":description"), aeTitle.description);
    connection.bindValue(QStringLiteral(":transfer_syntax"), aeTitle.preferredTransferSyntax);
    connection.bindValue(QStringLiteral(":ip_address"), aeTitle.ip);
    connection.bindValue(QStringLiteral(":port"), aeTitle.port);
    connection.bindValue(QStringLiteral(":use_secure_port"), aeTitle.useSecurePort ? 1 : 0);
    connection.bindValue(QStringLiteral(":rights"), aeTitle.rights);
    connection.bindValue(QStringLiteral(":type"), aeTitle.type);
    // A second run would add a second entry.
    if (!DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Never))
        return false;
    bool isInteger = false;
    // The row is already written at this point. A driver that returns no integer key makes the
    // call false and leaves *id untouched, so false does not prove that the table is unchanged.
    const int newId = connection.query().lastInsertId().toInt(&isInteger);
    if (!isInteger) {
        DAOUtils::logQueryError(failure + QStringLiteral(". ExecuteAutoIncrementInsert failed"), connection);
        return false;
    }
    if (id)
        *id = newId;
    return true;
}

bool AETitleDAO::update(const AETitle &aeTitle)
{
    const QString failure = QStringLiteral("AETitleDAO: Error while updating AETitle");
    trace(QStringLiteral("AETitleDAO: Updating AETitle"));
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    connection.prepare(kUpdateStatement);
    bindColumns(connection, aeTitle);
    // Idempotent fits because the statement sets fixed values on one ID: running it twice leaves
    // the same row as running it once.
    return DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Idempotent);
}

bool AETitleDAO::remove(const AETitle &aeTitle)
{
    const QString failure = QStringLiteral("AETitleDAO: Error while removing AETitle");
    trace(QStringLiteral("AETitleDAO: Removing AETitle"));
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    connection.prepare(QStringLiteral("DELETE FROM AE_TITLES WHERE ID = :id"));
    connection.bindValue(QStringLiteral(":id"), aeTitle.id);
    // A repeated delete finds no row and still succeeds, so a second run does no harm. Only the
    // record's id is used; the other fields may be stale.
    return DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Idempotent);
}

// Must be called inside an open transaction on the connection, since the lock lasts only as long
// as that does. True with a null *aeTitle means that the row does not exist, whereas false means
// that the query failed; callers have to tell the two apart.
bool AETitleDAO::selectForUpdate(SqlConnection &connection, int id, AETitlePtr *aeTitle)
{
    trace(QStringLiteral("AETitleDAO: Locking AETitle ") + QString::number(id));
    // Cleared first, so that neither a failed query nor a missing row leaves an earlier record in
    // place. The pointer itself must not be null.
    aeTitle->reset();
    connection.prepare(QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM AE_TITLES WHERE ID = :id FOR UPDATE"));
    connection.bindValue(QStringLiteral(":id"), id);
    // A lock belongs to its session. Run again on a new connection, the query would lock outside
    // the caller's transaction and protect nothing that follows.
    if (!DaoSupport::execOrLog(connection, QStringLiteral("AETitleDAO: Error while locking AETitle"),
                               SqlConnection::Retry::Never))
        return false;
    QSqlQuery &query = connection.query();
    if (query.next())
        *aeTitle = rowRecord(query);
    // Releases the result set, so the next step of the transaction can use the same connection;
    // the row lock is not affected.
    query.finish();
    return true;
}

// Same statement as the standalone update, but without a connection check of its own and never
// retried: a second run on a new session would commit apart from the caller's other steps.
bool AETitleDAO::update(SqlConnection &connection, const AETitle &aeTitle)
{
    trace(QStringLiteral("AETitleDAO: Updating AETitle"));
    connection.prepare(kUpdateStatement);
    bindColumns(connection, aeTitle);
    return DaoSupport::execOrLog(connection,
                                 StoreFailure::notExecuted(QStringLiteral("AETitleDAO: Error while updating AETitle")),
                                 SqlConnection::Retry::Never);
}

// Leaves the other columns alone, so it can follow an insert, which does not write the file name,
// without needing the full record.
bool AETitleDAO::setCertificateFileName(SqlConnection &connection, int id, const QString &fileName)
{
    trace(QStringLiteral("AETitleDAO: Naming the certificate of AETitle ") + QString::number(id));
    connection.prepare(QStringLiteral("UPDATE AE_TITLES SET CERT_FILE_NAME = :cert_file WHERE ID = :id"));
    connection.bindValue(QStringLiteral(":cert_file"), fileName);
    connection.bindValue(QStringLiteral(":id"), id);
    return DaoSupport::execOrLog(
        connection, StoreFailure::notExecuted(QStringLiteral("AETitleDAO: Error while naming the certificate file")),
        SqlConnection::Retry::Never);
}

// Takes the id alone, as the caller normally has the row locked by selectForUpdate; the change
// becomes final only with the caller's commit.
bool AETitleDAO::remove(SqlConnection &connection, int id)
{
    trace(QStringLiteral("AETitleDAO: Removing AETitle"));
    connection.prepare(QStringLiteral("DELETE FROM AE_TITLES WHERE ID = :id"));
    connection.bindValue(QStringLiteral(":id"), id);
    return DaoSupport::execOrLog(connection,
                                 StoreFailure::notExecuted(QStringLiteral("AETitleDAO: Error while removing AETitle")),
                                 SqlConnection::Retry::Never);
}

// *named is meaningful only when the call returns true: after a failed query it is false as well,
// which must not be read as "no other row uses the file".
bool AETitleDAO::isCertificateNamed(SqlConnection &connection, const QString &fileName, int exceptId, bool *named)
{
    *named = false;
    // The entry being changed is left out of the count. If rows 3 and 5 name the same file,
    // exceptId 3 counts 1 and gives true; if only row 3 names it, the count is 0 and gives false.
    connection.prepare(QStringLiteral("SELECT COUNT(*) FROM AE_TITLES WHERE CERT_FILE_NAME = :cert_file AND ID <> :id"));
    connection.bindValue(QStringLiteral(":cert_file"), fileName);
    connection.bindValue(QStringLiteral(":id"), exceptId);
    if (!DaoSupport::execOrLog(connection, QStringLiteral("AETitleDAO: Error while looking for a certificate file name"),
                               SqlConnection::Retry::ReadOnly))
        return false;
    QSqlQuery &query = connection.query();
    *named = query.next() && query.value(0).toInt() > 0;
    query.finish();
    return true;
}

// Names are appended to the list, which must not be null and is not cleared first.
bool AETitleDAO::selectCertificateFileNames(QStringList *names)
{
    const QString failure = QStringLiteral("AETitleDAO: Error during selecting certificate file names");
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    // Rows with a NULL name drop out too, because a comparison with NULL is not true in SQL. There
    // is nothing to bind, so the text goes straight to exec and the failure is logged here instead
    // of by execOrLog.
    if (!connection.exec(QStringLiteral("SELECT DISTINCT CERT_FILE_NAME FROM AE_TITLES WHERE CERT_FILE_NAME <> ''"))) {
        DAOUtils::logQueryError(StoreFailure::notExecuted(failure), connection);
        return false;
    }
    QSqlQuery &query = connection.query();
    while (query.next())
        names->append(query.value(0).toString());
    return true;
}
