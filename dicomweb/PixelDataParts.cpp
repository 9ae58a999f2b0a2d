#include "dicomweb/PixelDataParts.h"

#include "dicom/objects/FrameExtractor.h"
#include "dicom/objects/StoredObjectFile.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>

namespace {

bool readWholeValue(DcmElement &element, QByteArray &bytes, QString &errorText)
{
    const Uint32 length = element.getLength();
    bytes = QByteArray(int(length), '\0');
    if (length == 0)
        return true;
    DcmFileCache cache;
    const OFCondition result = element.getPartialValue(bytes.data(), 0, length, &cache, EBO_LittleEndian);
    if (result.bad()) {
        errorText = QString::fromLatin1(result.text());
        bytes.clear();
        return false;
    }
    return true;
}

} // namespace

ValueRead readBulkValue(const StoredObjectFile &file, const DcmTagKey &tag, const QString &nativeType,
                        QList<ValuePart> &parts, QString &errorText)
{
    DcmDataset &dataset = *file.fileFormat()->getDataset();
    DcmElement *element = nullptr;
    if (dataset.findAndGetElement(tag, element, OFFalse).bad() || !element)
        return ValueRead::Absent;
    if (tag == DCM_PixelData && dynamic_cast<DcmPixelData *>(element)) {
        FrameExtractor frames(dataset);
        if (frames.isEncapsulated()) {
            const QString type = withTransferSyntax(compressedFrameMediaType(frames.transferSyntaxUid()),
                                                    frames.transferSyntaxUid());
            for (int number = 1; number <= frames.frameCount(); ++number) {
                ValuePart part { QByteArray(), type };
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
    ValuePart part { QByteArray(), nativeType };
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
