/*
 * Finds one element of a parsed data set and delivers its value as parts, either as bytes in
 * memory or as a window of the stored file. Encapsulated pixel data goes through FrameExtractor
 * and gives a part per frame. A native value gives a single part: large ones are first located in
 * the file, and only if that fails are they read into memory, up to a fixed limit. The remaining
 * functions name the media type that belongs to a transfer syntax.
 */
#include "dicomweb/PixelDataParts.h"

#include "dicom/objects/FrameExtractor.h"
#include "dicom/objects/StoredObjectFile.h"

#include <QFile>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>

namespace {

// A QByteArray holds at most 2 GiB less its header.
constexpr Uint32 kLargestValueInMemory = 0x7FFFFFFFu - 64;

// Values above this size are sent from the file when they can be.
constexpr Uint32 kLargestValueRead = 16u * 1024 * 1024;

// Compares count bytes of the file with the same stretch of the element's value. Little-endian
// order is asked for because the caller admits only little-endian files. A short read yields fewer
// bytes and so counts as a difference.
bool sameBytes(QFile &file, qint64 at, DcmElement &element, Uint32 valueOffset, Uint32 count, DcmFileCache &cache)
{
    QByteArray expected(int(count), '\0');
    if (element.getPartialValue(expected.data(), valueOffset, count, &cache, EBO_LittleEndian).bad())
        return false;
    return file.seek(at) && file.read(count) == expected;
}

// Where the value sits in the stored file: a value that ends the data set of
// a little-endian file (not deflated: its bytes are the file's) ends the
// file. Checked against the value's first and last bytes; -1 when unsure.
qint64 valueOffsetInFile(DcmDataset &dataset, DcmElement &element, const QString &filePath)
{
    const E_TransferSyntax syntax = dataset.getOriginalXfer();
    if (syntax != EXS_LittleEndianExplicit && syntax != EXS_LittleEndianImplicit)
        return -1;
    // The empty check comes first because card() - 1 would wrap around at zero. Comparing pointers
    // makes sure that the last element is this very one.
    if (dataset.card() == 0 || dataset.getElement(dataset.card() - 1) != &element)
        return -1;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const Uint32 length = element.getLength();
    // A value of 20,000,000 bytes in a file of 20,001,000 starts at offset 1,000. A file shorter
    // than the value gives a negative offset, and the next test rejects it.
    const qint64 offset = file.size() - qint64(length);
    if (length == 0 || offset <= 0)
        return -1;
    // With the sizes above, the 64-byte probes are compared at 1,000 and at 20,000,936. A value
    // shorter than 64 bytes is compared whole.
    const Uint32 probe = qMin<Uint32>(length, 64);
    DcmFileCache cache;
    if (!sameBytes(file, offset, element, 0, probe, cache)
        || !sameBytes(file, offset + length - probe, element, length - probe, probe, cache))
        return -1;
    return offset;
}

bool readWholeValue(DcmElement &element, QByteArray &bytes, QString &errorText)
{
    const Uint32 length = element.getLength();
    // The cast to int holds only because readBulkValue has turned away lengths above
    // kLargestValueInMemory; any new caller must check that first.
    bytes = QByteArray(int(length), '\0');
    if (length == 0)
        return true;
    DcmFileCache cache;
    const OFCondition result = element.getPartialValue(bytes.data(), 0, length, &cache, EBO_LittleEndian);
    if (result.bad()) {
        errorText = QString::fromLatin1(result.text());
        // The buffer may be partly filled, so it is emptied rather than handed on with the error.
        bytes.clear();
        return false;
    }
    return true;
}

} // namespace

ValueRead readBulkValue(const StoredObjectFile &file, const QString &filePath, const DcmTagKey &tag,
                        const QString &nativeType, QList<ValuePart> &parts, QString &errorText)
{
    DcmDataset &dataset = *file.fileFormat()->getDataset();
    DcmElement *element = nullptr;
    // OFFalse keeps the search at the top level, so an element of the same tag inside a sequence
    // is not taken.
    if (dataset.findAndGetElement(tag, element, OFFalse).bad() || !element)
        return ValueRead::Absent;
    // Native pixel data leaves this branch without returning and joins Encapsulated Document
    // below. A Pixel Data element that is not a DcmPixelData falls to the other test and is
    // NotBulk.
    if (tag == DCM_PixelData && dynamic_cast<DcmPixelData *>(element)) {
        FrameExtractor frames(dataset);
        if (frames.isEncapsulated()) {
            const QString type = withTransferSyntax(compressedFrameMediaType(frames.transferSyntaxUid()),
                                                    frames.transferSyntaxUid());
            // Frame numbers start at 1. A failure returns with the earlier frames still in parts,
            // so the caller must discard the list unless the result is Done.
            for (int number = 1; number <= frames.frameCount(); ++number) {
                ValuePart part { QByteArray(), type, QString(), 0, 0 };
                if (!frames.storedFrame(number, part.data)) {
                    errorText = frames.errorText();
                    return ValueRead::Unreadable;
                }
                parts.append(part);
            }
            return ValueRead::Done;
        }
    } else if (tag != DCM_EncapsulatedDocument) {
        return ValueRead::NotBulk;
    }
    ValuePart part { QByteArray(), nativeType, QString(), 0, 0 };
    // Exactly 16 MiB (16,777,216 bytes) is still read directly. When no window is found, the value
    // goes on to the memory limit below, so a 100 MiB value is then read whole.
    if (element->getLength() > kLargestValueRead) {
        const qint64 offset = valueOffsetInFile(dataset, *element, filePath);
        if (offset > 0) {
            part.filePath = filePath;
            part.fileOffset = offset;
            part.fileLength = element->getLength();
            parts.append(part);
            return ValueRead::Done;
        }
    }
    // Checked after the window, because a window holds no bytes and its offset and length are
    // 64-bit: a 3 GiB value can still be sent from the file, but not from memory.
    if (element->getLength() > kLargestValueInMemory) {
        errorText = QStringLiteral("value of %1 bytes too large").arg(element->getLength());
        return ValueRead::TooLarge;
    }
    if (!readWholeValue(*element, part.data, errorText))
        return ValueRead::Unreadable;
    parts.append(part);
    return ValueRead::Done;
}

QString compressedFrameMediaType(const QString &transferSyntaxUid)
{
    static const QList<QPair<QStringList, QString>> types {
        { { "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70" },
          "image/jpeg" },
        { { "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81" }, "image/jls" },
        { { "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91" }, "image/jp2" },
        { { "1.2.840.10008.1.2.4.92", "1.2.840.10008.1.2.4.93" }, "image/jpx" },
        { { "1.2.840.10008.1.2.5" }, "image/dicom-rle" },
        { { "1.2.840.10008.1.2.4.100", "1.2.840.10008.1.2.4.101" }, "video/mpeg" },
        { { "1.2.840.10008.1.2.4.102", "1.2.840.10008.1.2.4.103", "1.2.840.10008.1.2.4.104",
            "1.2.840.10008.1.2.4.105", "1.2.840.10008.1.2.4.106" },
          "video/mp4" },
    };
    // A syntax in none of the rows gives an empty string, which withTransferSyntax turns into
    // application/octet-stream, so frames of an unlisted syntax still go out with their UID.
    for (const auto &row : types) {
        if (row.first.contains(transferSyntaxUid))
            return row.second;
    }
    return QString();
}

QString withTransferSyntax(const QString &mediaType, const QString &transferSyntaxUid)
{
    const QString type = mediaType.isEmpty() ? QStringLiteral("application/octet-stream") : mediaType;
    return type + QStringLiteral("; transfer-syntax=") + transferSyntaxUid;
}
