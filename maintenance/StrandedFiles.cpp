#include "maintenance/StrandedFiles.h"

#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "database/DicomObject.h"
#include "database/DicomObjectSelections.h"
#include "database/StoragePaths.h"
#include "database/StudyRowLock.h"
#include "database/UnremovedPathsDAO.h"
#include "dicom/objects/StorageFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <memory>
#include <vector>

namespace StrandedFiles {

namespace {

using Objects = std::vector<std::unique_ptr<DicomObject>>;

Objects objectsOfStudy(int studyId)
{
    QVector<DicomObject *> read;
    DicomObjectsDAO::selectObjectsById(1, studyId, &read);
    Objects objects;
    for (DicomObject *object : read)
        objects.emplace_back(object);
    return objects;
}

bool isMisplaced(const DicomObject &object)
{
    const QString path = object.filePath();
    return !path.isEmpty() && !QFileInfo::exists(path);
}

// The folders of the study under the device's root for every date other
// than the row's: "<date>/<P>/<patient ID>/<study UID>", with a date part of
// up to three levels (none for an empty study date). Only the date levels
// are listed, so the look costs about one check per date folder.
QStringList otherFoldersOfStudy(const QString &devicePath, const Study &study)
{
    const QString own = QDir::cleanPath(devicePath + QLatin1Char('/') + study.storageFolder());
    const QString belowDate = StoragePaths::studyFolder(QString(), study.pid, study.studyUid);
    QStringList found;
    QStringList level { devicePath };
    for (int depth = 0; depth <= 3 && !level.isEmpty(); ++depth) {
        QStringList next;
        for (const QString &folder : qAsConst(level)) {
            const QString candidate = QDir::cleanPath(folder + belowDate);
            if (candidate != own && QFileInfo(candidate).isDir())
                found << candidate;
            if (depth == 3)
                continue;
            const QStringList children
                = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
            for (const QString &child : children)
                next << folder + QLatin1Char('/') + child;
        }
        level = next;
    }
    return found;
}

// One pass over the study's objects under the lock of its rows.
class StudyPass
{
public:
    StudyPass(qint64 taskNumber, Objects objects) : number(taskNumber), objects(std::move(objects)) { }

    // otherFolders: the study's folders under other dates, by device.
    Outcome run(const QHash<QString, QStringList> &otherFolders)
    {
        for (const auto &object : objects) {
            const bool misplaced = isMisplaced(*object);
            byName.insert(keyOf(object->storageDevice->path, fileNameOf(*object)), { object.get(), misplaced });
            if (misplaced)
                ++outcome.notFound; // until found below
        }
        if (outcome.notFound == 0)
            return outcome; // put in place meanwhile
        for (auto it = otherFolders.cbegin(); it != otherFolders.cend(); ++it) {
            for (const QString &folder : it.value())
                sortOut(it.key(), folder);
        }
        for (const QString &folder : qAsConst(targetFolders))
            StorageFiles::syncPath(folder);
        return outcome;
    }

private:
    struct Entry
    {
        DicomObject *object;
        bool misplaced;
    };

    static QString fileNameOf(const DicomObject &object)
    {
        return StoragePaths::objectFileName(object.series->modality, object.sopInstanceUid);
    }
    static QString keyOf(const QString &device, const QString &name) { return device + QLatin1Char('\n') + name; }

    // Each file of the study's object in a folder of the study that is not
    // its place goes to its place, or, when the object's file is there, to
    // the garbage collector. Other files stay.
    void sortOut(const QString &device, const QString &folder)
    {
        const QStringList names = QDir(folder).entryList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
        for (const QString &name : names) {
            const auto entry = byName.find(keyOf(device, name));
            if (entry == byName.end())
                continue;
            const QString stray = folder + QLatin1Char('/') + name;
            const QString target = entry->object->filePath();
            if (entry->misplaced) {
                const bool moved = moveToPlace(stray, target);
                if (!moved && !QFileInfo::exists(target))
                    continue; // it stays where it is (logged)
                entry->misplaced = false; // moved, or stored again meanwhile
                --outcome.notFound;
                if (moved) {
                    ++outcome.moved;
                    continue;
                }
            }
            supersede(stray, target);
        }
        // The folders that a file in it would leave empty.
        removeEmptyParents(folder + QStringLiteral("/any"), device);
    }

    bool moveToPlace(const QString &stray, const QString &target)
    {
        const QString targetFolder = QFileInfo(target).absolutePath();
        QString error;
        const bool moved = StorageFiles::makeFolder(targetFolder, &error)
            && StorageFiles::retryWhileFolderGone(
                target, [&] { return StorageFiles::moveWithoutReplacing(stray, target, &error); }, &error);
        if (moved) {
            targetFolders.insert(targetFolder);
            LogRecord(LogLevel::Info, number, LogCategory::ServerCore)
                << "StrandedFiles: " + stray + " moved to its place " + target;
        } else if (!QFileInfo::exists(target)) {
            LogRecord(LogLevel::Warn, number, LogCategory::ServerCore)
                << "StrandedFiles: " + stray + " cannot be moved to its place: " + error;
        }
        return moved;
    }

    // The object's file is at its place: this other copy is garbage.
    void supersede(const QString &stray, const QString &target)
    {
        int id = 0;
        if (!UnremovedPathsDAO::insert(stray, &id))
            return;
        ++outcome.superseded;
        LogRecord(LogLevel::Info, number, LogCategory::ServerCore)
            << "StrandedFiles: " + stray + " left to the garbage collector: " + target + " is stored already";
    }

    const qint64 number;
    const Objects objects;
    QHash<QString, Entry> byName; // device and file name -> the object
    QSet<QString> targetFolders;
    Outcome outcome;
};

} // namespace

Outcome bringBack(int studyId, qint64 taskNumber)
{
    // The common case, every file in place, takes no lock. The folders are
    // looked for before the lock is taken, so that stores into the study
    // wait only for the moves: no store puts a file under another date.
    QHash<QString, QStringList> otherFolders;
    for (const auto &object : objectsOfStudy(studyId)) {
        const QString device = object->storageDevice->path;
        if (!otherFolders.contains(device) && isMisplaced(*object))
            otherFolders.insert(device, otherFoldersOfStudy(device, *object->series->study));
    }
    if (otherFolders.isEmpty())
        return Outcome();
    const StudyRowLock lock(studyId);
    if (!lock.isHeld())
        return Outcome();
    // Read again under the lock: these rows stay until it goes.
    Objects objects = objectsOfStudy(studyId);
    if (objects.empty())
        return Outcome();
    return StudyPass(taskNumber, std::move(objects)).run(otherFolders);
}

} // namespace StrandedFiles
