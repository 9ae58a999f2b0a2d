/*
 * Drives a running server with curl, makes DICOM files for it with dump2dcm, and looks at its
 * storage folder on disk. startExchangeServer() comes first: it registers the storage device and
 * fills masterCookie, which exchange() and download() send with each request. createReceiver()
 * then gives the session id that the upload and list helpers put into their paths. Stored files
 * are read from the folder itself, so a test can compare them with what the server answered.
 */
#include "tests/exchange/ExchangeTestFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

using namespace AdminApi;
using namespace TestSupport;

namespace ExchangeTests {

// A file that can't be opened gives the same empty array as an empty file.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray sha256Of(const QString &path)
{
    // Read piece by piece: the files may be hundreds of megabytes.
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData() reads the device to its end and returns false on a read error. The empty result
    // can't be mistaken for a digest, as even an empty file hashes to 64 hex digits.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

void ExchangeTest::startExchangeServer(const QString &extraIni)
{
    // storescu and findscu come as unknown AE titles.
    startServer(QStringLiteral("\n[dicom]\naccept_unknown=true\n") + extraIni);
    // A fatal gtest failure only leaves the function it happens in, so without this check the
    // requests below would run against a server that did not start. Callers of this function need
    // the same check.
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(QDir().mkpath(storageFolder()));
    const Answer device = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/storages"),
                                   QStringLiteral(R"({"storagePath":"%1","enabled":true})").arg(storageFolder()).toUtf8());
    ASSERT_EQ(device.status, 201) << qPrintable(device.head + device.body);
    const Answer cookie = call(QStringLiteral("POST"), QStringLiteral("/v2/http-access/master-cookie/update"));
    ASSERT_EQ(cookie.status, 200) << qPrintable(cookie.body);
    masterCookie = cookie.object().value(QStringLiteral("masterCookie")).toString();
    ASSERT_FALSE(masterCookie.isEmpty());
}

void ExchangeTest::restartExchangeServer()
{
    restartServer();
}

Answer ExchangeTest::exchange(const QString &method, const QString &path, const QStringList &extra)
{
    // -i puts the answer's head in front of the body in one output, which is split again below; -s
    // keeps the progress meter away.
    const QStringList arguments = QStringList { QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("-X"), method,
                                                QStringLiteral("-H"), QStringLiteral("Cookie: master=") + masterCookie }
        + extra + QStringList { QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort).arg(path) };
    const ProcessResult result = runTool(QStringLiteral("curl"), arguments);
    Answer answer;
    QString output = result.output;
    // curl asks large uploads to wait for "100 Continue": the final answer follows it.
    while (output.startsWith(QLatin1String("HTTP/1.1 100")) && output.contains(QLatin1String("\r\n\r\n")))
        output = output.mid(output.indexOf(QStringLiteral("\r\n\r\n")) + 4);
    // The first blank line ends the head. Without one, as when curl got no answer, the body is
    // empty and the status becomes 0; "HTTP/1.1 201 Created" gives 201.
    const int split = output.indexOf(QStringLiteral("\r\n\r\n"));
    answer.head = split < 0 ? output : output.left(split);
    answer.body = split < 0 ? QString() : output.mid(split + 4);
    answer.status = answer.head.section(QLatin1Char(' '), 1, 1).toInt();
    return answer;
}

Answer ExchangeTest::download(const QString &path, const QString &bodyFile, const QStringList &extra)
{
    // A body left by an earlier download to this path must not pass for the new one.
    QFile::remove(bodyFile);
    const QString headFile = bodyFile + QStringLiteral(".head");
    const ProcessResult result = runTool(
        QStringLiteral("curl"),
        QStringList { QStringLiteral("-s"), QStringLiteral("-D"), headFile, QStringLiteral("-o"), bodyFile,
                      QStringLiteral("-H"), QStringLiteral("Cookie: master=") + masterCookie }
            + extra + QStringList { QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort).arg(path) });
    // curl also succeeds on answers such as 404, since it isn't told to fail on them; callers
    // check the status.
    EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
    Answer answer;
    answer.head = QString::fromUtf8(fileBytes(headFile)).trimmed();
    answer.status = answer.head.section(QLatin1Char(' '), 1, 1).toInt();
    return answer;
}

qint64 ExchangeTest::createReceiver()
{
    const Answer created = exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver"),
                                    { QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                                      QStringLiteral("--data-binary"), QStringLiteral(R"({"expectedSize": 1000})") });
    EXPECT_EQ(created.status, 201) << qPrintable(created.head + created.body);
    // JSON numbers are doubles, exact for whole ids up to 2^53.
    return qint64(created.object().value(QStringLiteral("id")).toDouble());
}

Answer ExchangeTest::uploadWhole(qint64 session, const QString &file, const QString &fileId)
{
    // --data-binary sends the file's bytes unchanged, where plain --data would drop line breaks.
    QStringList extra { QStringLiteral("-H"), QStringLiteral("Content-Type: application/octet-stream"),
                        QStringLiteral("--data-binary"), QStringLiteral("@") + file };
    if (!fileId.isEmpty())
        extra << QStringLiteral("-H") << QStringLiteral("File-Id: ") + fileId;
    return exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1").arg(session), extra);
}

// The range goes out as given and isn't compared with the number of bytes, so a test can also send
// one that doesn't fit.
Answer ExchangeTest::uploadChunk(qint64 session, const QString &fileId, const QByteArray &bytes, const QString &range)
{
    // Static, so the numbers go on through all tests of the process and no chunk file is written
    // over.
    static int counter = 0;
    const QString chunk = path(QStringLiteral("chunk-%1.bin").arg(++counter));
    QFile file(chunk);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    // Closing flushes the bytes before curl opens the file.
    file.close();
    return exchange(QStringLiteral("POST"), QStringLiteral("/v2/receiver/%1").arg(session),
                    { QStringLiteral("-H"), QStringLiteral("File-Id: ") + fileId, QStringLiteral("-H"),
                      QStringLiteral("Content-Range: ") + range, QStringLiteral("--data-binary"),
                      QStringLiteral("@") + chunk });
}

QJsonArray ExchangeTest::listOf(qint64 session, const QString &type, const QStringList &extra)
{
    const Answer answer = exchange(QStringLiteral("GET"), QStringLiteral("/v2/receiver/%1?type=%2").arg(session).arg(type), extra);
    EXPECT_TRUE(answer.status == 200 || answer.status == 206) << qPrintable(answer.head + answer.body);
    // A body that is no JSON array gives an empty list.
    return QJsonDocument::fromJson(answer.body.toUtf8()).array();
}

QString ExchangeTest::writeImage(const QString &name, const QString &studyUid, const QString &seriesUid,
                                 const QString &sopUid, int side)
{
    // The pixels as raw little-endian words, which dump2dcm reads from their file.
    const QString pixels = path(name + QStringLiteral(".raw"));
    QFile raw(pixels);
    EXPECT_TRUE(raw.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QByteArray words;
    words.reserve(side * side * 2);
    // For i = 100 the word is 0x100, which is 256; for i = 4095 it is 0x4095. A side of 64 has
    // 4096 pixels, so the pattern starts to repeat only in larger images.
    for (int i = 0; i < side * side; ++i) {
        // The words the image always held: i % 4096 written in decimal and
        // read as hexadecimal, as a dump's values are.
        const quint16 value = quint16(QString::number(i % 4096).toInt(nullptr, 16));
        // Low byte first: 0x4095 becomes 0x95, 0x40.
        words.append(char(value & 0xff)).append(char(value >> 8));
    }
    raw.write(words);
    raw.close();
    const QString dump = path(name + QStringLiteral(".txt"));
    QFile text(dump);
    EXPECT_TRUE(text.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The three UIDs are filled in by one arg() call, then the side for both rows and columns, and
    // the pixel path last. Each later arg() replaces the lowest marker left, so this order has to
    // match the numbers.
    text.write(QStringLiteral("(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI =CTImageStorage\n"
                              "(0008,0018) UI [%1]\n(0008,0060) CS [CT]\n(0010,0010) PN [Exchange^Patient]\n"
                              "(0010,0020) LO [EXCH-1]\n(0020,000d) UI [%2]\n(0020,000e) UI [%3]\n(0020,0013) IS [1]\n"
                              "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US %4\n(0028,0011) US %4\n"
                              "(0028,0100) US 16\n(0028,0101) US 12\n(0028,0102) US 11\n(0028,0103) US 0\n"
                              "(7fe0,0010) OW =%5\n")
                   .arg(sopUid, studyUid, seriesUid)
                   .arg(side)
                   .arg(pixels)
                   .toLatin1());
    text.close();
    const QString file = path(name + QStringLiteral(".dcm"));
    const ProcessResult result = runTool(QStringLiteral("dump2dcm"), { QStringLiteral("--write-file"), dump, file });
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.output);
    // The raw words can go only now, as dump2dcm reads them while it runs.
    QFile::remove(pixels);
    return file;
}

QHash<QString, QString> ExchangeTest::storedFiles() const
{
    QHash<QString, QString> files;
    // Hidden files and subfolders count too, so leftovers of any name show up in the result.
    QDirIterator it(storageFolder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Everything after the first dot is the key: "CT.1.2.3" gives "1.2.3". Two files with the
        // same UID share one entry, so the size counts distinct keys, not files.
        files.insert(it.fileName().section(QLatin1Char('.'), 1), file);
    }
    return files;
}

QHash<QString, QString> ExchangeTest::storedFilesDownTo(int count) const
{
    QHash<QString, QString> files;
    // Each try lists the folder anew, and the last listing is returned even when the wait runs
    // out, so callers check its size. Fewer files than count also end the wait, even at the first
    // try.
    waitUntil(
        [&] {
            files = storedFiles();
            return files.size() <= count;
        },
        30000, 100);
    return files;
}

} // namespace ExchangeTests
