#include "database/StoragePaths.h"

#include "core/Logger.h"
#include "database/DicomObject.h"
#include "database/Study.h"

#include <QHash>
#include <QRegularExpression>
#include <QVector>

#include <algorithm>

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

// Whether the text holds anything that the replacements write.
bool holdsEscapes(const QString &text)
{
    return text.contains(QLatin1Char('-')) || text.contains(QLatin1Char('_')) || text.contains(QLatin1Char('['));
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

bool unescapedForms(const QString &escaped, int limit, QStringList *texts)
{
    texts->clear();
    // What most names hold: nothing that the scheme writes for another
    // character, so the text is its only form.
    if (!holdsEscapes(escaped)) {
        if (!escaped.isEmpty() && limit < 1)
            return false;
        *texts = QStringList { escaped };
        return true;
    }
    // The text as pieces, each with its possible originals.
    QVector<QStringList> pieces;
    qint64 count = 1;
    const Replacements &table = componentReplacements();
    for (int at = 0; at < escaped.size();) {
        QStringList piece { escaped.at(at) };
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            if (it.key() != QChar(0) && escaped.midRef(at).startsWith(it.value())) {
                piece = QStringList { it.value(), it.key() };
                break;
            }
        }
        at += piece.constFirst().size();
        count *= piece.size();
        if (count > limit)
            return false;
        pieces.append(piece);
    }
    *texts = QStringList { QString() };
    for (const QStringList &piece : qAsConst(pieces)) {
        QStringList longer;
        for (const QString &text : qAsConst(*texts)) {
            for (const QString &original : piece)
                longer.append(text + original);
        }
        *texts = longer;
    }
    // The names "." and ".." are escaped as a whole.
    const QString dot = QStringLiteral("[dt]");
    if ((escaped == dot || escaped == dot + dot) && texts->size() < limit)
        texts->append(QString(escaped.size() / dot.size(), QLatin1Char('.')));
    return true;
}

namespace {

QString nameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QStringList textsAfterDots(const QString &path)
{
    const QString name = nameOf(path);
    QStringList texts;
    for (int dot = name.indexOf(QLatin1Char('.')); dot >= 0; dot = name.indexOf(QLatin1Char('.'), dot + 1))
        texts.append(name.mid(dot + 1));
    return texts;
}

namespace {

// The index holds modalities of this many characters at most (its column).
constexpr int kLongestModality = 16;

// The fewest characters that the escaped text from..to stands for: a
// replacement written for one character counts one ("[nu]" never does: no
// value the index holds has a NUL).
int fewestCharacters(const QString &escaped, int from, int to)
{
    int count = 0;
    for (int at = from; at < to; ++count) {
        if (escaped.at(at) == QLatin1Char('[') && at + 4 <= to) {
            const QString piece = escaped.mid(at, 4);
            const Replacements &table = componentReplacements();
            const auto replaced = std::find(table.cbegin(), table.cend(), piece);
            if (replaced != table.cend() && replaced.key() != QChar(0)) {
                at += 4;
                continue;
            }
        }
        at += escaped.at(at).isHighSurrogate() && at + 1 < to ? 2 : 1;
    }
    return count;
}

} // namespace

bool possibleSopInstanceUids(const QString &path, int limit, QStringList *uids)
{
    uids->clear();
    const QString name = nameOf(path);
    // What most names hold: nothing escaped, so each text is its only form,
    // and texts of other lengths are other UIDs.
    const bool plain = !holdsEscapes(name);
    // What stands before a dot can be an escaped modality only while it
    // stands for no more characters than the index holds of one; no escape
    // holds a dot, so the count only grows from dot to dot.
    int modalityLength = 0;
    for (int dot = name.indexOf(QLatin1Char('.')), last = 0; dot >= 0;
         last = dot, dot = name.indexOf(QLatin1Char('.'), dot + 1)) {
        modalityLength += fewestCharacters(name, last, dot);
        if (modalityLength > kLongestModality)
            break;
        QStringList forms;
        if (!unescapedForms(name.mid(dot + 1), limit - uids->size(), &forms)) {
            uids->clear();
            return false;
        }
        *uids += forms;
    }
    uids->removeAll(QString());
    if (!plain)
        uids->removeDuplicates();
    return true;
}

bool possibleStudyUids(const QString &path, int limit, QStringList *uids)
{
    uids->clear();
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const bool found = slash > 0 && unescapedForms(nameOf(path.left(slash)), limit, uids);
    uids->removeAll(QString());
    return found;
}

namespace {

const QLatin1String kReplacedPrefix(".replaced-");

// "<folder of the stored path>/<prefix><record id>".
QString besideStoredPath(const QString &storedPath, const char *prefix, int recordId)
{
    const int slash = storedPath.lastIndexOf(QLatin1Char('/'));
    return storedPath.left(slash + 1) + QLatin1String(prefix) + QString::number(recordId);
}

} // namespace

QString replacedFileBackup(const QString &storedPath, int recordId)
{
    return besideStoredPath(storedPath, ".replaced-", recordId);
}

QString incomingCopy(const QString &storedPath, int recordId)
{
    return besideStoredPath(storedPath, ".incoming-", recordId);
}

bool isReplacedFileBackup(const QString &path, int recordId)
{
    return recordId > 0
        && path.mid(path.lastIndexOf(QLatin1Char('/')) + 1) == kReplacedPrefix + QString::number(recordId);
}

bool isUnrecordedReplacedFileName(const QString &fileName)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\.replaced-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return pattern.match(fileName).hasMatch();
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
