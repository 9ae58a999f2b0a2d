#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

class DcmDataset;
class StoredObjectFile;

// One piece of bulk data of an answer and the media type it goes out as:
// its bytes, or (a large value) a window of the stored file sent from disk.
struct ValuePart
{
    QByteArray data;
    QString contentType;
    QString filePath; // set: the value is fileLength bytes of it from fileOffset
    qint64 fileOffset = 0;
    qint64 fileLength = 0;
};

enum class ValueRead {
    Done,
    Absent, // the data set lacks the element
    NotBulk, // present, but neither Pixel Data nor an Encapsulated Document
    Unreadable, // the value could not be read from the file
    TooLarge, // the value is over what one part can hold in memory
};

// The value of a top-level element of a stored file, read from disk alone:
// Pixel Data held natively, or an Encapsulated Document, as one part typed
// nativeType; encapsulated Pixel Data as one part per frame (its fragments
// joined) typed by the stored syntax, "image/jpeg; transfer-syntax=<UID>"
// and the like.
//
// A native value over 16 MiB is not read: when it ends the file (the last
// element of a little-endian data set, the usual place of Pixel Data) its part
// names the window of the stored file at filePath; otherwise a value over
// what memory may hold at once (2 GiB) is TooLarge.
ValueRead readBulkValue(const StoredObjectFile &file, const QString &filePath, const DcmTagKey &tag,
                        const QString &nativeType, QList<ValuePart> &parts, QString &errorText);

// The media type of frames compressed in the transfer syntax ("image/jpeg",
// "image/jls", "image/jp2", "image/jpx", "image/dicom-rle", "video/mpeg",
// "video/mp4"); empty for a native syntax or one without a media type.
QString compressedFrameMediaType(const QString &transferSyntaxUid);
// The type with its transfer-syntax parameter: "<type>; transfer-syntax=<UID>".
QString withTransferSyntax(const QString &mediaType, const QString &transferSyntaxUid);
