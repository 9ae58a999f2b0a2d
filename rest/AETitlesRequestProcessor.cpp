#include "rest/AETitlesRequestProcessor.h"

#include "core/ConfigKeys.h"
#include "core/KeyedLock.h"
#include "core/Logger.h"
#include "core/ServerState.h"
#include "core/SystemHelpers.h"
#include "database/AETitleDAO.h"
#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"
#include "database/UnremovedPathsDAO.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/net/CEchoScu.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "http/BodyWriter.h"
#include "http/ItemsPage.h"
#include "rest/CertificateFiles.h"
#include "rest/JsonBodyChecks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>

using namespace JsonBodyChecks;

namespace AETitlesRequestProcessor {

namespace {

const QString kIdParameter = QStringLiteral("aetitle-id");
const QString kJson = QStringLiteral("application/json");
const QString kOctetStream = QStringLiteral("application/octet-stream");
const QString kCertFileKey = QStringLiteral("certFile");

const QStringList &aeTitleRequiredKeys()
{
    static const QStringList keys { QStringLiteral("address"), QStringLiteral("type") };
    return keys;
}

QString certificatePath(const QString &fileName)
{
    return CertificateFiles::trustedCertificatePath(fileName);
}

// Whether the regional PACS or a row other than the one with the id names
// the certificate file; true as well when the rows cannot be read, so that
// a file is never removed on a guess.
bool isCertificateShared(SqlConnection &connection, const QString &fileName, int exceptId)
{
    if (Config::regionalPacsCertFilename.value() == fileName)
        return true;
    bool named = true;
    return !AETitleDAO::isCertificateNamed(connection, fileName, exceptId, &named) || named;
}

// Removes a certificate file that no longer trusts anybody's peer; one that
// cannot be removed is recorded for the garbage collector.
void removeTrustedFile(const QString &fileName)
{
    const QString path = certificatePath(fileName);
    const QFileInfo info(path);
    if (info.exists() && !info.isDir() && !QFile::remove(path)) {
        int id = 0;
        UnremovedPathsDAO::insert(path, &id);
    }
}

// One change of an entry, from the read of what it decides on to the
// reload of the cache: the entry's lock in this process (then the lock of
// the trusted certificates), and the entry's row read from the table and
// locked in a transaction, so that a change of the same entry by another
// process waits too. Changes of one entry run one after the other, each on
// what the one before left.
class EntryChange
{
public:
    explicit EntryChange(int id)
        : entryLock(KeyedLock::acquire(entryLocks(), QString::number(id))),
          certificates(&CertificateFiles::trustedCertificatesMutex())
    {
        if (!connection.isValid())
            return;
        transaction = std::make_unique<SqlTransaction>(connection);
        readOk = transaction->isActive() && AETitleDAO::selectForUpdate(connection, id, &stored);
    }

    // The row could not be read: 500.
    bool failed() const { return !readOk; }
    // The row as the table holds it; null when there is none (404).
    const AETitlePtr &row() const { return stored; }
    SqlConnection &sql() { return connection; }
    bool commit() { return transaction->commit(); }

    // 404 or 500 when the change cannot go on; status 200 otherwise.
    Http::ResponseData refusal() const
    {
        if (failed())
            return Http::internalServerError();
        return stored ? Http::ResponseData(200) : Http::notFound();
    }

private:
    static KeyedLock::Set &entryLocks()
    {
        static KeyedLock::Set set;
        return set;
    }

    std::shared_ptr<KeyedLock> entryLock;
    QMutexLocker certificates;
    SqlConnection connection;
    std::unique_ptr<SqlTransaction> transaction;
    AETitlePtr stored;
    bool readOk = false;
};

// The entry as the cache holds it after a change, else as it was written.
Http::ResponseData entryAnswer(const AETitle &written)
{
    const AETitlePtr cached = AETitlesCache::instance().findById(written.id);
    return Http::okJsonObject(aeTitleToJson(cached ? *cached : written));
}

// The UID of an offered transfer syntax given by UID or display name; empty
// for no preference ("" or "As it is"). False for any other text.
bool preferredSyntaxUid(const QString &text, QString *uid)
{
    uid->clear();
    if (text.isEmpty() || text == TransferSyntaxes::defaultTransferSyntaxName())
        return true;
    const QStringList &uids = TransferSyntaxes::supportedTransferSyntaxes();
    for (const QString &candidate : uids) {
        if (text == candidate || text == TransferSyntaxes::transferSyntaxDisplayName(uids, candidate)) {
            *uid = candidate;
            return true;
        }
    }
    return false;
}

QString memberKindsError(const QJsonObject &json)
{
    static const QList<QPair<QString, Kind>> members {
        { QStringLiteral("id"), Kind::Integer },         { QStringLiteral("title"), Kind::String },
        { QStringLiteral("description"), Kind::String }, { QStringLiteral("preferredTransferSyntax"), Kind::String },
        { QStringLiteral("address"), Kind::String },     { QStringLiteral("port"), Kind::Integer },
        { QStringLiteral("useTlsPort"), Kind::Bool },    { kCertFileKey, Kind::String },
        { QStringLiteral("allowFind"), Kind::Bool },     { QStringLiteral("allowGet"), Kind::Bool },
        { QStringLiteral("allowStore"), Kind::Bool },    { QStringLiteral("allowMwl"), Kind::Bool },
        { QStringLiteral("type"), Kind::String },
    };
    for (const auto &member : members) {
        const QString error = memberKindError(json, member.first, member.second);
        if (!error.isEmpty())
            return error;
    }
    return {};
}

AETitlePtr entryOfPath(const Http::PathParameters &parameters)
{
    return AETitlesCache::instance().findById(pathId(parameters, kIdParameter));
}

Http::ResponseData certificateAnswer(const QString &name)
{
    return Http::okJsonObject({ { kCertFileKey, name } });
}

// The body checked for POST and PUT; a refusal in *refusal otherwise.
bool readBody(const Http::Request &request, int defaultId, AETitle *record, QJsonObject *body,
              Http::ResponseData *refusal)
{
    *body = Http::parseJsonBody(request, aeTitleRequiredKeys(), refusal);
    if (refusal->status != 200)
        return false;
    QString error;
    if (!aeTitleFromJson(*body, defaultId, record, &error)) {
        *refusal = Http::badRequest(error);
        return false;
    }
    return true;
}

// Held while a title is checked for uniqueness and written, so two requests
// never store one title twice.
QMutex &rowWriteMutex()
{
    static QMutex mutex;
    return mutex;
}

// 409 when another row of the record's type has its title (blanks around
// it do not count in DICOM): a second row would make the peer, and a C-MOVE
// destination, ambiguous. 500 when the rows cannot be read; else status 200.
Http::ResponseData titleConflict(const AETitle &record)
{
    const QString title = record.aeTitle.trimmed();
    if (title.isEmpty())
        return Http::ResponseData(200); // entries of DICOMweb clients need no title
    QList<AETitlePtr> rows;
    if (!AETitleDAO::selectAETitles(&rows, record.type))
        return Http::internalServerError();
    for (const AETitlePtr &row : rows) {
        if (row->id != record.id && row->aeTitle.trimmed() == title) {
            Http::ResponseData conflict
                = Http::okText(QStringLiteral("title %1 is already used by entry %2\n").arg(title).arg(row->id));
            conflict.status = 409;
            return conflict;
        }
    }
    return Http::ResponseData(200);
}

} // namespace

void removeCertificateFile(const QString &fileName, int ownerId)
{
    if (fileName.isEmpty())
        return;
    SqlConnection connection;
    if (!connection.isValid() || isCertificateShared(connection, fileName, ownerId))
        return;
    removeTrustedFile(fileName);
}

void removeUnnamedCertificateFiles()
{
    QStringList named;
    if (!AETitleDAO::selectCertificateFileNames(&named)) {
        LogRecord(LogLevel::Warn, LogCategory::Http)
            << "AETitlesRequestProcessor: the certificate files of the AE titles cannot be read; "
               "no certificate file is removed";
        return;
    }
    named.append(Config::regionalPacsCertFilename.value());
    CertificateFiles::removeUnnamedUploads(named);
}

QJsonObject aeTitleToJson(const AETitle &aeTitle)
{
    const QString type = aeTitle.type == AETitle::Dicom ? QStringLiteral("dicom")
        : aeTitle.type == AETitle::DicomWeb             ? QStringLiteral("wado")
                                                        : QString();
    return {
        { QStringLiteral("id"), aeTitle.id },
        { QStringLiteral("title"), aeTitle.aeTitle },
        { QStringLiteral("description"), aeTitle.description },
        { QStringLiteral("preferredTransferSyntax"),
          TransferSyntaxes::transferSyntaxDisplayName(TransferSyntaxes::supportedTransferSyntaxes(),
                                                      aeTitle.preferredTransferSyntax) },
        { QStringLiteral("address"), aeTitle.ip },
        { QStringLiteral("port"), aeTitle.port },
        { QStringLiteral("useTlsPort"), aeTitle.useSecurePort },
        { kCertFileKey, aeTitle.certFileName },
        { QStringLiteral("allowFind"), (aeTitle.rights & AETitle::Find) != 0 },
        { QStringLiteral("allowGet"), (aeTitle.rights & AETitle::GetMove) != 0 },
        { QStringLiteral("allowStore"), (aeTitle.rights & AETitle::Store) != 0 },
        { QStringLiteral("allowMwl"), (aeTitle.rights & AETitle::Worklist) != 0 },
        { QStringLiteral("type"), type },
    };
}

bool aeTitleFromJson(const QJsonObject &json, int defaultId, AETitle *aeTitle, QString *error)
{
    *error = memberKindsError(json);
    if (!error->isEmpty())
        return false;
    const QString type = json.value(QStringLiteral("type")).toString().toLower();
    if (type != QLatin1String("dicom") && type != QLatin1String("wado")) {
        *error = QStringLiteral("type must be \"dicom\" or \"wado\"");
        return false;
    }
    AETitle record;
    record.id = json.value(QStringLiteral("id")).toInt(0);
    if (record.id == 0)
        record.id = defaultId;
    record.type = type == QLatin1String("dicom") ? AETitle::Dicom : AETitle::DicomWeb;
    record.aeTitle = json.value(QStringLiteral("title")).toString();
    record.description = json.value(QStringLiteral("description")).toString();
    record.certFileName = json.value(kCertFileKey).toString();
    record.ip = json.value(QStringLiteral("address")).toString();
    record.port = json.value(QStringLiteral("port")).toInt(0);
    record.useSecurePort = json.value(QStringLiteral("useTlsPort")).toBool(false);
    const bool knownSyntax = preferredSyntaxUid(json.value(QStringLiteral("preferredTransferSyntax")).toString(),
                                                &record.preferredTransferSyntax);
    record.rights = (json.value(QStringLiteral("allowFind")).toBool() ? AETitle::Find : 0)
        | (json.value(QStringLiteral("allowGet")).toBool() ? AETitle::GetMove : 0)
        | (json.value(QStringLiteral("allowStore")).toBool() ? AETitle::Store : 0)
        | (json.value(QStringLiteral("allowMwl")).toBool() ? AETitle::Worklist : 0);

    *error = addressError(record.ip, QStringLiteral("address"));
    if (error->isEmpty() && !knownSyntax)
        *error = QStringLiteral("preferredTransferSyntax must be \"As it is\" or a transfer syntax of "
                                "/v2/aetitles/transfer-syntaxes, by UID or name");
    if (error->isEmpty() && record.type == AETitle::Dicom) {
        *error = aeTitleError(record.aeTitle, QStringLiteral("title"));
        if (error->isEmpty())
            *error = portError(json, QStringLiteral("port"));
    }
    if (error->isEmpty() && hasControlCharacter(record.description))
        *error = QStringLiteral("description must not contain control characters");
    if (error->isEmpty() && !record.certFileName.isEmpty() && !CertificateFiles::isBareFileName(record.certFileName))
        *error = QStringLiteral("certFile must be a bare file name");
    if (!error->isEmpty())
        return false;
    *aeTitle = record;
    return true;
}

Http::ResponseData listAETitles(const Http::Request &request, const Http::PathParameters &)
{
    const QString type = Http::queryValue(Http::queryItems(request), QStringLiteral("type"));
    const AETitlesCache &cache = AETitlesCache::instance();
    QList<AETitlePtr> entries;
    if (type.isEmpty())
        entries = cache.dicomTitleList() + cache.wadoTitleList();
    else if (type == QLatin1String("dicom"))
        entries = cache.dicomTitleList();
    else if (type == QLatin1String("wado"))
        entries = cache.wadoTitleList();
    else
        return Http::badRequest(QStringLiteral("type must be \"dicom\" or \"wado\""));
    QJsonArray records;
    for (const AETitlePtr &entry : entries)
        records.append(aeTitleToJson(*entry));
    return Http::wholeListResponse(records);
}

Http::ResponseData createAETitle(const Http::Request &request, const Http::PathParameters &)
{
    if (!hasContentType(request, kJson))
        return Http::unsupportedMediaType();
    AETitle record;
    QJsonObject body;
    Http::ResponseData refusal(200);
    if (!readBody(request, 0, &record, &body, &refusal))
        return refusal;
    int id = 0;
    {
        const QMutexLocker locker(&rowWriteMutex());
        Http::ResponseData conflict = titleConflict(record);
        if (conflict.status != 200)
            return conflict;
        if (!AETitleDAO::insert(record, &id))
            return Http::internalServerError();
    }
    AETitlesCache::instance().reload();
    record.id = id;
    record.certFileName.clear(); // an insert never names a certificate
    const AETitlePtr created = AETitlesCache::instance().findById(id);
    Http::ResponseData response(201);
    Http::setHeader(response.headers, QStringLiteral("location"), QStringLiteral("/v2/aetitles/%1").arg(id));
    Http::setHeader(response.headers, QStringLiteral("content-type"),
                    QStringLiteral("application/json; charset=UTF-8"));
    Http::ByteArrayBodyWriter::create(
        response, QJsonDocument(aeTitleToJson(created ? *created : record)).toJson(QJsonDocument::Compact));
    return response;
}

Http::ResponseData listTransferSyntaxes(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonArray(QJsonArray::fromStringList(TransferSyntaxes::offeredTransferSyntaxNames()));
}

Http::ResponseData getAETitle(const Http::Request &, const Http::PathParameters &parameters)
{
    const AETitlePtr entry = entryOfPath(parameters);
    return entry ? Http::okJsonObject(aeTitleToJson(*entry)) : Http::notFound();
}

Http::ResponseData updateAETitle(const Http::Request &request, const Http::PathParameters &parameters)
{
    if (!hasContentType(request, kJson))
        return Http::unsupportedMediaType();
    const int id = pathId(parameters, kIdParameter);
    if (!AETitlesCache::instance().findById(id))
        return Http::notFound();
    AETitle record;
    QJsonObject body;
    Http::ResponseData refusal(200);
    if (!readBody(request, id, &record, &body, &refusal))
        return refusal;
    // Another row than the path's would be rewritten silently.
    const QString mismatch = idMismatchError(body, id);
    if (!mismatch.isEmpty())
        return Http::badRequest(mismatch);

    EntryChange change(id);
    refusal = change.refusal();
    if (refusal.status != 200)
        return refusal; // deleted meanwhile: 404, as after the deletion
    const QString formerFile = change.row()->certFileName;
    // Without "certFile" the entry keeps its file: clearing the name would
    // leave the file trusted but no longer manageable here. The name is the
    // row's as it stands now, not as an earlier read saw it.
    if (!body.contains(kCertFileKey))
        record.certFileName = formerFile;
    const bool fileLetGo = !formerFile.isEmpty() && record.certFileName != formerFile
        && !isCertificateShared(change.sql(), formerFile, id);
    {
        const QMutexLocker locker(&rowWriteMutex());
        Http::ResponseData conflict = titleConflict(record);
        if (conflict.status != 200)
            return conflict;
        if (!AETitleDAO::update(change.sql(), record) || !change.commit())
            return Http::internalServerError();
    }
    // A file that the entry no longer names is trusted by nobody's choice.
    if (fileLetGo) {
        removeTrustedFile(formerFile);
        ServerState::instance()->setNeedRestart(true);
    }
    AETitlesCache::instance().reload();
    return entryAnswer(record);
}

Http::ResponseData removeAETitle(const Http::Request &, const Http::PathParameters &parameters)
{
    EntryChange change(pathId(parameters, kIdParameter));
    Http::ResponseData refusal = change.refusal();
    if (refusal.status != 200)
        return refusal;
    const AETitle removed = *change.row();
    const bool fileLetGo
        = !removed.certFileName.isEmpty() && !isCertificateShared(change.sql(), removed.certFileName, removed.id);
    const bool deleted = AETitleDAO::remove(change.sql(), removed.id) && change.commit();
    if (deleted && !removed.certFileName.isEmpty()) {
        if (fileLetGo)
            removeTrustedFile(removed.certFileName);
        ServerState::instance()->setNeedRestart(true);
    }
    AETitlesCache::instance().reload();
    return deleted ? Http::noContent() : Http::internalServerError();
}

Http::ResponseData echoAETitle(const Http::Request &request, const Http::PathParameters &parameters)
{
    const AETitlePtr entry = entryOfPath(parameters);
    if (!entry)
        return Http::notFound();
    bool ok = false;
    const uint seconds = Http::queryValue(Http::queryItems(request), QStringLiteral("timeout")).toUInt(&ok, 10);
    if (!ok || seconds > 3600)
        return Http::badRequest(QStringLiteral("timeout must be a number of seconds from 0 to 3600"));
    QString message;
    const bool success = performCEcho(entry.get(), message, seconds == 0 ? 3 : int(seconds));
    return Http::okJsonObject({ { QStringLiteral("success"), success }, { QStringLiteral("message"), message } });
}

Http::ResponseData getCertificate(const Http::Request &request, const Http::PathParameters &parameters)
{
    const AETitlePtr entry = entryOfPath(parameters);
    if (!entry)
        return Http::notFound();
    CertificateFiles::Download download;
    download.record = { { kCertFileKey, entry->certFileName } };
    download.named = !entry->certFileName.isEmpty();
    download.path = certificatePath(entry->certFileName);
    download.downloadName = QStringLiteral("%1_%2.crt").arg(entry->aeTitle.trimmed()).arg(entry->port);
    download.logFailure = [&download, &entry](const QString &error) {
        LogRecord(LogLevel::Warn, LogCategory::Http) << "AETitlesRequestProcessor: Failed to load certificate file "
                                                     << download.path << " for AeTitle #" << entry->id << ": " << error;
    };
    return CertificateFiles::answerDownload(request, download);
}

Http::ResponseData putCertificate(const Http::Request &request, const Http::PathParameters &parameters)
{
    if (!hasContentType(request, kOctetStream))
        return Http::unsupportedMediaType();
    const int id = pathId(parameters, kIdParameter);
    if (!AETitlesCache::instance().findById(id))
        return Http::notFound();
    if (!CertificateFiles::isCertificate(request.body))
        return Http::badRequest(QStringLiteral("the body must be a PEM or DER X.509 certificate"));
    EntryChange change(id);
    Http::ResponseData refusal = change.refusal();
    if (refusal.status != 200)
        return refusal; // the entry went meanwhile: no file is written for nobody
    QString name = change.row()->certFileName;
    const bool newName = name.isEmpty();
    if (newName)
        name = CertificateFiles::newCertificateName();
    else if (!CertificateFiles::isBareFileName(name))
        return Http::badRequest(QStringLiteral("the entry's certFile is not a bare file name"));
    // Written before the row names it, under the row's lock: a deletion of
    // the entry waits, and finds the name to remove the file by. A crash
    // before the commit leaves a file that no entry names, which the next
    // start removes.
    const QString path = certificatePath(name);
    if (!CertificateFiles::replaceFile(path, request.body, false))
        return Http::internalServerError();
    // Only the name is written: the entry's other columns stay as the row holds them.
    if ((newName && !AETitleDAO::setCertificateFileName(change.sql(), id, name)) || !change.commit()) {
        // The row still names the former file (or none): the former bytes
        // go back, so the new certificate is not trusted at the next start.
        CertificateFiles::restorePrevious(path);
        return Http::internalServerError();
    }
    CertificateFiles::dropPrevious(path);
    AETitlesCache::instance().reload();
    ServerState::instance()->setNeedRestart(true);
    return certificateAnswer(name);
}

Http::ResponseData removeCertificate(const Http::Request &, const Http::PathParameters &parameters)
{
    const int id = pathId(parameters, kIdParameter);
    if (!AETitlesCache::instance().findById(id))
        return Http::notFound();
    EntryChange change(id);
    Http::ResponseData refusal = change.refusal();
    if (refusal.status != 200)
        return refusal;
    const QString name = change.row()->certFileName;
    if (name.isEmpty())
        return certificateAnswer(QString());
    const bool fileLetGo = !isCertificateShared(change.sql(), name, id);
    if (!AETitleDAO::setCertificateFileName(change.sql(), id, QString()) || !change.commit())
        return Http::internalServerError();
    if (fileLetGo)
        removeTrustedFile(name);
    ServerState::instance()->setNeedRestart(true);
    AETitlesCache::instance().reload();
    return certificateAnswer(QString());
}

} // namespace AETitlesRequestProcessor
