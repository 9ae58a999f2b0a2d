// The statuses the server binary answers C-STORE requests with, as storescu
// sees them: what can never be stored is refused with 0xC000 and its reason,
// what may pass later (the temporary folder full) with 0xA700, whether the
// data set came in one PDV or in many; after each refusal the association
// goes on and stores the next object.
#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <csignal>
#include <sys/resource.h>

using namespace DicomNetTest;
using TestSupport::ServerProcess;
using TestSupport::TestDatabase;

namespace {

// The response storescu -v reported for each file, in sending order.
QStringList responses(const QString &output)
{
    QStringList found;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        // The search starts anywhere in the line because storescu's logger puts its own prefix
        // before the message. Cutting at the match leaves text that can be compared whole with
        // constants such as kSuccess.
        const int start = line.indexOf(QLatin1String("Received Store Response"));
        if (start >= 0)
            found.append(line.mid(start).trimmed());
    }
    return found;
}

// Gives a sample file other values.
bool rewrite(const QString &path, const QList<QPair<DcmTagKey, QByteArray>> &values)
{
    DcmFileFormat file;
    if (file.loadFile(path.toLocal8Bit().constData()).bad())
        return false;
    for (const auto &value : values)
        file.getDataset()->putAndInsertString(value.first, value.second.constData());
    // The sample is written back over the file it was loaded from, in the transfer syntax sample()
    // gave it, so a path taken before the rewrite stays valid.
    return file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good();
}

// Files this process and the children it starts meanwhile write are cut at
// the size (writes beyond it fail, as on a full disk); undone when it goes.
class FileSizeLimit
{
public:
    // Soft limit and signal disposition both pass to a child process, so a server started while
    // this object lives keeps them for its whole life, even after the destructor has restored this
    // process.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        // By default SIGXFSZ ends the process that writes past the limit. Ignored, it lets the
        // write fail with an error the program can handle. It is set before the limit, so no write
        // can meet the limit with the default action in force.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, which is what lets the
        // destructor raise the soft one again without privileges.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // The reverse order of the constructor: the limit is lifted first, so no write can raise
        // the signal once its old handler is back.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit saved {};
    void (*previousHandler)(int) = SIG_DFL;
};

// Runs each test once per database driver, with a fresh folder, database and configuration. SetUp
// does not start the server: a test first writes its samples, and may set a file size limit,
// before it calls startServer().
class StoreStatusTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The parameter is the name of the driver, so the same expectations hold for whichever
        // database the server indexes into.
        database = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(database->addStorageAndStorescu(storage));
        QString configPath;
        // Fills in configPath and storePort; startServer() and send() both depend on that port.
        ASSERT_TRUE(writeServerIni(dir.path(), database->configurationSection(8), &configPath, &storePort));
        // Quiet enough that the log stays far below a file size limit.
        QFile config(configPath);
        ASSERT_TRUE(config.open(QIODevice::ReadWrite));
        const QByteArray ini = config.readAll().replace("level=DEBUG", "level=INFO");
        // After readAll() the position is at the end of the file. Emptying the file brings it back
        // to 0, so the changed text replaces the old one and does not follow it.
        config.resize(0);
        config.write(ini);
    }

    bool startServer()
    {
        // Starting the process is not enough: the wait for the log line with the port keeps send()
        // from connecting before the server listens. False means that either step failed.
        return server.startOnConfiguration(dir.path())
            && server.waitForOutput(QStringLiteral("listen port  %1").arg(storePort));
    }

    // A sample object under the test folder; rows x columns of 16-bit pixels.
    QString sample(const QString &name, int rows = 16, int columns = 16)
    {
        const QString path = dir.filePath(name + QStringLiteral(".dcm"));
        // The counter gives each sample of a test its own SOP Instance UID: the first ends in
        // 68.1, the second in 68.2. It starts again for each test, as googletest builds a new
        // fixture for each. An empty path is returned when the file could not be written.
        const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.543.68.%1").arg(++samples);
        return writeSampleObject(path, uid, EXS_LittleEndianExplicit, rows, columns) ? path : QString();
    }

    // Sends the files on one association, going on after a refusal; the
    // response to each.
    QStringList send(const QStringList &files) const
    {
        // The -v option makes storescu print the response lines that responses() looks for, and
        // --no-halt makes it send the remaining files after a refusal. The tool's exit status is
        // not looked at here; callers judge the answers alone.
        const ToolResult result = runTool(
            QStringLiteral("storescu"),
            QStringList { QStringLiteral("-v"), QStringLiteral("--no-halt"), QStringLiteral("-aet"),
                          QStringLiteral("STORESCU"),
                          QStringLiteral("-aec"), QStringLiteral("PACS_TEST"), QStringLiteral("127.0.0.1"),
                          QString::number(storePort) }
                + files,
            60000);
        return responses(result.output);
    }

    int indexedCount(const QString &file) const
    {
        // The UID is read from the file at the time of the call, so for a rewritten sample it is
        // the rewritten one. A failed query gives -1, which cannot be mistaken for the 0 that
        // means nothing was stored.
        QSqlQuery query(database->connection());
        query.exec(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'")
                       .arg(sopInstanceOf(file)));
        return query.next() ? query.value(0).toInt() : -1;
    }

    QTemporaryDir dir;
    std::unique_ptr<TestDatabase> database;
    QString storage;
    int storePort = 0;
    int samples = 0;
    // Declared last and therefore destroyed first, while the database and the temporary folder
    // still exist.
    ServerProcess server;
};

// The exact texts storescu prints for a status. They name a class of statuses and not a number, so
// comparing with them tells 0xA7xx from 0xCxxx but not two codes within one class.
const QLatin1String kSuccess("Received Store Response (Success)");
const QLatin1String kOutOfResources("Received Store Response (Refused: OutOfResources)");
const QLatin1String kCannotUnderstand("Received Store Response (Error: CannotUnderstand)");

} // namespace

TEST_P(StoreStatusTest, ObjectsThatCanNeverBeStoredAreRefusedWithTheirReason)
{
    const QString first = sample(QStringLiteral("first"));
    const QString longPatientId = sample(QStringLiteral("long-patient-id"));
    const QString longAccession = sample(QStringLiteral("long-accession"));
    const QString longStudyId = sample(QStringLiteral("long-study-id"));
    const QString elsewhere = sample(QStringLiteral("elsewhere"));
    const QString last = sample(QStringLiteral("last"));
    // One character more than the 64 named in the reasons expected below.
    const QByteArray tooLong(65, '7');
    ASSERT_TRUE(rewrite(longPatientId, { { DCM_PatientID, tooLong } }));
    ASSERT_TRUE(rewrite(longAccession, { { DCM_AccessionNumber, tooLong } }));
    ASSERT_TRUE(rewrite(longStudyId, { { DCM_StudyID, tooLong } }));
    // The first object's SOP Instance UID under another study and series.
    ASSERT_TRUE(rewrite(elsewhere, { { DCM_SOPInstanceUID, sopInstanceOf(first).toLatin1() },
                                     { DCM_StudyInstanceUID, "1.2.826.0.1.3680043.10.543.68.90.2" },
                                     { DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.10.543.68.90.1" } }));
    ASSERT_TRUE(startServer()) << qPrintable(server.output());

    struct Case
    {
        const char *name;
        QString file;
        QLatin1String response;
    };
    // The order matters: "elsewhere" clashes only once "first" is indexed, so it must come after
    // it. "last" shows that four refusals in a row leave the association usable.
    const QList<Case> cases { { "first", first, kSuccess },
                              { "Patient ID of 65 characters", longPatientId, kCannotUnderstand },
                              { "Accession Number of 65 characters", longAccession, kCannotUnderstand },
                              { "Study ID of 65 characters", longStudyId, kCannotUnderstand },
                              { "SOP Instance UID under another study", elsewhere, kCannotUnderstand },
                              { "last", last, kSuccess } };
    QStringList files;
    for (const Case &c : cases)
        files.append(c.file);
    const QStringList answers = send(files);
    // Stops here on a missing answer, as the loop below reads answers by the index of the case.
    ASSERT_EQ(answers.size(), cases.size()) << qPrintable(answers.join(QLatin1Char('\n')));
    for (int i = 0; i < cases.size(); ++i)
        EXPECT_EQ(answers.at(i), cases.at(i).response) << cases.at(i).name;

    // "elsewhere" carries the same UID, so a count of 1 also shows that the refused object added
    // no second row.
    EXPECT_EQ(indexedCount(first), 1);
    EXPECT_EQ(indexedCount(longPatientId), 0);
    EXPECT_EQ(indexedCount(last), 1);
    const QString log = server.output();
    // responses() keeps only the status text, so the reasons are looked for in the server's log.
    for (const char *reason : { "Patient ID is longer than 64 characters",
                                "Accession Number is longer than 64 characters",
                                "Study ID is longer than 64 characters",
                                "study, series and object are inconsistent" })
        EXPECT_TRUE(log.contains(QLatin1String(reason))) << reason;
    // Fails only if both words occur somewhere in the log, not necessarily in one line; either
    // word alone is accepted.
    EXPECT_FALSE(log.contains(QLatin1String("connection"), Qt::CaseInsensitive)
                 && log.contains(QLatin1String("lost"), Qt::CaseInsensitive))
        << "a data error is not a lost database connection\n"
        << qPrintable(log);
}

TEST_P(StoreStatusTest, AFullTemporaryFolderRefusesOneObjectAndTheAssociationGoesOn)
{
    // 230 x 230 16-bit pixels come in one PDV (the server takes PDUs of
    // 128 KiB), 512 x 512 in several; both are beyond the limit.
    const QString onePdv = sample(QStringLiteral("one-pdv"), 230, 230);
    // The pixels take 512 x 512 x 2 = 524288 bytes, four times 128 KiB before any other attribute
    // is counted, so the limit is met while later PDVs are still to come.
    const QString manyPdvs = sample(QStringLiteral("many-pdvs"), 512, 512);
    const QString small = sample(QStringLiteral("small"));
    const QString smallToo = sample(QStringLiteral("small-too"));
    {
        // 96 KiB are 98304 bytes. The smaller of the two large objects has 230 x 230 x 2 = 105800
        // bytes of pixels, above the limit yet below the 131072 bytes of a PDU. The block ends the
        // limit as soon as the server runs: the server keeps it, while storescu and this process
        // do not. The large samples had to be written before it.
        const FileSizeLimit limit(96 * 1024);
        ASSERT_TRUE(startServer()) << qPrintable(server.output());
    }
    // Each refused object is followed by a small one, so both ways of receiving are shown to leave
    // the association usable.
    const QStringList answers = send({ onePdv, small, manyPdvs, smallToo });
    EXPECT_EQ(answers,
              QStringList({ kOutOfResources, kSuccess, kOutOfResources, kSuccess }))
        << qPrintable(server.output());
    EXPECT_EQ(indexedCount(onePdv), 0);
    EXPECT_EQ(indexedCount(small), 1);
    EXPECT_EQ(indexedCount(smallToo), 1);
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("tmp"))).entryList(QDir::Files).size() <= 1)
        << "no received file left but the next object's";
}

// A router that rewrote the command and not the data set (or the other way
// round): the object the sender is told about is not the one received. Each
// is refused 0xA900 (as DCMTK's storescp answers) with nothing stored under
// either UID, a WARN line names both, and the association goes on; the MWL
// listener, which takes C-STORE too, refuses the same way.
TEST_P(StoreStatusTest, ADataSetThatIsNotTheCommandsObjectIsRefusedA900)
{
    const QString before = sample(QStringLiteral("before"));
    const QString rewrittenInstance = sample(QStringLiteral("rewritten-instance"));
    const QString rewrittenClass = sample(QStringLiteral("rewritten-class"));
    const QString after = sample(QStringLiteral("after"));
    const QString viaWorklist = sample(QStringLiteral("via-worklist"));
    const QString afterViaWorklist = sample(QStringLiteral("after-via-worklist"));
    ASSERT_TRUE(startServer()) << qPrintable(server.output());
    QFile ini(dir.filePath(QStringLiteral("server.ini")));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    // The port is read back from the configuration, as the fixture keeps only the store port. The
    // doubled backslashes stand for single ones in the key.
    const int mwlPort = TestSupport::configuredNumber(QString::fromUtf8(ini.readAll()),
                                                      QStringLiteral("mwl_service\\unsecure\\port"));
    // startServer() waits for the store port alone, so this listener needs a wait of its own.
    ASSERT_TRUE(TestSupport::waitUntilListening(mwlPort));

    // These UIDs lie outside the range sample() hands out, so a row found under one of them could
    // only come from a command.
    const QString commandInstance = QStringLiteral("1.2.826.0.1.3680043.10.543.68.99.1");
    const QString commandInstanceViaWorklist = QStringLiteral("1.2.826.0.1.3680043.10.543.68.99.2");
    const QString mrImage = QStringLiteral("1.2.840.10008.5.1.4.1.1.4");
    struct Case
    {
        const char *name;
        int port;
        QString file;
        QString sopClass; // the command's when not the data set's
        QString sopInstance;
        int status;
    };
    // Cases for the store port must all stand before those for the MWL port: the responses are
    // collected port by port and then matched to the cases by index.
    const QList<Case> cases {
        { "a matching object", storePort, before, {}, {}, 0x0000 },
        { "another SOP Instance UID", storePort, rewrittenInstance, {}, commandInstance, 0xA900 },
        { "another SOP Class UID", storePort, rewrittenClass, mrImage, {}, 0xA900 },
        { "a matching object after them", storePort, after, {}, {}, 0x0000 },
        { "another SOP Instance UID to the MWL listener", mwlPort, viaWorklist, {}, commandInstanceViaWorklist,
          0xA900 },
        { "a matching object to the MWL listener", mwlPort, afterViaWorklist, {}, {}, 0x0000 },
    };
    QMap<int, QJsonArray> requests;
    for (const Case &c : cases) {
        QJsonObject request { { QStringLiteral("file"), c.file } };
        if (!c.sopClass.isEmpty())
            request.insert(QStringLiteral("sopClass"), c.sopClass);
        if (!c.sopInstance.isEmpty())
            request.insert(QStringLiteral("sopInstance"), c.sopInstance);
        requests[c.port].append(request);
    }
    QList<QJsonValue> responses;
    // The ports are listed by hand because the map would go through them by number, and the MWL
    // port may be the lower one.
    for (const int port : { storePort, mwlPort }) {
        const QString listed = dir.filePath(QStringLiteral("requests-%1.json").arg(port));
        QFile file(listed);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(requests.value(port)).toJson());
        // Closing writes out the buffered text before the script opens the file.
        file.close();
        // One association per listener: a refusal leaves it usable.
        const ToolResult sent = runTool(QStringLiteral("/usr/bin/python3"),
                                        { TestSupport::sourceDir() + QStringLiteral("/tests/dicom_net/cstore_requester.py"),
                                          QStringLiteral("127.0.0.1"), QString::number(port),
                                          QStringLiteral("STORESCU"), QStringLiteral("PACS_TEST"), listed });
        ASSERT_TRUE(sent.succeeded()) << qPrintable(sent.output) << qPrintable(server.output().right(3000));
        const QJsonArray answered = QJsonDocument::fromJson(sent.output.toUtf8()).array();
        // Output that is not JSON gives an empty array and fails here too. Equal sizes also keep
        // the responses of the second port in step with their cases.
        ASSERT_EQ(answered.size(), requests.value(port).size()) << qPrintable(sent.output);
        for (const QJsonValue &response : answered)
            responses.append(response);
    }

    const QString log = server.output();
    for (int i = 0; i < cases.size(); ++i) {
        const Case &c = cases.at(i);
        SCOPED_TRACE(c.name);
        const QJsonObject response = responses.at(i).toObject();
        EXPECT_EQ(response.value(QStringLiteral("status")).toInt(), c.status);
        const QString received = sopInstanceOf(c.file);
        if (c.status == 0x0000) {
            EXPECT_EQ(indexedCount(c.file), 1);
            continue;
        }
        EXPECT_FALSE(response.value(QStringLiteral("errorComment")).toString().isEmpty());
        EXPECT_EQ(indexedCount(c.file), 0);
        // The UID the command carried. When only the class was changed it equals the received one;
        // otherwise it is a different UID, which has to be checked for rows as well.
        const QString named = c.sopInstance.isEmpty() ? received : c.sopInstance;
        QSqlQuery query(database->connection());
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'")
                                   .arg(named)));
        EXPECT_TRUE(query.next() && query.value(0).toInt() == 0) << "nothing under the command's UID";
        // One WARN line naming the command's object and the data set's.
        const QString commandClass = c.sopClass.isEmpty() ? QStringLiteral(UID_CTImageStorage) : c.sopClass;
        // The UIDs are escaped so that their dots match only dots. The dot in "WARN.*" does not
        // match a line break, so level and message must stand in the same line.
        const QRegularExpression line(QStringLiteral("WARN.* C-Store: the object with uid %1 of SOP class %2 is "
                                                     "refused: its data set carries SOP Instance UID %3 of SOP class %4")
                                          .arg(QRegularExpression::escape(named),
                                               QRegularExpression::escape(commandClass),
                                               QRegularExpression::escape(received),
                                               QRegularExpression::escape(QStringLiteral(UID_CTImageStorage))));
        EXPECT_TRUE(line.match(log).hasMatch()) << qPrintable(log.right(3000));
    }
    // Two associations were made, one per listener, hence one file more than in the test of the
    // full folder.
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("tmp"))).entryList(QDir::Files).size() <= 2)
        << "no received file left but each association's next one";
}

// Creates the whole suite once for each driver in the list; SetUp() receives the driver through
// GetParam().
INSTANTIATE_TEST_SUITE_P(Servers, StoreStatusTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);
