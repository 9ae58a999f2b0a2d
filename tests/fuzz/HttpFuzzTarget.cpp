/*
 * Drives an HTTP connection with arbitrary bytes, writing to a memory buffer instead of a socket.
 * The first feed call builds one server that later calls share, while each call gets a connection
 * and buffer of its own. The connection is given the server's two chains before any bytes arrive,
 * and requests routed to /parse/ have their body and headers run through the parsers. No answer is
 * compared with an expected one.
 */
#include "tests/fuzz/HttpFuzzTarget.h"

#include "http/Builders.h"
#include "http/Connection.h"
#include "http/Middleware.h"
#include "http/ResourceHandler.h"
#include "http/Server.h"

#include <QBuffer>
#include <QDir>
#include <QFile>

namespace HttpFuzz {

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

Http::ResponseData parseEverything(const Http::Request &request, const Http::PathParameters &)
{
    const QList<Http::MultipartPart> parts = Http::parseMultipartRelated(request);
    const Http::Range range = Http::Range::parse(Http::headerValue(request.headers, QStringLiteral("range")));
    Http::ResponseData response(200);
    const QJsonObject object = Http::parseJsonBody(request, {QStringLiteral("key")}, &response);
    // A status changed by the JSON step ends the handler here; the multipart and range parsers
    // have already seen the request by then.
    if (response.status != 200)
        return response;
    QList<Http::MultipartPart> answer = parts;
    for (Http::MultipartPart &part : answer)
        part.boundary = QStringLiteral("fuzz");
    Http::MultipartBodyWriter::create(response, answer);
    response.status = range.isValid() ? 200 : 416;
    Http::addHeader(response.headers, QStringLiteral("x-keys"), object.keys().join(QLatin1Char(',')));
    Http::addHeader(response.headers, QStringLiteral("x-client"),
                    Http::clientAddress(request.headers, {QStringLiteral("10.0.0.1")}));
    return response;
}

Http::Server &fuzzServer()
{
    // Built once and never deleted, so the reference stays good for every later call in the
    // process.
    static Http::Server *server = [] {
        // The handler is process-wide and is not put back, so Qt messages stay silent after the
        // first feed.
        qInstallMessageHandler(&quiet);
        const QString root = QDir::temp().filePath(QStringLiteral("pacs-http-fuzz"));
        QDir().mkpath(root);
        QFile file(root + QStringLiteral("/index.html"));
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(300, 'x'));
        auto *built = new Http::Server;
        built->addHeadersMiddleware(std::make_unique<Http::LogMiddleware>(true, true));
        built->addHeadersMiddleware(std::make_unique<Http::PayloadTooLargeMiddleware>(1024 * 1024));
        built->addRequestMiddleware(std::make_unique<Http::LogMiddleware>(true, true));
        built->addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/parse/{kind}"))
                                        .post(&parseEverything)
                                        .put(&parseEverything)
                                        .get(&parseEverything)
                                        .toMiddleware());
        built->addRequestMiddleware(
            Http::ResourceHandler(QStringLiteral("/*")).options(&Http::optionsHandler).toMiddleware());
        built->addRequestMiddleware(std::make_unique<Http::StaticResourcesMiddleware>(root));
        built->addRequestMiddleware(std::make_unique<Http::NotFoundMiddleware>());
        return built;
    }();
    return *server;
}

} // namespace

void feed(const uint8_t *data, size_t size)
{
    Http::Server &server = fuzzServer();
    auto *output = new QBuffer;
    output->open(QIODevice::WriteOnly);
    Http::Connection connection(output);
    connection.setChains([&server](const Http::Request &r, Http::Response &s) { return server.runHeadersChain(r, s); },
                         [&server](const Http::Request &r, Http::Response &s) { return server.runRequestChain(r, s); });
    // Wraps the caller's memory without copying, so data must stay valid until feed returns.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    // The first byte picks where the input is cut, so that pieces arriving
    // apart are exercised too.
    const int cut = size > 0 ? int(data[0]) % int(size) : 0;
    // With 10 bytes and a first byte of 23, the cut is 3: pieces of 3 and 7 bytes. A cut of 0
    // makes this first piece empty.
    connection.receive(bytes.left(cut));
    connection.receive(bytes.mid(cut));
}

} // namespace HttpFuzz
