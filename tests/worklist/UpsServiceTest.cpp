// The UPS service of the server binary against odil peers (the requests)
// and pydicom (the data sets that come back), on PostgreSQL and MariaDB.
#include "database/AETitle.h"
#include "database/AETitleDAO.h"
#include "tests/worklist/MwlServiceTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

using namespace MwlTest;

// Drives the UPS service of a started server through a Python requester and checks the statuses,
// the returned data sets and the database rows. Small builders make JSON requests, run() sends a
// list of them over one association, and the results come back as an array that the tests pair
// with the requests by position. UpsTest prepares the callers, the server and the port, so its
// SetUp has to succeed before a request can be sent. Effects are read from the tables with
// stepRow(), and refusals are shown to leave no trace by comparing two snapshot() texts.
constexpr const char *kPerformer = "UPS_PERFORMER"; // find, worklist and store rights
constexpr const char *kRegional = "REGIONAL_PACS"; // the regional PACS of the settings
constexpr const char *kEveryRight = "UPS_ALL_RIGHTS"; // find, get/move, store and worklist rights
// Negative, so it cannot equal a DICOM status, which is an unsigned 16-bit number. A closed
// association therefore fails a comparison with an expected status.
constexpr int kClosed = -1;

// Texts of a data set in pydicom's JSON form: the first value of an
// attribute (tag "ggggeeee"), following a path of sequences (first items).
QString valueOf(const QJsonValue &dataset, const QStringList &path)
{
    // Each path step takes the first value under a tag and goes on from there: { "0074100E",
    // "00080100" } enters the first item of the sequence and then reads its code value.
    QJsonValue current = dataset;
    for (int i = 0; i < path.size(); ++i) {
        const QJsonArray values = current.toObject().value(path.at(i)).toObject().value(QStringLiteral("Value")).toArray();
        // An absent tag and a tag without values both end here as an empty string. A test that
        // must tell them apart uses hasAttribute().
        if (values.isEmpty())
            return QString();
        current = values.first();
    }
    // Person names are objects in this JSON form, so the text is taken from their alphabetic
    // group.
    if (current.isObject() && current.toObject().contains(QStringLiteral("Alphabetic")))
        return current.toObject().value(QStringLiteral("Alphabetic")).toString();
    // toInt() gives 0 for a number that is not whole, so this suits integer attributes only.
    return current.isDouble() ? QString::number(current.toInt()) : current.toString();
}

bool hasAttribute(const QJsonValue &dataset, const QString &tag)
{
    // True for an attribute that is present but empty, which valueOf() cannot show. The tests use
    // it to prove that something, such as the Transaction UID, was not sent at all.
    return dataset.toObject().contains(tag);
}

// Builds a creation the server accepts as it stands; the refusal cases change or remove one
// attribute of it. The accession number and study UID derive from the patient ID: "PAT-7" gives
// "ACC-PAT-7" and a study UID ending in ".7". The Transaction UID is null, meaning present without
// a value, because a creation that fills it is expected to be refused with 0x0110. The code
// "C-OLD" differs from the one in cancelRequest(), so a test can see which of the two was used.
QJsonObject createDataset(const QString &pid, const QString &name, const QString &label, const QString &start)
{
    return QJsonObject {
        { QStringLiteral("SpecificCharacterSet"), QStringLiteral("ISO_IR 192") },
        { QStringLiteral("ScheduledProcedureStepPriority"), QStringLiteral("MEDIUM") },
        { QStringLiteral("InputReadinessState"), QStringLiteral("READY") },
        { QStringLiteral("ProcedureStepLabel"), label },
        { QStringLiteral("WorklistLabel"), QStringLiteral("CT worklist") },
        { QStringLiteral("ScheduledProcedureStepStartDateTime"), start },
        { QStringLiteral("RequestedProcedureID"), QStringLiteral("RP1") },
        { QStringLiteral("TransactionUID"), QJsonValue() },
        { QStringLiteral("RequestedProcedureDescription"), QStringLiteral("Chest CT") },
        { QStringLiteral("PatientID"), pid },
        { QStringLiteral("PatientName"), name },
        { QStringLiteral("PatientBirthDate"), QStringLiteral("19700101") },
        { QStringLiteral("PatientSex"), QStringLiteral("F") },
        { QStringLiteral("AdmissionID"), QStringLiteral("ADM1") },
        { QStringLiteral("StudyInstanceUID"), QStringLiteral("1.2.826.0.1.3680043.2.1.") + pid.right(1) },
        { QStringLiteral("AccessionNumber"), QStringLiteral("ACC-") + pid },
        { QStringLiteral("ProcedureStepState"), QStringLiteral("SCHEDULED") },
        { QStringLiteral("ScheduledHumanPerformersSequence"),
          QJsonArray { QJsonObject { { QStringLiteral("HumanPerformerName"), QStringLiteral("JONES^B") },
                                     { QStringLiteral("HumanPerformerOrganization"), QStringLiteral("RAD") } } } },
        { QStringLiteral("ScheduledWorkitemCodeSequence"),
          QJsonArray { QJsonObject { { QStringLiteral("CodeValue"), QStringLiteral("C-OLD") },
                                     { QStringLiteral("CodingSchemeDesignator"), QStringLiteral("99X") },
                                     { QStringLiteral("CodingSchemeVersion"), QStringLiteral("1") },
                                     { QStringLiteral("CodeMeaning"), QStringLiteral("old code") } } } },
    };
}

// The default is Undefined rather than null, so a request made without a data set has no "dataset"
// key at all. An N-GET is built that way, for example.
QJsonObject request(const char *command, const QString &uid, const QJsonValue &dataset = QJsonValue::Undefined)
{
    QJsonObject object { { QStringLiteral("command"), QLatin1String(command) }, { QStringLiteral("uid"), uid } };
    if (!dataset.isUndefined())
        object.insert(QStringLiteral("dataset"), dataset);
    return object;
}

QJsonObject create(const QString &uid, const QJsonObject &dataset)
{
    return request("create", uid, dataset);
}

// An N-ACTION of type 1, sent under the Pull class. The same Transaction UID has to accompany the
// claim and the later COMPLETED or CANCELED, or the server answers 0xC301. An empty one is passed
// on as it is, which a refusal case relies on.
QJsonObject changeState(const QString &uid, const QString &transactionUid, const QString &state)
{
    QJsonObject object = request("action", uid,
                                 QJsonObject { { QStringLiteral("TransactionUID"), transactionUid },
                                               { QStringLiteral("ProcedureStepState"), state } });
    object.insert(QStringLiteral("actionType"), 1);
    object.insert(QStringLiteral("sopClass"), QStringLiteral("pull"));
    return object;
}

// An N-ACTION of type 2, which asks for a cancellation and carries no Transaction UID. Its
// expected outcome depends on the state of the workitem: 0 while SCHEDULED, 0xC312 in progress,
// 0xC311 once COMPLETED and 0xB304 once CANCELED.
QJsonObject cancelRequest(const QString &uid, bool complete = true)
{
    QJsonObject dataset { { QStringLiteral("ReasonForCancellation"), QStringLiteral("patient left") },
                          { QStringLiteral("ContactDisplayName"), QStringLiteral("Desk") },
                          { QStringLiteral("ProcedureStepDiscontinuationReasonCodeSequence"),
                            QJsonArray { QJsonObject { { QStringLiteral("CodeValue"), QStringLiteral("C-NEW") },
                                                       { QStringLiteral("CodingSchemeDesignator"), QStringLiteral("99Y") },
                                                       { QStringLiteral("CodingSchemeVersion"), QStringLiteral("2") },
                                                       { QStringLiteral("CodeMeaning"), QStringLiteral("left") } } } } };
    if (complete)
        dataset.insert(QStringLiteral("ContactURI"), QStringLiteral("tel:100"));
    QJsonObject object = request("action", uid, dataset);
    object.insert(QStringLiteral("actionType"), 2);
    return object;
}

// The N-SET of what a performer did, which completion needs: the performed
// item with its end and output.
QJsonObject reportResults(const QString &uid, const QString &transactionUid, const char *end = "20261215103000")
{
    // The output sequence is present but empty; the tests expect completion to succeed with that.
    const QJsonObject item { { QStringLiteral("PerformedProcedureStepStartDateTime"), QStringLiteral("20261215093000") },
                             { QStringLiteral("PerformedProcedureStepEndDateTime"), QLatin1String(end) },
                             { QStringLiteral("OutputInformationSequence"), QJsonArray {} } };
    return request("set", uid,
                   QJsonObject { { QStringLiteral("TransactionUID"), transactionUid },
                                 { QStringLiteral("UnifiedProcedureStepPerformedProcedureSequence"), QJsonArray { item } } });
}

QJsonObject find(const QJsonObject &keys)
{
    // These three come back with each match, and matchedUids() depends on the SOP Instance UID
    // being among them. The caller's keys go in afterwards, so find() with PatientID "PAT-1"
    // replaces the null PatientID and turns it from a return key into a matching key.
    QJsonObject identifier { { QStringLiteral("SOPInstanceUID"), QJsonValue() },
                             { QStringLiteral("ProcedureStepState"), QJsonValue() },
                             { QStringLiteral("PatientID"), QJsonValue() } };
    for (auto key = keys.begin(); key != keys.end(); ++key)
        identifier.insert(key.key(), key.value());
    return request("find", QString(), identifier);
}

// Takes its object by value, so a request built once can be reused under another class. The class
// is either the word "pull" or a UID written out, and it replaces one already set.
QJsonObject withSopClass(QJsonObject object, const QString &sopClass)
{
    object.insert(QStringLiteral("sopClass"), sopClass);
    return object;
}

// A closed association takes precedence over a status in the same result. A result with neither
// key reads as 0, the value of success, so run() reports a requester that failed on its own.
int statusOf(const QJsonValue &result)
{
    return result.toObject().value(QStringLiteral("closed")).toBool() ? kClosed
                                                                       : result.toObject().value(QStringLiteral("status")).toInt();
}

class UpsTest : public MwlServiceTest
{
protected:
    // Order matters: the base fixture first, then the AE titles, then the server, so that both
    // rows exist when it starts. The port is read last, from the configuration file that
    // startServer() leaves in the directory.
    void SetUp() override
    {
        MwlServiceTest::SetUp();
        // A fatal assertion only leaves the function it stands in. Without this check the set-up
        // would go on with a fixture that the base class could not prepare; the same holds after
        // startServer() below.
        if (HasFatalFailure())
            return;
        AETitle performer(0, QLatin1String(kPerformer), QStringLiteral("127.0.0.1"), 104, false,
                          AETitle::Find | AETitle::Worklist | AETitle::Store, AETitle::Dicom, QString(),
                          QStringLiteral("UPS performer"), QString());
        int id = 0;
        ASSERT_TRUE(AETitleDAO::insert(performer, &id));
        // The one right this title has beyond the performer's is GetMove. The first test uses the
        // pair to show that N-GET depends on it.
        AETitle everything(0, QLatin1String(kEveryRight), QStringLiteral("127.0.0.1"), 104, false,
                           AETitle::Find | AETitle::GetMove | AETitle::Worklist | AETitle::Store, AETitle::Dicom,
                           QString(), QStringLiteral("UPS reader"), QString());
        ASSERT_TRUE(AETitleDAO::insert(everything, &id));
        // This fixture inserts no AE title row for the regional PACS. Its title reaches the server
        // through this section of the settings, and the tests then call the service under it.
        startServer(QStringLiteral("\n[regional_pacs]\nae_title=%1\naddress=127.0.0.1\nport=%2\n")
                        .arg(QLatin1String(kRegional))
                        .arg(TestSupport::freePort()));
        if (HasFatalFailure())
            return;
        QFile config(dir.filePath(QStringLiteral("server.ini")));
        ASSERT_TRUE(config.open(QIODevice::ReadOnly));
        // The doubled backslashes are C++ escapes, so the key searched for has single ones. The
        // value is checked to be above 0 because each later connection uses it.
        upsPort = TestSupport::configuredNumber(QString::fromUtf8(config.readAll()),
                                                QStringLiteral("ups_service\\unsecure\\port"));
        ASSERT_GT(upsPort, 0);
    }

    // Runs the requester (killed when it outlasts its time).
    QJsonValue runRequester(const QStringList &arguments, const QByteArray &input, QString *output)
    {
        QProcess process;
        process.start(QStringLiteral("/usr/bin/python3"),
                      QStringList { TestSupport::sourceDir() + QStringLiteral("/tests/worklist/ups_requester.py") }
                          + arguments);
        process.write(input);
        // Closing the channel gives the script its end of input; a script that reads to the end
        // would otherwise wait until the timeout.
        process.closeWriteChannel();
        // Four minutes are allowed, in milliseconds. A process still running after that is killed,
        // which makes its exit status abnormal, so the caller gets null.
        process.waitForFinished(240000);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        // Standard output is kept apart because it alone is parsed as JSON. Both streams go into
        // the caller's text, so a failure message can show what the script reported as an error.
        const QByteArray printed = process.readAllStandardOutput();
        *output = QString::fromUtf8(printed + process.readAllStandardError());
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return QJsonValue();
        // Wrapping the output in an object lets one call return whatever JSON value was printed:
        // an array for run(), an object for the claim mode. Output that is empty or not JSON gives
        // an undefined value, which fails the callers' isArray() and isObject() checks.
        return QJsonDocument::fromJson("{\"v\":" + printed + "}").object().value(QStringLiteral("v"));
    }

    // The requests over one association of the caller; one result each.
    QJsonArray run(const QJsonArray &requests, const char *caller = kPerformer)
    {
        QString output;
        const QJsonValue results = runRequester(
            { QStringLiteral("127.0.0.1"), QString::number(upsPort), QLatin1String(caller), QLatin1String(kServerTitle) },
            QJsonDocument(requests).toJson(), &output);
        // EXPECT is used because the ASSERT macros cannot stand in a function that returns a
        // value. After a failure the array is empty, so the tests assert its size before they
        // index into it.
        EXPECT_TRUE(results.isArray()) << qPrintable(output) << qPrintable(server.output().right(3000));
        return results.toArray();
    }

    // Uses an association of its own for the single request. If nothing came back the result is an
    // empty object, and run() has already recorded the failure unless the requester printed an
    // empty array.
    QJsonObject runOne(const QJsonObject &single, const char *caller = kPerformer)
    {
        const QJsonArray results = run(QJsonArray { single }, caller);
        return results.isEmpty() ? QJsonObject() : results.first().toObject();
    }

    // Every row of both tables as text, for before-and-after comparisons.
    QString snapshot()
    {
        QString text;
        for (const char *table : { "DICOM_REQUESTED_PROC", "UNIFIED_PROCEDURE_STEP" }) {
            QSqlQuery query(database->connection());
            // The order by ID makes two texts comparable; without it the database could return the
            // same rows in another order.
            EXPECT_TRUE(query.exec(QStringLiteral("SELECT * FROM %1 ORDER BY ID").arg(QLatin1String(table))));
            while (query.next()) {
                // Field names are part of the text, so a failed comparison shows which column
                // changed. NULL and an empty string look alike here.
                for (int i = 0; i < query.record().count(); ++i)
                    text += query.record().fieldName(i).toUpper() + QLatin1Char('=') + query.value(i).toString()
                        + QLatin1Char(';');
                text += QLatin1Char('\n');
            }
        }
        return text;
    }

    // The step's columns by name.
    QMap<QString, QString> stepRow(const QString &uid)
    {
        QMap<QString, QString> row;
        QSqlQuery query(database->connection());
        query.prepare(QStringLiteral("SELECT * FROM UNIFIED_PROCEDURE_STEP WHERE INSTANCE_UID = ?"));
        query.bindValue(0, uid);
        EXPECT_TRUE(query.exec() && query.next()) << qPrintable(uid);
        // Names are put in upper case because PostgreSQL folds unquoted identifiers to lower case.
        // The tests can then use one spelling with both databases.
        for (int i = 0; i < query.record().count(); ++i)
            row.insert(query.record().fieldName(i).toUpper(), query.value(i).toString());
        return row;
    }

    // Sorted, because the order of the matches is not part of what is tested. Expected lists with
    // more than one UID have to be sorted the same way.
    QStringList matchedUids(const QJsonObject &result)
    {
        QStringList uids;
        for (const QJsonValue &match : result.value(QStringLiteral("matches")).toArray())
            uids << valueOf(match, { QStringLiteral("00080018") });
        uids.sort();
        return uids;
    }

    // Stays 0 until SetUp() has read the configured port.
    int upsPort = 0;
};

// Takes one workitem through creation, queries, claim, N-SET, completion and N-GET, and a second
// one from creation to cancellation. Each stage needs the state the one before left behind, so the
// order of the blocks cannot be changed.
TEST_P(UpsTest, FullLifeFromCreationToCompletionAndACancelledSecondLife)
{
    const QString uid = QStringLiteral("1.2.826.0.1.3680043.9.7.1");
    // The first start has a fraction and a zone offset, the second is a date alone. The first is
    // expected in the row as 20261215 and 093000, so the fraction is dropped and the offset is not
    // applied; the second gets the time 000000. The second creation also sends an empty UID, which
    // leaves the choice to the server.
    const QJsonArray created
        = run({ create(uid, createDataset(QStringLiteral("PAT-1"), QStringLiteral("DOE^LIFE"), QStringLiteral("first"),
                                         QStringLiteral("20261215093000.5+0100"))),
                create(QString(), createDataset(QStringLiteral("PAT-2"), QStringLiteral("ROE^OTHER"),
                                                QStringLiteral("second"), QStringLiteral("20261216"))) });
    ASSERT_EQ(created.size(), 2);
    EXPECT_EQ(statusOf(created[0]), 0);
    EXPECT_EQ(created[0].toObject().value(QStringLiteral("affectedUid")).toString(), uid);
    EXPECT_EQ(statusOf(created[1]), 0);
    const QString generated = created[1].toObject().value(QStringLiteral("affectedUid")).toString();
    // The rest of the generated UID varies, so only its prefix can be compared.
    EXPECT_TRUE(generated.startsWith(QLatin1String("1.2.276.0.7230010.3.1.4."))) << qPrintable(generated);

    const QMap<QString, QString> stored = stepRow(uid);
    EXPECT_EQ(stored.value(QStringLiteral("STEP_STATUS")), QStringLiteral("SCHEDULED"));
    EXPECT_EQ(stored.value(QStringLiteral("START_DATE")), QStringLiteral("20261215"));
    EXPECT_EQ(stored.value(QStringLiteral("START_TIME")), QStringLiteral("093000"));
    EXPECT_TRUE(stored.value(QStringLiteral("TRANSACTION_UID")).isEmpty());
    EXPECT_EQ(stepRow(generated).value(QStringLiteral("START_TIME")), QStringLiteral("000000"));

    // The position of each query matters, since the expectations below refer to it. The fifth puts
    // the start inside a sequence and must still match the first workitem, whose creation gave the
    // same second with a fraction and an offset.
    const QJsonArray found = run({
        find({ { QStringLiteral("ProcedureStepState"), QStringLiteral("SCHEDULED") } }),
        find({ { QStringLiteral("PatientID"), QStringLiteral("PAT-1") } }),
        find({ { QStringLiteral("PatientName"), QStringLiteral("DOE^LIFE") } }),
        find({ { QStringLiteral("ProcedureStepLabel"), QStringLiteral("second") } }),
        find({ { QStringLiteral("UnifiedProcedureStepPerformedProcedureSequence"),
                 QJsonArray { QJsonObject { { QStringLiteral("ScheduledProcedureStepStartDateTime"),
                                              QStringLiteral("20261215093000") } } } } }),
        find({ { QStringLiteral("PatientID"), QStringLiteral("NOBODY") } }),
        // No column keeps the Worklist Label; it comes back as it was given.
        find({ { QStringLiteral("WorklistLabel"), QJsonValue() } }),
    });
    ASSERT_EQ(found.size(), 7);
    for (const QJsonValue &result : found)
        EXPECT_EQ(statusOf(result), 0);
    QStringList both { uid, generated };
    both.sort();
    EXPECT_EQ(matchedUids(found[0].toObject()), both);
    EXPECT_EQ(matchedUids(found[1].toObject()), QStringList { uid });
    EXPECT_EQ(matchedUids(found[2].toObject()), QStringList { uid });
    EXPECT_EQ(matchedUids(found[3].toObject()), QStringList { generated });
    EXPECT_EQ(matchedUids(found[4].toObject()), QStringList { uid });
    EXPECT_TRUE(matchedUids(found[5].toObject()).isEmpty());
    // Checked before the loop, which would otherwise pass without testing anything if there were
    // no matches.
    EXPECT_EQ(matchedUids(found[6].toObject()), both);
    for (const QJsonValue &match : found[6].toObject().value(QStringLiteral("matches")).toArray())
        EXPECT_EQ(valueOf(match, { QStringLiteral("00741202") }), QStringLiteral("CT worklist"));

    // The performer picks this UID and the claim binds the workitem to it. The N-SET and the
    // completion below have to present the same one.
    const QString owner = QStringLiteral("2.25.1001");
    QJsonObject set = withSopClass(
        request("set", uid,
                QJsonObject { { QStringLiteral("TransactionUID"), owner },
                              { QStringLiteral("ProcedureStepLabel"), QStringLiteral("relabelled") },
                              { QStringLiteral("ScheduledHumanPerformersSequence"),
                                QJsonArray { QJsonObject { { QStringLiteral("HumanPerformerName"), QStringLiteral("SMITH^A") },
                                                           { QStringLiteral("HumanPerformerOrganization"),
                                                             QStringLiteral("ORG") } } } } }),
        QStringLiteral("pull"));
    const QJsonObject claimed = runOne(changeState(uid, owner, QStringLiteral("IN_PROGRESS")));
    EXPECT_EQ(statusOf(claimed), 0);
    // Read after the claim, so the new state and Transaction UID are in both copies and the
    // comparison covers the effect of the N-SET alone.
    QMap<QString, QString> before = stepRow(uid);
    EXPECT_EQ(statusOf(runOne(set)), 0);
    QMap<QString, QString> after = stepRow(uid);
    // These are the columns the N-SET may touch: the label, the performer's name and organization,
    // the time stamps and the stored data set. Everything left after their removal has to be
    // equal, so an N-SET that altered the state or the patient would fail here.
    for (const char *changed : { "STEP_DESCRIPTION", "PERFORMER_NAME", "PERFORMER_ORGANIZATION", "UPDATE_DATE",
                                 "UPDATE_TIME", "WORKITEM_DATASET" }) {
        before.remove(QLatin1String(changed));
        after.remove(QLatin1String(changed));
    }
    EXPECT_EQ(before, after);
    EXPECT_EQ(stepRow(uid).value(QStringLiteral("STEP_DESCRIPTION")), QStringLiteral("relabelled"));
    EXPECT_EQ(stepRow(uid).value(QStringLiteral("PERFORMER_NAME")), QStringLiteral("SMITH^A"));

    // The same completion is sent twice with the results in between. The first is refused because
    // nothing performed has been set, and the last succeeds, which shows that the refusal left the
    // workitem in progress and still owned.
    const QJsonArray completed = run({ changeState(uid, owner, QStringLiteral("COMPLETED")),
                                       withSopClass(reportResults(uid, owner), QStringLiteral("pull")),
                                       changeState(uid, owner, QStringLiteral("COMPLETED")) });
    ASSERT_EQ(completed.size(), 3);
    EXPECT_EQ(statusOf(completed[0]), 0xC304) << "nothing performed was set";
    EXPECT_EQ(statusOf(completed[1]), 0);
    EXPECT_EQ(statusOf(completed[2]), 0);
    const QJsonObject got = runOne(withSopClass(request("get", uid), QStringLiteral("pull")), kRegional);
    EXPECT_EQ(statusOf(got), 0);
    const QJsonValue dataset = got.value(QStringLiteral("dataset"));
    // The data set names the Push class as its SOP class, although the N-GET was sent under Pull.
    EXPECT_EQ(valueOf(dataset, { QStringLiteral("00080016") }), QStringLiteral("1.2.840.10008.5.1.4.34.6.1"));
    EXPECT_EQ(valueOf(dataset, { QStringLiteral("00080018") }), uid);
    EXPECT_EQ(valueOf(dataset, { QStringLiteral("00741000") }), QStringLiteral("COMPLETED"));
    EXPECT_EQ(valueOf(dataset, { QStringLiteral("00100020") }), QStringLiteral("PAT-1"));
    EXPECT_EQ(valueOf(dataset, { QStringLiteral("00741204") }), QStringLiteral("relabelled"));
    EXPECT_FALSE(hasAttribute(dataset, QStringLiteral("00081195"))) << "no Transaction UID is handed out";
    const QJsonArray performed
        = dataset.toObject().value(QStringLiteral("00741216")).toObject().value(QStringLiteral("Value")).toArray();
    ASSERT_EQ(performed.size(), 1) << "the item the performer set, nothing added";
    EXPECT_EQ(valueOf(performed[0], { QStringLiteral("00404051") }), QStringLiteral("20261215103000"));
    EXPECT_FALSE(hasAttribute(performed[0], QStringLiteral("00404035"))) << "no Actual Human Performers made up";
    EXPECT_FALSE(hasAttribute(performed[0], QStringLiteral("00404005"))) << "no scheduled start copied";

    // N-GET needs every right: a caller without them is told so and keeps
    // its association; one with them reads the workitem.
    const QJsonArray refusedThenFound
        = run({ request("get", uid), find({ { QStringLiteral("PatientID"), QStringLiteral("PAT-1") } }) });
    ASSERT_EQ(refusedThenFound.size(), 2);
    EXPECT_EQ(statusOf(refusedThenFound[0]), 0x0124);
    EXPECT_EQ(matchedUids(refusedThenFound[1].toObject()), QStringList { uid });
    const QJsonObject read = runOne(request("get", uid), kEveryRight);
    EXPECT_EQ(statusOf(read), 0);
    EXPECT_EQ(valueOf(read.value(QStringLiteral("dataset")), { QStringLiteral("00080018") }), uid);

    // Second life: cancelled by request while scheduled.
    const QJsonObject cancelled = runOne(cancelRequest(generated));
    EXPECT_EQ(statusOf(cancelled), 0);
    const QJsonValue reply = cancelled.value(QStringLiteral("dataset"));
    // The request did give a reason, a contact URI and a contact name, yet the reply is expected
    // to hold the fixed text for all three. The code in the reply is likewise "C-OLD" from the
    // creation, while the row keeps "C-NEW" from the request.
    for (const char *tag : { "00741238", "0074100A", "0074100C" })
        EXPECT_EQ(valueOf(reply, { QLatin1String(tag) }), QStringLiteral("Not indicated")) << tag;
    EXPECT_EQ(valueOf(reply, { QStringLiteral("0074100E"), QStringLiteral("00080100") }), QStringLiteral("C-OLD"));
    const QMap<QString, QString> ended = stepRow(generated);
    EXPECT_EQ(ended.value(QStringLiteral("STEP_STATUS")), QStringLiteral("CANCELED"));
    EXPECT_EQ(ended.value(QStringLiteral("UPCS_CODE_VALUE")), QStringLiteral("C-NEW"));
}

// Prepares one workitem in each of the four states, sends requests that must be refused, and
// compares both tables before and after. As no case changes anything, the cases do not depend on
// one another and new ones can be added anywhere in the table.
TEST_P(UpsTest, RefusalsAnswerTheirStatusChangeNothingAndKeepTheAssociation)
{
    const QString scheduled = QStringLiteral("1.2.3.100.1");
    const QString inProgress = QStringLiteral("1.2.3.100.2");
    const QString completed = QStringLiteral("1.2.3.100.3");
    const QString canceled = QStringLiteral("1.2.3.100.4");
    const QString owner = QStringLiteral("2.25.77");
    // The workitems made with this share one patient name. The queries that close each batch count
    // matches by that name.
    const auto data = [](const char *pid) {
        return createDataset(QLatin1String(pid), QStringLiteral("TABLE^ROW"), QStringLiteral("l"),
                             QStringLiteral("20261220101500"));
    };
    // The states are reached by the ordinary route: claim, report results, then complete. The
    // canceled one is ended by its owner with a change of state, which needs no results first.
    const QJsonArray setup = run({ create(scheduled, data("PAT-S")), create(inProgress, data("PAT-P")),
                                   create(completed, data("PAT-C")), create(canceled, data("PAT-X")),
                                   changeState(inProgress, owner, QStringLiteral("IN_PROGRESS")),
                                   changeState(completed, owner, QStringLiteral("IN_PROGRESS")),
                                   reportResults(completed, owner),
                                   changeState(completed, owner, QStringLiteral("COMPLETED")),
                                   changeState(canceled, owner, QStringLiteral("IN_PROGRESS")),
                                   changeState(canceled, owner, QStringLiteral("CANCELED")) });
    // Fatal, because the expected statuses below hold only if all four workitems are in their
    // intended states.
    for (const QJsonValue &result : setup)
        ASSERT_EQ(statusOf(result), 0);
    const QString rowsBefore = snapshot();

    QJsonObject transactionGiven = data("PAT-T");
    transactionGiven.insert(QStringLiteral("TransactionUID"), QStringLiteral("1.2.3"));
    QJsonObject notScheduled = data("PAT-N");
    notScheduled.insert(QStringLiteral("ProcedureStepState"), QStringLiteral("IN_PROGRESS"));
    QJsonObject unknownAction = cancelRequest(scheduled);
    unknownAction.insert(QStringLiteral("actionType"), 3);
    const QJsonObject label { { QStringLiteral("ProcedureStepLabel"), QStringLiteral("changed") } };
    // Three versions of one N-SET, with no Transaction UID, the owner's and a foreign one, so the
    // cases differ in that value alone.
    QJsonObject labelWithOwner = label;
    labelWithOwner.insert(QStringLiteral("TransactionUID"), owner);
    QJsonObject labelWithOther = label;
    labelWithOther.insert(QStringLiteral("TransactionUID"), QStringLiteral("2.25.78"));

    // Each row holds a name for the failure message, the request and the expected status. The UIDs
    // ending in 9, 10 and 11 belong to creations that are refused, so they must not turn up in the
    // tables.
    const struct
    {
        const char *name;
        QJsonObject request;
        int status;
    } cases[] = {
        { "N-CREATE under UPS Pull", withSopClass(create(QStringLiteral("1.2.3.100.9"), data("PAT-9")), QStringLiteral("pull")), 0x0211 },
        { "N-SET of another SOP class", withSopClass(request("set", scheduled, label), QStringLiteral("1.2.840.10008.5.1.4.34.6")), 0x0211 },
        { "N-CREATE with a Transaction UID", create(QStringLiteral("1.2.3.100.10"), transactionGiven), 0x0110 },
        { "N-CREATE not SCHEDULED", create(QStringLiteral("1.2.3.100.11"), notScheduled), 0xC309 },
        { "N-CREATE of a UID in use", create(scheduled, data("PAT-D")), 0x0111 },
        { "N-SET with an empty Requested SOP Instance UID", request("set", QString(), label), 0x0117 },
        { "N-SET of an unknown workitem", request("set", QStringLiteral("9.9.9"), label), 0xC307 },
        { "N-ACTION of an unknown workitem", changeState(QStringLiteral("9.9.9"), owner, QStringLiteral("IN_PROGRESS")), 0xC307 },
        { "N-ACTION type 3", unknownAction, 0x0123 },
        { "change state without Transaction UID", changeState(scheduled, QString(), QStringLiteral("IN_PROGRESS")), 0xC301 },
        { "back to SCHEDULED", changeState(inProgress, owner, QStringLiteral("SCHEDULED")), 0xC303 },
        { "a target that is no state", changeState(scheduled, owner, QStringLiteral("IN-PROGRESS")), 0x0115 },
        { "a priority outside HIGH, MEDIUM, LOW", request("set", scheduled, QJsonObject { { QStringLiteral("ScheduledProcedureStepPriority"), QStringLiteral("URGENT") } }), 0x0106 },
        { "a start that is no date-time", request("set", scheduled, QJsonObject { { QStringLiteral("ScheduledProcedureStepStartDateTime"), QStringLiteral("tomorrow") } }), 0x0106 },
        { "claim of a claimed workitem", changeState(inProgress, QStringLiteral("2.25.78"), QStringLiteral("IN_PROGRESS")), 0xC302 },
        { "COMPLETED with another Transaction UID", changeState(inProgress, QStringLiteral("2.25.78"), QStringLiteral("COMPLETED")), 0xC301 },
        { "CANCELED with another Transaction UID", changeState(inProgress, QStringLiteral("2.25.78"), QStringLiteral("CANCELED")), 0xC301 },
        { "COMPLETED of a SCHEDULED workitem", changeState(scheduled, owner, QStringLiteral("COMPLETED")), 0xC310 },
        { "COMPLETED without what was performed", changeState(inProgress, owner, QStringLiteral("COMPLETED")), 0xC304 },
        { "a start hour 99", request("set", scheduled, QJsonObject { { QStringLiteral("ScheduledProcedureStepStartDateTime"), QStringLiteral("20260101996000") } }), 0x0106 },
        { "a start with text after it", request("set", scheduled, QJsonObject { { QStringLiteral("ScheduledProcedureStepStartDateTime"), QStringLiteral("20260101XYZ") } }), 0x0106 },
        { "a start range", request("set", scheduled, QJsonObject { { QStringLiteral("ScheduledProcedureStepStartDateTime"), QStringLiteral("20260101-20260102") } }), 0x0106 },
        { "N-SET of a COMPLETED workitem", request("set", completed, labelWithOwner), 0xC300 },
        { "N-SET in progress without Transaction UID", request("set", inProgress, label), 0xC301 },
        { "N-SET in progress with another Transaction UID", request("set", inProgress, labelWithOther), 0xC301 },
        { "COMPLETED twice", changeState(completed, owner, QStringLiteral("COMPLETED")), 0xB306 },
        { "CANCELED twice", changeState(canceled, owner, QStringLiteral("CANCELED")), 0xB304 },
        { "cancellation of a COMPLETED workitem", cancelRequest(completed), 0xC311 },
        { "cancellation of a workitem in progress", cancelRequest(inProgress), 0xC312 },
        { "cancellation of a CANCELED workitem", cancelRequest(canceled), 0xB304 },
    };
    QJsonArray requests;
    for (const auto &row : cases)
        requests.append(row.request);
    // An ordinary query comes last: it can be answered only if none of the refusals before it
    // ended the association.
    requests.append(find({ { QStringLiteral("PatientName"), QStringLiteral("TABLE^ROW") } }));
    const QJsonArray results = run(requests);
    ASSERT_EQ(results.size(), requests.size())
        << "every request is answered on the one association: " << QJsonDocument(results).toJson().constData()
        << qPrintable(server.output().right(4000));
    // Results are matched with cases by index, which the size assertion above makes valid. The
    // extra result at the end belongs to the query.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const QJsonObject result = results[int(i)].toObject();
        EXPECT_EQ(statusOf(result), cases[i].status) << cases[i].name;
        // This refusal is also checked for its reply data set, which has the same fixed text and
        // creation code as the reply to a successful cancellation.
        if (cases[i].status == 0xC311) {
            const QJsonValue reply = result.value(QStringLiteral("dataset"));
            EXPECT_EQ(valueOf(reply, { QStringLiteral("00741238") }), QStringLiteral("Not indicated"));
            EXPECT_EQ(valueOf(reply, { QStringLiteral("0074100E"), QStringLiteral("00080100") }), QStringLiteral("C-OLD"));
        }
    }
    // Four is the number of prepared workitems. The refused creations carry the same patient name,
    // so one that was stored by mistake would raise the count.
    EXPECT_EQ(matchedUids(results.last().toObject()).size(), 4) << "the association still serves queries";
    EXPECT_EQ(snapshot(), rowsBefore);

    // N-GET of an unknown workitem; a missing attribute, a start that is no
    // date-time and a priority outside the terms are refused with their
    // status, and the association goes on.
    EXPECT_EQ(statusOf(runOne(withSopClass(request("get", QStringLiteral("9.9.9")), QStringLiteral("pull")), kRegional)), 0xC307);
    QJsonObject withoutLabel = data("PAT-W");
    withoutLabel.remove(QStringLiteral("WorklistLabel"));
    QJsonObject badStart = data("PAT-B");
    badStart.insert(QStringLiteral("ScheduledProcedureStepStartDateTime"), QStringLiteral("2026-12-20"));
    QJsonObject badPriority = data("PAT-U");
    badPriority.insert(QStringLiteral("ScheduledProcedureStepPriority"), QStringLiteral("STAT"));
    // The first of these lacks an attribute and expects 0x0120. The others have a value that is
    // not acceptable and expect 0x0106.
    QJsonArray refusedCreations { create(QStringLiteral("1.2.3.100.12"), withoutLabel),
                                  create(QStringLiteral("1.2.3.100.13"), badStart),
                                  create(QStringLiteral("1.2.3.100.14"), badPriority) };
    // The four creations can share one UID because each is refused; had one been stored, the next
    // would meet a UID in use and get 0x0111 instead. "2026121" has seven digits, so its day is
    // incomplete.
    for (const char *start : { "20260101996000", "20260101XYZ", "20260101-20260102", "2026121" }) {
        QJsonObject notADateTime = data("PAT-V");
        notADateTime.insert(QStringLiteral("ScheduledProcedureStepStartDateTime"), QLatin1String(start));
        refusedCreations.append(create(QStringLiteral("1.2.3.100.15"), notADateTime));
    }
    refusedCreations.append(find({ { QStringLiteral("PatientName"), QStringLiteral("TABLE^ROW") } }));
    const QJsonArray ended = run(refusedCreations);
    ASSERT_EQ(ended.size(), refusedCreations.size());
    EXPECT_EQ(statusOf(ended[0]), 0x0120);
    // Leaves out the first result, which has its own status, and the last, which is the query.
    // With eight results the loop covers indexes 1 to 6.
    for (int i = 1; i < ended.size() - 1; ++i)
        EXPECT_EQ(statusOf(ended[i]), 0x0106) << i;
    EXPECT_EQ(matchedUids(ended.last().toObject()).size(), 4);
    EXPECT_EQ(snapshot(), rowsBefore);

    // A shorter date-time is one: the start of its month.
    QJsonObject month = data("PAT-M");
    // "202612" is stored with the date 20261201, unlike the seven-digit value refused above. This
    // creation succeeds and adds a row, so it has to stay after the last snapshot comparison.
    month.insert(QStringLiteral("ScheduledProcedureStepStartDateTime"), QStringLiteral("202612"));
    EXPECT_EQ(statusOf(runOne(create(QStringLiteral("1.2.3.100.16"), month))), 0);
    EXPECT_EQ(stepRow(QStringLiteral("1.2.3.100.16")).value(QStringLiteral("START_DATE")), QStringLiteral("20261201"));
}

// A cancel gets no response, so its effect shows only indirectly: the query after it still
// succeeds, the association is released in order, and the server's log records both cancels.
TEST_P(UpsTest, ACancelNamingNoOperationInProgressIsIgnored)
{
    // C-CANCELs after a query's final response, for it and for a message
    // never sent: no response, and the association serves on to its release.
    const QJsonObject cancelOfTheFind { { QStringLiteral("command"), QStringLiteral("cancel") } };
    const QJsonObject cancelOfNothing { { QStringLiteral("command"), QStringLiteral("cancel") },
                                        { QStringLiteral("messageId"), 4711 } };
    const QJsonArray results
        = run({ find({ { QStringLiteral("PatientID"), QStringLiteral("NOBODY") } }), cancelOfTheFind, cancelOfNothing,
                find({ { QStringLiteral("PatientID"), QStringLiteral("NOBODY") } }),
                QJsonObject { { QStringLiteral("command"), QStringLiteral("release") } } });
    // The requester returns an entry for the cancels too, so the second query is at index 3 and
    // the release at index 4.
    ASSERT_EQ(results.size(), 5) << qPrintable(QJsonDocument(results).toJson());
    EXPECT_EQ(statusOf(results[0]), 0);
    EXPECT_EQ(statusOf(results[3]), 0) << "the association goes on";
    EXPECT_TRUE(results[4].toObject().value(QStringLiteral("released")).toBool())
        << qPrintable(QJsonDocument(results).toJson());
    // Proves that both cancels reached the server. Without this count the test would also pass if
    // they had never been sent.
    EXPECT_EQ(server.output().count(QStringLiteral("command:  C-Cancel request")), 2)
        << qPrintable(server.output().right(3000));
    EXPECT_FALSE(server.output().contains(QStringLiteral("is not allowed"))) << qPrintable(server.output().right(3000));
}

// Covers the nested layout of the request attributes, the state written with a space, and
// date-time matching. It then completes the first workitem with the same steps as the other
// performer.
TEST_P(UpsTest, AStandardPerformerWorksInDicomTermsAndTheStandardLayout)
{
    // The request attributes inside Referenced Request Sequence, as the
    // standard places them; the start at the top level.
    QJsonObject standard = createDataset(QStringLiteral("PAT-7"), QStringLiteral("STD^LAYOUT"), QStringLiteral("std"),
                                         QStringLiteral("20261215093000"));
    QJsonObject requestItem;
    // Each value is copied into the item before it is removed from the top level, so the server
    // can find it only inside the sequence.
    for (const char *key : { "RequestedProcedureID", "AccessionNumber", "StudyInstanceUID", "RequestedProcedureDescription" }) {
        requestItem.insert(QLatin1String(key), standard.value(QLatin1String(key)));
        standard.remove(QLatin1String(key));
    }
    standard.insert(QStringLiteral("ReferencedRequestSequence"), QJsonArray { requestItem });
    const QString early = QStringLiteral("1.2.3.300.1");
    const QString late = QStringLiteral("1.2.3.300.2");
    // Copied after the move, so it has the nested layout too. Its accession number and study UID
    // are still those made from "PAT-7"; only the start and the patient ID differ.
    QJsonObject later = standard;
    later.insert(QStringLiteral("ScheduledProcedureStepStartDateTime"), QStringLiteral("20261216140000"));
    later.insert(QStringLiteral("PatientID"), QStringLiteral("PAT-8"));
    const QJsonArray created = run({ create(early, standard), create(late, later) });
    ASSERT_EQ(created.size(), 2);
    EXPECT_EQ(statusOf(created[0]), 0);
    EXPECT_EQ(statusOf(created[1]), 0);
    const QMap<QString, QString> stored = stepRow(early);
    EXPECT_EQ(stored.value(QStringLiteral("START_DATE")), QStringLiteral("20261215"));
    EXPECT_EQ(stored.value(QStringLiteral("START_TIME")), QStringLiteral("093000"));
    // The join follows the step to its requested procedure, showing that an accession number given
    // inside the sequence arrives in that table's column.
    EXPECT_EQ(textOf(QStringLiteral("SELECT rp.ACCESSION_NUMBER FROM DICOM_REQUESTED_PROC rp JOIN UNIFIED_PROCEDURE_STEP s "
                                    "ON s.REQUESTED_PROCEDURE_ID = rp.ID WHERE s.INSTANCE_UID = '%1'")
                         .arg(early)),
              QStringLiteral("ACC-PAT-7"));

    // Claimed with "IN PROGRESS"; found and read back in that term.
    const QString owner = QStringLiteral("2.25.3001");
    // The claim uses the term with a space, the row stores it with an underscore, queries accept
    // both spellings, and matches and N-GET return the one with a space.
    EXPECT_EQ(statusOf(runOne(changeState(early, owner, QStringLiteral("IN PROGRESS")))), 0);
    EXPECT_EQ(stepRow(early).value(QStringLiteral("STEP_STATUS")), QStringLiteral("IN_PROGRESS"));
    const auto start = [](const char *value) {
        return find({ { QStringLiteral("ScheduledProcedureStepStartDateTime"), QLatin1String(value) } });
    };
    // The starts to match are 15 December 2026 at 09:30:00 and 16 December at 14:00:00. A bare
    // date covers its whole day, and a range may be open at either end. The range
    // 2026121512-2026121615 runs from noon on the 15th into hour 15 on the 16th, so it takes in
    // the later workitem alone. The last value is no date-time and makes the query fail with
    // 0xA900.
    const QJsonArray found = run({
        find({ { QStringLiteral("ProcedureStepState"), QStringLiteral("IN PROGRESS") } }),
        find({ { QStringLiteral("ProcedureStepState"), QStringLiteral("IN_PROGRESS") } }),
        find({ { QStringLiteral("TransactionUID"), QStringLiteral("2.25.9") } }),
        start("20261215093000"),
        start("20261215"),
        start("20261215-20261216"),
        start("20261216-"),
        start("-20261215235959"),
        start("2026121512-2026121615"),
        start("20261217"),
        start("tomorrow"),
    });
    ASSERT_EQ(found.size(), 11);
    // The later workitem is never claimed, so it stays SCHEDULED and does not match a query for
    // work in progress.
    EXPECT_EQ(matchedUids(found[0].toObject()), QStringList { early });
    const QJsonArray matches = found[0].toObject().value(QStringLiteral("matches")).toArray();
    ASSERT_EQ(matches.size(), 1);
    EXPECT_EQ(valueOf(matches[0], { QStringLiteral("00741000") }), QStringLiteral("IN PROGRESS"));
    EXPECT_EQ(valueOf(matches[0], { QStringLiteral("00404005") }), QStringLiteral("20261215093000"));
    EXPECT_EQ(matchedUids(found[1].toObject()), QStringList { early });
    QStringList both { early, late };
    both.sort();
    // The UID in that query belongs to neither workitem. Both still have to match, since treating
    // it as a key would reveal who holds a workitem.
    EXPECT_EQ(matchedUids(found[2].toObject()), both) << "Transaction UID is no matching key";
    EXPECT_EQ(matchedUids(found[3].toObject()), QStringList { early });
    EXPECT_EQ(matchedUids(found[4].toObject()), QStringList { early });
    EXPECT_EQ(matchedUids(found[5].toObject()), both);
    EXPECT_EQ(matchedUids(found[6].toObject()), QStringList { late });
    EXPECT_EQ(matchedUids(found[7].toObject()), QStringList { early });
    EXPECT_EQ(matchedUids(found[8].toObject()), QStringList { late }) << "the early one starts before noon";
    EXPECT_TRUE(matchedUids(found[9].toObject()).isEmpty());
    EXPECT_EQ(statusOf(found[10]), 0xA900);

    const QJsonObject got = runOne(request("get", early), kEveryRight);
    EXPECT_EQ(valueOf(got.value(QStringLiteral("dataset")), { QStringLiteral("00741000") }), QStringLiteral("IN PROGRESS"));
    EXPECT_FALSE(hasAttribute(got.value(QStringLiteral("dataset")), QStringLiteral("00081195")));
    EXPECT_EQ(statusOf(runOne(withSopClass(reportResults(early, owner), QStringLiteral("pull")))), 0);
    EXPECT_EQ(statusOf(runOne(changeState(early, owner, QStringLiteral("COMPLETED")))), 0);
    EXPECT_FALSE(stepRow(early).value(QStringLiteral("FINISH_DATE")).isEmpty()) << "a completed workitem has its end";
}

// Lets eight claimants compete for each of 50 workitems and expects one success and seven 0xC302
// answers per workitem. The repetition matters because a faulty claim might show only with some
// timings.
TEST_P(UpsTest, OfEightConcurrentClaimsExactlyOneWinsEachTime)
{
    QJsonArray creations;
    QJsonArray uids;
    for (int i = 0; i < 50; ++i) {
        const QString uid = QStringLiteral("1.2.3.200.%1").arg(i);
        uids.append(uid);
        creations.append(create(uid, createDataset(QStringLiteral("PAT-%1").arg(i), QStringLiteral("RACE^R"),
                                                   QStringLiteral("race"), QStringLiteral("20261221"))));
    }
    for (const QJsonValue &result : run(creations))
        ASSERT_EQ(statusOf(result), 0);

    QString output;
    // The leading word "claim" selects another mode of the requester, and the closing "8" is the
    // number of claimants. It reads the UIDs from its input and prints an object that maps each
    // UID to its list of outcomes.
    const QJsonValue claims = runRequester({ QStringLiteral("claim"), QStringLiteral("127.0.0.1"), QString::number(upsPort),
                                          QLatin1String(kPerformer), QLatin1String(kServerTitle), QStringLiteral("8") },
                                        QJsonDocument(uids).toJson(), &output);
    if (!claims.isObject()) {
        // The server's log files are added to the failure message here, cut to their last 8000
        // characters, since the requester's own output may not show what happened on the server.
        QString logs;
        for (const QFileInfo &file : QDir(dir.filePath(QStringLiteral("logs"))).entryInfoList(QDir::Files)) {
            QFile log(file.filePath());
            if (log.open(QIODevice::ReadOnly))
                logs += QString::fromUtf8(log.readAll());
        }
        FAIL() << qPrintable(output) << qPrintable(logs.right(8000));
    }
    for (const QJsonValue &uidValue : uids) {
        const QString uid = uidValue.toString();
        const QJsonArray outcomes = claims.toObject().value(uid).toArray();
        // Requires an outcome from each claimant, so an attempt that was lost cannot pass for a
        // refusal.
        ASSERT_EQ(outcomes.size(), 8) << qPrintable(uid);
        QStringList winners;
        for (const QJsonValue &outcome : outcomes) {
            const int status = outcome.toObject().value(QStringLiteral("status")).toInt();
            if (status == 0)
                winners << outcome.toObject().value(QStringLiteral("transactionUid")).toString();
            else
                EXPECT_EQ(status, 0xC302) << qPrintable(uid);
        }
        ASSERT_EQ(winners.size(), 1) << qPrintable(uid);
        // The row must hold the Transaction UID of the claimant that was told it had won. One
        // successful answer alone would not show that a loser had not overwritten the owner.
        EXPECT_EQ(stepRow(uid).value(QStringLiteral("TRANSACTION_UID")), winners.first());
        EXPECT_EQ(stepRow(uid).value(QStringLiteral("STEP_STATUS")), QStringLiteral("IN_PROGRESS"));
    }
}

} // namespace

// Runs the whole suite once for each database driver the test support lists, so a test must not
// rely on the behaviour of one database.
INSTANTIATE_TEST_SUITE_P(Servers, UpsTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);
