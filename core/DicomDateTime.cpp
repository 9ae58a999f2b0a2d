/*
 * Checks date and time texts by form and by value. isTime settles both in one pattern, isDate
 * leaves the calendar to QDate, isDateOrTimeRange applies one of the two to each end, and
 * isDateTime follows its pattern with range checks on the captured parts.
 */
#include "core/DicomDateTime.h"

#include <QDate>
#include <QRegularExpression>
#include <QStringList>

namespace DicomDateTime {

bool isDate(const QString &text)
{
    return text.size() == 8 && QDate::fromString(text, QStringLiteral("yyyyMMdd")).isValid();
}

bool isTime(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral("^([01][0-9]|2[0-3])([0-5][0-9]([0-5][0-9](\\.[0-9]{1,6})?)?)?$"));
    return form.match(text).hasMatch();
}

bool isDateOrTimeRange(const QString &text, bool isTimeValue)
{
    const auto isValue = [isTimeValue](const QString &value) { return isTimeValue ? isTime(value) : isDate(value); };
    const QStringList ends = text.split(QLatin1Char('-'));
    if (ends.size() == 1)
        return isValue(text);
    // A second hyphen makes three parts and is refused, as is a lone "-"; one open end passes, as
    // in "20260101-".
    if (ends.size() != 2 || (ends.at(0).isEmpty() && ends.at(1).isEmpty()))
        return false;
    return (ends.at(0).isEmpty() || isValue(ends.at(0))) && (ends.at(1).isEmpty() || isValue(ends.at(1)));
}

bool isDateTime(const QString &text, QString *digits)
{
    static const QRegularExpression form(QStringLiteral(
        "^(\\d{4}(?:\\d{2}(?:\\d{2}(?:\\d{2}(?:\\d{2}(?:\\d{2})?)?)?)?)?)(\\.\\d{1,6})?(?:([+-])(\\d{2})(\\d{2}))?$"));
    const QRegularExpressionMatch match = form.match(text.trimmed());
    if (!match.hasMatch())
        return false;
    const QString value = match.captured(1);
    // A fraction only after the seconds.
    if (match.capturedLength(2) > 0 && value.size() != 14)
        return false;
    // Parts left out take their earliest value: "2026" is checked as 1 January at 00:00:00, while
    // "20260230" fails as a date.
    const auto part = [&value](int from, int length, int earliest) {
        return value.size() >= from + length ? value.mid(from, length).toInt() : earliest;
    };
    if (!QDate(part(0, 4, 1), part(4, 2, 1), part(6, 2, 1)).isValid() || part(8, 2, 0) > 23 || part(10, 2, 0) > 59
        || part(12, 2, 0) > 59)
        return false;
    if (match.capturedLength(3) > 0) {
        const int hours = match.captured(4).toInt();
        const int minutes = match.captured(5).toInt();
        const bool ahead = match.captured(3) == QLatin1String("+");
        // The limit itself allows no minutes: +1400 and -1200 pass, +1401 and -1230 do not.
        if (minutes > 59 || hours > (ahead ? 14 : 12) || (hours == (ahead ? 14 : 12) && minutes > 0))
            return false;
    }
    // Written only on success; a refused text leaves the caller's string untouched.
    if (digits)
        *digits = value;
    return true;
}

} // namespace DicomDateTime
