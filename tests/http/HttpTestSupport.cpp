/*
 * Runs an Http::Server with a fixed set of test routes on its own thread, and gives tests the
 * blocking socket helpers that cut what the server sends into separate answers. ServerThread
 * builds the chains and sets the limits before its thread starts, and from then on reaches the
 * server through that thread's event loop. Route handlers and tests run on different threads, so
 * they share state at file level, under mutexes or in an atomic: the captured log messages, the
 * count of made pieces and the hold on workers. That state belongs to the whole process and not to
 * one server or object.
 */
#include "tests/http/HttpTestSupport.h"

#include "tests/support/TestSupport.h"

#include <QAtomicInt>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QMutexLocker>
#include <QWaitCondition>

namespace HttpTest {

namespace {
// Guards captured, which sits at file level because a Qt message handler is a plain function
// without an object, and may be called from any thread that logs.
QMutex captureLock;
QStringList captured;
} // namespace

// Empties the shared list before the handler goes in, so a capture starts without messages of an
// earlier one. A second capture made while one lives empties the list for both.
MessageCapture::MessageCapture()
{
    QMutexLocker locker(&captureLock);
    captured.clear();
    previous = qInstallMessageHandler(&MessageCapture::handler);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(previous);
}

// Keeps the text alone and doesn't pass it on to the previous handler, so messages don't reach the
// usual log output during a capture.
void MessageCapture::handler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker locker(&captureLock);
    captured << message;
}

QStringList MessageCapture::messages() const
{
    QMutexLocker locker(&captureLock);
    return captured;
}

bool MessageCapture::contains(const QString &text) const
{
    // Searches a copy, so the lock isn't held during the search and other threads can go on
    // logging.
    const QStringList all = messages();
    for (const QString &message : all) {
        if (message.contains(text))
            return true;
    }
    return false;
}

QList<Http::MultipartPart> folderParts(const QString &folder)
{
    QList<Http::MultipartPart> parts;
    const auto bytesPart = [](const QByteArray &bytes) {
        return Http::MultipartPart { Http::HeaderMap(), QStringLiteral("folder"), QString(), bytes };
    };
    parts << bytesPart("first part");
    const QStringList names = QDir(folder).entryList(QDir::Files, QDir::Name);
    for (const QString &name : names) {
        // The reverse of bytesPart: the path is set and the bytes stay empty, so the file's
        // content isn't read here.
        Http::MultipartPart part { Http::HeaderMap(), QStringLiteral("folder"), QDir(folder).filePath(name), {} };
        Http::addHeader(part.headers, QStringLiteral("content-disposition"), name);
        parts << part;
    }
    parts << bytesPart("last part");
    return parts;
}

namespace {
// Grows over all requests and is never reset, so a test has to compare with a value it read
// earlier.
QAtomicInt madePieces;
} // namespace

int madeSlowlyPieces()
{
    return madePieces.loadRelaxed();
}

namespace {
QMutex holdMutex;
QWaitCondition holdReleased;
bool holding = false; // guarded by holdMutex, as is held
// Number of handlers now inside holdWhileAsked. The wait gives up holdMutex while it sleeps, which
// lets waitUntilHolding read this count and further workers raise it.
int held = 0;

// Waits on the worker thread while a WorkerHold lives.
void holdWhileAsked()
{
    // Set once before the loop, so early wake-ups don't lengthen the wait; after 20 seconds the
    // worker goes on even if nobody released it.
    QDeadlineTimer deadline(20000);
    QMutexLocker locker(&holdMutex);
    ++held;
    while (holding && !deadline.hasExpired())
        holdReleased.wait(&holdMutex, deadline);
    --held;
}
} // namespace

// Must exist before the request is sent, or the handler finds holding false and answers at once.
WorkerHold::WorkerHold()
{
    QMutexLocker locker(&holdMutex);
    holding = true;
}

void WorkerHold::release()
{
    // One flag serves all waiting handlers, so a release lets every one of them go, whichever
    // WorkerHold asked for it.
    QMutexLocker locker(&holdMutex);
    holding = false;
    holdReleased.wakeAll();
}

// Polls until at least count handlers wait at the same time, taking the lock afresh for each check
// so that workers can get in between.
bool WorkerHold::waitUntilHolding(int count, int timeoutMs) const
{
    return TestSupport::waitUntil(
        [&] {
            QMutexLocker locker(&holdMutex);
            return held >= count;
        },
        timeoutMs);
}

void addTestChains(Http::Server &server, const QString &staticRoot, qint64 bodyLimit)
{
    server.addHeadersMiddleware(std::make_unique<Http::PayloadTooLargeMiddleware>(bodyLimit));
    server.addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/echo"))
                                    .post([](const Http::Request &request, const Http::PathParameters &) {
                                        Http::ResponseData response = Http::okText(QString::fromUtf8(request.body));
                                        return response;
                                    })
                                    .toMiddleware());
    server.addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/upload"))
                                    .post([](const Http::Request &request, const Http::PathParameters &) {
                                        // A body of 5 bytes is answered with "5", or with "5
                                        // spooled" if the request carries a body file, so a test
                                        // can tell which way the body came in.
                                        return Http::okText(QString::number(request.body.size())
                                                            + (request.bodyFile ? QStringLiteral(" spooled") : QString()));
                                    })
                                    .toMiddleware());
    server.addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/hello/{name}"))
                                    .get([](const Http::Request &request, const Http::PathParameters &parameters) {
                                        return Http::okText(QStringLiteral("hello ") + parameters.value("name") + " "
                                                            + request.remoteAddress);
                                    })
                                    .del([](const Http::Request &, const Http::PathParameters &) { return Http::noContent(); })
                                    .toMiddleware());
    // A handler that keeps its worker thread while a WorkerHold lives.
    server.addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/held"))
                                    .get([](const Http::Request &, const Http::PathParameters &) {
                                        holdWhileAsked();
                                        return Http::okText(QStringLiteral("released"));
                                    })
                                    .toMiddleware());
    server.addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/thread"))
                                    .get([](const Http::Request &, const Http::PathParameters &) {
                                        // The thread's name in the answer shows where the handler
                                        // ran; /slow answers likewise, for comparison with a
                                        // handler marked offThread.
                                        return Http::okText(QThread::currentThread()->objectName());
                                    })
                                    .toMiddleware());
    // A handler that waits (as an echo to a silent peer would), off the worker thread.
    server.addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/slow"))
                                    .get([](const Http::Request &, const Http::PathParameters &) {
                                        QThread::msleep(1500);
                                        return Http::okText(QThread::currentThread()->objectName());
                                    })
                                    .offThread()
                                    .toMiddleware());
    // A handler that works in rounds until its server begins to stop (as a
    // STOW-RS of many objects does), off the worker thread.
    server.addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/until-stop"))
                                    .get([](const Http::Request &request, const Http::PathParameters &) {
                                        QElapsedTimer clock;
                                        clock.start();
                                        while (!request.isServerStopping() && clock.elapsed() < 20000)
                                            QThread::msleep(10);
                                        // Tells whether the loop ended because of the stop or
                                        // because its 20 seconds ran out.
                                        return Http::okText(request.isServerStopping() ? QStringLiteral("stopped")
                                                                                       : QStringLiteral("not stopped"));
                                    })
                                    .offThread()
                                    .toMiddleware());
    // A body of that many pieces made slowly (as a large archive is), off the worker thread.
    server.addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/made-slowly/{pieces}"))
                                    .get([](const Http::Request &, const Http::PathParameters &parameters) {
                                        Http::ResponseData response;
                                        // Shared, because the writer's function outlives this
                                        // handler, and copies of it must go on with the same
                                        // count.
                                        auto calls = std::make_shared<int>(0);
                                        // Has to be 1 or more: the count is raised before it is
                                        // compared, so 0, which is also what text that isn't a
                                        // number gives, would never match.
                                        const int pieces = parameters.value(QStringLiteral("pieces")).toInt();
                                        Http::BackgroundChunkedBodyWriter::create(
                                            response, [calls, pieces](QByteArray &piece, bool &finished) {
                                                QThread::msleep(300);
                                                piece += "piece " + QByteArray::number(++*calls) + ";";
                                                madePieces.fetchAndAddRelaxed(1);
                                                // With 2 pieces, the first call adds "piece 1;" and
                                                // the second "piece 2;" with finished set, after
                                                // about 600 ms in all.
                                                finished = *calls == pieces;
                                                return true;
                                            });
                                        return response;
                                    })
                                    .toMiddleware());
    server.addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/*")).options(&Http::optionsHandler).toMiddleware());
    if (!staticRoot.isEmpty()) {
        server.addRequestMiddleware(Http::ResourceHandler(QStringLiteral("/multipart"))
                                        .get([staticRoot](const Http::Request &, const Http::PathParameters &) {
                                            // The handler holds its own copy of staticRoot, since
                                            // the parameter is a reference that may be gone by
                                            // then. The folder is listed anew for each request.
                                            Http::ResponseData response;
                                            Http::MultipartBodyWriter::create(response, folderParts(staticRoot));
                                            return response;
                                        })
                                        .toMiddleware());
        server.addRequestMiddleware(std::make_unique<Http::StaticResourcesMiddleware>(staticRoot));
    }
    // Added after the routes and static files, so that it ends the chain.
    server.addRequestMiddleware(std::make_unique<Http::NotFoundMiddleware>());
}

// Compares names without regard to case and returns the first match. The cut is at the first
// colon, so "Host: a:80" gives "a:80". A missing header gives an empty array, which toInt() turns
// into 0.
QByteArray Answer::header(const QByteArray &name) const
{
    for (const QByteArray &line : headerLines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

int Answer::status() const
{
    // "HTTP/1.1 200 OK" gives 200; a line without a second word gives 0.
    return statusLine.split(' ').value(1).toInt();
}

// Walks the bytes head by head and drops a last head that hasn't fully arrived. The body's length
// comes from Content-Length alone: without that header it counts as 0, and the bytes that follow
// are taken for the next head.
QList<Answer> splitAnswers(const QByteArray &stream)
{
    QList<Answer> answers;
    int pos = 0;
    while (pos < stream.size()) {
        const int headEnd = stream.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            break;
        QList<QByteArray> lines = stream.mid(pos, headEnd - pos).split('\n');
        for (QByteArray &line : lines)
            line = line.trimmed();
        Answer answer;
        answer.statusLine = lines.takeFirst();
        answer.headerLines = lines;
        pos = headEnd + 4;
        // An interim 100 answer has no body; the final answer's head follows directly.
        if (answer.status() == 100) {
            answers << answer;
            continue;
        }
        const int length = answer.header("Content-Length").toInt();
        // If the body is still arriving, mid() returns what there is, and pos then lies past the
        // end, which ends the loop. The short body is how complete() notices.
        answer.body = stream.mid(pos, length);
        pos += length;
        answers << answer;
    }
    return answers;
}

ServerThread::ServerThread(const ServerOptions &options)
{
    // Has no parent, as moveToThread() requires, and is set up here while no other thread uses it.
    server = new Http::Server;
    server->setTrustedProxies(options.trustedProxies);
    addTestChains(*server, options.staticRoot, options.bodyLimit);
    server->setTimeouts(options.timeouts);
    server->setMaxConnections(options.maxConnections);
    server->setMaxConnectionsPerAddress(options.maxConnectionsPerAddress);
    if (!options.spoolFolder.isEmpty())
        server->setSpoolFolder([folder = options.spoolFolder] { return folder; });
    server->moveToThread(&thread);
    thread.start();
    const int wanted = TestSupport::freePort();
    // Starts on the server's own thread, where its sockets have to live. The blocking call makes
    // sure that listening and serverPort are set when the constructor returns.
    QMetaObject::invokeMethod(
        server,
        [this, wanted] {
            listening = server->start(QHostAddress::LocalHost, quint16(wanted));
            serverPort = server->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

// Returns once the server has begun to stop, not when it has drained. drainMs counts from the
// moment the server's thread runs the call. Calling this from that thread would deadlock.
void ServerThread::beginStop(int drainMs)
{
    QMetaObject::invokeMethod(
        server, [this, drainMs] { server->beginStop(QDeadlineTimer(drainMs)); }, Qt::BlockingQueuedConnection);
}

// Returns at once, so whatever the job refers to must live until it has run.
void ServerThread::post(std::function<void()> job)
{
    QMetaObject::invokeMethod(server, std::move(job), Qt::QueuedConnection);
}

ServerThread::~ServerThread()
{
    // Deletes the server on its own thread, which needs the event loop still running, hence before
    // quit(). Jobs posted earlier run first, as queued calls keep their order.
    QMetaObject::invokeMethod(server, [this] { delete server; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

namespace {
// Checking the last answer is enough: splitAnswers gets to it only when bytes lie beyond the full
// length of those before it. count must be at least 1.
bool complete(const QList<Answer> &answers, int count)
{
    if (answers.size() < count)
        return false;
    const Answer &last = answers.at(count - 1);
    return last.status() == 100 || last.body.size() == last.header("Content-Length").toInt();
}
} // namespace

// Parses everything received again after each read. After 20 silent seconds or a closed connection
// it returns what has come, perhaps fewer answers or a cut body; answers beyond count are returned
// too.
QList<Answer> readAnswers(QTcpSocket &socket, int count)
{
    QByteArray received;
    while (!complete(splitAnswers(received), count)) {
        // Looks at buffered bytes first, because waitForReadyRead() waits for new data and would
        // miss those already there.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(20000))
            break;
        received += socket.readAll();
    }
    return splitAnswers(received);
}

// Throws away what arrives while waiting, so answers must be read before. It waits in slices of up
// to 100 ms and can overrun timeoutMs by about that much.
bool waitForClose(QTcpSocket &socket, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (socket.state() != QAbstractSocket::UnconnectedState && clock.elapsed() < timeoutMs) {
        socket.waitForReadyRead(100);
        socket.readAll();
    }
    return socket.state() == QAbstractSocket::UnconnectedState;
}

qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

} // namespace HttpTest
