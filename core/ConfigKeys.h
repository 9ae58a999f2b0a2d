#pragma once

#include "core/Configuration.h"

// Every configuration key of the server: one parameter per INI key, named
// from the key path ("dicom/store_service/unsecure/port" ->
// Config::dicomStoreServiceUnsecurePort). Defaults, flags and transforms
// are stated only in ConfigKeys.cpp.
namespace Config {

using IntParam = Configuration::Param<int>;
using ShortParam = Configuration::Param<short>;
using BoolParam = Configuration::Param<bool>;
using TextParam = Configuration::Param<QString>;

// Database
extern TextParam databaseDriver; // "database/driver"
extern TextParam databaseAddress; // "database/address"
extern IntParam databasePort; // "database/port"
extern TextParam databaseName; // "database/name"
extern TextParam databaseUser; // "database/user", mandatory
extern TextParam databasePass; // "database/pass", mandatory
extern TextParam databaseConnString; // "database/conn_string"
extern IntParam databaseMaxConnectionsNumber; // "database/max_connections_number"

// HTTP server and web administration
extern IntParam httpServerPort; // "http_server/port"
extern TextParam httpServerMasterCookie; // "http_server/master_cookie"
extern TextParam httpServerAcceptableAddress; // "http_server/acceptable_address"
extern TextParam httpServerTrustedProxies; // "http_server/trusted_proxies", comma-separated
// Origins whose web pages may use both HTTP ports ("https://viewer.example:8443"),
// comma-separated, compared exactly; none by default.
// Connections of one client address either HTTP port keeps open at once.
extern IntParam httpServerMaxConnectionsPerAddress; // "http_server/max_connections_per_address", restart-only
extern TextParam httpServerAllowedOrigins; // "http_server/allowed_origins", restart-only
extern TextParam httpServerHostNames; // "http_server/host_names", restart-only, comma-separated
extern TextParam webAdminLogin; // "web_admin/login", mandatory
extern TextParam webAdminPassword; // "web_admin/password", mandatory
extern IntParam webAdminSessionTimeout; // "web_admin/session_timeout", mandatory, seconds
extern TextParam webAdminFontPath; // "web_admin/font_path"

// Network services
extern BoolParam wadoStudyWebServiceEnabled; // restart-only
extern IntParam wadoStudyWebServicePort; // restart-only
extern BoolParam dicomStoreServiceUnsecureEnabled;
extern IntParam dicomStoreServiceUnsecurePort;
extern BoolParam dicomMwlServiceUnsecureEnabled;
extern IntParam dicomMwlServiceUnsecurePort;
extern BoolParam dicomUpsServiceUnsecureEnabled;
extern IntParam dicomUpsServiceUnsecurePort;
extern BoolParam dicomStoreServiceSecureEnabled;
extern IntParam dicomStoreServiceSecurePort;
extern BoolParam dicomMwlServiceSecureEnabled;
extern IntParam dicomMwlServiceSecurePort;
extern BoolParam dicomUpsServiceSecureEnabled;
extern IntParam dicomUpsServiceSecurePort;

// DICOM behaviour
extern TextParam dicomAeTitle; // "dicom/ae_title"
extern BoolParam dicomAcceptUnknown;
extern BoolParam dicomStrictStandard;
extern BoolParam dicomCutAccessionAndStudyidToStandard;
// Seconds an association may wait for its peer: the ACSE (ARTIM) time-out
// while an association is negotiated or released, the DIMSE time-out while a
// command or data set is awaited (an idle association ends after it).
extern IntParam dicomAcseTimeout; // "dicom/acse_timeout"
extern IntParam dicomDimseTimeout; // "dicom/dimse_timeout"
// Most associations open at once on one DICOM service; one more is rejected
// (transient, local limit exceeded). Each takes a thread and two descriptors.
extern IntParam dicomMaxAssociations; // "dicom/max_associations"
// Associations of one peer address a listener serves at once; beyond them
// (and never more than dicom/max_associations) the peer is refused.
extern IntParam dicomMaxAssociationsPerAddress; // "dicom/max_associations_per_address"
extern BoolParam overwriteImage; // "overwrite_image", outside any group

// TLS for DICOM associations; the file keys read as a file under
// dicom/tls/certs_path when empty.
extern TextParam dicomTlsCertsPath;
extern TextParam dicomTlsTrustedCertsPath;
extern TextParam dicomTlsScuPrivateKey;
extern TextParam dicomTlsScuPublicCert;
extern TextParam dicomTlsScpPrivateKey;
extern TextParam dicomTlsScpPublicCert;

// Storage and space (megabytes)
extern TextParam storageDcmTemporaryFolder;
extern IntParam storageFreeDiskSpaceLimit; // never reads below 1
extern IntParam storageGarbageCollectorStartFrequency;
extern IntParam storageDiskFreeSpaceCheckFrequency;
extern IntParam notificationsStorageFreeSpaceLimit; // negative -> twice the free-space limit
extern TextParam notificationsTargetEmail;
extern IntParam autoremoveThreshold; // negative -> the free-space limit
extern BoolParam autoremoveByStorageEnabled;
extern BoolParam autoremoveByStorageConfirmed;
extern BoolParam autoremoveRemoveNotUploadedEnabled;

// Maintenance schedule and workers
extern IntParam compressionLevel; // mandatory
extern IntParam compressionCompressAfter; // mandatory
extern IntParam autoremoveStoreDays; // mandatory
extern IntParam workersCompressionTaskCount;
extern IntParam workersAutoremoveTaskCount;
extern IntParam workersRegionalPacsTaskCount;
extern IntParam workersAutoremoveByStorageTaskCount;
extern IntParam workersThreadCount;
extern IntParam workersDelay;

// Regional PACS. ae_title, address, port and use_tls make up the regional
// PACS record and are meant to be read and written together through it.
extern BoolParam regionalPacsEnabled; // restart-only
extern BoolParam regionalPacsExtendedSearchEnabled; // restart-only
extern TextParam regionalPacsPreferredTs;
extern BoolParam regionalPacsStorageCommitmentEnabled;
extern IntParam regionalPacsStorageCommitmentInterval; // milliseconds
extern IntParam regionalPacsConnectionTimeout;
extern IntParam regionalPacsTcpConnectionTimeout;
extern IntParam regionalPacsUploadTimeout;
extern IntParam regionalPacsAssociationTimeout;
extern TextParam regionalPacsCertFilename;
extern TextParam regionalPacsAeTitle;
extern TextParam regionalPacsAddress;
extern IntParam regionalPacsPort;
extern BoolParam regionalPacsUseTls;

// Logger
extern TextParam loggerLevel;
extern IntParam loggerMaxFileSize; // bytes
extern IntParam loggerMaxFileCount; // below 1: no limit
extern TextParam loggerFilesPath;

// Events and e-mail
extern IntParam eventsEventLifetime; // hours
extern IntParam eventsCheckInterval; // seconds
extern IntParam eventsAttemptsProcessEvent;
extern TextParam smtpHost;
extern IntParam smtpPort;
extern TextParam smtpUser;
extern TextParam smtpPassword; // enciphered in the file
extern ShortParam smtpConnectionType; // 0 plain, 1 SSL, 2 TLS; kept within 0..3

// Exchange and inter-server import
extern BoolParam exchangeEnabled; // restart-only
extern TextParam exchangeHost;
extern IntParam exchangePort;
extern IntParam exchangeChannel;
extern TextParam exchangeUrl;
extern TextParam exchangeUser;
extern TextParam exchangePassword; // enciphered in the file
extern IntParam importChunkSize;
extern IntParam importSessionTimeout;

// RIS notifications
extern BoolParam risNotificationsEnabled; // makes ris/address and ris/port mandatory
extern TextParam risAddress;
extern IntParam risPort;

} // namespace Config

// The transforms of the keys above, exposed for their tests.
namespace ConfigTransforms {
int freeDiskSpaceLimit(const int &valueRead, const int &defaultValue);
int storageFreeSpaceNotificationLimit(const int &valueRead, const int &defaultValue);
int autoremoveThreshold(const int &valueRead, const int &defaultValue);
short smtpConnectionType(short value);
// Enciphers a secret for the file; empty stays empty.
QString encipherSecret(const QString &plain);
// Deciphers a value read from the file; a plain value written by hand is
// returned as it is.
QString decipherSecret(const QString &stored, const QString &defaultValue);
} // namespace ConfigTransforms
