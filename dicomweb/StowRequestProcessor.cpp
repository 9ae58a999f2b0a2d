#include "dicomweb/StowRequestProcessor.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/TemporaryFolder.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicomweb/DicomWebWriters.h"
#include "dicomweb/MediaType.h"
#include "dicomweb/RetrieveSteps.h"
#include "http/BodyWriter.h"
#include "http/Builders.h"

#include <QElapsedTimer>
#include <QFile>
#include <QUuid>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace {

// Failure reasons of the Failed SOP Sequence.
constexpr Uint16 kCannotUnderstand = 0xC000;
constexpr Uint16 kOutOfResources = 0xA700;
constexpr Uint16 kProcessingFailure = 0x0110;

const QString kDicom = QStringLiteral("application/dicom");
const QString kOctetStream = QStringLiteral("application/octet-stream");
const QString kDicomJson = QStringLiteral("application/dicom+json");
const QString kDicomXml = QStringLiteral("application/dicom+xml");

struct PartOutcome
{
    bool stored = false;
    Uint16 reason = 0;
    QString sopClassUid;
    QString sopInstanceUid;
    QString seriesUid;
    QString studyUid;
};

QString stringOf(DcmItem &item, const DcmTagKey &tag)
{
    OFString value;
    item.findAndGetOFString(tag, value);
    return QString::fromLatin1(value.c_str()).trimmed();
}

QString typeAndSubtype(const QString &contentType)
{
    return contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
}

// Writes the part's bytes to a new private file of the temporary folder.
QString writeTemporaryFile(const QByteArray &bytes)
{
    const QString folder = Config::storageDcmTemporaryFolder.value();
    if (!TemporaryFolder::ensurePrivate(folder))
        return QString();
    const QString path = QStringLiteral("%1/%2").arg(folder, QUuid::createUuid().toString(QUuid::WithoutBraces));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(bytes) != bytes.size()) {
        file.close();
        QFile::remove(path);
        return QString();
    }
    return path;
}

// Stores one part; nothing of it stays behind when it fails.
PartOutcome storePart(const Http::MultipartPart &part, const QString &pathStudyUid)
{
    PartOutcome outcome;
    const QString contentType = Http::headerValue(part.headers, QStringLiteral("content-type"));
    if (contentType.isEmpty()) {
        outcome.reason = kCannotUnderstand;
        return outcome;
    }
    const QString mediaType = typeAndSubtype(contentType);
    if (mediaType != kDicom && mediaType != kOctetStream) {
        outcome.reason = kProcessingFailure;
        return outcome;
    }
    QByteArray bytes = part.data;
    const QString encoding = Http::headerValue(part.headers, QStringLiteral("content-transfer-encoding")).isEmpty()
        ? Http::headerValue(part.headers, QStringLiteral("content-encoding"))
        : Http::headerValue(part.headers, QStringLiteral("content-transfer-encoding"));
    if (encoding.trimmed().compare(QLatin1String("base64"), Qt::CaseInsensitive) == 0)
        bytes = QByteArray::fromBase64(bytes);

    const QString path = writeTemporaryFile(bytes);
    if (path.isEmpty()) {
        outcome.reason = kOutOfResources;
        return outcome;
    }
    DcmFileFormat file;
    // Bytes the toolkit reads without finding an instance in them are not DICOM either.
    if (file.loadFile(path.toLocal8Bit().constData()).bad() || stringOf(*file.getDataset(), DCM_SOPInstanceUID).isEmpty()) {
        QFile::remove(path);
        outcome.reason = kCannotUnderstand;
        return outcome;
    }
    DcmDataset &dataset = *file.getDataset();
    outcome.sopClassUid = stringOf(dataset, DCM_SOPClassUID);
    outcome.sopInstanceUid = stringOf(dataset, DCM_SOPInstanceUID);
    outcome.seriesUid = stringOf(dataset, DCM_SeriesInstanceUID);
    outcome.studyUid = stringOf(dataset, DCM_StudyInstanceUID);
    if (!pathStudyUid.isEmpty() && outcome.studyUid != pathStudyUid) {
        QFile::remove(path);
        outcome.reason = kProcessingFailure;
        return outcome;
    }

    StoreDicomFileContextData context;
    context.filePath = path; // the pipeline's from now on
    QVariant variant = QVariant::fromValue(context);
    outcome.stored = OperationHandlerManager::instance()->process(&variant);
    if (!outcome.stored) {
        StoreDicomFileContextData result;
        readContext(&variant, &result);
        outcome.reason = result.noRoom ? kOutOfResources : kProcessingFailure;
    }
    return outcome;
}

void appendOutcome(DcmDataset &response, const PartOutcome &outcome)
{
    DcmItem *item = nullptr;
    const DcmTagKey sequence = outcome.stored ? DCM_ReferencedSOPSequence : DCM_FailedSOPSequence;
    if (response.findOrCreateSequenceItem(sequence, item, -2).bad() || !item)
        return;
    if (!outcome.sopClassUid.isEmpty())
        item->putAndInsertString(DCM_ReferencedSOPClassUID, outcome.sopClassUid.toLatin1().constData());
    if (!outcome.sopInstanceUid.isEmpty())
        item->putAndInsertString(DCM_ReferencedSOPInstanceUID, outcome.sopInstanceUid.toLatin1().constData());
    if (outcome.stored) {
        const QString url = QStringLiteral("/studies/%1/series/%2/instances/%3")
                                .arg(outcome.studyUid, outcome.seriesUid, outcome.sopInstanceUid);
        item->putAndInsertString(DCM_RetrieveURL, url.toLatin1().constData());
    } else {
        item->putAndInsertUint16(DCM_FailureReason, outcome.reason);
    }
}

// The answer type: application/dicom+json without an Accept header.
MediaType responseType(const Http::Request &request)
{
    static const QStringList offered { kDicom, kDicomJson, kDicomXml, kOctetStream };
    return negotiateMediaType(kDicomJson, offered, QString(), Http::headerValue(request, QStringLiteral("accept")));
}

Http::ResponseData answer(int status, DcmDataset &response, const MediaType &type)
{
    QByteArray bytes;
    const QString text = type.text();
    if (text == kDicomXml)
        datasetToXml(response, bytes);
    else if (text == kDicom || text == kOctetStream)
        writeDatasetToBuffer(response, bytes);
    else
        datasetToJson(response, bytes);
    Http::ResponseData data(status);
    if (!type.multipart) {
        Http::addHeader(data.headers, QStringLiteral("content-type"), text);
        Http::ByteArrayBodyWriter::create(data, bytes);
        return data;
    }
    const QString boundary = makeMultipartBoundary();
    Http::addHeader(data.headers, QStringLiteral("content-type"), multipartRelatedContentType(text, boundary));
    Http::MultipartPart part;
    Http::addHeader(part.headers, QStringLiteral("content-type"), text);
    Http::addHeader(part.headers, QStringLiteral("content-length"), QString::number(bytes.size()));
    part.boundary = boundary;
    part.data = bytes;
    Http::MultipartBodyWriter::create(data, { part });
    return data;
}

Http::ResponseData store(const Http::Request &request, const QString &studyUid, const char *prefix)
{
    QElapsedTimer clock;
    clock.start();
    const QString contentType = Http::headerValue(request, QStringLiteral("content-type"));
    if (contentType.trimmed().isEmpty())
        return Http::unsupportedMediaType();
    const MediaType type = responseType(request);

    DcmDataset response;
    int partCount = 0;
    int stored = 0;
    const auto storeOne = [&](const Http::MultipartPart &part) {
        const PartOutcome outcome = storePart(part, studyUid);
        ++partCount;
        if (outcome.stored)
            ++stored;
        appendOutcome(response, outcome);
    };
    const QList<MediaType> requestTypes = parseMediaTypes(contentType);
    if (!requestTypes.isEmpty() && requestTypes.first().multipart) {
        // Judged by the received body: a chunked upload declares no length.
        // Each part is stored as the body is walked, straight from the body.
        Http::Request sized = request;
        Http::setHeader(sized.headers, QStringLiteral("content-length"), QString::number(request.body.size()));
        if (Http::visitMultipartRelated(sized, storeOne) == 0) {
            LogRecord(LogLevel::Warn, LogCategory::Wado) << prefix << "multipart message incorrect";
            return Http::badRequest();
        }
    } else {
        // Any other type: the whole body is one DICOM file.
        Http::MultipartPart part;
        Http::addHeader(part.headers, QStringLiteral("content-type"), kDicom);
        part.data = request.body;
        storeOne(part);
    }
    LogRecord(LogLevel::Trace, LogCategory::Wado) << prefix << "processing file time: " << clock.elapsed() << " msec";
    const int status = stored == partCount ? 200 : stored > 0 ? 202 : 409;
    return answer(status, response, type);
}

} // namespace

namespace StudiesRequestProcessor {

Http::ResponseData insertStudy(const Http::Request &request, const Http::PathParameters &)
{
    return store(request, QString(), "StudiesRequestProcessor::insertStudy: ");
}

Http::ResponseData insertInstancesInStudy(const Http::Request &request, const Http::PathParameters &parameters)
{
    return store(request, parameters.value(PathParameter::study()),
                 "StudiesRequestProcessor::insertInstancesInStudy: ");
}

} // namespace StudiesRequestProcessor
