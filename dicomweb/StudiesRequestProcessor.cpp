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

// The syntax the objects go out in: empty keeps the stored files.
QString targetTransferSyntax(const MediaType &type)
{
    const QString asked = type.parameters.value(QStringLiteral("transfer-syntax"));
    if (asked.isEmpty() || asked == QLatin1String("*"))
        return QString();
    if (TransferSyntaxes::supportedTransferSyntaxes().contains(asked))
        return asked;
    return QStringLiteral("1.2.840.10008.1.2.1");
}

enum class Conversion { Done, Failed, NoBuffer };

// The object as a whole file (preamble, meta header naming the new syntax,
// data set) in the target syntax, or in its own when it stays unconverted.
Conversion convertObject(const std::shared_ptr<DicomObject> &object, E_TransferSyntax target, QByteArray &bytes)
{
    const std::shared_ptr<DcmFileFormat> file = convertedObject(object, target);
    if (!file)
        return Conversion::Failed;

    QSharedPointer<QBuffer> buffer(new QBuffer(&bytes));
    if (!buffer->open(QIODevice::WriteOnly)) {
        LogRecord(LogLevel::Error, LogCategory::Wado) << kLogPrefix << "can't open buffer. Error: " << buffer->errorString();
        return Conversion::NoBuffer;
    }
    DcmDataset *dataset = file->getDataset();
    const E_TransferSyntax written = dataset->canWriteXfer(target) ? target : dataset->getCurrentXfer();
    const E_EncodingType encoding = int(written) <= 3 ? EET_ExplicitLength : EET_UndefinedLength;
    OFCondition condition;
    {
        DcmQIODeviceOutputStream stream(buffer);
        file->transferInit();
        condition = file->write(stream, written, encoding, nullptr);
        file->transferEnd();
    }
    // A file written part-way would reach the client as a broken object.
    return condition.good() ? Conversion::Done : Conversion::Failed;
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

    const QString target = targetTransferSyntax(steps.mediaType());
    const E_TransferSyntax targetCode =
        target.isEmpty() ? EXS_Unknown : DcmXfer(target.toLatin1().constData()).getXfer();
    const QString boundary = makeMultipartBoundary();
    QList<Http::MultipartPart> parts;
    parts.reserve(int(steps.objects().size()));
    int status = 200;
    for (const std::shared_ptr<DicomObject> &object : steps.objects()) {
        Http::MultipartPart part = partFor(*object, boundary);
        qint64 size = 0;
        if (target.isEmpty()) {
            part.filePath = object->filePath();
            size = QFileInfo(part.filePath).size();
        } else {
            const Conversion conversion = convertObject(object, targetCode, part.data);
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
