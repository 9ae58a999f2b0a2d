/*
 * Takes uploaded files into a folder per session and imports them into the archive on demand.
 * FileReceiver turns one request into a whole file or the next chunk of one; ReceiverContext keeps
 * the list of complete files, and a commit passes these one by one to the object pipeline and
 * gathers JSON about what was stored. Session state is guarded by one mutex held for the full
 * length of an upload or commit, so these and the closing wait for one another. Files are uploaded
 * first, then committed, as often as wanted; after destroy() uploads and commits are refused.
 */
#include "exchange/ReceiverContext.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "database/DicomObject.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "exchange/ReceivedBody.h"
#include "rest/DeleteFilesThread.h"
#include "rest/RecordJson.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThreadPool>
#include <QUuid>

namespace {

void logInfo(const QString &text)
{
    LogRecord(LogLevel::Info, LogCategory::Http) << text;
}

// A name that stays inside the session directory.
bool isPlainFileName(const QString &name)
{
    // "." would name the session folder itself and ".." its parent. An empty name passes here, so
    // callers deal with it themselves: receive() puts a generated id in its place, receivedSize()
    // turns it away.
    return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char(':'))
        && !name.contains(QChar(0)) && name != QLatin1String(".") && name != QLatin1String("..");
}

// A non-negative decimal number that fits 63 bits; -1 otherwise.
qint64 parseSize(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok && value >= 0 ? value : -1;
}

// Both ends are inclusive: "bytes 0-99/250" stands for the first 100 bytes of a file of 250.
struct ChunkRange
{
    qint64 first = 0;
    qint64 last = 0;
    qint64 total = 0;
};

// Text without the pattern gives BadRange; numbers that contradict each other or the body give
// RangeNotSatisfiable. Complete means here only that the range is usable, not that the file is
// whole.
FileReceiverResult parseChunkRange(const QString &value, qint64 bodyLength, ChunkRange *range)
{
    static const QRegularExpression pattern(QStringLiteral("bytes (\\d+)-(\\d+)/(\\d+)"));
    const QRegularExpressionMatch match = pattern.match(value);
    if (!match.hasMatch()) {
        logInfo(QStringLiteral("FileReceiver: Content-Range header value is invalid: ") + value);
        return FileReceiverResult::BadRange;
    }
    range->first = parseSize(match.captured(1));
    range->last = parseSize(match.captured(2));
    range->total = parseSize(match.captured(3));
    // The body must be exactly the bytes the range names, all within the total.
    const bool consistent = range->first >= 0 && range->last >= range->first && range->total > range->last
        && bodyLength == range->last - range->first + 1;
    // A number too large for 63 bits came back as -1 and fails one of the comparisons. Their order
    // matters: total > last is tested before the length is computed, so last is below the largest
    // qint64 and the + 1 cannot overflow.
    if (!consistent) {
        logInfo(QStringLiteral("FileReceiver: Content-Range header value is invalid: ") + value);
        return FileReceiverResult::RangeNotSatisfiable;
    }
    return FileReceiverResult::Complete;
}

// What became of a body's write, as the upload's answer tells it.
FileReceiverResult writeResult(ReceivedBody::Outcome outcome, const QString &error)
{
    switch (outcome) {
    case ReceivedBody::Outcome::Written:
        return FileReceiverResult::Complete;
    case ReceivedBody::Outcome::OpenFailed:
        LogRecord(LogLevel::Warn, LogCategory::Http) << "FileReceiver: failed to open file: " + error;
        break;
    case ReceivedBody::Outcome::WriteFailed:
        LogRecord(LogLevel::Warn, LogCategory::Http) << "FileReceiver: failed to write file: " + error;
        break;
    }
    // Both failures give the client the same result; only the log tells them apart.
    return FileReceiverResult::WriteFailed;
}

// The body replaces a file of the same name in one step, so sending a whole file again needs no
// check of what is there.
FileReceiverResult writeWholeFile(const QString &path, const Http::Request &request)
{
    QString error;
    return writeResult(ReceivedBody::writeFile(request, path, &error), error);
}

// Chunks must arrive in order and without gaps, since the file's present size is the only record
// of progress. With a total of 250, bytes 0-99 leave 100 bytes and give Partial, then 100-249
// bring it to 250 and give Complete.
FileReceiverResult appendChunk(const QString &path, const Http::Request &request, const ChunkRange &range)
{
    // A missing file has size 0, so a first chunk must start at 0. A chunk repeated after it was
    // stored fails here: the file already holds 100 bytes when 0-99 comes again.
    if (QFileInfo(path).size() != range.first) {
        LogRecord(LogLevel::Warn, LogCategory::Http) << "FileReceiver: offset is invalid";
        return FileReceiverResult::RangeNotSatisfiable;
    }
    QString error;
    const FileReceiverResult result = writeResult(ReceivedBody::append(request, path, range.first, &error), error);
    if (result != FileReceiverResult::Complete)
        return result;
    return QFileInfo(path).size() >= range.total ? FileReceiverResult::Complete : FileReceiverResult::Partial;
}

// The studies, series and objects that one commit imported, in the order
// they were first met.
class CommitCollector
{
public:
    void add(const DicomObject &object)
    {
        // An object without a series or study has no place in the tree and is left out of the
        // report, though it still counts as imported.
        const Series *series = object.series;
        Study *study = series ? series->study : nullptr;
        if (!study)
            return;
        if (!studies.contains(study->studyUid)) {
            // The modality has to be added before studyToJson() below, because the study's JSON is
            // taken once, at its first object, and not refreshed by later ones.
            if (!study->modalities.contains(series->modality)) {
                if (!study->modalities.isEmpty())
                    study->modalities += QLatin1Char(',');
                study->modalities += series->modality;
            }
            studyOrder.append(study->studyUid);
            studies.insert(study->studyUid, studyToJson(study));
        }
        QStringList &seriesOfStudy = seriesUids[study->studyUid];
        if (!seriesOfStudy.contains(series->uid)) {
            seriesOfStudy.prepend(series->uid); // newest first
            seriesJson.insert(series->uid, seriesToJson(series, false));
        }
        // Objects are put in front like the series, so the last one imported comes first; only the
        // studies keep the order of arrival.
        objects[series->uid].prepend(objectToJson(&object));
    }

    // Joins the parts collected by uid into one tree per study. The collector lives for one
    // commit, so a study that an earlier commit already reported gets another entry, counting just
    // the new objects.
    void appendTo(QJsonArray &committed) const
    {
        for (const QString &studyUid : studyOrder) {
            QJsonObject study = studies.value(studyUid);
            QJsonArray seriesArray;
            int objectCount = 0;
            for (const QString &seriesUid : seriesUids.value(studyUid)) {
                QJsonObject series = seriesJson.value(seriesUid);
                const QVariantList &imported = objects.value(seriesUid);
                series.insert(QStringLiteral("objects"), QJsonArray::fromVariantList(imported));
                // The counts tell what this commit imported.
                series.insert(QStringLiteral("objectsCount"), imported.size());
                objectCount += imported.size();
                seriesArray.append(series);
            }
            study.insert(QStringLiteral("series"), seriesArray);
            study.insert(QStringLiteral("seriesCount"), seriesArray.size());
            study.insert(QStringLiteral("objectsCount"), objectCount);
            committed.append(study);
        }
    }

private:
    // The hashes below have no dependable order, so this list holds the one in which studies are
    // reported.
    QStringList studyOrder;
    QHash<QString, QJsonObject> studies;
    QHash<QString, QStringList> seriesUids;
    QHash<QString, QJsonObject> seriesJson;
    QHash<QString, QVariantList> objects;
};

// Runs one received file through the incoming-object pipeline: what became
// of it, and the stored object when it was imported.
FileImport importFile(const QString &path, std::shared_ptr<DicomObject> *object)
{
    StoreDicomFileContextData context;
    context.filePath = path;
    context.requireCompleteFile = true; // half a file must not be indexed
    context.journalPlacement = true; // nor a stored file left without its row by a crash
    QVariant variant = QVariant::fromValue(context);
    const bool stored = OperationHandlerManager::instance()->process(&variant);
    StoreDicomFileContextData result;
    // The pipeline reports through the variant it was given, not through the local context, so the
    // outcome is read back from there, after a failure too.
    readContext(&variant, &result);
    FileImport import;
    import.file = QFileInfo(path).fileName();
    if (stored) {
        import.outcome = FileImport::Imported;
        *object = result.object;
        if (result.object)
            import.sopInstanceUid = result.object->sopInstanceUid;
    } else if (!result.unusable.isEmpty()) {
        import.outcome = FileImport::Unusable;
        import.reason = result.unusable;
    } else if (result.noRoom) {
        import.outcome = FileImport::NoRoom;
        import.reason = QStringLiteral("no storage device has room for it");
    } else {
        import.outcome = FileImport::Failed;
        import.reason = QStringLiteral("the archive could not store it");
    }
    return import;
}

} // namespace

// Stores one request's body under directory. expectedTotal goes in as the total known from earlier
// chunks, 0 for none, and comes out as the range's total once a chunk is stored. The early returns
// leave the output parameters untouched, so the caller must set them beforehand.
FileReceiverResult FileReceiver::receive(const QString &directory, const Http::Request &request, QString *completedFile,
                                         qint64 *expectedTotal, qint64 *fileSize)
{
    QString fileId = Http::headerValue(request, QStringLiteral("file-id"));
    const bool namedByClient = !fileId.isEmpty();
    if (!namedByClient)
        fileId = QUuid::createUuid().toString(QUuid::Id128);
    if (!isPlainFileName(fileId))
        return FileReceiverResult::BadRange;

    const QString lengthText = Http::headerValue(request, QStringLiteral("content-length"));
    const qint64 length = parseSize(lengthText.trimmed());
    // Besides a malformed value this catches a body shorter or longer than announced, before
    // anything is written.
    if (length < 0 || length != request.body.size()) {
        logInfo(QStringLiteral("FileReceiver: Content-Length header value is invalid: ") + lengthText);
        return FileReceiverResult::LengthRequired;
    }

    const QString path = QDir(directory).absoluteFilePath(fileId);
    const QString contentRange = Http::headerValue(request, QStringLiteral("content-range"));
    FileReceiverResult result = FileReceiverResult::Complete;
    // Chunks find their file by its name. Without one each request gets a new id, so a
    // Content-Range is ignored and the body is stored as a whole file.
    if (namedByClient && !contentRange.isEmpty()) {
        ChunkRange range;
        result = parseChunkRange(contentRange, length, &range);
        // All chunks of a file must agree on its total: after "0-99/250" a chunk "100-199/200" is
        // refused, although its own numbers are consistent and would have made the file look
        // complete.
        if (result == FileReceiverResult::Complete && *expectedTotal > 0 && range.total != *expectedTotal) {
            logInfo(QStringLiteral("FileReceiver: Content-Range total differs from the file's size ")
                    + QString::number(*expectedTotal) + QStringLiteral(": ") + contentRange);
            result = FileReceiverResult::RangeNotSatisfiable;
        }
        if (result == FileReceiverResult::Complete) {
            result = appendChunk(path, request, range);
            if (result == FileReceiverResult::Complete || result == FileReceiverResult::Partial)
                *expectedTotal = range.total;
        }
    } else {
        result = writeWholeFile(path, request);
    }
    if (result == FileReceiverResult::Complete)
        *completedFile = path;
    *fileSize = QFileInfo(path).size();
    // The size is reported after a refused range as well, so the caller learns how many bytes are
    // held.
    return result;
}

ReceiverContext::ReceiverContext() = default;

ReceiverContext::~ReceiverContext()
{
    destroy();
}

// A configured value of 2592000 gives 2592000000, more than the 2147483647 a 32-bit int can hold,
// so the widening must come before the multiplication.
qint64 ReceiverContext::lifetime() const
{
    // 64-bit: a timeout of weeks must not wrap around.
    return qint64(Config::importSessionTimeout.value()) * 1000;
}

QString ReceiverContext::directory() const
{
    return QDir::toNativeSeparators(Config::storageDcmTemporaryFolder.value()) + QStringLiteral("/Receiver/")
        + QString::number(id());
}

// The answer may be outdated as soon as the lock is released, so upload() and commit() test the
// flag again under their own lock.
bool ReceiverContext::isClosed()
{
    QMutexLocker lock(&mutex);
    return closed;
}

FileReceiverResult ReceiverContext::upload(const Http::Request &request, bool *wasClosed, qint64 *fileSize)
{
    QMutexLocker lock(&mutex);
    *wasClosed = closed;
    *fileSize = 0;
    if (closed)
        return FileReceiverResult::WriteFailed;
    const QString folder = directory();
    if (!QDir().mkpath(folder))
        return FileReceiverResult::WriteFailed;
    QString completed;
    // The total the file's first chunk announced, kept by the file's path.
    const QString fileId = Http::headerValue(request, QStringLiteral("file-id"));
    // Built exactly as receive() builds its path, so that the key stored here equals the completed
    // path by which it is removed below. The name is not checked yet; until receive() has done so
    // it serves as a key and nothing else.
    const QString named = fileId.isEmpty() ? QString() : QDir(folder).absoluteFilePath(fileId);
    qint64 expectedTotal = expectedTotals.value(named, 0);
    const FileReceiverResult result = FileReceiver::receive(folder, request, &completed, &expectedTotal, fileSize);
    if (!named.isEmpty() && expectedTotal > 0 && result == FileReceiverResult::Partial)
        expectedTotals.insert(named, expectedTotal);
    // Forgetting the total lets a later upload under the same name announce a different one.
    if (result == FileReceiverResult::Complete)
        expectedTotals.remove(completed);
    // A whole file sent again under its name is still one pending file.
    if (result == FileReceiverResult::Complete && !receivedFiles.contains(completed))
        receivedFiles.append(completed);
    return result;
}

// Tries every complete file once. Imported and failed files both leave the pending list, so a
// failed one must be uploaded again to get another try. files may be null when the caller wants no
// list of outcomes.
ReceiverContext::CommitResult ReceiverContext::commit(QList<FileImport> *files,
                                                      const std::function<bool()> &stopRequested)
{
    QMutexLocker lock(&mutex);
    if (closed)
        return Closed;
    if (receivedFiles.isEmpty())
        return NothingToCommit;
    QElapsedTimer timer;
    timer.start();
    int imported = 0;
    int failed = 0;
    QStringList notTaken;
    CommitCollector collector;
    // Once one file is passed over, all later ones are too, without asking stopRequested again:
    // the first test is enough. The pending files thus keep their order for the next commit.
    for (const QString &path : qAsConst(receivedFiles)) {
        // The server's stop ends the commit between two files, so that its
        // answer goes out within the stop's bound.
        if (!notTaken.isEmpty() || (stopRequested && stopRequested())) {
            notTaken.append(path);
            if (files) {
                FileImport left;
                left.file = QFileInfo(path).fileName();
                left.outcome = FileImport::NotTaken;
                files->append(left);
            }
            continue;
        }
        std::shared_ptr<DicomObject> object;
        const FileImport import = importFile(path, &object);
        if (import.outcome == FileImport::Imported) {
            ++imported;
            // An import can succeed without handing back an object; it is counted but adds nothing
            // to the report.
            if (object)
                collector.add(*object);
        } else {
            ++failed;
            failedFiles.append(import.file);
            LogRecord(LogLevel::Info, LogCategory::Http)
                << "ReceiverContext: the file " + import.file + " is not imported: " + import.reason;
        }
        if (files)
            files->append(import);
    }
    LogRecord(LogLevel::Trace, LogCategory::Http)
        << " importing files time: " + QString::number(timer.elapsed()) + " ms";
    // Received but never tried: pending still, for as long as the session lives.
    receivedFiles = notTaken;
    collector.appendTo(committedStudies);
    if (!notTaken.isEmpty()) {
        LogRecord(LogLevel::Info, LogCategory::Http)
            << "ReceiverContext: the server is stopping: " + QString::number(imported) + " of "
                + QString::number(imported + failed + notTaken.size()) + " files imported, "
                + QString::number(notTaken.size()) + " not tried";
        return Stopped;
    }
    if (failed == 0)
        return Committed;
    // With three files, one failure gives SomeFailed and three give NoneImported. A stop has
    // already returned Stopped above, whatever the counts.
    return imported > 0 ? SomeFailed : NoneImported;
}

// May be called more than once, as the destructor calls it again; the flag makes later calls
// return at once. The lock lets a running upload or commit finish before the folder's files are
// listed.
void ReceiverContext::destroy()
{
    QMutexLocker lock(&mutex);
    if (closed)
        return;
    closed = true;
    const QString folder = directory();
    if (!QFileInfo(folder).isDir())
        return;
    // Only the session's own folder goes, with every file left in it: never
    // the temporary folder, nor the "Receiver" folder that other sessions
    // are creating theirs in.
    QStringList files;
    // Hidden entries must be listed because ReceivedBody writes under names that begin with a dot,
    // and such a file can remain if the process ended before its rename.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries)
        files << entry.absoluteFilePath();
    auto *job = new DeleteFilesThread(files, folder);
    job->setTopFolder(QFileInfo(folder).absolutePath());
    QThreadPool::globalInstance()->start(job);
}

// Counts the bytes of an unfinished file too, which is the offset its next chunk must start at. -1
// means a closed session, an unusable name or no such file; an empty file gives 0.
qint64 ReceiverContext::receivedSize(const QString &fileId)
{
    QMutexLocker lock(&mutex);
    if (closed || fileId.isEmpty() || !isPlainFileName(fileId))
        return -1;
    const QFileInfo file(QDir(directory()).absoluteFilePath(fileId));
    return file.isFile() ? file.size() : -1;
}

// Files still waiting for chunks are not among these, since upload() lists a file only when it is
// complete.
QStringList ReceiverContext::pendingFileNames()
{
    QMutexLocker lock(&mutex);
    QStringList names;
    for (const QString &path : qAsConst(receivedFiles))
        names.append(QFileInfo(path).fileName());
    return names;
}

// Gathers the names over all commits of the session: one that fails in two commits appears twice,
// and a later success does not take it out.
QJsonArray ReceiverContext::failed()
{
    QMutexLocker lock(&mutex);
    return failedFiles;
}

QJsonArray ReceiverContext::committed()
{
    QMutexLocker lock(&mutex);
    return committedStudies;
}
