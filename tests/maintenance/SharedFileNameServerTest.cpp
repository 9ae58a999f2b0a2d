// Objects whose values the path scheme turns into one file name (":" and
// "-" are both written "-", "/" is written "[sl]", a modality and a UID are
// joined by a dot, study and patient folders alike), and objects named as a
// compression or a removal names what it leaves beside a stored file
// ("<name>.bak.bak", "<name>.part"), sent to the server binary on PostgreSQL
// and MariaDB by storescu and curl: no store, compression, garbage pass,
// deletion through the administration API or removal by age replaces or
// deletes another object's file.
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/jpeg2000/DicomTestImages.h"
#include "tests/support/CurlAnswer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <unistd.h>

#include <algorithm>
#include <iostream>

using namespace DicomNetTest;
using TestSupport::ServerProcess;
using TestSupport::TestDatabase;

namespace {

const QString kRoot = QStringLiteral("1.2.826.0.1.3680043.10.43");
// Pairs of objects of one file name that the races send at once.
constexpr int kRacingPairs = 24;

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One object as sent: its file and the values its stored path is made of.
struct Sample
{
    QString path;
    QString studyUid;
    QString seriesUid;
    QString sopInstanceUid;
    QString modality;
};

// One storescu run whose output is read as it comes: for every object, the
// moment (on the test's clock) its last Success was read.
struct TimedSender
{
    std::unique_ptr<QProcess> process;
    QString unread; // a last line not complete yet
    QString sending; // the file of the last "Sending file" line
    int answers = 0;
    int failures = 0;
    QHash<QString, qint64> lastSuccess; // file -> when it was read

    // Reads what the run wrote since the last call; now: the test's clock.
    void read(qint64 now)
    {
        if (!process)
            return;
        if (process->state() != QProcess::NotRunning)
            process->waitForReadyRead(0);
        unread += QString::fromLocal8Bit(process->readAll());
        const int end = unread.lastIndexOf(QLatin1Char('\n'));
        if (end < 0)
            return;
        const QLatin1String sendingLine("I: Sending file: ");
        const QLatin1String response("Received Store Response (");
        for (const QString &line : unread.left(end).split(QLatin1Char('\n'))) {
            const int start = line.indexOf(response);
            if (line.startsWith(sendingLine)) {
                sending = line.mid(sendingLine.size()).trimmed();
            } else if (start >= 0 && !sending.isEmpty()) {
                const int from = start + response.size();
                ++answers;
                if (line.mid(from, line.lastIndexOf(QLatin1Char(')')) - from) == QLatin1String("Success"))
                    lastSuccess.insert(sending, now);
                else
                    ++failures;
            }
        }
        unread = unread.mid(end + 1);
    }

    bool ended() const { return !process || process->state() == QProcess::NotRunning; }
};

class SharedFileNameServerTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(database->addStorageAndStorescu(storage));
        // A DICOMweb client at this address with every right.
        ASSERT_TRUE(database->addAeTitle(QStringLiteral("CURL"), 15, 2));
        ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("sent"))));
        configure({});
    }

    // The server's settings, with section/key values of the test's own.
    void configure(const QMap<QString, QString> &values)
    {
        configuration = TestSupport::serverConfiguration(dir.path(), database->configurationSection(20));
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            configuration = TestSupport::withIniValue(configuration, it.key(), it.value());
        storePort = TestSupport::configuredNumber(configuration, QStringLiteral("store_service\\unsecure\\port"));
        wadoPort = TestSupport::configuredNumber(configuration, QStringLiteral("wado/study_web_service\\port"));
        httpPort = TestSupport::configuredNumber(configuration, QStringLiteral("http_server/port"));
    }

    bool startServer(ServerProcess &server)
    {
        return server.startWithConfiguration(dir.path(), configuration)
            && server.waitForOutput(QStringLiteral("listen port  %1").arg(storePort));
    }

    // A small CT image whose pixels the seed makes its own.
    Sample write(const QString &studyUid, const QString &seriesUid, const QString &sopInstanceUid,
                 const QString &modality, int seed, const QString &patientId = QStringLiteral("NAMES"),
                 const char *studyDate = "20240102")
    {
        Sample sample { dir.filePath(QStringLiteral("sent/%1.dcm").arg(++written)), studyUid, seriesUid,
                        sopInstanceUid, modality };
        DcmFileFormat file;
        DcmDataset &dataset = *file.getDataset();
        dataset.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        dataset.putAndInsertString(DCM_SOPInstanceUID, sopInstanceUid.toLatin1().constData());
        dataset.putAndInsertString(DCM_StudyInstanceUID, studyUid.toLatin1().constData());
        dataset.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.toLatin1().constData());
        dataset.putAndInsertString(DCM_PatientID, patientId.toLatin1().constData());
        dataset.putAndInsertString(DCM_PatientName, "Names^Shared");
        dataset.putAndInsertString(DCM_Modality, modality.toLatin1().constData());
        dataset.putAndInsertString(DCM_StudyDate, studyDate);
        dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
        dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        dataset.putAndInsertUint16(DCM_Rows, 16);
        dataset.putAndInsertUint16(DCM_Columns, 16);
        dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
        dataset.putAndInsertUint16(DCM_BitsStored, 12);
        dataset.putAndInsertUint16(DCM_HighBit, 11);
        dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
        Uint16 pixels[256];
        for (int i = 0; i < 256; ++i)
            pixels[i] = Uint16((i * seed + seed) & 0x0fff);
        dataset.putAndInsertUint16Array(DCM_PixelData, pixels, 256);
        EXPECT_TRUE(file.saveFile(QFile::encodeName(sample.path).constData(), EXS_LittleEndianExplicit).good());
        return sample;
    }

    // Sends the files with storescu in one association; the files answered Success.
    QStringList store(const QList<Sample> &samples)
    {
        QStringList files;
        for (const Sample &sample : samples)
            files << sample.path;
        const ToolResult result = runTool(QStringLiteral("storescu"),
                                          QStringList { QStringLiteral("-v") }
                                              + peerArguments(QStringLiteral("STORESCU"), storePort,
                                                              QStringLiteral("PACS_TEST"))
                                              + files);
        lastStoreOutput = result.output;
        return acknowledgedFiles(result.output);
    }

    // Two storescu runs at once into a server of its own, each sending one
    // object of every pair in the same order and going on after a refusal.
    // Of each pair exactly one is stored, held in its file, and the other
    // refused with 0x0110 and the WARN line naming the stored one; no store
    // fails otherwise, and no record is left.
    void raceAndExpectOneOfEachPairStored(const QList<Sample> &colons, const QList<Sample> &dashes)
    {
        QStringList colonFiles;
        QStringList dashFiles;
        for (int i = 0; i < colons.size(); ++i) {
            colonFiles << colons.at(i).path;
            dashFiles << dashes.at(i).path;
        }
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        const QStringList options = QStringList { QStringLiteral("-v"), QStringLiteral("--no-halt") }
            + peerArguments(QStringLiteral("STORESCU"), storePort, QStringLiteral("PACS_TEST"));
        auto colonRun = TestSupport::startTool(QStringLiteral("storescu"), options + colonFiles);
        auto dashRun = TestSupport::startTool(QStringLiteral("storescu"), options + dashFiles);
        const ToolResult colonResult = TestSupport::finishTool(*colonRun);
        const ToolResult dashResult = TestSupport::finishTool(*dashRun);
        ASSERT_TRUE(server.terminate());
        QMap<QString, QString> responses = storeResponses(colonResult.output);
        responses.insert(storeResponses(dashResult.output));
        ASSERT_EQ(responses.size(), 2 * colons.size()) << qPrintable(colonResult.output + dashResult.output);
        const QString log = server.output();
        for (int i = 0; i < colons.size(); ++i) {
            SCOPED_TRACE(i);
            const bool colonStored = responses.value(colons.at(i).path) == QLatin1String("Success");
            const Sample &kept = colonStored ? colons.at(i) : dashes.at(i);
            const Sample &refused = colonStored ? dashes.at(i) : colons.at(i);
            EXPECT_EQ(responses.value(kept.path), QStringLiteral("Success"));
            EXPECT_EQ(responses.value(refused.path), QStringLiteral("Unknown Status: 0x110"));
            expectHeld(kept);
            EXPECT_EQ(rowsOf(kept), 1);
            EXPECT_EQ(rowsOf(refused), 0);
            EXPECT_TRUE(log.contains(QRegularExpression(
                QStringLiteral("\\[WARN\\] StoreService Module:  SaveFileToStorageCommand: the image %1 is refused: "
                               "its file \\S+ is the stored file of the image %2\\n")
                    .arg(QRegularExpression::escape(refused.sopInstanceUid),
                         QRegularExpression::escape(kept.sopInstanceUid)))));
        }
        EXPECT_FALSE(log.contains(QStringLiteral("can not write the index rows")));
        EXPECT_EQ(filesByInstance(storage).size(), colons.size());
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS")).toInt(), 0);
    }

    // The stored file that holds the object (read from the files themselves);
    // empty when none does.
    QString storedFileOf(const Sample &sample) { return filesByInstance(storage).value(sample.sopInstanceUid); }

    // The file holds the pixels of the sent one, whatever its transfer syntax.
    void expectSamePixels(const QString &sentFile, const QString &file)
    {
        auto sent = DicomTestImages::load(sentFile);
        auto stored = DicomTestImages::load(file);
        ASSERT_TRUE(sent && stored);
        DicomTestImages::Pixels expected, actual;
        QString error;
        ASSERT_TRUE(DicomTestImages::decodePixels(sent->getDataset(), expected, &error)) << qPrintable(error);
        // A compressed file is decoded by another implementation than the server's.
        if (DcmXfer(stored->getDataset()->getOriginalXfer()).isEncapsulated())
            ASSERT_TRUE(DicomTestImages::decodeWithGdcm(file, dir.path(), actual, &error)) << qPrintable(error);
        else
            ASSERT_TRUE(DicomTestImages::decodePixels(stored->getDataset(), actual, &error)) << qPrintable(error);
        DicomTestImages::expectSamePixels(expected, actual);
    }

    // The object is held, with the pixels it was sent with, in a file under
    // the storage folder, and its row names that file's syntax.
    void expectHeld(const Sample &sample)
    {
        SCOPED_TRACE(sample.sopInstanceUid.toStdString());
        const QString file = storedFileOf(sample);
        ASSERT_FALSE(file.isEmpty()) << "no stored file holds it";
        expectSamePixels(sample.path, file);
        EXPECT_EQ(scalar(QStringLiteral("SELECT TRANSFER_SYNTAX_UID FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'")
                             .arg(sample.sopInstanceUid))
                      .toString(),
                  transferSyntaxOf(file));
    }

    int rowsOf(const Sample &sample)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'")
                          .arg(sample.sopInstanceUid))
            .toInt();
    }

    // Runs a started server until the statement gives the value, then stops it.
    void runServerUntil(const QString &statement, const QVariant &value)
    {
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        EXPECT_TRUE(database->waitForValue(statement, value)) << qPrintable(statement) << qPrintable(server.output());
        ASSERT_TRUE(server.terminate());
        lastServerOutput = server.output();
    }

    // A window of the task type over the whole of today.
    void openWindowToday(int type)
    {
        ASSERT_TRUE(exec(QStringLiteral("INSERT INTO TASKS_SCHEDULE (TASK_TYPE, DAY_OF_WEEK, START_TIME, END_TIME) "
                                        "VALUES (%1, %2, '00:00:00.000', '23:59:59.999')")
                             .arg(type)
                             .arg(QDate::currentDate().dayOfWeek() - 1)));
    }

    void ageSeries(const QString &seriesUid)
    {
        ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET IMPORT_DATE = '2000-01-03 00:00:00' WHERE "
                                        "SERIES_ID = (SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = '%1')")
                             .arg(seriesUid)));
    }

    bool exec(const QString &statement)
    {
        QSqlQuery query(database->connection());
        const bool done = query.exec(statement);
        EXPECT_TRUE(done) << qPrintable(statement) << qPrintable(query.lastError().text());
        return done;
    }

    QVariant scalar(const QString &statement) { return database->scalar(statement); }

    // Three objects of one study: "<S>.30" in a series of its own, and in
    // another series the objects whose names are that one's backup and
    // staging names.
    QList<Sample> storeObjectAndItsLeftoverNames(QString *ownSeries)
    {
        const QString study = kRoot + QStringLiteral(".3");
        *ownSeries = study + QStringLiteral(".1");
        const QList<Sample> samples { write(study, *ownSeries, study + QStringLiteral(".30"), QStringLiteral("CT"), 3),
                                      write(study, study + QStringLiteral(".2"), study + QStringLiteral(".30.bak.bak"),
                                            QStringLiteral("CT"), 5),
                                      write(study, study + QStringLiteral(".2"), study + QStringLiteral(".30.part"),
                                            QStringLiteral("CT"), 7) };
        ServerProcess server;
        EXPECT_TRUE(startServer(server)) << qPrintable(server.output());
        EXPECT_EQ(store(samples).size(), samples.size()) << qPrintable(lastStoreOutput);
        EXPECT_TRUE(server.terminate());
        // The names are what the scheme makes of them.
        const QString folder = QFileInfo(storedFileOf(samples.at(0))).absolutePath();
        EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
                  QStringList({ QStringLiteral("CT.") + study + QStringLiteral(".30"),
                                QStringLiteral("CT.") + study + QStringLiteral(".30.bak.bak"),
                                QStringLiteral("CT.") + study + QStringLiteral(".30.part") }));
        return samples;
    }

    // Signs in to the administration API of a running server: the session id.
    QString logIn()
    {
        const TestSupport::CurlAnswer login = TestSupport::runCurl(
            { QStringLiteral("-X"), QStringLiteral("POST"),
              QStringLiteral("http://127.0.0.1:%1/v2/login?login=admin&password=admin").arg(httpPort) },
            dir.filePath(QStringLiteral("answer")));
        const QString sid = QRegularExpression(QStringLiteral("sid=([^;]*)"))
                                .match(login.header(QStringLiteral("set-cookie")))
                                .captured(1);
        EXPECT_FALSE(sid.isEmpty()) << qPrintable(login.head);
        return sid;
    }

    // DELETE of an administration API path ("/v2/series/<uid>"): the answer's status.
    int deleteThroughApi(const QString &sid, const QString &path)
    {
        const TestSupport::CurlAnswer answer = TestSupport::runCurl(
            { QStringLiteral("-X"), QStringLiteral("DELETE"), QStringLiteral("-H"),
              QStringLiteral("Cookie: sid=") + sid, QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort).arg(path) },
            dir.filePath(QStringLiteral("answer")));
        return answer.status;
    }

    // Every object row of the index has its file in the storage folder, named
    // as the path scheme names it, and every file there is an object row's
    // (an aside copy or any other leftover counts as a file without a row).
    // The SOP Instance UIDs indexed.
    QSet<QString> expectIndexMatchesStorage()
    {
        QSet<QString> indexed;
        QSqlQuery rows(database->connection());
        EXPECT_TRUE(rows.exec(QStringLiteral("SELECT SOP_INSTANCE_UID FROM DICOM_OBJECTS")))
            << qPrintable(rows.lastError().text());
        int rowCount = 0;
        while (rows.next()) {
            indexed.insert(rows.value(0).toString());
            ++rowCount;
        }
        EXPECT_EQ(indexed.size(), rowCount) << "an object indexed twice";
        const QMap<QString, QString> files = filesByInstance(storage);
        int fileCount = 0;
        for (QDirIterator entries(storage, QDir::Files, QDirIterator::Subdirectories); entries.hasNext();
             entries.next())
            ++fileCount;
        EXPECT_EQ(fileCount, rowCount);
        for (const QString &uid : qAsConst(indexed)) {
            EXPECT_EQ(QFileInfo(files.value(uid)).fileName(), QStringLiteral("CT.") + uid)
                << "no file of " << qPrintable(uid);
        }
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            EXPECT_TRUE(indexed.contains(it.key())) << "no row of " << qPrintable(it.value());
        return indexed;
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    QString storage;
    QString configuration;
    int storePort = 0;
    int wadoPort = 0;
    int httpPort = 0;
    int written = 0;
    QString lastStoreOutput;
    QString lastServerOutput;
};

// Pairs of objects of other SOP Instance UIDs with one stored path, each
// sent first and second: the first is stored, the second refused with a
// processing failure and a WARN line naming both UIDs, and the first's file
// stays its own. A C-GET of the first gets the first.
TEST_P(SharedFileNameServerTest, TheSecondObjectOfAFileNameIsRefusedAndTheFirstKeepsItsFile)
{
    const QString study = kRoot + QStringLiteral(".1");
    const QString series = study + QStringLiteral(".1");
    struct Pair
    {
        const char *what;
        Sample first;
        Sample second;
    };
    const QList<Pair> pairs {
        { "':' and '-'", write(study, series, series + QStringLiteral(".1:2"), QStringLiteral("CT"), 3),
          write(study, series, series + QStringLiteral(".1-2"), QStringLiteral("CT"), 5) },
        { "'/' and '[sl]'", write(study, series, series + QStringLiteral(".7/8"), QStringLiteral("CT"), 7),
          write(study, series, series + QStringLiteral(".7[sl]8"), QStringLiteral("CT"), 9) },
        { "modality and UID joined by a dot",
          write(study, study + QStringLiteral(".2"), QStringLiteral("1.2.826.0.1.3680043.9.7744.5.5"),
                QStringLiteral("CT"), 11),
          write(study, study + QStringLiteral(".3"), QStringLiteral("2.826.0.1.3680043.9.7744.5.5"),
                QStringLiteral("CT.1"), 13) },
        // Studies of two patients in one folder: "1.2:3" and "1.2-3" of
        // "PAT:1" and "PAT-1", each with an object of the same name.
        { "study and patient folders",
          write(kRoot + QStringLiteral(".2:3"), kRoot + QStringLiteral(".2.1"), kRoot + QStringLiteral(".2.1.1:1"),
                QStringLiteral("MR"), 15, QStringLiteral("PAT:1")),
          write(kRoot + QStringLiteral(".2-3"), kRoot + QStringLiteral(".2.2"), kRoot + QStringLiteral(".2.1.1-1"),
                QStringLiteral("MR"), 17, QStringLiteral("PAT-1")) },
    };
    ServerProcess server;
    ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
    for (const Pair &pair : pairs) {
        SCOPED_TRACE(pair.what);
        ASSERT_EQ(store({ pair.first }), QStringList { pair.first.path }) << qPrintable(lastStoreOutput);
        const QString firstFile = storedFileOf(pair.first);
        const QByteArray firstBytes = fileBytes(firstFile);
        EXPECT_EQ(store({ pair.second }), QStringList()) << qPrintable(lastStoreOutput);
        EXPECT_TRUE(lastStoreOutput.contains(QStringLiteral("Received Store Response (Unknown Status: 0x110)")))
            << qPrintable(lastStoreOutput);
        EXPECT_TRUE(server.waitForOutput(QStringLiteral("[WARN] StoreService Module:  SaveFileToStorageCommand: the "
                                                        "image %1 is refused: its file %2 is the stored file of the "
                                                        "image %3")
                                             .arg(pair.second.sopInstanceUid, firstFile, pair.first.sopInstanceUid),
                                         5000))
            << qPrintable(server.output());
        EXPECT_EQ(fileBytes(firstFile), firstBytes);
        expectHeld(pair.first);
        EXPECT_EQ(rowsOf(pair.first), 1);
        EXPECT_EQ(rowsOf(pair.second), 0);
    }
    EXPECT_EQ(filesByInstance(storage).size(), pairs.size());
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS")).toInt(), 0);

    // The first's row leads to its own file: a C-GET answers with it.
    const QString fetched = dir.filePath(QStringLiteral("fetched"));
    ASSERT_TRUE(QDir().mkpath(fetched));
    const Sample &first = pairs.at(0).first;
    const ToolResult get = runTool(
        QStringLiteral("getscu"),
        QStringList { QStringLiteral("-S"), QStringLiteral("-od"), fetched, QStringLiteral("-k"),
                      QStringLiteral("QueryRetrieveLevel=IMAGE"),
                      QStringLiteral("-k"), QStringLiteral("StudyInstanceUID=") + first.studyUid, QStringLiteral("-k"),
                      QStringLiteral("SeriesInstanceUID=") + first.seriesUid, QStringLiteral("-k"),
                      QStringLiteral("SOPInstanceUID=") + first.sopInstanceUid }
            + peerArguments(QStringLiteral("STORESCU"), storePort, QStringLiteral("PACS_TEST")));
    ASSERT_TRUE(server.terminate());
    const QMap<QString, QString> got = filesByInstance(fetched);
    EXPECT_EQ(got.keys(), QStringList { first.sopInstanceUid }) << qPrintable(get.output);
    if (got.contains(first.sopInstanceUid))
        expectSamePixels(first.path, got.value(first.sopInstanceUid));
}

// The same over STOW-RS: the refused instance is in the Failed SOP Sequence
// with the processing failure reason; the stored one's file stays its own.
TEST_P(SharedFileNameServerTest, StowRsListsTheSecondObjectOfAFileNameAsFailed)
{
    const QString study = kRoot + QStringLiteral(".4");
    const Sample first = write(study, study + QStringLiteral(".1"), study + QStringLiteral(".1.5:6"),
                               QStringLiteral("CT"), 3);
    const Sample second = write(study, study + QStringLiteral(".1"), study + QStringLiteral(".1.5-6"),
                                QStringLiteral("CT"), 5);
    const Sample other = write(study, study + QStringLiteral(".1"), study + QStringLiteral(".1.7"),
                               QStringLiteral("CT"), 7);
    ServerProcess server;
    ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
    ASSERT_EQ(store({ first }).size(), 1) << qPrintable(lastStoreOutput);
    const QString body = dir.filePath(QStringLiteral("stow-body"));
    {
        QFile file(body);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(stowBody({ second.path, other.path }));
    }
    const TestSupport::CurlAnswer answer = TestSupport::runCurl(
        { QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
          QStringLiteral("Content-Type: multipart/related; type=\"application/dicom\"; boundary=stowboundary"),
          QStringLiteral("-H"), QStringLiteral("Accept: application/dicom+json"), QStringLiteral("--data-binary"),
          QStringLiteral("@") + body, QStringLiteral("http://127.0.0.1:%1/studies").arg(wadoPort) },
        dir.filePath(QStringLiteral("stow-answer")));
    ASSERT_TRUE(server.terminate());
    EXPECT_EQ(answer.status, 202) << qPrintable(answer.head);
    const QJsonObject response = QJsonDocument::fromJson(answer.body).object();
    const QJsonArray failed = response.value(QStringLiteral("00081198")).toObject().value(QStringLiteral("Value")).toArray();
    ASSERT_EQ(failed.size(), 1) << answer.body.constData();
    const QJsonObject item = failed.first().toObject();
    EXPECT_EQ(item.value(QStringLiteral("00081155")).toObject().value(QStringLiteral("Value")).toArray().first(),
              second.sopInstanceUid);
    EXPECT_EQ(item.value(QStringLiteral("00081197")).toObject().value(QStringLiteral("Value")).toArray().first().toInt(),
              0x0110);
    expectHeld(first);
    expectHeld(other);
    EXPECT_EQ(rowsOf(second), 0);
    EXPECT_TRUE(server.output().contains(
        QStringLiteral("SaveFileToStorageCommand: the image %1 is refused").arg(second.sopInstanceUid)));
}

// Two storescu runs at once, each sending one object of every pair in the
// same order: of each pair one is stored and the other refused, and the
// file holds the stored one.
TEST_P(SharedFileNameServerTest, StoresRacingForOneFileNameStoreOneAndRefuseTheOther)
{
    const QString study = kRoot + QStringLiteral(".5");
    const QString series = study + QStringLiteral(".1");
    QList<Sample> colons;
    QList<Sample> dashes;
    for (int i = 1; i <= kRacingPairs; ++i) {
        colons << write(study, series, series + QStringLiteral(".%1:1").arg(i), QStringLiteral("CT"), 2 * i + 1);
        dashes << write(study, series, series + QStringLiteral(".%1-1").arg(i), QStringLiteral("CT"), 2 * i + 2);
    }
    raceAndExpectOneOfEachPairStored(colons, dashes);
}

// The same race, each pair the first objects of a new study, the two sent
// with other Study Dates: each places its file under its own date, and the
// one whose study row loses must move its file onto the other's. That one
// too is refused as a collision, not for want of resources.
TEST_P(SharedFileNameServerTest, RacingFirstObjectsOfNewStudiesOfOtherDatesRefuseTheLoserAsACollision)
{
    QList<Sample> colons;
    QList<Sample> dashes;
    for (int i = 1; i <= kRacingPairs; ++i) {
        const QString study = kRoot + QStringLiteral(".7.%1").arg(i);
        const QString series = study + QStringLiteral(".1");
        colons << write(study, series, series + QStringLiteral(".1:1"), QStringLiteral("CT"), 2 * i + 1,
                        QStringLiteral("NAMES"), "20240102");
        dashes << write(study, series, series + QStringLiteral(".1-1"), QStringLiteral("CT"), 2 * i + 2,
                        QStringLiteral("NAMES"), "20230405");
    }
    raceAndExpectOneOfEachPairStored(colons, dashes);
}

// Compressing "<S>.30" leaves the objects "<S>.30.bak.bak" and "<S>.30.part"
// as they are: neither is a leftover of its commit. "<S>.30" itself is left
// uncompressed (its backup name is taken), the others are compressed.
TEST_P(SharedFileNameServerTest, CompressionLeavesObjectsNamedAsItsBackupAndStagingCopy)
{
    QString ownSeries;
    const QList<Sample> samples = storeObjectAndItsLeftoverNames(&ownSeries);
    ASSERT_NO_FATAL_FAILURE(configure({ { "compression/level", "8" } }));
    ASSERT_TRUE(exec(QStringLiteral("UPDATE SERIES_STATUSES SET IMPORT_DATE = '2000-01-03 00:00:00'")));
    openWindowToday(1);
    ASSERT_NO_FATAL_FAILURE(
        runServerUntil(QStringLiteral("SELECT COUNT(*) FROM SERIES_STATUSES WHERE COMPRESSED = 0"), 0));
    for (const Sample &sample : samples)
        expectHeld(sample);
    EXPECT_EQ(transferSyntaxOf(storedFileOf(samples.at(1))), QStringLiteral(UID_JPEG2000LosslessOnlyTransferSyntax));
    EXPECT_EQ(transferSyntaxOf(storedFileOf(samples.at(2))), QStringLiteral(UID_JPEG2000LosslessOnlyTransferSyntax));
    EXPECT_EQ(scalar(QStringLiteral("SELECT s.COMPRESSED FROM SERIES_STATUSES s JOIN DICOM_SERIES d ON d.ID = "
                                    "s.SERIES_ID WHERE d.SERIES_UID = '%1'")
                         .arg(ownSeries))
                  .toInt(),
              2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS")).toInt(), 0);
}

// A start whose garbage pass finds records naming the objects' files (as
// an interrupted compression of "<S>.30" would have recorded its backup, or
// a removal one of its leftovers) keeps every file and drops the records.
TEST_P(SharedFileNameServerTest, AStartWithRecordsNamingTheObjectsKeepsTheirFiles)
{
    QString ownSeries;
    const QList<Sample> samples = storeObjectAndItsLeftoverNames(&ownSeries);
    for (const Sample &sample : samples.mid(1))
        ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES ('%1')")
                             .arg(storedFileOf(sample))));
    ASSERT_NO_FATAL_FAILURE(runServerUntil(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS"), 0));
    for (const Sample &sample : samples)
        expectHeld(sample);
    EXPECT_TRUE(lastServerOutput.contains(QStringLiteral("Garbage Collector: %1 is the file of an indexed object")
                                              .arg(storedFileOf(samples.at(1)))))
        << qPrintable(lastServerOutput);
}

// Deleting the series of "<S>.30" through the administration API takes its
// file only: the objects named as its backup and staging copy stay.
TEST_P(SharedFileNameServerTest, DeletingASeriesLeavesObjectsNamedAsItsLeftovers)
{
    QString ownSeries;
    const QList<Sample> samples = storeObjectAndItsLeftoverNames(&ownSeries);
    const QString ownFile = storedFileOf(samples.at(0));
    ServerProcess server;
    ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
    const QString sid = logIn();
    ASSERT_FALSE(sid.isEmpty());
    EXPECT_EQ(deleteThroughApi(sid, QStringLiteral("/v2/series/") + ownSeries), 204) << qPrintable(server.output());
    // The files go in the background: until the records are gone.
    EXPECT_TRUE(database->waitForValue(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS"), 0));
    EXPECT_TRUE(TestSupport::waitUntil([&] { return !QFile::exists(ownFile); }, 10000, 50)) << qPrintable(ownFile);
    ASSERT_TRUE(server.terminate());
    EXPECT_EQ(rowsOf(samples.at(0)), 0);
    for (const Sample &sample : samples.mid(1)) {
        expectHeld(sample);
        EXPECT_EQ(rowsOf(sample), 1);
    }
}

// The removal of old series takes the series of "<S>.30" the same way.
TEST_P(SharedFileNameServerTest, RemovalByAgeLeavesObjectsNamedAsItsLeftovers)
{
    QString ownSeries;
    const QList<Sample> samples = storeObjectAndItsLeftoverNames(&ownSeries);
    const QString ownFile = storedFileOf(samples.at(0));
    ASSERT_NO_FATAL_FAILURE(configure({ { "autoremove/store_days", "1" } }));
    ASSERT_NO_FATAL_FAILURE(ageSeries(ownSeries));
    openWindowToday(2);
    ASSERT_NO_FATAL_FAILURE(runServerUntil(
        QStringLiteral("SELECT COUNT(*) FROM DICOM_SERIES WHERE SERIES_UID = '%1'").arg(ownSeries), 0));
    EXPECT_FALSE(QFile::exists(ownFile));
    for (const Sample &sample : samples.mid(1)) {
        expectHeld(sample);
        EXPECT_EQ(rowsOf(sample), 1);
    }
}

// A compression's backup record whose series is busy when the start's
// garbage pass meets it (here a transaction of the test holds the series
// row) is tried again soon after the series is free, not at the next daily
// pass: the backup goes, the object keeps its file.
TEST_P(SharedFileNameServerTest, ARecordLeftForLaterIsTriedAgainSoon)
{
    const QString study = kRoot + QStringLiteral(".6");
    const Sample sample = write(study, study + QStringLiteral(".1"), study + QStringLiteral(".1.1"), QStringLiteral("CT"), 3);
    {
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        ASSERT_EQ(store({ sample }).size(), 1) << qPrintable(lastStoreOutput);
        ASSERT_TRUE(server.terminate());
    }
    // What a kill between the backup and the commit leaves: a second name
    // of the stored file, and its record.
    const QString file = storedFileOf(sample);
    const QString backup = file + QStringLiteral(".bak.bak");
    ASSERT_EQ(::link(QFile::encodeName(file).constData(), QFile::encodeName(backup).constData()), 0);
    ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES ('%1')").arg(backup)));

    QSqlDatabase holder = QSqlDatabase::cloneDatabase(database->connection(), QStringLiteral("series_holder"));
    {
        ASSERT_TRUE(holder.open()) << qPrintable(holder.lastError().text());
        ASSERT_TRUE(holder.transaction());
        QSqlQuery hold(holder);
        ASSERT_TRUE(hold.exec(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = '%1' FOR UPDATE")
                                  .arg(sample.seriesUid)))
            << qPrintable(hold.lastError().text());
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        EXPECT_TRUE(server.waitForOutput(
            QStringLiteral("Interrupted compression of %1 left for later: its series is busy").arg(file)))
            << qPrintable(server.output());
        EXPECT_TRUE(QFile::exists(backup));
        hold.finish();
        ASSERT_TRUE(holder.rollback());
        // Well within a minute of the series' release.
        EXPECT_TRUE(database->waitForValue(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS"), 0, 60000))
            << qPrintable(server.output());
        ASSERT_TRUE(server.terminate());
        holder.close();
    }
    holder = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("series_holder"));
    EXPECT_FALSE(QFile::exists(backup));
    expectHeld(sample);
}

// With overwrite_image on, a removal cut off after it moved an object's file
// aside, and the series busy when the start's garbage pass meets the aside
// copy: the copy waits. The object is stored anew meanwhile by storescu (a
// newer version, at its empty place). The collector's next try removes the
// aside copy and its record instead of putting it back; the newer version
// stays with its row.
TEST_P(SharedFileNameServerTest, AnAsideCopyWhoseObjectIsStoredAnewGoesAtTheNextTry)
{
    const QString study = kRoot + QStringLiteral(".8");
    const Sample older
        = write(study, study + QStringLiteral(".1"), study + QStringLiteral(".1.1"), QStringLiteral("CT"), 3);
    const Sample newer
        = write(study, study + QStringLiteral(".1"), study + QStringLiteral(".1.1"), QStringLiteral("CT"), 5);
    {
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        ASSERT_EQ(store({ older }).size(), 1) << qPrintable(lastStoreOutput);
        ASSERT_TRUE(server.terminate());
    }
    // What a kill of a removal after its rename leaves: the aside copy and its record.
    const QString file = storedFileOf(older);
    const QString aside = file + QStringLiteral(".removed-0123456789ab");
    ASSERT_TRUE(QFile::rename(file, aside));
    ASSERT_TRUE(exec(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES ('%1')").arg(aside)));
    ASSERT_NO_FATAL_FAILURE(configure({ { "General/overwrite_image", "true" } }));

    QSqlDatabase holder = QSqlDatabase::cloneDatabase(database->connection(), QStringLiteral("series_holder"));
    {
        ASSERT_TRUE(holder.open()) << qPrintable(holder.lastError().text());
        ASSERT_TRUE(holder.transaction());
        QSqlQuery hold(holder);
        ASSERT_TRUE(hold.exec(
            QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = '%1' FOR UPDATE").arg(older.seriesUid)))
            << qPrintable(hold.lastError().text());
        ServerProcess server;
        ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
        EXPECT_TRUE(
            server.waitForOutput(QStringLiteral("IndexRemoval: %1 left for later: its series is busy").arg(aside)))
            << qPrintable(server.output());
        // The newer version, sent while the series is held (its store may
        // wait for the series row): in place once the series is free.
        const QStringList peer = peerArguments(QStringLiteral("STORESCU"), storePort, QStringLiteral("PACS_TEST"));
        auto sending = TestSupport::startTool(QStringLiteral("storescu"),
                                              QStringList { QStringLiteral("-v") } + peer + QStringList { newer.path });
        EXPECT_TRUE(TestSupport::waitUntil([&] { return QFile::exists(file); }, 30000, 20)) << "the newer version is placed";
        hold.finish();
        ASSERT_TRUE(holder.rollback());
        const ToolResult sent = TestSupport::finishTool(*sending);
        EXPECT_EQ(acknowledgedFiles(sent.output), QStringList { newer.path }) << qPrintable(sent.output);
        // The collector's next try, well within a minute.
        EXPECT_TRUE(database->waitForValue(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS"), 0, 60000))
            << qPrintable(server.output());
        EXPECT_TRUE(server.waitForOutput(
            QStringLiteral("IndexRemoval: %1 is not put back: its object was stored anew at %2").arg(aside, file),
            5000))
            << qPrintable(server.output());
        ASSERT_TRUE(server.terminate());
        EXPECT_FALSE(server.output().contains(QStringLiteral("cannot put back")));
        holder.close();
    }
    holder = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("series_holder"));
    EXPECT_FALSE(QFile::exists(aside));
    EXPECT_EQ(storedFileOf(newer), file);
    expectHeld(newer);
    EXPECT_EQ(rowsOf(newer), 1);
    EXPECT_EQ(filesByInstance(storage).size(), 1);
}

// With overwrite_image on, a study of a few hundred objects is sent again by
// four storescu at once while the study, then each of its series, is deleted
// through the administration API, several rounds. Every deletion answers 204
// (404 when what it names is gone meanwhile); afterwards every object
// answered Success is indexed with its file, unless a deletion ended after
// its answer; no row without its file, no file without its row, no record
// left, within a minute and after a restart. (An overwrite that took its
// object's row before its series' row, while a removal took them the other
// way, made PostgreSQL fail the removal as a deadlock victim.)
TEST_P(SharedFileNameServerTest, AStudySentAgainWhileItAndItsSeriesAreDeletedKeepsWhatItAnswered)
{
    constexpr int kSeries = 4;
    constexpr int kPerSeries = 60;
    constexpr int kSenders = 4;
    constexpr int kRounds = 3;
    // A Success read this long after a deletion ended may have been answered before it.
    constexpr qint64 kReadSlackMs = 1000;
    const QString study = kRoot + QStringLiteral(".9");
    QList<Sample> samples;
    QHash<QString, QString> uidOfFile;
    QVector<QStringList> filesOfSeries(kSeries);
    for (int series = 0; series < kSeries; ++series) {
        for (int i = 0; i < kPerSeries; ++i) {
            const QString seriesUid = study + QStringLiteral(".%1").arg(series + 1);
            samples << write(study, seriesUid, seriesUid + QStringLiteral(".%1").arg(i + 1), QStringLiteral("CT"),
                             series * kPerSeries + i + 1);
            uidOfFile.insert(samples.last().path, samples.last().sopInstanceUid);
            filesOfSeries[series] << samples.last().path;
        }
    }
    ASSERT_NO_FATAL_FAILURE(configure({ { "General/overwrite_image", "true" } }));
    ServerProcess server;
    ASSERT_TRUE(startServer(server)) << qPrintable(server.output());
    ASSERT_EQ(store(samples).size(), samples.size()) << qPrintable(lastStoreOutput);
    const QString sid = logIn();
    ASSERT_FALSE(sid.isEmpty());
    const QStringList options = QStringList { QStringLiteral("-v"), QStringLiteral("--no-halt") }
        + peerArguments(QStringLiteral("STORESCU"), storePort, QStringLiteral("PACS_TEST"));
    QElapsedTimer clock;
    clock.start();
    int failedStores = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Each sender sends the whole study, beginning with a series of its own.
        std::vector<TimedSender> senders(kSenders);
        for (int i = 0; i < kSenders; ++i) {
            QStringList files;
            for (int series = 0; series < kSeries; ++series)
                files << filesOfSeries.at((i + series) % kSeries);
            senders[size_t(i)].process = TestSupport::startTool(QStringLiteral("storescu"), options + files);
        }
        const auto readAll = [&] {
            for (TimedSender &sender : senders)
                sender.read(clock.elapsed());
        };
        const auto answers = [&] {
            int count = 0;
            for (const TimedSender &sender : senders)
                count += sender.answers;
            return count;
        };
        const auto allEnded = [&] {
            return std::all_of(senders.cbegin(), senders.cend(), [](const TimedSender &s) { return s.ended(); });
        };
        const auto waitForAnswers = [&](int more) {
            const int target = answers() + more;
            TestSupport::waitUntil(
                [&] {
                    readAll();
                    return answers() >= target || allEnded();
                },
                120000, 5);
        };
        qint64 lastDeletionEnd = -1;
        int removals = 0;
        const auto deleteNow = [&](const QString &path) {
            readAll();
            const int status = deleteThroughApi(sid, path);
            lastDeletionEnd = clock.elapsed();
            EXPECT_TRUE(status == 204 || status == 404) << qPrintable(path) << " answered " << status;
            removals += status == 204;
        };
        waitForAnswers(40);
        deleteNow(QStringLiteral("/v2/studies/") + study);
        for (int series = 0; series < kSeries; ++series) {
            waitForAnswers(20);
            deleteNow(QStringLiteral("/v2/series/%1.%2").arg(study).arg(series + 1));
        }
        EXPECT_GT(removals, 0);
        EXPECT_TRUE(TestSupport::waitUntil(
            [&] {
                readAll();
                return allEnded();
            },
            300000, 5));
        readAll();
        QHash<QString, qint64> lastSuccess; // SOP Instance UID -> when its last Success was read
        for (TimedSender &sender : senders) {
            failedStores += sender.failures;
            EXPECT_EQ(sender.answers, samples.size()) << "a sender stopped short";
            for (auto it = sender.lastSuccess.cbegin(); it != sender.lastSuccess.cend(); ++it) {
                const QString uid = uidOfFile.value(it.key());
                lastSuccess.insert(uid, qMax(lastSuccess.value(uid, -1), it.value()));
            }
        }
        // The aside copies of the deletions go in the background, and
        // records left for later at the collector's next try.
        EXPECT_TRUE(database->waitForValue(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS"), 0, 60000))
            << qPrintable(server.output().right(20000));
        const QSet<QString> indexed = expectIndexMatchesStorage();
        for (auto it = lastSuccess.cbegin(); it != lastSuccess.cend(); ++it) {
            if (!indexed.contains(it.key())) {
                EXPECT_LE(it.value(), lastDeletionEnd + kReadSlackMs)
                    << qPrintable(it.key()) << " answered Success after the last deletion ended, and not indexed";
            }
        }
    }
    // Sent once more, nothing deleted meanwhile: the whole study is held.
    EXPECT_EQ(store(samples).size(), samples.size()) << qPrintable(lastStoreOutput);
    EXPECT_EQ(expectIndexMatchesStorage().size(), samples.size());
    ASSERT_TRUE(server.terminate());
    const QString log = server.output();
    EXPECT_FALSE(log.contains(QRegularExpression(QStringLiteral("IndexRemoval: [^\\n]* failed after"))))
        << qPrintable(log.right(20000));
    // Deadlocks left in the log (each side runs again) are shown, not failed.
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("deadlock"), Qt::CaseInsensitive))
            std::cout << qPrintable(line) << std::endl;
    }
    std::cout << "stores answered with a failure: " << failedStores
              << ", deadlocks logged: " << log.count(QStringLiteral("deadlock")) << std::endl;

    // After a restart (its garbage pass) the same.
    ServerProcess restarted;
    ASSERT_TRUE(startServer(restarted)) << qPrintable(restarted.output());
    EXPECT_TRUE(database->waitForValue(QStringLiteral("SELECT COUNT(*) FROM DICOM_UNREMOVED_PATHS"), 0, 60000));
    EXPECT_EQ(expectIndexMatchesStorage().size(), samples.size());
    ASSERT_TRUE(restarted.terminate());
    for (const Sample &sample : samples.mid(0, 3))
        expectHeld(sample);
}

INSTANTIATE_TEST_SUITE_P(Servers, SharedFileNameServerTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
