/*
 * Enciphers and deciphers text with AES-256-GCM under a key kept in its own file. A caller gets
 * the key from loadOrCreateKey, which reads the file and creates it first when it is missing, and
 * passes it to encipher or decipher; the key is not cached here. Both directions rely on the same
 * blob layout (nonce, text, tag) and the same associated data, so changing one side alone makes
 * stored values unreadable. Failures come back as an empty result or false, with no reason given.
 */
#include "core/SecretCipher.h"

#include <QFile>
#include <QThread>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
// Binds every value to its purpose, so a blob cannot be reused elsewhere.
const QByteArray kAssociatedData = QByteArrayLiteral("pacs-settings-secret");

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

QByteArray readKeyFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Asks for one byte more than a key holds, so an overlong file yields 33 bytes and fails the
    // caller's size check instead of passing as its first 32.
    return file.read(kKeySize + 1);
}

// Creates the file exclusively with mode 0600 and writes a fresh key.
bool createKeyFile(const QString &path)
{
    unsigned char key[kKeySize];
    if (RAND_bytes(key, kKeySize) != 1)
        return false;
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return errno == EEXIST; // another process was faster: read its key
    const bool written = ::write(fd, key, kKeySize) == kKeySize;
    const bool closed = ::close(fd) == 0;
    // The compiler may drop a plain memset on a buffer that is not read again; OPENSSL_cleanse is
    // made to survive that.
    OPENSSL_cleanse(key, kKeySize);
    // A partly written file must go: loadOrCreateKey creates a key only when no file exists, so a
    // short one would make every later load fail.
    if (!written || !closed) {
        ::unlink(native.constData());
        return false;
    }
    return true;
}

} // namespace

namespace SecretCipher {

bool isEnciphered(const QString &stored)
{
    return stored.startsWith(QLatin1String(kPrefix));
}

QByteArray loadOrCreateKey(const QString &keyFilePath)
{
    if (keyFilePath.isEmpty())
        return {};
    // Up to 50 tries 10 ms apart give another process about half a second to finish writing. A
    // file that keeps the wrong size is left as it is and the result is empty; replacing it would
    // make values enciphered under the old key unreadable.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (!QFile::exists(keyFilePath) && !createKeyFile(keyFilePath))
            return {};
        const QByteArray key = readKeyFile(keyFilePath);
        if (key.size() == kKeySize)
            return key;
        // A key file being written by another process right now, or a damaged one.
        QThread::msleep(10);
    }
    return {};
}

QString encipher(const QString &plain, const QByteArray &key)
{
    if (key.size() != kKeySize)
        return {};
    const QByteArray text = plain.toUtf8();
    // Each call needs a fresh nonce, because GCM loses its protection when one repeats under the
    // same key. It also makes equal texts encipher differently, so stored values cannot be
    // compared to see whether their texts match.
    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, kNonceSize) != 1)
        return {};

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        return {};
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key.constData());
    // GCM adds no padding, so the cipher text is as long as the UTF-8 text. A 5-byte text gives a
    // blob of 12 + 5 + 16 = 33 bytes, which is 44 base64 characters and 49 with the prefix.
    QByteArray cipherText(text.size(), Qt::Uninitialized);
    unsigned char tag[kTagSize];
    int length = 0;
    int finalLength = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce set. The update with a null output feeds the associated data and must precede the
    // text; the tag exists only after the final call.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, keyBytes, nonce) != 1
        || EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                             reinterpret_cast<const unsigned char *>(kAssociatedData.constData()),
                             kAssociatedData.size())
            != 1
        || EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(cipherText.data()), &length,
                             reinterpret_cast<const unsigned char *>(text.constData()), text.size())
            != 1
        || EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(cipherText.data()) + length, &finalLength)
            != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
        return {};
    // The second update overwrote the length left by the associated data, so this counts text
    // bytes only.
    cipherText.resize(length + finalLength);

    QByteArray blob(reinterpret_cast<const char *>(nonce), kNonceSize);
    blob += cipherText;
    blob += QByteArray(reinterpret_cast<const char *>(tag), kTagSize);
    return QLatin1String(kPrefix) + QString::fromLatin1(blob.toBase64());
}

bool decipher(const QString &stored, const QByteArray &key, QString *plain)
{
    if (!isEnciphered(stored) || key.size() != kKeySize)
        return false;
    const QByteArray blob = QByteArray::fromBase64(stored.mid(int(qstrlen(kPrefix))).toLatin1());
    // Keeps textSize from going negative. Exactly 28 bytes is valid: it is an enciphered empty
    // text.
    if (blob.size() < kNonceSize + kTagSize)
        return false;
    const int textSize = blob.size() - kNonceSize - kTagSize;
    const auto *nonce = reinterpret_cast<const unsigned char *>(blob.constData());
    const auto *cipherText = nonce + kNonceSize;
    QByteArray tag = blob.right(kTagSize);

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        return false;
    QByteArray text(textSize, Qt::Uninitialized);
    int length = 0;
    int finalLength = 0;
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key.constData());
    // The final call checks the tag, which must be set before it. Until it succeeds the bytes in
    // text are unverified, so *plain is assigned only afterwards and keeps its old value on every
    // failure.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, keyBytes, nonce) != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &length,
                             reinterpret_cast<const unsigned char *>(kAssociatedData.constData()),
                             kAssociatedData.size())
            != 1
        || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(text.data()), &length, cipherText, textSize)
            != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(text.data()) + length, &finalLength) != 1)
        return false;
    text.resize(length + finalLength);
    *plain = QString::fromUtf8(text);
    return true;
}

} // namespace SecretCipher
