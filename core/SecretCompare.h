#pragma once

#include <QString>

// Comparisons and identifiers for credentials: what an attacker could time or
// guess must not depend on how much of a secret they got right.
namespace SecretCompare {

// True when both texts are equal; compares their SHA-256 digests in constant
// time, so neither the matching prefix nor the length shows in the timing.
bool equals(const QString &given, const QString &expected);

// True when both texts are equal; for tokens whose length is no secret
// (session ids: always 36 characters): the timing shows whether the lengths
// differ, never how much of the content matched. Cheap enough for a check
// on every request.
bool equalTokens(const QString &given, const QString &expected);

// The same after case folding (for values the system compares ignoring case).
bool equalsIgnoringCase(const QString &given, const QString &expected);

// A version 4 UUID from the cryptographic random source, in its 36-character
// lower-case form without braces; empty when the source fails.
QString randomUuid();

} // namespace SecretCompare
