#include "database/IncomingObjectRows.h"

#include "core/Logger.h"
#include "database/DicomObject.h"
#include "database/DicomObjectsDAO.h"
#include "database/GoneFileRecords.h"
#include "database/SeriesDAO.h"
#include "database/SeriesStatusFlags.h"
#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"
#include "database/StudyDAO.h"
#include "database/UnremovedPathsDAO.h"

namespace IncomingObjectRows {

namespace {

bool writeRows(SqlConnection &connection, DicomObject *object, bool overwrite, Written *written, int journalRecordId,
               const QString &replacedFileBackup, const QList<int> &goneFileRecords)
{
    if (!goneFileRecords.isEmpty() && !UnremovedPathsDAO::remove(connection, goneFileRecords))
        return false;
    // The record of a placement that replaced a file comes to name that
    // file's second name, which the commit makes garbage; any other goes.
    const bool replaced = journalRecordId > 0 && !replacedFileBackup.isEmpty();
    if (journalRecordId > 0 && !replaced && !UnremovedPathsDAO::remove(connection, journalRecordId))
        return false;
    // Rows are taken study, series, object, as a removal takes them.
    Series *series = object->series;
    Study *study = series->study;
    const bool seriesFound = series->id != -1;
    if (study->id == -1 && !StudyDAO::insertOrFind(connection, study, &written->newStudy))
        return false;
    if (!seriesFound && !SeriesDAO::insertOrFind(connection, series, &written->newSeries))
        return false;
    bool held = true;
    if (object->id != -1 && overwrite) {
        if (!DicomObjectsDAO::lockForRewrite(connection, *object, &held))
            return false;
        written->objectGone = !held;
    } else if (seriesFound && !DicomObjectsDAO::lockSeriesForNewObject(connection, series->id, &held)) {
        return false;
    }
    if (!held)
        return false; // deleted since it was read: written again under what the index holds
    if (seriesFound && !SeriesDAO::resetFlagsOfSeries(connection, series->id))
        return false;
    if (object->id != -1 && overwrite && replaced)
        return DicomObjectsDAO::updateReplacingFile(connection, *object, journalRecordId, replacedFileBackup);
    const bool objectWritten = object->id == -1 ? DicomObjectsDAO::insert(connection, *object)
                                                : !overwrite || DicomObjectsDAO::update(connection, *object);
    return objectWritten && (!replaced || UnremovedPathsDAO::setPath(connection, journalRecordId, replacedFileBackup));
}

// Rolled back: nothing of what the records were given exists (an object
// found gone is still said to be).
bool rolledBack(DicomObject *object, int studyId, int seriesId, const QString &modality, const QString &studyDate,
                const QString &pid, Written *written)
{
    Series *series = object->series;
    series->study->id = studyId;
    series->study->studyDate = studyDate;
    series->study->pid = pid;
    series->id = seriesId;
    series->modality = modality;
    const bool objectGone = written->objectGone;
    *written = Written();
    written->objectGone = objectGone;
    return false;
}

// One transaction of write(). *serverRollback: the server rolled it back
// (a deadlock victim), so that the same rows may be written when tried again.
bool writeOnce(DicomObject *object, bool overwrite, Written *written, int journalRecordId,
               const QString &replacedFileBackup, const QList<int> &goneFileRecords, bool *serverRollback)
{
    *written = Written();
    *serverRollback = false;
    Series *series = object->series;
    Study *study = series->study;
    const int studyId = study->id;
    const int seriesId = series->id;
    const QString modality = series->modality;
    const QString studyDate = study->studyDate;
    const QString pid = study->pid;
    // The file lies at the place these records gave it.
    const QString placedPath = object->filePath();

    SqlConnection connection;
    bool committed = false;
    if (connection.isValid()) {
        SqlTransaction transaction(connection);
        if (!transaction.isActive()) {
            connection.checkConnectionAfterFailure();
            LogRecord(LogLevel::Warn, LogCategory::Storage)
                << "IncomingObjectRows: can not begin a transaction (" << transaction.errorText() << ")";
        } else if (writeRows(connection, object, overwrite, written, journalRecordId, replacedFileBackup,
                             goneFileRecords)) {
            if (object->filePath() != placedPath) {
                // Another store wrote the study or series first, with other
                // values of the file's place: the rows would not lead to it.
                // The records keep the stored values of the place.
                LogRecord(LogLevel::Debug, LogCategory::Storage)
                    << "IncomingObjectRows: the parent rows of " << object->sopInstanceUid
                    << " were written meanwhile with another place for its file";
                return rolledBack(object, studyId, seriesId, series->modality, study->studyDate, study->pid, written);
            }
            committed = transaction.commit();
            if (!committed && !transaction.rolledBackByServer()) {
                connection.checkConnectionAfterFailure();
                LogRecord(LogLevel::Warn, LogCategory::Storage)
                    << "IncomingObjectRows: can not commit the rows of " << object->sopInstanceUid << " ("
                    << transaction.errorText() << ")";
            }
        }
        if (!committed) {
            transaction.rollback();
            *serverRollback = transaction.rolledBackByServer();
        }
    }
    if (committed)
        return true;
    return rolledBack(object, studyId, seriesId, modality, studyDate, pid, written);
}

} // namespace

bool write(DicomObject *object, bool overwrite, Written *written, int journalRecordId,
           const QString &replacedFileBackup)
{
    *written = Written();
    if (!object || !object->series || !object->series->study)
        return false;
    // Stores that add the first rows of one study at once, beside a removal
    // of it, may lock each other's keys in a cycle: the server then rolls one
    // of them back whole, journal record removal included, and it runs again.
    constexpr int kAttempts = 4;
    // Records of earlier overwrites' second names, gone since, go with an
    // overwrite's rows once enough of them wait: no statement of their own.
    const QList<int> goneFileRecords = replacedFileBackup.isEmpty() ? QList<int>() : GoneFileRecords::takeBatch();
    for (int attempt = 1;; ++attempt) {
        bool serverRollback = false;
        if (writeOnce(object, overwrite, written, journalRecordId, replacedFileBackup, goneFileRecords,
                      &serverRollback))
            return true;
        if (!serverRollback || attempt == kAttempts) {
            GoneFileRecords::giveBack(goneFileRecords);
            return false;
        }
        LogRecord(LogLevel::Debug, LogCategory::Storage) << "IncomingObjectRows: the rows of " << object->sopInstanceUid
                                                         << " lost a deadlock; they are written again";
    }
}

KnownParentsWrite writeUnderKnownParents(const DicomObject &object, int journalRecordId)
{
    SqlConnection connection;
    if (!connection.isValid())
        return KnownParentsWrite::Failed;
    bool added = false;
    if (!connection.isMySql()) {
        // Its own transaction: no begin and commit round trips.
        if (!DicomObjectsDAO::insertUnderKnownParents(connection, object, &added,
                                                      DicomObjectsDAO::ParentFlags::AnyValue, journalRecordId)) {
            connection.checkConnectionAfterFailure();
            return KnownParentsWrite::Failed;
        }
        return added ? KnownParentsWrite::Added : KnownParentsWrite::NotAdded;
    }
    // The common case, the series' flags clear already and nothing
    // journaled, is one statement that commits by itself; otherwise the
    // reset and the journal record go with the row in one transaction.
    if (journalRecordId <= 0) {
        if (!DicomObjectsDAO::insertUnderKnownParents(connection, object, &added,
                                                      DicomObjectsDAO::ParentFlags::MustBeClear)) {
            connection.checkConnectionAfterFailure();
            return KnownParentsWrite::Failed;
        }
        if (added)
            return KnownParentsWrite::Added;
    }
    SqlTransaction transaction(connection);
    if (!transaction.isActive()) {
        connection.checkConnectionAfterFailure();
        LogRecord(LogLevel::Warn, LogCategory::Storage)
            << "IncomingObjectRows: can not begin a transaction (" << transaction.errorText() << ")";
        return KnownParentsWrite::Failed;
    }
    if (!DicomObjectsDAO::insertUnderKnownParents(connection, object, &added)
        || (added && !SeriesDAO::resetFlagsOfSeries(connection, object.series->id))
        || (added && journalRecordId > 0 && !UnremovedPathsDAO::remove(connection, journalRecordId))) {
        connection.checkConnectionAfterFailure();
        return KnownParentsWrite::Failed;
    }
    if (!added)
        return KnownParentsWrite::NotAdded;
    if (!transaction.commit()) {
        connection.checkConnectionAfterFailure();
        LogRecord(LogLevel::Warn, LogCategory::Storage)
            << "IncomingObjectRows: can not commit the row of " << object.sopInstanceUid << " ("
            << transaction.errorText() << ")";
        return KnownParentsWrite::Failed;
    }
    return KnownParentsWrite::Added;
}

} // namespace IncomingObjectRows
