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
    if (ends.size() != 2 || (ends.at(0).isEmpty() && ends.at(1).isEmpty()))
        return false;
    return (ends.at(0).isEmpty() || isValue(ends.at(0))) && (ends.at(1).isEmpty() || isValue(ends.at(1)));
}

} // namespace DicomDateTime
