#pragma once

#include <QString>
#include <QStringList>

// True when smtp/host, smtp/port (1 or more), smtp/user and the deciphered
// smtp/password are all set.
bool isSmtpConfigured();

// Megabytes available to the calling user on the volume holding path; 0 when
// the query fails (a missing path, for example).
quint32 freeDiskSpaceMb(const QString &path);

// Removes the file; a file that does not exist counts as removed.
bool removeFile(const QString &path);

// The *.cer and *.crt regular files directly inside dicom/tls/trusted_certs_path.
QStringList trustedCertificateFiles();
