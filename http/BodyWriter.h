#pragma once

#include "core/HeaderMap.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

class QIODevice;
class QThreadPool;

namespace Http {

struct ResponseData;
class SocketSender;

// Produces a response body piece by piece, so that a body leaves as the
// socket drains instead of being queued whole.
class BodyWriter
{
public:
    virtual ~BodyWriter() = default;
    // Bytes the body will have; negative when unknown.
    virtual qint64 size() const = 0;
    // Writes the next pieces of the body, about budget bytes; false when the
    // body cannot be completed (it then ends short of its size).
    virtual bool writeSome(QIODevice *device, qint64 budget) = 0;
    virtual bool atEnd() const = 0;
    // A body of unknown length sent with the chunked transfer coding.
    virtual bool isChunked() const { return false; }
    // Whether the writer hands its bytes straight to this device's socket
    // (files by sendfile) while nothing is queued on the device: it is then
    // pumped only when the device's queue is empty.
    virtual bool sendsDirectly(QIODevice *) const { return false; }
    // A writer whose bytes are made on another thread: true while none are
    // ready. The connection then stops pumping until the writer calls the
    // function given here (from any thread) to say that more are ready.
    virtual bool isWaiting() const { return false; }
    virtual void setWakeUp(std::function<void()>) {}
    // Writes the whole body; for devices that take everything (a buffer).
    bool write(QIODevice *device);
};

// Size of the pieces read from files and handed to the device.
constexpr qint64 BodyPieceSize = 1024 * 1024;

class EmptyBodyWriter : public BodyWriter
{
public:
    static void create(ResponseData &response);
    qint64 size() const override { return 0; }
    bool writeSome(QIODevice *, qint64) override { return true; }
    bool atEnd() const override { return true; }
};

class ByteArrayBodyWriter : public BodyWriter
{
public:
    explicit ByteArrayBodyWriter(const QByteArray &bytes) : bytes(bytes) {}
    static void create(ResponseData &response, const QByteArray &bytes);
    qint64 size() const override { return bytes.size(); }
    bool writeSome(QIODevice *device, qint64 budget) override;
    bool atEnd() const override { return offset >= bytes.size(); }

private:
    QByteArray bytes;
    qint64 offset = 0;
};

// Streams one file, or a slice of it, from disk: static files, DICOM files,
// finished archives.
class FileBodyWriter : public BodyWriter
{
public:
    // False (the response untouched) when the file cannot be opened.
    static bool create(ResponseData &response, const QString &path, qint64 offset = 0,
                       qint64 length = -1);
    qint64 size() const override { return length; }
    bool writeSome(QIODevice *device, qint64 budget) override;
    bool atEnd() const override { return written >= length; }
    bool sendsDirectly(QIODevice *device) const override;
    // The file's modification time in milliseconds since the epoch, read
    // from the open file; negative when it has none (Qt resources).
    qint64 lastModified() const { return modifiedMs; }

private:
    FileBodyWriter() = default;
    QFile file;
    qint64 modifiedMs = -1;
    qint64 length = 0;
    qint64 written = 0;
    QByteArray piece;
};

// A body of unknown length: the producer appends the next piece to its
// argument and sets finished after the last; it returns false on failure.
class ChunkedBodyWriter : public BodyWriter
{
public:
    using Producer = std::function<bool(QByteArray &piece, bool &finished)>;
    explicit ChunkedBodyWriter(Producer producer) : producer(std::move(producer)) {}
    static void create(ResponseData &response, Producer producer);
    qint64 size() const override { return -1; }
    bool writeSome(QIODevice *device, qint64 budget) override;
    bool atEnd() const override { return finished; }
    bool isChunked() const override { return true; }
    // HTTP/1.0 peers know no chunks: the bytes go out bare and the
    // connection's end marks the end of the body.
    void setFramed(bool value) { framed = value; }

private:
    Producer producer;
    bool framed = true;
    bool finished = false;
};

// A chunked body whose pieces are made ahead of the socket by jobs on
// bodyProducerPool(), never on the connection's worker thread: reading and
// compressing files holds up no other connection. About SendWindow bytes at
// most wait made; a job ends when they do and the next starts once the
// socket took them, so a slow client holds no pool thread. Without a wake-up
// (a whole-body write into a buffer) taking a piece waits for it.
class BackgroundChunkedBodyWriter : public ChunkedBodyWriter
{
public:
    explicit BackgroundChunkedBodyWriter(Producer producer);
    ~BackgroundChunkedBodyWriter() override;
    static void create(ResponseData &response, Producer producer);
    bool isWaiting() const override;
    void setWakeUp(std::function<void()> wakeUp) override;

    struct State;

private:
    explicit BackgroundChunkedBodyWriter(std::shared_ptr<State> state);
    std::shared_ptr<State> state;
};

// Where the pieces of background bodies are made (one thread per logical
// processor).
QThreadPool &bodyProducerPool();

// One part of a multipart body: its headers, the boundary (without "--"),
// and either its bytes or a file whose contents are the part body (all of
// it, or fileLength bytes from fileOffset when fileLength is set). fileSize,
// when set, is the size the file had when the part was made (its headers may
// announce it): the file is sent only while it still has that size.
struct MultipartPart
{
    HeaderMap headers;
    QString boundary;
    QString filePath;
    QByteArray data;
    qint64 fileOffset = 0;
    qint64 fileLength = -1;
    qint64 fileSize = -1;
};

// A part whose file cannot be opened or read when its turn comes, or whose
// file no longer has the size the body was measured with, breaks the body
// off before that part's head: the rest and the closing delimiter are not
// written, so the client sees an incomplete answer, never an empty or
// partial part that looks whole.
class MultipartBodyWriter : public BodyWriter
{
public:
    explicit MultipartBodyWriter(QList<MultipartPart> parts);
    static void create(ResponseData &response, const QList<MultipartPart> &parts);
    qint64 size() const override { return totalSize; }
    bool writeSome(QIODevice *device, qint64 budget) override;
    bool atEnd() const override { return stage == Stage::Done; }
    bool sendsDirectly(QIODevice *device) const override;

    static QByteArray partHead(const MultipartPart &part);
    // The line that ends the body: "--" boundary "--".
    static QByteArray closingDelimiter(const QString &boundary);

private:
    enum class Stage { Head, Body, Crlf, Closing, Done };
    bool writeBytes(SocketSender &sender, const QByteArray &bytes);
    void writeFilePiece(SocketSender &sender, QIODevice *device);
    void skipRemainingParts() { index = parts.size(); stage = Stage::Closing; }
    bool openPartFile(const MultipartPart &part);
    void breakOff();

    QList<MultipartPart> parts;
    QVector<qint64> fileSizes; // of each part's file when measured; -1 none
    qint64 totalSize = 0;
    int index = 0;
    Stage stage = Stage::Head;
    QFile file;
    qint64 fileLeft = 0; // bytes of the open part file still to send
    QByteArray piece;
    bool failed = false;
};

// The bytes of one part of a streamed multipart body, read piece by piece
// on a body-producer thread.
class PartBody
{
public:
    virtual ~PartBody() = default;
    virtual qint64 size() const = 0;
    virtual bool atEnd() const = 0;
    // Appends the next bytes to piece, at most count of them; false when
    // they cannot be had (the answer then breaks off).
    virtual bool read(QByteArray &piece, qint64 count) = 0;
};

// A file, or fileLength bytes of it from fileOffset, read piece by piece.
class FilePartBody : public PartBody
{
public:
    // Null when the file cannot be opened.
    static std::unique_ptr<FilePartBody> open(const QString &path, qint64 fileOffset = 0, qint64 fileLength = -1);
    qint64 size() const override { return length; }
    bool atEnd() const override { return done >= length; }
    bool read(QByteArray &piece, qint64 count) override;

private:
    FilePartBody() = default;
    QFile file;
    qint64 length = 0;
    qint64 done = 0;
};

// What a NextPart function made.
enum class NextPartResult {
    Made, // part (and body) hold the next part
    Finished, // no part is left
    Failed, // a part that belongs to the answer cannot be made
};

// Makes the next part of a streamed multipart body: the part's headers and
// boundary, with its bytes either in part.data or, for large ones, behind
// body. Runs on a body-producer thread.
using NextPart = std::function<NextPartResult(MultipartPart &part, std::unique_ptr<PartBody> &body)>;

// A multipart body of unknown length (sent chunked) whose parts next()
// makes one after the other while the answer goes out, on bodyProducerPool()
// (see BackgroundChunkedBodyWriter): the answer holds what waits for the
// socket, about the send window, not its parts. A part that cannot be made,
// or whose body fails to read, breaks the answer off: no closing delimiter
// nor last chunk, and the connection closes.
void createStreamedMultipart(ResponseData &response, const QString &boundary, NextPart next);

} // namespace Http
