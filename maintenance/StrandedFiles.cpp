#include "maintenance/StrandedFiles.h"

#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "database/DicomObject.h"
#include "database/DicomObjectSelections.h"
#include "database/StoragePaths.h"
#include "database/StoredFileOwner.h"
#include "database/StudyRowLock.h"
#include "database/UnremovedPathsDAO.h"
#include "dicom/objects/StorageFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>

#include <algorithm>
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

QStringList subfolders(const QString &folder)
{
    QStringList paths;
    for (const QString &name : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name))
        paths << folder + QLatin1Char('/') + name;
    return paths;
}

// Where the study's folders are looked for under the date folders.
enum class Patients {
    OfTheRow, // under the row's patient ID: one check per date folder
    Any, // under every patient folder of every date: a walk of the device
};

// The folders of the study under the device's root other than its place:
// "<date>/<P>/<patient ID>/<study UID>", with a date part of up to three
// levels (none for an empty study date).
QStringList otherFoldersOfStudy(const QString &devicePath, const Study &study, Patients patients)
{
    const QString own = QDir::cleanPath(devicePath + QLatin1Char('/') + study.storageFolder());
    const QString belowDate = StoragePaths::studyFolder(QString(), study.pid, study.studyUid);
    const QString studyName = StoragePaths::escapePathComponent(study.studyUid);
    QStringList found;
    const auto look = [&](const QString &candidate) {
        const QString clean = QDir::cleanPath(candidate);
        if (clean != own && !found.contains(clean) && QFileInfo(clean).isDir())
            found << clean;
    };
    QStringList level { devicePath };
    for (int depth = 0; depth <= 3 && !level.isEmpty(); ++depth) {
        QStringList next;
        for (const QString &folder : qAsConst(level)) {
            look(folder + belowDate);
            if (patients == Patients::Any) {
                look(folder + QLatin1Char('/') + studyName); // no patient ID
                for (const QString &initial : subfolders(folder)) {
                    for (const QString &patient : subfolders(initial))
                        look(patient + QLatin1Char('/') + studyName);
                }
            }
            if (depth < 3)
                next += subfolders(folder);
        }
        level = next;
    }
    return found;
}

// Whether a file of each misplaced object is in one of the folders.
bool allFound(const std::vector<const DicomObject *> &misplaced, const QStringList &folders)
{
    for (const DicomObject *object : misplaced) {
        const QString name = StoragePaths::objectFileName(object->series->modality, object->sopInstanceUid);
        if (std::none_of(folders.begin(), folders.end(), [&](const QString &folder) {
                return QFileInfo::exists(folder + QLatin1Char('/') + name);
            }))
            return false;
    }
    return true;
}

// Studies whose folders were looked for under every patient folder in vain
// (some file is nowhere): that walk is made once per process, not at every
// refresh of their series.
QMutex walkedMutex;
QSet<int> walkedInVain;

bool wasWalkedInVain(int studyId)
{
    QMutexLocker locker(&walkedMutex);
    return walkedInVain.contains(studyId);
}

void rememberWalkInVain(int studyId)
{
    QMutexLocker locker(&walkedMutex);
    walkedInVain.insert(studyId);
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
            // The folder of another study may have this one's name (the path
            // scheme writes ":" as "-"): a file there that an object row
            // leads to is that object's, never a stray copy.
            if (StoredFileOwner::find(stray) != StoredFileOwner::Match::Unowned)
                continue;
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
    // A study whose patient ID was rewritten too is looked for under every
    // patient folder, once.
    const Objects before = objectsOfStudy(studyId);
    QHash<QString, std::vector<const DicomObject *>> misplacedByDevice;
    for (const auto &object : before) {
        if (isMisplaced(*object))
            misplacedByDevice[object->storageDevice->path].push_back(object.get());
    }
    if (misplacedByDevice.isEmpty())
        return Outcome();
    QHash<QString, QStringList> otherFolders;
    const bool walkAgain = !wasWalkedInVain(studyId);
    for (auto it = misplacedByDevice.cbegin(); it != misplacedByDevice.cend(); ++it) {
        const Study &study = *it.value().front()->series->study;
        QStringList folders = otherFoldersOfStudy(it.key(), study, Patients::OfTheRow);
        if (walkAgain && !allFound(it.value(), folders)) {
            folders = otherFoldersOfStudy(it.key(), study, Patients::Any);
            if (!allFound(it.value(), folders))
                rememberWalkInVain(studyId);
        }
        otherFolders.insert(it.key(), folders);
    }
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
