// /v2/aetitles on the real server: the rows it writes, the refusals that
// write nothing, and the DICOM services seeing each change without a restart.
#include "tests/rest/AdminApiFixture.h"
#include "tests/support/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>

using namespace AdminApi;
using namespace TestSupport;

namespace {

// Grants allowFind but not allowStore, which DicomServicesSeeChangesAtOnce relies on for its
// refused store. It names no certFile and no preferred transfer syntax either.
const QByteArray kStorer = R"({"title":"STORER","address":"127.0.0.1","port":104,"type":"dicom","allowFind":true})";

// Adds entry creation, a direct look at the table and a real move destination to the
// administration fixture. A move needs its steps in order: startDestination, then
// echoUntilAnswered so that storescp is known to listen, then moveStudy.
class AETitlesResourceTest : public AdminApiTest
{
protected:
    int create(const QByteArray &body)
    {
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. A refused entry gives id 0, and the test goes on with that.
        const Answer answer = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/aetitles"), body);
        EXPECT_EQ(answer.status, 201) << qPrintable(answer.body);
        return answer.object().value(QStringLiteral("id")).toInt();
    }

    QString row(int id)
    {
        // Joins the columns with "|" so that one comparison covers the whole row. COALESCE makes a
        // NULL syntax or certificate name an empty field. Counting from zero, the syntax is field
        // 5 and the certificate name field 6. A missing row gives an empty string.
        return column(QStringLiteral("SELECT CONCAT(AE_TITLE, '|', IP, '|', PORT, '|', RIGHTS, '|', TITLE_TYPE, '|', "
                                     "COALESCE(PREFERRED_TRANSFER_SYNTAX, ''), '|', COALESCE(CERT_FILE_NAME, '')) "
                                     "FROM AE_TITLES WHERE ID = %1")
                          .arg(id))
            .value(0);
    }

    // storescp as the move destination "DEST", writing into received/, and
    // its entry.
    struct Destination
    {
        std::unique_ptr<QProcess> storescp;
        QString folder;
        int id = 0;
    };
    Destination startDestination(const QStringList &syntaxOptions = {})
    {
        Destination destination;
        // The same port goes to storescp and into the entry; the server could not reach the
        // destination if they differed.
        const int port = freePort();
        destination.folder = path(QStringLiteral("received"));
        QDir().mkpath(destination.folder);
        // The process may not be listening yet when this returns, so callers wait with
        // echoUntilAnswered before they move anything.
        destination.storescp
            = startTool(QStringLiteral("storescp"),
                        syntaxOptions
                            + QStringList { QStringLiteral("-aet"), QStringLiteral("DEST"), QStringLiteral("-od"),
                                            destination.folder, QString::number(port) });
        destination.id = create(
            QStringLiteral(R"({"title":"DEST","address":"127.0.0.1","port":%1,"type":"dicom"})").arg(port).toUtf8());
        return destination;
    }

    // The administration echo of the entry, tried until it succeeds (storescp
    // listens) or for thirty seconds.
    Answer echoUntilAnswered(int id)
    {
        Answer echo;
        // Each try overwrites the answer, so after a timeout the last failed one is returned. The
        // callers check its success member themselves.
        waitUntil(
            [&] {
                echo = call(QStringLiteral("POST"), QStringLiteral("/v2/aetitles/%1/echo?timeout=5").arg(id));
                return echo.object().value(QStringLiteral("success")).toBool();
            },
            30000, 100);
        return echo;
    }

    // movescu from STORER moving the study to DEST.
    ProcessResult moveStudy(const QString &studyUid)
    {
        // The server looks up "DEST" among its entries, so startDestination must have created that
        // title. Both tests that move also grant STORER allowGet beforehand.
        return runTool(QStringLiteral("movescu"),
                       { QStringLiteral("-S"), QStringLiteral("-aet"), QStringLiteral("STORER"), QStringLiteral("-aec"),
                         QStringLiteral("PACS_TEST"), QStringLiteral("-aem"), QStringLiteral("DEST"),
                         QStringLiteral("-k"), QStringLiteral("0008,0052=STUDY"), QStringLiteral("-k"),
                         QStringLiteral("0020,000d=") + studyUid, QStringLiteral("127.0.0.1"),
                         QString::number(storePort) });
    }

    // Both callers do this before startServer, so the row and its folder exist from the server's
    // first moment.
    void addStorageDevice()
    {
        QDir().mkpath(path(QStringLiteral("storage")));
        column(QStringLiteral(
                   "INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) VALUES ('%1', 1, 1000)")
                   .arg(path(QStringLiteral("storage"))));
    }
};

// Follows one entry through creation, listing, update and deletion, and compares the table itself
// as well as the answers.
TEST_P(AETitlesResourceTest, RoundTripWritesTheRow)
{
    startServer();
    const Answer created = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/aetitles"),
                                    R"({"title":"MODALITY_1","address":"10.1.2.3","port":4242,"type":"DICOM",
                                        "preferredTransferSyntax":"JPEG Baseline","allowStore":true,"allowMwl":true,
                                        "certFile":"ignored.crt","description":"CT room"})");
    ASSERT_EQ(created.status, 201) << qPrintable(created.body);
    const int id = created.object().value(QStringLiteral("id")).toInt();
    EXPECT_EQ(created.header(QStringLiteral("location")), QStringLiteral("/v2/aetitles/%1").arg(id));
    EXPECT_EQ(created.object().value(QStringLiteral("type")).toString(), QStringLiteral("dicom"));
    // The rights flags are kept as one number: allowStore with allowMwl gives 12. The syntax name
    // is stored as its UID. Nothing follows the last "|", so the certFile sent with a new entry
    // was not kept.
    EXPECT_EQ(row(id), QStringLiteral("MODALITY_1|10.1.2.3|4242|12|1|1.2.840.10008.1.2.4.50|"));

    const Answer list = call(QStringLiteral("GET"), QStringLiteral("/v2/aetitles?type=dicom"));
    EXPECT_EQ(list.status, 200);
    // The number after the slash is the total, here the single entry.
    EXPECT_EQ(list.header(QStringLiteral("content-range")), QStringLiteral("items */1"));
    // The query parameter is case-sensitive, although the body above was accepted with "DICOM" and
    // answered with "dicom".
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/aetitles?type=DICOM")).status, 400);
    const Answer syntaxes = call(QStringLiteral("GET"), QStringLiteral("/v2/aetitles/transfer-syntaxes"));
    // "As it is" is the offered name that stands for no preference.
    EXPECT_TRUE(syntaxes.body.contains(QLatin1String("\"As it is\""))) << qPrintable(syntaxes.body);

    // Now the syntax is given by UID, and the answer must still show its name.
    const Answer updated = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/aetitles/%1").arg(id),
                                    QStringLiteral(R"({"id":%1,"title":"MODALITY_2","address":"host-2","port":11112,
                                        "type":"dicom","preferredTransferSyntax":"1.2.840.10008.1.2.4.50","allowFind":true})")
                                        .arg(id)
                                        .toUtf8());
    ASSERT_EQ(updated.status, 200) << qPrintable(updated.body);
    EXPECT_EQ(updated.object().value(QStringLiteral("preferredTransferSyntax")).toString(),
              QStringLiteral("JPEG Baseline"));
    // An update replaces the rights rather than adding to them: allowStore and allowMwl are absent
    // from the body, so 12 becomes 1, which is allowFind alone.
    EXPECT_EQ(row(id), QStringLiteral("MODALITY_2|host-2|11112|1|1|1.2.840.10008.1.2.4.50|"));
    EXPECT_EQ(
        call(QStringLiteral("GET"), QStringLiteral("/v2/aetitles/%1").arg(id)).object().value(QStringLiteral("title")),
        QStringLiteral("MODALITY_2"));

    // Deletion is checked three ways: the status, the empty table and a 404 for the old id.
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/aetitles/%1").arg(id)).status, 204);
    EXPECT_EQ(count(QStringLiteral("AE_TITLES")), 0);
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/aetitles/%1").arg(id)).status, 404);
}

// Sends each bad body both as an update of an existing entry and, with one exception, as a new
// entry. The table is compared at the end, once all refusals have been made.
TEST_P(AETitlesResourceTest, RefusedBodiesChangeNothing)
{
    startServer();
    const int id = create(kStorer);
    const QString before = row(id);
    struct Case
    {
        const char *body;
        const char *message; // part of the 400 text
    };
    // Each body has one thing wrong, so the expected text points at that rule. The first title has
    // 17 characters, one more than allowed, and ports 0 and 70000 lie on either side of 1 to
    // 65535. The doubled backslash is a JSON escape for a single one.
    const Case cases[] = {
        { R"({"title":"SEVENTEEN_CHARS_X","address":"127.0.0.1","port":104,"type":"dicom"})",
          "title must have 1 to 16" },
        { R"({"title":"BACK\\SLASH","address":"127.0.0.1","port":104,"type":"dicom"})", "backslash" },
        { R"({"title":"   ","address":"127.0.0.1","port":104,"type":"dicom"})", "only blanks" },
        { R"({"title":"PEER","address":"127.0.0.1","port":0,"type":"dicom"})",
          "port must be a number from 1 to 65535" },
        { R"({"title":"PEER","address":"127.0.0.1","port":70000,"type":"dicom"})",
          "port must be a number from 1 to 65535" },
        { R"({"title":"PEER","address":"","port":104,"type":"dicom"})", "address must not be empty" },
        { R"({"title":"PEER","address":"a b","port":104,"type":"dicom"})", "address must not contain blanks" },
        { R"({"title":"PEER","address":"127.0.0.1","port":104,"type":5})", "type must be a string" },
        { R"({"title":"PEER","address":"127.0.0.1","port":104,"type":"other"})", "type must be" },
        { R"({"title":"PEER","address":"127.0.0.1","port":"104","type":"dicom"})", "port must be an integer" },
        { R"({"title":"PEER","address":"127.0.0.1","port":104,"type":"dicom","allowStore":"yes"})",
          "allowStore must be" },
        { R"({"title":"PEER","address":"127.0.0.1","port":104})", "request json has no type" },
        { R"({"title":"PEER","address":"127.0.0.1","port":104,"type":"dicom","certFile":"../x.crt"})", "certFile" },
        { R"({"id":999,"title":"PEER","address":"127.0.0.1","port":104,"type":"dicom"})", "differs" },
        // A preferred transfer syntax is one of the offered ones, by UID or
        // exact name: a misspelt name, a syntax not offered and another
        // text are refused rather than kept as no preference.
        { R"({"title":"PEER","address":"127.0.0.1","port":104,"type":"dicom","preferredTransferSyntax":"JPEG 2000"})",
          "preferredTransferSyntax must be" },
        { R"({"title":"PEER","address":"127.0.0.1","port":104,"type":"dicom","preferredTransferSyntax":"little endian implicit"})",
          "preferredTransferSyntax must be" },
        { R"({"title":"PEER","address":"127.0.0.1","port":104,"type":"dicom","preferredTransferSyntax":"1.2.840.10008.1.2.4.57"})",
          "preferredTransferSyntax must be" },
        { R"({"title":"PEER","address":"127.0.0.1","port":104,"type":"dicom","preferredTransferSyntax":"1.2.3"})",
          "preferredTransferSyntax must be" },
    };
    for (const Case &c : cases) {
        // Names the body in a failure message, as all the cases share the same assertions.
        SCOPED_TRACE(c.body);
        const Answer answer = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/aetitles/%1").arg(id), c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_TRUE(answer.body.contains(QLatin1String(c.message))) << qPrintable(answer.body);
        // Searched with its quotes, which matches the body with id 999 alone. That body is refused
        // only because the id differs from the one in the path; as a new entry it would be
        // accepted and upset the count below.
        if (QByteArray(c.body).contains("\"id\""))
            continue; // a new entry takes no id from its body
        EXPECT_EQ(sendJson(QStringLiteral("POST"), QStringLiteral("/v2/aetitles"), c.body).status, 400);
    }
    // The body is the one accepted at the start of the test, so the 415 comes from the content
    // type and not from the content.
    const Answer wrongType = call(QStringLiteral("POST"), QStringLiteral("/v2/aetitles"),
                                  { QStringLiteral("-H"), QStringLiteral("Content-Type: text/plain"),
                                    QStringLiteral("--data-binary"), QString::fromUtf8(kStorer) });
    EXPECT_EQ(wrongType.status, 415);
    // One row shows that no POST added an entry; the unchanged row shows that no PUT wrote part of
    // its body.
    EXPECT_EQ(count(QStringLiteral("AE_TITLES")), 1);
    EXPECT_EQ(row(id), before);
}

// Each case is tried on an existing entry and on a new one, since both paths must turn the given
// text into the same stored UID.
TEST_P(AETitlesResourceTest, PreferredTransferSyntaxIsTakenByUidOrNameOrAsNone)
{
    startServer();
    const int id = create(kStorer);
    struct Case
    {
        const char *member; // the JSON member, or nothing
        const char *stored;
        const char *shown;
    };
    // The order matters for the update: "As it is" follows a JPEG 2000 preference, so it has to
    // clear a stored UID and not merely leave an empty field empty.
    const Case cases[] = {
        { R"("preferredTransferSyntax":"Little Endian Implicit",)", "1.2.840.10008.1.2", "Little Endian Implicit" },
        { R"("preferredTransferSyntax":"1.2.840.10008.1.2.4.90",)", "1.2.840.10008.1.2.4.90",
          "JPEG 2000 (Lossless only)" },
        { R"("preferredTransferSyntax":"As it is",)", "", "As it is" },
        { R"("preferredTransferSyntax":"",)", "", "As it is" },
        { "", "", "As it is" },
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.member);
        // The member brings its own trailing comma, so the body stays valid JSON when the case has
        // no member at all.
        const QByteArray body
            = QByteArray(R"({"title":"STORER","address":"127.0.0.1","port":104,)") + test.member + R"("type":"dicom"})";
        const Answer updated = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/aetitles/%1").arg(id), body);
        ASSERT_EQ(updated.status, 200) << qPrintable(updated.body);
        EXPECT_EQ(updated.object().value(QStringLiteral("preferredTransferSyntax")).toString(),
                  QLatin1String(test.shown));
        // Picks the syntax out of the joined row: in
        // "MODALITY_2|host-2|11112|1|1|1.2.840.10008.1.2.4.50|" field 5 is the UID.
        EXPECT_EQ(row(id).section(QLatin1Char('|'), 5, 5), QLatin1String(test.stored));

        const QByteArray created = QByteArray(R"({"title":"CREATED","address":"127.0.0.1","port":104,)") + test.member
            + R"("type":"dicom"})";
        const int newId = create(created);
        EXPECT_EQ(row(newId).section(QLatin1Char('|'), 5, 5), QLatin1String(test.stored));
        // Frees the title "CREATED" for the next case; titles are unique within a type, so the
        // next POST would otherwise get a 409.
        EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/aetitles/%1").arg(newId)).status, 204);
    }
}

// A destination that takes Implicit VR Little Endian alone (storescp +xi)
// answers the administration echo and receives a move.
TEST_P(AETitlesResourceTest, ImplicitVrOnlyDestinationAnswersTheEchoAndReceivesAMove)
{
    addStorageDevice();
    startServer();
    create(R"({"title":"STORER","address":"127.0.0.1","port":104,"type":"dicom","allowStore":true,"allowGet":true})");
    const QString object = writeObject(QStringLiteral("ct1"), QStringLiteral("1.2.826.0.1.3680043.2.1125.9.2"),
                                       QStringLiteral("1.2.826.0.1.3680043.2.1125.9.2.1"),
                                       QStringLiteral("1.2.826.0.1.3680043.2.1125.9.2.1.1"));
    // The object must be stored before the move is tried, otherwise the move would have nothing to
    // send. The count decides, and the tool's output is only shown on failure.
    const ProcessResult stored = store(QStringLiteral("STORER"), object);
    ASSERT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 1) << qPrintable(stored.output);

    Destination destination = startDestination({ QStringLiteral("+xi") });
    // Besides waiting for storescp, this checks that the server's echo offers a syntax such a
    // destination accepts.
    const Answer echo = echoUntilAnswered(destination.id);
    EXPECT_EQ(echo.status, 200);
    EXPECT_TRUE(echo.object().value(QStringLiteral("success")).toBool()) << qPrintable(echo.body);

    const ProcessResult moved = moveStudy(QStringLiteral("1.2.826.0.1.3680043.2.1125.9.2"));
    EXPECT_TRUE(moved.succeeded()) << qPrintable(moved.output);
    const QStringList files = QDir(destination.folder).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1) << qPrintable(moved.output);
    // Reads the transfer syntax from the received file's meta header. The -Un option keeps UIDs as
    // numbers instead of names. The closing bracket in the expected text matters: without it,
    // 1.2.840.10008.1.2.1, Explicit VR Little Endian, would match too.
    const ProcessResult dumped = runTool(QStringLiteral("dcmdump"),
                                         { QStringLiteral("-Un"), QStringLiteral("+P"), QStringLiteral("0002,0010"),
                                           destination.folder + QStringLiteral("/") + files.first() });
    EXPECT_TRUE(dumped.output.contains(QStringLiteral("[1.2.840.10008.1.2]"))) << qPrintable(dumped.output);
    destination.storescp->kill();
    destination.storescp->waitForFinished();
}

// The server runs through the whole test without a restart, so each change made through the API
// has to reach the DICOM services by itself.
TEST_P(AETitlesResourceTest, DicomServicesSeeChangesAtOnce)
{
    addStorageDevice();
    startServer();
    const int storer = create(kStorer);
    const QString object = writeObject(QStringLiteral("ct1"), QStringLiteral("1.2.826.0.1.3680043.2.1125.9.1"),
                                       QStringLiteral("1.2.826.0.1.3680043.2.1125.9.1.1"),
                                       QStringLiteral("1.2.826.0.1.3680043.2.1125.9.1.1.1"));
    // The entry lacks allowStore, so nothing may be stored. The tool's result is not looked at;
    // the empty table is the check.
    store(QStringLiteral("STORER"), object);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 0);

    ASSERT_EQ(
        sendJson(
            QStringLiteral("PUT"), QStringLiteral("/v2/aetitles/%1").arg(storer),
            R"({"title":"STORER","address":"127.0.0.1","port":104,"type":"dicom","allowStore":true,"allowGet":true})")
            .status,
        200);
    // The same object from the same title as before; only the entry's rights have changed in
    // between.
    const ProcessResult stored = store(QStringLiteral("STORER"), object);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 1) << qPrintable(stored.output);

    // A move destination added through the API receives the object.
    Destination destination = startDestination();
    const Answer echo = echoUntilAnswered(destination.id);
    EXPECT_EQ(echo.status, 200);
    EXPECT_TRUE(echo.object().value(QStringLiteral("success")).toBool()) << qPrintable(echo.body);
    EXPECT_EQ(echo.object().value(QStringLiteral("message")).toString(), QStringLiteral("Success"));

    // The file that arrives in the folder is the proof, not the tool's exit code.
    const ProcessResult moved = moveStudy(QStringLiteral("1.2.826.0.1.3680043.2.1125.9.1"));
    EXPECT_EQ(QDir(destination.folder).entryList(QDir::Files).size(), 1) << qPrintable(moved.output);
    // Waiting for the process to end makes sure its port is closed before the next echo, which is
    // expected to fail.
    destination.storescp->kill();
    destination.storescp->waitForFinished();

    const Answer closed
        = call(QStringLiteral("POST"), QStringLiteral("/v2/aetitles/%1/echo?timeout=0").arg(destination.id));
    // An unreachable peer is not an error of the request: the status stays 200 and the body says
    // that the echo failed. Leaving out the timeout, as in the last call, is an error and gives
    // 400.
    EXPECT_EQ(closed.status, 200);
    EXPECT_FALSE(closed.object().value(QStringLiteral("success")).toBool());
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/v2/aetitles/%1/echo").arg(destination.id)).status, 400);
}

// Follows one certificate file through upload, refused replacements, download and use by two
// entries. The file must stay as long as an entry names it and go with the last one.
TEST_P(AETitlesResourceTest, CertificatesAreCheckedAndShared)
{
    const TlsFiles tls = makeCertificates(path(QStringLiteral("tls")));
    ASSERT_TRUE(tls.error.isEmpty()) << qPrintable(tls.error);
    const QString trusted = path(QStringLiteral("trusted"));
    // The doubled backslash is a single one in the configuration file, where it separates the
    // parts of the key.
    startServer(QStringLiteral("\n[dicom]\ntls\\trusted_certs_path=%1\n").arg(trusted));
    const int first = create(kStorer);
    const Answer uploaded = sendFile(QStringLiteral("PUT"), QStringLiteral("/v2/aetitles/%1/certificate").arg(first),
                                     tls.clientCertificate);
    ASSERT_EQ(uploaded.status, 200) << qPrintable(uploaded.body);
    const QString name = uploaded.object().value(QStringLiteral("certFile")).toString();
    // The server picks the file name itself: 36 characters of hexadecimal digits and hyphens in
    // braces, then ".crt". The name of the uploaded file plays no part.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\{[0-9a-f-]{36}\\}\\.crt$")).match(name).hasMatch())
        << qPrintable(name);
    QFile stored(trusted + QLatin1Char('/') + name);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    QFile original(tls.clientCertificate);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray certificate = original.readAll();
    EXPECT_EQ(stored.readAll(), certificate);
    // Closed here because the loop below opens the same QFile again, and opening one that is
    // already open fails.
    stored.close();
    // A new certificate is stored at once but calls for a restart, which the status has to
    // announce. UploadedCertificateIsTrustedAfterARestart covers the effect.
    EXPECT_TRUE(call(QStringLiteral("GET"), QStringLiteral("/v2/system/status"))
                    .body.contains(QLatin1String("\"needRestart\": true")));

    // Garbage, or a key, is refused and the file stays.
    for (const QString &bad : { tls.clientKey, configPath }) {
        // The list holds a private key and the server's configuration file, neither of which is a
        // certificate. Reopening the stored file in each round reads its current content from the
        // start.
        EXPECT_EQ(sendFile(QStringLiteral("PUT"), QStringLiteral("/v2/aetitles/%1/certificate").arg(first), bad).status,
                  400);
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
        EXPECT_EQ(stored.readAll(), certificate);
        stored.close();
    }

    const Answer download = call(QStringLiteral("GET"), QStringLiteral("/v2/aetitles/%1/certificate").arg(first),
                                 { QStringLiteral("-H"), QStringLiteral("Accept: application/octet-stream") });
    EXPECT_EQ(download.status, 200);
    // The download name is made from the entry's title and port, STORER and 104, and not from the
    // stored name.
    EXPECT_EQ(download.header(QStringLiteral("content-disposition")),
              QStringLiteral("attachment; filename=\"STORER_104.crt\""));
    EXPECT_EQ(download.body.toUtf8(), certificate);
    // The certificate cannot be served as an image, so this Accept header is refused with 406.
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/aetitles/%1/certificate").arg(first),
                   { QStringLiteral("-H"), QStringLiteral("Accept: image/png") })
                  .status,
              406);

    // A second entry naming the same file; a PUT without certFile keeps the name.
    const int second = create(R"({"title":"OTHER","address":"127.0.0.2","port":104,"type":"dicom"})");
    // Unlike a new entry, an update may name a certificate file that is already there. This makes
    // two entries share one file for the deletions below.
    ASSERT_EQ(
        sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/aetitles/%1").arg(second),
                 QStringLiteral(R"({"title":"OTHER","address":"127.0.0.2","port":104,"type":"dicom","certFile":"%1"})")
                     .arg(name)
                     .toUtf8())
            .status,
        200);
    // The body has no certFile, yet the name stays, whereas rights left out of an update are
    // dropped. A client that does not know about the certificate thus cannot detach it by
    // accident.
    EXPECT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/aetitles/%1").arg(first), kStorer)
                  .object()
                  .value(QStringLiteral("certFile"))
                  .toString(),
              name);
    // Detaches the certificate from the first entry, which itself remains; hence 200 and not the
    // 204 of a deleted entry.
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/aetitles/%1/certificate").arg(first)).status, 200);
    EXPECT_TRUE(QFileInfo::exists(stored.fileName())); // still named by the second entry
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/aetitles/%1").arg(second)).status, 204);
    // The second entry was the last to name the file, so deleting that entry also deletes the
    // file.
    EXPECT_FALSE(QFileInfo::exists(stored.fileName()));
    // One row is left, the first entry, and its certificate name is empty.
    EXPECT_EQ(column(QStringLiteral("SELECT COALESCE(CERT_FILE_NAME, '') FROM AE_TITLES")), QStringList { QString() });
}

// Uniqueness covers the pair of title and type, and must hold for new entries as well as for
// renamed ones.
TEST_P(AETitlesResourceTest, TitleIsUniquePerType)
{
    startServer();
    const int storer = create(kStorer);
    const int other = create(R"({"title":"OTHER","address":"127.0.0.2","port":104,"type":"dicom"})");
    // The same title as a DICOMweb client is another type: allowed.
    const int webClient = create(R"({"title":"STORER","address":"127.0.0.3","type":"wado"})");
    // Id, title and address together reveal an added row as well as a changed one when compared
    // after the refusals.
    const QStringList before = column(QStringLiteral("SELECT CONCAT(ID, AE_TITLE, IP) FROM AE_TITLES ORDER BY ID"));
    ASSERT_EQ(before.size(), 3);

    struct Case
    {
        const char *method;
        QString path;
        QByteArray body;
    };
    // In order: another address and port do not excuse a used title; blanks around the title and
    // the case of the type are ignored in the comparison; an update may not take another entry's
    // title; and the rule holds for "wado" entries too.
    const QList<Case> refused {
        { "POST", QStringLiteral("/v2/aetitles"),
          R"({"title":"STORER","address":"10.0.0.9","port":11112,"type":"dicom"})" },
        { "POST", QStringLiteral("/v2/aetitles"),
          R"({"title":" STORER ","address":"10.0.0.9","port":104,"type":"DICOM"})" },
        { "PUT", QStringLiteral("/v2/aetitles/%1").arg(other),
          R"({"title":"STORER","address":"127.0.0.2","port":104,"type":"dicom"})" },
        { "POST", QStringLiteral("/v2/aetitles"), R"({"title":"STORER","address":"10.0.0.9","type":"wado"})" },
    };
    for (const Case &refusal : refused) {
        SCOPED_TRACE(refusal.body.constData());
        const Answer answer = sendJson(QString::fromLatin1(refusal.method), refusal.path, refusal.body);
        // A conflict with an existing entry is 409, apart from the 400 given for a malformed body.
        EXPECT_EQ(answer.status, 409);
        EXPECT_TRUE(answer.body.contains(QStringLiteral("already used"))) << qPrintable(answer.body);
    }
    EXPECT_EQ(column(QStringLiteral("SELECT CONCAT(ID, AE_TITLE, IP) FROM AE_TITLES ORDER BY ID")), before);

    // An entry keeps its own title, and a title set free can be taken.
    EXPECT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/aetitles/%1").arg(storer),
                       R"({"title":"STORER","address":"127.0.0.9","port":104,"type":"dicom"})")
                  .status,
              200);
    // Frees the title for "wado" alone, as the DICOM entry STORER still exists. The create below
    // then expects 201 for the same title and type that were refused above.
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/aetitles/%1").arg(webClient)).status, 204);
    create(R"({"title":"STORER","address":"10.0.0.9","type":"wado"})");
}

// The certificate lives in a file and its name in the table. When the table write fails after the
// upload, both have to end up as they were before.
TEST_P(AETitlesResourceTest, FailedRowUpdatePutsThePreviousCertificateBack)
{
    const TlsFiles tls = makeCertificates(path(QStringLiteral("tls")));
    ASSERT_TRUE(tls.error.isEmpty()) << qPrintable(tls.error);
    const QString trusted = path(QStringLiteral("trusted"));
    startServer(QStringLiteral("\n[dicom]\ntls\\trusted_certs_path=%1\n").arg(trusted));
    // Two entries for two situations: one has a certificate that must be restored, the other has
    // none, so its new file must simply disappear.
    const int withFile = create(kStorer);
    const int withoutFile = create(R"({"title":"OTHER","address":"127.0.0.2","port":104,"type":"dicom"})");
    const QString certificateOf = QStringLiteral("/v2/aetitles/%1/certificate");
    const Answer first = sendFile(QStringLiteral("PUT"), certificateOf.arg(withFile), tls.clientCertificate);
    ASSERT_EQ(first.status, 200) << qPrintable(first.body);
    const QString name = first.object().value(QStringLiteral("certFile")).toString();
    // Gives empty bytes for a file that cannot be opened, so a missing certificate shows up as a
    // difference from the expected content.
    const auto bytesOf = [](const QString &file) {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    };
    const QByteArray previous = bytesOf(tls.clientCertificate);
    ASSERT_EQ(bytesOf(trusted + QLatin1Char('/') + name), previous);

    // Every write of the row fails while its column has another name.
    column(QStringLiteral("ALTER TABLE AE_TITLES RENAME COLUMN CERT_FILE_NAME TO CERT_FILE_NAME_MOVED"));
    // Uploads a different certificate from the first one. With the same bytes, a replacement that
    // was never undone would go unnoticed.
    EXPECT_EQ(sendFile(QStringLiteral("PUT"), certificateOf.arg(withFile), tls.caCertificate).status, 500);
    EXPECT_EQ(sendFile(QStringLiteral("PUT"), certificateOf.arg(withoutFile), tls.caCertificate).status, 500);
    // The column needs its old name again before the checks below, which read it directly and
    // through the server.
    column(QStringLiteral("ALTER TABLE AE_TITLES RENAME COLUMN CERT_FILE_NAME_MOVED TO CERT_FILE_NAME"));

    // The previous certificate is back under its name; nothing else is left.
    EXPECT_EQ(bytesOf(trusted + QLatin1Char('/') + name), previous);
    // Hidden files are listed too, so a leftover temporary file or backup would be found whatever
    // its name.
    EXPECT_EQ(QDir(trusted).entryList(QDir::Files | QDir::Hidden), QStringList { name });
    // The entry with the certificate was created first and so comes first by id. The outer
    // parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(column(QStringLiteral("SELECT COALESCE(CERT_FILE_NAME, '') FROM AE_TITLES ORDER BY ID")),
              (QStringList { name, QString() }));
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/aetitles/%1").arg(withFile))
                  .object()
                  .value(QStringLiteral("certFile"))
                  .toString(),
              name);

    // A successful replacement leaves no ".bak" copy behind.
    ASSERT_EQ(sendFile(QStringLiteral("PUT"), certificateOf.arg(withFile), tls.caCertificate).status, 200);
    // The replacement keeps the file name, so the row needs no new one; only the content changes
    // to the second certificate.
    EXPECT_EQ(bytesOf(trusted + QLatin1Char('/') + name), bytesOf(tls.caCertificate));
    EXPECT_EQ(QDir(trusted).entryList(QDir::Files | QDir::Hidden), QStringList { name });
}

// Uses a real TLS connection to show what an upload is for: the same echo fails before it and
// succeeds after the upload and a restart.
TEST_P(AETitlesResourceTest, UploadedCertificateIsTrustedAfterARestart)
{
    const TlsFiles tls = makeCertificates(path(QStringLiteral("tls")));
    ASSERT_TRUE(tls.error.isEmpty()) << qPrintable(tls.error);
    const QString trusted = path(QStringLiteral("trusted"));
    // The folder exists but is empty when the server starts, so at first there is no certificate
    // by which the peer could be accepted.
    ASSERT_TRUE(QDir().mkpath(trusted));
    // All three paths are filled in by a single arg call, so a "%2" that happened to occur in one
    // path would not be replaced by the next.
    startServer(QStringLiteral("\n[dicom]\nstore_service\\secure\\enabled=true\ntls\\scp_private_key=%1\n"
                               "tls\\scp_public_cert=%2\ntls\\trusted_certs_path=%3\n")
                    .arg(tls.serverKey, tls.serverCertificate, trusted));
    const int peer = create(R"({"title":"TLS_PEER","address":"127.0.0.1","port":104,"type":"dicom"})");
    // Both sides check each other: the client presents its key and certificate, and +cf gives it
    // the issuing certificate with which it verifies the server.
    const QStringList echo { QStringLiteral("+tls"),
                             tls.clientKey,
                             tls.clientCertificate,
                             QStringLiteral("+cf"),
                             tls.caCertificate,
                             QStringLiteral("-aet"),
                             QStringLiteral("TLS_PEER"),
                             QStringLiteral("-aec"),
                             QStringLiteral("PACS_TEST"),
                             QStringLiteral("127.0.0.1"),
                             QString::number(secureStorePort) };
    const auto echoes = [&]() {
        ProcessResult result;
        // Tried again while the server is slow to start, not once its trust refused the peer.
        waitUntil(
            [&] {
                // Any mention of "certificate" in the output, in upper or lower case, counts as a
                // final refusal and ends the wait. Other failures, such as a refused connection,
                // are tried again for up to thirty seconds.
                result = runTool(QStringLiteral("echoscu"), echo);
                return result.succeeded() || result.output.contains(QLatin1String("certificate"), Qt::CaseInsensitive);
            },
            30000, 100);
        return result.succeeded();
    };
    // Must come before the upload; without it, the success at the end would not show that the
    // uploaded certificate made the difference.
    EXPECT_FALSE(echoes());
    // The peer's issuing certificate, uploaded for its entry.
    ASSERT_EQ(
        sendFile(QStringLiteral("PUT"), QStringLiteral("/v2/aetitles/%1/certificate").arg(peer), tls.caCertificate)
            .status,
        200);
    // Uploading alone is not enough, as the server reports that it needs a restart. The echo after
    // it uses exactly the same arguments as the first.
    restartServer();
    EXPECT_TRUE(echoes()) << qPrintable(server.output());
}

// Runs each test of the suite once for every database driver listed, with the driver as the test's
// parameter.
INSTANTIATE_TEST_SUITE_P(Servers, AETitlesResourceTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
