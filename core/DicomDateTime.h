#pragma once

#include <QString>

// Checks of DICOM date and time texts as clients send them in queries and orders.
namespace DicomDateTime {

// YYYYMMDD naming a real calendar day.
bool isDate(const QString &text);
// HH, HHMM or HHMMSS, with a fraction of up to six digits after HHMMSS.
bool isTime(const QString &text);
// One date (or time) or a range of them: "A-B", "A-" or "-B".
bool isDateOrTimeRange(const QString &text, bool isTime);
// A date-time (DT): YYYY, then MM, DD, HH, MM and SS each only after the one
// before, a fraction of up to six digits after SS, then an offset from UTC
// "+ZZXX" or "-ZZXX" (within -1200 and +1400); blanks around it are padding.
// digits (when given) gets its date and time digits as written, without
// fraction and offset ("2026", "20261215093015").
bool isDateTime(const QString &text, QString *digits = nullptr);

} // namespace DicomDateTime
