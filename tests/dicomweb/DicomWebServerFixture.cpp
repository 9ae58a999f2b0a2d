/*
 * Runs the server binary for each test and talks to it from outside with command line tools. SetUp
 * depends on its order: the database rows and the configuration file must exist before the server
 * starts, and the ports read back from that configuration are the ones store and curl connect to.
 * Objects go in through store and answers come back through curl as an Answer, while storedFileOf
 * looks into the storage folder directly. TearDown stops the server.
 */
#include "tests/dicomweb/DicomWebServerFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSqlQuery>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

using namespace TestSupport;

namespace DicomWebTesting {

QString sample(const QString &name)
{
    return QStringLiteral("/usr/lib/python3/dist-packages/pydicom/data/test_files/") + name;
}

QString uidOf(const QString &path, const DcmTagKey &tag)
{
    DcmFileFormat file;
    OFString value;
    if (file.loadFile(path.toLocal8Bit().constData()).bad())
        return QString();
    // Group 0002 lives in the meta header, outside the data set; store needs it for the transfer
    // syntax UID.
    DcmItem *item = tag.getGroup() == 0x0002 ? static_cast<DcmItem *>(file.getMetaInfo()) : file.getDataset();
    if (item->findAndGetOFString(tag, value).bad())
        return QString();
    return QString::fromLatin1(value.c_str());
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    // A missing file and an empty one give the same empty result, which curl relies on for answers
    // without a body.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString Answer::header(const QString &name) const
{
    // The options ignore case and let ^ and $ match at each line. The optional \r stays outside
    // the lazy capture, so "Content-Type: text/plain\r" gives "text/plain"; a header that is
    // absent gives an empty string.
    const QRegularExpression line(QStringLiteral("(?im)^") + QRegularExpression::escape(name)
                                  + QStringLiteral(":\\s*(.*?)\\r?$"));
    return line.match(head).captured(1);
}

QString Answer::boundary() const
{
    return QRegularExpression(QStringLiteral("boundary=([A-Za-z0-9]+)")).match(header("content-type")).captured(1);
}

void DicomWebServerTest::SetUp()
{
    // A failed ASSERT leaves SetUp at once; the test body is then skipped, but TearDown still
    // runs.
    ASSERT_TRUE(dir.isValid());
    database = std::make_unique<TestDatabase>(GetParam());
    ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
    storage = dir.filePath("storage");
    ASSERT_TRUE(QDir().mkpath(storage));
    QSqlQuery query(database->connection());
    ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE) "
                                          "VALUES ('%1', 1, 1000000)")
                               .arg(storage)));
    // The title has to match the one store passes with -aet.
    ASSERT_TRUE(query.exec("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) "
                           "VALUES ('STORESCU', 'test', '127.0.0.1', 0, 4, 1)"));
    ASSERT_TRUE(query.exec("INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE) "
                           "VALUES ('VIEWER', 'test', '127.0.0.1', 0, 7, 2)"));

    const QString ini = serverConfiguration(dir.path(), database->configurationSection());
    // The four backslashes stand for a single one in the ini text. A key that is not found gives
    // port 0.
    wadoPort = QRegularExpression("study_web_service\\\\port=(\\d+)").match(ini).captured(1).toInt();
    storePort = QRegularExpression("store_service\\\\unsecure\\\\port=(\\d+)").match(ini).captured(1).toInt();
    const QString configPath = dir.filePath("server.ini");
    QFile config(configPath);
    ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(ini.toUtf8());
    // Closing flushes the text before the server reads it.
    config.close();
    ASSERT_TRUE(server.start(dir.filePath("run"), { "-c", configPath }));
    ASSERT_TRUE(server.waitForOutput("running in subsidiary mode now")) << qPrintable(server.output());
    // The output line alone does not show that the ports accept connections, so both are probed
    // before a test may use them.
    ASSERT_TRUE(waitUntilListening(wadoPort) && waitUntilListening(storePort)) << qPrintable(server.output());
}

void DicomWebServerTest::TearDown()
{
    // SetUp may have given up before the server was started.
    if (server.isRunning())
        server.terminate(30000);
}

bool DicomWebServerTest::store(const QStringList &files)
{
    // Maps a compressed transfer syntax to the storescu option that proposes it. Files of other
    // syntaxes, or with no readable UID, find no entry and go out with storescu's default
    // proposal.
    static const QMap<QString, QString> proposals { { "1.2.840.10008.1.2.4.50", "-xy" },
                                                    { "1.2.840.10008.1.2.4.51", "-xx" },
                                                    { "1.2.840.10008.1.2.4.70", "-xs" },
                                                    { "1.2.840.10008.1.2.4.80", "-xt" },
                                                    { "1.2.840.10008.1.2.4.81", "-xu" },
                                                    { "1.2.840.10008.1.2.4.90", "-xv" },
                                                    { "1.2.840.10008.1.2.4.91", "-xw" },
                                                    { "1.2.840.10008.1.2.5", "-xr" } };
    for (const QString &file : files) {
        QStringList arguments { "-aet", "STORESCU", "-aec", "PACS_TEST", "127.0.0.1", QString::number(storePort), file };
        const QString proposal = proposals.value(uidOf(file, DCM_TransferSyntaxUID));
        if (!proposal.isEmpty())
            arguments.prepend(proposal);
        const ProcessResult result = runTool("storescu", arguments);
        EXPECT_TRUE(result.succeeded()) << qPrintable(file) << qPrintable(result.output);
        // The first failure ends the call, so the files after it are not sent.
        if (!result.succeeded())
            return false;
    }
    return true;
}

Answer DicomWebServerTest::curl(const QString &path, const QStringList &extra)
{
    const QString bodyPath = dir.filePath("body.bin");
    // The path is the same for each request; without this, an answer that writes no body would
    // show the one before.
    QFile::remove(bodyPath);
    // -D - sends the headers to standard output, where they become the head, and -o keeps the body
    // apart from them. -g stops curl from expanding brackets and braces in the path.
    const QStringList arguments { "-s", "-g", "-D", "-", "-o", bodyPath };
    const ProcessResult result =
        runTool("curl", arguments + extra + QStringList { QStringLiteral("http://127.0.0.1:%1%2").arg(wadoPort).arg(path) });
    Answer answer;
    answer.head = result.output;
    // The second word of "HTTP/1.1 200 OK" gives 200; without any answer the status is 0.
    answer.status = answer.head.section(QLatin1Char(' '), 1, 1).toInt();
    answer.body = fileBytes(bodyPath);
    return answer;
}

QString DicomWebServerTest::storedFileOf(const QString &sopUid) const
{
    QDirIterator files(storage, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (path.endsWith(sopUid))
            return path;
    }
    return QString();
}

QString DicomWebServerTest::modifiedCopy(const QString &source, const QString &name, const QStringList &assignments)
{
    const QString path = dir.filePath(name);
    // QFile::copy refuses to overwrite, so a copy left under this name has to go first.
    QFile::remove(path);
    EXPECT_TRUE(QFile::copy(source, path));
    // The copy takes over the permissions of its source, which may be read-only, and dcmodify has
    // to write to it.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    // -nb keeps dcmodify from leaving a backup file beside the copy.
    QStringList arguments { "-nb" };
    for (const QString &assignment : assignments)
        arguments << "-i" << assignment;
    const ProcessResult result = runTool("dcmodify", arguments << path);
    EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
    return path;
}

} // namespace DicomWebTesting
