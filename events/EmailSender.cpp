/*
 * Mails one event: leaves early without SMTP settings, then has the event write its e-mail, fills
 * in sender and recipient, and sends it through a client made for this call.
 */
#include "events/EmailSender.h"

#include "core/ConfigKeys.h"
#include "core/SystemHelpers.h"
#include "events/Event.h"
#include "events/email/EmailClient.h"

namespace {

// The target, or else the part of the event's own address after "://".
QString recipientOf(const Event &event, const QString &target)
{
    if (!target.isEmpty())
        return target;
    const QString address = event.subscriber();
    const int separator = address.indexOf(QLatin1String("://"));
    return separator < 0 ? QString() : address.mid(separator + 3);
}

} // namespace

bool EmailSender::send(const Event &event, const QString &target)
{
    if (!isSmtpConfigured())
        return false;

    Email::Message message = event.toEmail();
    message.setSender(Config::smtpUser.value(), Config::dicomAeTitle.value());
    message.addRecipient(recipientOf(event, target));

    Email::Client client(Config::smtpUser.value(), Config::smtpPassword.value(), Config::smtpHost.value(),
                         quint16(Config::smtpPort.value()), quint8(Config::smtpConnectionType.value()),
                         Email::AuthLogin);
    return client.sendMail(message, kTimeoutMs);
}
