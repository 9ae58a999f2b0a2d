/*
 * Commits a status change only when a fresh read of the series' objects matches the caller's
 * snapshot. write locks the series row, runs the caller's update, reads the objects on the same
 * connection and hands them to difference, whose text decides between commit and giving up. Each
 * return before the commit leaves the update unwritten.
 */
#include "database/SeriesMark.h"

#include "core/PausePoints.h"
#include "database/DaoSupport.h"
#include "database/DicomObject.h"
#include "database/DicomObjectSelections.h"
#include "database/DicomObjectsDAO.h"
#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"

#include <memory>
#include <vector>

namespace SeriesMark {

namespace {

// What differs between the objects of the series now and those known; empty
// when nothing does.
QString difference(const std::vector<std::unique_ptr<DicomObject>> &now, const QHash<int, StoredObjectState> &known)
{
    // With equal counts, a swapped object still shows up below as an unknown id: known 1, 2, 3
    // against 1, 2, 4 reports 4 as new.
    if (int(now.size()) != known.size())
        return QStringLiteral("its objects are %1 now, %2 before").arg(now.size()).arg(known.size());
    for (const auto &object : now) {
        const auto knownState = known.constFind(object->id);
        if (knownState == known.constEnd())
            return QStringLiteral("the object ") + object->sopInstanceUid + QStringLiteral(" came");
        const QString change = knownState->changeSince(ObjectRowValues::of(*object), object->filePath());
        if (!change.isEmpty())
            return QStringLiteral("the object ") + object->sopInstanceUid + QStringLiteral(": ") + change;
    }
    return QString();
}

} // namespace

Outcome write(int seriesId, const QHash<int, StoredObjectState> &known,
              const std::function<bool(SqlConnection &)> &write, QString *what)
{
    const QString failure = QStringLiteral("SeriesMark: Error during marking series ") + QString::number(seriesId);
    SqlConnection connection;
    if (!DaoSupport::checkConnection(connection, failure))
        return Outcome::Failed;
    SqlTransaction transaction(connection);
    // Separates a failed lock statement (Failed) from one that ran but found no series row
    // (Changed).
    bool held = false;
    if (!transaction.isActive() || !DicomObjectsDAO::lockSeriesShared(connection, seriesId, &held))
        return Outcome::Failed;
    if (!held) {
        *what = QStringLiteral("it is gone");
        return Outcome::Changed;
    }
    if (!write(connection))
        return Outcome::Failed;
    connection.prepare(DicomObjectsDAO::objectsSelectSql().arg(QStringLiteral("WHERE d_ser.ID = :id"), QString(),
                                                                QString()));
    connection.bindValue(QStringLiteral(":id"), seriesId);
    std::vector<std::unique_ptr<DicomObject>> now;
    // Each object is owned by the vector as soon as it is read, so a read that fails halfway still
    // frees those already delivered.
    if (!DicomObjectsDAO::readObjects(connection, [&now](DicomObject *object) { now.emplace_back(object); }))
        return Outcome::Failed;
    *what = difference(now, known);
    if (!what->isEmpty())
        return Outcome::Changed; // rolled back
    PausePoints::pass("SeriesMark: checked");
    return transaction.commit() ? Outcome::Written : Outcome::Failed;
}

} // namespace SeriesMark
