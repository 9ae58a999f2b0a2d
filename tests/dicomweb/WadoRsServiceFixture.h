/*
 * Each test gets its own temporary folder, database and running server, built by SetUp and torn
 * down afterwards. The order matters: the server's configuration is made from the database's
 * section, and the ports that the requests use are read from that configuration. Tests put objects
 * in with store() and fetch answers with curl() or retrieve(). They then judge those answers
 * through partsOf(), which hands the body to a Python script, or namedParts(), which scans the raw
 * bytes. logText() and storedFileOf() look behind the answers, at the server's messages and
 * storage folder.
 */
#pragma once

// The DICOMweb service of the real binary on a TestDatabase: objects stored
// with storescu, answers fetched with curl. Other loopback addresses play other
// clients: 127.0.0.2 unknown, 127.0.0.3 a find-only client, 127.0.0.4 a trusted proxy.
// Browsers may name the server pacs.example.org besides its own names.

#include "tests/support/CurlAnswer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

namespace WadoRsTesting {

using namespace TestSupport;

const char *const kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";
// Names no transfer syntax; tests that want one append "; transfer-syntax=..." to this value.
const char *const kDicomAccept = "multipart/related; type=\"application/dicom\"";

inline QString sample(const QString &name)
{
    return QStringLiteral("%1/%2").arg(QLatin1String(kSamples), name);
}

// Gives a null string both when the file cannot be loaded and when the element is missing, so
// callers cannot tell the two apart.
inline QString uidOf(const QString &path, const DcmTagKey &tag)
{
    DcmFileFormat file;
    OFString value;
    if (file.loadFile(path.toLocal8Bit().constData()).bad())
        return QString();
    // Group 0002, such as the Transfer Syntax UID (0002,0010), lives in the file meta header; the
    // data set does not hold it.
    DcmItem *item = tag.getGroup() == 0x0002 ? static_cast<DcmItem *>(file.getMetaInfo()) : file.getDataset();
    if (item->findAndGetOFString(tag, value).bad())
        return QString();
    return QString::fromLatin1(value.c_str());
}

struct Answer : TestSupport::CurlAnswer
{
    QString boundary() const
    {
        // "multipart/related; type=application/dicom; boundary=ab12" gives "ab12"; without a match
        // the result is empty.
        return QRegularExpression(QStringLiteral("boundary=([A-Za-z0-9]+)")).match(header("content-type")).captured(1);
    }
};

// The parameter is a database driver name, so every test runs once per driver.
class WadoRsServiceTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        storage = dir.filePath("storage");
        ASSERT_TRUE(database->addStorageDevice(storage, 1000000));
        addAeTitle("STORESCU", "127.0.0.1", 4, 1);
        addAeTitle("VIEWER", "127.0.0.1", 7, 2);
        addAeTitle("FINDER", "127.0.0.3", 1, 2);
        startServer();
    }

    void TearDown() override
    {
        // TearDown also runs when SetUp failed before the server was started.
        if (server.isRunning())
            server.terminate(30000);
    }

    void addAeTitle(const QString &title, const QString &ip, int rights, int type)
    {
        // A failed ASSERT leaves only this function and SetUp goes on, but the recorded fatal
        // failure still keeps the test body from running.
        ASSERT_TRUE(database->addAeTitle(title, rights, type, ip));
    }

    void startServer()
    {
        QString ini = serverConfiguration(dir.path(), database->configurationSection());
        // The new keys must directly follow the section header to belong to it. If the header text
        // does not match exactly, replace() changes nothing and reports nothing.
        ini.replace(QStringLiteral("[http_server]\n"),
                    QStringLiteral("[http_server]\ntrusted_proxies=127.0.0.4\nhost_names=pacs.example.org\n"));
        wadoPort = configuredNumber(ini, "study_web_service\\port");
        httpPort = configuredNumber(ini, "http_server/port");
        storePort = configuredNumber(ini, "store_service\\unsecure\\port");
        ASSERT_TRUE(server.startWithConfiguration(dir.path(), ini)) << qPrintable(server.output());
        // Without this wait a test's first storescu or curl could meet a port that is not open
        // yet.
        ASSERT_TRUE(waitUntilListening(wadoPort) && waitUntilListening(storePort)) << qPrintable(server.output());
    }

    // One association per file, each proposing the file's own transfer syntax.
    // Another peer may be named (port 0: this server).
    bool store(const QStringList &files, const QString &calledTitle = QStringLiteral("PACS_TEST"), int port = 0)
    {
        static const QMap<QString, QString> proposals { { "1.2.840.10008.1.2.4.50", "-xy" },
                                                        { "1.2.840.10008.1.2.4.51", "-xx" },
                                                        { "1.2.840.10008.1.2.4.70", "-xs" },
                                                        { "1.2.840.10008.1.2.4.80", "-xt" },
                                                        { "1.2.840.10008.1.2.4.90", "-xv" },
                                                        { "1.2.840.10008.1.2.4.91", "-xw" },
                                                        { "1.2.840.10008.1.2.5", "-xr" } };
        for (const QString &file : files) {
            QStringList arguments { "-aet", "STORESCU", "-aec", calledTitle, "127.0.0.1",
                                    QString::number(port ? port : storePort), file };
            // JPEG2000.dcm has syntax 1.2.840.10008.1.2.4.91 and so gets "-xw". A syntax outside
            // the table adds no option, which leaves storescu to its default uncompressed
            // proposals.
            const QString proposal = proposals.value(uidOf(file, DCM_TransferSyntaxUID));
            if (!proposal.isEmpty())
                arguments.prepend(proposal);
            const ProcessResult result = runTool("storescu", arguments);
            // EXPECT, because ASSERT cannot be used in a function that returns a value. The first
            // failure ends the loop, and files sent before it stay stored.
            EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
            if (!result.succeeded())
                return false;
        }
        return true;
    }

    // The address in "from" becomes the connection's source, by which the server tells clients
    // apart. Calls share body.bin and must not overlap; parallel downloads are started with
    // startTool instead.
    Answer curl(const QString &path, const QStringList &extra = {}, const QString &from = "127.0.0.1",
                const QString &method = "GET", int port = 0)
    {
        // curl -I: a HEAD whose answer curl reads as one without a body.
        const QStringList arguments = method == QLatin1String("HEAD")
            ? QStringList { "--interface", from, "-I" }
            : QStringList { "--interface", from, "-X", method };
        // The path is filled in last, so percent escapes in it, such as "%25", are not taken for
        // place markers.
        return TestSupport::runCurl<Answer>(
            arguments + extra
                + QStringList { QStringLiteral("http://127.0.0.1:%1%2").arg(port ? port : wadoPort).arg(path) },
            dir.filePath("body.bin"));
    }

    Answer retrieve(const QString &path, const QString &accept = QLatin1String(kDicomAccept))
    {
        return curl(path, { "-H", "Accept: " + accept });
    }

    // One JSON object per part (see multipart_parts.py).
    QList<QJsonObject> partsOf(const Answer &answer, const QStringList &references, bool raw = false)
    {
        QList<QJsonObject> parts;
        const QString bodyPath = dir.filePath("parts.bin");
        QFile body(bodyPath);
        EXPECT_TRUE(body.open(QIODevice::WriteOnly | QIODevice::Truncate));
        body.write(answer.body);
        // Closing flushes the buffered bytes; the script would otherwise read a short file.
        body.close();
        QStringList arguments { sourceDir() + "/tests/dicomweb/multipart_parts.py", bodyPath, answer.boundary(),
                                "--stored=" + storage };
        // Tests that check "samePixels" ask for this mode.
        if (raw)
            arguments << "--raw";
        const ProcessResult result = runTool("/usr/bin/python3", arguments + references);
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        for (const QString &line : result.output.split('\n', Qt::SkipEmptyParts)) {
            // Other output lines are skipped, so the script has to print each object on a single
            // line.
            if (line.startsWith('{'))
                parts.append(QJsonDocument::fromJson(line.toUtf8()).object());
        }
        return parts;
    }

    // The SOP Instance UIDs that the parts of a raw answer name, in order:
    // for answers that broke off, which no multipart reader takes.
    static QStringList namedParts(const Answer &answer)
    {
        QStringList sops;
        // A part counts once its header line has arrived, even if its object was cut short after
        // it.
        const QRegularExpression name(QStringLiteral("Content-Disposition: form-data; name=\"([0-9.]+)\""),
                                      QRegularExpression::CaseInsensitiveOption);
        // The whole body: the QByteArray overload would stop at its first NUL byte.
        auto matches = name.globalMatch(QString::fromLatin1(answer.body.constData(), answer.body.size()));
        while (matches.hasNext())
            sops << matches.next().captured(1);
        return sops;
    }

    QString logText() const
    {
        QString text;
        // Files come in name order with the server's output last, so the text shows whether a
        // message was written, not when.
        for (const QFileInfo &file : QDir(dir.filePath("logs")).entryInfoList({ "*.log" }, QDir::Files)) {
            QFile log(file.absoluteFilePath());
            if (log.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(log.readAll());
        }
        return text + server.output();
    }

    // Copies of CT_small with new UIDs and numbers, written into the test folder.
    QString derived(const QString &name, const QString &seriesUid, int seriesNumber, const QString &sopUid,
                    int instanceNumber)
    {
        const QString path = dir.filePath(name);
        // QFile::copy does not overwrite, so an older copy under this name has to go first.
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(sample("CT_small.dcm"), path));
        // The Study Instance UID is fixed, so all derived files form one study, told apart by
        // series and SOP UIDs. "-nb" keeps dcmodify from leaving a backup file beside the copy.
        // dcmodify also carries the new SOP Instance UID into the meta header.
        const ProcessResult result = runTool(
            "dcmodify", { "-nb", "-i", "(0020,000D)=1.2.826.0.1.3680043.2.1125.77.1", "-i", "(0020,000E)=" + seriesUid,
                          "-i", QStringLiteral("(0020,0011)=%1").arg(seriesNumber), "-i", "(0008,0018)=" + sopUid,
                          "-i", QStringLiteral("(0020,0013)=%1").arg(instanceNumber),
                          path });
        EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
        return path;
    }

    // Objects without Modality are stored as ".<uid>": hidden files count.
    QString storedFileOf(const QString &sopUid) const
    {
        QDirIterator files(storage, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            // Only the end is compared because a prefix may stand before the UID. Pass the full
            // UID: a bare "77.3" would match whichever such file comes first. Tests take an empty
            // result as proof that nothing was kept.
            if (path.endsWith(sopUid))
                return path;
        }
        return QString();
    }

    // Members are destroyed in reverse order: the server object goes before the database, and the
    // folder goes last.
    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    ServerProcess server;
    QString storage;
    // The ports are 0 until startServer() reads them; store() and curl() take a port argument of 0
    // to mean these.
    int wadoPort = 0;
    int storePort = 0;
    int httpPort = 0; // the administration port
};

} // namespace WadoRsTesting
