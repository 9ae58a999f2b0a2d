/*
 * Collects search conditions one by one and turns them into the tail of a SELECT. isValidValue
 * checks a text through passes and stores it by kind; toSql later reads the stored texts and
 * translates type and status names into numbers. Stored texts enter the SQL only as bound values,
 * while the sort column comes from a fixed table.
 */
#include "events/EventFilter.h"

#include "events/Event.h"

#include <QDate>
#include <QRegularExpression>

namespace {

// The two arrays run in parallel and sortKeyCount must match their length: "date" at index 3 sorts
// by EVENT_TIME.
const char *const sortKeys[] = { "event-type", "subscriber", "status", "date" };
const char *const sortColumns[] = { "EVENT_TYPE", "SUBSCRIBER", "STATUS", "EVENT_TIME" };
constexpr int sortKeyCount = 4;

int sortKeyIndex(const QString &value)
{
    for (int i = 0; i < sortKeyCount; ++i) {
        if (value == QLatin1String(sortKeys[i]))
            return i;
    }
    return -1;
}

bool isDate(const QString &value)
{
    // Eight digits that also make a calendar date: the database would
    // otherwise fail on 20241399 and the search end as a server error.
    static const QRegularExpression eightDigits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{8}")));
    return eightDigits.match(value).hasMatch()
        && QDate::fromString(value, QStringLiteral("yyyyMMdd")).isValid();
}

// A whole address of one of the schemes: "scheme://" and at least one character.
bool isAddressOf(const QStringList &schemes, const QString &value)
{
    QString alternatives = QStringLiteral(".*");
    if (!schemes.isEmpty()) {
        QStringList escaped;
        for (const QString &scheme : schemes)
            escaped << QRegularExpression::escape(scheme);
        alternatives = escaped.join(QLatin1Char('|'));
    }
    const QRegularExpression address(
        QRegularExpression::anchoredPattern(QStringLiteral("^(?:%1):\\/\\/.+").arg(alternatives)));
    return address.match(value).hasMatch();
}

} // namespace

bool EventFilter::passes(quint8 kind, const QString &value) const
{
    switch (kind) {
    case SortKey:
        return sortKeyIndex(value) >= 0;
    case Type:
        return eventTypeFromName(value) >= 0;
    case Status:
        return eventStatusFromName(value) >= 0;
    case Subscriber:
        return isAddressOf(m_schemes, value);
    case EventDate:
    case EventDateAfter:
    case EventDateBefore:
        return isDate(value);
    default:
        return true;
    }
}

bool EventFilter::isValidValue(quint8 kind, const QString &value)
{
    // Returns before the map is touched, so an earlier value of this kind stays in force.
    if (value.isEmpty())
        return true;
    if (!passes(kind, value))
        return false;
    m_values.insert(kind, value);
    return true;
}

QString EventFilter::toSql(const QString &driver, QVariantList &binds) const
{
    const QString dateExpression = driver == QLatin1String("QPSQL") ? QStringLiteral("TO_DATE(?, 'YYYYMMDD')")
                                                                    : QStringLiteral("STR_TO_DATE(?, '%Y%m%d')");
    // A condition and its value must be added together, since searchEvents binds by position.
    QStringList conditions;
    if (contains(Type)) {
        conditions << QStringLiteral("EVENT_TYPE = ?");
        binds << eventTypeFromName(value(Type));
    }
    if (contains(Status)) {
        conditions << QStringLiteral("STATUS = ?");
        binds << eventStatusFromName(value(Status));
    }
    if (contains(Subscriber)) {
        conditions << QStringLiteral("SUBSCRIBER = ?");
        binds << value(Subscriber);
    }
    const struct
    {
        Kind kind;
        const char *comparison;
    } dates[] = { { EventDate, "DATE(EVENT_TIME) = " },
                  { EventDateAfter, "DATE(EVENT_TIME) >= " },
                  { EventDateBefore, "DATE(EVENT_TIME) <= " } };
    // DATE() drops the time of day, so both bounds take in the whole day: "after" 20240105 matches
    // from 00:00 that day, "before" 20240105 matches up to its last moment.
    for (const auto &date : dates) {
        if (contains(date.kind)) {
            conditions << QLatin1String(date.comparison) + dateExpression;
            binds << value(date.kind);
        }
    }

    QString tail;
    if (!conditions.isEmpty())
        tail = QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    // An unset key reads as an empty text and gives -1, hence no ORDER BY. The key "date" in the
    // default direction gives " ORDER BY EVENT_TIME DESC".
    const int sortKey = sortKeyIndex(value(SortKey));
    if (sortKey >= 0) {
        tail += QStringLiteral(" ORDER BY ") + QLatin1String(sortColumns[sortKey]);
        if (!m_ascending)
            tail += QStringLiteral(" DESC");
    }
    return tail;
}
