#pragma once

#include "database/AETitle.h"
#include "http/ResourceHandler.h"

#include <QJsonObject>

// /v2/aetitles: the known application entities, their echo and certificates.
// Reads come from the AE-title cache; every write goes to the database and
// is followed by a cache reload, so the DICOM services see it at once. A
// change of an entry (its columns, its certificate, its removal) holds the
// entry's lock and its row, locked in the table, from the read of what it
// decides on to the reload: two changes of one entry run one after the
// other, and one whose entry went meanwhile answers 404.
namespace AETitlesRequestProcessor {

QJsonObject aeTitleToJson(const AETitle &aeTitle);
// Reads and checks a request body; false with the refusal text in *error.
// The id is the body's non-zero "id", else defaultId.
bool aeTitleFromJson(const QJsonObject &json, int defaultId, AETitle *aeTitle, QString *error);

// Removes a certificate file of the trusted folder that neither the
// regional PACS nor an entry other than ownerId names; a file that cannot be
// removed is recorded for the garbage collector. The caller holds
// CertificateFiles::trustedCertificatesMutex().
void removeCertificateFile(const QString &fileName, int ownerId);
// At start, before any TLS service reads the trusted folder: the uploaded
// certificate files that no entry and not the regional PACS names (an upload
// cut off before its row named the file) go (CertificateFiles::removeUnnamedUploads).
void removeUnnamedCertificateFiles();

Http::ResponseData listAETitles(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData createAETitle(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData listTransferSyntaxes(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getAETitle(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData updateAETitle(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData removeAETitle(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData echoAETitle(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getCertificate(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData putCertificate(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData removeCertificate(const Http::Request &request, const Http::PathParameters &parameters);

} // namespace AETitlesRequestProcessor
