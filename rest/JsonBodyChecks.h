#pragma once

#include "http/ResourceHandler.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Checks shared by the administration resources that take JSON bodies: every
// member is checked before anything is written, and a refusal names the
// member and the rule in a text/plain 400.
namespace JsonBodyChecks {

// Whether the "content-type" header contains the media type (any case).
bool hasContentType(const Http::Request &request, const QString &mediaType);

// The path parameter as a decimal number; 0 (which matches no row) otherwise.
int pathId(const Http::PathParameters &parameters, const QString &name);

enum class Kind { String, Integer, Bool };

// Empty when the member is absent or of the kind; else the refusal text.
QString memberKindError(const QJsonObject &body, const QString &member, Kind kind);

// Empty when the body's "id" is absent, 0 or the path's id; else the refusal.
QString idMismatchError(const QJsonObject &body, int pathId);

// Whether the text holds a character below 0x20 or DEL.
bool hasControlCharacter(const QString &text);

// Empty for an integer member in 1..65535; else the refusal text.
QString portError(const QJsonObject &body, const QString &member);

// Empty for a non-empty address without blanks or control characters.
QString addressError(const QString &address, const QString &member);

// Empty for an AE title of 1 to 16 characters of the DICOM default
// repertoire, not only blanks, without a backslash or control characters.
QString aeTitleError(const QString &title, const QString &member);

using MemberKinds = QList<QPair<QString, Kind>>;

// The body of a request whose content type is JSON, with every required
// member and each listed member of its kind. Else false with the refusal in
// *refusal: 415 for another media type, a 400 naming the rule otherwise.
bool readJsonBody(const Http::Request &request, const QStringList &required, const MemberKinds &kinds,
                  QJsonObject *body, Http::ResponseData *refusal);

} // namespace JsonBodyChecks
