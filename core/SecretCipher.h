#pragma once

#include <QByteArray>
#include <QString>

// Authenticated encryption (AES-256-GCM) of the secrets kept in the
// configuration file. The 32-byte key lives in its own file, created with
// mode 0600 on first use; it is never built into the program.
namespace SecretCipher {

// Marks an enciphered value in the file: "enc1:" + base64(nonce | text | tag).
constexpr const char *kPrefix = "enc1:";

bool isEnciphered(const QString &stored);

// Reads the key file, creating it with a random key when it does not exist.
// Returns an empty array when the key cannot be read or created.
QByteArray loadOrCreateKey(const QString &keyFilePath);

// Empty when the key is unusable or OpenSSL fails.
QString encipher(const QString &plain, const QByteArray &key);
// False when the value is not ours, was altered or the key is wrong.
bool decipher(const QString &stored, const QByteArray &key, QString *plain);

} // namespace SecretCipher
