#pragma once

#include "http/Request.h"

#include <QString>

// Puts the body of an upload request into a file without bringing it into
// memory. A large body already waits in the HTTP layer's spool file: it is
// linked into place (same file system, no byte copied) or copied by the
// kernel, never read through the request's mapping of it, whose pages would
// otherwise count in the server's resident memory. A small body is written
// from memory. New files are private (0600).
namespace ReceivedBody {

enum class Outcome {
    Written,
    OpenFailed, // the target could not be opened or created
    WriteFailed, // opened, but the bytes did not all go
};

// Puts the body at path; a file already there is replaced in one rename, so
// path never holds part of a body.
Outcome writeFile(const Http::Request &request, const QString &path, QString *error);

// Writes the body at offset into the file at path (created when missing),
// which must hold exactly offset bytes. On failure the file is cut back to
// offset bytes.
Outcome append(const Http::Request &request, const QString &path, qint64 offset, QString *error);

} // namespace ReceivedBody
