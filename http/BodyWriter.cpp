#include "http/BodyWriter.h"

#include "http/Response.h"
#include "http/SocketSender.h"

#include <QDebug>
#include <QFileInfo>
#include <QIODevice>
#include <QMutex>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include <sys/stat.h>

namespace Http {

namespace {

bool writeAll(QIODevice *device, const char *data, qint64 size)
{
    return device->write(data, size) == size;
}

} // namespace

bool BodyWriter::write(QIODevice *device)
{
    while (!atEnd()) {
        if (!writeSome(device, BodyPieceSize))
            return false;
    }
    return true;
}

void EmptyBodyWriter::create(ResponseData &response)
{
    response.bodyWriter = std::make_unique<EmptyBodyWriter>();
}

void ByteArrayBodyWriter::create(ResponseData &response, const QByteArray &bytes)
{
    response.bodyWriter = std::make_unique<ByteArrayBodyWriter>(bytes);
}

bool ByteArrayBodyWriter::writeSome(QIODevice *device, qint64 budget)
{
    // Small bodies leave in one write; large ones in budget-sized slices.
    const qint64 count = offset == 0 && bytes.size() <= 4 * BodyPieceSize
                             ? bytes.size()
                             : qMin<qint64>(qMax<qint64>(budget, 1), bytes.size() - offset);
    const bool ok = writeAll(device, bytes.constData() + offset, count);
    offset += count;
    return ok;
}

bool FileBodyWriter::create(ResponseData &response, const QString &path, qint64 offset, qint64 length)
{
    std::unique_ptr<FileBodyWriter> writer(new FileBodyWriter);
    writer->file.setFileName(path);
    // Unbuffered: the pieces are read straight into the writer's own buffer.
    // (Qt refuses to open a folder.)
    if (!writer->file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    const qint64 fileSize = writer->file.size();
    offset = qBound<qint64>(0, offset, fileSize);
    // Straight from the system: Qt's file times are local times, whose
    // conversion takes a process-wide lock on every call.
    struct stat status;
    if (writer->file.handle() >= 0 && ::fstat(writer->file.handle(), &status) == 0)
        writer->modifiedMs = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    writer->length = length < 0 ? fileSize - offset : qMin(length, fileSize - offset);
    if (offset > 0 && !writer->file.seek(offset))
        return false;
    response.bodyWriter = std::move(writer);
    return true;
}

bool FileBodyWriter::writeSome(QIODevice *device, qint64 budget)
{
    SocketSender sender(device, budget);
    qint64 left = length - written;
    const SocketSender::FileResult result = sender.sendFile(file, left, piece);
    written = length - left;
    if (result == SocketSender::FileResult::ReadFailed) {
        qWarning().noquote() << "Server can't read the file: " + file.fileName();
        written = length;
        return false;
    }
    if (result == SocketSender::FileResult::WriteFailed) {
        qWarning().noquote() << "Server can't write to socket: " + device->errorString();
        written = length;
        return false;
    }
    return true;
}

bool FileBodyWriter::sendsDirectly(QIODevice *device) const
{
    return SocketSender::directDescriptor(device) >= 0;
}

void ChunkedBodyWriter::create(ResponseData &response, Producer producer)
{
    response.bodyWriter = std::make_unique<ChunkedBodyWriter>(std::move(producer));
}

bool ChunkedBodyWriter::writeSome(QIODevice *device, qint64 budget)
{
    QByteArray piece;
    bool produced = true;
    while (!finished && piece.size() < budget) {
        const int before = piece.size();
        if (!producer(piece, finished)) {
            // What was made goes out; the missing last chunk tells the
            // client the body broke off.
            produced = false;
            finished = true;
            break;
        }
        if (piece.size() == before && !finished)
            break;
    }
    // The chunk's framing and its bytes in writes of their own: a piece of
    // megabytes is not copied once more to be framed.
    bool ok = true;
    if (!piece.isEmpty()) {
        const QByteArray size = QByteArray::number(piece.size(), 16) + "\r\n";
        ok = (!framed || writeAll(device, size.constData(), size.size()))
            && writeAll(device, piece.constData(), piece.size()) && (!framed || writeAll(device, "\r\n", 2));
    }
    if (ok && framed && finished && produced)
        ok = writeAll(device, "0\r\n\r\n", 5);
    return ok && produced;
}

struct BackgroundChunkedBodyWriter::State
{
    explicit State(Producer producer) : producer(std::move(producer)) {}

    // Worker side: moves the bytes made so far into piece.
    bool take(QByteArray &piece, bool &finished);
    // Starts a job when none runs, the body is not complete and there is room.
    void startJobLocked(const std::shared_ptr<State> &self);
    void produce();

    QMutex mutex;
    QWaitCondition madeSome;
    Producer producer; // used by one job at a time, under jobRunning
    QByteArray made;   // made, not taken yet
    bool producerDone = false;
    bool failed = false;
    bool jobRunning = false;
    bool cancelled = false;
    std::function<void()> wakeUp;
    std::weak_ptr<State> self;
};

bool BackgroundChunkedBodyWriter::State::take(QByteArray &piece, bool &finished)
{
    QMutexLocker locker(&mutex);
    if (!wakeUp) {
        startJobLocked(self.lock());
        while (made.isEmpty() && !producerDone)
            madeSome.wait(&mutex);
    }
    const bool hadBytes = !made.isEmpty();
    piece += made;
    made.clear();
    if (!hadBytes && producerDone) {
        if (failed)
            return false;
        finished = true;
    }
    startJobLocked(self.lock());
    return true;
}

void BackgroundChunkedBodyWriter::State::startJobLocked(const std::shared_ptr<State> &me)
{
    if (jobRunning || producerDone || cancelled || made.size() >= SendWindow || !me)
        return;
    jobRunning = true;
    bodyProducerPool().start([me] { me->produce(); });
}

void BackgroundChunkedBodyWriter::State::produce()
{
    while (true) {
        {
            QMutexLocker locker(&mutex);
            if (cancelled || made.size() >= SendWindow) {
                jobRunning = false;
                return;
            }
        }
        QByteArray piece;
        bool finished = false;
        const bool ok = producer(piece, finished);
        std::function<void()> wake;
        {
            QMutexLocker locker(&mutex);
            made += piece;
            producerDone = !ok || finished;
            failed = !ok;
            if (producerDone)
                jobRunning = false;
            wake = wakeUp;
            madeSome.wakeAll();
        }
        if (wake && (!piece.isEmpty() || producerDone))
            wake();
        if (producerDone)
            return;
    }
}

BackgroundChunkedBodyWriter::BackgroundChunkedBodyWriter(Producer producer)
    : BackgroundChunkedBodyWriter(std::make_shared<State>(std::move(producer)))
{
}

BackgroundChunkedBodyWriter::BackgroundChunkedBodyWriter(std::shared_ptr<State> made)
    : ChunkedBodyWriter([made](QByteArray &piece, bool &finished) { return made->take(piece, finished); }),
      state(std::move(made))
{
    state->self = state;
}

BackgroundChunkedBodyWriter::~BackgroundChunkedBodyWriter()
{
    // A job at work stops after its current piece; the state goes with it.
    QMutexLocker locker(&state->mutex);
    state->cancelled = true;
    state->wakeUp = nullptr;
}

void BackgroundChunkedBodyWriter::create(ResponseData &response, Producer producer)
{
    response.bodyWriter = std::make_unique<BackgroundChunkedBodyWriter>(std::move(producer));
}

bool BackgroundChunkedBodyWriter::isWaiting() const
{
    QMutexLocker locker(&state->mutex);
    return state->wakeUp && state->made.isEmpty() && !state->producerDone;
}

void BackgroundChunkedBodyWriter::setWakeUp(std::function<void()> wakeUp)
{
    QMutexLocker locker(&state->mutex);
    state->wakeUp = std::move(wakeUp);
    state->startJobLocked(state);
}

QThreadPool &bodyProducerPool()
{
    static QThreadPool pool;
    static const bool sized = [] {
        pool.setMaxThreadCount(QThread::idealThreadCount());
        return true;
    }();
    Q_UNUSED(sized)
    return pool;
}

namespace {

// The bytes of a file part: the window it names, within the file.
qint64 windowOf(const MultipartPart &part, qint64 fileSize)
{
    const qint64 start = qBound<qint64>(0, part.fileOffset, fileSize);
    return part.fileLength < 0 ? fileSize - start : qMin(part.fileLength, fileSize - start);
}

} // namespace

void MultipartBodyWriter::create(ResponseData &response, const QList<MultipartPart> &parts)
{
    response.bodyWriter = std::make_unique<MultipartBodyWriter>(parts);
}

QByteArray MultipartBodyWriter::partHead(const MultipartPart &part)
{
    return "--" + part.boundary.toUtf8() + "\r\n" + serializeHeadersInUsualCase(part.headers) + "\r\n";
}

QByteArray MultipartBodyWriter::closingDelimiter(const QString &boundary)
{
    return "--" + boundary.toUtf8() + "--";
}

MultipartBodyWriter::MultipartBodyWriter(QList<MultipartPart> partList) : parts(std::move(partList))
{
    for (const MultipartPart &part : qAsConst(parts)) {
        // A line break would write header lines of its own into the answer:
        // the body's size stays unknown, so the answer is refused (500).
        QString name;
        if (holdsLineBreak(part.headers, &name)) {
            qCritical().noquote() << "multipart part header with a line break refused: " + name.left(64);
            totalSize = -1;
            return;
        }
        totalSize += partHead(part).size();
        fileSizes.append(-1);
        if (!part.data.isEmpty() || part.filePath.isEmpty()) {
            totalSize += part.data.size() + 2;
            continue;
        }
        if (part.fileSize < 0) {
            QFile probe(part.filePath);
            if (!probe.open(QIODevice::ReadOnly)) {
                qWarning().noquote() << "Server can't open the file for reading: " + part.filePath;
                continue;
            }
            fileSizes.last() = probe.size();
        } else {
            fileSizes.last() = part.fileSize;
        }
        totalSize += windowOf(part, fileSizes.last()) + 2;
    }
    if (!parts.isEmpty())
        totalSize += 2 + parts.last().boundary.toUtf8().size() + 2;
    else
        stage = Stage::Closing;
}

bool MultipartBodyWriter::sendsDirectly(QIODevice *device) const
{
    return SocketSender::directDescriptor(device) >= 0;
}

bool MultipartBodyWriter::writeBytes(SocketSender &sender, const QByteArray &bytes)
{
    if (sender.write(bytes.constData(), bytes.size()))
        return true;
    failed = true;
    return false;
}

void MultipartBodyWriter::writeFilePiece(SocketSender &sender, QIODevice *device)
{
    const SocketSender::FileResult result = sender.sendFile(file, fileLeft, piece);
    if (result == SocketSender::FileResult::Sent && fileLeft > 0)
        return;
    if (result == SocketSender::FileResult::ReadFailed)
        qWarning().noquote() << "Server can't read the file: " + file.fileName();
    if (result == SocketSender::FileResult::WriteFailed)
        qWarning().noquote() << "Server can't write to socket: " + device->errorString();
    file.close(); // end of file, or the rest of it skipped
    stage = Stage::Crlf;
    if (result != SocketSender::FileResult::Sent)
        breakOff();
}

bool MultipartBodyWriter::openPartFile(const MultipartPart &part)
{
    file.setFileName(part.filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qWarning().noquote() << "Server can't open the file for reading: " + part.filePath;
        return false;
    }
    // Another size is another file (gone and replaced, or cut short): its
    // bytes would not fit the lengths the answer announced.
    const qint64 announcedSize = fileSizes.value(index, -1);
    if (file.size() != announcedSize || !file.seek(part.fileOffset)) {
        qWarning().noquote() << "Server can't read the file: " + part.filePath;
        file.close();
        return false;
    }
    // The announced window, not one measured again: a file cut short since
    // the check then ends in a failed read, never in a shorter part.
    fileLeft = windowOf(part, announcedSize);
    return true;
}

void MultipartBodyWriter::breakOff()
{
    failed = true;
    index = parts.size();
    stage = Stage::Done;
}

bool MultipartBodyWriter::writeSome(QIODevice *device, qint64 budget)
{
    SocketSender sender(device, budget);
    const auto writeOrSkip = [&](const QByteArray &bytes) {
        if (writeBytes(sender, bytes))
            return true;
        qWarning().noquote() << "Server can't write to socket: " + device->errorString();
        skipRemainingParts();
        return false;
    };
    // After a socket failure the closing delimiter still goes out at once.
    while (stage != Stage::Done && (failed || !sender.full())) {
        const MultipartPart *part = index < parts.size() ? &parts.at(index) : nullptr;
        switch (stage) {
        case Stage::Head: {
            // The file first: a part that cannot be sent whole gets no head.
            if (part->data.isEmpty() && !part->filePath.isEmpty() && !openPartFile(*part)) {
                breakOff();
                break;
            }
            if (!writeOrSkip(partHead(*part))) {
                file.close();
                break;
            }
            stage = Stage::Body;
            break;
        }
        case Stage::Body:
            if (file.isOpen()) {
                writeFilePiece(sender, device);
                break;
            }
            // A part with neither bytes nor a file is an empty part.
            if (!part->data.isEmpty() && !writeOrSkip(part->data))
                break;
            stage = Stage::Crlf;
            break;
        case Stage::Crlf:
            if (!writeOrSkip("\r\n"))
                break;
            ++index;
            stage = index < parts.size() ? Stage::Head : Stage::Closing;
            break;
        case Stage::Closing:
            writeOrSkip(parts.isEmpty() ? QByteArray("--") : closingDelimiter(parts.last().boundary));
            stage = Stage::Done;
            break;
        case Stage::Done:
            break;
        }
    }
    return !failed;
}

std::unique_ptr<FilePartBody> FilePartBody::open(const QString &path, qint64 fileOffset, qint64 fileLength)
{
    std::unique_ptr<FilePartBody> body(new FilePartBody);
    body->file.setFileName(path);
    if (!body->file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return nullptr;
    MultipartPart window;
    window.fileOffset = fileOffset;
    window.fileLength = fileLength;
    body->length = windowOf(window, body->file.size());
    if (fileOffset > 0 && !body->file.seek(fileOffset))
        return nullptr;
    return body;
}

bool FilePartBody::read(QByteArray &piece, qint64 count)
{
    const int start = piece.size();
    const qint64 wanted = qMin(count, length - done);
    piece.resize(start + int(wanted));
    const qint64 got = file.read(piece.data() + start, wanted);
    piece.resize(start + int(qMax<qint64>(got, 0)));
    if (got <= 0 && wanted > 0) {
        qWarning().noquote() << "Server can't read the file: " + file.fileName();
        return false;
    }
    done += got;
    return true;
}

namespace {

// The producer of a streamed multipart body: one call makes a part's head
// with its first piece, or the next piece of the part under way.
class StreamedParts
{
public:
    StreamedParts(const QString &boundary, NextPart next) : boundary(boundary), next(std::move(next)) {}

    bool produce(QByteArray &piece, bool &finished)
    {
        if (!body) {
            MultipartPart part;
            const NextPartResult made = next(part, body);
            if (made == NextPartResult::Failed)
                return false;
            if (made == NextPartResult::Finished) {
                piece += MultipartBodyWriter::closingDelimiter(boundary);
                finished = true;
                return true;
            }
            piece += MultipartBodyWriter::partHead(part);
            if (!body) {
                piece += part.data + "\r\n";
                return true;
            }
        }
        if (!body->atEnd() && !body->read(piece, BodyPieceSize))
            return false;
        if (body->atEnd()) {
            piece += "\r\n";
            body.reset();
        }
        return true;
    }

private:
    QString boundary;
    NextPart next;
    std::unique_ptr<PartBody> body; // of the part under way
};

} // namespace

void createStreamedMultipart(ResponseData &response, const QString &boundary, NextPart next)
{
    auto parts = std::make_shared<StreamedParts>(boundary, std::move(next));
    BackgroundChunkedBodyWriter::create(
        response, [parts](QByteArray &piece, bool &finished) { return parts->produce(piece, finished); });
}

} // namespace Http
