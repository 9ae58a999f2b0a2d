#pragma once

#include "exchange/Context.h"
#include "http/Request.h"

#include <QHash>
#include <QJsonArray>
#include <QMutex>
#include <QStringList>

#include <functional>

// What one upload request did with its body.
enum class FileReceiverResult {
    Complete = 0, // the file is whole on disk
    Partial = 1, // the chunk was appended, more must come
    LengthRequired = 2, // no usable Content-Length
    BadRange = 3, // Content-Range not "bytes first-last/total", or File-Id not a plain name
    RangeNotSatisfiable = 4, // inconsistent numbers, or not at the file's current end
    WriteFailed = 5,
};

// Writes the body of one upload request into the session directory: a whole
// file, or the next chunk of a file named by the client's File-Id. A chunk is
// appended only when it starts at the file's current end, carries exactly the
// bytes its range names and stays within the announced total; otherwise the
// file is left as it was, so the client can resume from its size.
//
// *expectedTotal carries the file's size as announced by its first chunk
// (0: no chunk yet); a chunk announcing another total is refused. *fileSize
// is the file's size on disk afterwards (for the answer to a refusal).
namespace FileReceiver {
FileReceiverResult receive(const QString &directory, const Http::Request &request, QString *completedFile,
                           qint64 *expectedTotal, qint64 *fileSize);
}

// What one commit did with one received file.
struct FileImport
{
    enum Outcome {
        Imported, // stored, or already archived
        Unusable, // the file itself can never be stored: sending it again cannot help
        NoRoom, // no storage device had room for it
        Failed, // the archive failed otherwise (the server's log tells why)
        NotTaken, // not tried: the commit was asked to stop before its turn
    };
    QString file; // its name in the session
    Outcome outcome = Failed;
    QString sopInstanceUid; // of an imported object
    QString reason; // why it was not imported
};

// A receiver session: files received whole or in chunks, imported through the
// incoming-object pipeline on commit. Every member is guarded by the session's
// mutex; the whole upload and the whole commit run under it.
class ReceiverContext : public Context
{
public:
    // What commit() did.
    enum CommitResult { Committed = 0, Closed = 1, NothingToCommit = 2, SomeFailed = 3, NoneImported = 4, Stopped = 5 };

    ReceiverContext();
    ~ReceiverContext() override;

    qint64 lifetime() const override;

    QString directory() const;
    bool isClosed();
    // Runs the request's body through FileReceiver; a complete file joins the
    // pending list. A closed session answers WriteFailed.
    // *fileSize: the file's size on disk afterwards.
    FileReceiverResult upload(const Http::Request &request, bool *closed, qint64 *fileSize);
    // The size received so far of the file the client named fileId; -1 when
    // there is no such file.
    qint64 receivedSize(const QString &fileId);
    // Imports every pending file; *files (when given) tells, file by file in
    // the order they were received, what became of each. stopRequested is
    // asked before each file: once it answers true (the server is stopping)
    // the files left are not tried, stay pending and are told NotTaken, and
    // the result is Stopped.
    CommitResult commit(QList<FileImport> *files = nullptr, const std::function<bool()> &stopRequested = {});
    // Closes the session and removes its directory with every file left in
    // it (uploads never committed, failed imports) in the background; runs
    // once, also from the destructor, so an expired session goes too.
    void destroy();

    QStringList pendingFileNames();
    QJsonArray failed();
    QJsonArray committed();

private:
    QMutex mutex;
    QStringList receivedFiles;
    QHash<QString, qint64> expectedTotals; // by file path, from the first chunk
    QJsonArray failedFiles;
    QJsonArray committedStudies;
    bool closed = false;
};
