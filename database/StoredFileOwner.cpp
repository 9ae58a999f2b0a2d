#include "database/StoredFileOwner.h"

#include "database/DaoSupport.h"
#include "database/DicomObjectsDAO.h"
#include "database/StoragePaths.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

namespace StoredFileOwner {

namespace {

const QString kFailure = QStringLiteral("StoredFileOwner: Error during finding the object of a stored file");

// Candidates bound into one statement at most. A name stands for a handful
// of UIDs; only a UID with many characters the path scheme escapes (each of
// which may stand for itself or for what it replaces) makes more.
const int kMaxCandidates = 1024;

// The path as the stored paths of the rows are compared with it.
class PathMatch
{
public:
    explicit PathMatch(const QString &path) : clean(QDir::cleanPath(path)) { }

    bool matches(const QString &stored)
    {
        if (stored.isEmpty())
            return false;
        if (QDir::cleanPath(stored) == clean)
            return true;
        if (!canonicalRead) {
            canonical = QFileInfo(clean).canonicalFilePath();
            canonicalRead = true;
        }
        return !canonical.isEmpty() && QFileInfo(stored).canonicalFilePath() == canonical;
    }

private:
    const QString clean;
    QString canonical;
    bool canonicalRead = false;
};

} // namespace

Match find(const QString &path, QStringList *sopInstanceUids)
{
    QStringList candidates;
    QString column = QStringLiteral("d_obj.SOP_INSTANCE_UID");
    // Whether the candidates hold every UID that the file's object may have.
    bool complete = true;
    if (!possibleOwnerUids(path, &candidates)) {
        if (StoragePaths::possibleStudyUids(path, kMaxCandidates, &candidates)) {
            column = QStringLiteral("d_stud.STUDY_UID");
        } else {
            // The texts of the name as they stand: the UIDs of the file's
            // object when its UID holds nothing the scheme escapes. Enough to
            // find an owner, never to prove there is none.
            candidates = StoragePaths::textsAfterDots(path).mid(0, kMaxCandidates);
            complete = false;
        }
    }
    QStringList owners;
    if (!candidates.isEmpty()) {
        SqlConnection connection;
        if (!DaoSupport::checkConnection(connection, kFailure))
            return Match::Unknown;
        QVariantList binds;
        connection.prepare(DicomObjectsDAO::objectsSelectSql().arg(
            QStringLiteral("WHERE ") + DaoSupport::inListCondition(column, candidates, binds), QString(), QString()));
        for (const QVariant &value : qAsConst(binds))
            connection.addBindValue(value);
        if (!DaoSupport::execOrLog(connection, kFailure))
            return Match::Unknown;
        PathMatch match(path);
        while (connection.query().next()) {
            const std::unique_ptr<DicomObject> object(
                DicomObjectsDAO::objectFromObjectsRow(connection.query().record(), false));
            if (match.matches(object->filePath()))
                owners.append(object->sopInstanceUid);
        }
        connection.query().finish();
    }
    if (sopInstanceUids)
        *sopInstanceUids = owners;
    if (!owners.isEmpty())
        return Match::Owned;
    return complete ? Match::Unowned : Match::Undecidable;
}

bool possibleOwnerUids(const QString &path, QStringList *sopInstanceUids)
{
    return StoragePaths::possibleSopInstanceUids(path, kMaxCandidates, sopInstanceUids);
}

bool leadsTo(const DicomObject &object, const QString &path)
{
    return PathMatch(path).matches(object.filePath());
}

} // namespace StoredFileOwner
