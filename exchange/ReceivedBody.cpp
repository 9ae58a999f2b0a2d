#include "exchange/ReceivedBody.h"

#include "core/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <vector>

namespace ReceivedBody {

namespace {

// What the fallback copy holds in memory at once.
constexpr qint64 CopyBufferBytes = 1024 * 1024;

QString systemError(int code)
{
    return qt_error_string(code);
}

// Copies length bytes from the start of in to out at outOffset: by the
// kernel where the file systems allow it, else through a small buffer.
bool copyBytes(int in, int out, qint64 outOffset, qint64 length, QString *error)
{
    off_t inPos = 0;
    off_t outPos = outOffset;
    bool kernelCopy = true;
    while (length > 0 && kernelCopy) {
        const ssize_t copied = ::copy_file_range(in, &inPos, out, &outPos, size_t(qMin<qint64>(length, 1 << 30)), 0);
        if (copied > 0) {
            length -= copied;
        } else if (copied == 0) {
            *error = QStringLiteral("the body's file ended early");
            return false;
        } else if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
            kernelCopy = false;
        } else if (errno != EINTR) {
            *error = systemError(errno);
            return false;
        }
    }
    std::vector<char> buffer(length > 0 ? size_t(CopyBufferBytes) : 0);
    while (length > 0) {
        const ssize_t got = ::pread(in, buffer.data(), size_t(qMin(length, CopyBufferBytes)), inPos);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            *error = got == 0 ? QStringLiteral("the body's file ended early") : systemError(errno);
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t written = ::pwrite(out, buffer.data() + done, size_t(got - done), outPos);
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0) {
                *error = systemError(errno);
                return false;
            }
            done += written;
            outPos += written;
        }
        inPos += got;
        length -= got;
    }
    return true;
}

// Writes the whole body into the open file at offset.
bool writeBody(const Http::Request &request, QFile &out, qint64 offset, QString *error)
{
    const QString spool = request.bodyFilePath();
    if (spool.isEmpty()) {
        if (!out.seek(offset) || out.write(request.body) != request.body.size() || !out.flush()) {
            *error = out.errorString();
            return false;
        }
        return true;
    }
    QFile in(spool);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *error = in.errorString();
        return false;
    }
    return copyBytes(in.handle(), out.handle(), offset, request.body.size(), error);
}

// Opens the file at path for writing without truncating it, creating it
// private when missing.
bool openForWriting(QFile &file, QString *error)
{
    if (!QFileInfo::exists(file.fileName()) && !TemporaryFolder::createPrivateFile(file.fileName())) {
        *error = systemError(errno);
        return false;
    }
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

Outcome writeFile(const Http::Request &request, const QString &path, QString *error)
{
    // A name of its own beside the target; the client names files, so it is
    // no name a client would pick by chance.
    const QString part = QFileInfo(path).dir().absoluteFilePath(
        QStringLiteral(".") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".part"));
    const QByteArray partName = QFile::encodeName(part);
    const QString spool = request.bodyFilePath();
    // The spool file gets a second name: it stays whole when the request
    // removes its own name.
    const bool linked = !spool.isEmpty() && ::link(QFile::encodeName(spool).constData(), partName.constData()) == 0;
    if (!linked) {
        QFile out(part);
        if (!openForWriting(out, error))
            return Outcome::OpenFailed;
        const bool written = writeBody(request, out, 0, error);
        out.close();
        if (!written) {
            QFile::remove(part);
            return Outcome::WriteFailed;
        }
    }
    if (::rename(partName.constData(), QFile::encodeName(path).constData()) != 0) {
        *error = systemError(errno);
        QFile::remove(part);
        return Outcome::WriteFailed;
    }
    return Outcome::Written;
}

Outcome append(const Http::Request &request, const QString &path, qint64 offset, QString *error)
{
    // The first bytes of a file: as a whole file, so a spooled body is linked.
    if (offset == 0)
        return writeFile(request, path, error);
    QFile out(path);
    if (!openForWriting(out, error))
        return Outcome::OpenFailed;
    if (!writeBody(request, out, offset, error)) {
        out.resize(offset); // the file as it was: the client sends the chunk again
        return Outcome::WriteFailed;
    }
    return Outcome::Written;
}

} // namespace ReceivedBody
