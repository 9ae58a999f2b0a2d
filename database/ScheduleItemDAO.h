#pragma once

#include "database/ScheduleItem.h"

#include <QDate>
#include <QList>

// The weekly maintenance schedule of TASKS_SCHEDULE. Each operation returns
// true when its statements ran.
class ScheduleItemDAO
{
public:
    // Appends the stored windows in ID order and, while series with outdated
    // index fields exist, an index-refresh window for today, 00:00 to 23:59,
    // with id -1 (never stored).
    static bool selectAll(QList<ScheduleItemPtr> *items);
    // The window with that id; *item is replaced only when the row exists.
    static bool selectById(int id, ScheduleItemPtr *item);
    // Adds a window (the item's id is not used); the new row id goes to *id.
    static bool insert(const ScheduleItem &item, int *id);
    // Rewrites the row with the item's id, locked first in the same
    // transaction; *found, when given: whether the row was there (a removal
    // may have come first).
    static bool update(const ScheduleItem &item, bool *found = nullptr);
    // Deletes the row with the item's id; *found, when given: whether it did.
    static bool remove(const ScheduleItem &item, bool *found = nullptr);

    // The window added for the index refresh on the given day.
    static ScheduleItemPtr indexRefreshWindow(const QDate &day);
};
