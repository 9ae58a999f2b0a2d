#pragma once

#include "http/Request.h"
#include "http/Response.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <functional>

// Uploaded certificates and keys: parsed before anything is written, then
// written beside their target and renamed over it, so a failure leaves the
// previous file whole.
namespace CertificateFiles {

// A PEM or DER X.509 certificate.
bool isCertificate(const QByteArray &bytes);
// An unencrypted PEM or DER private key (RSA, EC or DSA).
bool isPrivateKey(const QByteArray &bytes);

// Writes bytes to a new file in the target's folder (created when missing)
// and renames it over the target; the replaced version goes to target +
// ".bak". ownerOnly gives mode 0600, else 0644. False with a log line when
// anything fails; the target is then as it was.
bool replaceFile(const QString &path, const QByteArray &bytes, bool ownerOnly);
// Undoes replaceFile: the ".bak" version goes back over path in one rename;
// without one (path was new) path is removed. False, logged, when that fails.
bool restorePrevious(const QString &path);
// Removes the ".bak" version once the replacement is final.
void dropPrevious(const QString &path);

// The file of that name in the trusted-certificates folder
// (dicom/tls/trusted_certs_path), where AE entries and the regional PACS
// keep theirs.
QString trustedCertificatePath(const QString &fileName);
// A name that stays inside its folder: no "/", "\", "." or "..", no
// control characters.
bool isBareFileName(const QString &name);
// Held while a trusted certificate and its ".bak" copy change, so two
// uploads or removals never interleave on one file.
QMutex &trustedCertificatesMutex();

// The name of a newly uploaded certificate: a new UUID in braces and ".crt".
QString newCertificateName();
// Removes from the trusted folder every file of an uploaded certificate's
// name (newCertificateName's form) that is not among the named ones, with
// the ".bak" copy beside it; one INFO line names what went. Files of any
// other name were put there by an administrator and stay.
void removeUnnamedUploads(const QStringList &namedFiles);

// What a GET of a certificate resource answers.
struct Download
{
    QJsonObject record; // the "application/json" answer
    QString path; // the file; empty when none is named (204) or the name is unusable
    bool named = false; // whether a file name is configured
    QString downloadName; // the file name of the content-disposition
    std::function<void(const QString &error)> logFailure; // an unreadable file, before the 500
};

// The JSON record or the file itself ("application/octet-stream"), chosen by
// the Accept values in that order of preference; 406 listing both when
// neither fits.
Http::ResponseData answerDownload(const Http::Request &request, const Download &download);

} // namespace CertificateFiles
