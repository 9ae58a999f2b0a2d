#include "rest/MediaTypeSelection.h"

QString selectMediaType(const QStringList &acceptValues, const QStringList &offered)
{
    if (offered.isEmpty())
        return QString();
    if (acceptValues.isEmpty())
        return offered.first();

    QStringList candidates;
    for (const QString &value : acceptValues) {
        const int slash = value.indexOf(QLatin1Char('/'));
        if (slash < 0) {
            if (value.startsWith(QLatin1Char('*')))
                return offered.first();
            continue;
        }
        const QStringRef type = value.leftRef(slash);
        if (value.midRef(slash + 1).startsWith(QLatin1Char('*'))) {
            for (const QString &candidate : offered) {
                if (candidate.leftRef(candidate.indexOf(QLatin1Char('/'))) == type)
                    candidates.append(candidate);
            }
            continue;
        }
        for (const QString &candidate : offered) {
            if (value.contains(candidate, Qt::CaseInsensitive)) {
                candidates.append(candidate);
                break;
            }
        }
    }
    if (!candidates.isEmpty())
        return candidates.first();
    for (const QString &value : acceptValues) {
        if (value.contains(QLatin1String("*/*")))
            return offered.first();
    }
    return QString();
}

QString notAcceptableBody(const QStringList &offered)
{
    return offered.join(QLatin1Char('\n'));
}
