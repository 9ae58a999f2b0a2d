#pragma once

#include "database/DicomObjectSelections.h"
#include "dicomweb/MediaType.h"
#include "dicomweb/RenderedParameters.h"
#include "http/BodyWriter.h"
#include "http/ResourceHandler.h"

#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

class DcmFileFormat;
class StoredObjectFile;

#include <memory>
#include <vector>

// The steps every WADO-RS retrieve handler shares: offer, Accept header,
// negotiation, the filter of the path's UIDs and the lookup. A handler makes
// one, checks status(), then works on objects() in retrieval order.
class RetrieveSteps
{
public:
    // offered: the handler's media types, the default first unless given.
    RetrieveSteps(const Http::Request &request, const Http::PathParameters &pathParameters,
                  const QStringList &offered, const QString &defaultMediaType = QString(),
                  quint32 limit = DicomObjectsDAO::kAllObjects);

    // 200 when the handler goes on; else the answer (406, 400, 404 or 500).
    int status() const { return failureStatus; }
    const MediaType &mediaType() const { return chosen; }
    const RenderedParameters &parameters() const { return rendered; }
    const std::vector<std::shared_ptr<DicomObject>> &objects() const { return found; }

private:
    RenderedParameters rendered;
    MediaType chosen;
    std::vector<std::shared_ptr<DicomObject>> found;
    int failureStatus = 200;
};

// The names of the UID path parameters.
namespace PathParameter {
const QString &study();
const QString &series();
const QString &instance();
} // namespace PathParameter

// False when a UID holds a control character (NUL included): such a request
// is answered 400.
bool isUsableUid(const QString &uid);
// The UID as a condition that matches it literally: wildcard characters in it
// are ordinary characters.
void insertLiteralUid(SearchFilter &filter, int key, const QString &uid);
// The path's study, series and object UIDs as literal conditions; false when
// one of them is not usable (the filter holds them all the same).
bool insertPathUids(const Http::PathParameters &pathParameters, SearchFilter &filter);

enum class Conversion { Done, Failed };
// The object as a whole file (preamble, meta header naming the new syntax,
// data set) converted to the target syntax, or in its own when the data set
// cannot be written in the target, in memory (see ConvertedObjectFile for
// the same piece by piece).
Conversion convertedFileBytes(const std::shared_ptr<DicomObject> &object, E_TransferSyntax target, QByteArray &bytes);

// An answer with an empty body.
Http::ResponseData emptyAnswer(int status);
// A multipart/related answer of the parts, typed "multipart/related; type=<type>; boundary=<boundary>".
Http::ResponseData multipartAnswer(int status, const QString &type, const QString &boundary,
                                   const QList<Http::MultipartPart> &parts);
// The same typed answer whose parts next() makes while it goes out (see
// Http::createStreamedMultipart).
Http::ResponseData streamedMultipartAnswer(int status, const QString &type, const QString &boundary, Http::NextPart next);

// Parses the object's stored file with values over 4096 bytes left on disk;
// false (with the reason, and an ERROR line naming the file) when it cannot
// be read.
bool readStoredObject(const DicomObject &object, StoredObjectFile &file, QString *errorText = nullptr);

// Whether the object's stored file can be sent as it is: it opens for
// reading and is not empty (a part is never an empty object). When not, an
// ERROR line names the object and its file. size: the file's size.
bool storedFileAvailable(const DicomObject &object, qint64 *size = nullptr);
// The ERROR line of an object whose stored file cannot be read: it is left
// out of the answer, or breaks off an answer already under way.
void logUnreadableStoredFile(const DicomObject &object, const QString &path, const QString &reason);
