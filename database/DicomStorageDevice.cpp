/*
 * Brings a storage root path to one slash style, chosen by how the path begins.
 */
#include "database/DicomStorageDevice.h"

#include <QRegularExpression>

QString normalizeStoragePath(const QString &path)
{
    static const QRegularExpression driveLetter(QStringLiteral("^[A-Za-z]:"));
    // Tested before any slash is replaced, so //server/share is not UNC and keeps its forward
    // slashes.
    const bool unc = path.startsWith(QLatin1String("\\\\"));
    if (!unc && !driveLetter.match(path).hasMatch()) {
        QString result = path;
        return result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    QString result = path;
    result.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (unc && !result.endsWith(QLatin1Char('\\')))
        result += QLatin1Char('\\');
    return result;
}
