#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QSharedPointer>
#include <QString>

#include <memory>
#include <vector>

class DcmElement;
class DcmFileCache;
class DcmFileFormat;

// One stored DICOM file parsed with its large values (over 4096 bytes) left
// on disk: they are read later from the file, which stays open as long as
// this object or a payload taken from it lives. Used by one thread at a time.
class StoredObjectFile
{
public:
    StoredObjectFile();
    ~StoredObjectFile();

    // Opens the file read-only; false with the device's error text.
    bool open(const QString &path, QString *errorText);
    // Parses the file; false with the toolkit's condition text when it could
    // not be read completely (what was read stays available).
    bool load(QString *conditionText);

    // The whole file (meta header and data set) as the toolkit's own XML.
    bool writeXml(QByteArray *xml, QString *conditionText) const;
    // The whole stored value of Specific Character Set; empty when absent.
    QString specificCharacterSet() const;

    std::shared_ptr<DcmFileFormat> fileFormat() const { return format; }

private:
    QSharedPointer<QIODevice> device;
    std::shared_ptr<DcmFileFormat> format;
};

// The bytes a stored object encapsulates (a document, or the fragments of an
// encapsulated video joined in order) as one stream of size() bytes, read by
// windows straight from the file.
class EncapsulatedPayload
{
public:
    enum class Failure { None, MissingElement, NoPixelSequence, NoFragment, Empty };

    // Encapsulated Document (0042,0011) of the data set itself.
    static EncapsulatedPayload document(const StoredObjectFile &file, Failure *failure, QString *conditionText);
    // Every fragment of the encapsulated Pixel Data after the offset table.
    static EncapsulatedPayload videoFragments(const StoredObjectFile &file, Failure *failure, QString *conditionText);

    EncapsulatedPayload();
    ~EncapsulatedPayload();
    EncapsulatedPayload(EncapsulatedPayload &&) noexcept;
    EncapsulatedPayload &operator=(EncapsulatedPayload &&) noexcept;

    qint64 size() const { return total; }
    // Copies count bytes from offset into target; false with the condition text.
    bool read(qint64 offset, qint64 count, char *target, QString *conditionText);

private:
    struct Part
    {
        DcmElement *element;
        qint64 length;
    };
    std::shared_ptr<DcmFileFormat> format; // owns the elements of parts
    std::vector<Part> parts;
    qint64 total = 0;
    std::unique_ptr<DcmFileCache> cache; // keeps the file stream between reads
};
