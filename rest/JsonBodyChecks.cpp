/*
 * Checks JSON request bodies before a handler acts on them. The single checks return an empty
 * string when the value is acceptable and otherwise a sentence naming the member, so callers can
 * put the text straight into a 400. readJsonBody chains media type, parsing and member kinds, and
 * stops at the first failure.
 */
#include "rest/JsonBodyChecks.h"

#include "http/Builders.h"

#include <cmath>

namespace JsonBodyChecks {

// A substring test, so "application/json; charset=utf-8" passes as well.
bool hasContentType(const Http::Request &request, const QString &mediaType)
{
    return Http::headerValue(request, QStringLiteral("content-type")).contains(mediaType, Qt::CaseInsensitive);
}

// "12a" and 99999999999, which does not fit an int, both give 0.
int pathId(const Http::PathParameters &parameters, const QString &name)
{
    bool ok = false;
    const int id = parameters.value(name).toInt(&ok, 10);
    return ok ? id : 0;
}

namespace {

bool isInteger(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // JSON numbers arrive as doubles: 5.0 counts as an integer, 5.5 does not. The bound keeps a
    // later toInt within range.
    return std::floor(number) == number && std::fabs(number) < 2147483648.0;
}

} // namespace

QString memberKindError(const QJsonObject &body, const QString &member, Kind kind)
{
    // Absence is no error here; required members are passed to parseJsonBody. A member that is
    // present but null is refused.
    if (!body.contains(member))
        return {};
    const QJsonValue value = body.value(member);
    switch (kind) {
    case Kind::String:
        return value.isString() ? QString() : QStringLiteral("%1 must be a string").arg(member);
    case Kind::Integer:
        return isInteger(value) ? QString() : QStringLiteral("%1 must be an integer").arg(member);
    case Kind::Bool:
        return value.isBool() ? QString() : QStringLiteral("%1 must be true or false").arg(member);
    }
    return {};
}

QString idMismatchError(const QJsonObject &body, int pathId)
{
    // An id that is not a whole number, such as "7" in quotes, also becomes 0 and passes like an
    // absent one.
    const int bodyId = body.value(QStringLiteral("id")).toInt(0);
    if (bodyId == 0 || bodyId == pathId)
        return {};
    return QStringLiteral("id %1 of the body differs from the id %2 of the path").arg(bodyId).arg(pathId);
}

bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

QString portError(const QJsonObject &body, const QString &member)
{
    const QJsonValue value = body.value(member);
    // Unlike memberKindError, this refuses an absent member too.
    if (!isInteger(value) || value.toInt() < 1 || value.toInt() > 65535)
        return QStringLiteral("%1 must be a number from 1 to 65535").arg(member);
    return {};
}

QString addressError(const QString &address, const QString &member)
{
    if (address.isEmpty())
        return QStringLiteral("%1 must not be empty").arg(member);
    for (const QChar c : address) {
        if (c.isSpace())
            return QStringLiteral("%1 must not contain blanks").arg(member);
    }
    // Tabs and line breaks were already reported as blanks; this catches the rest, such as 0x01.
    if (hasControlCharacter(address))
        return QStringLiteral("%1 must not contain control characters").arg(member);
    return {};
}

QString aeTitleError(const QString &title, const QString &member)
{
    const int maxLength = 16;
    // The length is taken untrimmed, so leading and trailing blanks count towards the 16.
    if (title.isEmpty() || title.size() > maxLength)
        return QStringLiteral("%1 must have 1 to %2 characters").arg(member).arg(maxLength);
    if (title.trimmed().isEmpty())
        return QStringLiteral("%1 must not be only blanks").arg(member);
    if (title.contains(QLatin1Char('\\')) || hasControlCharacter(title))
        return QStringLiteral("%1 must not contain a backslash or control characters").arg(member);
    for (const QChar c : title) {
        if (c.unicode() > 0x7e)
            return QStringLiteral("%1 must hold only ASCII characters").arg(member);
    }
    return {};
}

bool readJsonBody(const Http::Request &request, const QStringList &required, const MemberKinds &kinds,
                  QJsonObject *body, Http::ResponseData *refusal)
{
    if (!hasContentType(request, QStringLiteral("application/json"))) {
        *refusal = Http::unsupportedMediaType();
        return false;
    }
    // Starts at 200 because parseJsonBody reports failure through this status.
    Http::ResponseData parsed(200);
    *body = Http::parseJsonBody(request, required, &parsed);
    if (parsed.status != 200) {
        // Malformed JSON comes back without a text: give it one.
        if (Http::headerValue(parsed.headers, QStringLiteral("content-type")).isEmpty())
            *refusal = Http::badRequest(QStringLiteral("the body must be a JSON object"));
        else
            *refusal = std::move(parsed);
        return false;
    }
    // *body is already filled at this point, so callers may use it only when the result is true.
    for (const auto &member : kinds) {
        const QString error = memberKindError(*body, member.first, member.second);
        if (!error.isEmpty()) {
            *refusal = Http::badRequest(error);
            return false;
        }
    }
    return true;
}

} // namespace JsonBodyChecks
