#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

// Writes a ZIP archive front to back without seeking: each entry is
// deflated (level 1) as its bytes come and closed by a data descriptor; ZIP64
// records are used for entries that may pass 4 GiB and for archives whose
// offsets pass 4 GiB or whose entries pass 65,534. The bytes are appended to
// the output array, which the caller drains at will.
class ZipStreamWriter
{
public:
    explicit ZipStreamWriter(QByteArray *output);
    ~ZipStreamWriter();
    ZipStreamWriter(const ZipStreamWriter &) = delete;
    ZipStreamWriter &operator=(const ZipStreamWriter &) = delete;

    // expectedSize decides whether the entry gets 64-bit sizes; utf8Name
    // marks the name as UTF-8 (general purpose flag bit 11).
    bool beginEntry(const QByteArray &name, qint64 expectedSize, const QDateTime &modified, bool utf8Name = false);
    bool addData(const char *data, qint64 size);
    bool endEntry();
    // The central directory and its end records; the archive is complete.
    bool finish();

    qint64 bytesWritten() const { return offset; }

private:
    struct Entry
    {
        QByteArray name;
        quint32 crc = 0;
        quint64 compressedSize = 0;
        quint64 size = 0;
        quint64 localHeaderOffset = 0;
        quint16 dosTime = 0;
        quint16 dosDate = 0;
        quint16 flags = 0;
        bool zip64 = false;
    };
    bool deflateInto(const char *data, qint64 size, bool finishing);
    void put(const QByteArray &bytes);

    QByteArray *output;
    struct Deflater;
    std::unique_ptr<Deflater> deflater;
    QVector<Entry> entries;
    Entry current;
    bool inEntry = false;
    bool finished = false;
    quint64 offset = 0;
};

// The pieces of an archive of whole files, made on demand: each call reads
// the next piece of the current file and returns what the archive gained.
// Entries are named by the files' names without their folders.
class ZipFilesProducer
{
public:
    explicit ZipFilesProducer(QStringList paths);
    ~ZipFilesProducer();
    // Appends the next bytes of the archive to piece; finished after the last.
    // False when a file cannot be opened or read (logged).
    bool next(QByteArray &piece, bool &finished);

private:
    bool openNextFile();

    QStringList paths;
    int index = 0;
    QFile file;
    QByteArray pending;
    ZipStreamWriter writer;
    QByteArray buffer;
};

// Writes a new ZIP archive of the files (each joined to baseDirectory, given
// a trailing "/" when it has no separator at its end) at archivePath. False,
// with no archive left behind, when a file cannot be read or written.
bool createZipArchive(const QString &archivePath, const QStringList &files, QString baseDirectory);

// The files among paths that cannot be opened for reading.
QStringList unreadableFiles(const QStringList &paths);
