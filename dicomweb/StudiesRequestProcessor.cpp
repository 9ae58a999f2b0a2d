#include "dicomweb/StudiesRequestProcessor.h"

#include "core/Logger.h"
#include "dicom/objects/ConvertedObjectFile.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "dicomweb/RetrieveSteps.h"
#include "http/BodyWriter.h"

#include <QFileInfo>

#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>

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

// A converted object as the body of its part.
class ConvertedPartBody : public Http::PartBody
{
public:
    explicit ConvertedPartBody(std::unique_ptr<ConvertedObjectFile> file) : file(std::move(file)) {}
    qint64 size() const override { return file->size(); }
    bool atEnd() const override { return file->atEnd(); }
    bool read(QByteArray &piece, qint64 count) override
    {
        if (file->read(piece, count))
            return true;
        LogRecord(LogLevel::Warn, LogCategory::Wado) << kLogPrefix << "converted object broke off. Error: "
                                                     << file->errorText();
        return false;
    }

private:
    std::unique_ptr<ConvertedObjectFile> file;
};

// The parts of an answer that converts objects, made one object at a time
// while the answer goes out, so that neither memory nor the first byte
// waits for the whole study. The first part is made before the answer
// starts: objects that fail until then make it partial (206), or leave
// nothing (404); one that fails later is left out of an answer already
// under way.
class InstanceParts
{
public:
    InstanceParts(std::vector<std::shared_ptr<DicomObject>> objects, const MediaType &type, const QString &boundary)
        : objects(std::move(objects)), type(type), boundary(boundary)
    {
    }

    // False when no object could be made; status is 206 when one failed.
    bool prepareFirst(int &status)
    {
        while (index < objects.size()) {
            if (makePart(objects[index++], first, firstBody))
                return hasFirst = true;
            status = 206;
        }
        return false;
    }

    bool next(Http::MultipartPart &part, std::unique_ptr<Http::PartBody> &body)
    {
        if (hasFirst) {
            hasFirst = false;
            part = std::move(first);
            body = std::move(firstBody);
            return true;
        }
        while (index < objects.size()) {
            const std::shared_ptr<DicomObject> object = std::move(objects[index++]);
            if (makePart(object, part, body))
                return true;
        }
        return false;
    }

private:
    bool makePart(const std::shared_ptr<DicomObject> &object, Http::MultipartPart &part,
                  std::unique_ptr<Http::PartBody> &body)
    {
        part = partFor(*object, boundary);
        const QString target = targetTransferSyntax(type, object->transferSyntaxUid);
        if (target.isEmpty()) {
            body = Http::FilePartBody::open(object->filePath());
            if (!body)
                LogRecord(LogLevel::Warn, LogCategory::Wado)
                    << kLogPrefix << "can't open the file " << object->filePath();
        } else {
            auto file = std::make_unique<ConvertedObjectFile>();
            if (file->open(object, DcmXfer(target.toLatin1().constData()).getXfer()))
                body = std::make_unique<ConvertedPartBody>(std::move(file));
            else
                LogRecord(LogLevel::Warn, LogCategory::Wado) << kLogPrefix << "change data representation is failed";
        }
        if (body)
            Http::addHeader(part.headers, QStringLiteral("content-length"), QString::number(body->size()));
        return body != nullptr;
    }

    std::vector<std::shared_ptr<DicomObject>> objects;
    MediaType type;
    QString boundary;
    size_t index = 0;
    Http::MultipartPart first;
    std::unique_ptr<Http::PartBody> firstBody;
    bool hasFirst = false;
};

// Every object as its stored file: parts streamed from disk, the answer's
// length known.
Http::ResponseData storedFilesAnswer(const RetrieveSteps &steps, const QString &boundary)
{
    QList<Http::MultipartPart> parts;
    parts.reserve(int(steps.objects().size()));
    for (const std::shared_ptr<DicomObject> &object : steps.objects()) {
        Http::MultipartPart part = partFor(*object, boundary);
        part.filePath = object->filePath();
        Http::addHeader(part.headers, QStringLiteral("content-length"), QString::number(QFileInfo(part.filePath).size()));
        parts.append(std::move(part));
    }
    return multipartAnswer(200, steps.mediaType().text(), boundary, parts);
}

Http::ResponseData retrieveInstances(const Http::Request &request, const Http::PathParameters &parameters)
{
    const RetrieveSteps steps(request, parameters, offeredTypes());
    if (steps.status() != 200)
        return emptyAnswer(steps.status());

    const QString boundary = makeMultipartBoundary();
    const bool converts = std::any_of(steps.objects().cbegin(), steps.objects().cend(), [&](const auto &object) {
        return !targetTransferSyntax(steps.mediaType(), object->transferSyntaxUid).isEmpty();
    });
    if (!converts)
        return storedFilesAnswer(steps, boundary);

    auto parts = std::make_shared<InstanceParts>(steps.objects(), steps.mediaType(), boundary);
    int status = 200;
    if (!parts->prepareFirst(status))
        return emptyAnswer(404);
    return streamedMultipartAnswer(status, steps.mediaType().text(), boundary,
                                   [parts](Http::MultipartPart &part, std::unique_ptr<Http::PartBody> &body) {
                                       return parts->next(part, body);
                                   });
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
