/*
 * Serves the administration routes for the one regional PACS: its settings, a connection test, a
 * restart of uploads, and its certificate. A settings change is checked as a whole before anything
 * is stored, so a refused body alters nothing. The three operations that change the certificate
 * name hold the mutex of the trusted certificates from reading the name to storing it, because
 * they share both the name and the folder. Replacing or removing a certificate raises the restart
 * flag on ServerState, and needRestart reports it in the answers together with pending
 * restart-only settings.
 */
#include "rest/RegionalPacsTaskRequestProcessor.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/ServerState.h"
#include "database/AETitle.h"
#include "database/SeriesStatusFlags.h"
#include "dicom/net/CEchoScu.h"
#include "http/Builders.h"
#include "rest/AETitlesRequestProcessor.h"
#include "rest/CertificateFiles.h"
#include "rest/JsonBodyChecks.h"


#include <algorithm>

using namespace JsonBodyChecks;

namespace RegionalPacsTaskRequestProcessor {

namespace {

const QString kOctetStream = QStringLiteral("application/octet-stream");
const QString kCertFile = QStringLiteral("certFile");
// Used when the client gives no time-out or gives 0.
constexpr uint kDefaultEchoTimeoutSeconds = 30;
constexpr uint kLongestEchoTimeoutSeconds = 3600;
const QString kEnabled = QStringLiteral("enabled");
const QString kExtendedSearch = QStringLiteral("useExtendedSearch");
const QString kCommitment = QStringLiteral("verificateSend");
const QString kConnectionTimeout = QStringLiteral("dcmConnectionTimeout");
const QString kTcpTimeout = QStringLiteral("tcpConnectionTimeout");
const QString kTransferTimeout = QStringLiteral("dataTransferTimeout");
const QString kTitle = QStringLiteral("aetitle");
const QString kAddress = QStringLiteral("address");
const QString kPort = QStringLiteral("port");
const QString kUseTls = QStringLiteral("useTlsPort");
const QString kPreferredSyntax = QStringLiteral("preferredTransferSyntax");
// In milliseconds, so two minutes; the echo limits above are in seconds.
const int kLongestTcpTimeout = 120000;

// Either restart indication: restart-only settings waiting in the pending
// file, or replaced certificate and key files.
bool needRestart()
{
    return Configuration::Settings::instance().isRestartRequired() || ServerState::instance()->needRestart();
}

QJsonObject settingsObject()
{
    // One copy of the entry supplies its title, address, port, TLS choice, syntax and certificate
    // name, so these agree with each other. The remaining values are read from the configuration
    // one by one.
    const AETitle regional = Config::regionalPacs.value();
    return { { kEnabled, Config::regionalPacsEnabled.value() },
             { kTitle, regional.aeTitle },
             { kAddress, regional.ip },
             { kPort, regional.port },
             { kUseTls, regional.useSecurePort },
             { kPreferredSyntax, regional.preferredTransferSyntax },
             { kExtendedSearch, Config::regionalPacsExtendedSearchEnabled.value() },
             { kCommitment, Config::regionalPacsStorageCommitmentEnabled.value() },
             { kConnectionTimeout, Config::regionalPacsConnectionTimeout.value() },
             { kTcpTimeout, Config::regionalPacsTcpConnectionTimeout.value() },
             { kTransferTimeout, Config::regionalPacsUploadTimeout.value() },
             { kCertFile, regional.certFileName },
             { QStringLiteral("needRestart"), needRestart() } };
}

const MemberKinds &settingsKinds()
{
    // The keys match those of settingsObject except needRestart, which is reported but cannot be
    // set. A new setting has to be added here, in settingsObject and in setSettings.
    static const MemberKinds kinds {
        { kEnabled, Kind::Bool },          { kExtendedSearch, Kind::Bool },    { kCommitment, Kind::Bool },
        { kConnectionTimeout, Kind::Integer }, { kTcpTimeout, Kind::Integer }, { kTransferTimeout, Kind::Integer },
        { kTitle, Kind::String },          { kAddress, Kind::String },         { kPort, Kind::Integer },
        { kUseTls, Kind::Bool },           { kPreferredSyntax, Kind::String }, { kCertFile, Kind::String },
    };
    return kinds;
}

// The first rule the settings break, in the order they are stored.
QString settingsError(const QJsonObject &body)
{
    for (const QString &key : { kConnectionTimeout, kTcpTimeout, kTransferTimeout }) {
        // A missing time-out reads as 0 and is refused here, so all three are required in every
        // change.
        if (body.value(key).toInt(0) <= 0)
            return QStringLiteral("%1 must be a number of milliseconds above 0").arg(key);
    }
    if (body.value(kTcpTimeout).toInt() > kLongestTcpTimeout)
        return QStringLiteral("%1 must be at most %2").arg(kTcpTimeout).arg(kLongestTcpTimeout);
    // From here on each check runs only while error is still empty, so the client gets the first
    // broken rule and a later one cannot overwrite it.
    QString error = aeTitleError(body.value(kTitle).toString(), kTitle);
    if (error.isEmpty())
        error = addressError(body.value(kAddress).toString(), kAddress);
    if (error.isEmpty())
        error = portError(body, kPort);
    if (error.isEmpty() && hasControlCharacter(body.value(kPreferredSyntax).toString()))
        error = QStringLiteral("%1 must not contain control characters").arg(kPreferredSyntax);
    // An empty name is allowed and means no certificate. Any other must be a bare file name,
    // because it is later joined to the trusted folder's path and must not lead out of it.
    const QString certFile = body.value(kCertFile).toString();
    if (error.isEmpty() && !certFile.isEmpty() && !CertificateFiles::isBareFileName(certFile))
        error = QStringLiteral("%1 must be a bare file name").arg(kCertFile);
    return error;
}

Http::ResponseData certificateAnswer(const QString &name)
{
    // Callers set the restart flag first, so that the answer already shows it.
    return Http::okJsonObject({ { kCertFile, name }, { QStringLiteral("needRestart"), needRestart() } });
}

// The configured certificate's path, or empty when none is configured or the
// name would lead out of the trusted folder (a hand-edited file).
QString configuredCertificatePath()
{
    const QString name = Config::regionalPacsCertFilename.value();
    return CertificateFiles::isBareFileName(name) ? CertificateFiles::trustedCertificatePath(name) : QString();
}

} // namespace

Http::ResponseData getSettings(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject(settingsObject());
}

Http::ResponseData setSettings(const Http::Request &request, const Http::PathParameters &)
{
    QJsonObject body;
    Http::ResponseData refusal(200);
    // refusal holds the answer to send only when the body was not accepted; its initial 200 is
    // never sent.
    if (!readJsonBody(request, {}, settingsKinds(), &body, &refusal))
        return refusal;
    if (body.isEmpty())
        return Http::badRequest(QStringLiteral("the body must be a non-empty JSON object"));
    const QString error = settingsError(body);
    if (!error.isEmpty())
        return Http::badRequest(error);
    // The regional PACS's settings change under the lock of its
    // certificate's upload and removal: the name is read and written back
    // with the others, so that neither change is lost beside the other, and
    // the answer is what this change stored.
    Http::ResponseData answer;
    {
        // Held until the answer is built. removeCertificateFile is called with this lock already
        // taken, here and in removeCertificate.
        const QMutexLocker certificates(&CertificateFiles::trustedCertificatesMutex());
        // A change replaces the whole set: a switch left out of the body is turned off, not kept.
        // Only the certificate name has a rule of its own, further down.
        Config::regionalPacsEnabled.setValue(body.value(kEnabled).toBool(false));
        Config::regionalPacsExtendedSearchEnabled.setValue(body.value(kExtendedSearch).toBool(false));
        Config::regionalPacsStorageCommitmentEnabled.setValue(body.value(kCommitment).toBool(false));
        Config::regionalPacsConnectionTimeout.setValue(body.value(kConnectionTimeout).toInt());
        Config::regionalPacsTcpConnectionTimeout.setValue(body.value(kTcpTimeout).toInt());
        Config::regionalPacsUploadTimeout.setValue(body.value(kTransferTimeout).toInt());
        AETitle regional(body.value(kTitle).toString());
        regional.ip = body.value(kAddress).toString();
        regional.port = body.value(kPort).toInt();
        regional.useSecurePort = body.value(kUseTls).toBool(false);
        regional.preferredTransferSyntax = body.value(kPreferredSyntax).toString();
        // Read before the entry is stored, since storing it writes the certificate name as well
        // and the former one would be lost.
        const QString formerFile = Config::regionalPacsCertFilename.value();
        // Without "certFile" the name stays: clearing it would leave the file
        // trusted but no longer manageable here.
        regional.certFileName = body.contains(kCertFile) ? body.value(kCertFile).toString() : formerFile;
        // Stored before the former file is removed, so the configuration does not name a file that
        // is already gone.
        Config::regionalPacs.setValue(regional);
        // A file that the regional PACS no longer names is trusted by nobody's choice.
        if (!formerFile.isEmpty() && regional.certFileName != formerFile && CertificateFiles::isBareFileName(formerFile)) {
            // Example: changing "a.crt" to "b.crt", or to an empty name, removes a.crt here. A
            // former name that is not bare is left alone, as its path could lie outside the
            // trusted folder.
            AETitlesRequestProcessor::removeCertificateFile(formerFile, -1);
            ServerState::instance()->setNeedRestart(true);
        }
        // Built after the restart flag is set and before the lock is released, so it shows the
        // flag and no other certificate change in between.
        answer = Http::okJsonObject(settingsObject());
    }
    // Emitted after the lock is released, so a slot that runs directly in this thread does not run
    // while the certificates are locked.
    emit ServerState::instance()->updateServerState();
    return answer;
}

Http::ResponseData echo(const Http::Request &request, const Http::PathParameters &)
{
    const Http::QueryItems query = Http::queryItems(request);
    // Without a time-out (or with 0) the wait is bounded all the same: a peer
    // that accepts and never answers would otherwise hold this HTTP worker,
    // and every connection on it, for good.
    uint seconds = kDefaultEchoTimeoutSeconds;
    // Tests for the item itself, to tell an absent time-out from an empty one: without it the
    // default applies, while "timeout=" fails the conversion below and gives 400.
    if (std::any_of(query.begin(), query.end(), [](const auto &item) { return item.first == QLatin1String("timeout"); })) {
        bool ok = false;
        // The unsigned conversion also rejects "-5" and "abc". 3600 is accepted, 3601 is refused,
        // and 0 passes but leaves the default of 30 seconds in place.
        const uint given = Http::queryValue(query, QStringLiteral("timeout")).toUInt(&ok, 10);
        if (!ok || given > kLongestEchoTimeoutSeconds)
            return Http::badRequest(QStringLiteral("timeout must be a number of seconds from 0 to %1")
                                        .arg(kLongestEchoTimeoutSeconds));
        if (given > 0)
            seconds = given;
    }
    const AETitle regional = Config::regionalPacs.value();
    QString message;
    // Blocks this worker until the peer answers or the time is up. A failed echo is still a 200:
    // the outcome is in success and message, not in the status.
    const bool success = performCEcho(&regional, message, int(seconds));
    return Http::okJsonObject({ { QStringLiteral("success"), success }, { QStringLiteral("message"), message } });
}

Http::ResponseData restartUploads(const Http::Request &, const Http::PathParameters &)
{
    // On a database failure no update is announced, as the signal below reports a change that has
    // been made.
    if (!SeriesDAO::resetUploadedFlags())
        return Http::internalServerError();
    emit ServerState::instance()->updateServerState();
    return Http::noContent();
}

Http::ResponseData getCertificate(const Http::Request &request, const Http::PathParameters &)
{
    const QString name = Config::regionalPacsCertFilename.value();
    CertificateFiles::Download download;
    download.record = { { kCertFile, name }, { QStringLiteral("needRestart"), needRestart() } };
    // named and path are told apart on purpose: a configured name that is not bare gives named
    // true with an empty path, while no name gives false and an empty path.
    download.named = !name.isEmpty();
    download.path = configuredCertificatePath();
    download.downloadName = QStringLiteral("regional_pacs.crt");
    // The lambda holds a reference to the local download, so it must not be kept beyond the
    // answerDownload call below. It reads the path when it runs, not when it is created.
    download.logFailure = [&download](const QString &error) {
        LogRecord(LogLevel::Warn, LogCategory::Http)
            << "RegionalPacsTaskRequestProcessor: failed to load regional pacs certificate " << download.path << ": "
            << error;
    };
    return CertificateFiles::answerDownload(request, download);
}

Http::ResponseData putCertificate(const Http::Request &request, const Http::PathParameters &)
{
    // Content type and certificate are checked before the lock is taken, so a bad upload does not
    // hold up other changes.
    if (!hasContentType(request, kOctetStream))
        return Http::unsupportedMediaType();
    if (!CertificateFiles::isCertificate(request.body))
        return Http::badRequest(QStringLiteral("the body must be a PEM or DER X.509 certificate"));
    const QMutexLocker locker(&CertificateFiles::trustedCertificatesMutex());
    // A configured name is used again, so the new certificate replaces the old file and leaves no
    // second one trusted. A new name is made only when there is none.
    QString name = Config::regionalPacsCertFilename.value();
    if (name.isEmpty())
        name = CertificateFiles::newCertificateName();
    // The name may come from a configuration edited by hand, so it is checked again before a path
    // is built from it and written to.
    if (!CertificateFiles::isBareFileName(name))
        return Http::badRequest(QStringLiteral("the configured certFile is not a bare file name"));
    // The file is written before its name is stored: if writing fails, the configuration stays as
    // it was and does not point to a missing file.
    if (!CertificateFiles::replaceFile(CertificateFiles::trustedCertificatePath(name), request.body, false))
        return Http::internalServerError();
    Config::regionalPacsCertFilename.setValue(name);
    ServerState::instance()->setNeedRestart(true);
    return certificateAnswer(name);
}

Http::ResponseData removeCertificate(const Http::Request &, const Http::PathParameters &)
{
    const QMutexLocker locker(&CertificateFiles::trustedCertificatesMutex());
    const QString name = Config::regionalPacsCertFilename.value();
    // Cleared before the file is removed, so the regional PACS no longer names it by then. It is
    // cleared even when the name is not bare, in which case the file itself is not touched.
    Config::regionalPacsCertFilename.setValue(QString());
    // The file stays while an AE entry names it too.
    if (CertificateFiles::isBareFileName(name))
        AETitlesRequestProcessor::removeCertificateFile(name, -1);
    ServerState::instance()->setNeedRestart(true);
    return certificateAnswer(QString());
}

} // namespace RegionalPacsTaskRequestProcessor
