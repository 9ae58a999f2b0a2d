#include "dicomweb/StudiesRequestProcessor.h"

#include "core/Logger.h"
#include "dicom/objects/ConversionCheck.h"
#include "dicom/objects/ConvertedObjectFile.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "dicomweb/RenderedParameters.h"
#include "dicomweb/RetrieveSteps.h"
#include "http/BodyWriter.h"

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
    ConvertedPartBody(std::unique_ptr<ConvertedObjectFile> file, const QString &storedPath)
        : file(std::move(file)), storedPath(storedPath)
    {
    }
    qint64 size() const override { return file->size(); }
    bool atEnd() const override { return file->atEnd(); }
    bool read(QByteArray &piece, qint64 count) override
    {
        if (file->read(piece, count))
            return true;
        LogRecord(LogLevel::Warn, LogCategory::Wado)
            << kLogPrefix << "converted object broke off. Error: " << file->errorText() << " (" << storedPath << ")";
        return false;
    }

private:
    std::unique_ptr<ConvertedObjectFile> file;
    QString storedPath;
};

// The parts of an answer that converts objects, made one object at a time
// while the answer goes out, so that memory holds one object at most. Every
// object's fate is known before the answer starts (objectsThatConvert): an
// object that cannot go in the asked syntax is left out and the answer is
// partial (206). The first part is made before the answer starts too: one
// that fails then is left out the same way. Later, a part that cannot be
// made after all (a stream found damaged while it is converted, a stored
// file gone or cut short since) breaks the answer off, so that the client
// sees it incomplete: a part is never left out of an answer already sent as
// whole.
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

    Http::NextPartResult next(Http::MultipartPart &part, std::unique_ptr<Http::PartBody> &body)
    {
        if (hasFirst) {
            hasFirst = false;
            part = std::move(first);
            body = std::move(firstBody);
            return Http::NextPartResult::Made;
        }
        if (index >= objects.size())
            return Http::NextPartResult::Finished;
        const std::shared_ptr<DicomObject> object = std::move(objects[index++]);
        if (makePart(object, part, body))
            return Http::NextPartResult::Made;
        LogRecord(LogLevel::Error, LogCategory::Wado) << kLogPrefix << "object " << object->sopInstanceUid
                                                      << " could not be made: the answer under way breaks off";
        return Http::NextPartResult::Failed;
    }

private:
    bool makePart(const std::shared_ptr<DicomObject> &object, Http::MultipartPart &part,
                  std::unique_ptr<Http::PartBody> &body)
    {
        part = partFor(*object, boundary);
        const QString path = object->filePath();
        const QString target = targetTransferSyntax(type, object->transferSyntaxUid);
        if (target.isEmpty()) {
            body = Http::FilePartBody::open(path);
            if (!body || body->size() == 0) {
                body.reset();
                logUnreadableStoredFile(*object, path, QStringLiteral("it cannot be opened or is empty"));
                return false;
            }
        } else {
            auto file = std::make_unique<ConvertedObjectFile>();
            if (!file->open(object, DcmXfer(target.toLatin1().constData()).getXfer())) {
                if (file->fileUnreadable())
                    logUnreadableStoredFile(*object, path, file->errorText());
                else
                    LogRecord(LogLevel::Warn, LogCategory::Wado)
                        << kLogPrefix << "change data representation is failed (" << object->sopInstanceUid << ")";
                return false;
            }
            body = std::make_unique<ConvertedPartBody>(std::move(file), path);
        }
        Http::addHeader(part.headers, QStringLiteral("content-length"), QString::number(body->size()));
        return true;
    }

    std::vector<std::shared_ptr<DicomObject>> objects;
    MediaType type;
    QString boundary;
    size_t index = 0;
    Http::MultipartPart first;
    std::unique_ptr<Http::PartBody> firstBody;
    bool hasFirst = false;
};

// The objects of the answer that go in their target syntax, in order, each
// checked before any is converted (one at a time: the check holds one
// object's pixel data at most); the others are left out (logged), which
// makes the answer partial.
std::vector<std::shared_ptr<DicomObject>> objectsThatConvert(std::vector<std::shared_ptr<DicomObject>> objects,
                                                             const MediaType &type, int &status)
{
    std::vector<std::shared_ptr<DicomObject>> kept;
    kept.reserve(objects.size());
    for (std::shared_ptr<DicomObject> &object : objects) {
        const QString target = targetTransferSyntax(type, object->transferSyntaxUid);
        if (!target.isEmpty()) {
            const ConversionVerdict verdict = checkConversion(object, DcmXfer(target.toLatin1().constData()).getXfer());
            if (verdict.outcome == ConversionVerdict::Outcome::Unreadable) {
                logUnreadableStoredFile(*object, object->filePath(), verdict.reason);
                status = 206;
                continue;
            }
            if (verdict.outcome == ConversionVerdict::Outcome::Refused) {
                LogRecord(LogLevel::Warn, LogCategory::Wado)
                    << kLogPrefix << "change data representation is failed (" << object->sopInstanceUid << " in "
                    << target << "). Error: " << verdict.reason;
                status = 206;
                continue;
            }
        }
        kept.push_back(std::move(object));
    }
    return kept;
}

// The objects whose stored files can be read now, in order; the others are
// left out of the answer (logged), which makes it partial.
std::vector<std::shared_ptr<DicomObject>> objectsWithFiles(const RetrieveSteps &steps, int &status,
                                                           std::vector<qint64> &sizes)
{
    std::vector<std::shared_ptr<DicomObject>> available;
    available.reserve(steps.objects().size());
    for (const std::shared_ptr<DicomObject> &object : steps.objects()) {
        qint64 size = 0;
        if (!storedFileAvailable(*object, &size)) {
            status = 206;
            continue;
        }
        available.push_back(object);
        sizes.push_back(size);
    }
    return available;
}

// Every object as its stored file: parts streamed from disk, the answer's
// length known.
Http::ResponseData storedFilesAnswer(int status, const std::vector<std::shared_ptr<DicomObject>> &objects,
                                     const std::vector<qint64> &sizes, const MediaType &type, const QString &boundary)
{
    QList<Http::MultipartPart> parts;
    parts.reserve(int(objects.size()));
    for (size_t i = 0; i < objects.size(); ++i) {
        Http::MultipartPart part = partFor(*objects[i], boundary);
        part.filePath = objects[i]->filePath();
        part.fileSize = sizes[i];
        Http::addHeader(part.headers, QStringLiteral("content-length"), QString::number(sizes[i]));
        parts.append(std::move(part));
    }
    return multipartAnswer(status, type.text(), boundary, parts);
}

// An object whose stored file is gone or unreadable is left out like one
// that cannot be converted: 206 when other parts are made, 404 when none.
Http::ResponseData retrieveInstances(const Http::Request &request, const Http::PathParameters &parameters)
{
    const RetrieveSteps steps(request, parameters, offeredTypes());
    if (steps.status() != 200)
        return emptyAnswer(steps.status());

    int status = 200;
    std::vector<qint64> sizes;
    std::vector<std::shared_ptr<DicomObject>> objects = objectsWithFiles(steps, status, sizes);
    if (objects.empty())
        return emptyAnswer(404);
    const QString boundary = makeMultipartBoundary();
    const bool converts = std::any_of(objects.cbegin(), objects.cend(), [&](const auto &object) {
        return !targetTransferSyntax(steps.mediaType(), object->transferSyntaxUid).isEmpty();
    });
    if (!converts)
        return storedFilesAnswer(status, objects, sizes, steps.mediaType(), boundary);

    objects = objectsThatConvert(std::move(objects), steps.mediaType(), status);
    auto parts = std::make_shared<InstanceParts>(std::move(objects), steps.mediaType(), boundary);
    if (!parts->prepareFirst(status))
        return emptyAnswer(404);
    return streamedMultipartAnswer(status, steps.mediaType().text(), boundary,
                                   [parts](Http::MultipartPart &part, std::unique_ptr<Http::PartBody> &body) {
                                       return parts->next(part, body);
                                   });
}

} // namespace

namespace StudiesRequestProcessor {

bool asksForTransferSyntax(const Http::Request &request)
{
    if (request.method != QLatin1String("GET") && request.method != QLatin1String("HEAD"))
        return false;
    RenderedParameters parameters(request);
    parameters.offeredMediaTypes = offeredTypes();
    parameters.defaultMediaType = offeredTypes().first();
    bool acceptable = false;
    const QString asked = parameters.mediaType(&acceptable).parameters.value(QStringLiteral("transfer-syntax"));
    return acceptable && !asked.isEmpty() && asked != QLatin1String("*");
}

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
