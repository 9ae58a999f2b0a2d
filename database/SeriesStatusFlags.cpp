/*
 * Selects series for maintenance by their SERIES_STATUSES row and updates the flags and version in
 * that row. Each selection hands selectIds a pair of functions, one building the SQL for the
 * connected database and one binding its values; both must agree on which optional placeholders
 * are present. The setters go through setStatus with a column description, and the resets supply
 * their own statements; all updates end in updateStatusesOn, either on the caller's connection or
 * on a pooled one. A flag set back to Pending makes the series eligible again for the selections
 * that look for Pending.
 */
#include "database/SeriesStatusFlags.h"

#include "core/ConfigKeys.h"
#include "database/DAOUtils.h"
#include "database/DaoSupport.h"
#include "database/StoreFailure.h"

#include <functional>

namespace SeriesDAO {

namespace {

using Bind = std::function<void(SqlConnection &)>;

// Log texts of one selection: startLine is traced before connecting, timeLine goes with the
// measured execution, and failure is the base of both the connection and the execution error
// message.
struct Selection
{
    const char *startLine;
    const char *timeLine;
    const char *failure;
};

// Runs a selection whose first column is a series id; the ids are appended
// only when the whole statement ran.
bool selectIds(const Selection &selection, const std::function<QString(bool mySql)> &statement, const Bind &bind,
               QList<int> *seriesIds)
{
    DaoSupport::trace(QLatin1String(selection.startLine));
    const QString failure = QLatin1String(selection.failure);
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(failure)))
        return false;
    // The SQL can only be built once connected, because the date arithmetic differs between MySQL
    // and the other dialect. Binding follows prepare, since the values belong to the prepared
    // statement.
    connection.prepare(statement(connection.isMySql()));
    bind(connection);
    if (!DaoSupport::timedExec(connection, QLatin1String(selection.timeLine), DaoSupport::msec())) {
        DAOUtils::logQueryError(StoreFailure::notExecuted(failure), connection);
        return false;
    }
    QList<int> found;
    while (connection.query().next())
        found.append(connection.query().value(0).toInt());
    // A null list is accepted: the query still runs and its result only tells whether it
    // succeeded.
    if (seriesIds)
        seriesIds->append(found);
    return true;
}

// Runs an UPDATE of status rows on the connection; writing the same values
// twice does no harm (run again on a reopened connection unless a transaction
// holds the session).
bool updateStatusesOn(SqlConnection &connection, const QString &startLine, const char *timeLine, const char *failure,
                      const QString &statement, const Bind &bind)
{
    DaoSupport::trace(startLine);
    connection.prepare(statement);
    bind(connection);
    // Success means the statement ran, not that a row matched: an unknown series id updates
    // nothing and still gives true.
    if (!DaoSupport::timedExec(connection, QLatin1String(timeLine), DaoSupport::msec(),
                               SqlConnection::Retry::Idempotent)) {
        DAOUtils::logQueryError(StoreFailure::notExecuted(QLatin1String(failure)), connection);
        return false;
    }
    return true;
}

// updateStatusesOn on a connection of its own.
bool updateStatuses(const QString &startLine, const char *timeLine, const char *failure, const QString &statement,
                    const Bind &bind)
{
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, StoreFailure::noConnection(QLatin1String(failure))))
        return false;
    return updateStatusesOn(connection, startLine, timeLine, failure, statement, bind);
}

// True for rows imported more than the given number of days ago. bound is the name of a
// placeholder, not a value; the caller must bind it. With :store_days bound to 30, the second form
// joins 30 and ' DAY' into '30 DAY' and casts that to an interval, as a placeholder inside a
// quoted interval literal would not be replaced. The trailing space separates it from the LIMIT
// that follows.
QString ageCondition(const char *bound, bool mySql)
{
    return mySql ? QStringLiteral("IMPORT_DATE < DATE_SUB(SYSDATE(), INTERVAL %1 DAY) ").arg(QLatin1String(bound))
                 : QStringLiteral("IMPORT_DATE < NOW() - (%1 || ' DAY')::INTERVAL ").arg(QLatin1String(bound));
}

// Call it only when the statement contains :uploaded, that is, under the same condition that added
// the text.
void bindUploaded(SqlConnection &connection)
{
    connection.bindValue(QStringLiteral(":uploaded"), int(Series::Done));
}

const char *const removalFailure = "SeriesDAO: Error during search Series for remove";

// One column of a series' status row that maintenance sets.
struct StatusColumn
{
    const char *startLine; // followed by the series id
    const char *timeLine;
    const char *failure;
    const char *statement; // binds :value and :series_id
};

// The three statements share the placeholder names :value and :series_id, which lets setStatus
// bind any of them with the same code.
const StatusColumn kUploaded { "SeriesDAO: Update uploaded status for SeriesID ",
                               "SeriesDAO: Update Series uploaded status time: ",
                               "SeriesDAO: Error during updating uploaded flag for Series",
                               "UPDATE SERIES_STATUSES SET UPLOADED = :value WHERE SERIES_ID = :series_id" };
const StatusColumn kCompressed { "SeriesDAO: Update compressed status for SeriesID ",
                                 "SeriesDAO: Update Series compressed status time: ",
                                 "SeriesDAO: Error during updating compressed flag for Series",
                                 "UPDATE SERIES_STATUSES SET COMPRESSED = :value WHERE SERIES_ID = :series_id" };
const StatusColumn kVersion { "SeriesDAO: Update version for SeriesID ", "SeriesDAO: Update Series version time: ",
                              "SeriesDAO: Error during updating version for Series",
                              "UPDATE SERIES_STATUSES SET VERSION = :value WHERE SERIES_ID = :series_id" };

// Sets the column on the caller's connection (inside its transaction), or
// on one of its own when none is given.
bool setStatus(SqlConnection *connection, const StatusColumn &column, int seriesId, const QVariant &value)
{
    const QString startLine = QLatin1String(column.startLine) + QString::number(seriesId);
    const QString statement = QLatin1String(column.statement);
    // Capturing by reference is fine here because bind is called before setStatus returns; it must
    // not be kept for later.
    const Bind bind = [&](SqlConnection &on) {
        on.bindValue(QStringLiteral(":value"), value);
        on.bindValue(QStringLiteral(":series_id"), seriesId);
    };
    // On a given connection the change becomes final only with the caller's commit. Without one,
    // the update runs on a pooled connection outside the caller's transaction.
    return connection ? updateStatusesOn(*connection, startLine, column.timeLine, column.failure, statement, bind)
                      : updateStatuses(startLine, column.timeLine, column.failure, statement, bind);
}

} // namespace

// Returns up to the configured number of Pending series; without an ORDER BY the database decides
// which. A series keeps being returned until its flag changes.
bool selectSeriesForUpload(QList<int> *seriesIds)
{
    return selectIds(
        { "SeriesDAO: Search Series for upload",
          "SeriesDAO: Searching Series for upload time: ", "SeriesDAO: Error during search Series for upload" },
        [](bool) {
            return QStringLiteral("SELECT SERIES_ID FROM SERIES_STATUSES WHERE UPLOADED = :uploaded LIMIT :limit");
        },
        [](SqlConnection &connection) {
            connection.bindValue(QStringLiteral(":uploaded"), int(Series::Pending));
            connection.bindValue(QStringLiteral(":limit"), Config::workersRegionalPacsTaskCount.value());
        },
        seriesIds);
}

bool selectSeriesForRemoval(QList<int> *seriesIds)
{
    // Read once and captured by both functions below: if the setting changed between two reads,
    // the text could contain :uploaded with no value bound to it, or the reverse.
    const bool onlyUploaded = Config::regionalPacsEnabled.value();
    return selectIds(
        { "SeriesDAO: Search Series for remove", "SeriesDAO: Searching Series for remove time: ", removalFailure },
        [onlyUploaded](bool mySql) {
            return QStringLiteral("SELECT SERIES_ID FROM SERIES_STATUSES WHERE %1 %2 LIMIT :limit")
                .arg(onlyUploaded ? QStringLiteral("UPLOADED = :uploaded AND ") : QString(),
                     ageCondition(":store_days", mySql));
        },
        [onlyUploaded](SqlConnection &connection) {
            connection.bindValue(QStringLiteral(":store_days"), Config::autoremoveStoreDays.value());
            connection.bindValue(QStringLiteral(":limit"), Config::workersAutoremoveTaskCount.value());
            if (onlyUploaded)
                bindUploaded(connection);
        },
        seriesIds);
}

// Selects by where objects are stored, without regard to age. One object on the device is enough,
// so a series that also has objects elsewhere is returned too.
bool selectSeriesForRemovalByStorage(int storageDeviceId, QList<int> *seriesIds)
{
    // Series not yet uploaded are held back only while the regional PACS is enabled and the
    // setting that permits their removal is off; in the other combinations the flag is ignored.
    const bool onlyUploaded
        = Config::regionalPacsEnabled.value() && !Config::autoremoveRemoveNotUploadedEnabled.value();
    return selectIds(
        { "SeriesDAO: Search Series for remove",
          "SeriesDAO: Searching Series for remove by storage time: ", removalFailure },
        [onlyUploaded](bool) {
            // The join yields a row per object; GROUP BY reduces them to one per series, so LIMIT
            // counts series. A series with 200 objects on the device takes one place, not 200.
            return QStringLiteral("SELECT d_ser.SERIES_ID AS SERIES_ID FROM SERIES_STATUSES d_ser INNER JOIN "
                                  "DICOM_OBJECTS d_obj ON d_obj.SERIES_ID = d_ser.SERIES_ID WHERE "
                                  "d_obj.STORAGE_DEVICE_ID = :storage_device_id %1 GROUP BY d_ser.SERIES_ID LIMIT "
                                  ":limit")
                .arg(onlyUploaded ? QStringLiteral("AND UPLOADED = :uploaded") : QString());
        },
        [onlyUploaded, storageDeviceId](SqlConnection &connection) {
            connection.bindValue(QStringLiteral(":storage_device_id"), storageDeviceId);
            connection.bindValue(QStringLiteral(":limit"), Config::workersAutoremoveByStorageTaskCount.value());
            if (onlyUploaded)
                bindUploaded(connection);
        },
        seriesIds);
}

// Age window for compression. With store days 30 and uncompressed days 7 it matches imports from
// 30 to 7 days ago: younger ones are not due yet, older ones already meet the age condition of
// selectSeriesForRemoval. Without store days only the 7-day bound remains.
QString compressionAgeCondition(bool storeDaysApply, bool mySql)
{
    if (!storeDaysApply)
        return ageCondition(":uncompressed_days", mySql);
    // BETWEEN needs the earlier date first, which is the one with more days. If store days is the
    // smaller number, say 5 against 7, the range is empty and nothing is selected.
    if (mySql)
        return QStringLiteral("IMPORT_DATE BETWEEN DATE_SUB(SYSDATE(), INTERVAL :store_days DAY) AND "
                              "DATE_SUB(SYSDATE(), INTERVAL :uncompressed_days DAY) ");
    return QStringLiteral("IMPORT_DATE BETWEEN NOW() - (:store_days || ' DAY')::INTERVAL AND NOW() - "
                          "(:uncompressed_days || ' DAY')::INTERVAL ");
}

bool selectSeriesForCompression(QList<int> *seriesIds)
{
    const bool onlyUploaded = Config::regionalPacsEnabled.value();
    // Zero means no upper age limit. The same captured value decides both the form of the
    // condition and whether :store_days is bound.
    const int storeDays = Config::autoremoveStoreDays.value();
    return selectIds(
        { "SeriesDAO: Search Series for compression", "SeriesDAO: Searching Series for compression time: ",
          "SeriesDAO: Error during search Series for compression" },
        [onlyUploaded, storeDays](bool mySql) {
            return QStringLiteral("SELECT SERIES_ID FROM SERIES_STATUSES WHERE %1 COMPRESSED = :compressed AND %2 "
                                  "LIMIT :limit")
                .arg(onlyUploaded ? QStringLiteral("UPLOADED = :uploaded AND ") : QString(),
                     compressionAgeCondition(storeDays != 0, mySql));
        },
        [onlyUploaded, storeDays](SqlConnection &connection) {
            connection.bindValue(QStringLiteral(":compressed"), int(Series::Pending));
            connection.bindValue(QStringLiteral(":uncompressed_days"), Config::compressionCompressAfter.value());
            if (onlyUploaded)
                bindUploaded(connection);
            // The placeholder is in the text only when the window form was chosen, so this test
            // must stay the same as the one passed to compressionAgeCondition.
            if (storeDays != 0)
                connection.bindValue(QStringLiteral(":store_days"), storeDays);
            connection.bindValue(QStringLiteral(":limit"), Config::workersCompressionTaskCount.value());
        },
        seriesIds);
}

// Finds series whose stored version is below the one entityVersionText gives by default. Ids in
// skip are excluded inside the query rather than afterwards, so they do not use up places under
// the limit.
bool selectDeprecatedSeries(QList<int> *seriesIds, const QList<int> &skip)
{
    QStringList skipped;
    // The ids go into the SQL text itself, as one placeholder cannot stand for a list; being
    // integers, they can only add digits and a sign.
    for (int id : skip)
        skipped.append(QString::number(id));
    // An empty list must drop the condition altogether, because NOT IN () is a syntax error. For 4
    // and 9 the text is "AND SERIES_ID NOT IN (4,9) ", and its last space keeps it apart from the
    // GROUP that follows directly.
    const QString skipCondition
        = skipped.isEmpty() ? QString() : QStringLiteral("AND SERIES_ID NOT IN (%1) ").arg(skipped.join(QLatin1Char(',')));
    return selectIds(
        { "SeriesDAO: Search deprecated Series",
          "SeriesDAO: Searching deprecated Series time: ", "SeriesDAO: Error during search deprecated Series" },
        [skipCondition](bool) {
            return QStringLiteral("SELECT SERIES_ID AS SERIES_ID FROM SERIES_STATUSES WHERE VERSION < :version %1GROUP "
                                  "BY SERIES_ID LIMIT :limit")
                .arg(skipCondition);
        },
        [](SqlConnection &connection) {
            connection.bindValue(QStringLiteral(":version"), entityVersionText());
            connection.bindValue(QStringLiteral(":limit"), kDeprecatedSeriesLimit);
        },
        seriesIds);
}

bool setUploaded(int seriesId, int status)
{
    return setStatus(nullptr, kUploaded, seriesId, status);
}

bool setCompressed(int seriesId, int status)
{
    return setStatus(nullptr, kCompressed, seriesId, status);
}

bool setVersion(int seriesId, float version)
{
    // The version is bound as text in the form the selection of deprecated series compares with,
    // not as a float.
    return setStatus(nullptr, kVersion, seriesId, entityVersionText(version));
}

// The overloads taking a connection suit a caller's open transaction, such as the one
// SeriesMark::write passes to its callback.
bool setUploaded(SqlConnection &connection, int seriesId, int status)
{
    return setStatus(&connection, kUploaded, seriesId, status);
}

bool setCompressed(SqlConnection &connection, int seriesId, int status)
{
    return setStatus(&connection, kCompressed, seriesId, status);
}

bool setVersion(SqlConnection &connection, int seriesId, float version)
{
    return setStatus(&connection, kVersion, seriesId, entityVersionText(version));
}

bool resetFlagsOfSeries(int seriesId)
{
    SqlConnection connection;
    if (!DaoSupport::checkConnection(
            connection, StoreFailure::noConnection(QLatin1String("SeriesDAO: Error during reset series flags"))))
        return false;
    return resetFlagsOfSeries(connection, seriesId);
}

// Clears both flags together. The condition on the flags leaves a row that is already clear
// untouched, so repeated resets of the same series write nothing and still return true.
bool resetFlagsOfSeries(SqlConnection &connection, int seriesId)
{
    return updateStatusesOn(
        connection, QStringLiteral("SeriesDAO: Reset uploaded and compressed flags for series"),
        "SeriesDAO: Reset series flags time: ", "SeriesDAO: Error during reset series flags",
        QStringLiteral("UPDATE SERIES_STATUSES SET UPLOADED = 0, COMPRESSED = 0 WHERE SERIES_ID = "
                       ":series_id AND (UPLOADED <> 0 OR COMPRESSED <> 0)"),
        [=](SqlConnection &connection) { connection.bindValue(QStringLiteral(":series_id"), seriesId); });
}

// Puts each series whose flag is anything but Pending back to Pending, whatever state it was in.
// Both placeholders carry the same value, so rows already Pending are not rewritten.
bool resetUploadedFlags()
{
    return updateStatuses(
        QStringLiteral("SeriesDAO: Reset uploaded flag for series"),
        "SeriesDAO: Reset uploaded flag for Series time: ", "SeriesDAO: Error during reset uploaded flag Series",
        QStringLiteral("UPDATE SERIES_STATUSES SET UPLOADED = :new_value WHERE UPLOADED <> :uploaded"),
        [](SqlConnection &connection) {
            connection.bindValue(QStringLiteral(":new_value"), int(Series::Pending));
            connection.bindValue(QStringLiteral(":uploaded"), int(Series::Pending));
        });
}

// Works on the whole table like resetUploadedFlags. The series become candidates for compression
// again, still subject to the age and upload conditions of selectSeriesForCompression.
bool resetCompressedFlags()
{
    return updateStatuses(
        QStringLiteral("SeriesDAO: Reset compressed flag for series"),
        "SeriesDAO: Reset compressed flag for Series time: ", "SeriesDAO: Error during reset compressed flag Series",
        QStringLiteral("UPDATE SERIES_STATUSES SET COMPRESSED = :new_value WHERE COMPRESSED <> :compressed"),
        [](SqlConnection &connection) {
            connection.bindValue(QStringLiteral(":new_value"), int(Series::Pending));
            connection.bindValue(QStringLiteral(":compressed"), int(Series::Pending));
        });
}

// Fixed text with two decimals and a point in any locale. The float 2.1f widens to about
// 2.0999999, which could compare as less than a stored 2.10; the text is "2.10". Versions that
// differ only from the third decimal on can become equal: 2.101 also gives "2.10".
QString entityVersionText(float version)
{
    return QString::number(double(version), 'f', 2);
}

} // namespace SeriesDAO
