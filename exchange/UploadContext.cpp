/*
 * Holds the state of one outgoing transfer and prepares it: start() validates the JSON body,
 * selects the stored objects and hands them to an upload thread. The state, the delivered UIDs and
 * the failure reason are shared between that thread and the HTTP handlers, so they are read and
 * written under the mutex. A session goes from Ready to Uploading and returns to Ready when
 * start() refuses the request; once it has ended it cannot be started again.
 */
#include "exchange/UploadContext.h"

#include "database/DicomObjectSelections.h"
#include "database/SeriesDAO.h"
#include "exchange/UploadThreads.h"
#include "rest/RecordJson.h"

#include <QJsonDocument>
#include <QUrl>

#include <algorithm>

namespace {

// Ended sessions stay this long for their results to be read.
constexpr qint64 kEndedSessionLifetimeMs = 24LL * 60 * 60 * 1000;

QString stateName(UploadState state)
{
    switch (state) {
    case UploadState::Ready:
        return QStringLiteral("ready");
    case UploadState::Uploading:
        return QStringLiteral("uploading");
    case UploadState::Finished:
        return QStringLiteral("finished");
    case UploadState::Canceled:
        return QStringLiteral("canceled");
    case UploadState::Failed:
        break;
    }
    return QStringLiteral("failed");
}

// The characters HTTP allows in a header name. They are all ASCII, so a colon, a space or an
// accented letter is refused and the later toLatin1() loses nothing.
bool isTokenCharacter(QChar c)
{
    static const QString separatorsAllowed = QStringLiteral("!#$%&'*+-.^_`|~");
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || separatorsAllowed.contains(c);
}

bool hasControlCharacter(const QString &text)
{
    // Refusing CR and LF keeps a value from ending its line and starting another header. A tab is
    // refused too.
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

// The name as it may go into the log: control characters written as \uXXXX.
QString printable(const QString &name)
{
    QString shown;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

} // namespace

namespace SenderRequest {

bool headerLinesOf(const QJsonObject &headers, QByteArray &lines, QString &refusedName)
{
    // The request's framing and target are the client's own: a caller's
    // Content-Length or Transfer-Encoding would cut or corrupt every request,
    // a second Host or Content-Type would make it ambiguous.
    static const QStringList framing { QStringLiteral("content-length"), QStringLiteral("transfer-encoding"),
                                       QStringLiteral("host"), QStringLiteral("content-type") };
    // The lines are collected apart and handed over at the end, so a refused header leaves the
    // caller's lines untouched. A member "X-Key" with value "a" becomes "X-Key: a" and CRLF; an
    // empty object gives no lines and succeeds.
    QByteArray text;
    for (auto member = headers.begin(); member != headers.end(); ++member) { // keys come sorted
        const QString name = member.key();
        const QString value = member.value().toString();
        const bool validName = !name.isEmpty() && std::all_of(name.cbegin(), name.cend(), isTokenCharacter)
            && !framing.contains(name.toLower());
        if (!validName || hasControlCharacter(value)) {
            refusedName = printable(name);
            return false;
        }
        text += name.toLatin1() + ": " + value.toUtf8() + "\r\n";
    }
    lines = text;
    return true;
}

} // namespace SenderRequest

UploadContext::~UploadContext()
{
    // The thread was given a plain pointer to this object, so it must have finished before the
    // members are destroyed.
    if (thread) {
        thread->requestInterruption();
        thread->wait();
    }
}

void UploadContext::setDataType(UploadDataType type)
{
    QMutexLocker lock(&mutex);
    dataType = type;
}

qint64 UploadContext::lifetime() const
{
    // The state is read once so that the three comparisons judge the same value. A session that is
    // ready or uploading gets -1 instead of the 24 hours.
    const UploadState now = state();
    const bool ended = now == UploadState::Finished || now == UploadState::Canceled || now == UploadState::Failed;
    return ended ? kEndedSessionLifetimeMs : -1;
}

// Returns false so that start() can refuse in a single return statement. Going back to Ready
// undoes the claim start() made and lets the session be started again. It takes the mutex through
// setState(), so the caller must not hold it.
bool UploadContext::fail(QString &errorText, const QString &text, int *status, int statusValue)
{
    errorText = text;
    *status = statusValue;
    setState(UploadState::Ready);
    return false;
}

bool UploadContext::start(const QByteArray &body, QString &errorText, int &objectsCount, int *status)
{
    *status = 500;
    UploadDataType type;
    {
        // The check and the change to Uploading happen under one lock, so of two simultaneous
        // calls one gets 409. The lock is released before the parsing and database work, which
        // keeps the state readable meanwhile and lets fail() lock again.
        QMutexLocker lock(&mutex);
        if (currentState != UploadState::Ready) {
            errorText = QStringLiteral("Invalid context state\n");
            *status = 409;
            return false;
        }
        currentState = UploadState::Uploading;
        processedUids.clear();
        failureReason.clear();
        type = dataType;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(errorText, QStringLiteral("Json parsing error: %1\n").arg(parseError.errorString()), status, 400);
    const QJsonObject request = document.object();
    const QJsonValue destination = request.value(QStringLiteral("destination"));
    // A document that is an array yields an empty object above, so it is refused here together
    // with a missing destination.
    if (!document.isObject() || !destination.isObject())
        return fail(errorText, QStringLiteral("Json object expected\n"), status, 400);
    const QUrl url(destination[QStringLiteral("url")].toString(), QUrl::TolerantMode);
    // The client speaks plain HTTP only: another scheme would either fail or
    // put patient data on the wire unprotected.
    if (!url.isValid() || url.isEmpty() || url.scheme() != QLatin1String("http") || url.host().isEmpty())
        return fail(errorText, QStringLiteral("Invalid node URL: %1\n").arg(url.toString()), status, 400);
    QByteArray headerLines;
    QString refusedName;
    if (!SenderRequest::headerLinesOf(destination[QStringLiteral("headers")].toObject(), headerLines, refusedName))
        return fail(errorText, QStringLiteral("Invalid request header: %1\n").arg(refusedName), status, 400);

    const QString studyUid = request.value(QStringLiteral("studyUid")).toString();
    const QString seriesUid = request.value(QStringLiteral("seriesUid")).toString();
    SearchFilter filter;
    std::unique_ptr<Series> series;
    if (type == UploadDataType::Dicom) {
        if (studyUid.isEmpty() && seriesUid.isEmpty())
            return fail(errorText, QStringLiteral("Fields studyUid or seriesUid are absent\n"), status, 400);
        // When both UIDs are given the study wins, and the whole study is sent.
        if (!studyUid.isEmpty())
            filter.insert(EntityField::StudyInstanceUID, studyUid);
        else
            filter.insert(EntityField::SeriesInstanceUID, seriesUid);
    } else {
        // A raw transfer works on one series, so a studyUid alone is not enough. The series record
        // is needed as well, because its JSON goes to the thread.
        if (seriesUid.isEmpty())
            return fail(errorText, QStringLiteral("Field seriesUid is absent\n"), status, 400);
        Series *found = nullptr;
        if (!SeriesDAO::selectSeriesByUid(seriesUid, &found) || !found) {
            delete found;
            return fail(errorText, QStringLiteral("Series not found\n"), status, 404);
        }
        series.reset(found);
        filter.insert(EntityField::SeriesInstanceUID, seriesUid);
    }
    QVector<DicomObject *> objects;
    if (!DicomObjectsDAO::selectObjectsBySeriesOrStudyUid(filter, &objects)) {
        // A failed query may have left some objects in the list, and no thread will take them
        // over.
        qDeleteAll(objects);
        return fail(errorText, QStringLiteral("Failed to find dicom objects\n"), status, 500);
    }
    // An unknown study or series is the caller's mistake, not an empty success.
    if (objects.isEmpty())
        return fail(errorText, QStringLiteral("No stored object of that study or series\n"), status, 404);

    // The lock is held until the thread has been stored and started, so a call from the new thread
    // that needs the mutex waits until then.
    objectsCount = objects.size();
    QMutexLocker lock(&mutex);
    if (type == UploadDataType::Dicom)
        thread = std::make_unique<DicomUploadThread>(this, url, headerLines, objects);
    else
        thread = std::make_unique<RawUploadThread>(this, url, headerLines, seriesToJson(series.get(), false), objects);
    thread->start();
    return true;
}

void UploadContext::setState(UploadState state)
{
    QMutexLocker lock(&mutex);
    currentState = state;
}

void UploadContext::setFailed(const QString &reason)
{
    // State and reason change under one lock, so toJson() cannot show a failure with an outdated
    // reason.
    QMutexLocker lock(&mutex);
    currentState = UploadState::Failed;
    failureReason = reason;
}

UploadState UploadContext::state() const
{
    QMutexLocker lock(&mutex);
    return currentState;
}

void UploadContext::addProcessed(const QString &sopInstanceUid)
{
    QMutexLocker lock(&mutex);
    // Appending keeps the order of the calls, and toJson() relies on it to report the latest UID.
    processedUids.append(sopInstanceUid);
}

namespace {

QJsonArray deliveredObjects(const QStringList &uids)
{
    QJsonArray objects;
    for (const QString &uid : uids)
        objects.append(QJsonObject { { QStringLiteral("frame"), 0 }, { QStringLiteral("uid"), uid } });
    return objects;
}

} // namespace

QJsonArray UploadContext::processedObjectsToJson() const
{
    QMutexLocker lock(&mutex);
    return deliveredObjects(processedUids);
}

QJsonObject UploadContext::toJson(const QString &lastImage) const
{
    // One lock covers the state, the UIDs and the count, so they belong to the same moment. The
    // list is built with deliveredObjects() because processedObjectsToJson() would lock the mutex
    // a second time.
    QMutexLocker lock(&mutex);
    QJsonObject json { { QStringLiteral("state"), stateName(currentState) } };
    // The type of "objectUids" depends on the parameter: without last-image it is the latest UID
    // as a string, empty before the first delivery; with one it is the array of all delivered
    // objects.
    if (lastImage.isEmpty())
        json.insert(QStringLiteral("objectUids"), processedUids.isEmpty() ? QString() : processedUids.last());
    else
        json.insert(QStringLiteral("objectUids"), deliveredObjects(processedUids));
    json.insert(QStringLiteral("objectsProcessed"), processedUids.size());
    if (currentState == UploadState::Failed)
        json.insert(QStringLiteral("reason"), failureReason);
    return json;
}
