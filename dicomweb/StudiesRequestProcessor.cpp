#include "dicomweb/StudiesRequestProcessor.h"

#include "core/Logger.h"
#include "dicom/objects/ConvertedObjectFile.h"
#include "dicom/objects/TransferSyntaxes.h"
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

// How the part of one object came out.
enum class PartMade { Made, NotConverted, FileUnreadable };

// The parts of an answer that converts objects, made one object at a time
// while the answer goes out, so that neither memory nor the first byte
// waits for the whole study. The first part is made before the answer
// starts: objects that fail until then make it partial (206), or leave
// nothing (404). Later, an object that cannot be converted is left out of
// the answer under way; one whose stored file cannot be read (gone since
// the answer began, cut short) breaks the answer off, so that the client
// sees it incomplete.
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
            if (makePart(objects[index++], first, firstBody) == PartMade::Made)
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
        while (index < objects.size()) {
            const std::shared_ptr<DicomObject> object = std::move(objects[index++]);
            switch (makePart(object, part, body)) {
            case PartMade::Made:
                return Http::NextPartResult::Made;
            case PartMade::FileUnreadable:
                return Http::NextPartResult::Failed;
            case PartMade::NotConverted:
                break;
            }
        }
        return Http::NextPartResult::Finished;
    }

private:
    PartMade makePart(const std::shared_ptr<DicomObject> &object, Http::MultipartPart &part,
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
                return PartMade::FileUnreadable;
            }
        } else {
            auto file = std::make_unique<ConvertedObjectFile>();
            if (!file->open(object, DcmXfer(target.toLatin1().constData()).getXfer())) {
                if (file->fileUnreadable()) {
                    logUnreadableStoredFile(*object, path, file->errorText());
                    return PartMade::FileUnreadable;
                }
                LogRecord(LogLevel::Warn, LogCategory::Wado) << kLogPrefix << "change data representation is failed";
                return PartMade::NotConverted;
            }
            body = std::make_unique<ConvertedPartBody>(std::move(file), path);
        }
        Http::addHeader(part.headers, QStringLiteral("content-length"), QString::number(body->size()));
        return PartMade::Made;
    }

    std::vector<std::shared_ptr<DicomObject>> objects;
    MediaType type;
    QString boundary;
    size_t index = 0;
    Http::MultipartPart first;
    std::unique_ptr<Http::PartBody> firstBody;
    bool hasFirst = false;
};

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
