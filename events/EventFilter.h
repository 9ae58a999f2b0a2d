#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantList>

// The conditions and order of a search of stored events, filled from the
// query parameters of the administration API and turned into SQL by toSql().
class EventFilter
{
public:
    // Parameter kinds, with the query key of the administration API.
    enum Kind : quint8 {
        SortKey = 0, // "sort-by-asc" / "sort-by-desc": "event-type", "subscriber", "status" or "date"
        Type = 1, // "event-type": an event type name
        Status = 2, // "status": a status name
        Subscriber = 3, // "subscriber": a whole address of a registered scheme
        EventDate = 4, // "event-date": yyyyMMdd
        EventDateAfter = 5, // "event-date-after": yyyyMMdd, that day or later
        EventDateBefore = 6, // "event-date-before": yyyyMMdd, that day or earlier
    };

    // Checks value against the rule of its kind and, when it passes, keeps it
    // (replacing an earlier one). An empty value is accepted and ignored; a
    // value that fails changes nothing. Kinds above 6 are kept unchecked.
    bool isValidValue(quint8 kind, const QString &value);

    // " WHERE ..." and " ORDER BY ..." as far as set, with the values to bind
    // by position appended to binds in order. driver "QPSQL" selects the
    // PostgreSQL date expression, any other the MySQL one.
    QString toSql(const QString &driver, QVariantList &binds) const;

    // The registered sender schemes the subscriber check accepts; with none,
    // any scheme passes.
    void setSenderSchemes(const QStringList &schemes) { m_schemes = schemes; }
    QStringList senderSchemes() const { return m_schemes; }
    // Descending unless set.
    void setAscending(bool ascending) { m_ascending = ascending; }
    bool isAscending() const { return m_ascending; }

    bool contains(quint8 kind) const { return m_values.contains(kind); }
    QString value(quint8 kind) const { return m_values.value(kind); }

private:
    bool passes(quint8 kind, const QString &value) const;

    QMap<quint8, QString> m_values;
    QStringList m_schemes;
    bool m_ascending = false;
};
