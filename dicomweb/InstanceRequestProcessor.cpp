/*
 * Turns a bulk-data request for stored objects into one multipart answer, with three entry points
 * that differ only in the Resource they hand to a shared routine. That routine first lets
 * RetrieveSteps settle the status, media type and objects, then reads one element from each
 * object's file through readBulkValue. The values become parts that share one boundary. An object
 * that cannot be read is left out and lowers the status to 206, while some failures end the whole
 * answer at once. If no part is left, the answer is 404 whatever the status had become.
 */
#include "dicomweb/InstanceRequestProcessor.h"

#include "core/Logger.h"
#include "dicom/objects/StoredObjectFile.h"
#include "dicomweb/PixelDataParts.h"
#include "dicomweb/RetrieveSteps.h"
#include "http/BodyWriter.h"

#include <QRegularExpression>

#include <dcmtk/dcmdata/dcdeftag.h>

namespace {

const QString kOctetStream = QStringLiteral("application/octet-stream");

// Decides the offered types, whether the tag comes from the path, how parts are labelled, and
// whether a missing element ends the answer.
enum class Resource { Bulkdata, BulkTag, Pixeldata };

const QStringList &offeredTypes(Resource resource)
{
    static const QStringList octetStream { kOctetStream };
    static const QStringList pictures { QStringLiteral("image/jpeg"), QStringLiteral("image/gif"),
                                        QStringLiteral("image/png"), kOctetStream };
    return resource == Resource::Pixeldata ? pictures : octetStream;
}

// Eight hexadecimal digits, else false.
bool parseTag(const QString &text, DcmTagKey &tag)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{8}$"));
    if (!hex.match(text).hasMatch())
        return false;
    // The match has already ensured hexadecimal digits, so the conversions need no check, and four
    // digits fit 16 bits: "7FE00010" gives group 0x7FE0 and element 0x0010.
    tag = DcmTagKey(Uint16(text.left(4).toUInt(nullptr, 16)), Uint16(text.mid(4).toUInt(nullptr, 16)));
    return true;
}

// Only BulkTag writes the tag and the reason; the other two resources log a fixed text. The
// numbers are hexadecimal without leading zeros, so Pixel Data shows as "(7fe0; 10)".
void logMissing(Resource resource, const DcmTagKey &tag, const char *reason)
{
    LogRecord record(LogLevel::Warn, LogCategory::Wado);
    switch (resource) {
    case Resource::Bulkdata:
        record << "InstanceRequestProcessor::getInstancesBulkdata: PixelData is not found";
        break;
    case Resource::Pixeldata:
        record << "InstanceRequestProcessor::getInstancesPixeldata: PixelData is not found";
        break;
    case Resource::BulkTag:
        record << "InstanceRequestProcessor (getInstancesBulkdataURI): DICOM tag "
               << QStringLiteral("(%1; %2)").arg(tag.getGroup(), 0, 16).arg(tag.getElement(), 0, 16) << reason;
        break;
    }
}

Http::ResponseData retrieveBulk(const Http::Request &request, const Http::PathParameters &parameters,
                                Resource resource)
{
    const RetrieveSteps steps(request, parameters, offeredTypes(resource), kOctetStream);
    if (steps.status() != 200)
        return emptyAnswer(steps.status());
    const QString negotiated = steps.mediaType().text();
    DcmTagKey tag = DCM_PixelData;
    // The short-circuit keeps DCM_PixelData for the other two resources, whose parameters are not
    // asked for a tag. Text that is no tag is answered like an element that does not exist.
    if (resource == Resource::BulkTag && !parseTag(parameters.value(QStringLiteral("tag")), tag))
        return emptyAnswer(404);

    const QString boundary = makeMultipartBoundary();
    QList<Http::MultipartPart> parts;
    QString firstType;
    int status = 200;
    for (const std::shared_ptr<DicomObject> &object : steps.objects()) {
        StoredObjectFile file;
        QString error;
        if (!readStoredObject(*object, file)) {
            status = 206;
            continue;
        }
        // Fresh for each object: when a later frame proves unreadable, the frames already read for
        // that object are dropped with this list, so no object is sent in part.
        QList<ValuePart> values;
        switch (readBulkValue(file, object->filePath(), tag, kOctetStream, values, error)) {
        case ValueRead::Absent:
            logMissing(resource, tag, " is not found");
            // The bulk resources give up the whole answer here, even when earlier objects already
            // gave parts; Pixeldata only skips this object.
            if (resource != Resource::Pixeldata)
                return emptyAnswer(404);
            status = 206;
            continue;
        case ValueRead::NotBulk:
            logMissing(resource, tag, " is not pixeldata type");
            return emptyAnswer(400);
        case ValueRead::TooLarge:
            LogRecord(LogLevel::Warn, LogCategory::Wado)
                << "InstanceRequestProcessor: value of " << object->sopInstanceUid << " not sent: " << error;
            return emptyAnswer(413);
        case ValueRead::Unreadable:
            LogRecord(LogLevel::Warn, LogCategory::Wado)
                << "InstanceRequestProcessor: value of " << object->sopInstanceUid << " not read: " << error;
            status = 206;
            continue;
        case ValueRead::Done:
            break;
        }
        for (const ValuePart &value : values) {
            // A value sent from disk has empty data too, so both fields must be empty to count as
            // no value. An empty element asked for by tag thus gives no part, and 404 if nothing
            // else was found.
            if (value.data.isEmpty() && value.filePath.isEmpty() && resource != Resource::Bulkdata)
                continue;
            Http::MultipartPart part;
            part.boundary = boundary;
            const QString type = resource == Resource::Pixeldata ? negotiated : value.contentType;
            Http::addHeader(part.headers, QStringLiteral("content-type"), type);
            // The first part names the type of the whole answer, without parameters: "image/jpeg;
            // transfer-syntax=1.2.840.10008.1.2.4.50" becomes "image/jpeg".
            if (firstType.isEmpty())
                firstType = type.section(QLatin1Char(';'), 0, 0).trimmed();
            part.data = value.data;
            part.filePath = value.filePath;
            part.fileOffset = value.fileOffset;
            part.fileLength = value.fileLength;
            // The value ends the file: another size is another file.
            if (!value.filePath.isEmpty())
                part.fileSize = value.fileOffset + value.fileLength;
            parts.append(std::move(part));
        }
    }
    if (parts.isEmpty())
        return emptyAnswer(404);

    // Compressed frames make the answer of their own type.
    return multipartAnswer(status, firstType, boundary, parts);
}

} // namespace

namespace InstanceRequestProcessor {

Http::ResponseData getInstancesBulkdata(const Http::Request &request, const Http::PathParameters &parameters)
{
    return retrieveBulk(request, parameters, Resource::Bulkdata);
}

Http::ResponseData getInstancesBulkdataURI(const Http::Request &request, const Http::PathParameters &parameters)
{
    return retrieveBulk(request, parameters, Resource::BulkTag);
}

Http::ResponseData getInstancesPixeldata(const Http::Request &request, const Http::PathParameters &parameters)
{
    return retrieveBulk(request, parameters, Resource::Pixeldata);
}

} // namespace InstanceRequestProcessor
