/*
 * Builds ZIP archives as a stream of bytes, so that large files can be packed without holding the
 * archive in memory or seeking back in it. createZipArchive asks a ZipFilesProducer for pieces and
 * writes them to disk; the producer reads its files in turn and feeds a ZipStreamWriter, whose
 * output lands in the producer's pending array. The writer needs the order beginEntry, addData as
 * often as wanted, endEntry, and at last finish. Its running offset and its list of closed entries
 * are what the central directory is made from.
 */
#include "rest/ZipArchive.h"

#include "core/Logger.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <zlib.h>

namespace {

constexpr quint32 kMax32 = 0xFFFFFFFFu;
constexpr quint16 kMax16 = 0xFFFFu;
// Deflate can grow incompressible data a little: entries this close to the
// 32-bit limit get 64-bit sizes too.
constexpr qint64 kZip64EntryThreshold = qint64(kMax32) - 64 * 1024 * 1024;
// Tells readers that the CRC and sizes stand after the data, since they are unknown when the local
// header goes out.
constexpr quint16 kDataDescriptorFlag = 0x0008;
constexpr quint16 kUtf8NameFlag = 0x0800;
constexpr quint16 kDeflated = 8;
constexpr int kReadPiece = 1024 * 1024;

// Appends integers low byte first whatever the host's byte order: u16(0x1234) adds 34 12, and the
// wider calls write their low half first. It keeps a reference, so the array must outlive it.
class LittleEndian
{
public:
    explicit LittleEndian(QByteArray &bytes) : bytes(bytes) {}
    LittleEndian &u16(quint16 value)
    {
        bytes.append(char(value & 0xFF)).append(char(value >> 8));
        return *this;
    }
    LittleEndian &u32(quint32 value) { return u16(quint16(value & 0xFFFF)).u16(quint16(value >> 16)); }
    LittleEndian &u64(quint64 value) { return u32(quint32(value & kMax32)).u32(quint32(value >> 32)); }

private:
    QByteArray &bytes;
};

// The limit itself counts as too large, because 0xFFFFFFFF in a ZIP field means that the real
// value is in a ZIP64 record.
quint32 clamp32(quint64 value) { return value >= kMax32 ? kMax32 : quint32(value); }

} // namespace

// Keeps zlib's types out of the header. The zeroed stream makes zlib use its own allocator, and
// ready records whether there is a state for deflateEnd to free.
struct ZipStreamWriter::Deflater
{
    z_stream stream{};
    bool ready = false;
};

ZipStreamWriter::ZipStreamWriter(QByteArray *output) : output(output), deflater(new Deflater)
{
    // Negative window bits give a raw deflate stream without zlib's header and checksum, as ZIP
    // entries need. A failure here shows up later, when beginEntry returns false.
    deflater->ready = deflateInit2(&deflater->stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

ZipStreamWriter::~ZipStreamWriter()
{
    if (deflater->ready)
        deflateEnd(&deflater->stream);
}

// Archive bytes must pass through here to be counted. The output array may have been emptied by
// the caller, so its size cannot serve as a position in the archive; offset can.
void ZipStreamWriter::put(const QByteArray &bytes)
{
    output->append(bytes);
    offset += quint64(bytes.size());
}

bool ZipStreamWriter::beginEntry(const QByteArray &name, qint64 expectedSize, const QDateTime &modified, bool utf8Name)
{
    if (!deflater->ready || inEntry || finished || name.size() > kMax16)
        return false;
    current = Entry();
    current.name = name;
    current.localHeaderOffset = offset;
    // Chosen before any data is seen, since the header cannot be changed later. The threshold is
    // 4,227,858,431 bytes, 64 MiB below the limit.
    current.zip64 = expectedSize >= kZip64EntryThreshold;
    current.flags = quint16(kDataDescriptorFlag | (utf8Name ? kUtf8NameFlag : 0));
    const QDate date = modified.date();
    const QTime time = modified.time();
    // DOS fields: 13:45:31 becomes 13, 45 and 15 packed into 0x6DAF, as seconds are kept in steps
    // of two. Years count from 1980, and earlier ones are raised to it.
    current.dosTime = quint16((time.hour() << 11) | (time.minute() << 5) | (time.second() / 2));
    current.dosDate = quint16(((qMax(date.year(), 1980) - 1980) << 9) | (date.month() << 5) | date.day());

    QByteArray header;
    LittleEndian(header)
        .u32(0x04034b50)
        .u16(current.zip64 ? 45 : 20)
        .u16(current.flags)
        .u16(kDeflated)
        .u16(current.dosTime)
        .u16(current.dosDate)
        .u32(0) // CRC and sizes follow in the data descriptor
        .u32(current.zip64 ? kMax32 : 0)
        .u32(current.zip64 ? kMax32 : 0)
        .u16(quint16(name.size()))
        .u16(current.zip64 ? 20 : 0);
    header += name;
    // Tag, length and two 64-bit sizes make up the 20 bytes announced in the header. The sizes
    // stay zero because the descriptor brings them.
    if (current.zip64)
        LittleEndian(header).u16(0x0001).u16(16).u64(0).u64(0);
    put(header);
    inEntry = true;
    return true;
}

bool ZipStreamWriter::deflateInto(const char *data, qint64 size, bool finishing)
{
    z_stream &stream = deflater->stream;
    char chunk[64 * 1024];
    qint64 left = size;
    const char *next = data;
    // Runs once even for size 0: endEntry passes no input but still needs the last bytes of the
    // stream.
    do {
        // avail_in is an unsigned int, so larger input is handed over in steps of at most 1 GiB.
        const uInt take = uInt(qMin<qint64>(left, 1 << 30));
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(next));
        stream.avail_in = take;
        const bool lastInput = finishing && left == take;
        int result = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef *>(chunk);
            stream.avail_out = sizeof chunk;
            // Z_FINISH has to be repeated with fresh output space until Z_STREAM_END. Before that,
            // the loop may stop once the input is used up, and what zlib still holds comes out in
            // a later call.
            result = deflate(&stream, lastInput ? Z_FINISH : Z_NO_FLUSH);
            if (result == Z_STREAM_ERROR)
                return false;
            const qint64 produced = qint64(sizeof chunk) - stream.avail_out;
            current.compressedSize += quint64(produced);
            put(QByteArray(chunk, int(produced)));
        } while (stream.avail_in > 0 || (lastInput && result != Z_STREAM_END));
        next += take;
        left -= take;
    } while (left > 0);
    return true;
}

bool ZipStreamWriter::addData(const char *data, qint64 size)
{
    if (!inEntry)
        return false;
    // An empty read is no error: a zero-byte file still gets its entry.
    if (size <= 0)
        return true;
    current.crc = quint32(crc32_z(current.crc, reinterpret_cast<const Bytef *>(data), size_t(size)));
    current.size += quint64(size);
    return deflateInto(data, size, false);
}

bool ZipStreamWriter::endEntry()
{
    if (!inEntry || !deflateInto("", 0, true))
        return false;
    // Readies the same zlib state for the next entry without a new allocation; a finished stream
    // would take no more input.
    deflateReset(&deflater->stream);
    inEntry = false;
    // An entry announced with 32-bit sizes cannot carry larger ones.
    if (!current.zip64 && (current.size >= kMax32 || current.compressedSize >= kMax32))
        return false;
    QByteArray descriptor;
    LittleEndian out(descriptor);
    out.u32(0x08074b50).u32(current.crc);
    if (current.zip64)
        out.u64(current.compressedSize).u64(current.size);
    else
        out.u32(quint32(current.compressedSize)).u32(quint32(current.size));
    put(descriptor);
    // An entry refused above is not listed, but its header and data are already in the output, so
    // the caller must give up the archive.
    entries.append(current);
    return true;
}

bool ZipStreamWriter::finish()
{
    if (inEntry || finished)
        return false;
    const quint64 directoryOffset = offset;
    for (const Entry &entry : qAsConst(entries)) {
        // Takes the values that do not fit their 32-bit fields, in this fixed order. A 1 MiB entry
        // at offset 5,000,000,000 gets 12 bytes, 4 of head and 8 of offset, while clamp32 puts
        // 0xFFFFFFFF in the usual offset field.
        QByteArray extra;
        LittleEndian wide(extra);
        if (entry.size >= kMax32)
            wide.u64(entry.size);
        if (entry.compressedSize >= kMax32)
            wide.u64(entry.compressedSize);
        if (entry.localHeaderOffset >= kMax32)
            wide.u64(entry.localHeaderOffset);
        if (!extra.isEmpty()) {
            QByteArray head;
            LittleEndian(head).u16(0x0001).u16(quint16(extra.size()));
            extra.prepend(head);
        }
        const bool needs45 = entry.zip64 || !extra.isEmpty();
        QByteArray header;
        LittleEndian(header)
            .u32(0x02014b50)
            .u16(45)
            .u16(needs45 ? 45 : 20)
            .u16(entry.flags)
            .u16(kDeflated)
            .u16(entry.dosTime)
            .u16(entry.dosDate)
            .u32(entry.crc)
            .u32(clamp32(entry.compressedSize))
            .u32(clamp32(entry.size))
            .u16(quint16(entry.name.size()))
            .u16(quint16(extra.size()))
            .u16(0) // comment
            .u16(0) // disk
            .u16(0) // internal attributes
            .u32(0) // external attributes
            .u32(clamp32(entry.localHeaderOffset));
        put(header + entry.name + extra);
    }
    // Must be taken before the end records move offset on.
    const quint64 directorySize = offset - directoryOffset;
    const quint64 count = quint64(entries.size());
    QByteArray end;
    LittleEndian out(end);
    if (count >= kMax16 || directorySize >= kMax32 || directoryOffset >= kMax32) {
        const quint64 recordOffset = offset;
        // 44 is the length of what follows that field: 2+2+4+4 bytes and four 64-bit numbers. The
        // locator after it leads readers back to recordOffset.
        out.u32(0x06064b50).u64(44).u16(45).u16(45).u32(0).u32(0);
        out.u64(count).u64(count).u64(directorySize).u64(directoryOffset);
        out.u32(0x07064b50).u32(0).u64(recordOffset).u32(1);
    }
    const quint16 shortCount = count >= kMax16 ? kMax16 : quint16(count);
    out.u32(0x06054b50).u16(0).u16(0).u16(shortCount).u16(shortCount);
    out.u32(clamp32(directorySize)).u32(clamp32(directoryOffset)).u16(0);
    put(end);
    finished = true;
    return true;
}

// The writer keeps a pointer to pending, so the two must live and stay together.
ZipFilesProducer::ZipFilesProducer(QStringList paths) : paths(std::move(paths)), writer(&pending)
{
    buffer.resize(kReadPiece);
}

ZipFilesProducer::~ZipFilesProducer() = default;

bool ZipFilesProducer::openNextFile()
{
    file.setFileName(paths.at(index));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        LogRecord(LogLevel::Warn, LogCategory::Http)
            << "Can not open file " + file.fileName() + " error: " + file.errorString();
        return false;
    }
    // The entry carries the time at which it is added, not the file's own time.
    return writer.beginEntry(QFileInfo(file.fileName()).fileName().toLocal8Bit(), file.size(),
                             QDateTime::currentDateTime());
}

// An open file means that an entry is under way. A single file of 2.5 MiB takes four calls: three
// reads, the first of which also opens it, then one for the directory. A piece may be empty before
// the end, as zlib can hold output back, so callers must go by finished, which is set to true here
// but not reset to false.
bool ZipFilesProducer::next(QByteArray &piece, bool &finished)
{
    if (!file.isOpen()) {
        if (index >= paths.size()) {
            if (!writer.finish())
                return false;
            finished = true;
        } else if (!openNextFile()) {
            return false;
        }
    }
    if (file.isOpen()) {
        const qint64 read = file.read(buffer.data(), buffer.size());
        if (read < 0) {
            LogRecord(LogLevel::Warn, LogCategory::Http)
                << "Can not read file " + file.fileName() + " error: " + file.errorString();
            return false;
        }
        if (!writer.addData(buffer.constData(), read))
            return false;
        // Asking atEnd closes the entry together with its last bytes and spares a further empty
        // read.
        if (read == 0 || file.atEnd()) {
            file.close();
            ++index;
            if (!writer.endEntry()) {
                LogRecord(LogLevel::Warn, LogCategory::Http)
                    << "Can not add file " + file.fileName() + " to the archive";
                return false;
            }
        }
    }
    piece += pending;
    pending.clear();
    return true;
}

bool createZipArchive(const QString &archivePath, const QStringList &files, QString baseDirectory)
{
    QFile archive(archivePath);
    if (!archive.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        LogRecord(LogLevel::Warn, LogCategory::Http) << "Can not create archive file " + archivePath;
        return false;
    }
    LogRecord(LogLevel::Debug, LogCategory::Http)
        << "Start creating the archive " + archivePath + " (files count: " + QString::number(files.size()) + ")";
    QElapsedTimer timer;
    timer.start();
    if (!baseDirectory.isEmpty() && !baseDirectory.endsWith(QLatin1Char('/'))
        && !baseDirectory.endsWith(QLatin1Char('\\')))
        baseDirectory += QLatin1Char('/');
    QStringList paths;
    for (const QString &file : files)
        paths.append(baseDirectory + file);
    ZipFilesProducer producer(paths);
    bool finished = false;
    bool ok = true;
    while (ok && !finished) {
        QByteArray piece;
        // A short write counts as a failure, for instance on a full disk.
        ok = producer.next(piece, finished) && archive.write(piece) == piece.size();
    }
    // flush stands first so that it runs even after a failure; buffered bytes may meet a write
    // error only here.
    ok = archive.flush() && ok;
    archive.close();
    if (!ok) {
        archive.remove();
        return false;
    }
    LogRecord(LogLevel::Trace, LogCategory::Http)
        << "The archive " + archivePath + " created at " + QString::number(timer.elapsed()) + " msec";
    return true;
}

// Tries to open each path and closes it again at once, so the answer holds for that moment. Order
// and duplicates are kept.
QStringList unreadableFiles(const QStringList &paths)
{
    QStringList unreadable;
    for (const QString &path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            unreadable.append(path);
    }
    return unreadable;
}
