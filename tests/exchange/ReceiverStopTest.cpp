// SIGTERM while a receiver session's commit imports its files, on both
// databases: the commit stops between two files and answers, before the
// process ends, which files it imported and which it did not; what it named
// imported is indexed and stored as sent after the next start, and nothing
// else is.
#include "tests/exchange/ExchangeTestFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

using namespace AdminApi;
using namespace ExchangeTests;
using namespace TestSupport;

namespace {

// What a service manager gives a stop before it kills; sanitizer builds run
// several times slower and get twice as long.
int stopBoundMs()
{
    return sanitizerHoldsFreedMemory() ? 20000 : 10000;
}

class ReceiverStopTest : public ExchangeTest
{
protected:
    // Every file sent whole under its own name over one connection, as a
    // sending server would; true when each was answered 200.
    bool uploadAll(qint64 session, const QStringList &files)
    {
        const QString url = QStringLiteral("http://127.0.0.1:%1/v2/receiver/%2").arg(httpPort).arg(session);
        QStringList arguments;
        for (const QString &file : files) {
            if (!arguments.isEmpty())
                arguments << QStringLiteral("--next");
            arguments << QStringLiteral("-s") << QStringLiteral("-o") << QStringLiteral("/dev/null")
                      << QStringLiteral("-w") << QStringLiteral("%{http_code}\\n") << QStringLiteral("-H")
                      << QStringLiteral("Cookie: master=") + masterCookie << QStringLiteral("-H")
                      << QStringLiteral("File-Id: ") + QFileInfo(file).fileName() << QStringLiteral("--data-binary")
                      << QStringLiteral("@") + file << url;
        }
        const ProcessResult sent = runTool(QStringLiteral("curl"), arguments);
        return sent.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts).count(QStringLiteral("200")) == files.size();
    }

    // SIGTERM; the server must end within the bound with exit code 0.
    void expectStopWithinBound()
    {
        ASSERT_TRUE(server.terminate(stopBoundMs())) << "still running after " << stopBoundMs() << " ms\n"
                                                     << qPrintable(server.output());
        EXPECT_EQ(server.exitCode(), 0) << qPrintable(server.output());
        EXPECT_TRUE(server.output().contains(QStringLiteral("Server stopped"))) << qPrintable(server.output());
    }
};

// The session holds 400 files; SIGTERM comes once the commit has imported
// some. The answer, 207 with "Connection: close", lists each file once:
// imported with its SOP Instance UID, or failed with "retry" (the server
// keeps no file of the session past its stop, so the client sends it again).
TEST_P(ReceiverStopTest, ACommitCutByTheStopAnswersWhatItImportedAndWhatItDidNot)
{
    startExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    const QString study = QStringLiteral("1.2.826.0.1.3680043.10.43.7");
    // One image made, 399 copies with their own SOP Instance UIDs of the same length.
    const QString firstSop = study + QStringLiteral(".1.1000");
    const QByteArray image = fileBytes(writeImage(QStringLiteral("image"), study, study + QStringLiteral(".1"), firstSop, 16));
    ASSERT_FALSE(image.isEmpty());
    QHash<QString, QString> sentByName; // file name -> its path
    QStringList files;
    for (int i = 0; i < 400; ++i) {
        QByteArray copy = image;
        copy.replace(firstSop.toLatin1(), (study + QStringLiteral(".1.%1").arg(1000 + i)).toLatin1());
        files << path(QStringLiteral("s%1.dcm").arg(i, 3, 10, QLatin1Char('0')));
        QFile file(files.last());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(copy) == copy.size());
        sentByName.insert(QFileInfo(files.last()).fileName(), files.last());
    }
    const qint64 session = createReceiver();
    ASSERT_TRUE(uploadAll(session, files));

    const QString answerPath = path(QStringLiteral("commit-answer.json"));
    std::unique_ptr<QProcess> commit = startTool(
        QStringLiteral("curl"),
        { QStringLiteral("-s"), QStringLiteral("-D"), QStringLiteral("-"), QStringLiteral("-o"), answerPath,
          QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
          QStringLiteral("Cookie: master=") + masterCookie,
          QStringLiteral("http://127.0.0.1:%1/v2/receiver/%2/commit").arg(httpPort).arg(session) });
    waitUntil([&] { return count(QStringLiteral("DICOM_OBJECTS")) >= 10; }, 30000, 5);
    ASSERT_GE(count(QStringLiteral("DICOM_OBJECTS")), 10) << qPrintable(server.output());
    ASSERT_NO_FATAL_FAILURE(expectStopWithinBound());

    const ProcessResult answered = finishTool(*commit, 30000);
    const QString head = answered.output;
    ASSERT_TRUE(head.startsWith(QStringLiteral("HTTP/1.1 207"))) << qPrintable(head + server.output());
    EXPECT_TRUE(head.contains(QStringLiteral("Connection: close"), Qt::CaseInsensitive)) << qPrintable(head);
    EXPECT_TRUE(head.contains(QRegularExpression(
        QStringLiteral("(?i)Warning: 299 127\\.0\\.0\\.1:\\d+ \"The server is stopping: \\d+ of 400 files were not "
                       "imported and are not kept: send them again\""))))
        << qPrintable(head);
    const QJsonObject answer = QJsonDocument::fromJson(fileBytes(answerPath)).object();
    const QJsonArray imported = answer.value(QStringLiteral("imported")).toArray();
    const QJsonArray failed = answer.value(QStringLiteral("failed")).toArray();
    EXPECT_FALSE(imported.isEmpty());
    EXPECT_FALSE(failed.isEmpty()) << "the stop came mid-commit";
    QSet<QString> answeredNames;
    QStringList importedSops;
    for (const QJsonValue &entry : imported) {
        answeredNames.insert(entry.toObject().value(QStringLiteral("file")).toString());
        importedSops << entry.toObject().value(QStringLiteral("sopInstanceUid")).toString();
    }
    for (const QJsonValue &entry : failed) {
        const QJsonObject file = entry.toObject();
        answeredNames.insert(file.value(QStringLiteral("file")).toString());
        EXPECT_EQ(file.value(QStringLiteral("retry")), QJsonValue(true)) << qPrintable(file.value("file").toString());
        EXPECT_TRUE(file.value(QStringLiteral("reason")).toString().contains(QStringLiteral("stopping")));
    }
    EXPECT_EQ(imported.size() + failed.size(), files.size()) << "each file is answered once";
    const QStringList names = sentByName.keys();
    EXPECT_EQ(answeredNames, QSet<QString>(names.begin(), names.end()));
    EXPECT_TRUE(server.output().contains(QStringLiteral("ReceiverContext: the server is stopping:")))
        << qPrintable(server.output());

    // After a start: what the answer named imported is indexed once and
    // stored as sent; nothing else is, and no file of the session is left.
    restartExchangeServer();
    ASSERT_FALSE(HasFatalFailure());
    const QHash<QString, QString> stored = storedFilesDownTo(importedSops.size());
    for (const QJsonValue &entry : imported) {
        const QString sop = entry.toObject().value(QStringLiteral("sopInstanceUid")).toString();
        const QString sent = sentByName.value(entry.toObject().value(QStringLiteral("file")).toString());
        EXPECT_EQ(column(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sop)),
                  QStringList { QStringLiteral("1") })
            << qPrintable(sop);
        ASSERT_TRUE(stored.contains(sop)) << "answered imported but not kept: " << qPrintable(sop);
        EXPECT_EQ(fileBytes(stored.value(sop)), fileBytes(sent)) << qPrintable(sop);
    }
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), imported.size());
    EXPECT_EQ(stored.size(), imported.size());
    EXPECT_FALSE(QFileInfo::exists(temporaryFolder() + QStringLiteral("/Receiver")))
        << "the files not imported are not kept, as the answer said";
}

INSTANTIATE_TEST_SUITE_P(Servers, ReceiverStopTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
