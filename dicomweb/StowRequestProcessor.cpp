#include "dicomweb/StowRequestProcessor.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/TemporaryFolder.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/QueryResultWriters.h"
#include "dicomweb/DicomWebWriters.h"
#include "dicomweb/MediaType.h"
#include "dicomweb/QidoParameters.h"
#include "dicomweb/RetrieveSteps.h"
#include "http/BodyWriter.h"
#include "http/Builders.h"

#include <QElapsedTimer>
#include <QFile>
#include <QUuid>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>

namespace {

// Failure reasons of the Failed SOP Sequence.
constexpr Uint16 kCannotUnderstand = 0xC000;
constexpr Uint16 kOutOfResources = 0xA700;
constexpr Uint16 kProcessingFailure = 0x0110;
constexpr Uint16 kDoesNotMatchSopClass = 0xA900;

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

// A part that is a bare data set gets its file meta information, written
// into the file, so that the stored object reads, renders and retrieves like
// any other. False when the file could not be written.
bool addMissingMetaGroup(DcmFileFormat &file, const QString &path)
{
    DcmMetaInfo *meta = file.getMetaInfo();
    if (meta && meta->tagExists(DCM_TransferSyntaxUID) && meta->tagExists(DCM_MediaStorageSOPInstanceUID))
        return true;
    DcmDataset &dataset = *file.getDataset();
    E_TransferSyntax syntax = dataset.getOriginalXfer();
    if (syntax == EXS_Unknown)
        syntax = EXS_LittleEndianImplicit;
    dataset.loadAllDataIntoMemory();
    const OFCondition written = file.saveFile(path.toLocal8Bit().constData(), syntax, EET_UndefinedLength,
                                              EGL_recalcGL, EPD_noChange, 0, 0, EWM_createNewMeta);
    if (written.bad()) {
        LogRecord(LogLevel::Warn, LogCategory::Wado)
            << "StowRequestProcessor: meta information not written: " << QString::fromLatin1(written.text());
        return false;
    }
    return true;
}

// The part's DICOM stream, a base64 transfer encoding undone.
QByteArray partBytes(const Http::MultipartPart &part)
{
    const QString encoding = Http::headerValue(part.headers, QStringLiteral("content-transfer-encoding")).isEmpty()
        ? Http::headerValue(part.headers, QStringLiteral("content-encoding"))
        : Http::headerValue(part.headers, QStringLiteral("content-transfer-encoding"));
    if (encoding.trimmed().compare(QLatin1String("base64"), Qt::CaseInsensitive) == 0)
        return QByteArray::fromBase64(part.data);
    return part.data;
}

// A part left when the server began to stop: not stored, with the reason a
// client sends it again for, and named by the UIDs at the head of its data
// set when they can be read (nothing after them is parsed).
PartOutcome notTakenPart(const Http::MultipartPart &part)
{
    PartOutcome outcome;
    outcome.reason = kOutOfResources;
    const QByteArray bytes = partBytes(part);
    DcmInputBufferStream stream;
    stream.setBuffer(bytes.constData(), offile_off_t(bytes.size()));
    stream.setEos();
    DcmFileFormat file;
    file.transferInit();
    file.readUntilTag(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, DcmTagKey(0x0008, 0x0019));
    file.transferEnd();
    outcome.sopClassUid = stringOf(*file.getDataset(), DCM_SOPClassUID);
    outcome.sopInstanceUid = stringOf(*file.getDataset(), DCM_SOPInstanceUID);
    return outcome;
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
    const QString path = writeTemporaryFile(partBytes(part));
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
    if (!addMissingMetaGroup(file, path)) {
        QFile::remove(path);
        outcome.reason = kOutOfResources;
        return outcome;
    }

    StoreDicomFileContextData context;
    context.filePath = path; // the pipeline's from now on
    QVariant variant = QVariant::fromValue(context);
    outcome.stored = OperationHandlerManager::instance()->process(&variant);
    if (!outcome.stored) {
        StoreDicomFileContextData result;
        readContext(&variant, &result);
        // 0xA700 only for missing room, the one failure a client may retry;
        // a value the index cannot take or an instance filed under another
        // study is a processing failure like every other refused part.
        outcome.reason = result.noRoom ? kOutOfResources : result.invalidUid ? kDoesNotMatchSopClass : kProcessingFailure;
    }
    return outcome;
}

void appendOutcome(DcmDataset &response, const PartOutcome &outcome, const QString &baseUrl)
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
        const QString url = buildRetrieveUrl(outcome.studyUid, baseUrl, outcome.seriesUid, outcome.sopInstanceUid);
        item->putAndInsertString(DCM_RetrieveURL, url.toUtf8().constData());
    } else {
        item->putAndInsertUint16(DCM_FailureReason, outcome.reason);
    }
}

// The answer type: application/dicom+json without an Accept header; acceptable
// is false when the Accept header names nothing offered.
MediaType responseType(const Http::Request &request, bool *acceptable)
{
    static const QStringList offered { kDicom, kDicomJson, kDicomXml, kOctetStream };
    return negotiateMediaType(kDicomJson, offered, QString(), acceptHeaderValue(request), acceptable);
}

// The study of every referenced instance when they share one; else empty.
QString singleStudyOf(DcmDataset &response)
{
    DcmSequenceOfItems *sequence = nullptr;
    if (response.findAndGetSequence(DCM_ReferencedSOPSequence, sequence).bad() || !sequence)
        return QString();
    QString study;
    for (unsigned long i = 0; i < sequence->card(); ++i) {
        const QString url = stringOf(*sequence->getItem(i), DCM_RetrieveURL);
        const QString itemStudy = url.section(QStringLiteral("/studies/"), 1).section(QLatin1Char('/'), 0, 0);
        if (itemStudy.isEmpty() || (!study.isEmpty() && itemStudy != study))
            return QString();
        study = itemStudy;
    }
    return study;
}

// What the store reads: multipart/related of DICOM parts (its type naming
// application/dicom, or nothing), a body of DICOM type, or a body of another
// type (a form upload of curl) that holds a DICOM file with its preamble.
bool isReadableBody(const QList<MediaType> &types, const QByteArray &body)
{
    if (types.isEmpty())
        return false;
    const MediaType &first = types.first();
    const QString text = first.type.isEmpty() && first.subtype.isEmpty() ? QString() : first.text().toLower();
    if (first.multipart)
        return text.isEmpty() || text == kDicom;
    if (text == kDicom || text == kOctetStream)
        return true;
    return body.size() > 132 && body.mid(128, 4) == "DICM";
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

struct PartCounts
{
    int parts;
    int stored;
    int notTaken;
};

// The answer of a store the server's stop cut short: 202 with what was
// stored, or 503 (Retry-After) when nothing was; both list the parts left
// in the Failed SOP Sequence and say in a Warning header why.
Http::ResponseData stoppedAnswer(const Http::Request &request, DcmDataset &response, const MediaType &type,
                                 const PartCounts &counts, const char *prefix)
{
    LogRecord(LogLevel::Info, LogCategory::Wado)
        << prefix << "the server is stopping: " << counts.stored << " of " << counts.parts << " parts stored, "
        << counts.notTaken << " not taken";
    Http::ResponseData data = answer(counts.stored > 0 ? 202 : 503, response, type);
    Http::setWarning(data, request,
               QStringLiteral("The server is stopping: %1 of %2 instances were not stored and may be sent again")
                   .arg(counts.notTaken)
                   .arg(counts.parts));
    if (counts.stored == 0)
        Http::setHeader(data.headers, QStringLiteral("retry-after"), QStringLiteral("10"));
    return data;
}

Http::ResponseData store(const Http::Request &request, const QString &studyUid, const char *prefix)
{
    QElapsedTimer clock;
    clock.start();
    const QString contentType = Http::headerValue(request, QStringLiteral("content-type"));
    if (contentType.trimmed().isEmpty())
        return Http::unsupportedMediaType();
    bool acceptable = false;
    const MediaType type = responseType(request, &acceptable);
    if (!acceptable)
        return emptyAnswer(406);
    const QList<MediaType> requestTypes = parseMediaTypes(contentType);
    const bool multipart = !requestTypes.isEmpty() && requestTypes.first().multipart;
    if (!isReadableBody(requestTypes, request.body)) {
        LogRecord(LogLevel::Warn, LogCategory::Wado) << prefix << "body type not read: " << contentType;
        return Http::unsupportedMediaType();
    }

    DcmDataset response;
    int partCount = 0;
    int stored = 0;
    int notTaken = 0;
    const QString baseUrl = requestBaseUrl(request);
    const auto storeOne = [&](const Http::MultipartPart &part) {
        ++partCount;
        // The server stops between two objects: the client learns which it
        // stored and which to send again, before the stop's bound ends.
        if (request.isServerStopping()) {
            ++notTaken;
            appendOutcome(response, notTakenPart(part), baseUrl);
            return;
        }
        const PartOutcome outcome = storePart(part, studyUid);
        if (outcome.stored)
            ++stored;
        appendOutcome(response, outcome, baseUrl);
    };
    if (multipart) {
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
    // The study's link: the one of the path, else of the stored parts when
    // they all belong to one study.
    if (stored > 0) {
        const QString study = !studyUid.isEmpty() ? studyUid : singleStudyOf(response);
        if (!study.isEmpty())
            response.putAndInsertString(DCM_RetrieveURL, buildRetrieveUrl(study, baseUrl).toUtf8().constData());
    }
    if (notTaken > 0)
        return stoppedAnswer(request, response, type, { partCount, stored, notTaken }, prefix);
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
