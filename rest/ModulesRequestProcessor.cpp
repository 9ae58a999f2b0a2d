/*
 * Translates between JSON bodies and configuration keys, one group of handlers for each module.
 * The database, DICOM and HTTP settings are only read here; WADO, e-mail, SMTP and exchange
 * settings can also be written. A PUT reads the body, collects the first error, writes the keys
 * and then answers with the same object builder as the matching GET, so the client sees the stored
 * state and any restart hint. The two connection tests use the stored settings, so new values have
 * to be saved before they can be tested.
 */
#include "rest/ModulesRequestProcessor.h"

#include "core/ConfigKeys.h"
#include "core/Configuration.h"
#include "core/ServerState.h"
#include "core/SystemHelpers.h"
#include "database/DatabaseSettings.h"
#include "events/EmailSender.h"
#include "events/Event.h"
#include "events/SubscriptionManager.h"
#include "events/amqp/AmqpConnection.h"
#include "events/email/EmailClient.h"
#include "http/Builders.h"
#include "rest/JsonBodyChecks.h"

using namespace JsonBodyChecks;

namespace ModulesRequestProcessor {

namespace {

const QString kEmailScheme = QStringLiteral("email://");

// One flag for the whole configuration: a pending change in another module also shows up as
// needReboot for WADO and needRestart for the exchange.
bool isRestartRequired()
{
    return Configuration::Settings::instance().isRestartRequired();
}

// Shared by getWado and putWado. The keys are read at the time of the call, so after a PUT the
// answer holds what the keys now return, not an echo of the body.
QJsonObject wadoObject()
{
    return { { QStringLiteral("activateWado"), Config::wadoStudyWebServiceEnabled.value() },
             { QStringLiteral("wadoStudyServicePort"), Config::wadoStudyWebServicePort.value() },
             { QStringLiteral("needReboot"), isRestartRequired() } };
}

QJsonObject emailObject()
{
    return { { QStringLiteral("notifyThresold"), Config::notificationsStorageFreeSpaceLimit.value() },
             { QStringLiteral("defaultEmail"), Config::notificationsTargetEmail.value() } };
}

// The connection type is stored as a number and answered as a lower-case name, the form that
// putSmtp compares against. The password is left out, and "configured" tells the client whether
// testSmtp would attempt to send at all.
QJsonObject smtpObject()
{
    return { { QStringLiteral("address"), Config::smtpHost.value() },
             { QStringLiteral("connectionType"), Email::connectionTypeName(Config::smtpConnectionType.value()).toLower() },
             { QStringLiteral("port"), Config::smtpPort.value() },
             { QStringLiteral("user"), Config::smtpUser.value() },
             { QStringLiteral("configured"), isSmtpConfigured() } };
}

// Compares every setting that exchangeObject needs to tell two brokers apart, the password
// included, so a changed password alone makes the listener count as outdated. A new connection
// setting has to be added here, or a change to it would not ask for a restart.
bool sameBroker(const Amqp::ConnectionSettings &a, const Amqp::ConnectionSettings &b)
{
    return a.host == b.host && a.port == b.port && a.channel == b.channel && a.url == b.url && a.user == b.user
        && a.password == b.password;
}

QJsonObject exchangeObject()
{
    // The running order listener keeps the broker it connected to until a restart.
    const bool listenerOutdated = Config::exchangeEnabled.value()
        && !sameBroker(Amqp::ConnectionSettings::instance(), Amqp::ConnectionSettings::fromConfiguration());
    return { { QStringLiteral("enabled"), Config::exchangeEnabled.value() },
             { QStringLiteral("address"), Config::exchangeHost.value() },
             { QStringLiteral("port"), Config::exchangePort.value() },
             { QStringLiteral("url"), Config::exchangeUrl.value() },
             { QStringLiteral("channel"), Config::exchangeChannel.value() },
             { QStringLiteral("user"), Config::exchangeUser.value() },
             { QStringLiteral("needRestart"), isRestartRequired() || listenerOutdated } };
}

// Each member is true when the feature is switched on in the configuration but its kind of task is
// not active at the moment. With autoremoveStoreDays at 30 and no active removal, stopRemoveTasks
// is true; with 0 days it is false whatever the task state is, since nothing is configured to run.
QJsonObject maintenanceObject()
{
    const ServerState *state = ServerState::instance();
    return { { QStringLiteral("stopUploadTasks"),
               Config::regionalPacsEnabled.value() && !state->isTaskKindActive(ServerState::UploadTask) },
             { QStringLiteral("stopCompressionTasks"),
               Config::compressionLevel.value() != 0 && !state->isTaskKindActive(ServerState::CompressionTask) },
             { QStringLiteral("stopRemoveTasks"),
               Config::autoremoveStoreDays.value() >= 1 && !state->isTaskKindActive(ServerState::RemovalTask) } };
}

// Returns the error text, or an empty string when the member is acceptable. A member that is
// absent reads as an empty string, so callers need no contains() check first.
QString textError(const QJsonObject &body, const QString &member)
{
    return hasControlCharacter(body.value(member).toString())
        ? QStringLiteral("%1 must not contain control characters").arg(member)
        : QString();
}

// The outcome of a connection test is data, not an HTTP error: a failed test is also answered with
// an ok response, and the client has to read "success".
Http::ResponseData testAnswer(bool success, const QString &message)
{
    return Http::okJsonObject({ { QStringLiteral("success"), success }, { QStringLiteral("message"), message } });
}

} // namespace

bool isSingleEmailAddress(const QString &address)
{
    const int at = address.indexOf(QLatin1Char('@'));
    // at <= 0 covers both a missing "@" (-1) and an empty part before it (0). "a@b" passes with at
    // = 1 and size 3; "a@" fails because 1 is the last index; "a@b@c" fails because the first and
    // last "@" are at 1 and 3.
    if (at <= 0 || at != address.lastIndexOf(QLatin1Char('@')) || at == address.size() - 1)
        return false;
    // Commas and semicolons would turn one address into a list, and angle brackets and quotes
    // belong to the form with a display name, so "Name <a@b>" is refused and only the bare address
    // is accepted.
    for (const QChar c : address) {
        if (c.isSpace() || c.unicode() < 0x20 || c.unicode() == 0x7f || QStringLiteral(",;<>\"()[]\\").contains(c))
            return false;
    }
    return true;
}

Http::ResponseData getDatabase(const Http::Request &, const Http::PathParameters &)
{
    const DatabaseSettings settings = DatabaseSettings::fromConfiguration();
    return Http::okJsonObject({ { QStringLiteral("driverType"), settings.driver },
                                { QStringLiteral("name"), settings.name },
                                { QStringLiteral("address"), settings.address },
                                { QStringLiteral("port"), settings.port },
                                { QStringLiteral("user"), settings.user },
                                { QStringLiteral("maxConnection"), settings.maxConnections } });
}

// The store and MWL services each appear twice, unsecured and secured, with a separate switch and
// port for each variant. The member names are the API's own and differ from the key names, so a
// renamed key must not change them.
Http::ResponseData getDicom(const Http::Request &, const Http::PathParameters &)
{
    using namespace Config;
    return Http::okJsonObject({
        { QStringLiteral("aeTitle"), dicomAeTitle.value() },
        { QStringLiteral("activateStoreService"), dicomStoreServiceUnsecureEnabled.value() },
        { QStringLiteral("storeServicePort"), dicomStoreServiceUnsecurePort.value() },
        { QStringLiteral("activateSecureStoreService"), dicomStoreServiceSecureEnabled.value() },
        { QStringLiteral("secureStoreServicePort"), dicomStoreServiceSecurePort.value() },
        { QStringLiteral("freeDiskSpaceLimit"), storageFreeDiskSpaceLimit.value() },
        { QStringLiteral("dcmTemporaryFolder"), storageDcmTemporaryFolder.value() },
        { QStringLiteral("activateMwlService"), dicomMwlServiceUnsecureEnabled.value() },
        { QStringLiteral("mwlServicePort"), dicomMwlServiceUnsecurePort.value() },
        { QStringLiteral("activateSecureMwlService"), dicomMwlServiceSecureEnabled.value() },
        { QStringLiteral("secureMwlServicePort"), dicomMwlServiceSecurePort.value() },
        { QStringLiteral("acceptAssociationFromAny"), dicomAcceptUnknown.value() },
        { QStringLiteral("cropLongAccessionNumber"), dicomCutAccessionAndStudyidToStandard.value() },
    });
}

// activateHttpService is a constant here and is not read from any key; only the port comes from
// the configuration.
Http::ResponseData getHttp(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject(
        { { QStringLiteral("activateHttpService"), true }, { QStringLiteral("httpPort"), Config::httpServerPort.value() } });
}

Http::ResponseData getWado(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject(wadoObject());
}

Http::ResponseData putWado(const Http::Request &request, const Http::PathParameters &)
{
    const QString enabledKey = QStringLiteral("activateWado");
    const QString portKey = QStringLiteral("wadoStudyServicePort");
    QJsonObject body;
    // The status 200 only constructs the object. It is returned solely when readJsonBody answers
    // false, and that call receives it to describe the refusal.
    Http::ResponseData refusal(200);
    // Both members are required. The port has no kind in this list; its check is left to portError
    // below.
    if (!readJsonBody(request, { enabledKey, portKey }, { { enabledKey, Kind::Bool } }, &body, &refusal))
        return refusal;
    const QString error = portError(body, portKey);
    if (!error.isEmpty())
        return Http::badRequest(error);
    Config::wadoStudyWebServiceEnabled.setValue(body.value(enabledKey).toBool());
    Config::wadoStudyWebServicePort.setValue(body.value(portKey).toInt());
    return Http::okJsonObject(wadoObject());
}

Http::ResponseData getEmailNotifications(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject(emailObject());
}

// The threshold is required and the address optional. Subscriptions are moved to the new address
// before either key is written, so when that step fails both settings keep their old values.
Http::ResponseData putEmailNotifications(const Http::Request &request, const Http::PathParameters &)
{
    const QString thresholdKey = QStringLiteral("notifyThresold");
    const QString emailKey = QStringLiteral("defaultEmail");
    QJsonObject body;
    Http::ResponseData refusal(200);
    if (!readJsonBody(request, { thresholdKey }, { { thresholdKey, Kind::Integer }, { emailKey, Kind::String } }, &body,
                  &refusal))
        return refusal;
    // An absent member and an empty one both read as "" here and skip the address check;
    // contains() below tells them apart. A body with only notifyThresold keeps the stored address,
    // while "defaultEmail": "" clears it.
    const QString email = body.value(emailKey).toString();
    if (!email.isEmpty() && !isSingleEmailAddress(email))
        return Http::badRequest(QStringLiteral("defaultEmail must be a single e-mail address"));
    if (body.contains(emailKey)) {
        const QString current = Config::notificationsTargetEmail.value();
        // An empty address only clears the setting: a subscriber "email://" reaches nobody.
        if (!email.isEmpty() && !current.isEmpty() && email != current) {
            // The new subscriber is passed first, the current one second. The call is skipped when
            // there is no current address to replace or when the address is unchanged.
            if (!SubscriptionManager::instance()->replaceSubscriber(kEmailScheme + email, kEmailScheme + current))
                return Http::internalServerError();
        }
        Config::notificationsTargetEmail.setValue(email);
    }
    Config::notificationsStorageFreeSpaceLimit.setValue(body.value(thresholdKey).toInt());
    return Http::okJsonObject(emailObject());
}

// Sends a real test message through the stored SMTP settings. A malformed address is a 400,
// whereas a missing configuration or a failed delivery is a regular answer with success false.
Http::ResponseData testSmtp(const Http::Request &request, const Http::PathParameters &)
{
    const QString addressKey = QStringLiteral("address");
    QJsonObject body;
    Http::ResponseData refusal(200);
    if (!readJsonBody(request, { addressKey }, { { addressKey, Kind::String } }, &body, &refusal))
        return refusal;
    const QString address = body.value(addressKey).toString();
    if (!isSingleEmailAddress(address))
        return Http::badRequest(QStringLiteral("address must be a single e-mail address"));
    if (!isSmtpConfigured())
        return testAnswer(false, QStringLiteral("SMTP server not configured"));
    EmailSender sender;
    const bool sent = sender.send(TestEmailEvent(), address);
    return testAnswer(sent, sent ? QStringLiteral("Success") : QStringLiteral("Command execution error"));
}

Http::ResponseData getSmtp(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject(smtpObject());
}

// A partial update: no member is required, and one that is absent leaves its key alone. All checks
// come before the first setValue, so a body with a valid host and a bad port changes nothing.
Http::ResponseData putSmtp(const Http::Request &request, const Http::PathParameters &)
{
    const QString hostKey = QStringLiteral("address");
    const QString typeKey = QStringLiteral("connectionType");
    const QString portKey = QStringLiteral("port");
    const QString userKey = QStringLiteral("user");
    const QString passwordKey = QStringLiteral("password");
    QJsonObject body;
    Http::ResponseData refusal(200);
    if (!readJsonBody(request, {},
                  { { hostKey, Kind::String }, { typeKey, Kind::String }, { portKey, Kind::Integer },
                    { userKey, Kind::String }, { passwordKey, Kind::String } },
                  &body, &refusal))
        return refusal;
    // Holds the first error found; each later check runs only while it is still empty, so the
    // client is told about one member at a time.
    QString error;
    if (body.contains(hostKey))
        error = addressError(body.value(hostKey).toString(), hostKey);
    // Lower-cased once for both the check and the conversion, so "TLS" is accepted like "tls". An
    // absent type gives "", which matches none of the three names, hence the contains() guard in
    // the condition.
    const QString type = body.value(typeKey).toString().toLower();
    if (error.isEmpty() && body.contains(typeKey) && type != QLatin1String("tcp") && type != QLatin1String("ssl")
        && type != QLatin1String("tls"))
        error = QStringLiteral("connectionType must be tcp, ssl or tls");
    if (error.isEmpty() && body.contains(portKey))
        error = portError(body, portKey);
    if (error.isEmpty())
        error = textError(body, userKey);
    if (error.isEmpty())
        error = textError(body, passwordKey);
    if (!error.isEmpty())
        return Http::badRequest(error);
    if (body.contains(hostKey))
        Config::smtpHost.setValue(body.value(hostKey).toString());
    // By now type is known to be tcp, ssl or tls, so connectionTypeFromName never sees another
    // name from here.
    if (body.contains(typeKey))
        Config::smtpConnectionType.setValue(short(Email::connectionTypeFromName(type)));
    if (body.contains(portKey))
        Config::smtpPort.setValue(body.value(portKey).toInt());
    if (body.contains(userKey))
        Config::smtpUser.setValue(body.value(userKey).toString());
    // Since the password is never part of an answer, a client that sends back what it read omits
    // this member, and the stored password survives.
    if (body.contains(passwordKey))
        Config::smtpPassword.setValue(body.value(passwordKey).toString());
    return Http::okJsonObject(smtpObject());
}

Http::ResponseData getExchange(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject(exchangeObject());
}

// Unlike putSmtp this is a full replacement: all seven members are required, the password too, and
// all seven keys are written once every check has passed.
Http::ResponseData putExchange(const Http::Request &request, const Http::PathParameters &)
{
    const QString enabledKey = QStringLiteral("enabled");
    const QString hostKey = QStringLiteral("address");
    const QString portKey = QStringLiteral("port");
    const QString urlKey = QStringLiteral("url");
    const QString channelKey = QStringLiteral("channel");
    const QString userKey = QStringLiteral("user");
    const QString passwordKey = QStringLiteral("password");
    QJsonObject body;
    Http::ResponseData refusal(200);
    if (!readJsonBody(request, { enabledKey, hostKey, portKey, urlKey, channelKey, userKey, passwordKey },
                  { { enabledKey, Kind::Bool }, { hostKey, Kind::String }, { urlKey, Kind::String },
                    { userKey, Kind::String }, { passwordKey, Kind::String } },
                  &body, &refusal))
        return refusal;
    QString error = addressError(body.value(hostKey).toString(), hostKey);
    if (error.isEmpty())
        error = portError(body, portKey);
    // The channel goes through the same check as the port, so it is held to the range of a port
    // number.
    if (error.isEmpty())
        error = portError(body, channelKey);
    for (const QString &key : { urlKey, userKey, passwordKey }) {
        if (error.isEmpty())
            error = textError(body, key);
    }
    if (!error.isEmpty())
        return Http::badRequest(error);
    Config::exchangeEnabled.setValue(body.value(enabledKey).toBool());
    Config::exchangeHost.setValue(body.value(hostKey).toString());
    Config::exchangePort.setValue(body.value(portKey).toInt());
    Config::exchangeUrl.setValue(body.value(urlKey).toString());
    Config::exchangeChannel.setValue(body.value(channelKey).toInt());
    Config::exchangeUser.setValue(body.value(userKey).toString());
    Config::exchangePassword.setValue(body.value(passwordKey).toString());
    // Emitted after the last key is written, so that a slot reading the configuration finds the
    // complete new set and not a mix of old and new broker settings.
    emit ServerState::instance()->updateServerState();
    return Http::okJsonObject(exchangeObject());
}

// Opens a separate connection with the configured settings and leaves the shared settings instance
// alone. The request body is not read.
Http::ResponseData testExchange(const Http::Request &, const Http::PathParameters &)
{
    const Amqp::ConnectionSettings settings = Amqp::ConnectionSettings::fromConfiguration();
    Amqp::Connection connection(settings);
    if (connection.open(settings)) {
        connection.close(settings.channel);
        return testAnswer(true, QStringLiteral("Success"));
    }
    // Read before close(), so the answer does not depend on what closing does to the connection's
    // state. close() is called after a failed open as well as after a successful one.
    const Amqp::Connection::Stage stage = connection.failedStage();
    connection.close(settings.channel);
    switch (stage) {
    case Amqp::Connection::Stage::Login:
        return testAnswer(false, QStringLiteral("Login failed"));
    case Amqp::Connection::Stage::Channel:
        return testAnswer(false, QStringLiteral("Opening channel failed"));
    // Any stage other than login and channel is reported as a failure to open the socket,
    // including a stage added to the enumeration later.
    default:
        return testAnswer(false, QStringLiteral("Opening TCP socket failed"));
    }
}

Http::ResponseData getMaintenance(const Http::Request &, const Http::PathParameters &)
{
    return Http::okJsonObject(maintenanceObject());
}

// Takes no settings: it only emits the update signal and then reports the task state as it stands
// at that moment. A task kind that becomes active later still shows as stopped in this answer.
Http::ResponseData postMaintenance(const Http::Request &, const Http::PathParameters &)
{
    emit ServerState::instance()->updateServerState();
    return Http::okJsonObject(maintenanceObject());
}

} // namespace ModulesRequestProcessor
