/*
 * Packs the stored DICOM files of a study or series into a ZIP file on a background thread.
 * start() moves the context from Ready to Processing, selects the objects and hands them to
 * ArchiveThread, which copies file after file and reports back through recordProgress() and
 * finish(). Callers follow the work through state() and toJson(); a mutex guards the fields they
 * share with the worker. The context must outlive its worker, so the destructor stops the thread
 * and waits for it before deleting the archive.
 */
#include "exchange/ArchiveContext.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "database/DicomObject.h"
#include "database/DicomObjectSelections.h"
#include "database/StoragePaths.h"
#include "database/UnremovedPathsDAO.h"
#include "rest/ZipArchive.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr qint64 kFinalStateLifetimeMs = 24LL * 60 * 60 * 1000;
constexpr qint64 kReadPiece = 1024 * 1024;

void warn(const QString &text)
{
    LogRecord(LogLevel::Warn, LogCategory::Http) << text;
}

QString stateName(ArchiveState state)
{
    switch (state) {
    case ArchiveState::Ready:
        return QStringLiteral("ready");
    case ArchiveState::Processing:
        return QStringLiteral("processing");
    case ArchiveState::Finished:
        return QStringLiteral("finished");
    case ArchiveState::Canceled:
        return QStringLiteral("canceled");
    case ArchiveState::Failed:
        return QStringLiteral("failed");
    }
    return QString();
}

// The ZIP writer's output, appended to the archive file as it comes.
class ArchiveFile
{
public:
    explicit ArchiveFile(const QString &path) : file(path), writer(&pending) { }

    bool open() { return file.open(QIODevice::WriteOnly | QIODevice::Truncate); }
    ZipStreamWriter &zip() { return writer; }
    // A short write counts as a failure. The pending bytes are dropped either way, so the archive
    // cannot be continued after one.
    bool drain()
    {
        const bool written = file.write(pending) == pending.size();
        pending.clear();
        return written;
    }
    bool close()
    {
        // finish() may still add output, so it is drained before the flush, which brings out late
        // write errors. The file is closed whichever step fails.
        const bool closed = writer.finish() && drain() && file.flush();
        file.close();
        return closed;
    }

private:
    QFile file;
    // Declared before the writer, which is given its address, so it is built first and destroyed
    // after it.
    QByteArray pending;
    ZipStreamWriter writer;
};

// Returned by writeArchive() in place of a failure cause; no real cause may use this text, as
// run() compares it.
const QString kCanceled = QStringLiteral("canceled");

} // namespace

ArchiveThread::ArchiveThread(ArchiveContext *context, QVector<DicomObject *> objects, QString archivePath)
    : context(context), objects(std::move(objects)), archivePath(std::move(archivePath))
{
}

ArchiveThread::~ArchiveThread()
{
    qDeleteAll(objects);
}

void ArchiveThread::run()
{
    QElapsedTimer timer;
    timer.start();
    const QString cause = writeArchive();
    if (cause == kCanceled) {
        context->finish(ArchiveState::Canceled);
    } else if (!cause.isEmpty()) {
        context->finish(ArchiveState::Failed, cause);
    } else {
        context->finish(ArchiveState::Finished);
        // The context is still used after its final state became visible; the wait() in its
        // destructor keeps it alive until run() returns.
        LogRecord(LogLevel::Trace, LogCategory::Http)
            << "ArchiveThread: creating archive for context #" + QString::number(context->id()) + " completed at "
                + QString::number(timer.elapsed()) + " msec";
    }
}

// Returns an empty string on success, kCanceled, or the failure cause. After an early return a
// partial archive can stay on disk until the context's destructor removes it.
QString ArchiveThread::writeArchive()
{
    ArchiveFile archive(archivePath);
    if (!archive.open()) {
        warn(QStringLiteral("ArchiveThread: unable to create an archive file"));
        return QStringLiteral("Archive not created");
    }
    QByteArray buffer(int(kReadPiece), Qt::Uninitialized);
    for (const DicomObject *object : qAsConst(objects)) {
        const QString path = object->filePath();
        QFile source(path);
        if (!source.open(QIODevice::ReadOnly)) {
            warn(QStringLiteral("ArchiveThread: unable to open file ") + path);
            archive.close();
            return QStringLiteral("File not loaded");
        }
        const QString seriesUid = object->series ? object->series->uid : QString();
        // Series UIDs come from received files: escaped, they name no place
        // outside the folder the archive is extracted to.
        const QString entryName =
            StoragePaths::escapePathComponent(seriesUid) + QLatin1Char('/') + QFileInfo(path).fileName();
        // Read once and announced to the entry, so the loop copies exactly this many bytes: 2.5
        // MiB take at least three reads, of up to 1, 1 and 0.5 MiB. An empty file skips the loop.
        const qint64 size = source.size();
        if (!archive.zip().beginEntry(entryName.toUtf8(), size, QDateTime::currentDateTime(), true)) {
            warn(QStringLiteral("ArchiveThread: unable to add file ") + path + QStringLiteral(" into archive"));
            archive.close();
            return QStringLiteral("File not added");
        }
        for (qint64 done = 0; done < size;) {
            const qint64 read = source.read(buffer.data(), qMin(kReadPiece, size - done));
            // Zero is a failure too: the file is shorter than announced, and the loop would never
            // end.
            if (read <= 0) {
                warn(QStringLiteral("ArchiveThread: failed to read file ") + path);
                archive.close();
                return QStringLiteral("File not read");
            }
            if (!archive.zip().addData(buffer.constData(), read) || !archive.drain()) {
                warn(QStringLiteral("ArchiveThread: failed to write file ") + path + QStringLiteral(" into archive"));
                archive.close();
                return QStringLiteral("File not written");
            }
            done += read;
        }
        source.close();
        if (!archive.zip().endEntry() || !archive.drain()) {
            warn(QStringLiteral("ArchiveThread: failed to add file ") + path + QStringLiteral(" to archive"));
            archive.close();
            return QStringLiteral("File not added");
        }
        context->recordProgress(seriesUid, object->sopInstanceUid);
        // Checked only between files, so the entry being written is completed first, and a request
        // during the last file still ends as canceled.
        if (isInterruptionRequested()) {
            archive.close();
            return kCanceled;
        }
    }
    if (!archive.close()) {
        warn(QStringLiteral("ArchiveThread: failed to close archive file"));
        return QStringLiteral("Archive not closed");
    }
    return QString();
}

ArchiveContext::ArchiveContext() = default;

ArchiveContext::~ArchiveContext()
{
    // Set only if start() got as far as launching the worker. The mutex must not be held while
    // waiting, because the worker needs it to finish.
    if (thread) {
        thread->requestInterruption();
        thread->wait(); // it stops after the entry it is writing
        thread.reset();
    }
    const QString path = archivePath();
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        int id = 0;
        UnremovedPathsDAO::insert(path, &id); // the garbage collector tries again
    }
    // rmdir removes only an empty folder, so an archive that could not be deleted keeps its
    // folder.
    QDir(QFileInfo(directory()).absolutePath()).rmdir(QString::number(id()));
}

// In milliseconds: 86,400,000 in a final state, -1 while ready or processing.
qint64 ArchiveContext::lifetime() const
{
    const ArchiveState now = state();
    const bool final = now == ArchiveState::Finished || now == ArchiveState::Canceled || now == ArchiveState::Failed;
    return final ? kFinalStateLifetimeMs : -1;
}

QString ArchiveContext::directory() const
{
    return QDir::toNativeSeparators(Config::storageDcmTemporaryFolder.value()) + QStringLiteral("/Archiver/")
        + QString::number(id());
}

// Locks the mutex itself, which is why start() builds the archive path before taking the lock.
QString ArchiveContext::archiveName() const
{
    QMutexLocker lock(&mutex);
    return QString::number(id()) + QLatin1Char('_') + StoragePaths::escapePathComponent(uid);
}

QString ArchiveContext::archivePath() const
{
    return directory() + QLatin1Char('/') + archiveName() + QStringLiteral(".zip");
}

// Returns false so that start() can leave with one statement. The caller must have released the
// mutex, as finish() takes it.
bool ArchiveContext::fail(const QString &warning, const QString &failureCause)
{
    warn(warning);
    finish(ArchiveState::Failed, failureCause);
    return false;
}

// True means that the worker was started, not that the archive is complete; state() tells the
// outcome. nothingFound may be null and becomes true only when the query succeeded without finding
// objects.
bool ArchiveContext::start(const QString &studyUid, const QString &seriesUid, bool *nothingFound)
{
    if (nothingFound)
        *nothingFound = false;
    {
        // The check and the change share one lock, so of two simultaneous calls only one can go
        // on.
        QMutexLocker lock(&mutex);
        if (currentState != ArchiveState::Ready) {
            lock.unlock();
            return fail(QStringLiteral("ArchiveContext: invalid context state"), QStringLiteral("Process not started"));
        }
        currentState = ArchiveState::Processing;
        currentSeriesUid.clear();
        lastProcessedFilesUid.clear();
        filesProcessed = 0;
        uid = studyUid.isEmpty() ? seriesUid : studyUid;
    }
    if (studyUid.isEmpty() && seriesUid.isEmpty())
        return fail(QStringLiteral("ArchiveContext: study UID or series UID must be specified but both are absent"),
                    QStringLiteral("There no study UID and series UID"));
    // A series UID beside a study UID is ignored: the whole study is packed.
    SearchFilter filter;
    if (!studyUid.isEmpty())
        filter.insert(EntityField::StudyInstanceUID, studyUid);
    else
        filter.insert(EntityField::SeriesInstanceUID, seriesUid);
    // Owned here until the thread is constructed, which then deletes them; the failing exits
    // before that must free them.
    QVector<DicomObject *> objects;
    if (!DicomObjectsDAO::selectObjectsBySeriesOrStudyUid(filter, &objects)) {
        qDeleteAll(objects);
        return fail(QStringLiteral("ArchiveContext: Failed loading dicom objects"),
                    QStringLiteral("Failed loading dicom objects"));
    }
    if (objects.isEmpty()) {
        if (nothingFound)
            *nothingFound = true;
        return fail(QStringLiteral("ArchiveContext: no stored object of ") + (studyUid.isEmpty() ? seriesUid : studyUid),
                    QStringLiteral("Nothing to archive"));
    }
    if (!QDir().mkpath(directory())) {
        qDeleteAll(objects);
        return fail(QStringLiteral("ArchiveContext: Failed creating directory for archive"),
                    QStringLiteral("Failed creating directory for archive"));
    }
    const QString path = archivePath();
    // Held across the thread's start, so the worker's first report waits until the count and the
    // thread pointer are set.
    QMutexLocker lock(&mutex);
    objectsCount = objects.size();
    thread = std::make_unique<ArchiveThread>(this, objects, path);
    thread->start();
    return true;
}

QJsonObject ArchiveContext::toJson() const
{
    // One lock around all the reads gives a consistent snapshot; the fields are read directly
    // because state() would lock again.
    QMutexLocker lock(&mutex);
    QJsonObject json { { QStringLiteral("state"), stateName(currentState) } };
    if (!cause.isEmpty())
        json.insert(QStringLiteral("cause"), cause);
    json.insert(QStringLiteral("currentSeriesUid"), currentSeriesUid);
    json.insert(QStringLiteral("lastProcessedFilesUid"), lastProcessedFilesUid);
    json.insert(QStringLiteral("filesProcessed"), filesProcessed);
    return json;
}

ArchiveState ArchiveContext::state() const
{
    QMutexLocker lock(&mutex);
    return currentState;
}

int ArchiveContext::filesCount() const
{
    QMutexLocker lock(&mutex);
    return objectsCount;
}

void ArchiveContext::recordProgress(const QString &seriesUid, const QString &sopInstanceUid)
{
    QMutexLocker lock(&mutex);
    currentSeriesUid = seriesUid;
    lastProcessedFilesUid = sopInstanceUid;
    ++filesProcessed;
}

// Called by the worker at its end and by fail(). An empty cause leaves an earlier one in place.
void ArchiveContext::finish(ArchiveState state, const QString &failureCause)
{
    QMutexLocker lock(&mutex);
    currentState = state;
    if (!failureCause.isEmpty())
        cause = failureCause;
}
