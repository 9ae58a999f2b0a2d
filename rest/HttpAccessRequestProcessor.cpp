/*
 * Reads, changes and clears two settings of the HTTP server: the master cookie and the address it
 * is accepted from. Config holds both, and an empty text is the cleared state of each. The answers
 * to a read or a change are built from the stored value, not from the request.
 */
#include "rest/HttpAccessRequestProcessor.h"

#include "core/ConfigKeys.h"
#include "core/SecretCompare.h"
#include "http/Builders.h"

#include <QHostAddress>

namespace HttpAccessRequestProcessor {

namespace {

const QString kMasterCookieKey = QStringLiteral("masterCookie");
const QString kAddressKey = QStringLiteral("address");

Http::ResponseData masterCookieAnswer()
{
    return Http::okJsonObject({ { kMasterCookieKey, Config::httpServerMasterCookie.value() } });
}

Http::ResponseData addressAnswer()
{
    return Http::okJsonObject({ { kAddressKey, Config::httpServerAcceptableAddress.value() } });
}

} // namespace

Http::ResponseData getMasterCookie(const Http::Request &, const Http::PathParameters &)
{
    return masterCookieAnswer();
}

Http::ResponseData removeMasterCookie(const Http::Request &, const Http::PathParameters &)
{
    Config::httpServerMasterCookie.setValue(QString());
    return Http::noContent();
}

Http::ResponseData updateMasterCookie(const Http::Request &, const Http::PathParameters &)
{
    const QString cookie = SecretCompare::randomUuid();
    // An empty text is what removeMasterCookie stores, so a failed generator must end here, with
    // the old cookie kept.
    if (cookie.isEmpty())
        return Http::internalServerError();
    Config::httpServerMasterCookie.setValue(cookie);
    return masterCookieAnswer();
}

Http::ResponseData getAcceptableAddress(const Http::Request &, const Http::PathParameters &)
{
    return addressAnswer();
}

Http::ResponseData setAcceptableAddress(const Http::Request &request, const Http::PathParameters &)
{
    // Searching within the header lets parameters through, as in "application/json;
    // charset=utf-8".
    if (!Http::headerValue(request.headers, QStringLiteral("content-type"))
             .contains(QLatin1String("application/json"), Qt::CaseInsensitive))
        return Http::unsupportedMediaType();
    // The 200 is a starting mark: only another status after parseJsonBody tells that the body was
    // refused.
    Http::ResponseData refusal(200);
    const QJsonObject body = Http::parseJsonBody(request, { kAddressKey }, &refusal);
    if (refusal.status != 200)
        return refusal;
    // Anything but a text would silently lift the restriction.
    const QJsonValue address = body.value(kAddressKey);
    // toString gives an empty text for a number, null or a missing key, and empty means any
    // address.
    if (!address.isString())
        return Http::badRequest(QStringLiteral("address must be a string"));
    // An IP address, stored in its canonical form, or empty for any address.
    // A name would make every master-cookie request wait for a lookup, and a
    // mistyped one would never match.
    QString value = address.toString().trimmed();
    if (!value.isEmpty()) {
        // QHostAddress parses without a lookup, so a host name gives a null address and a 400. An
        // IPv6 address with upper-case digits is stored in lower case.
        const QHostAddress parsed(value);
        if (parsed.isNull())
            return Http::badRequest(QStringLiteral("address must be an IP address"));
        value = parsed.toString();
    }
    Config::httpServerAcceptableAddress.setValue(value);
    return addressAnswer();
}

Http::ResponseData removeAcceptableAddress(const Http::Request &, const Http::PathParameters &)
{
    Config::httpServerAcceptableAddress.setValue(QString());
    return Http::noContent();
}

} // namespace HttpAccessRequestProcessor
