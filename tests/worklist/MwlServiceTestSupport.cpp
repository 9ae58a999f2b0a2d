/*
 * Takes a worklist query from memory to parsed answers: the data set is written to a file, findscu
 * sends it to a server process, and a Python helper turns the answer files into JSON. SetUp
 * prepares the database, the connection pool and the peers' records, and startServer then launches
 * the server and fills in the ports that a test passes to findWorklist. One run counter pairs each
 * query file with its answer folder in the temporary directory. TearDown undoes it in reverse, the
 * server first.
 */
#include "tests/worklist/MwlServiceTestSupport.h"

#include "database/AETitle.h"
#include "database/AETitleDAO.h"
#include "tests/database/DatabaseTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace MwlTest {

namespace {

// These two lists name the same attributes that stepRecords writes as JSON keys, split by whether
// they sit at the top level or inside the step item. An attribute added on one side is needed on
// the other too, or records and answers stop lining up.
const DcmTagKey topReturnKeys[] = { DCM_PatientName,      DCM_PatientID,
                                    DCM_PatientBirthDate, DCM_PatientSex,
                                    DCM_AccessionNumber,  DCM_StudyInstanceUID,
                                    DCM_RequestedProcedureID, DCM_RequestedProcedureDescription };
const DcmTagKey stepReturnKeys[] = { DCM_Modality,
                                     DCM_ScheduledStationAETitle,
                                     DCM_ScheduledProcedureStepStartDate,
                                     DCM_ScheduledProcedureStepStartTime,
                                     DCM_ScheduledProcedureStepDescription,
                                     DCM_ScheduledProcedureStepID,
                                     DCM_ScheduledPerformingPhysicianName,
                                     DCM_ScheduledProcedureStepStatus };

// A void helper because ASSERT_TRUE can't be used in a function that returns a value, such as
// worklistQuery. A failure ends only this function, so the caller goes on with the key left as it
// was.
void putText(DcmItem &item, const DcmTagKey &tag, const QString &value)
{
    const QByteArray bytes = value.toUtf8();
    ASSERT_TRUE(item.putAndInsertOFStringArray(tag, OFString(bytes.constData(), size_t(bytes.size()))).good());
}

} // namespace

std::unique_ptr<DcmDataset> worklistQuery(const QList<QueryKey> &keys)
{
    auto query = std::make_unique<DcmDataset>();
    // Declares UTF-8, which is what putText writes; with another character set names outside ASCII
    // would be misread.
    query->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    // An empty element matches everything and asks for the attribute in the answer.
    for (const DcmTagKey &tag : topReturnKeys)
        query->insertEmptyElement(tag);
    DcmItem *step = nullptr;
    // Creates the sequence and its first item. The item belongs to the query, so the pointer is
    // good only while the query lives.
    query->findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, step, 0);
    for (const DcmTagKey &tag : stepReturnKeys)
        step->insertEmptyElement(tag);
    // Matching keys go in last because they replace the empty element of the same tag: Modality
    // "CT" with inStep set overwrites the step's empty Modality. In the opposite order the empty
    // elements would wipe the values.
    for (const QueryKey &key : keys)
        putText(key.inStep ? *step : static_cast<DcmItem &>(*query), key.tag, key.value);
    return query;
}

QJsonValue runHelper(const QString &script, const QStringList &arguments, const QByteArray &input, QString *output)
{
    QProcess process;
    // Standard output has to be pure JSON; a Python warning mixed into it would break the parsing
    // below.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral("/usr/bin/python3"),
                  QStringList { TestSupport::sourceDir() + QStringLiteral("/tests/worklist/") + script } + arguments);
    process.write(input);
    // Sends end of file, without which a script reading its input to the end would wait until the
    // timeout.
    process.closeWriteChannel();
    // Two minutes at most. The second wait lets the killed process end before QProcess is
    // destroyed, and a killed run doesn't count as a normal exit, so the result is null.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
    }
    // Reading drains the channel, so the bytes are held here for both the diagnostic output and
    // the parsing.
    const QByteArray printed = process.readAllStandardOutput();
    if (output)
        *output = QString::fromUtf8(printed + process.readAllStandardError());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QJsonValue();
    // Wrapped, so that a bare number or list parses too.
    const QJsonDocument document = QJsonDocument::fromJson("{\"v\":" + printed + "}");
    // Text that doesn't parse leaves an empty object, whose missing key gives an undefined value
    // rather than a null one. isArray() is false for both.
    return document.object().value(QStringLiteral("v"));
}

QString WorklistAnswers::finalStatus() const
{
    // Relies on the -v option that findWorklist passes. The capture stops at the first closing
    // parenthesis, and without such a line the result is a null string.
    const QRegularExpression line(QStringLiteral("Received Final Find Response \\(([^)]*)\\)"));
    const QRegularExpressionMatch match = line.match(output);
    return match.hasMatch() ? match.captured(1) : QString();
}

// Patient and procedure values are repeated for each step: two steps give two objects, and a
// procedure without steps gives none. The numeric ids become text.
QJsonArray stepRecords(const QVector<ScheduledProceduresWorklist> &procedures)
{
    QJsonArray records;
    for (const ScheduledProceduresWorklist &procedure : procedures) {
        for (const ScheduledProcedureStep &step : procedure.steps) {
            records.append(QJsonObject {
                { QStringLiteral("PatientName"), procedure.patientName },
                { QStringLiteral("PatientID"), procedure.pid },
                { QStringLiteral("PatientBirthDate"), procedure.patientDob },
                { QStringLiteral("PatientSex"), procedure.patientSex },
                { QStringLiteral("AccessionNumber"), procedure.accessionNumber },
                { QStringLiteral("StudyInstanceUID"), procedure.studyUid },
                { QStringLiteral("RequestedProcedureID"), QString::number(procedure.id) },
                { QStringLiteral("RequestedProcedureDescription"), procedure.procDescription },
                { QStringLiteral("Modality"), step.modality },
                { QStringLiteral("ScheduledStationAETitle"), step.stationAeTitle },
                { QStringLiteral("ScheduledProcedureStepStartDate"), step.startDate },
                { QStringLiteral("ScheduledProcedureStepStartTime"), step.startTime },
                { QStringLiteral("ScheduledProcedureStepDescription"), step.stepDescription },
                { QStringLiteral("ScheduledProcedureStepID"), QString::number(step.id) },
                { QStringLiteral("ScheduledPerformingPhysicianName"), step.physicianName },
                { QStringLiteral("ScheduledProcedureStepStatus"), step.status },
            });
        }
    }
    return records;
}

void MwlServiceTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    database = std::make_unique<TestSupport::TestDatabase>(GetParam());
    ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());
    pool = std::make_unique<DatabaseConnectionPool>(DatabaseTest::settingsOf(*database, 4), QStringLiteral("mwl-"));
    // Registered before the inserts below, because AETitleDAO::insert is handed no connection.
    DatabaseConnectionPool::setInstance(pool.get());

    // Rights are flags joined with |. The store peer is a registered title without the find right,
    // which differs from an unknown title.
    const struct
    {
        const char *title;
        int rights;
    } peers[] = {
        { kFindPeer, AETitle::Find },
        { kModalityPeer, AETitle::Find | AETitle::Worklist },
        { kStorePeer, AETitle::Store },
    };
    for (const auto &peer : peers) {
        AETitle record(0, QLatin1String(peer.title), QStringLiteral("127.0.0.1"), 104, false, peer.rights,
                       AETitle::Dicom, QString(), QStringLiteral("worklist peer"), QString());
        int id = 0;
        ASSERT_TRUE(AETitleDAO::insert(record, &id));
    }
}

// Also runs when SetUp stopped early, so the pointers may still be null. The server goes before
// its database, and the shared instance is cleared before the pool it points to is destroyed.
void MwlServiceTest::TearDown()
{
    if (server.isRunning()) {
        EXPECT_TRUE(server.terminate());
    }
    DatabaseConnectionPool::setInstance(nullptr);
    pool.reset();
    database.reset();
}

// A fatal assertion here ends only this function; a test that must not go on has to check for it
// after the call.
void MwlServiceTest::startServer(const QString &extraConfiguration)
{
    // The ports are read from this text before the extra configuration is appended, so a port set
    // there wouldn't show up in mwlPort or secureMwlPort.
    const QString configuration = TestSupport::serverConfiguration(dir.path(), database->configurationSection());
    mwlPort = TestSupport::configuredNumber(configuration, QStringLiteral("mwl_service\\unsecure\\port"));
    secureMwlPort = TestSupport::configuredNumber(configuration, QStringLiteral("mwl_service\\secure\\port"));
    ASSERT_GT(mwlPort, 0);
    ASSERT_GT(secureMwlPort, 0);
    ASSERT_TRUE(server.startWithConfiguration(dir.path(), configuration + extraConfiguration))
        << qPrintable(server.output());
    // The listeners start after the mode line; the services are up once echo passes.
    ASSERT_TRUE(TestSupport::waitForEcho({ QStringLiteral("-aet"), QLatin1String(kFindPeer), QStringLiteral("-aec"),
                                           QLatin1String(kServerTitle), QStringLiteral("127.0.0.1"),
                                           QString::number(mwlPort) }))
        << qPrintable(server.output());
}

QString MwlServiceTest::writeQueryFile(DcmDataset &query)
{
    // The counter is raised before use, so the first file is query-1.dcm.
    const QString path = dir.filePath(QStringLiteral("query-%1.dcm").arg(++runCounter));
    // The file format object works on its own copy, so the caller's query can be used again.
    DcmFileFormat file(&query);
    EXPECT_TRUE(file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good());
    return path;
}

WorklistAnswers MwlServiceTest::findWorklist(int port, const QString &callingTitle, DcmDataset &query,
                                             const QStringList &extraOptions)
{
    // Must precede the folder name, since it advances runCounter: the third query gives
    // query-3.dcm and answers-3.
    const QString queryFile = writeQueryFile(query);
    const QString outputFolder = dir.filePath(QStringLiteral("answers-%1").arg(runCounter));
    QDir().mkpath(outputFolder);
    // -W selects the worklist model, -X writes each answer to a file under -od, and -v prints the
    // final response line that finalStatus looks for.
    QStringList arguments { QStringLiteral("-v"), QStringLiteral("-W"), QStringLiteral("-aet"), callingTitle,
                            QStringLiteral("-aec"), QLatin1String(kServerTitle), QStringLiteral("-X"),
                            QStringLiteral("-od"), outputFolder };
    arguments << extraOptions << QStringLiteral("127.0.0.1") << QString::number(port) << queryFile;
    const TestSupport::ProcessResult run = TestSupport::runTool(QStringLiteral("findscu"), arguments);

    WorklistAnswers result;
    result.finished = run.finished;
    result.output = run.output;
    QStringList files;
    // The names carry a padded number, so sorting by name keeps the order of arrival.
    for (const QString &name : QDir(outputFolder).entryList({ QStringLiteral("rsp*.dcm") }, QDir::Files, QDir::Name))
        files << QDir(outputFolder).filePath(name);
    result.files = files;
    // Without files the helper isn't run and answers stays empty. That alone doesn't tell "no
    // match" from a failed query; finished and finalStatus do.
    if (!files.isEmpty()) {
        QString helperOutput;
        const QJsonValue answers
            = runHelper(QStringLiteral("worklist_files.py"), QStringList { QStringLiteral("read") } + files, {},
                        &helperOutput);
        EXPECT_TRUE(answers.isArray()) << qPrintable(helperOutput);
        result.answers = answers.toArray();
    }
    return result;
}

bool MwlServiceTest::exec(const QString &statement)
{
    QSqlQuery query(database->connection());
    const bool ok = query.exec(statement);
    EXPECT_TRUE(ok) << qPrintable(query.lastError().text()) << "\n" << qPrintable(statement);
    return ok;
}

int MwlServiceTest::integerOf(const QString &statement)
{
    QSqlQuery query(database->connection());
    EXPECT_TRUE(query.exec(statement)) << qPrintable(query.lastError().text());
    // A failed statement also yields -1, besides the recorded failure. A NULL column reads as 0,
    // not -1.
    return query.next() ? query.value(0).toInt() : -1;
}

QString MwlServiceTest::textOf(const QString &statement)
{
    QSqlQuery query(database->connection());
    EXPECT_TRUE(query.exec(statement)) << qPrintable(query.lastError().text());
    // A missing row and a NULL column both compare equal to an empty string.
    return query.next() ? query.value(0).toString() : QString();
}

} // namespace MwlTest
