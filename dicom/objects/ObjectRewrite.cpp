/*
 * Takes the locks and makes the look in the constructor, so the verdict stands in state() as soon
 * as the object exists. A caller writes and commits only on Unchanged; in the other states it lets
 * the object go, which ends the transaction and then frees the UID lock. The log helper is static
 * and needs no such object.
 */
#include "dicom/objects/ObjectRewrite.h"

#include "core/Logger.h"
#include "core/PausePoints.h"
#include "database/DicomObject.h"
#include "database/DicomObjectsDAO.h"
#include "dicom/objects/IncomingLocks.h"

ObjectRewrite::ObjectRewrite(const DicomObject &object, const StoredObjectState &read)
    : uidLock(IncomingLocks::lockSopInstanceUid(object.sopInstanceUid)), transaction(sql)
{
    bool held = false;
    ObjectRowValues now;
    // Returning here leaves current at its initial Failed, so a database error needs no
    // assignment.
    if (!sql.isValid() || !transaction.isActive() || !DicomObjectsDAO::lockForRewrite(sql, object, &held, &now))
        return;
    if (!held) {
        current = State::Gone;
        return;
    }
    // An empty text means that nothing differs; otherwise it doubles as the reason for the log.
    changed = read.changeSince(now, object.filePath());
    current = changed.isEmpty() ? State::Unchanged : State::Changed;
    PausePoints::pass("ObjectRewrite: checked");
}

void ObjectRewrite::logChanged(const QString &who, const DicomObject &object, const QString &doing,
                               const QString &dropped, const QString &change)
{
    LogRecord(LogLevel::Info, LogCategory::ServerCore)
        << who + QStringLiteral(": object ") + object.filePath() + QStringLiteral(" (SOP Instance UID ")
            + object.sopInstanceUid + QStringLiteral(") changed while it was ") + doing
            + (change.isEmpty() ? QString() : QStringLiteral(" (") + change + QLatin1Char(')')) + QStringLiteral("; ")
            + dropped;
}
