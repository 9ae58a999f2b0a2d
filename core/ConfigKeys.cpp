/*
 * Defines the server's configuration parameters as global objects, each tying a key path to a
 * default and, where needed, to flags and to transforms for writing and reading. Some read
 * transforms take the value of another parameter when they are called, so a change to the
 * free-space limit or the certificate folder reaches the values derived from it. The two secret
 * transforms work as a pair around a key file whose path comes from Configuration::Settings, so
 * what they can decipher depends on which configuration file is loaded.
 */
#include "core/ConfigKeys.h"

#include "core/Logger.h"
#include "core/SecretCipher.h"

#include <QDir>

using Configuration::Mandatory;
using Configuration::RestartOnly;

namespace ConfigTransforms {

// Zero and negative limits fall back to the default: with a default of 1024, a stored 0 or -5
// gives 1024, while 1 stays 1. Zero is also what Settings::readInt gives for text that is no
// number.
int freeDiskSpaceLimit(const int &valueRead, const int &defaultValue)
{
    return valueRead > 0 ? valueRead : defaultValue;
}

// A negative value asks for a limit derived from the free-space limit: with that at 1024, -1 gives
// 2048. An explicit 0 is kept. The other parameter is read through value(), so its own correction
// of non-positive limits has been applied before the doubling.
int storageFreeSpaceNotificationLimit(const int &valueRead, const int & /*defaultValue*/)
{
    return valueRead >= 0 ? valueRead : 2 * Config::storageFreeDiskSpaceLimit.value();
}

// Negative stands for the free-space limit itself, without the doubling of the notification limit:
// -1 gives 1024 when that limit is 1024. Zero is kept as a real threshold.
int autoremoveThreshold(const int &valueRead, const int & /*defaultValue*/)
{
    return valueRead >= 0 ? valueRead : Config::storageFreeDiskSpaceLimit.value();
}

// A value outside 0..3 becomes 0 and is not moved to the nearest bound: both 4 and -1 give 0.
short smtpConnectionType(short value)
{
    return value >= 0 && value <= 3 ? value : short(0);
}

// The empty result has two causes, an empty secret or a failed encipherment; only the second
// leaves an error in the log. The clear text itself is never logged.
QString encipherSecret(const QString &plain)
{
    // Tested before the key file is touched, so clearing a secret works even when the key cannot
    // be read.
    if (plain.isEmpty())
        return plain;
    // Asked for on each call, because the path follows the folder of the configuration file in
    // use.
    const QString keyFile = Configuration::Settings::instance().secretKeyFilePath();
    const QString stored = SecretCipher::encipher(plain, SecretCipher::loadOrCreateKey(keyFile));
    if (stored.isEmpty()) {
        // Never fall back to the clear text: the secret is not stored at all.
        LogRecord(LogLevel::Error, LogCategory::Main)
            << "Settings: cannot encipher a secret with the key file " << keyFile << "; the value is not stored";
    }
    return stored;
}

// The default is ignored on purpose of the signature only: a value that cannot be deciphered reads
// as empty, with a warning, and not as the default.
QString decipherSecret(const QString &stored, const QString & /*defaultValue*/)
{
    // Lets an administrator type a secret straight into the INI file; it is used as typed until it
    // is next written through encipherSecret.
    if (!SecretCipher::isEnciphered(stored))
        return stored; // written by hand in the clear
    const QString keyFile = Configuration::Settings::instance().secretKeyFilePath();
    QString plain;
    if (!SecretCipher::decipher(stored, SecretCipher::loadOrCreateKey(keyFile), &plain)) {
        LogRecord(LogLevel::Warn, LogCategory::Main)
            << "Settings: cannot decipher a secret with the key file " << keyFile;
        // Returning the stored text here would hand the cipher text to the caller as if it were
        // the password.
        return {};
    }
    return plain;
}

} // namespace ConfigTransforms

namespace {

// A TLS file key: empty reads as a file under dicom/tls/certs_path.
Config::TextParam::Getter certificateFile(const char *fileName)
{
    // The lambda keeps the pointer, not a copy of the text, so fileName must outlive the
    // parameter; the string literals below do. It must also start with a slash, since none is
    // added: "../certs" and "/trusted" give "../certs/trusted". The folder is read when the lambda
    // runs, not when the parameter is constructed.
    return [fileName](const QString &valueRead, const QString &) {
        return valueRead.isEmpty() ? Config::dicomTlsCertsPath.value() + QLatin1String(fileName) : valueRead;
    };
}

} // namespace

// Definition order is the order of the mandatory-key list.
namespace Config {

// Database
TextParam databaseDriver("database/driver", QString());
TextParam databaseAddress("database/address", QString());
IntParam databasePort("database/port", 0);
TextParam databaseName("database/name", QString());
// First in the mandatory list among the keys here, so when several are missing,
// Settings::firstMissingMandatorySetting names this one before the rest. Moving a mandatory
// definition changes which key is reported.
TextParam databaseUser("database/user", Mandatory);
TextParam databasePass("database/pass", Mandatory);
TextParam databaseConnString("database/conn_string", QString());
IntParam databaseMaxConnectionsNumber("database/max_connections_number", 100);

// HTTP server and web administration
IntParam httpServerPort("http_server/port", 8000);
// A credential: kept enciphered in the file like the other secrets.
TextParam httpServerMasterCookie("http_server/master_cookie", QString(), ConfigTransforms::encipherSecret,
                                 ConfigTransforms::decipherSecret);
TextParam httpServerAcceptableAddress("http_server/acceptable_address", QString());
TextParam httpServerTrustedProxies("http_server/trusted_proxies", QString());
// A new value for a restart-only key goes through the restartOnly branch of Settings::setValue: it
// is kept in the pending file, and the running server goes on reading the old one.
IntParam httpServerMaxConnectionsPerAddress("http_server/max_connections_per_address", 128, RestartOnly);
TextParam httpServerAllowedOrigins("http_server/allowed_origins", QString(), RestartOnly);
TextParam httpServerHostNames("http_server/host_names", QString(), RestartOnly);
TextParam webAdminLogin("web_admin/login", Mandatory);
TextParam webAdminPassword("web_admin/password", Mandatory);
// The 0 does not make the key optional: a mandatory key has to be present in the file whatever
// default stands here.
IntParam webAdminSessionTimeout("web_admin/session_timeout", 0, Mandatory);
TextParam webAdminFontPath("web_admin/font_path", QStringLiteral("../Fonts/font.ttf"));

// Network services
BoolParam wadoStudyWebServiceEnabled("wado/study_web_service/enabled", true, RestartOnly);
IntParam wadoStudyWebServicePort("wado/study_web_service/port", 8010, RestartOnly);
BoolParam dicomStoreServiceUnsecureEnabled("dicom/store_service/unsecure/enabled", true);
IntParam dicomStoreServiceUnsecurePort("dicom/store_service/unsecure/port", 3000);
BoolParam dicomMwlServiceUnsecureEnabled("dicom/mwl_service/unsecure/enabled", true);
IntParam dicomMwlServiceUnsecurePort("dicom/mwl_service/unsecure/port", 3001);
BoolParam dicomUpsServiceUnsecureEnabled("dicom/ups_service/unsecure/enabled", true);
IntParam dicomUpsServiceUnsecurePort("dicom/ups_service/unsecure/port", 3002);
BoolParam dicomStoreServiceSecureEnabled("dicom/store_service/secure/enabled", false);
// The secure defaults are the plain ports plus 100: 3000, 3001 and 3002 become 3100, 3101 and
// 3102. All six differ, so the plain and the secure services can be enabled together without a
// clash.
IntParam dicomStoreServiceSecurePort("dicom/store_service/secure/port", 3100);
BoolParam dicomMwlServiceSecureEnabled("dicom/mwl_service/secure/enabled", false);
IntParam dicomMwlServiceSecurePort("dicom/mwl_service/secure/port", 3101);
BoolParam dicomUpsServiceSecureEnabled("dicom/ups_service/secure/enabled", false);
IntParam dicomUpsServiceSecurePort("dicom/ups_service/secure/port", 3102);

// DICOM behaviour
TextParam dicomAeTitle("dicom/ae_title", QStringLiteral("PACS_Quarvela"));
BoolParam dicomAcceptUnknown("dicom/accept_unknown", false);
BoolParam dicomStrictStandard("dicom/strict_standard", true);
BoolParam dicomCutAccessionAndStudyidToStandard("dicom/cut_accession_and_studyid_to_standard", false);
IntParam dicomAcseTimeout("dicom/acse_timeout", 30);
IntParam dicomDimseTimeout("dicom/dimse_timeout", 300);
IntParam dicomMaxAssociations("dicom/max_associations", 200);
// Half of the default total of 200, so with both defaults a single peer address cannot use up all
// the associations of a service.
IntParam dicomMaxAssociationsPerAddress("dicom/max_associations_per_address", 100);
BoolParam overwriteImage("overwrite_image", false);

// TLS for DICOM associations
TextParam dicomTlsCertsPath("dicom/tls/certs_path", QStringLiteral("../certs"));
// The null write transform means the path is stored as given. The default has to stay empty,
// because the empty text is what makes certificateFile supply a name under the certificate folder.
TextParam dicomTlsTrustedCertsPath("dicom/tls/trusted_certs_path", QString(), nullptr, certificateFile("/trusted"));
TextParam dicomTlsScuPrivateKey("dicom/tls/scu_private_key", QString(), nullptr,
                                certificateFile("/PACS_Client_private.key"));
TextParam dicomTlsScuPublicCert("dicom/tls/scu_public_cert", QString(), nullptr,
                                certificateFile("/PACS_Client_public.crt"));
TextParam dicomTlsScpPrivateKey("dicom/tls/scp_private_key", QString(), nullptr,
                                certificateFile("/mordane_private.key"));
TextParam dicomTlsScpPublicCert("dicom/tls/scp_public_cert", QString(), nullptr,
                                certificateFile("/mordane_public.crt"));

// Storage and space
TextParam storageDcmTemporaryFolder("storage/dcm_temporary_folder", QDir::tempPath() + QLatin1String("/pacs"));
// The base of two other settings: the notification limit and the autoremove threshold below are
// computed from it while they are negative. Raising it to 2000 moves them to 4000 and 2000.
IntParam storageFreeDiskSpaceLimit("storage/free_disk_space_limit", 1024, nullptr,
                                   ConfigTransforms::freeDiskSpaceLimit);
IntParam storageGarbageCollectorStartFrequency("storage/garbage_collector_start_frequency", 1440);
IntParam storageDiskFreeSpaceCheckFrequency("storage/disk_free_space_check_frequency", 30);
// The default must stay negative to reach the derived limit; a default of 0 or more would be taken
// as an explicit setting.
IntParam notificationsStorageFreeSpaceLimit("notifications/storage_free_space_limit", -1, nullptr,
                                            ConfigTransforms::storageFreeSpaceNotificationLimit);
TextParam notificationsTargetEmail("notifications/target_email", QString());
// Negative for the same reason: left unset, it follows storage/free_disk_space_limit.
IntParam autoremoveThreshold("autoremove/threshold", -1, nullptr, ConfigTransforms::autoremoveThreshold);
BoolParam autoremoveByStorageEnabled("autoremove/by_storage_enabled", false);
BoolParam autoremoveByStorageConfirmed("autoremove/by_storage_confirmed", false);
BoolParam autoremoveRemoveNotUploadedEnabled("autoremove/remove_not_uploaded_enabled", false);

// Maintenance schedule and workers
IntParam compressionLevel("compression/level", 0, Mandatory);
IntParam compressionCompressAfter("compression/compress_after", 0, Mandatory);
// The last mandatory key defined here, so it is reported missing only when the ones above are all
// present.
IntParam autoremoveStoreDays("autoremove/store_days", 0, Mandatory);
IntParam workersCompressionTaskCount("workers/compression_task_count", 30);
IntParam workersAutoremoveTaskCount("workers/autoremove_task_count", 30);
IntParam workersRegionalPacsTaskCount("workers/regional_pacs_task_count", 30);
IntParam workersAutoremoveByStorageTaskCount("workers/autoremove_by_storage_task_count", 100);
IntParam workersThreadCount("workers/thread_count", 1);
IntParam workersDelay("workers/delay", 5000);

// Regional PACS
BoolParam regionalPacsEnabled("regional_pacs/enabled", false, RestartOnly);
BoolParam regionalPacsExtendedSearchEnabled("regional_pacs/extended_search_enabled", false, RestartOnly);
TextParam regionalPacsPreferredTs("regional_pacs/preferred_ts", QString());
BoolParam regionalPacsStorageCommitmentEnabled("regional_pacs/storage_commitment_enabled", false);
IntParam regionalPacsStorageCommitmentInterval("regional_pacs/storage_commitment_interval", 60000);
IntParam regionalPacsConnectionTimeout("regional_pacs/connection_timeout", 30000);
IntParam regionalPacsTcpConnectionTimeout("regional_pacs/tcp_connection_timeout", 10000);
IntParam regionalPacsUploadTimeout("regional_pacs/upload_timeout", 15000);
IntParam regionalPacsAssociationTimeout("regional_pacs/association_timeout", 120000);
TextParam regionalPacsCertFilename("regional_pacs/cert_filename", QString());
TextParam regionalPacsAeTitle("regional_pacs/ae_title", QString());
TextParam regionalPacsAddress("regional_pacs/address", QString());
IntParam regionalPacsPort("regional_pacs/port", 0);
BoolParam regionalPacsUseTls("regional_pacs/use_tls", false);

// Logger
TextParam loggerLevel("logger/level", QStringLiteral("INFO"));
// 10 * 1024 * 1024 bytes, that is 10 MiB.
IntParam loggerMaxFileSize("logger/max_file_size", 10485760);
IntParam loggerMaxFileCount("logger/max_file_count", 10);
TextParam loggerFilesPath("logger/files_path", QStringLiteral("../logs"));

// Events and e-mail
IntParam eventsEventLifetime("events/event_lifetime", 24);
IntParam eventsCheckInterval("events/check_interval", 10);
IntParam eventsAttemptsProcessEvent("events/attempts_process_event", 5);
TextParam smtpHost("smtp/host", QString());
IntParam smtpPort("smtp/port", 0);
TextParam smtpUser("smtp/user", QString());
// The two transforms belong together: without the first the file would hold clear text, without
// the second readers would get the cipher text.
TextParam smtpPassword("smtp/password", QString(), ConfigTransforms::encipherSecret, ConfigTransforms::decipherSecret);
// Checked in both directions: a 7 set by the program is stored as 0, and a 7 typed into the file
// by hand reads as 0.
ShortParam smtpConnectionType("smtp/connection_type", 0, ConfigTransforms::smtpConnectionType,
                              [](const short &valueRead, const short &) {
                                  // Adapts the one-argument transform to the read signature, which
                                  // also passes the default; the default is not needed, as the
                                  // fallback is fixed at 0.
                                  return ConfigTransforms::smtpConnectionType(valueRead);
                              });

// Exchange and inter-server import
BoolParam exchangeEnabled("exchange/enabled", false, RestartOnly);
TextParam exchangeHost("exchange/host", QStringLiteral("127.0.0.1"));
IntParam exchangePort("exchange/port", 5672);
IntParam exchangeChannel("exchange/channel", 1);
TextParam exchangeUrl("exchange/url", QStringLiteral("/"));
TextParam exchangeUser("exchange/user", QStringLiteral("pomra"));
TextParam exchangePassword("exchange/password", QStringLiteral("pomra"), ConfigTransforms::encipherSecret,
                           ConfigTransforms::decipherSecret);
IntParam importChunkSize("import/chunk_size", 512);
IntParam importSessionTimeout("import/session_timeout", 180);

// RIS notifications
BoolParam risNotificationsEnabled("ris/notifications_enabled", false);
TextParam risAddress("ris/address", QString());
IntParam risPort("ris/port", 0);

} // namespace Config
