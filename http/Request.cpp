/*
 * Gives handlers the decoded path, the query items and the header values of a parsed request. The
 * query is taken from the raw target and not from url, because it has to be split before anything
 * is decoded.
 */
#include "http/Request.h"

#include <QFile>

namespace Http {

namespace {

// Every decoded byte, an encoded NUL included: the handler sees what was
// sent (Qt's QByteArray overload would cut the text at the first NUL).
QString decodedText(const QByteArray &encoded)
{
    const QByteArray bytes = QByteArray::fromPercentEncoding(encoded);
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

} // namespace

void Request::setUrl(const QUrl &value)
{
    url = value;
    // url and decodedPath must change together: path() prefers the kept text, so a url assigned
    // directly after this call would leave the old path in use.
    decodedPath = url.path(QUrl::FullyDecoded);
    hasDecodedPath = true;
}

QueryItems queryItems(const QByteArray &rawQuery)
{
    QueryItems items;
    if (rawQuery.isEmpty())
        return items;
    const QList<QByteArray> parts = rawQuery.split('&');
    for (const QByteArray &part : parts) {
        // Doubled or trailing "&" produce no items.
        if (part.isEmpty())
            continue;
        const int equals = part.indexOf('=');
        const QByteArray name = equals < 0 ? part : part.left(equals);
        // "a=b=c" gives the name "a" and the value "b=c"; "a" alone gives an empty value.
        const QByteArray value = equals < 0 ? QByteArray() : part.mid(equals + 1);
        items.append({decodedText(name), decodedText(value)});
    }
    return items;
}

QueryItems queryItems(const Request &request)
{
    const int question = request.target.indexOf('?');
    if (question < 0)
        return {};
    QByteArray query = request.target.mid(question + 1);
    // A fragment is not part of the query: "/studies?limit=5#top" leaves "limit=5".
    const int fragment = query.indexOf('#');
    if (fragment >= 0)
        query.truncate(fragment);
    return queryItems(query);
}

QString queryValue(const QueryItems &items, const QString &name)
{
    for (const auto &item : items) {
        if (item.first == name)
            return item.second;
    }
    return {};
}

QString Request::bodyFilePath() const
{
    return bodyFile ? bodyFile->fileName() : QString();
}

QString headerValue(const Request &request, const QString &name)
{
    return joinedHeaderValue(request.headers, name);
}

} // namespace Http
