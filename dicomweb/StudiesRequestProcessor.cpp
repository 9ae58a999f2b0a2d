#include "dicomweb/StudiesRequestProcessor.h"

#include "core/Logger.h"
#include "dicom/objects/DcmQIODeviceOutputStream.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "dicomweb/RetrieveSteps.h"
#include "http/BodyWriter.h"

#include <QBuffer>
#include <QFileInfo>
#include <QSharedPointer>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

namespace {

const char *const kLogPrefix = " StudiesRequestProcessor::getStudy: ";

const QStringList &offeredTypes()
{
    static const QStringList types { QStringLiteral("application/dicom"), QStringLiteral("application/octet-stream") };
    return types;
}

const QString kExplicitLittleEndian = QStringLiteral("1.2.840.10008.1.2.1");

// Syntaxes that never go over the web: their objects go out in Explicit VR
// Little Endian.
bool isImplicitOrBigEndian(const QString &uid)
{
    return uid == QLatin1String("1.2.840.10008.1.2") || uid == QLatin1String("1.2.840.10008.1.2.2");
}

// The syntax the object goes out in: empty keeps the stored file. With no
// syntax asked (or "*") objects go as stored, uncompressed ones in Implicit
// VR Little Endian or Big Endian as Explicit VR Little Endian; an asked
// syntax the web does not carry or the server cannot write gives Explicit VR
// Little Endian.
QString targetTransferSyntax(const MediaType &type, const QString &storedSyntax)
{
    const QString asked = type.parameters.value(QStringLiteral("transfer-syntax"));
    if (asked.isEmpty() || asked == QLatin1String("*"))
        return isImplicitOrBigEndian(storedSyntax) ? kExplicitLittleEndian : QString();
    if (TransferSyntaxes::supportedTransferSyntaxes().contains(asked) && !isImplicitOrBigEndian(asked))
        return asked;
    return kExplicitLittleEndian;
}

Http::MultipartPart partFor(const DicomObject &object, const QString &boundary)
{
    Http::MultipartPart part;
    part.boundary = boundary;
    Http::addHeader(part.headers, QStringLiteral("content-type"), QStringLiteral("application/dicom"));
    Http::addHeader(part.headers, QStringLiteral("content-disposition"),
              QStringLiteral("form-data; name=\"%1\"; filename=\"%1\"").arg(object.sopInstanceUid));
    return part;
}

Http::ResponseData retrieveInstances(const Http::Request &request, const Http::PathParameters &parameters)
{
    const RetrieveSteps steps(request, parameters, offeredTypes());
    if (steps.status() != 200)
        return emptyAnswer(steps.status());

    const QString boundary = makeMultipartBoundary();
    QList<Http::MultipartPart> parts;
    parts.reserve(int(steps.objects().size()));
    int status = 200;
    for (const std::shared_ptr<DicomObject> &object : steps.objects()) {
        Http::MultipartPart part = partFor(*object, boundary);
        const QString target = targetTransferSyntax(steps.mediaType(), object->transferSyntaxUid);
        qint64 size = 0;
        if (target.isEmpty()) {
            part.filePath = object->filePath();
            size = QFileInfo(part.filePath).size();
        } else {
            const Conversion conversion
                = convertedFileBytes(object, DcmXfer(target.toLatin1().constData()).getXfer(), part.data);
            if (conversion == Conversion::NoBuffer)
                return emptyAnswer(500);
            if (conversion == Conversion::Failed) {
                LogRecord(LogLevel::Warn, LogCategory::Wado) << kLogPrefix << "change data representation is failed";
                status = 206;
                continue;
            }
            size = part.data.size();
        }
        Http::addHeader(part.headers, QStringLiteral("content-length"), QString::number(size));
        parts.append(std::move(part));
    }
    if (parts.isEmpty())
        return emptyAnswer(404);

    return multipartAnswer(status, steps.mediaType().text(), boundary, parts);
}

} // namespace

namespace StudiesRequestProcessor {

Http::ResponseData getStudy(const Http::Request &request, const Http::PathParameters &parameters)
{
    return retrieveInstances(request, parameters);
}

Http::ResponseData getSeries(const Http::Request &request, const Http::PathParameters &parameters)
{
    return retrieveInstances(request, parameters);
}

Http::ResponseData getInstance(const Http::Request &request, const Http::PathParameters &parameters)
{
    return retrieveInstances(request, parameters);
}

} // namespace StudiesRequestProcessor
