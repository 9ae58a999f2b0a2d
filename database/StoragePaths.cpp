#include "database/StoragePaths.h"

#include "core/Logger.h"
#include "database/DicomObject.h"
#include "database/Study.h"

#include <QHash>

namespace StoragePaths {

namespace {

using Replacements = QHash<QChar, QString>;

const Replacements &fileNameReplacements()
{
    static const Replacements table = {
        { QLatin1Char(':'), QStringLiteral("-") },    { QLatin1Char(' '), QStringLiteral("_") },
        { QLatin1Char('>'), QStringLiteral("[gt]") }, { QLatin1Char('<'), QStringLiteral("[lt]") },
        { QLatin1Char('?'), QStringLiteral("[qs]") }, { QLatin1Char('*'), QStringLiteral("[as]") },
        { QLatin1Char('|'), QStringLiteral("[vb]") }, { QLatin1Char('"'), QStringLiteral("[qt]") },
    };
    return table;
}

// The file-name table plus everything that could make one name reach
// another folder.
const Replacements &componentReplacements()
{
    static const Replacements table = [] {
        Replacements t = fileNameReplacements();
        t.insert(QLatin1Char('/'), QStringLiteral("[sl]"));
        t.insert(QLatin1Char('\\'), QStringLiteral("[bs]"));
        t.insert(QChar(0), QStringLiteral("[nu]"));
        return t;
    }();
    return table;
}

QString replaceCharacters(const QString &text, const Replacements &table)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        const auto it = table.constFind(c);
        if (it == table.constEnd())
            result += c;
        else
            result += it.value();
    }
    return result;
}

} // namespace

QString escapeFileName(const QString &text)
{
    return replaceCharacters(text, fileNameReplacements());
}

QString escapePathComponent(const QString &text)
{
    if (text == QLatin1String(".") || text == QLatin1String(".."))
        return QString(text).replace(QLatin1Char('.'), QStringLiteral("[dt]"));
    return replaceCharacters(text, componentReplacements());
}

QString studyFolder(const QString &studyDate, const QString &pid, const QString &studyUid)
{
    QString datePart;
    if (!studyDate.isEmpty()) {
        datePart = escapePathComponent(studyDate.mid(0, 4)) + QLatin1Char('/')
            + escapePathComponent(studyDate.mid(4, 2)) + QLatin1Char('/') + escapePathComponent(studyDate.mid(6, 2));
    }
    QString patientPart;
    if (!pid.isEmpty())
        patientPart = escapePathComponent(pid.left(1).toUpper()) + QLatin1Char('/') + escapePathComponent(pid);
    return datePart + QLatin1Char('/') + patientPart + QLatin1Char('/') + escapePathComponent(studyUid);
}

QString objectFileName(const QString &modality, const QString &sopInstanceUid)
{
    return escapePathComponent(modality + QLatin1Char('.') + sopInstanceUid);
}

QString sopInstanceUidOfFile(const QString &path)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return name.mid(name.indexOf(QLatin1Char('.')) + 1);
}

QString objectFilePath(const QString &devicePath, const QString &studyFolder, const QString &modality,
                       const QString &sopInstanceUid)
{
    if (devicePath.isEmpty())
        return QString();
    return devicePath + QLatin1Char('/') + studyFolder + QLatin1Char('/') + objectFileName(modality, sopInstanceUid);
}

} // namespace StoragePaths

// The two records take their paths from the scheme above.

QString Study::storageFolder() const
{
    return StoragePaths::studyFolder(studyDate, pid, studyUid);
}

QString DicomObject::filePath() const
{
    const QString devicePath = storageDevice ? storageDevice->path : QString();
    if (devicePath.isEmpty()) {
        LogRecord(LogLevel::Error, LogCategory::Main) << "DicomObject: cannot get storage device path";
        return QString();
    }
    // Without its study the object has no place of its own: a path built from
    // empty fields could name another object's folder.
    if (!series || !series->study) {
        LogRecord(LogLevel::Error, LogCategory::Main) << "DicomObject: cannot get study of the object";
        return QString();
    }
    return StoragePaths::objectFilePath(devicePath, series->study->storageFolder(), series->modality, sopInstanceUid);
}
