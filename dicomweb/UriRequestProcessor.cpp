/*
 * Answers a WADO-URI request in one pass: the media type is negotiated, the parameters are
 * checked, the one object is looked up, and the chosen type then picks the branch that makes the
 * body. Checks that need no database come first, so a malformed request costs no query. Pictures,
 * PDFs and converted files are built whole in memory, while an object wanted as stored is attached
 * as a file body. Nearly every failure ends in an empty answer whose status tells the kind; pixels
 * that cannot be drawn get a text instead.
 */
#include "dicomweb/UriRequestProcessor.h"

#include "core/Logger.h"
#include "database/DicomObjectSelections.h"
#include "dicom/objects/ImageRendering.h"
#include "dicom/objects/Palette.h"
#include "dicom/objects/StoredObjectFile.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "dicomweb/MediaType.h"
#include "dicomweb/RetrieveSteps.h"
#include "dicomweb/WadoUriParameters.h"
#include "http/BodyWriter.h"
#include "http/Builders.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <memory>

namespace {

const QString kDicomType = QStringLiteral("application/dicom");
const QString kPdfType = QStringLiteral("application/pdf");
const char *const kEncapsulatedPdfClass = "1.2.840.10008.5.1.4.1.1.104.1";

const QStringList &offeredTypes()
{
    static const QStringList types { kDicomType, QStringLiteral("image/gif"), QStringLiteral("image/jpeg"),
                                     QStringLiteral("image/png"), kPdfType };
    return types;
}

// The sign does not matter and a tolerance replaces an exact comparison: 0 counts as not given,
// while -40 and 0.5 count as given.
bool isZero(const FixedPoint &value)
{
    return std::fabs(value.toDouble()) <= 1e-12;
}

// The one object of the three UIDs, each matched literally; status 200, 404 or 500.
std::unique_ptr<DicomObject> lookup(const WadoUriParameters &parameters, int &status)
{
    SearchFilter filter;
    insertLiteralUid(filter, EntityField::StudyInstanceUID, parameters.studyUID);
    insertLiteralUid(filter, EntityField::SeriesInstanceUID, parameters.seriesUID);
    insertLiteralUid(filter, EntityField::SOPInstanceUID, parameters.objectUID);
    QVector<DicomObject *> objects;
    const bool selected = DicomObjectsDAO::selectObjectsForWado(filter, &objects, false, 1, 0);
    // The vector holds raw pointers that this function must free. value(0) gives null for an empty
    // result, so no match needs no case of its own; the loop below deletes whatever follows the
    // first object.
    std::unique_ptr<DicomObject> object(objects.value(0));
    for (int i = 1; i < objects.size(); ++i)
        delete objects[i];
    // A failed query outranks its result: it gives 500 even if the vector holds something. The
    // pointer is null with 404, so a caller must look at the status before using it.
    status = !selected ? 500 : object ? 200 : 404;
    return object;
}

// Frame 0 asks for the first frame as the whole picture; frame N for that
// frame. The renderer's status.
int renderPicture(DicomObject &object, const WadoUriParameters &parameters, const QString &format,
                  QByteArray &picture)
{
    const WindowLevel window(parameters.windowCenter.toDouble(), parameters.windowWidth.toDouble());
    const Palette palette = Palette::makeGreyLevel();
    // The limit is applied while the value is still unsigned: 250 becomes 100, and a huge number
    // cannot turn negative in the cast to int.
    const int quality = int(std::min<quint32>(parameters.quality, 100));
    int status = 0;
    if (parameters.frameNumber == 0) {
        status = makeThumbnailImage(&object, picture, parameters.rows, parameters.columns, parameters.annotation,
                                    window, palette, format, quality, parameters.region);
    } else {
        // Requests count frames from 1, the renderer from 0: frame 1 becomes index 0. The
        // subtraction cannot wrap because 0 took the branch above, and 4294967295 is held at
        // INT_MAX instead of becoming a negative index.
        const int frameIndex = int(std::min<quint32>(parameters.frameNumber - 1, INT_MAX));
        status = makeRenderedImage(&object, frameIndex, picture, parameters.rows, parameters.columns,
                                   parameters.annotation, window, palette, format, quality, parameters.region);
    }
    return status;
}

Http::ResponseData answerWith(const QString &type, const QByteArray &bytes)
{
    Http::ResponseData response(200);
    Http::addHeader(response.headers, QStringLiteral("content-type"), type);
    Http::ByteArrayBodyWriter::create(response, bytes);
    return response;
}

// For a step that reported success but left no bytes: the request was valid, so the answer is 500
// and not 400.
Http::ResponseData emptyBodyProduced()
{
    LogRecord(LogLevel::Error, LogCategory::Wado) << "UriRequestProcessor::retriveInstances: response body is empty";
    return emptyAnswer(500);
}

} // namespace

namespace UriRequestProcessor {

// The order of the checks decides the status when several things are wrong: an unacceptable media
// type gives 406 even if UIDs are missing, and a bad UID gives 400 without a lookup.
Http::ResponseData retriveInstances(const Http::Request &request, const Http::PathParameters &)
{
    WadoUriParameters parameters(request);
    parameters.defaultMediaType = kDicomType;
    parameters.offeredMediaTypes = offeredTypes();
    bool acceptable = false;
    const MediaType chosen = negotiateMediaType(parameters.defaultMediaType, parameters.offeredMediaTypes,
                                                parameters.accept, acceptHeaderValue(request), &acceptable);
    if (!acceptable)
        return emptyAnswer(406);
    if (parameters.requestType.isEmpty() || parameters.studyUID.isEmpty() || parameters.seriesUID.isEmpty()
        || parameters.objectUID.isEmpty())
        return emptyAnswer(400);
    if (!isUsableUid(parameters.studyUID) || !isUsableUid(parameters.seriesUID) || !isUsableUid(parameters.objectUID))
        return emptyAnswer(400);
    // Half a window is a mistake; none at all leaves the object's own.
    if (isZero(parameters.windowCenter) != isZero(parameters.windowWidth))
        return emptyAnswer(400);

    const QString type = chosen.text();
    int status = 0;
    // Held as a shared pointer because the conversion below is passed it in that form; the other
    // branches only dereference it.
    const std::shared_ptr<DicomObject> object = lookup(parameters, status);
    if (status != 200)
        return emptyAnswer(status);

    // The subtype doubles as the renderer's format name: image/png draws with "png".
    if (chosen.type == QLatin1String("image")) {
        QByteArray picture;
        const int rendered = renderPicture(*object, parameters, chosen.subtype, picture);
        // Pixels in a form that cannot be drawn are no fault of the request.
        if (rendered == RenderStatus::NotDrawable)
            return Http::notAcceptable(notDrawableText());
        if (rendered != RenderStatus::Ok)
            return emptyAnswer(400);
        return picture.isEmpty() ? emptyBodyProduced() : answerWith(type, picture);
    }
    if (type == kPdfType) {
        QByteArray document;
        if (!retrieveEncapsulatedPdf(*object, document))
            return emptyAnswer(400);
        return document.isEmpty() ? emptyBodyProduced() : answerWith(type, document);
    }
    // Another syntax than the stored one, asked by "transferSyntax".
    const QString asked = parameters.transferSyntax.trimmed();
    // Only application/dicom gets this far. Asking for the syntax the object is already stored in
    // skips conversion and streams the file. An unsupported syntax is refused with 406 here,
    // whereas the study, series and instance retrievals fall back to Explicit VR Little Endian.
    if (!asked.isEmpty() && asked != object->transferSyntaxUid) {
        if (!TransferSyntaxes::supportedTransferSyntaxes().contains(asked))
            return emptyAnswer(406);
        QByteArray bytes;
        // An object whose pixel data do not convert is refused as the picture of one is.
        if (convertedFileBytes(object, DcmXfer(asked.toLatin1().constData()).getXfer(), bytes) != Conversion::Done)
            return emptyAnswer(400);
        return bytes.isEmpty() ? emptyBodyProduced() : answerWith(type, bytes);
    }
    Http::ResponseData response(200);
    if (!retrieveDataset(*object, response))
        return emptyAnswer(400);
    // The body writer exists here because retrieveDataset returned true. An empty stored file is
    // caught before anything is sent.
    if (response.bodyWriter->size() <= 0)
        return emptyBodyProduced();
    Http::addHeader(response.headers, QStringLiteral("content-type"), type);
    return response;
}

bool retrieveDataset(const DicomObject &object, Http::ResponseData &response)
{
    const QString path = object.filePath();
    if (path.isEmpty() || !Http::FileBodyWriter::create(response, path)) {
        LogRecord(LogLevel::Error, LogCategory::ServerCore) << "UriRequestProcessor::retrieveDataset: error loading file";
        return false;
    }
    return true;
}

bool retrieveEncapsulatedPdf(const DicomObject &object, QByteArray &bytes)
{
    // Checked before the file is opened, so an object of another class costs no disk access.
    if (object.sopClassUid != QLatin1String(kEncapsulatedPdfClass))
        return false;
    StoredObjectFile file;
    QString errorText;
    if (!file.open(object.filePath(), &errorText) || !file.load(&errorText))
        return false;
    EncapsulatedPayload::Failure failure = EncapsulatedPayload::Failure::None;
    EncapsulatedPayload document = EncapsulatedPayload::document(file, &failure, &errorText);
    // An empty document is no failure here: it returns true with no bytes, which retriveInstances
    // answers with 500. Sizes above INT_MAX are refused because the buffer is sized with an int.
    if ((failure != EncapsulatedPayload::Failure::None && failure != EncapsulatedPayload::Failure::Empty)
        || document.size() > INT_MAX)
        return false;
    // The buffer must have its full size before read writes into it. When the read fails it keeps
    // that size, so the caller must ignore bytes on false.
    bytes.resize(int(document.size()));
    return document.size() == 0 || document.read(0, document.size(), bytes.data(), &errorText);
}

} // namespace UriRequestProcessor
