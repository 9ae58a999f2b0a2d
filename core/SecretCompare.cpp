/*
 * Compares credentials with CRYPTO_memcmp, whose running time does not depend on where the bytes
 * differ, and makes random identifiers. equalsIgnoringCase folds both texts and passes them to
 * equals, while equalTokens works on the characters without hashing.
 */
#include "core/SecretCompare.h"

#include <QCryptographicHash>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace {

QByteArray digest(const QString &text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

} // namespace

bool SecretCompare::equals(const QString &given, const QString &expected)
{
    const QByteArray a = digest(given);
    const QByteArray b = digest(expected);
    return CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

bool SecretCompare::equalTokens(const QString &given, const QString &expected)
{
    // The size check must come first, because the comparison reads given.size() two-byte
    // characters from both texts.
    return given.size() == expected.size()
        && CRYPTO_memcmp(given.constData(), expected.constData(), size_t(given.size()) * sizeof(QChar)) == 0;
}

bool SecretCompare::equalsIgnoringCase(const QString &given, const QString &expected)
{
    return equals(given.toCaseFolded(), expected.toCaseFolded());
}

QString SecretCompare::randomUuid()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return QString();
    // Only the upper bits are replaced: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
    bytes[6] = (bytes[6] & 0x0f) | 0x40; // version 4
    bytes[8] = (bytes[8] & 0x3f) | 0x80; // RFC 4122 variant
    const QByteArray hex = QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex();
    return QString::fromLatin1(hex.left(8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-'
                               + hex.mid(20));
}
