#pragma once

#include "core/HeaderMap.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>

class QFile;

namespace Http {

// One request as the connection parsed it.
struct Request
{
    QString method;
    quint16 httpMajor = 1;
    quint16 httpMinor = 1;
    QByteArray target; // the request target exactly as received
    QUrl url;          // the target as a URL: handlers read its decoded path
    HeaderMap headers; // names lower-cased, values split into items
    QString remoteAddress;
    // The connected peer is one of the trusted proxies: its forwarding
    // headers (client, scheme, host) count.
    bool viaTrustedProxy = false;
    QByteArray body;
    // A large body waits in a file of the temporary folder; body is then a
    // read-only view of the file mapped into memory, valid while this (or a
    // copy of the request) lives. The file goes with the last copy.
    std::shared_ptr<QFile> bodyFile;
    // Raised when the server that took the request begins to stop (shared
    // with the server and every copy of the request): a handler that works
    // through many items ends between two of them and answers with what it
    // did.
    std::shared_ptr<const std::atomic<bool>> stopRaised;

    bool isServerStopping() const { return stopRaised && stopRaised->load(); }

    // The file holding a large body (see bodyFile), so that a handler can
    // link or copy it without bringing it into memory; empty when the body
    // is held in memory. The file belongs to the request: never move or
    // change it.
    QString bodyFilePath() const;

    // The path with every percent escape decoded (the query not part of it).
    QString path() const { return hasDecodedPath ? decodedPath : url.path(QUrl::FullyDecoded); }
    // Sets url and keeps its decoded path: the middlewares and every route
    // of a table ask for it, and decoding it each time costs more than the
    // rest of a small request.
    void setUrl(const QUrl &value);

private:
    QString decodedPath;
    bool hasDecodedPath = false;
};

using QueryItems = QList<QPair<QString, QString>>;

// The query of the request target split at "&" and then at the first "="
// before each part is percent-decoded, so an encoded "&" or "=" stays inside
// its value; "+" is kept as it is. An item without "=" has an empty value.
QueryItems queryItems(const Request &request);
QueryItems queryItems(const QByteArray &rawQuery);
// The value of the first item of that name; empty when absent.
QString queryValue(const QueryItems &items, const QString &name);

// The header as the client sent it: every item stored under the lower-cased
// name in arrival order, joined with ", " (core's headerValue of the map
// gives the newest item only).
QString headerValue(const Request &request, const QString &name);

// The address the access rules compare: the connected peer, or the client a
// trusted proxy forwarded for.
inline QString clientAddress(const Request &request) { return request.remoteAddress; }

} // namespace Http
