/*
 * Each route handler pairs one file path with loadFile or saveFile, and those two do all the work.
 * The paths are read from the configuration on every request. A download reads the whole file into
 * memory; an upload passes the content type check and the parse check before it replaces the file
 * under one mutex shared by all five files, and then marks the server as needing a restart.
 */
#include "rest/ModulesDicomTlsRequestProcessor.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/ServerState.h"
#include "http/BodyWriter.h"
#include "http/Builders.h"
#include "rest/CertificateFiles.h"
#include "rest/JsonBodyChecks.h"

#include <QFile>
#include <QMutex>

namespace ModulesDicomTlsRequestProcessor {

namespace {

// The root certificate has no key of its own: its path is fixed below the folder in
// dicomTlsCertsPath, while the other four files each have a key that holds the full path.
QString rootPath()
{
    return Config::dicomTlsCertsPath.value() + QStringLiteral("/CA/CA.crt");
}

// Replacements one at a time: two uploads never interleave on a file and its ".bak".
QMutex &replacementMutex()
{
    // Built on the first call; C++ guarantees that concurrent first calls construct it only once.
    static QMutex mutex;
    return mutex;
}

} // namespace

Http::ResponseData loadFile(const QString &path, const QString &fileName)
{
    QFile file(path);
    // A missing file is answered like an unreadable one, with an internal server error rather than
    // 404; the path and the reason go to the log only.
    if (!file.open(QIODevice::ReadOnly)) {
        LogRecord(LogLevel::Warn, LogCategory::Http)
            << "ModulesDicomTlsRequestProcessor: loading " << path << " file failed: " << file.errorString();
        return Http::internalServerError();
    }
    Http::ResponseData response(200);
    Http::setHeader(response.headers, QStringLiteral("content-type"), QStringLiteral("application/octet-stream"));
    Http::setHeader(response.headers, QStringLiteral("content-disposition"),
                    QStringLiteral("attachment; filename=\"%1\"").arg(fileName));
    Http::ByteArrayBodyWriter::create(response, file.readAll());
    return response;
}

Http::ResponseData saveFile(const QString &path, const Http::Request &request, bool privateKey)
{
    if (!JsonBodyChecks::hasContentType(request, QStringLiteral("application/octet-stream")))
        return Http::unsupportedMediaType();
    // The flag picks the test, so a certificate sent to a key route gets a 400. This runs before
    // the lock: a refused body neither waits for another upload nor touches the file.
    if (privateKey ? !CertificateFiles::isPrivateKey(request.body) : !CertificateFiles::isCertificate(request.body))
        return Http::badRequest(privateKey ? QStringLiteral("the body must be an unencrypted PEM or DER private key")
                                           : QStringLiteral("the body must be a PEM or DER X.509 certificate"));
    const QMutexLocker locker(&replacementMutex());
    if (!CertificateFiles::replaceFile(path, request.body, privateKey))
        return Http::internalServerError();
    // Reached only after a successful replacement, and still under the lock. A failed one leaves
    // the restart flag as it was.
    ServerState::instance()->setNeedRestart(true);
    return Http::noContent();
}

Http::ResponseData getRoot(const Http::Request &, const Http::PathParameters &)
{
    return loadFile(rootPath(), QStringLiteral("CA.crt"));
}

Http::ResponseData putRoot(const Http::Request &request, const Http::PathParameters &)
{
    return saveFile(rootPath(), request, false);
}

Http::ResponseData getScpPublic(const Http::Request &, const Http::PathParameters &)
{
    return loadFile(Config::dicomTlsScpPublicCert.value(), QStringLiteral("SCP_Public.crt"));
}

Http::ResponseData putScpPublic(const Http::Request &request, const Http::PathParameters &)
{
    return saveFile(Config::dicomTlsScpPublicCert.value(), request, false);
}

Http::ResponseData getScpPrivate(const Http::Request &, const Http::PathParameters &)
{
    return loadFile(Config::dicomTlsScpPrivateKey.value(), QStringLiteral("SCP_Private.key"));
}

// The true selects the private key test for the body and is also handed on to replaceFile; passing
// false here would refuse every valid key.
Http::ResponseData putScpPrivate(const Http::Request &request, const Http::PathParameters &)
{
    return saveFile(Config::dicomTlsScpPrivateKey.value(), request, true);
}

Http::ResponseData getScuPublic(const Http::Request &, const Http::PathParameters &)
{
    return loadFile(Config::dicomTlsScuPublicCert.value(), QStringLiteral("SCU_Public.crt"));
}

Http::ResponseData putScuPublic(const Http::Request &request, const Http::PathParameters &)
{
    return saveFile(Config::dicomTlsScuPublicCert.value(), request, false);
}

Http::ResponseData getScuPrivate(const Http::Request &, const Http::PathParameters &)
{
    return loadFile(Config::dicomTlsScuPrivateKey.value(), QStringLiteral("SCU_Private.key"));
}

Http::ResponseData putScuPrivate(const Http::Request &request, const Http::PathParameters &)
{
    return saveFile(Config::dicomTlsScuPrivateKey.value(), request, true);
}

} // namespace ModulesDicomTlsRequestProcessor
