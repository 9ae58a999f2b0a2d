#include "database/AETitleDAO.h"

#include "core/Logger.h"
#include "database/DAOUtils.h"
#include "database/DaoSupport.h"
#include "database/StoreFailure.h"

namespace {

using DaoSupport::trace;

} // namespace

bool AETitleDAO::selectAETitles(QList<AETitlePtr> *aeTitles, int type)
{
    const QString failure = QStringLiteral("AETitleDAO: Error during selecting AETitles list");
    trace(QStringLiteral("AETitleDAO: Selecting AETitles"));
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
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
        auto aeTitle = std::make_shared<AETitle>(number("ID"), text("AE_TITLE"), text("IP"), number("PORT"),
                                                 number("USE_SECURE_PORT") != 0, number("RIGHTS"), type,
                                                 text("TRANSFER_SYNTAX"), text("DESCRIPTION"), text("CERT_FILE_NAME"));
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
    connection.prepare(QStringLiteral("UPDATE  AE_TITLES SET  AE_TITLE = :aetitle,  DESCRIPTION = :desc,  "
                                      "PREFERRED_TRANSFER_SYNTAX = :preferred_ts,  IP = :ip,  PORT = :port,  "
                                      "USE_SECURE_PORT = :is_secure,  RIGHTS = :rights,  TITLE_TYPE = :type,  "
                                      "CERT_FILE_NAME = :cert_file WHERE  ID = :id"));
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
    return DaoSupport::execOrLog(connection, StoreFailure::notExecuted(failure), SqlConnection::Retry::Idempotent);
}
