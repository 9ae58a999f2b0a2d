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

} // namespace DicomDateTime
