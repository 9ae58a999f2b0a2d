/*
 * Checks, stores, names, clears away and serves certificate and key files. Uploaded bytes have to
 * pass isCertificate or isPrivateKey first, since replaceFile writes whatever it is given. A
 * replacement then runs in two steps: replaceFile leaves the old version in a ".bak" file, and the
 * caller ends with either restorePrevious or dropPrevious. That copy on disk is the only state
 * between the calls. No function here locks trustedCertificatesMutex, so that is left to the
 * caller, for the whole sequence.
 */
#include "rest/CertificateFiles.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/PrivateFile.h"
#include "http/BodyWriter.h"
#include "http/Builders.h"
#include "rest/JsonBodyChecks.h"
#include "rest/MediaTypeSelection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QUuid>

namespace CertificateFiles {

bool isCertificate(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return false;
    for (QSsl::EncodingFormat format : { QSsl::Pem, QSsl::Der }) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(bytes, format);
        if (!certificates.isEmpty() && !certificates.first().isNull())
            return true;
    }
    return false;
}

// QSslKey must be told the algorithm and the encoding in advance, so up to six combinations are
// tried (two formats by three algorithms) until one gives a key.
bool isPrivateKey(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return false;
    for (QSsl::EncodingFormat format : { QSsl::Pem, QSsl::Der }) {
        for (QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Ec, QSsl::Dsa }) {
            if (!QSslKey(bytes, algorithm, format, QSsl::PrivateKey).isNull())
                return true;
        }
    }
    return false;
}

namespace {

void logFailure(const QString &path, const QString &what)
{
    LogRecord(LogLevel::Warn, LogCategory::Http) << "Failed to write " << path << ": " << what;
}

QString backupPath(const QString &path)
{
    return path + QStringLiteral(".bak");
}

} // namespace

bool replaceFile(const QString &path, const QByteArray &bytes, bool ownerOnly)
{
    const QFileInfo target(path);
    if (!QDir().mkpath(target.absolutePath())) {
        logFailure(path, QStringLiteral("the folder can not be created"));
        return false;
    }
    // QTemporaryFile creates its file with mode 0600: a key is never readable by others.
    QTemporaryFile temporary(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".XXXXXX"));
    // A short write, as on a full disk, counts as a failure, and flush brings out errors in
    // buffered bytes before the target is touched.
    if (!temporary.open() || temporary.write(bytes) != bytes.size() || !temporary.flush()) {
        logFailure(path, temporary.errorString());
        return false;
    }
    if (!ownerOnly)
        temporary.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                 | QFileDevice::ReadOther);
    temporary.close();
    const QString backup = backupPath(path);
    // Left in place, a stale copy would make restorePrevious bring it back instead of removing the
    // new file.
    if (!target.exists()) {
        QFile::remove(backup); // a stale copy is no previous version of this one
    } else {
        // The old version is copied, not moved, so path exists throughout and a failure here
        // leaves it alone.
        if (!PrivateFile::copy(path, backup)) {
            logFailure(path, QStringLiteral("the previous version can not be kept in ") + backup);
            return false;
        }
        // restorePrevious renames this copy into place with its mode, so the copy of a public file
        // gets the mode of the new one.
        if (!ownerOnly)
            QFile::setPermissions(backup, temporary.permissions());
    }
    if (!PrivateFile::replace(temporary.fileName(), path)) {
        logFailure(path, QStringLiteral("the new file can not be renamed over it"));
        return false;
    }
    temporary.setAutoRemove(false);
    return true;
}

// Call it only between a successful replaceFile and dropPrevious: with no copy left it takes path
// for a new file and deletes it. When neither file exists, that counts as restored.
bool restorePrevious(const QString &path)
{
    const QString backup = backupPath(path);
    if (!QFileInfo::exists(backup)) {
        if (!QFileInfo::exists(path) || QFile::remove(path))
            return true;
        logFailure(path, QStringLiteral("the new file can not be removed"));
        return false;
    }
    if (PrivateFile::replace(backup, path))
        return true;
    logFailure(path, QStringLiteral("the previous version can not be put back from ") + backup);
    return false;
}

void dropPrevious(const QString &path)
{
    QFile::remove(backupPath(path));
}

QString trustedCertificatePath(const QString &fileName)
{
    return Config::dicomTlsTrustedCertsPath.value() + QDir::separator() + fileName;
}

// trustedCertificatePath joins its argument unchecked, so this is the test to make before it.
// "a/b.crt" and ".." fail, "..a.crt" passes.
bool isBareFileName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && name != QLatin1String(".") && name != QLatin1String("..") && !JsonBodyChecks::hasControlCharacter(name);
}

QMutex &trustedCertificatesMutex()
{
    static QMutex mutex;
    return mutex;
}

// uploadName in removeUnnamedUploads matches this form; when one changes the other must follow, or
// unnamed uploads would stay in the folder.
QString newCertificateName()
{
    return QUuid::createUuid().toString(QUuid::WithBraces) + QStringLiteral(".crt");
}

// namedFiles must hold every uploaded certificate still in use: with an empty list each upload is
// up for removal.
void removeUnnamedUploads(const QStringList &namedFiles)
{
    static const QRegularExpression uploadName(
        QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}\\.crt(\\.bak)?$"),
        QRegularExpression::CaseInsensitiveOption);
    const QDir folder(Config::dicomTlsTrustedCertsPath.value());
    const QStringList entries = folder.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    QStringList removed;
    for (const QString &entry : entries) {
        const QRegularExpressionMatch match = uploadName.match(entry);
        if (!match.hasMatch())
            continue;
        // Group 1 is the ".bak" ending. For "{...}.crt.bak" the last four characters are cut, so a
        // copy is kept or removed by the name of its certificate.
        const QString certificate = match.captured(1).isEmpty() ? entry : entry.chopped(4);
        if (namedFiles.contains(certificate))
            continue;
        if (QFile::remove(folder.filePath(entry)))
            removed.append(entry);
        else
            LogRecord(LogLevel::Warn, LogCategory::Http)
                << "Trusted certificates: " << folder.filePath(entry) << " that no entry names cannot be removed";
    }
    if (!removed.isEmpty())
        LogRecord(LogLevel::Info, LogCategory::Http)
            << "Trusted certificates: removed " << QString::number(removed.size())
            << " uploaded file(s) that no AE title and not the regional PACS names: " << removed.join(QStringLiteral(", "));
}

Http::ResponseData answerDownload(const Http::Request &request, const Download &download)
{
    const QString json = QStringLiteral("application/json");
    const QString octetStream = QStringLiteral("application/octet-stream");
    const QStringList offered { json, octetStream };
    const QString mediaType = selectMediaType(Http::headerValues(request.headers, QStringLiteral("accept")), offered);
    if (mediaType.isEmpty()) {
        Http::ResponseData refusal = Http::okText(notAcceptableBody(offered));
        refusal.status = 406;
        return refusal;
    }
    if (mediaType == json)
        return Http::okJsonObject(download.record);
    if (!download.named)
        return Http::noContent();
    QFile file(download.path);
    // An empty path is refused before open is tried. logFailure is called unchecked, and an empty
    // std::function throws, so a download with named set must carry one.
    if (download.path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        download.logFailure(download.path.isEmpty() ? QStringLiteral("not a bare file name") : file.errorString());
        return Http::internalServerError();
    }
    Http::ResponseData response(200);
    Http::setHeader(response.headers, QStringLiteral("content-type"), octetStream);
    Http::setHeader(response.headers, QStringLiteral("content-disposition"),
                    QStringLiteral("attachment; filename=\"%1\"").arg(download.downloadName));
    Http::ByteArrayBodyWriter::create(response, file.readAll());
    return response;
}

} // namespace CertificateFiles
