#pragma once

#include <QString>
#include <QStringList>

// Questions about the installed schema: does a table exist, which schema
// version does it hold, how many rows do the main tables have.
class TablesDAO
{
public:
    // Whether a statement on the table runs. Only names of the schema's own
    // tables (knownTables()) are put into the statement; any other name is
    // refused without touching the database.
    static bool tableExists(const QString &table);
    static QStringList knownTables();

    // CURRENT_VALUE of the VERSION table; *version is left as it is when the
    // table holds no row.
    static bool selectSchemaVersion(QString *version);

    // Row counts of the index and worklist tables; left as they are when the
    // statement returns no row.
    static bool collectStatistics(qint64 *studies, qint64 *series, qint64 *objects, qint64 *requestedProcedures,
                                  qint64 *scheduledProcedureSteps, qint64 *performedProcedureSteps);
};
