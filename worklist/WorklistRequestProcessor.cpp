#include "worklist/WorklistRequestProcessor.h"

#include "core/Logger.h"
#include "database/UWLDAO.h"
#include "dicom/objects/DatasetMapping.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "dicom/objects/QueryKeyFilters.h"
#include "dicom/objects/WorklistWriters.h"
#include "dicomweb/DicomWebWriters.h"
#include "dicomweb/MediaType.h"
#include "dicomweb/QidoParameters.h"
#include "dicomweb/RetrieveSteps.h"
#include "http/BodyWriter.h"
#include "worklist/UPSResourceProcessor.h"

#include <QBuffer>
#include <QSharedPointer>
#include <QUrl>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <limits>

namespace WorklistRequestProcessor {

namespace {

namespace Status = UPSResourceProcessor::Status;

const char *const kProcessPrefix = "WorklistRequestProcessor::ProcessDicomFile: ";
const char *const kMandatoryPrefix = "WorklistRequestProcessor::RetrieveMandatoryFieldsFromRawData: ";
const QString kDicomJson = QStringLiteral("application/dicom+json");

const QStringList &answerTypes()
{
    static const QStringList types { kDicomJson, QStringLiteral("application/dicom"),
                                     QStringLiteral("application/octet-stream"),
                                     QStringLiteral("application/dicom+xml") };
    return types;
}

const QStringList &bodyTypes()
{
    static const QStringList types { QStringLiteral("application/dicom"), QStringLiteral("application/octet-stream") };
    return types;
}

// The answer type (application/dicom+json without an Accept header), or
// empty when the Accept header names nothing offered.
QString answerType(const Http::Request &request)
{
    bool acceptable = false;
    const MediaType type = negotiateMediaType(kDicomJson, answerTypes(), QString(),
                                              Http::headerValue(request, QStringLiteral("accept")),
                                              &acceptable);
    return acceptable ? type.text() : QString();
}

// The workitem as a body of the answer type, never with its Transaction UID.
QByteArray workitemBody(UnifiedProceduresWorklist workitem, const QString &type)
{
    for (UnifiedProcedureStep &step : workitem.steps)
        step.transactionUid.clear();
    QByteArray bytes;
    const std::unique_ptr<DcmDataset> dataset = writeUpsDataset(workitem);
    if (type == kDicomJson)
        datasetToJson(*dataset, bytes);
    else if (type == QLatin1String("application/dicom+xml"))
        datasetToXml(*dataset, bytes);
    else
        writeDatasetToBuffer(*dataset, bytes);
    return bytes;
}

// Header checks shared by the three resources that read a body: 0 when the
// body may be read, else the status to answer. The body is judged by the
// bytes received, so a chunked request counts as well as a sized one.
int checkBodyHeaders(const Http::Request &request)
{
    const QString contentType = Http::headerValue(request, QStringLiteral("content-type"));
    if (contentType.isEmpty())
        return 415;
    // Any non-empty type is read as binary DICOM.
    negotiateMediaType(bodyTypes().first(), bodyTypes(), QString(), contentType);
    if (request.body.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::Wado)
            << "WorklistRequestProcessor::createWorklist: " << "headers incorrect. Content-Length and Content-Encoding is empty.";
        return 400;
    }
    return 0;
}

QString contentEncoding(const Http::Request &request)
{
    return Http::headerValue(request, QStringLiteral("content-encoding"));
}

bool readBody(QByteArray body, const QString &encoding, DcmFileFormat &fileFormat, const char *prefix, int level)
{
    decodeBase64Body(body, encoding);
    QSharedPointer<QBuffer> buffer(new QBuffer);
    buffer->setData(body);
    if (!buffer->open(QIODevice::ReadOnly)) {
        LogRecord(level, LogCategory::Wado) << prefix << "can't open buffer. Error: " << buffer->errorString();
        return false;
    }
    const OFCondition condition = DicomDeviceIO::readFileFormat(buffer, fileFormat);
    if (condition.bad()) {
        LogRecord(level, LogCategory::Wado) << prefix << "reading DICOM failed. Error: " << condition.text();
        return false;
    }
    // Text that happens to parse leaves nothing a workitem could be made of.
    if (fileFormat.getDataset()->card() == 0) {
        LogRecord(level, LogCategory::Wado) << prefix << "reading DICOM failed. Error: no attributes";
        return false;
    }
    return true;
}

QString queryItem(const Http::Request &request, const DcmTagKey &tag, const QString &value = QString())
{
    QString result = value;
    queryItemForTag(Http::queryItems(request), tag, result);
    return result;
}

// A workitem body's start date-time is a date-time (never replaced by the
// time of the request); a body without one passes.
bool isStartDateTimeOrNone(const SearchFilter &fields)
{
    if (!fields.contains(EntityField::UpsStartDateTime))
        return true;
    QString date, time;
    return splitStartDateTime(fields.value(EntityField::UpsStartDateTime).toString(), &date, &time);
}

quint32 numberParameter(const Http::QueryItems &items, const char *name, quint32 fallback)
{
    bool ok = false;
    const quint32 value = Http::queryValue(items, QLatin1String(name)).toUInt(&ok);
    return ok ? value : fallback;
}

} // namespace

void decodeBase64Body(QByteArray &body, const QString &contentEncoding)
{
    if (contentEncoding.compare(QLatin1String("base64"), Qt::CaseInsensitive) == 0)
        body = QByteArray::fromBase64(body);
}

bool ProcessDicomFile(QByteArray body, const QString &contentEncoding, QString &uid, DcmFileFormat &fileFormat)
{
    if (!readBody(body, contentEncoding, fileFormat, kProcessPrefix, LogLevel::Warn))
        return false;
    if (!uid.isEmpty())
        return true;
    OFString value;
    if (fileFormat.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, value).bad() || value.empty()) {
        LogRecord(LogLevel::Warn, LogCategory::Wado) << kProcessPrefix << "can't find UPS Instance UID in dataset";
        return false;
    }
    uid = QString::fromLatin1(value.c_str());
    return true;
}

bool RetrieveMandatoryFieldsFromRawData(QByteArray body, const QString &contentEncoding, QString &transactionUid,
                                        QString &procedureStepState)
{
    DcmFileFormat fileFormat;
    if (!readBody(body, contentEncoding, fileFormat, kMandatoryPrefix, LogLevel::Error))
        return false;
    DcmDataset *dataset = fileFormat.getDataset();
    OFString transaction;
    if (dataset->findAndGetOFString(DCM_TransactionUID, transaction).bad() || transaction.empty()) {
        LogRecord(LogLevel::Error, LogCategory::Wado) << kMandatoryPrefix << "can't find Transaction UID in dataset";
        return false;
    }
    OFString state;
    if (dataset->findAndGetOFString(DCM_ProcedureStepState, state).bad() || state.empty()) {
        LogRecord(LogLevel::Error, LogCategory::Wado) << kMandatoryPrefix << "can't find Procedure Step State in dataset";
        return false;
    }
    transactionUid = QString::fromLatin1(transaction.c_str());
    procedureStepState = QString::fromLatin1(state.c_str());
    return true;
}

Http::ResponseData searchWorkitems(const Http::Request &request, const Http::PathParameters &)
{
    const Http::QueryItems items = Http::queryItems(request);
    const bool fuzzy = Http::queryValue(items, QStringLiteral("fuzzymatching")) == QLatin1String("true");
    const quint32 limit = numberParameter(items, "limit", std::numeric_limits<quint32>::max());
    const quint32 offset = numberParameter(items, "offset", 0);
    const QString type = answerType(request);
    if (type.isEmpty())
        return emptyAnswer(406);

    QVector<UnifiedProceduresWorklist> workitems;
    int total = 0;
    SearchFilter filter = upsFilterFromQuery(items);
    filter.remove(EntityField::TransactionUID); // never a matching key: it names a performer's claim
    QString lower, upper;
    if (filter.contains(EntityField::UpsStartDateTime)
        && !dateTimeMatchBounds(filter.value(EntityField::UpsStartDateTime).toString(), &lower, &upper))
        return emptyAnswer(400);
    if (!UWLDAO::search(filter, &workitems, &total, fuzzy, limit, offset))
        return emptyAnswer(500);
    if (workitems.isEmpty())
        return emptyAnswer(204);

    const QString boundary = makeMultipartBoundary();
    QList<Http::MultipartPart> parts;
    parts.reserve(workitems.size());
    for (const UnifiedProceduresWorklist &workitem : workitems) {
        Http::MultipartPart part;
        part.boundary = boundary;
        part.data = workitemBody(workitem, type);
        Http::addHeader(part.headers, QStringLiteral("content-type"), type);
        Http::addHeader(part.headers, QStringLiteral("content-length"), QString::number(part.data.size()));
        parts.append(std::move(part));
    }
    Http::ResponseData response(200);
    Http::addHeader(response.headers, QStringLiteral("content-type"), multipartRelatedContentType(type, boundary));
    Http::MultipartBodyWriter::create(response, parts);
    return response;
}

Http::ResponseData getWorkitem(const Http::Request &request, const Http::PathParameters &parameters)
{
    const QString type = answerType(request);
    if (type.isEmpty())
        return emptyAnswer(406);
    const QString uid = parameters.value(QStringLiteral("workitem"));
    bool found = false;
    if (!UWLDAO::findStep(uid, &found))
        return emptyAnswer(500);
    UnifiedProceduresWorklist workitem;
    if (!found || !UPSResourceProcessor::findWorkitem(uid, &workitem))
        return emptyAnswer(found ? 500 : 404);

    Http::ResponseData response(200);
    Http::addHeader(response.headers, QStringLiteral("content-type"), type);
    Http::ByteArrayBodyWriter::create(response, workitemBody(workitem, type));
    return response;
}

Http::ResponseData createWorklist(const Http::Request &request, const Http::PathParameters &)
{
    // SOPInstanceUID wins over AffectedSOPInstanceUID when both are given.
    QString uid = queryItem(request, DCM_AffectedSOPInstanceUID);
    uid = queryItem(request, DCM_SOPInstanceUID, uid);
    if (const int refusal = checkBodyHeaders(request))
        return emptyAnswer(refusal);
    DcmFileFormat fileFormat;
    if (!ProcessDicomFile(request.body, contentEncoding(request), uid, fileFormat))
        return emptyAnswer(400);

    SearchFilter fields = readUpsFields(*fileFormat.getDataset());
    fields[EntityField::UpsInstanceUID] = uid;
    if (!isStartDateTimeOrNone(fields))
        return emptyAnswer(400);
    UnifiedProceduresWorklist workitem = UnifiedProceduresWorklist::fromFields(fields);
    quint16 status = Status::Success;
    if (UPSResourceProcessor::create(workitem, &status)) {
        Http::ResponseData created = emptyAnswer(201);
        // The new workitem's URL: this collection's path and its UID.
        QString collection = request.path();
        while (collection.endsWith(QLatin1Char('/')))
            collection.chop(1);
        Http::addHeader(created.headers, QStringLiteral("location"),
                        requestBaseUrl(request) + collection + QLatin1Char('/')
                            + QString::fromLatin1(QUrl::toPercentEncoding(workitem.steps.last().instanceUid)));
        return created;
    }
    if (status == Status::DuplicateInstance)
        return emptyAnswer(409);
    return emptyAnswer(status == Status::Success ? 500 : 400);
}

Http::ResponseData updateWorkitem(const Http::Request &request, const Http::PathParameters &parameters)
{
    // Only the query names the owner: a Transaction UID in the body is never
    // used. The standard's parameter is "transaction"; the keyword serves too.
    const QString transactionUid
        = queryItem(request, DCM_TransactionUID, Http::queryValue(Http::queryItems(request), QStringLiteral("transaction")));
    if (const int refusal = checkBodyHeaders(request))
        return emptyAnswer(refusal);
    QString uid = parameters.value(QStringLiteral("workitem"));
    DcmFileFormat fileFormat;
    if (!ProcessDicomFile(request.body, contentEncoding(request), uid, fileFormat))
        return emptyAnswer(400);

    SearchFilter fields = readUpsFields(*fileFormat.getDataset());
    fields[EntityField::UpsInstanceUID] = uid;
    fields[EntityField::TransactionUID] = transactionUid;
    if (!isStartDateTimeOrNone(fields))
        return emptyAnswer(400);
    quint16 status = Status::Success;
    const bool updated = UPSResourceProcessor::update(UnifiedProceduresWorklist::fromFields(fields), &status);
    switch (status) {
    case Status::Success:
        return emptyAnswer(updated ? 200 : 500);
    case Status::WrongTransactionUid:
    case Status::UnacceptedAttributeValue:
        return emptyAnswer(400);
    case Status::NoSuchWorkitem:
        return emptyAnswer(404);
    default:
        return emptyAnswer(409);
    }
}

Http::ResponseData changeState(const Http::Request &request, const Http::PathParameters &parameters)
{
    if (const int refusal = checkBodyHeaders(request))
        return emptyAnswer(refusal);
    QString transactionUid;
    QString state;
    if (!RetrieveMandatoryFieldsFromRawData(request.body, contentEncoding(request), transactionUid, state))
        return emptyAnswer(400);

    quint16 status = Status::Success;
    const bool changed = UPSResourceProcessor::changeState(parameters.value(QStringLiteral("workitem")),
                                                           transactionUid, state, &status);
    switch (status) {
    case Status::Success:
        return emptyAnswer(changed ? 202 : 500);
    case Status::NoSuchWorkitem:
        return emptyAnswer(404);
    case Status::MayOnlyBecomeScheduled:
    case Status::InvalidAttributeValue:
        return emptyAnswer(400);
    default:
        return emptyAnswer(409);
    }
}

Http::ResponseData requestCancellation(const Http::Request &, const Http::PathParameters &parameters)
{
    quint16 status = Status::Success;
    const bool canceled = UPSResourceProcessor::cancel(parameters.value(QStringLiteral("workitem")), &status);
    switch (status) {
    case Status::Success:
        return emptyAnswer(canceled ? 202 : 500);
    case Status::NoSuchWorkitem:
        return emptyAnswer(404);
    default:
        return emptyAnswer(409);
    }
}

std::vector<Http::ResourceHandler> workitemRoutes()
{
    return { Http::ResourceHandler(QStringLiteral("/workitems/{workitem}")).get(&getWorkitem).post(&updateWorkitem) };
}

std::vector<Http::ResourceHandler> workitemsRoutes()
{
    return { Http::ResourceHandler(QStringLiteral("/workitems")).get(&searchWorkitems).post(&createWorklist) };
}

std::vector<Http::ResourceHandler> stateRoutes()
{
    return { Http::ResourceHandler(QStringLiteral("/workitems/{workitem}/state")).put(&changeState) };
}

std::vector<Http::ResourceHandler> cancelRequestRoutes()
{
    return { Http::ResourceHandler(QStringLiteral("/workitems/{workitem}/cancelrequest")).post(&requestCancellation) };
}

} // namespace WorklistRequestProcessor
