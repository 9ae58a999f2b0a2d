// WADO-RS metadata of a study, a series or one instance.
#include "dicomweb/StudiesRequestProcessor.h"

#include "dicom/objects/DatasetUtf8.h"
#include "dicom/objects/QueryResultWriters.h"
#include "dicom/objects/StoredObjectFile.h"
#include "dicomweb/DicomWebWriters.h"
#include "dicomweb/QidoParameters.h"
#include "dicomweb/RetrieveSteps.h"
#include "http/BodyWriter.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <sstream>

namespace {

const QString kJson = QStringLiteral("application/dicom+json");
const QString kXml = QStringLiteral("application/dicom+xml");

const QStringList &offeredTypes()
{
    static const QStringList types { kJson, kXml };
    return types;
}

// The object's JSON: bulk values as links the client can follow.
QByteArray objectJson(DcmFileFormat &file, const QString &baseUrl)
{
    const auto link = [&baseUrl](const QString &study, const QString &series, const QString &instance,
                                 const DcmTagKey &tag) { return buildBulkDataUri(baseUrl, study, series, instance, tag); };
    BulkDataJsonUri format(*file.getDataset(), link);
    std::ostringstream stream;
    // The data set alone: the file meta information (group 0002) is no part of the metadata.
    file.getDataset()->writeJsonExt(stream, format, OFTrue, OFTrue);
    const std::string text = stream.str();
    // The writer ends the object with a line break; the array adds its own.
    return QByteArray(text.data(), int(text.size())).trimmed();
}

// The object's XML without its bulk values.
QByteArray objectXml(DcmDataset &dataset)
{
    dataset.findAndDeleteElement(DCM_PixelData);
    dataset.findAndDeleteElement(DCM_EncapsulatedDocument);
    QByteArray xml;
    datasetToXml(dataset, xml);
    return xml;
}

Http::ResponseData retrieveMetadata(const Http::Request &request, const Http::PathParameters &parameters)
{
    const RetrieveSteps steps(request, parameters, offeredTypes());
    if (steps.status() != 200)
        return emptyAnswer(steps.status());
    const bool xml = steps.mediaType().text() == kXml;
    const QString baseUrl = requestBaseUrl(request);
    const QString boundary = makeMultipartBoundary();

    int status = 200;
    int written = 0;
    QByteArray json = QByteArrayLiteral("[\n");
    QList<Http::MultipartPart> parts;
    for (const std::shared_ptr<DicomObject> &object : steps.objects()) {
        // Values over 4096 bytes stay on disk: the bulk values are never read.
        StoredObjectFile file;
        if (!readStoredObject(*object, file)) {
            status = 206;
            continue;
        }
        DcmFileFormat &format = *file.fileFormat();
        convertDatasetToUtf8(*format.getDataset());
        if (xml) {
            Http::MultipartPart part;
            part.boundary = boundary;
            Http::addHeader(part.headers, QStringLiteral("content-type"), kXml);
            part.data = objectXml(*format.getDataset());
            parts.append(std::move(part));
        } else {
            if (written > 0)
                json += ",\n";
            json += objectJson(format, baseUrl);
        }
        ++written;
    }
    // Nothing readable is nothing found, as for the other retrieve resources.
    if (written == 0)
        return emptyAnswer(404);

    if (xml)
        return multipartAnswer(status, kXml, boundary, parts);
    json += "\n]";
    Http::ResponseData response(status);
    Http::addHeader(response.headers, QStringLiteral("content-type"), kJson);
    Http::ByteArrayBodyWriter::create(response, json);
    return response;
}

} // namespace

namespace StudiesRequestProcessor {

Http::ResponseData getStudyMetadata(const Http::Request &request, const Http::PathParameters &parameters)
{
    return retrieveMetadata(request, parameters);
}

Http::ResponseData getSeriesMetadata(const Http::Request &request, const Http::PathParameters &parameters)
{
    return retrieveMetadata(request, parameters);
}

Http::ResponseData getInstanceMetadata(const Http::Request &request, const Http::PathParameters &parameters)
{
    return retrieveMetadata(request, parameters);
}

} // namespace StudiesRequestProcessor
