/*
 * Answers the HTTP routes for one stored DICOM object: its record as JSON, its file, a picture,
 * its tags as XML, or its embedded PDF or video. Each route first settles the media type or range,
 * then looks the object up with findObject or by UID alone, and turns a failed query into 500 and
 * a missing object into 404. Tags and payload go through readStoredFile, which yields a shared
 * parsed file. For a payload that file moves on into a PayloadBodyWriter, which reads pieces while
 * the answer is being sent, so it outlives the handler. No state is shared between requests except
 * constant tables.
 */
#include "rest/ObjectsRequestProcessor.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "database/DicomObjectsDAO.h"
#include "dicom/objects/StoredObjectFile.h"
#include "http/BodyWriter.h"
#include "http/Builders.h"
#include "rest/MediaTypeSelection.h"
#include "rest/ObjectImageRendering.h"
#include "rest/RecordJson.h"

#include <QHash>

#include <memory>

namespace ObjectsRequestProcessor {

namespace {

// Encapsulated PDF Storage. getObjectPayload compares the record's SOP class with it to choose the
// PDF path.
const QString kPdfSopClass = QStringLiteral("1.2.840.10008.5.1.4.1.1.104.1");
// MPEG-2 video. It both marks an object as video and, in getVideoPayload, selects video/mpeg2
// instead of video/mp4.
const QString kMpeg2TransferSyntax = QStringLiteral("1.2.840.10008.1.2.4.100");

void warn(const QString &line)
{
    LogRecord(LogLevel::Warn, LogCategory::Http) << line;
}

QString objectUidOf(const Http::PathParameters &parameters)
{
    return parameters.value(QStringLiteral("object-uid"));
}

QStringList acceptValues(const Http::Request &request)
{
    return Http::headerValues(request.headers, QStringLiteral("accept"));
}

// The body names the types the route can give, so a client can correct its Accept header. The
// caller passes the list in the order it should be shown.
Http::ResponseData notAcceptable(const QStringList &listed)
{
    Http::ResponseData response(406);
    Http::ByteArrayBodyWriter::create(response, notAcceptableBody(listed).toUtf8());
    return response;
}

// The object the path names: under a series and study only when it belongs
// to them. The failure answer in *failure (status 0 when found).
std::shared_ptr<DicomObject> findObject(const Http::PathParameters &parameters, Http::ResponseData *failure)
{
    std::shared_ptr<DicomObject> object;
    // On the short route the path has no series or study, so those two values are empty and the
    // UID alone decides. A failed query and an absent row are kept apart: the first returns false
    // and becomes 500, the second returns true with a null pointer and becomes 404. Callers test
    // the returned pointer, not the status.
    if (!DicomObjectsDAO::selectObject(objectUidOf(parameters), &object, parameters.value(QStringLiteral("series-uid")),
                                       parameters.value(QStringLiteral("study-uid")))) {
        *failure = Http::internalServerError();
    } else if (!object) {
        *failure = Http::notFound();
    } else {
        failure->status = 0;
    }
    return object;
}

// Opens and parses the stored file; a partial read goes on only when strict
// mode is off. prefix starts every WARN line of the route.
std::shared_ptr<StoredObjectFile> readStoredFile(const QString &path, const QString &prefix, const QString &separator)
{
    // Shared ownership, because a payload answer goes on reading from the file after the handler
    // has returned.
    auto file = std::make_shared<StoredObjectFile>();
    QString text;
    // A file that cannot be opened ends the request in either mode, as there is nothing to work
    // with. Only a failure of load below can be tolerated.
    if (!file->open(path, &text)) {
        warn(prefix + separator + QStringLiteral("error opening file ") + path + QStringLiteral(": ") + text);
        return nullptr;
    }
    if (!file->load(&text)) {
        warn(prefix + separator + QStringLiteral("error loading file ") + path + QStringLiteral(": ") + text);
        // In strict mode the null result makes the caller answer 500. Otherwise the elements read
        // so far are used, and the log then holds two lines for the request: the load error and
        // the notice below.
        if (Config::dicomStrictStandard.value())
            return nullptr;
        warn(prefix + QStringLiteral(": trying work with partially loaded dataset"));
    }
    return file;
}

Http::ResponseData getObjectJson(const QString &uid)
{
    DicomObject *found = nullptr;
    if (!DicomObjectsDAO::selectObjectBySopInstanceUid(uid, &found))
        return Http::internalServerError();
    // The DAO hands out a raw pointer and the record is owned here from now on, so both returns
    // below free it. The pointer is null when no row has this UID.
    const std::unique_ptr<DicomObject> object(found);
    if (!object)
        return Http::notFound();
    return Http::okJsonObject(objectToJson(object.get()));
}

Http::ResponseData downloadObject(const Http::Request &request, const Http::PathParameters &parameters)
{
    Q_UNUSED(request)
    Http::ResponseData failure;
    // getObject has made this lookup already for a path with a series and study, but only to check
    // membership. This one supplies the record whose file path is needed, and on the short route
    // it is the only lookup.
    const std::shared_ptr<DicomObject> object = findObject(parameters, &failure);
    if (!object)
        return failure;
    const QString uid = objectUidOf(parameters);
    const QString path = object->filePath();
    Http::ResponseData response;
    // Streamed from disk piece by piece, never held whole. An empty file
    // holds no object: it is not sent as one.
    if (!Http::FileBodyWriter::create(response, path) || response.bodyWriter->size() == 0) {
        warn(QStringLiteral("InstanceRequestProcessor: can not open object ") + uid + QStringLiteral(" with path ") + path);
        return Http::internalServerError();
    }
    Http::setHeader(response.headers, QStringLiteral("content-type"), QStringLiteral("application/dicom"));
    // The UID becomes part of the name offered for saving: 1.2.3 gives object_1.2.3.dcm.
    Http::setHeader(response.headers, QStringLiteral("content-disposition"),
                    QStringLiteral("attachment; filename=\"object_%1.dcm\"").arg(uid));
    return response;
}

// A window of the payload read from the file while it is sent.
class PayloadBodyWriter : public Http::BodyWriter
{
public:
    // The window must lie inside the payload: first is an offset from the payload's start and
    // length counts the bytes from there. payloadResponse has clamped both before it constructs
    // the writer.
    PayloadBodyWriter(std::shared_ptr<StoredObjectFile> file, EncapsulatedPayload payload, qint64 first, qint64 length)
        : file(std::move(file)), payload(std::move(payload)), position(first), length(length), remaining(length)
    {
    }
    // The full length of the window, which stays the same while remaining falls, so it can be
    // asked for at any point of the sending.
    qint64 size() const override { return length; }
    bool atEnd() const override { return remaining <= 0; }
    bool writeSome(QIODevice *device, qint64 budget) override
    {
        // At least one byte, so that a budget of 0 still makes progress, and at most one piece or
        // what is left. With a budget of 0 and 500 bytes remaining, count is 1; with a very large
        // budget it is the smaller of Http::BodyPieceSize and 500.
        const qint64 count = qMin(qMax<qint64>(budget, 1), qMin(Http::BodyPieceSize, remaining));
        piece.resize(int(count));
        QString text;
        if (!payload.read(position, count, piece.data(), &text)) {
            // The status line may be sent by now, so the failure can no longer become a 500.
            // Clearing remaining makes atEnd true, and false reports the broken body to the
            // caller.
            warn(QStringLiteral("ObjectsRequestProcessor::getObjectPayload failed to get content: ") + text);
            remaining = 0;
            return false;
        }
        // The position moves on before the write. A short write returns false and its piece is not
        // offered again, so false has to end the sending.
        position += count;
        remaining -= count;
        return device->write(piece.constData(), count) == count;
    }

private:
    std::shared_ptr<StoredObjectFile> file; // keeps the stored file open
    // Declared after file and therefore destroyed before it, so the stored file is still there
    // while the payload is torn down.
    EncapsulatedPayload payload;
    qint64 position;
    const qint64 length;
    qint64 remaining;
    QByteArray piece;
};

// 200 or 206 with the window first..last of the payload, or 416.
Http::ResponseData payloadResponse(std::shared_ptr<StoredObjectFile> file, EncapsulatedPayload payload,
                                   const Http::Range &range, const QString &contentType)
{
    // Without a range the window is the whole payload. first and last are both inclusive offsets,
    // as in the Range header: a size of 1000 gives 0 to 999.
    const qint64 size = payload.size();
    qint64 first = 0;
    qint64 last = size - 1;
    if (range.isPresent()) {
        // With a size of 1000, "bytes=-200" gives first 800 and leaves last at 999. A suffix
        // longer than the payload is cut to the whole of it by the lower bound of 0.
        if (range.isStartEmpty() && !range.isEndEmpty()) {
            // A suffix range: the last N bytes.
            first = qMax<qint64>(0, size - range.last());
        } else {
            // An open end keeps last at the final byte, and an end beyond the payload is cut to
            // it: with a size of 1000, "bytes=900-5000" becomes 900 to 999.
            first = range.first();
            if (!range.isEndEmpty())
                last = qMin<qint64>(range.last(), size - 1);
        }
    }
    if (first > last) {
        Http::ResponseData response = Http::rangeNotSatisfiable();
        Http::setHeader(response.headers, QStringLiteral("content-range"), QStringLiteral("bytes */%1").arg(size));
        return response;
    }
    // The first window read now: a failure still answers 500.
    Http::ResponseData response(range.isPresent() ? 206 : 200);
    // Both ends count, so 800 to 999 is 200 bytes. The check above guarantees at least 1 here, and
    // the probe therefore reads exactly one byte.
    const qint64 length = last - first + 1;
    QByteArray probe(int(qMin<qint64>(length, 1)), Qt::Uninitialized);
    QString text;
    if (!payload.read(first, probe.size(), probe.data(), &text)) {
        warn(QStringLiteral("ObjectsRequestProcessor::getObjectPayload failed to get content: ") + text);
        return Http::internalServerError();
    }
    Http::setHeader(response.headers, QStringLiteral("content-type"), contentType);
    Http::setHeader(response.headers, QStringLiteral("accept-ranges"), QStringLiteral("bytes"));
    Http::setHeader(response.headers, QStringLiteral("content-range"),
                    QStringLiteral("bytes %1-%2/%3").arg(first).arg(last).arg(size));
    // The writer takes over the file and the payload, which keeps the stored file open until the
    // body has been sent. Neither may be used here after the moves.
    response.bodyWriter = std::make_unique<PayloadBodyWriter>(std::move(file), std::move(payload), first, length);
    return response;
}

Http::ResponseData getPdfPayload(std::shared_ptr<StoredObjectFile> file, const Http::Range &range)
{
    EncapsulatedPayload::Failure failure = EncapsulatedPayload::Failure::None;
    QString text;
    EncapsulatedPayload payload = EncapsulatedPayload::document(*file, &failure, &text);
    if (failure != EncapsulatedPayload::Failure::None) {
        warn(QStringLiteral("ObjectsRequestProcessor::getObjectPayload failed to find document element: ") + text);
        return Http::internalServerError();
    }
    // Moving the shared pointer hands on ownership but leaves the StoredObjectFile where it is, so
    // the payload built from it above stays usable.
    return payloadResponse(std::move(file), std::move(payload), range, QStringLiteral("application/pdf"));
}

Http::ResponseData getVideoPayload(std::shared_ptr<StoredObjectFile> file, const Http::Range &range,
                                   const DicomObject &object)
{
    using Failure = EncapsulatedPayload::Failure;
    Failure failure = Failure::None;
    QString text;
    EncapsulatedPayload payload = EncapsulatedPayload::videoFragments(*file, &failure, &text);
    const QString prefix = QStringLiteral("ObjectsRequestProcessor::getObjectPayload ");
    // Each failure gets its own log line but the same 500 for the client. There is no default
    // branch: a value added to Failure needs a case here, or it would go on to the answer as if
    // the payload had been found.
    switch (failure) {
    case Failure::None:
        break;
    case Failure::MissingElement:
        warn(prefix + QStringLiteral("failed to find pixeldata element: ") + text);
        return Http::internalServerError();
    case Failure::NoPixelSequence:
        warn(prefix + QStringLiteral("failed to get pixeldata: ") + text);
        return Http::internalServerError();
    case Failure::NoFragment:
        warn(prefix + QStringLiteral("failed to get pixel item"));
        return Http::internalServerError();
    case Failure::Empty:
        warn(prefix + QStringLiteral("pixeldata is empty"));
        return Http::internalServerError();
    }
    // The caller has already let only the syntaxes of isVideoTransferSyntax through, so whatever
    // is not MPEG-2 here is one of its two MPEG-4 syntaxes.
    const QString contentType = object.transferSyntaxUid == kMpeg2TransferSyntax ? QStringLiteral("video/mpeg2")
                                                                                 : QStringLiteral("video/mp4");
    return payloadResponse(std::move(file), std::move(payload), range, contentType);
}

// A syntax added here is served as video/mp4 unless getVideoPayload is taught another type.
bool isVideoTransferSyntax(const QString &uid)
{
    return uid == kMpeg2TransferSyntax || uid == QLatin1String("1.2.840.10008.1.2.4.102")
           || uid == QLatin1String("1.2.840.10008.1.2.4.103");
}

} // namespace

QString dicomCharsetName(const QString &specificCharacterSet)
{
    // Built once on first use and only read afterwards, so worker threads can share it. Keys match
    // exactly, including case. A value with several sets joined by a backslash matches no key,
    // even when one of its parts is listed.
    static const QHash<QString, QString> names{
        { QStringLiteral("ISO_IR 100"), QStringLiteral("ISO-8859-1") },
        { QStringLiteral("ISO_IR 101"), QStringLiteral("ISO-8859-2") },
        { QStringLiteral("ISO_IR 109"), QStringLiteral("ISO-8859-3") },
        { QStringLiteral("ISO_IR 110"), QStringLiteral("ISO-8859-4") },
        { QStringLiteral("ISO_IR 144"), QStringLiteral("ISO-8859-5") },
        { QStringLiteral("ISO_IR 127"), QStringLiteral("ISO-8859-6") },
        { QStringLiteral("ISO_IR 126"), QStringLiteral("ISO-8859-7") },
        { QStringLiteral("ISO_IR 138"), QStringLiteral("ISO-8859-8") },
        { QStringLiteral("ISO_IR 148"), QStringLiteral("ISO-8859-9") },
        { QStringLiteral("ISO_IR 192"), QStringLiteral("UTF-8") },
        { QStringLiteral("Windows-1251"), QStringLiteral("Windows-1251") },
        // The other defined terms (ISO_IR 13, ISO_IR 166, the ISO 2022
        // sets, GB18030, GBK) name no charset parameter.
    };
    // An unknown value gives an empty string, which getDicomTags takes as a sign to leave the
    // charset parameter out.
    return names.value(specificCharacterSet);
}

Http::ResponseData getObject(const Http::Request &request, const Http::PathParameters &parameters)
{
    // The positions matter: the branches below compare with offered.at(1) to offered.at(3), and
    // JSON at position 0 is what remains. Reordering the list means changing those indexes too.
    static const QStringList offered{ QStringLiteral("application/json"), QStringLiteral("application/dicom"),
                                      QStringLiteral("image/png"), QStringLiteral("image/jpeg") };
    const QString type = selectMediaType(acceptValues(request), offered);
    const QString uid = objectUidOf(parameters);
    if (type.isEmpty()) {
        return notAcceptable({ QStringLiteral("application/json"), QStringLiteral("application/dicom"),
                               QStringLiteral("image/jpeg"), QStringLiteral("image/png") });
    }
    // Under a series and study, the object must belong to them for every type.
    if (parameters.contains(QStringLiteral("series-uid"))) {
        // The picture and JSON branches pass on only the object's UID and would answer for an
        // object of another series. The check therefore comes before the choice of type.
        Http::ResponseData failure;
        if (!findObject(parameters, &failure))
            return failure;
    }
    if (type == offered.at(1))
        return downloadObject(request, parameters);
    if (type == offered.at(2))
        return renderObjectImage(request.url, uid, QStringLiteral("png"));
    if (type == offered.at(3))
        return renderObjectImage(request.url, uid, QStringLiteral("jpeg"));
    // type is not empty and matched none of the three above, so it is application/json.
    return getObjectJson(uid);
}

Http::ResponseData getDicomTags(const Http::Request &request, const Http::PathParameters &parameters)
{
    Q_UNUSED(request)
    Http::ResponseData failure;
    const std::shared_ptr<DicomObject> object = findObject(parameters, &failure);
    if (!object)
        return failure;
    const QString prefix = QStringLiteral("ObjectsRequestProcessor::getDicomTags");
    const std::shared_ptr<StoredObjectFile> file = readStoredFile(object->filePath(), prefix, QStringLiteral(": "));
    if (!file)
        return Http::internalServerError();
    QByteArray xml;
    QString text;
    // The XML is built whole in memory before any header is set, so a failure can still be
    // answered with 500.
    if (!file->writeXml(&xml, &text)) {
        warn(prefix + QStringLiteral(": writing XML failed. Error: ") + text);
        return Http::internalServerError();
    }
    // The charset is the one the file itself declares. ISO_IR 100 gives "application/dicom+xml;
    // charset=ISO-8859-1", and a value without a mapping gives the bare media type.
    const QString charset = dicomCharsetName(file->specificCharacterSet());
    Http::ResponseData response;
    Http::setHeader(response.headers, QStringLiteral("content-type"),
                    QStringLiteral("application/dicom+xml")
                        + (charset.isEmpty() ? QString() : QStringLiteral("; charset=") + charset));
    Http::ByteArrayBodyWriter::create(response, xml);
    return response;
}

Http::ResponseData getObjectPayload(const Http::Request &request, const Http::PathParameters &parameters)
{
    static const QStringList offered{ QStringLiteral("application/pdf"), QStringLiteral("video/mpeg2"),
                                      QStringLiteral("video/mp4") };
    // Accept only has to admit one of the three types. Which type is sent follows from the stored
    // object further down.
    if (selectMediaType(acceptValues(request), offered).isEmpty())
        return notAcceptable(offered);
    // Checked before the database and the file are touched, so a malformed range or a unit other
    // than bytes costs no lookup. The payload's size is unknown at this point, so this 416 has no
    // content-range, unlike the one from payloadResponse.
    const Http::Range range = Http::Range::parse(Http::headerValue(request.headers, QStringLiteral("range")));
    if (range.isPresent() && (!range.isValid() || !range.isBytes()))
        return Http::rangeNotSatisfiable();
    Http::ResponseData failure;
    const std::shared_ptr<DicomObject> object = findObject(parameters, &failure);
    if (!object)
        return failure;
    const std::shared_ptr<StoredObjectFile> file
        = readStoredFile(object->filePath(), QStringLiteral("ObjectsRequestProcessor::getObjectPayload"), QStringLiteral(" "));
    if (!file)
        return Http::internalServerError();
    // A PDF is recognised by its SOP class but a video by its transfer syntax, as videos occur
    // under several SOP classes.
    if (object->sopClassUid == kPdfSopClass)
        return getPdfPayload(file, range);
    if (isVideoTransferSyntax(object->transferSyntaxUid))
        return getVideoPayload(file, range, *object);
    // The object exists but holds neither a PDF nor a video, which is 204 and not 404.
    return Http::noContent();
}

} // namespace ObjectsRequestProcessor
