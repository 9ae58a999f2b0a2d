/*
 * Takes a WADO-RS request from its Accept header and path to a list of looked-up objects, and
 * holds the shared helpers that read those objects' files and build the answers. The constructor
 * runs the steps in a fixed order and stops at the first that fails, leaving the HTTP status for
 * the handler to check before it uses the objects. The file helpers return failure instead of
 * throwing, and the two that read the stored file directly also log it.
 */
#include "dicomweb/RetrieveSteps.h"

#include "core/Logger.h"
#include "database/DicomObjectSelections.h"
#include "database/EntityField.h"
#include "dicom/objects/ConvertedObjectFile.h"
#include "dicom/objects/StoredObjectFile.h"

#include <QFile>
#include <QFileInfo>

namespace {

// What one byte array holds at most.
constexpr qint64 kLargestBytes = 0x7FFFFFFF - 64;

} // namespace

namespace PathParameter {
const QString &study()
{
    static const QString name = QStringLiteral("study");
    return name;
}
const QString &series()
{
    static const QString name = QStringLiteral("series");
    return name;
}
const QString &instance()
{
    static const QString name = QStringLiteral("instance");
    return name;
}
} // namespace PathParameter

// Checks each UTF-16 unit: 0x1F and 0x7F are refused, 0x20 and wildcards pass. An empty string
// passes too.
bool isUsableUid(const QString &uid)
{
    for (const QChar c : uid) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

void insertLiteralUid(SearchFilter &filter, int key, const QString &uid)
{
    filter.insert(key, QStringList { uid });
}

bool insertPathUids(const Http::PathParameters &pathParameters, SearchFilter &filter)
{
    // The pairs hold references, which stay valid because the PathParameter functions return
    // static strings.
    const std::pair<const QString &, int> keys[] = { { PathParameter::study(), EntityField::StudyInstanceUID },
                                                     { PathParameter::series(), EntityField::SeriesInstanceUID },
                                                     { PathParameter::instance(), EntityField::SOPInstanceUID } };
    bool usable = true;
    // A parameter missing from the path adds no condition, so a path with only a study selects by
    // study alone.
    for (const auto &key : keys) {
        if (!pathParameters.contains(key.first))
            continue;
        const QString uid = pathParameters.value(key.first);
        usable = usable && isUsableUid(uid);
        insertLiteralUid(filter, key.second, uid);
    }
    return usable;
}

RetrieveSteps::RetrieveSteps(const Http::Request &request, const Http::PathParameters &pathParameters,
                             const QStringList &offered, const QString &defaultMediaType, quint32 limit)
    : rendered(request)
{
    rendered.offeredMediaTypes = offered;
    // value(0) gives an empty string when nothing is offered, where an index would be out of
    // range.
    rendered.defaultMediaType = defaultMediaType.isEmpty() ? offered.value(0) : defaultMediaType;
    bool acceptable = false;
    chosen = rendered.mediaType(&acceptable);
    // Tested before the path, so a request that fails both ways gets 406, and neither failure
    // reaches the database.
    if (!acceptable) {
        failureStatus = 406;
        return;
    }
    SearchFilter filter;
    if (!insertPathUids(pathParameters, filter)) {
        failureStatus = 400;
        return;
    }
    QVector<DicomObject *> objects;
    const bool selected = DicomObjectsDAO::selectObjectsForWado(filter, &objects, false, limit, 0);
    // The raw pointers go into shared_ptrs before the result is checked, so objects handed over by
    // a failed selection are freed as well.
    found.reserve(size_t(objects.size()));
    for (DicomObject *object : objects)
        found.emplace_back(object);
    // Failure is tested before emptiness: a failed lookup with no objects is 500, not 404.
    if (!selected)
        failureStatus = 500;
    else if (found.empty())
        failureStatus = 404;
}

Http::ResponseData emptyAnswer(int status)
{
    return Http::ResponseData(status);
}

Http::ResponseData multipartAnswer(int status, const QString &type, const QString &boundary,
                                   const QList<Http::MultipartPart> &parts)
{
    Http::ResponseData response(status);
    Http::addHeader(response.headers, QStringLiteral("content-type"), multipartRelatedContentType(type, boundary));
    // The boundary argument reaches only the header here, so each part must already carry the same
    // boundary itself.
    Http::MultipartBodyWriter::create(response, parts);
    return response;
}

Http::ResponseData streamedMultipartAnswer(int status, const QString &type, const QString &boundary, Http::NextPart next)
{
    Http::ResponseData response(status);
    Http::addHeader(response.headers, QStringLiteral("content-type"), multipartRelatedContentType(type, boundary));
    Http::createStreamedMultipart(response, boundary, std::move(next));
    return response;
}

bool readStoredObject(const DicomObject &object, StoredObjectFile &file, QString *errorText)
{
    const QString path = object.filePath();
    QString error;
    // An empty file reads as an empty data set: it holds no object.
    const QFileInfo info(path);
    // A missing path is not a file, so it goes on to open(), which supplies the reason.
    const bool empty = info.isFile() && info.size() == 0;
    if (empty)
        error = QStringLiteral("the file is empty");
    // The chain stops at the first failure, so load() runs only on an opened file.
    const bool read = !empty && file.open(path, &error) && file.load(&error);
    if (!read)
        logUnreadableStoredFile(object, path, error);
    if (errorText)
        *errorText = error;
    return read;
}

bool storedFileAvailable(const DicomObject &object, qint64 *size)
{
    const QString path = object.filePath();
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        logUnreadableStoredFile(object, path, file.errorString());
        return false;
    }
    if (file.size() == 0) {
        logUnreadableStoredFile(object, path, QStringLiteral("the file is empty"));
        return false;
    }
    // Written only on success; after a false return the caller's variable is unchanged.
    if (size)
        *size = file.size();
    return true;
}

void logUnreadableStoredFile(const DicomObject &object, const QString &path, const QString &reason)
{
    LogRecord(LogLevel::Error, LogCategory::Wado)
        << "the stored file of object " << object.sopInstanceUid << " cannot be read: " << path << ": " << reason;
}

// The size limit is tested before read() fills the array: 2147483583 bytes pass, one more fails.
// After reading exactly size() bytes the file must be at its end, so a size that disagrees with
// the content counts as failure.
Conversion convertedFileBytes(const std::shared_ptr<DicomObject> &object, E_TransferSyntax target, QByteArray &bytes)
{
    ConvertedObjectFile file;
    // A file written part-way would reach the client as a broken object.
    if (!file.open(object, target) || file.size() > kLargestBytes || !file.read(bytes, file.size()) || !file.atEnd()) {
        // A failed read may have left some bytes behind; the caller gets an empty array on every
        // failure.
        bytes.clear();
        return Conversion::Failed;
    }
    return Conversion::Done;
}
