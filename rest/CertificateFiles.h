#pragma once

#include <QByteArray>
#include <QString>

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

} // namespace CertificateFiles
