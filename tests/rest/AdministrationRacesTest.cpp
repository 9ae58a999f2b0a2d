// Two administration requests on one entry released at the same moment, on
// the real server over PostgreSQL and MariaDB: whatever their order, each
// answer describes a state that was stored, no change answered success is
// lost, and the tables, the API's own listings and the files in the trusted
// certificates folder agree, before and after a restart.
#include "tests/rest/AdminApiFixture.h"
#include "tests/support/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QUrl>
#include <QUuid>

#include <cstdio>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace AdminApi;
using namespace TestSupport;

namespace {

// Races tried per case and database; more when both orders have not shown
// up yet (the release meets, but which request takes the entry first is the
// server's choice).
constexpr int kRounds = 20;
// Added to kRounds, so a case runs 20 rounds at least and 60 at most. After the 20th it stops as
// soon as both orders have been counted, and a case that never shows one of them fails on its
// bothSeen() check.
constexpr int kMoreRounds = 40;

// An HTTP request sent whole but its last byte, which release() sends: the
// server cannot run it before. Released one right after the other, two such
// requests reach their handlers at the same moment.
class HeldRequest
{
public:
    // Connects and sends everything up to the last byte, blocking until that is done. The request
    // must hold at least one byte, the one kept back. A failure throws nothing: it only leaves
    // isConnected() false.
    HeldRequest(int port, const QByteArray &bytes) : bytes(bytes)
    {
        descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Without TCP_NODELAY the kernel may hold the small last write until the earlier data is
        // acknowledged, and the moment of release would no longer be the moment the byte leaves.
        const int on = 1;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Nothing is sent when the connection fails, and connected is true only when both steps
        // succeeded.
        connected = ::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
            && sendAll(bytes.constData(), bytes.size() - 1);
    }
    ~HeldRequest()
    {
        // The descriptor is still negative when the socket could not be made.
        if (descriptor >= 0)
            ::close(descriptor);
    }
    // A copy would close the same descriptor a second time, so a request stays where it was made.
    HeldRequest(const HeldRequest &) = delete;
    HeldRequest &operator=(const HeldRequest &) = delete;

    bool isConnected() const { return connected; }
    // False when the byte could not be sent. atOnce() does not look at it: such a request shows up
    // as an answer with an unexpected status.
    bool release() { return sendAll(bytes.constData() + bytes.size() - 1, 1); }

    // The whole answer (the request asked the connection to close after it).
    Answer answer(int timeoutMs = 30000)
    {
        QByteArray received;
        char buffer[65536];
        // Ends when the server closes the connection, on an error or when nothing comes in time;
        // what was received until then is still parsed.
        for (;;) {
            pollfd readable { descriptor, POLLIN, 0 };
            // The timeout counts for each wait, not for the whole answer: a server that keeps
            // sending starts it anew with each piece.
            if (::poll(&readable, 1, timeoutMs) <= 0)
                break;
            const ssize_t read = ::recv(descriptor, buffer, sizeof buffer, 0);
            if (read <= 0)
                break;
            received.append(buffer, int(read));
        }
        // The first empty line parts head from body. Without one, all that came is taken as the
        // head and the body stays empty.
        Answer answer;
        const int split = received.indexOf("\r\n\r\n");
        answer.head = QString::fromUtf8(split < 0 ? received : received.left(split));
        answer.body = split < 0 ? QString() : QString::fromUtf8(received.mid(split + 4));
        // The second word of the status line: "HTTP/1.1 404 Not Found" gives 404. An empty or cut
        // answer gives 0, which no test accepts.
        answer.status = answer.head.section(QLatin1Char(' '), 1, 1).toInt();
        return answer;
    }

private:
    // Repeats until all is out, since send() may take only a part. MSG_NOSIGNAL turns a connection
    // closed by the server into a false here; otherwise SIGPIPE would end the whole test process.
    bool sendAll(const char *data, int size)
    {
        while (size > 0) {
            const ssize_t sent = ::send(descriptor, data, size_t(size), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            size -= int(sent);
        }
        return true;
    }

    // Kept for the object's lifetime, because release() still needs the last byte.
    QByteArray bytes;
    int descriptor = -1;
    bool connected = false;
};

// One request before it is put on the wire. The path may carry a query, already percent-encoded,
// and an empty contentType means that no such header is sent.
struct Request
{
    QByteArray method;
    QString path;
    QByteArray body;
    QByteArray contentType;
};

// Which of the two requests ran first, as their answers tell: the counts
// show that the races met in both orders.
struct Orders
{
    // Counted by each test from the statuses or bodies it got, not from the order of release,
    // which does not decide who reaches the entry first.
    int firstBeforeSecond = 0;
    int secondBeforeFirst = 0;
    bool bothSeen() const { return firstBeforeSecond > 0 && secondBeforeFirst > 0; }
    void print(const char *what) const
    {
        std::printf("%s: %d rounds the first request first, %d the second first\n", what, firstBeforeSecond,
                    secondBeforeFirst);
    }
};

// Shared ground of the races. A test describes two Requests, atOnce() sends them through two
// HeldRequests, and the pair of answers tells which ran first and so what must be stored. The
// expect...Agree methods then compare that with tables, listings and files, usually once more
// after a restart, when the server can no longer answer from what it held in memory.
class AdministrationRacesTest : public AdminApiTest
{
protected:
    // The request as bytes, with the session's cookie. "Connection: close" is needed by
    // HeldRequest::answer(), which reads until the server closes. The last byte, which gets held
    // back, is the end of the body or, without a body, the line feed that ends the headers; either
    // way the request is incomplete without it.
    QByteArray wire(const Request &request) const
    {
        QByteArray bytes = request.method + ' ' + request.path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(httpPort) + "\r\nCookie: sid=" + sid.toUtf8() + "\r\nConnection: close\r\n";
        if (!request.contentType.isEmpty())
            bytes += "Content-Type: " + request.contentType + "\r\n";
        // A POST without a body, such as an event's restart, still states a length of 0; only a
        // DELETE without a body goes without the header.
        if (!request.body.isEmpty() || request.method != "DELETE")
            bytes += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
        return bytes + "\r\n" + request.body;
    }

    // Both requests released together, their answers in the order given:
    // the second first in every other round, and the other one after a head
    // start of 0 to 1.2 ms, so that the one whose handler reaches the entry
    // sooner does not always win.
    QPair<Answer, Answer> atOnce(const Request &first, const Request &second, int round)
    {
        // Both connections are open and filled before either is released, so the time taken to
        // connect has no part in the race.
        HeldRequest a(httpPort, wire(first));
        HeldRequest b(httpPort, wire(second));
        EXPECT_TRUE(a.isConnected() && b.isConnected());
        HeldRequest &sooner = round % 2 == 0 ? a : b;
        HeldRequest &later = round % 2 == 0 ? b : a;
        sooner.release();
        // Each head start serves two rounds, one for each request going first: rounds 0 and 1 wait
        // 0, rounds 2 and 3 wait 300 us, rounds 8 and 9 wait 1200 us, and round 10 begins again at
        // 0.
        if (const int headStartUs = (round / 2) % 5 * 300)
            ::usleep(useconds_t(headStartUs));
        later.release();
        // The pair follows the parameters, not the release: .first belongs to the first request in
        // odd rounds too. Reading one after the other loses nothing, as the second answer waits in
        // its socket.
        return { a.answer(), b.answer() };
    }

    // Certificates made, the server started on a trusted folder of its own;
    // the certificate that uploads send.
    QByteArray startWithCertificates()
    {
        // Uses EXPECT because a function that returns a value cannot use ASSERT. Callers therefore
        // check HasFailure() before they go on.
        tls = makeCertificates(path(QStringLiteral("tls")));
        EXPECT_TRUE(tls.error.isEmpty()) << qPrintable(tls.error);
        QFile file(tls.clientCertificate);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        trusted = path(QStringLiteral("trusted"));
        EXPECT_TRUE(QDir().mkpath(trusted));
        // The server is started only once the folder exists. The doubled backslash puts a single
        // one into the settings, between the group and the key.
        startServer(QStringLiteral("\n[dicom]\ntls\\trusted_certs_path=%1\n").arg(trusted));
        return file.readAll();
    }

    // The new entry's id, or 0 when the answer holds none; the expectation on 201 has then already
    // failed the test.
    int createEntry(const QString &title)
    {
        const Answer created = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/aetitles"), entryBody(title, QString()));
        EXPECT_EQ(created.status, 201) << qPrintable(created.body);
        return created.object().value(QStringLiteral("id")).toInt();
    }

    // The values go into the JSON unescaped, so they must hold no quote or backslash. Both are
    // filled in by one arg() call, so a "%2" inside a title would not be replaced in turn.
    static QByteArray entryBody(const QString &title, const QString &description)
    {
        return QStringLiteral(R"({"title":"%1","description":"%2","address":"127.0.0.1","port":104,"type":"dicom"})")
            .arg(title, description)
            .toUtf8();
    }

    // CERT_FILE_NAME by entry id, as the table holds it.
    QMap<int, QString> certificateNames()
    {
        // Each row comes as one string, "7|name.crt" or "7|" for an entry without a certificate.
        // COALESCE is needed because a null would otherwise turn the whole CONCAT into null on
        // MariaDB and lose the id.
        QMap<int, QString> names;
        // The name is all that follows the first bar, so a bar within it would not cut it short.
        for (const QString &row : column(QStringLiteral("SELECT CONCAT(ID, '|', COALESCE(CERT_FILE_NAME, '')) FROM AE_TITLES")))
            names.insert(row.section(QLatin1Char('|'), 0, 0).toInt(), row.section(QLatin1Char('|'), 1));
        return names;
    }

    // The table, the API's listing and the trusted folder say the same: every
    // entry listed as stored, every file there named by an entry and every
    // named file there with the bytes uploaded.
    void expectEntriesAgree(const QString &trusted, const QByteArray &certificate)
    {
        // Compares three views in turn: the descriptions and names in the table with those listed,
        // then the names with the folder, then each named file's content with the certificate. The
        // last holds only while a test uploads that one certificate and nothing else.
        const QMap<int, QString> names = certificateNames();
        const QStringList descriptions
            = column(QStringLiteral("SELECT CONCAT(ID, '|', COALESCE(DESCRIPTION, '')) FROM AE_TITLES ORDER BY ID"));
        const QJsonArray listed = QJsonDocument::fromJson(call(QStringLiteral("GET"), QStringLiteral("/v2/aetitles")).body.toUtf8()).array();
        QStringList listedDescriptions;
        QMap<int, QString> listedNames;
        for (const QJsonValue &value : listed) {
            const QJsonObject entry = value.toObject();
            const int id = entry.value(QStringLiteral("id")).toInt();
            listedDescriptions.append(QStringLiteral("%1|%2").arg(id).arg(entry.value(QStringLiteral("description")).toString()));
            listedNames.insert(id, entry.value(QStringLiteral("certFile")).toString());
        }
        // Both lists are sorted as text before they are compared: the database orders ids as
        // numbers, 9 before 10, while as text "10|" comes before "9|".
        listedDescriptions.sort();
        QStringList sortedDescriptions = descriptions;
        sortedDescriptions.sort();
        EXPECT_EQ(listedDescriptions, sortedDescriptions);
        EXPECT_EQ(listedNames, names);

        // Entries without a certificate name no file and are left out.
        QSet<QString> named;
        for (const QString &name : names)
            if (!name.isEmpty())
                named.insert(name);
        // Hidden files count too, so a leftover whose name begins with a dot is noticed.
        const QStringList files = QDir(trusted).entryList(QDir::Files | QDir::Hidden);
        // Equal sets exclude both failures at once: a file no entry names and a name without its
        // file.
        EXPECT_EQ(QSet<QString>(files.begin(), files.end()), named) << qPrintable(files.join(QLatin1Char(' ')));
        for (const QString &name : named) {
            QFile file(trusted + QLatin1Char('/') + name);
            EXPECT_TRUE(file.open(QIODevice::ReadOnly) && file.readAll() == certificate) << qPrintable(name);
        }
    }

    // The subscriptions' table and the API's listing hold the same pairs.
    void expectSubscriptionsAgree(const QSet<QString> &expected)
    {
        const QStringList rows = column(QStringLiteral("SELECT SUBSCRIBER FROM NOTIFICATION_SUBSCRIPTIONS"));
        EXPECT_EQ(QSet<QString>(rows.begin(), rows.end()), expected);
        // The set above hides duplicates; the number of rows shows a subscriber stored twice.
        EXPECT_EQ(rows.size(), expected.size());
        // Asks for up to 1000 items, far above the 61 a test can expect here: one for each of 60
        // rounds and one row added afterwards.
        const Answer list = call(QStringLiteral("GET"), QStringLiteral("/v2/subscriptions"),
                                 { QStringLiteral("-H"), QStringLiteral("Range: items=0-999") });
        // Only the subscribers are compared; the addresses are what tells one round from another.
        QSet<QString> listed;
        for (const QJsonValue &value : QJsonDocument::fromJson(list.body.toUtf8()).array())
            listed.insert(value.toObject().value(QStringLiteral("subscriber")).toString());
        EXPECT_EQ(listed, expected) << qPrintable(list.body);
    }

    // The files made by makeCertificates(). Like the folder below, this is set only by
    // startWithCertificates() and stays empty in tests that call startServer() themselves.
    TlsFiles tls;
    QString trusted;
};

TEST_P(AdministrationRacesTest, SubscriptionAddedAndRemovedAtOnceStaysAsTheAnswersSay)
{
    startServer();
    // What must be stored, built from the answers alone: an address enters it only when its
    // removal found nothing, so a wrong answer shows up as a difference from the table.
    QSet<QString> subscribed;
    Orders orders;
    for (int round = 0; round < kRounds + kMoreRounds && (round < kRounds || !orders.bothSeen()); ++round) {
        SCOPED_TRACE(round);
        // A new address in each round, so that the outcome of one round cannot influence the next.
        const QString address = QStringLiteral("email://race-%1@example.org").arg(round);
        const Request add { "POST", QStringLiteral("/v2/subscriptions"),
                            QStringLiteral(R"({"event-type":"new-study-received","subscriber":"%1"})").arg(address).toUtf8(),
                            "application/json" };
        // The address holds ':', '/' and '@', so it is percent-encoded to reach the server whole
        // as one query value.
        const Request remove { "DELETE",
                               QStringLiteral("/v2/subscriptions?event-type=new-study-received&subscriber=")
                                   + QString::fromLatin1(QUrl::toPercentEncoding(address)),
                               {},
                               {} };
        const QPair<Answer, Answer> answers = atOnce(add, remove, round);
        // The addition succeeds in either order, since nobody has subscribed this address before;
        // only the removal's status tells the order.
        EXPECT_EQ(answers.first.status, 201) << qPrintable(answers.first.body);
        // 200: it removed what the addition stored; 404: it came first and found nothing.
        ASSERT_TRUE(answers.second.status == 200 || answers.second.status == 404) << answers.second.status;
        if (answers.second.status == 404) {
            subscribed.insert(address);
            ++orders.secondBeforeFirst;
        } else {
            ++orders.firstBeforeSecond;
        }
    }
    orders.print("a subscription's addition beside its removal");
    EXPECT_TRUE(orders.bothSeen());
    expectSubscriptionsAgree(subscribed);
    // Repeated after a restart, so that a listing right only in the server's memory would not
    // pass.
    restartServer();
    expectSubscriptionsAgree(subscribed);

    // Rows another process wrote meanwhile: an addition of the pair finds it
    // stored (406) and lists it; a removal counts the rows it deleted.
    const auto addedElsewhere = [&](const QString &address) {
        // column() runs the statement on the database directly, so the server is not told about
        // the row.
        column(QStringLiteral("INSERT INTO NOTIFICATION_SUBSCRIPTIONS (EVENT_TYPE, SUBSCRIBER) VALUES (6, '%1')").arg(address));
    };
    const QString stored = QStringLiteral("email://elsewhere-1@example.org");
    addedElsewhere(stored);
    EXPECT_EQ(sendJson(QStringLiteral("POST"), QStringLiteral("/v2/subscriptions"),
                       QStringLiteral(R"({"event-type":"new-study-received","subscriber":"%1"})").arg(stored).toUtf8())
                  .status,
              406);
    // Refused as already stored, yet expected from now on: the listing has to show the row the
    // server did not write itself.
    subscribed.insert(stored);
    expectSubscriptionsAgree(subscribed);
    const QString removed = QStringLiteral("email://elsewhere-2@example.org");
    addedElsewhere(removed);
    // Names the subscriber alone, without an event type. The address was not added to the expected
    // set, so the check that follows fails if its row stays.
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/subscriptions?subscriber=")
                                                 + QString::fromLatin1(QUrl::toPercentEncoding(removed)))
                  .status,
              200);
    expectSubscriptionsAgree(subscribed);
}

// Each round creates an entry, lets two changes meet on it and has the case judge both answers
// against the entry's row. The trusted folder is compared after all rounds of a case, so a file
// left by any of them is still found.
TEST_P(AdministrationRacesTest, EntryChangesMeetingOnOneEntryRunOneAfterTheOther)
{
    const QByteArray certificate = startWithCertificates();
    ASSERT_FALSE(HasFailure());

    const auto upload = [&](int id) {
        return Request { "PUT", QStringLiteral("/v2/aetitles/%1/certificate").arg(id), certificate,
                         "application/octet-stream" };
    };
    // The description differs from the empty one createEntry() stored, so a lost rewrite can be
    // seen. The body says nothing of a certificate, so the name an upload stored has to survive a
    // rewrite that does not mention it.
    const auto rewrite = [&](int id, const QString &title) {
        return Request { "PUT", QStringLiteral("/v2/aetitles/%1").arg(id), entryBody(title, QStringLiteral("changed")),
                         "application/json" };
    };
    const auto remove = [&](int id) { return Request { "DELETE", QStringLiteral("/v2/aetitles/%1").arg(id), {}, {} }; };

    struct Case
    {
        const char *name;
        // The pair's order is also that of the answers given to check, and "first" in the counts
        // means this first request.
        std::function<QPair<Request, Request>(int id, const QString &title)> requests;
        // Checks the answers and the entry's row; true when the first request ran first.
        std::function<bool(const Answer &, const Answer &, int id)> check;
    };
    const QList<Case> cases {
        { "an entry's rewrite beside its certificate's upload: both changes stay",
          [&](int id, const QString &title) { return qMakePair(rewrite(id, title), upload(id)); },
          [&](const Answer &rewritten, const Answer &uploaded, int id) {
              // Neither change removes the entry, so both must succeed in either order; the order
              // shows only in the name the rewrite answered.
              EXPECT_EQ(rewritten.status, 200) << qPrintable(rewritten.body);
              EXPECT_EQ(uploaded.status, 200) << qPrintable(uploaded.body);
              const QString name = uploaded.object().value(QStringLiteral("certFile")).toString();
              EXPECT_FALSE(name.isEmpty());
              EXPECT_EQ(certificateNames().value(id), name);
              EXPECT_EQ(column(QStringLiteral("SELECT DESCRIPTION FROM AE_TITLES WHERE ID = %1").arg(id)),
                        QStringList { QStringLiteral("changed") });
              // The rewrite answered the entry as it stored it: without the name when it came first.
              const QString answeredName = rewritten.object().value(QStringLiteral("certFile")).toString();
              EXPECT_TRUE(answeredName.isEmpty() || answeredName == name) << qPrintable(answeredName);
              // An empty name means the rewrite stored its entry before the upload named the file.
              // Any other name has to be the uploaded one, as the entry was created without a
              // certificate.
              return answeredName.isEmpty();
          } },
        { "a certificate's upload beside its entry's removal: no file is left",
          [&](int id, const QString &) { return qMakePair(upload(id), remove(id)); },
          [&](const Answer &uploaded, const Answer &removed, int id) {
              // The entry exists until this request removes it, so 204 is due in either order. An
              // upload answered 200 came before it, and its file then has to go with the entry;
              // one answered 404 came after.
              EXPECT_EQ(removed.status, 204) << qPrintable(removed.body);
              EXPECT_TRUE(uploaded.status == 200 || uploaded.status == 404) << uploaded.status;
              EXPECT_FALSE(certificateNames().contains(id));
              return uploaded.status == 200;
          } },
        { "an entry's rewrite beside its removal: 404 once it is gone",
          [&](int id, const QString &title) { return qMakePair(rewrite(id, title), remove(id)); },
          [&](const Answer &rewritten, const Answer &removed, int id) {
              EXPECT_EQ(removed.status, 204) << qPrintable(removed.body);
              EXPECT_TRUE(rewritten.status == 200 || rewritten.status == 404) << rewritten.status;
              EXPECT_FALSE(certificateNames().contains(id));
              // A rewrite that succeeded ran while the entry was still there. The row's absence,
              // checked above, also shows that a late rewrite did not bring it back.
              return rewritten.status == 200;
          } },
    };
    // Counts on across the cases, so titles do not repeat: the entries of the first case are still
    // in the table when the next ones create theirs.
    int entries = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Orders orders;
        for (int round = 0; round < kRounds + kMoreRounds && (round < kRounds || !orders.bothSeen()); ++round) {
            SCOPED_TRACE(round);
            const QString title = QStringLiteral("RACE%1").arg(++entries);
            const int id = createEntry(title);
            const QPair<Request, Request> requests = c.requests(id, title);
            const QPair<Answer, Answer> answers = atOnce(requests.first, requests.second, round);
            // A server error ends the test here, before the case tries to read an order from an
            // answer that tells none.
            ASSERT_NE(answers.first.status, 500);
            ASSERT_NE(answers.second.status, 500);
            if (c.check(answers.first, answers.second, id))
                ++orders.firstBeforeSecond;
            else
                ++orders.secondBeforeFirst;
        }
        orders.print(c.name);
        EXPECT_TRUE(orders.bothSeen());
        // The first case leaves its entries with their files, the other two leave none, so here
        // the folder must hold just the files of the first.
        expectEntriesAgree(trusted, certificate);
    }
    // Checked again on a fresh start, where the listing is built anew and files that no entry
    // names are cleared away.
    restartServer();
    expectEntriesAgree(trusted, certificate);
}

// A stored event put back to pending, or removed, beside its removal: the
// one that comes second finds it gone and answers 404.
TEST_P(AdministrationRacesTest, EventChangedWhileItGoesAnswers404)
{
    startServer();
    const auto restart = [](const QString &event) { return Request { "POST", event + QStringLiteral("/restart"), {}, {} }; };
    const auto remove = [](const QString &event) { return Request { "DELETE", event, {}, {} }; };
    struct Case
    {
        const char *name;
        // Only the first request differs between the cases; the second is a removal in both.
        std::function<Request(const QString &event)> first;
    };
    const QList<Case> cases { { "a restart beside the removal", restart }, { "a removal beside the removal", remove } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Orders orders;
        for (int round = 0; round < kRounds + kMoreRounds && (round < kRounds || !orders.bothSeen()); ++round) {
            SCOPED_TRACE(round);
            // Written straight to the table, so each round has an event without waiting for the
            // server to make one.
            column(QStringLiteral("INSERT INTO NOTIFICATION_EVENTS (EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME) "
                                  "VALUES (6, 'email://race@example.org', '{}', 2, '2026-01-02 03:04:05.006')"));
            // The table was emptied at the end of the round before, so the highest id is that of
            // the row just inserted.
            const QString event = QStringLiteral("/v2/events/%1")
                                      .arg(column(QStringLiteral("SELECT MAX(ID) FROM NOTIFICATION_EVENTS")).value(0));
            const QPair<Answer, Answer> answers = atOnce(c.first(event), remove(event), round);
            // The status that means success for the first request: 204 for a removal, 200 for a
            // restart.
            const int done = c.first(event).method == "DELETE" ? 204 : 200;
            // Exactly one removal removed it; a restart after it put nothing back.
            ASSERT_TRUE(answers.first.status == done || answers.first.status == 404) << answers.first.status;
            ASSERT_TRUE(answers.second.status == 204 || answers.second.status == 404) << answers.second.status;
            // Two removals: one must answer 204 and the other 404, so the two comparisons have to
            // differ. Beside a restart, which deletes nothing, the removal succeeds in either
            // order.
            if (done == 204)
                EXPECT_NE(answers.first.status == 204, answers.second.status == 204);
            else
                EXPECT_EQ(answers.second.status, 204);
            EXPECT_EQ(count(QStringLiteral("NOTIFICATION_EVENTS")), 0);
            // In the case of two removals the one that answered 204 is the one that ran first.
            ++(answers.first.status == done ? orders.firstBeforeSecond : orders.secondBeforeFirst);
            // Leaves the table empty even when an expectation above failed, so that the next round
            // is not judged by this one's row.
            column(QStringLiteral("DELETE FROM NOTIFICATION_EVENTS"));
        }
        orders.print(c.name);
        EXPECT_TRUE(orders.bothSeen());
    }
}

// The regional PACS names its certificate in the settings: a rewrite of its
// settings beside an upload of its certificate keeps both.
TEST_P(AdministrationRacesTest, RegionalSettingsBesideTheirCertificateKeepBoth)
{
    const QByteArray certificate = startWithCertificates();
    ASSERT_FALSE(HasFailure());
    const QString settings = QStringLiteral("/v2/tasks/regional-pacs");
    const QString certificatePath = settings + QStringLiteral("/certificate");
    Orders orders;
    for (int round = 0; round < kRounds + kMoreRounds && (round < kRounds || !orders.bothSeen()); ++round) {
        SCOPED_TRACE(round);
        // Each round starts without a certificate; otherwise the rewrite could answer the name of
        // the round before and an empty name would no longer tell the order. The first round, with
        // nothing uploaded yet, expects 200 as well.
        ASSERT_EQ(call(QStringLiteral("DELETE"), certificatePath).status, 200);
        // The port changes with the round, from 11112 up to 11171 at most, so a lost rewrite would
        // show the port of an earlier round. The body names no certificate, which the rewrite has
        // to keep by itself.
        const QByteArray body
            = QStringLiteral(R"({"enabled":false,"aetitle":"REGIONAL","address":"127.0.0.1","port":%1,"useTlsPort":false,)"
                             R"("preferredTransferSyntax":"","useExtendedSearch":false,"verificateSend":true,)"
                             R"("dcmConnectionTimeout":20000,"tcpConnectionTimeout":5000,"dataTransferTimeout":15000})")
                  .arg(11112 + round)
                  .toUtf8();
        const QPair<Answer, Answer> answers = atOnce({ "PUT", settings, body, "application/json" },
                                                     { "PUT", certificatePath, certificate, "application/octet-stream" },
                                                     round);
        ASSERT_EQ(answers.first.status, 200) << qPrintable(answers.first.body);
        ASSERT_EQ(answers.second.status, 200) << qPrintable(answers.second.body);
        const QString name = answers.second.object().value(QStringLiteral("certFile")).toString();
        // Read afresh, because each answer may describe the state before the other change; only
        // now must both be present.
        const QJsonObject stored = call(QStringLiteral("GET"), settings).object();
        EXPECT_EQ(stored.value(QStringLiteral("certFile")).toString(), name);
        EXPECT_EQ(stored.value(QStringLiteral("port")).toInt(), 11112 + round);
        // Just one file: those of earlier rounds must have gone when their certificates were
        // removed.
        EXPECT_EQ(QDir(trusted).entryList(QDir::Files | QDir::Hidden), QStringList { name });
        const QString answeredName = answers.first.object().value(QStringLiteral("certFile")).toString();
        EXPECT_TRUE(answeredName.isEmpty() || answeredName == name) << qPrintable(answeredName);
        // An empty name means the settings were stored before the certificate was.
        ++(answeredName.isEmpty() ? orders.firstBeforeSecond : orders.secondBeforeFirst);
    }
    orders.print("the regional PACS settings beside its certificate");
    EXPECT_TRUE(orders.bothSeen());
    // The name left by the last round, which the restarted server must still report.
    const QString name = call(QStringLiteral("GET"), settings).object().value(QStringLiteral("certFile")).toString();
    restartServer();
    EXPECT_EQ(call(QStringLiteral("GET"), settings).object().value(QStringLiteral("certFile")).toString(), name);
    EXPECT_EQ(QDir(trusted).entryList(QDir::Files | QDir::Hidden), QStringList { name });
}

// A row of a resource rewritten beside its removal: 404 once it is gone,
// never 500, and never a success for a row that was not there.
TEST_P(AdministrationRacesTest, RowRewrittenWhileItGoesAnswers404)
{
    startServer();
    const QString folder = path(QStringLiteral("device"));
    ASSERT_TRUE(QDir().mkpath(folder));
    struct Case
    {
        const char *name;
        QString collection;
        // Sent both to create the row and to rewrite it. The values do not change, so a 200 says
        // that the row was there, not that something in it became different.
        QByteArray body;
        QString table;
    };
    const QList<Case> cases {
        { "a storage device", QStringLiteral("/v2/storages"),
          QStringLiteral(R"({"storagePath":"%1","enabled":false})").arg(folder).toUtf8(),
          QStringLiteral("DICOM_STORAGE_DEVICES") },
        { "a maintenance window", QStringLiteral("/v2/tasks/schedule"),
          R"({"taskType":1,"dayOfWeek":2,"startTime":"01:00","endTime":"02:00"})", QStringLiteral("TASKS_SCHEDULE") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Orders orders;
        for (int round = 0; round < kRounds + kMoreRounds && (round < kRounds || !orders.bothSeen()); ++round) {
            SCOPED_TRACE(round);
            const Answer created = sendJson(QStringLiteral("POST"), c.collection, c.body);
            ASSERT_EQ(created.status, 201) << qPrintable(created.body);
            // The address of the single row: the collection's path and the id it was created with,
            // for example "/v2/storages/5".
            const QString row = c.collection + QStringLiteral("/%1").arg(created.object().value(QStringLiteral("id")).toInt());
            const QPair<Answer, Answer> answers
                = atOnce({ "PUT", row, c.body, "application/json" }, { "DELETE", row, {}, {} }, round);
            EXPECT_EQ(answers.second.status, 204) << qPrintable(answers.second.body);
            ASSERT_TRUE(answers.first.status == 200 || answers.first.status == 404) << answers.first.status;
            // Nothing else is in the table, so a count above 0 means that a rewrite put back a row
            // already removed.
            EXPECT_EQ(count(c.table), 0);
            ++(answers.first.status == 200 ? orders.firstBeforeSecond : orders.secondBeforeFirst);
        }
        orders.print(c.name);
        EXPECT_TRUE(orders.bothSeen());
        // The listing is asked as well, in case it is not in step with the empty table.
        EXPECT_TRUE(QJsonDocument::fromJson(call(QStringLiteral("GET"), c.collection).body.toUtf8()).array().isEmpty());
    }
}

// A stream of C-STOREs onto a device beside its removal: what was stored
// before went with the device, what came after was refused; no row names
// the removed device and no file stays in its folder, before and after a
// restart. (The two meet step by step in store_device_removal_tests.)
TEST_P(AdministrationRacesTest, StoresBesideTheirDeviceRemovalLeaveNothingOnIt)
{
    startServer();
    // The calling title storescu gives below; the entry has to allow storing for its objects to be
    // taken.
    ASSERT_EQ(sendJson(QStringLiteral("POST"), QStringLiteral("/v2/aetitles"),
                       R"({"title":"STORER","address":"127.0.0.1","port":104,"type":"dicom","allowStore":true})")
                  .status,
              201);
    QStringList files;
    // 40 objects in four groups of ten by n % 4, each with an identifier of its own: for n = 6 the
    // group ends in ".2" and the object in ".2.6".
    for (int n = 1; n <= 40; ++n)
        files.append(writeObject(QStringLiteral("object%1").arg(n), QStringLiteral("1.2.826.0.1.3680043.10.112.1"),
                                 QStringLiteral("1.2.826.0.1.3680043.10.112.1.%1").arg(n % 4),
                                 QStringLiteral("1.2.826.0.1.3680043.10.112.1.%1.%2").arg(n % 4).arg(n)));
    constexpr int kStreams = 3;
    for (int round = 0; round < kStreams; ++round) {
        SCOPED_TRACE(round);
        const QString folder = path(QStringLiteral("device%1").arg(round));
        ASSERT_TRUE(QDir().mkpath(folder));
        const Answer created = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/storages"),
                                        QStringLiteral(R"({"storagePath":"%1","enabled":true})").arg(folder).toUtf8());
        ASSERT_EQ(created.status, 201) << qPrintable(created.body);
        const int device = created.object().value(QStringLiteral("id")).toInt();
        // The tool runs beside the test from here on, so the removal can be sent while it is
        // storing.
        std::unique_ptr<QProcess> storescu = startTool(
            QStringLiteral("storescu"),
            QStringList { QStringLiteral("-aet"), QStringLiteral("STORER"), QStringLiteral("-aec"), QStringLiteral("PACS_TEST"),
                          QStringLiteral("127.0.0.1"), QString::number(storePort) }
                + files);
        // Removed while the stream is under way.
        EXPECT_TRUE(waitUntil([&] { return count(QStringLiteral("DICOM_OBJECTS")) >= 3; }, 30000, 5));
        // At least three objects are stored by now, so the removal has rows and files to take
        // away, while others of the 40 may still arrive.
        const Answer removed = call(QStringLiteral("DELETE"), QStringLiteral("/v2/storages/%1?remove-files=true").arg(device));
        EXPECT_EQ(removed.status, 204) << qPrintable(removed.body);
        // Waited for before counting, so that no store is still to come. The tool's own result is
        // not looked at, since stores after the removal are expected to be refused.
        finishTool(*storescu);
        EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 0);
        // The rows must be gone at once, but the folder gets up to 30 seconds to become empty.
        EXPECT_TRUE(waitUntil([&] { return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty(); },
                              30000, 20))
            << qPrintable(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(QLatin1Char(' ')));
    }
    const auto expectNothingLeft = [&] {
        EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 0);
        EXPECT_EQ(count(QStringLiteral("DICOM_STORAGE_DEVICES")), 0);
        const Answer studies = call(QStringLiteral("GET"), QStringLiteral("/v2/studies"));
        EXPECT_EQ(studies.status, 200);
        // Checked by itself, because a body that is not JSON would also give an empty array below.
        EXPECT_TRUE(QJsonDocument::fromJson(studies.body.toUtf8()).isArray()) << qPrintable(studies.body);
        EXPECT_TRUE(QJsonDocument::fromJson(studies.body.toUtf8()).array().isEmpty()) << qPrintable(studies.body);
    };
    expectNothingLeft();
    restartServer();
    expectNothingLeft();
}

// A start finds uploaded certificates that no entry names (an upload cut off
// before its row named the file): they go, with one line; a file of another
// name is an administrator's and stays.
TEST_P(AdministrationRacesTest, UnnamedUploadedCertificatesGoAtStart)
{
    startWithCertificates();
    ASSERT_FALSE(HasFailure());
    const int id = createEntry(QStringLiteral("NAMED"));
    const Answer uploaded = sendFile(QStringLiteral("PUT"), QStringLiteral("/v2/aetitles/%1/certificate").arg(id),
                                     tls.clientCertificate);
    ASSERT_EQ(uploaded.status, 200) << qPrintable(uploaded.body);
    const QString named = uploaded.object().value(QStringLiteral("certFile")).toString();
    // Stopped before the files are placed, so that they are met by the next start and not by a
    // running server.
    stopServer();

    // A UUID in braces with ".crt", the form of name this test expects the start to recognise as
    // an upload. The ".bak" made from it below has to go too, which makes the 2 files in the log
    // line.
    const QString unnamed = QUuid::createUuid().toString(QUuid::WithBraces) + QStringLiteral(".crt");
    // What must stay: the file an entry names, and two whose names do not have the form of an
    // upload.
    const QStringList kept { named, QStringLiteral("hospital-ca.crt"), QStringLiteral("notes.txt") };
    // All placed files get the same content, notes.txt too, so only the name can decide which of
    // them go. The entry's own file already exists and is skipped, as QFile::copy() does not
    // overwrite and would return false.
    for (const QString &name : kept + QStringList { unnamed, unnamed + QStringLiteral(".bak") }) {
        const QString file = trusted + QLatin1Char('/') + name;
        if (!QFileInfo::exists(file)) {
            ASSERT_TRUE(QFile::copy(tls.caCertificate, file));
        }
    }
    restartServer();
    QStringList left = QDir(trusted).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    QStringList expected = kept;
    expected.sort();
    EXPECT_EQ(left, expected);
    // One line for both files together, not one for each.
    EXPECT_EQ(server.output().count(QStringLiteral("Trusted certificates: removed 2 uploaded file(s)")), 1)
        << qPrintable(server.output());
    EXPECT_TRUE(server.output().contains(unnamed)) << qPrintable(server.output());
}

// Runs each test above once for each database driver that TestDatabase offers.
INSTANTIATE_TEST_SUITE_P(Servers, AdministrationRacesTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
