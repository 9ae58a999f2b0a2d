/*
 * Pins down the configuration keys: their names, defaults and flags, and the values they give for
 * present, absent, empty and out-of-range entries. The table tests look at the key objects
 * themselves, while the fixture tests load an INI text and then read and write through those
 * objects. Both go through the one Settings instance that the whole test program shares, so a
 * fixture test must load its own text before it reads a value. The password tests also involve
 * SecretCipher and its key file, which lies in the fixture's folder, and the last test checks that
 * cipher without Settings.
 */
#include "core/ConfigKeys.h"

#include "core/SecretCipher.h"
#include "tests/core/CoreTestHelpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>

#include <algorithm>

using Configuration::Settings;
using CoreTest::fileMode;
using CoreTest::readFile;
using CoreTest::writeFile;

namespace {

// Adds nothing to SettingsTest, which supplies loadConfig, configPath and dir; the name of its own
// groups these tests.
class ConfigKeysTest : public CoreTest::SettingsTest
{
};

// Both flags default to false, so a call spells out just the exceptions. The checks are EXPECT,
// not ASSERT, so one run shows everything that differs for a key. Text defaults are passed as
// QString, so that V can be compared with the key's default.
template<typename P, typename V>
void expectKey(const P &param, const char *key, const V &defaultValue, bool restartOnly = false, bool mandatory = false)
{
    // A failure is reported at a line of this helper, the same for every key, so the trace is what
    // tells which key was wrong.
    SCOPED_TRACE(key);
    EXPECT_EQ(param.key, QString::fromLatin1(key));
    EXPECT_EQ(param.defaultValue, defaultValue);
    EXPECT_EQ(param.restartOnly, restartOnly);
    EXPECT_EQ(param.isMandatory(), mandatory);
}

} // namespace

TEST(ConfigKeyTable, KeysDefaultsAndFlags)
{
    using namespace Config;
    // A null QString equals an empty one, so this stands for either kind of empty default.
    const QString none;
    // R and M only make the calls below readable. Since mandatory is the last parameter, M needs
    // an explicit false for restartOnly before it.
    const bool R = true;
    const bool M = true;
    expectKey(databaseDriver, "database/driver", none);
    expectKey(databaseAddress, "database/address", none);
    expectKey(databasePort, "database/port", 0);
    expectKey(databaseName, "database/name", none);
    // The keys marked M here are the eight listed in MandatoryKeysInDeclarationOrder. Their
    // defaults are empty or 0, so a new mandatory key has to be entered in both tests.
    expectKey(databaseUser, "database/user", none, false, M);
    expectKey(databasePass, "database/pass", none, false, M);
    expectKey(databaseConnString, "database/conn_string", none);
    expectKey(databaseMaxConnectionsNumber, "database/max_connections_number", 100);

    expectKey(httpServerPort, "http_server/port", 8000);
    expectKey(httpServerMasterCookie, "http_server/master_cookie", none);
    expectKey(httpServerAcceptableAddress, "http_server/acceptable_address", none);
    expectKey(httpServerTrustedProxies, "http_server/trusted_proxies", none);
    // Within this group the flag differs from key to key: the port and the cookie are not
    // restart-only, while the connection limit, the origins and the host names are.
    expectKey(httpServerMaxConnectionsPerAddress, "http_server/max_connections_per_address", 128, R);
    expectKey(httpServerAllowedOrigins, "http_server/allowed_origins", none, R);
    expectKey(httpServerHostNames, "http_server/host_names", none, R);
    expectKey(webAdminLogin, "web_admin/login", none, false, M);
    expectKey(webAdminPassword, "web_admin/password", none, false, M);
    expectKey(webAdminSessionTimeout, "web_admin/session_timeout", 0, false, M);
    expectKey(webAdminFontPath, "web_admin/font_path", QString("../Fonts/font.ttf"));

    expectKey(wadoStudyWebServiceEnabled, "wado/study_web_service/enabled", true, R);
    expectKey(wadoStudyWebServicePort, "wado/study_web_service/port", 8010, R);
    // The unsecure services are on by default and the secure ones off. Each secure port is its
    // unsecure counterpart plus 100, such as 3000 and 3100, so the default ports do not collide
    // when both kinds are enabled.
    expectKey(dicomStoreServiceUnsecureEnabled, "dicom/store_service/unsecure/enabled", true);
    expectKey(dicomStoreServiceUnsecurePort, "dicom/store_service/unsecure/port", 3000);
    expectKey(dicomMwlServiceUnsecureEnabled, "dicom/mwl_service/unsecure/enabled", true);
    expectKey(dicomMwlServiceUnsecurePort, "dicom/mwl_service/unsecure/port", 3001);
    expectKey(dicomUpsServiceUnsecureEnabled, "dicom/ups_service/unsecure/enabled", true);
    expectKey(dicomUpsServiceUnsecurePort, "dicom/ups_service/unsecure/port", 3002);
    expectKey(dicomStoreServiceSecureEnabled, "dicom/store_service/secure/enabled", false);
    expectKey(dicomStoreServiceSecurePort, "dicom/store_service/secure/port", 3100);
    expectKey(dicomMwlServiceSecureEnabled, "dicom/mwl_service/secure/enabled", false);
    expectKey(dicomMwlServiceSecurePort, "dicom/mwl_service/secure/port", 3101);
    expectKey(dicomUpsServiceSecureEnabled, "dicom/ups_service/secure/enabled", false);
    expectKey(dicomUpsServiceSecurePort, "dicom/ups_service/secure/port", 3102);

    expectKey(dicomAeTitle, "dicom/ae_title", QString("PACS_Quarvela"));
    expectKey(dicomAcceptUnknown, "dicom/accept_unknown", false);
    expectKey(dicomStrictStandard, "dicom/strict_standard", true);
    expectKey(dicomCutAccessionAndStudyidToStandard, "dicom/cut_accession_and_studyid_to_standard", false);
    expectKey(overwriteImage, "overwrite_image", false);

    expectKey(dicomTlsCertsPath, "dicom/tls/certs_path", QString("../certs"));
    // This and the four keys below have an empty default, but reading them does not give an empty
    // path: TlsFilesFallBackToTheCertificateFolder shows the path derived from the certificate
    // folder.
    expectKey(dicomTlsTrustedCertsPath, "dicom/tls/trusted_certs_path", none);
    expectKey(dicomTlsScuPrivateKey, "dicom/tls/scu_private_key", none);
    expectKey(dicomTlsScuPublicCert, "dicom/tls/scu_public_cert", none);
    expectKey(dicomTlsScpPrivateKey, "dicom/tls/scp_private_key", none);
    expectKey(dicomTlsScpPublicCert, "dicom/tls/scp_public_cert", none);

    // The default depends on the machine, so the expected path is built from QDir::tempPath()
    // instead of being written out.
    expectKey(storageDcmTemporaryFolder, "storage/dcm_temporary_folder", QDir::tempPath() + "/pacs");
    expectKey(storageFreeDiskSpaceLimit, "storage/free_disk_space_limit", 1024);
    expectKey(storageGarbageCollectorStartFrequency, "storage/garbage_collector_start_frequency", 1440);
    expectKey(storageDiskFreeSpaceCheckFrequency, "storage/disk_free_space_check_frequency", 30);
    // Here -1 stands for "not set" and is no limit itself. Reading the key then gives a value
    // derived from the free disk space limit, as SpaceLimitsAndTheirDerivedValues checks;
    // autoremove/threshold works alike.
    expectKey(notificationsStorageFreeSpaceLimit, "notifications/storage_free_space_limit", -1);
    expectKey(notificationsTargetEmail, "notifications/target_email", none);
    expectKey(autoremoveThreshold, "autoremove/threshold", -1);
    expectKey(autoremoveByStorageEnabled, "autoremove/by_storage_enabled", false);
    expectKey(autoremoveByStorageConfirmed, "autoremove/by_storage_confirmed", false);
    expectKey(autoremoveRemoveNotUploadedEnabled, "autoremove/remove_not_uploaded_enabled", false);

    expectKey(compressionLevel, "compression/level", 0, false, M);
    expectKey(compressionCompressAfter, "compression/compress_after", 0, false, M);
    expectKey(autoremoveStoreDays, "autoremove/store_days", 0, false, M);
    expectKey(workersCompressionTaskCount, "workers/compression_task_count", 30);
    expectKey(workersAutoremoveTaskCount, "workers/autoremove_task_count", 30);
    expectKey(workersRegionalPacsTaskCount, "workers/regional_pacs_task_count", 30);
    expectKey(workersAutoremoveByStorageTaskCount, "workers/autoremove_by_storage_task_count", 100);
    expectKey(workersThreadCount, "workers/thread_count", 1);
    expectKey(workersDelay, "workers/delay", 5000);

    // RestartOnlyKeysWaitForTheNextStart relies on this key being restart-only with a default of
    // false.
    expectKey(regionalPacsEnabled, "regional_pacs/enabled", false, R);
    expectKey(regionalPacsExtendedSearchEnabled, "regional_pacs/extended_search_enabled", false, R);
    expectKey(regionalPacsPreferredTs, "regional_pacs/preferred_ts", none);
    expectKey(regionalPacsStorageCommitmentEnabled, "regional_pacs/storage_commitment_enabled", false);
    expectKey(regionalPacsStorageCommitmentInterval, "regional_pacs/storage_commitment_interval", 60000);
    expectKey(regionalPacsConnectionTimeout, "regional_pacs/connection_timeout", 30000);
    expectKey(regionalPacsTcpConnectionTimeout, "regional_pacs/tcp_connection_timeout", 10000);
    expectKey(regionalPacsUploadTimeout, "regional_pacs/upload_timeout", 15000);
    expectKey(regionalPacsAssociationTimeout, "regional_pacs/association_timeout", 120000);
    expectKey(regionalPacsCertFilename, "regional_pacs/cert_filename", none);
    expectKey(regionalPacsAeTitle, "regional_pacs/ae_title", none);
    expectKey(regionalPacsAddress, "regional_pacs/address", none);
    expectKey(regionalPacsPort, "regional_pacs/port", 0);
    expectKey(regionalPacsUseTls, "regional_pacs/use_tls", false);

    expectKey(loggerLevel, "logger/level", QString("INFO"));
    expectKey(loggerMaxFileSize, "logger/max_file_size", 10485760);
    expectKey(loggerMaxFileCount, "logger/max_file_count", 10);
    expectKey(loggerFilesPath, "logger/files_path", QString("../logs"));

    expectKey(eventsEventLifetime, "events/event_lifetime", 24);
    expectKey(eventsCheckInterval, "events/check_interval", 10);
    expectKey(eventsAttemptsProcessEvent, "events/attempts_process_event", 5);
    expectKey(smtpHost, "smtp/host", none);
    expectKey(smtpPort, "smtp/port", 0);
    expectKey(smtpUser, "smtp/user", none);
    expectKey(smtpPassword, "smtp/password", none);
    expectKey(smtpConnectionType, "smtp/connection_type", short(0));

    expectKey(exchangeEnabled, "exchange/enabled", false, R);
    expectKey(exchangeHost, "exchange/host", QString("127.0.0.1"));
    expectKey(exchangePort, "exchange/port", 5672);
    expectKey(exchangeChannel, "exchange/channel", 1);
    expectKey(exchangeUrl, "exchange/url", QString("/"));
    expectKey(exchangeUser, "exchange/user", QString("pomra"));
    // SecretReadingEdgeCases expects this default when the file has no such entry.
    expectKey(exchangePassword, "exchange/password", QString("pomra"));
    expectKey(importChunkSize, "import/chunk_size", 512);
    expectKey(importSessionTimeout, "import/session_timeout", 180);

    expectKey(risNotificationsEnabled, "ris/notifications_enabled", false);
    expectKey(risAddress, "ris/address", none);
    expectKey(risPort, "ris/port", 0);
}

TEST(ConfigKeyTable, MandatoryKeysInDeclarationOrder)
{
    // Comparing two QStringLists compares their order as well, so a mandatory key that is moved,
    // added or dropped makes this fail.
    const QStringList expected = { "database/user",
                                   "database/pass",
                                   "web_admin/login",
                                   "web_admin/password",
                                   "web_admin/session_timeout",
                                   "compression/level",
                                   "compression/compress_after",
                                   "autoremove/store_days" };
    // A copy, so erasing entries below leaves the shared Settings instance as it was.
    QStringList keys = Settings::instance().mandatorySettings();
    keys.erase(std::remove_if(keys.begin(), keys.end(), [](const QString &k) { return k.startsWith("test/"); }),
               keys.end()); // other tests of this program add their own
    EXPECT_EQ(keys, expected);
}

TEST_F(ConfigKeysTest, MissingMandatoryKeyIsNamed)
{
    // Gives seven of the eight mandatory keys and leaves out web_admin/password, so there is just
    // one name to report. Three of the values are 0, the same as their defaults: a key counts as
    // present because it is in the file, whatever its value.
    loadConfig("[database]\nuser=u\npass=p\n[web_admin]\nlogin=admin\nsession_timeout=60\n"
               "[compression]\nlevel=0\ncompress_after=0\n[autoremove]\nstore_days=0\n");
    EXPECT_EQ(Settings::instance().firstMissingMandatorySetting(), "web_admin/password");
}

// The free space limit must be above 0, otherwise 1024 is used. When the notification limit is
// absent or negative it becomes twice the free space limit, and the autoremove threshold becomes
// equal to it. For these two, 0 is a valid setting and is kept.
TEST_F(ConfigKeysTest, SpaceLimitsAndTheirDerivedValues)
{
    struct Case
    {
        // Added behind a small section of another name, so it must open its own section before its
        // first key.
        const char *ini;
        int freeDiskSpaceLimit;
        int notificationLimit;
        int autoremoveThreshold;
    };
    // With a limit of 500 and nothing else, the notification limit is 2 x 500 = 1000 and the
    // threshold 500. With a limit of -7 the fallback of 1024 comes first and the others derive
    // from it: 2048 and 1024. Explicit values such as 300 and 700 are taken as they are, even when
    // they lie on different sides of the limit.
    const Case cases[] = {
        { "", 1024, 2048, 1024 },
        { "[storage]\nfree_disk_space_limit=0\n", 1024, 2048, 1024 },
        { "[storage]\nfree_disk_space_limit=-7\n", 1024, 2048, 1024 },
        { "[storage]\nfree_disk_space_limit=\n", 1024, 2048, 1024 },
        { "[storage]\nfree_disk_space_limit=500\n", 500, 1000, 500 },
        { "[storage]\nfree_disk_space_limit=1\n", 1, 2, 1 },
        { "[storage]\nfree_disk_space_limit=500\n[notifications]\nstorage_free_space_limit=0\n"
          "[autoremove]\nthreshold=0\n",
          500, 0, 0 },
        { "[storage]\nfree_disk_space_limit=500\n[notifications]\nstorage_free_space_limit=300\n"
          "[autoremove]\nthreshold=700\n",
          500, 300, 700 },
        { "[storage]\nfree_disk_space_limit=500\n[notifications]\nstorage_free_space_limit=-1\n"
          "[autoremove]\nthreshold=-5\n",
          500, 1000, 500 },
        // An empty value reads as 0, which is used as it is.
        { "[notifications]\nstorage_free_space_limit=\n[autoremove]\nthreshold=\n", 1024, 0, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ini);
        // The leading section gives the file some content even in the case with an empty text. The
        // QByteArray on the left also makes the + join texts; two plain literals could not be
        // added.
        loadConfig(QByteArray("[other]\nx=1\n") + c.ini);
        EXPECT_EQ(Config::storageFreeDiskSpaceLimit.value(), c.freeDiskSpaceLimit);
        EXPECT_EQ(Config::notificationsStorageFreeSpaceLimit.value(), c.notificationLimit);
        EXPECT_EQ(Config::autoremoveThreshold.value(), c.autoremoveThreshold);
    }
}

// The valid range is 0 to 3. Anything outside it becomes 0 and is not moved to the nearest bound,
// both when reading and when writing.
TEST_F(ConfigKeysTest, SmtpConnectionTypeStaysWithinRange)
{
    struct Case
    {
        // A null pointer means that the key is absent, which is a different case from the empty
        // string, where the key is there without a value.
        const char *stored;
        short expected;
    };
    // The neighbours 3 and 4 mark the upper bound: 3 is kept and 4 gives 0. Text that is not a
    // number and an empty value give 0 too.
    const Case reads[] = { { nullptr, 0 }, { "0", 0 }, { "1", 1 },  { "2", 2 },   { "3", 3 },
                           { "4", 0 },     { "7", 0 }, { "-1", 0 }, { "abc", 0 }, { "", 0 } };
    for (const Case &c : reads) {
        SCOPED_TRACE(c.stored ? c.stored : "(absent)");
        // For an absent key the section header stands alone.
        loadConfig(c.stored ? QByteArray("[smtp]\nconnection_type=") + c.stored + "\n" : QByteArray("[smtp]\n"));
        EXPECT_EQ(Config::smtpConnectionType.value(), c.expected);
    }

    // The stored text is what counts here: 5 must reach the file as "0", so the correction happens
    // before the write and not just at the next read.
    const struct
    {
        short written;
        const char *stored;
    } writes[] = { { 5, "0" }, { -2, "0" }, { 2, "2" }, { 3, "3" } };
    for (const auto &w : writes) {
        SCOPED_TRACE(w.written);
        Config::smtpConnectionType.setValue(w.written);
        // Opens the file with a QSettings of its own, so the check sees what setValue brought to
        // the file and not a value that Settings holds in memory.
        EXPECT_EQ(QSettings(configPath, QSettings::IniFormat).value("smtp/connection_type").toString(), w.stored);
    }
}

TEST_F(ConfigKeysTest, TlsFilesFallBackToTheCertificateFolder)
{
    // QSettings writes the deeper levels of a key with backslashes in INI files, so
    // dicom/tls/scu_public_cert stands in section [dicom] as tls\scu_public_cert. This is the one
    // path given explicitly; the others must be derived.
    loadConfig("[dicom]\ntls\\scu_public_cert=/opt/own.crt\n");
    EXPECT_EQ(Config::dicomTlsCertsPath.value(), "../certs");
    // A derived path is the certificate folder, a slash and a fixed name. The SCU files and the
    // SCP files have different names, so a mix-up of the two roles would show here.
    EXPECT_EQ(Config::dicomTlsTrustedCertsPath.value(), "../certs/trusted");
    EXPECT_EQ(Config::dicomTlsScuPrivateKey.value(), "../certs/PACS_Client_private.key");
    EXPECT_EQ(Config::dicomTlsScuPublicCert.value(), "/opt/own.crt");
    EXPECT_EQ(Config::dicomTlsScpPrivateKey.value(), "../certs/mordane_private.key");
    EXPECT_EQ(Config::dicomTlsScpPublicCert.value(), "../certs/mordane_public.crt");

    // The derived paths follow the folder's current value: after this call the SCP key is looked
    // for in /etc/pacs/certs, without a reload and without a write to its own key.
    Config::dicomTlsCertsPath.setValue("/etc/pacs/certs");
    Config::dicomTlsScuPublicCert.setValue(QString()); // empty again: derived again
    EXPECT_EQ(Config::dicomTlsScpPrivateKey.value(), "/etc/pacs/certs/mordane_private.key");
    EXPECT_EQ(Config::dicomTlsTrustedCertsPath.value(), "/etc/pacs/certs/trusted");
    EXPECT_EQ(Config::dicomTlsScuPublicCert.value(), "/etc/pacs/certs/PACS_Client_public.crt");
}

TEST_F(ConfigKeysTest, RestartOnlyKeysWaitForTheNextStart)
{
    loadConfig("[regional_pacs]\nenabled=false\n");
    // The new value is accepted but held back: value() goes on giving the loaded one, and
    // isRestartRequired() tells that a change is waiting.
    Config::regionalPacsEnabled.setValue(true);
    EXPECT_FALSE(Config::regionalPacsEnabled.value());
    EXPECT_TRUE(Settings::instance().isRestartRequired());
    // Takes over the waiting value, after which value() gives true. This is an ASSERT because the
    // last check means nothing if it failed.
    ASSERT_TRUE(Settings::instance().applyAtShutdown());
    EXPECT_TRUE(Config::regionalPacsEnabled.value());
}

TEST_F(ConfigKeysTest, PasswordsAreStoredEncipheredAndReadBack)
{
    loadConfig("[smtp]\nhost=mail.example.org\n");
    // Chosen for the characters that could get lost on the way: a letter outside ASCII, given by
    // its two UTF-8 bytes, and the comma, equals sign and semicolon, which have a meaning in INI
    // files.
    const QString smtpSecret = QString::fromUtf8("s3cr\xc3\xa9t, with=odd;chars");
    const QString exchangeSecret = QStringLiteral("amqp-password-42");
    Config::smtpPassword.setValue(smtpSecret);
    Config::exchangePassword.setValue(exchangeSecret);

    // Reads the raw bytes straight after the two writes, with no close in between, so setValue
    // must already have brought them to the file.
    const QByteArray file = readFile(configPath);
    // Looks for the ASCII beginning alone, because the accented letter might be written in escaped
    // form and a search for the whole secret would then miss a plain one.
    EXPECT_FALSE(file.contains("s3cr"));
    EXPECT_FALSE(file.contains(exchangeSecret.toUtf8()));
    EXPECT_TRUE(file.contains("enc1:"));
    EXPECT_EQ(Config::smtpPassword.value(), smtpSecret);
    EXPECT_EQ(Config::exchangePassword.value(), exchangeSecret);

    const QString keyFile = dir.filePath(Settings::kSecretKeyFileName);
    // The key file holds the 32 bytes of the key and nothing else. Mode 0600 lets its owner alone
    // read and write it; the leading zero makes the number octal.
    EXPECT_EQ(readFile(keyFile).size(), 32);
    EXPECT_EQ(fileMode(keyFile), 0600);

    // A fresh start with the same key file reads the same values.
    Settings::instance().close();
    // After close() the values have to come from the two files, so this shows that the key was
    // really saved and not just kept in memory.
    ASSERT_TRUE(Settings::instance().load(configPath));
    EXPECT_EQ(Config::smtpPassword.value(), smtpSecret);

    // Each write uses a fresh nonce: equal secrets never look equal in the file.
    Config::exchangePassword.setValue(smtpSecret);
    // Both keys hold smtpSecret at this point, and rawValue gives the stored text without
    // deciphering it.
    EXPECT_NE(Settings::instance().rawValue("smtp/password"), Settings::instance().rawValue("exchange/password"));
}

TEST_F(ConfigKeysTest, SecretReadingEdgeCases)
{
    // The value lacks the enc1: mark, so it is returned as typed. This lets an administrator write
    // a password into the file by hand.
    loadConfig("[smtp]\npassword=typed-by-hand\n");
    EXPECT_EQ(Config::smtpPassword.value(), "typed-by-hand");
    EXPECT_EQ(Config::exchangePassword.value(), "pomra"); // absent: the default
    EXPECT_FALSE(QFile::exists(dir.filePath(Settings::kSecretKeyFileName))); // no key needed yet

    // An empty password is stored as an empty text and is not enciphered, so clearing the field
    // leaves no enc1: value behind.
    Config::smtpPassword.setValue(QString());
    EXPECT_EQ(Settings::instance().rawValue("smtp/password").toString(), QString());
    EXPECT_EQ(Config::smtpPassword.value(), QString());

    // An altered value is refused rather than returned as garbage.
    Config::smtpPassword.setValue("original");
    QString stored = Settings::instance().rawValue("smtp/password").toString();
    // Changes one character near the end, A to B and anything else to A. The text is therefore
    // sure to differ, while its length and its mark stay the same and it is still taken for an
    // enciphered value.
    const int last = stored.size() - 3;
    stored[last] = stored[last] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    // Settings::setValue stores the text as it is. Writing through Config::smtpPassword would
    // encipher the altered text as a new password, which would then be read back without an error.
    Settings::instance().setValue("smtp/password", stored);
    EXPECT_EQ(Config::smtpPassword.value(), QString());

    // Another key file cannot read it either.
    Config::smtpPassword.setValue("original");
    // The new key has the right length of 32 bytes, so the refusal comes from the key not matching
    // and not from a malformed key file. No reload is needed for it to take effect.
    ASSERT_TRUE(writeFile(dir.filePath(Settings::kSecretKeyFileName), QByteArray(32, 'k')));
    EXPECT_EQ(Config::smtpPassword.value(), QString());
}

TEST(SecretCipherTest, RoundTripAndKeyFile)
{
    QTemporaryDir dir;
    const QString keyPath = dir.filePath("k.key");
    // The file does not exist yet, so this call has to create it. A second call must give the same
    // bytes, because a new key would make the secrets stored before unreadable.
    const QByteArray key = SecretCipher::loadOrCreateKey(keyPath);
    ASSERT_EQ(key.size(), 32);
    EXPECT_EQ(SecretCipher::loadOrCreateKey(keyPath), key); // created once, then read
    EXPECT_EQ(fileMode(keyPath), 0600);

    // Lengths of 0, 1 and 1000 characters. The cipher does encipher an empty text and gives it
    // back; leaving an empty password plain is done outside it.
    for (const QString &plain : { QString(""), QString("x"), QString(1000, QLatin1Char('p')) }) {
        const QString stored = SecretCipher::encipher(plain, key);
        ASSERT_TRUE(SecretCipher::isEnciphered(stored));
        QString back;
        ASSERT_TRUE(SecretCipher::decipher(stored, key, &back));
        EXPECT_EQ(back, plain);
    }
    QString out;
    // Two kinds of refused input: the right mark with too little data behind it, and a text
    // without the mark. Both return false.
    EXPECT_FALSE(SecretCipher::decipher("enc1:AAAA", key, &out));
    EXPECT_FALSE(SecretCipher::decipher("plain", key, &out));
    // A key of 5 bytes instead of 32 gives an empty result, so a caller has to check for that
    // before storing it.
    EXPECT_TRUE(SecretCipher::encipher("x", QByteArray(5, 'k')).isEmpty());
    // The parent folder is missing and is not created. The failure is reported as an empty key,
    // which encipher would refuse in turn.
    EXPECT_TRUE(SecretCipher::loadOrCreateKey(dir.filePath("missing/folder/k.key")).isEmpty());
}
