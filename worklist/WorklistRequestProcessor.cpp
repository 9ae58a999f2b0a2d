/*
 * Serves the workitem resources over HTTP: search, read, create, update, change of state and
 * request for cancellation. A handler that reads a body first checks its headers, then decodes and
 * parses it into a DICOM file format, takes the fields it needs and passes them to
 * UPSResourceProcessor. That answers with a success flag and a DIMSE status, and the handler turns
 * the two into an HTTP status. Reads go the other way, from stored workitems through data sets to
 * JSON, XML or binary DICOM. The handlers keep no state between requests; the routes at the end
 * bind them to paths and methods.
 */
#include "worklist/WorklistRequestProcessor.h"

#include "core/DicomUid.h"
#include "core/Logger.h"
#include "database/UWLDAO.h"
#include "dicom/objects/DatasetMapping.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "dicom/objects/QueryKeyFilters.h"
#include "dicom/objects/UpsAttributes.h"
#include "dicom/objects/WorklistWriters.h"
#include "dicomweb/DicomWebWriters.h"
#include "dicomweb/MediaType.h"
#include "dicomweb/QidoParameters.h"
#include "dicomweb/RetrieveSteps.h"
#include "http/BodyWriter.h"
#include "worklist/UPSResourceProcessor.h"
#include "worklist/UpsDimseHandlers.h"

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
// Both the type answered by default and the value the handlers compare with to choose between one
// JSON array and the other forms.
const QString kDicomJson = QStringLiteral("application/dicom+json");

// Built at the first call and not at program start, so that kDicomJson, which it copies, is
// already constructed when a request comes in.
const QStringList &answerTypes()
{
    static const QStringList types { kDicomJson, QStringLiteral("application/dicom"),
                                     QStringLiteral("application/octet-stream"),
                                     QStringLiteral("application/dicom+xml") };
    return types;
}

// These types decide how a failed read is answered, not what is tried: checkBodyHeaders lets other
// types through as well. The first entry is the one named to clients in accept-post.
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

// The workitem's data set, never with its Transaction UID.
std::unique_ptr<DcmDataset> workitemDataset(UnifiedProceduresWorklist workitem)
{
    // The parameter is a copy, so the caller's workitem keeps its Transaction UIDs. They are what
    // a performer shows to change a claimed workitem, and an answer that gave them away would let
    // each reader act as that performer.
    for (UnifiedProcedureStep &step : workitem.steps)
        step.transactionUid.clear();
    return writeUpsDataset(workitem);
}

// The workitem as a body of a type other than DICOM JSON.
QByteArray workitemBody(const UnifiedProceduresWorklist &workitem, const QString &type)
{
    QByteArray bytes;
    const std::unique_ptr<DcmDataset> dataset = workitemDataset(workitem);
    // application/dicom and application/octet-stream get the same binary bytes; they differ just
    // in the content type the caller sets.
    if (type == QLatin1String("application/dicom+xml"))
        datasetToXml(*dataset, bytes);
    else
        writeDatasetToBuffer(*dataset, bytes);
    return bytes;
}

// DICOM JSON answers are one array of the workitems.
Http::ResponseData jsonAnswer(const QVector<UnifiedProceduresWorklist> &workitems)
{
    // Owns the data sets while the list holds plain pointers to them, so it must live until the
    // JSON has been written. Growth of the vector moves the unique_ptrs but not the data sets, and
    // the pointers in the list stay valid.
    std::vector<std::unique_ptr<DcmDataset>> datasets;
    QList<DcmDataset *> list;
    for (const UnifiedProceduresWorklist &workitem : workitems) {
        datasets.push_back(workitemDataset(workitem));
        list.append(datasets.back().get());
    }
    QByteArray bytes;
    MetadataWriter::getMetadataInJSon(list, bytes);
    Http::ResponseData response(200);
    Http::addHeader(response.headers, QStringLiteral("content-type"), kDicomJson);
    Http::ByteArrayBodyWriter::create(response, bytes);
    return response;
}

// The body's media type without its parameters, in small letters.
QString bodyType(const Http::Request &request)
{
    // The small letters matter: the callers compare the result with lower-case names, so
    // "Application/DICOM" has to become "application/dicom".
    const QList<MediaType> types = parseMediaTypes(Http::headerValue(request, QStringLiteral("content-type")));
    return types.isEmpty() ? QString() : types.first().text().toLower();
}

// A body the resources do not read: 415 with the type they do read.
Http::ResponseData unreadBodyType(const QString &type)
{
    Http::ResponseData response(415);
    Http::addHeader(response.headers, QStringLiteral("content-type"), QStringLiteral("text/plain; charset=utf-8"));
    Http::addHeader(response.headers, QStringLiteral("accept-post"), bodyTypes().first());
    const QString text = (type.isEmpty() ? QStringLiteral("A body without Content-Type is not read.")
                                         : QStringLiteral("A body of type %1 is not read.").arg(type))
        + QStringLiteral(" Send the workitem as application/dicom: a DICOM data set or file, binary or base64 "
                         "(Content-Encoding: base64).\n");
    Http::ByteArrayBodyWriter::create(response, text.toUtf8());
    return response;
}

// The answer to a body that could not be read as DICOM: 400 when it was
// sent as DICOM, 415 when it was sent as another type.
Http::ResponseData unreadableBody(const Http::Request &request)
{
    // A body sent as text/plain that fails to parse gets 415, for its type was the likely mistake;
    // the same bytes sent as application/dicom get 400.
    const QString type = bodyType(request);
    return bodyTypes().contains(type) ? emptyAnswer(400) : unreadBodyType(type);
}

// Header checks shared by the three resources that read a body: 0 when the
// body may be read, else the status to answer (headerRefusal). DICOM JSON
// and XML bodies are not read; any other type is tried as binary DICOM. The
// body is judged by the bytes received, so a chunked request counts as well
// as a sized one.
int checkBodyHeaders(const Http::Request &request)
{
    // The type is judged before the length, so an empty JSON body is answered with 415 and not
    // with 400.
    const QString type = bodyType(request);
    if (type.isEmpty() || type == QLatin1String("application/dicom+json")
        || type == QLatin1String("application/dicom+xml"))
        return 415;
    if (request.body.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::Wado)
            << "WorklistRequestProcessor::createWorklist: " << "headers incorrect. Content-Length and Content-Encoding is empty.";
        return 400;
    }
    return 0;
}

// The answer of checkBodyHeaders' refusal.
Http::ResponseData headerRefusal(const Http::Request &request, int status)
{
    // Takes just the non-zero results of checkBodyHeaders. The 415 carries a text on what to send
    // instead; other refusals have no body.
    return status == 415 ? unreadBodyType(bodyType(request)) : emptyAnswer(status);
}

QString contentEncoding(const Http::Request &request)
{
    return Http::headerValue(request, QStringLiteral("content-encoding"));
}

// Decodes and parses a body into fileFormat, and logs a failure with the caller's prefix and
// level. The body is passed by value because it is decoded in place, and the request must keep its
// own bytes.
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

// The Transaction UID and Procedure Step State of a state change; false
// when either is missing.
bool takeMandatoryFields(DcmDataset &dataset, QString &transactionUid, QString &procedureStepState)
{
    // The outputs are written after both values have been found, so on failure the caller's
    // strings are unchanged. An attribute that is present but empty counts as missing.
    OFString transaction;
    if (dataset.findAndGetOFString(DCM_TransactionUID, transaction).bad() || transaction.empty()) {
        LogRecord(LogLevel::Error, LogCategory::Wado) << kMandatoryPrefix << "can't find Transaction UID in dataset";
        return false;
    }
    OFString state;
    if (dataset.findAndGetOFString(DCM_ProcedureStepState, state).bad() || state.empty()) {
        LogRecord(LogLevel::Error, LogCategory::Wado) << kMandatoryPrefix << "can't find Procedure Step State in dataset";
        return false;
    }
    transactionUid = QString::fromLatin1(transaction.c_str());
    procedureStepState = QString::fromLatin1(state.c_str());
    return true;
}

// An empty uid becomes the data set's SOP Instance UID, which must then be there.
bool takeUidOfDataset(DcmFileFormat &fileFormat, QString &uid)
{
    // A UID the caller already has wins: the data set is not even looked at, and a different SOP
    // Instance UID in it causes no refusal.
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

// The value passed in is the starting result, which stays when the query has no item for the tag.
// This lets callers chain several names, each later one taking precedence.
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
    // The two parts are needed just for the call; what counts is whether the text can be split
    // into a date and a time.
    QString date, time;
    return splitStartDateTime(fields.value(EntityField::UpsStartDateTime).toString(), &date, &time);
}

// The UID a creation names in its query, in the forms clients use: a bare
// "?{uid}", "workitem={uid}", AffectedSOPInstanceUID or SOPInstanceUID (the
// last of these wins); empty when it names none.
QString workitemUidOfQuery(const Http::Request &request)
{
    QString uid;
    for (const auto &item : Http::queryItems(request)) {
        // In "?1.2.3" the UID is the item's name and its value is empty, hence the test of both.
        // The loop goes on after a match, so "?1.2.3&workitem=1.2.4" gives 1.2.4.
        if (item.second.isEmpty() && DicomUid::isValid(item.first))
            uid = item.first;
        else if (item.first == QLatin1String("workitem"))
            uid = item.second;
    }
    uid = queryItem(request, DCM_AffectedSOPInstanceUID, uid);
    return queryItem(request, DCM_SOPInstanceUID, uid);
}

// An absent parameter, one that is not a number and one too large for 32 bits are treated alike:
// "limit=abc" is no error but gives the fallback.
quint32 numberParameter(const Http::QueryItems &items, const char *name, quint32 fallback)
{
    bool ok = false;
    const quint32 value = Http::queryValue(items, QLatin1String(name)).toUInt(&ok);
    return ok ? value : fallback;
}

} // namespace

// Any encoding other than base64, an empty one included, leaves the bytes as they are.
// QByteArray::fromBase64 skips characters outside its alphabet, so damaged base64 raises no error
// here and shows when the result is parsed.
void decodeBase64Body(QByteArray &body, const QString &contentEncoding)
{
    if (contentEncoding.compare(QLatin1String("base64"), Qt::CaseInsensitive) == 0)
        body = QByteArray::fromBase64(body);
}

// The uid goes both ways: a given one is kept, an empty one is filled from the data set. On
// failure it is unchanged, but fileFormat may already hold what was read.
bool ProcessDicomFile(QByteArray body, const QString &contentEncoding, QString &uid, DcmFileFormat &fileFormat)
{
    return readBody(body, contentEncoding, fileFormat, kProcessPrefix, LogLevel::Warn)
        && takeUidOfDataset(fileFormat, uid);
}

// Runs the same two steps as changeState, for a caller that has the raw bytes and needs no HTTP
// answer. A false result does not tell an unreadable body from a missing field; the log does.
bool RetrieveMandatoryFieldsFromRawData(QByteArray body, const QString &contentEncoding, QString &transactionUid,
                                        QString &procedureStepState)
{
    DcmFileFormat fileFormat;
    return readBody(body, contentEncoding, fileFormat, kMandatoryPrefix, LogLevel::Error)
        && takeMandatoryFields(*fileFormat.getDataset(), transactionUid, procedureStepState);
}

// The answer type is settled before the database is asked, so a request with an unusable Accept
// header costs no search. An empty result is 204, without a body; DICOM JSON puts the matches into
// one array, and the other types get a multipart answer with one part per workitem.
Http::ResponseData searchWorkitems(const Http::Request &request, const Http::PathParameters &)
{
    const Http::QueryItems items = Http::queryItems(request);
    const bool fuzzy = Http::queryValue(items, QStringLiteral("fuzzymatching")) == QLatin1String("true");
    // Without a limit in the query the largest 32-bit number stands for no limit.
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
    // The bounds are not used further here; the call tests that the value is a date-time or a
    // range, so that a malformed one is the client's error (400) and does not reach the search.
    if (filter.contains(EntityField::UpsStartDateTime)
        && !dateTimeMatchBounds(filter.value(EntityField::UpsStartDateTime).toString(), &lower, &upper))
        return emptyAnswer(400);
    if (!UWLDAO::search(filter, &workitems, &total, fuzzy, limit, offset))
        return emptyAnswer(500);
    if (workitems.isEmpty())
        return emptyAnswer(204);
    if (type == kDicomJson)
        return jsonAnswer(workitems);

    // The same boundary must stand in the parts and in the content-type header, or a client cannot
    // split the answer.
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
    // Asked first so that an unknown workitem can be told from a failure: false means the lookup
    // itself failed, while found says whether the workitem exists.
    if (!UWLDAO::findStep(uid, &found))
        return emptyAnswer(500);
    UnifiedProceduresWorklist workitem;
    // When nothing was found the second read is skipped and the answer is 404. When the workitem
    // exists but cannot be loaded, it is 500.
    if (!found || !UPSResourceProcessor::findWorkitem(uid, &workitem))
        return emptyAnswer(found ? 500 : 404);
    if (type == kDicomJson)
        return jsonAnswer({ workitem });

    Http::ResponseData response(200);
    Http::addHeader(response.headers, QStringLiteral("content-type"), type);
    Http::ByteArrayBodyWriter::create(response, workitemBody(workitem, type));
    return response;
}

// Creates a workitem from a DICOM body. Its UID comes from the query or, failing that, from the
// data set; with neither the answer is 400. A success is answered with 201 and the location of the
// new workitem.
Http::ResponseData createWorklist(const Http::Request &request, const Http::PathParameters &)
{
    const QString uid = workitemUidOfQuery(request);
    if (const int refusal = checkBodyHeaders(request))
        return headerRefusal(request, refusal);
    DcmFileFormat fileFormat;
    if (!readBody(request.body, contentEncoding(request), fileFormat, kProcessPrefix, LogLevel::Warn))
        return unreadableBody(request);
    QString workitemUid = uid;
    if (!takeUidOfDataset(fileFormat, workitemUid))
        return emptyAnswer(400);

    DcmDataset &dataset = *fileFormat.getDataset();
    SearchFilter fields = readUpsFields(dataset);
    // Overwrites the UID read from the body, so that the one in the query holds when the two
    // differ.
    fields[EntityField::UpsInstanceUID] = workitemUid;
    if (!isStartDateTimeOrNone(fields))
        return emptyAnswer(400);
    UnifiedProceduresWorklist workitem = UnifiedProceduresWorklist::fromFields(fields);
    // last() needs a step to be there, so fromFields must have made one. The received attributes
    // are kept beside the column fields, which hold just a part of them.
    workitem.steps.last().dataset = UpsAttributes::fromReceived(dataset);
    quint16 status = Status::Success;
    if (UPSResourceProcessor::create(workitem, &status)) {
        Http::ResponseData created = emptyAnswer(201);
        // The new workitem's URL: this collection's path and its UID.
        QString collection = request.path();
        // Without this a request to "/workitems/" would give a location with two slashes before
        // the UID.
        while (collection.endsWith(QLatin1Char('/')))
            collection.chop(1);
        Http::addHeader(created.headers, QStringLiteral("location"),
                        requestBaseUrl(request) + collection + QLatin1Char('/')
                            + QString::fromLatin1(QUrl::toPercentEncoding(workitem.steps.last().instanceUid)));
        return created;
    }
    if (status == Status::DuplicateInstance)
        return emptyAnswer(409);
    // Creation failed here in either case. A status still at Success means that no rule refused
    // the workitem, so the fault is the server's (500); another status is a refusal of the content
    // (400).
    return emptyAnswer(status == Status::Success ? 500 : 400);
}

// Changes attributes of the workitem named in the path. The body goes through readUpsChanges, as
// an N-SET data set does, so both ways of updating read the attributes alike.
Http::ResponseData updateWorkitem(const Http::Request &request, const Http::PathParameters &parameters)
{
    // Only the query names the owner: a Transaction UID in the body is never
    // used. The standard's parameter is "transaction"; the keyword serves too.
    const QString transactionUid
        = queryItem(request, DCM_TransactionUID, Http::queryValue(Http::queryItems(request), QStringLiteral("transaction")));
    if (const int refusal = checkBodyHeaders(request))
        return headerRefusal(request, refusal);
    DcmFileFormat fileFormat;
    if (!readBody(request.body, contentEncoding(request), fileFormat, kProcessPrefix, LogLevel::Warn))
        return unreadableBody(request);
    UnifiedProceduresWorklist changes;
    if (!readUpsChanges(*fileFormat.getDataset(), parameters.value(QStringLiteral("workitem")), transactionUid,
                        &changes)) {
        LogRecord(LogLevel::Warn, LogCategory::Wado)
            << "WorklistRequestProcessor::updateWorkitem: Scheduled Procedure Step Start DateTime is not a date-time";
        return emptyAnswer(400);
    }
    quint16 status = Status::Success;
    const bool updated = UPSResourceProcessor::update(changes, &status);
    // The status alone is not enough: Success together with a false result is a failure without a
    // refusal, answered with 500. Refusals not named below become 409.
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

// Moves the workitem to the state given in the body. Unlike an update, which takes the Transaction
// UID from the query, this needs it in the data set next to the Procedure Step State; if either is
// missing the answer is 400 and the workitem is not touched.
Http::ResponseData changeState(const Http::Request &request, const Http::PathParameters &parameters)
{
    if (const int refusal = checkBodyHeaders(request))
        return headerRefusal(request, refusal);
    DcmFileFormat fileFormat;
    if (!readBody(request.body, contentEncoding(request), fileFormat, kMandatoryPrefix, LogLevel::Error))
        return unreadableBody(request);
    QString transactionUid;
    QString state;
    if (!takeMandatoryFields(*fileFormat.getDataset(), transactionUid, state))
        return emptyAnswer(400);

    quint16 status = Status::Success;
    const bool changed = UPSResourceProcessor::changeState(parameters.value(QStringLiteral("workitem")),
                                                           transactionUid, state, &status);
    // Refusals for what was asked give 400, an unknown workitem 404, and the remaining ones 409.
    // Success is 202 here, where an update answers 200.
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

// Uses just the UID in the path; the body and its headers are not read, so a request without a
// body is accepted.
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

// The name in braces must stay "workitem", the key under which the handlers look up the path
// parameter. POST on this path changes an existing workitem.
std::vector<Http::ResourceHandler> workitemRoutes()
{
    return { Http::ResourceHandler(QStringLiteral("/workitems/{workitem}")).get(&getWorkitem).post(&updateWorkitem) };
}

// POST on the collection creates, in contrast to POST on a single workitem. The location header of
// a creation is built from this request path, so the new URL leads to the route of the single
// workitem.
std::vector<Http::ResourceHandler> workitemsRoutes()
{
    return { Http::ResourceHandler(QStringLiteral("/workitems")).get(&searchWorkitems).post(&createWorklist) };
}

// A state change is a PUT on its own path, apart from the update of attributes.
std::vector<Http::ResourceHandler> stateRoutes()
{
    return { Http::ResourceHandler(QStringLiteral("/workitems/{workitem}/state")).put(&changeState) };
}

std::vector<Http::ResourceHandler> cancelRequestRoutes()
{
    return { Http::ResourceHandler(QStringLiteral("/workitems/{workitem}/cancelrequest")).post(&requestCancellation) };
}

} // namespace WorklistRequestProcessor
