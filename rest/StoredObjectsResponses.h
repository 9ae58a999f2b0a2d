#pragma once

#include "http/ResourceHandler.h"

#include <QString>
#include <QStringList>

struct IndexRemoval;

// Answers shared by the study and series resources.
namespace StoredObjectsResponses {

// The media types a study or a series is offered as, in order.
const QStringList &recordMediaTypes();
// 406 with the offered types as its body.
Http::ResponseData notAcceptable();

// The stored files as a ZIP archive made while it is sent, under the name
// "<prefix>_<uid>.zip". Every file is checked before the status line: an
// unreadable one answers 500 naming the files; none at all 404, or an empty
// archive when Empty::Allowed.
enum class Empty { NotFound, Allowed };
Http::ResponseData zipDownload(const QStringList &paths, const QString &fileName, Empty empty = Empty::NotFound);
// A GET (or HEAD) of a study or series whose answer is its ZIP archive: its objects are
// listed and checked off the worker thread.
bool asksForZip(const Http::Request &request);

// POST .../move: the query item "aetitle-id" names the destination; 400 when
// it is missing or not a number. recordId is the study's or series' row id
// (-1 unknown: 404); kind is the retrieve kind (1 study, 2 series).
Http::ResponseData moveToAeTitle(const Http::Request &request, int kind, int recordId);
// The "aetitle-id" item as a number; false when it is missing or not one.
bool aeTitleIdFromQuery(const Http::Request &request, int *id);

// 500 for a database failure, 404 for a missing record, 204 otherwise; the
// files of the removed rows are removed in the background.
Http::ResponseData removalResponse(const IndexRemoval &removal);

} // namespace StoredObjectsResponses
