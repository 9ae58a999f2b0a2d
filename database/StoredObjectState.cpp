/*
 * Takes the comparable values out of an object record and later tells whether the row or the
 * stored file has changed since. Work on an object keeps a StoredObjectState, reads the row again
 * before it writes, and asks changeSince, which compares the rows through stillHolds and then the
 * file identities.
 */
#include "database/StoredObjectState.h"

#include "database/DicomObject.h"

ObjectRowValues ObjectRowValues::of(const DicomObject &object)
{
    ObjectRowValues values;
    values.id = object.id;
    // A missing series or device becomes -1, the same as the field's default, so two records
    // without one compare equal.
    values.seriesId = object.series ? object.series->id : -1;
    values.storageDeviceId = object.storageDevice ? object.storageDevice->id : -1;
    values.sopInstanceUid = object.sopInstanceUid;
    values.sopClassUid = object.sopClassUid;
    values.transferSyntaxUid = object.transferSyntaxUid;
    values.date = object.date;
    values.time = object.time;
    values.number = object.number;
    values.rows = object.rows;
    values.columns = object.columns;
    values.bitsAllocated = object.bitsAllocated;
    values.numberOfFrames = object.numberOfFrames;
    return values;
}

bool ObjectRowValues::stillHolds(const ObjectRowValues &now) const
{
    // NULL and empty texts read alike.
    const auto same = [](const QString &a, const QString &b) { return a == b || (a.isEmpty() && b.isEmpty()); };
    // Only the new value is normalized: a kept "7" matches a row holding "007", but a kept "007"
    // does not match "7". Text that is no number reads as 0.
    const bool sameNumber = same(number, now.number) || number == QString::number(now.number.toInt());
    return id == now.id && seriesId == now.seriesId && storageDeviceId == now.storageDeviceId
        && same(sopInstanceUid, now.sopInstanceUid) && same(sopClassUid, now.sopClassUid)
        && same(transferSyntaxUid, now.transferSyntaxUid) && same(date, now.date) && same(time, now.time)
        && sameNumber && rows == now.rows && columns == now.columns && bitsAllocated == now.bitsAllocated
        && numberOfFrames == now.numberOfFrames;
}

QString StoredObjectState::changeSince(const ObjectRowValues &now, const QString &storedPath) const
{
    if (!row.stillHolds(now))
        return QStringLiteral("its index row was written again");
    // Needed even when the row still holds: an overwrite places its file first, so its row may not
    // be written yet.
    if (FileIdentity::ofPath(storedPath) != file)
        return QStringLiteral("its stored file was replaced");
    return QString();
}
