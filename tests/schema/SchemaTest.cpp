// The schema install scripts against the real test servers: they install cleanly,
// and the tables keep the promises the stores rely on (keys, defaults, cascades,
// column types that accept the stores' statements in both dialects).

#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QTime>
#include <QVariant>

#include <memory>

using TestSupport::TestDatabase;

namespace {

// Installs the schema through the test database class on each driver the suites are instantiated
// for, then checks it by running SQL and comparing what the server keeps, refuses or deletes. One
// fixture leaves the creation of databases to its test bodies, because installing is what they
// test; the other gets a database with the schema installed before each body. Its insert helpers
// return the generated ID, which the next insert takes as its parent reference, so parents must be
// written before children. Dialect differences are settled while the SQL text is built, and values
// are then bound by position.
const char *const schemaTables[] = {
    "VERSION",
    "AE_TITLES",
    "DICOM_STORAGE_DEVICES",
    "TASKS_SCHEDULE",
    "DICOM_UNREMOVED_PATHS",
    "DICOM_STUDIES",
    "DICOM_SERIES",
    "SERIES_STATUSES",
    "DICOM_OBJECTS",
    "NOTIFICATION_SUBSCRIPTIONS",
    "NOTIFICATION_EVENTS",
    "DICOM_REQUESTED_PROC",
    "DICOM_SCHEDULED_PROC_STEP",
    "UNIFIED_PROCEDURE_STEP",
    "DICOM_MPPS",
};

// Joins the statement text and the driver's error into the message of a failed assertion. Bound
// statements appear with their placeholders, so the values have to be looked up in the test
// itself.
QString describe(const QSqlQuery &query)
{
    return query.lastQuery() + QStringLiteral(" -> ") + query.lastError().text();
}

// Statements over one test database, values bound by position.
class SchemaTest : public testing::TestWithParam<QString>
{
protected:
    // GoogleTest makes a new fixture object for every test, so each body starts on a database
    // without rows from other tests. Bodies that name ID 1 outright depend on that.
    void SetUp() override
    {
        db = std::make_unique<TestDatabase>(GetParam());
        // A fatal failure in SetUp keeps the test body from running, so the helpers may use the
        // connection without checking it again.
        ASSERT_TRUE(db->isValid()) << qPrintable(db->errorText());
    }

    bool postgres() const { return db->isPostgreSql(); }
    QString dialect(const char *postgresForm, const char *mysqlForm) const
    {
        // Callers bind one value list whichever form is picked, so both forms must have the same
        // number of placeholders in the same order.
        return QString::fromUtf8(postgres() ? postgresForm : mysqlForm);
    }
    // The ID of an insert: the next value of the sequence on PostgreSQL, the
    // column's auto-increment on MariaDB.
    QString nextId(const QString &sequence) const
    {
        // The result is spliced into the VALUES list and not bound, since a bound nextval(...)
        // would arrive as plain text instead of being evaluated. For DICOM_SPS_SEQUENCE it is
        // nextval('DICOM_SPS_SEQUENCE') on PostgreSQL; on MariaDB the name is ignored and NULL
        // makes the auto-increment column number the row.
        return postgres() ? QStringLiteral("nextval('%1')").arg(sequence) : QStringLiteral("NULL");
    }

    // Reports a refused statement through the return value and does not fail the test, which lets
    // tests expect a refusal. The query belongs to the caller, who can read its rows or its error
    // afterwards.
    bool tryRun(QSqlQuery &query, const QString &sql, const QVariantList &values = {})
    {
        // Callers pass in a default-constructed query, which is not tied to this test's
        // connection. Replacing it ties it to the right database and also drops the previous
        // result when a caller uses the same object twice.
        query = QSqlQuery(db->connection());
        query.prepare(sql);
        // Value i fills the placeholder at position i, so a list must follow the order of the
        // question marks in the text, including those of LIMIT and OFFSET at the end.
        for (int i = 0; i < values.size(); ++i)
            query.bindValue(i, values.at(i));
        return query.exec();
    }
    // Runs a statement that is expected to succeed. The check is non-fatal because GoogleTest's
    // fatal assertions cannot be used in a function that returns a value, so after a failure the
    // test goes on with a query that yields no rows.
    QSqlQuery run(const QString &sql, const QVariantList &values = {})
    {
        QSqlQuery query;
        EXPECT_TRUE(tryRun(query, sql, values)) << qPrintable(describe(query));
        return query;
    }
    // Gives the first column of the first row, or an invalid QVariant when there is no row.
    // Callers that apply toInt() then see 0, the same as for a real count of zero, but a statement
    // that failed has already been recorded by run().
    QVariant scalar(const QString &sql, const QVariantList &values = {})
    {
        QSqlQuery query = run(sql, values);
        return query.next() ? query.value(0) : QVariant();
    }
    // Steps through the result instead of asking the driver for its size, which not every driver
    // can tell. With a LIMIT in the statement this counts the rows returned, not all rows that
    // match.
    int rowCount(const QString &sql, const QVariantList &values = {})
    {
        QSqlQuery query = run(sql, values);
        int rows = 0;
        while (query.next())
            ++rows;
        return rows;
    }
    // Table and condition go into the text because identifiers and SQL fragments cannot be bound;
    // the values for the question marks inside the condition are still bound by run().
    int countWhere(const QString &table, const QString &condition, const QVariantList &values)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(table, condition), values).toInt();
    }
    // The ID is read from the query right after its insert, before another insert can run on the
    // connection. If the driver reports none, the invalid value becomes 0, which is why the
    // generated-ID test checks for an ID above 0.
    int insert(const QString &sql, const QVariantList &values) { return run(sql, values).lastInsertId().toInt(); }

    // The UID must be new to the database, as study UIDs are unique. The fixed values are also
    // search targets of the statement cases: PID DOE42 is found by the pattern "doe%", and the
    // first six characters of the time 101010.25 equal the bound 101010.
    int insertStudy(const QString &uid, const QString &patientName = QStringLiteral("Doe^John"))
    {
        return insert(
            QStringLiteral("INSERT INTO DICOM_STUDIES (ID, PATIENT_ID, PID, PATIENT_NAME, STUDY_UID, "
                           "STUDY_DATE, STUDY_TIME) VALUES (%1, ?, ?, ?, ?, ?, ?)")
                .arg(nextId(QStringLiteral("DICOM_STUDIES_SEQUENCE"))),
            { -1, QStringLiteral("DOE42"), patientName, uid, QStringLiteral("20240315"), QStringLiteral("101010.25") });
    }
    // A series with its status row, as the series store writes them.
    int insertSeries(int studyId, const QString &uid)
    {
        // The series goes in first because its generated ID is the key of the status row. The
        // modality CT is what the series search case matches with the lower-case pattern "ct".
        const int id = insert(QStringLiteral("INSERT INTO DICOM_SERIES (ID, STUDY_ID, SERIES_UID, SERIES_NUMBER, "
                                             "SERIES_MODALITY) VALUES (%1, ?, ?, ?, ?)")
                                  .arg(nextId(QStringLiteral("DICOM_SERIES_SEQUENCE"))),
                              { studyId, uid, 12, QStringLiteral("CT") });
        // The version is bound as a single-precision number, the same width the outdated-series
        // selection binds. The flags and the import date are left out so that the column defaults
        // fill them.
        run(QStringLiteral("INSERT INTO SERIES_STATUSES (SERIES_ID, VERSION) VALUES (?, ?)"), { id, 2.1f });
        return id;
    }
    // Returns nothing, since tests reach objects through their series. Tests may call it before
    // any storage device exists; device 1 matters only to statements that join the devices table.
    // The number 0012 is text, so its leading zeros survive and the pattern "00%" finds it.
    void insertObject(int seriesId, const QString &uid, int deviceId = 1)
    {
        run(QStringLiteral("INSERT INTO DICOM_OBJECTS (ID, SERIES_ID, SOP_INSTANCE_UID, SOP_CLASS_UID, "
                           "TRANSFER_SYNTAX_UID, OBJECT_NUMBER, STORAGE_DEVICE_ID, DCM_ROWS, DCM_COLUMNS, "
                           "BITS_ALLOCATED, NUMBER_OF_FRAMES) VALUES (%1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                .arg(nextId(QStringLiteral("DICOM_OBJECTS_SEQUENCE"))),
            { seriesId, uid, QStringLiteral("1.2.840.10008.5.1.4.1.1.2"), QStringLiteral("1.2.840.10008.1.2.1"),
              QStringLiteral("0012"), deviceId, 512, 512, 16, 1 });
    }
    // Patient 5 is the default that the worklist case searches for. Tests pass -1 for procedures
    // that carry a unified step, and the workitem case searches for that number, so the two kinds
    // do not match each other's search.
    int insertProcedure(const QString &studyUid, int patientId = 5)
    {
        return insert(QStringLiteral("INSERT INTO DICOM_REQUESTED_PROC (ID, PATIENT_ID, PID, PATIENT_NAME, "
                                     "PATIENT_DOB, PREGNANCY_STATUS, STUDY_UID, ACCESSION_NUMBER) "
                                     "VALUES (%1, ?, ?, ?, ?, ?, ?, ?)")
                          .arg(nextId(QStringLiteral("DICOM_REQUESTED_PROC_SEQUENCE"))),
                      { patientId, QStringLiteral("P1"), QStringLiteral("Roe^Jane"), QStringLiteral("19800101"), 0,
                        studyUid, QStringLiteral("ACC9") });
    }
    // The date, time, modality and status are chosen together with the worklist case: CT is one of
    // "CT|MR", 101010 is not before 000000, and SCHEDULED has to match the lower-case "scheduled".
    int insertStep(int procedureId, const QString &modality = QStringLiteral("CT"))
    {
        return insert(QStringLiteral("INSERT INTO DICOM_SCHEDULED_PROC_STEP (ID, REQUESTED_PROC_ID, MODALITY, "
                                     "STATION_AE_TITLE, START_DATE, START_TIME, STEP_STATUS) "
                                     "VALUES (%1, ?, ?, ?, ?, ?, ?)")
                          .arg(nextId(QStringLiteral("DICOM_SPS_SEQUENCE"))),
                      { procedureId, modality, QStringLiteral("STATION"), QStringLiteral("20240315"),
                        QStringLiteral("101010"), QStringLiteral("SCHEDULED") });
    }
    // The transaction UID is left out and stays null, a condition of the workitem search. READY
    // and SCHEDULED are the states that search asks for.
    int insertUnifiedStep(int procedureId, const QString &instanceUid)
    {
        return insert(QStringLiteral("INSERT INTO UNIFIED_PROCEDURE_STEP (ID, REQUESTED_PROCEDURE_ID, "
                                     "READINESS_STATE, STEP_STATUS, PRIORITY, INSTANCE_UID) VALUES (%1, ?, ?, ?, ?, ?)")
                          .arg(nextId(QStringLiteral("DICOM_UPS_SEQUENCE"))),
                      { procedureId, QStringLiteral("READY"), QStringLiteral("SCHEDULED"), QStringLiteral("MEDIUM"),
                        instanceUid });
    }
    // Returns whether the server took the row, because tests expect both outcomes. STATUS is not
    // named, so a stored row shows the column's default. The study UID is the same for every call
    // and plays no part in telling rows apart.
    bool tryInsertPerformedStep(const QString &sopInstanceUid, int procedureId, int stepId)
    {
        QSqlQuery query;
        return tryRun(query,
                      QStringLiteral("INSERT INTO DICOM_MPPS (ID, SOP_INSTANCE_UID, REQUESTED_PROC_ID, "
                                     "SCHEDULED_PROC_STEP_ID, STUDY_UID) VALUES (%1, ?, ?, ?, ?);")
                          .arg(nextId(QStringLiteral("DICOM_MPPS_SEQUENCE"))),
                      { sopInstanceUid, procedureId, stepId, QStringLiteral("9.8.7") });
    }

    // Null until SetUp has run, so no helper may be called before that. Queries are created on the
    // connection this object provides, so they must not be used after it is gone.
    std::unique_ptr<TestDatabase> db;
};

// ---------------------------------------------------------------------------
// Installation

class SchemaScriptTest : public testing::TestWithParam<QString>
{
};

// The same script has to pass on a database with nothing in it and, on PostgreSQL, on one where
// the extension is already present. On MariaDB the two runs differ in the database name alone.
TEST_P(SchemaScriptTest, InstallsCleanlyIntoTwoFreshDatabases)
{
    // Schema::None keeps the constructor from installing, so the script run in the loop below is
    // the first one this database sees.
    TestDatabase first(GetParam(), TestDatabase::Schema::None);
    TestDatabase second(GetParam(), TestDatabase::Schema::None);
    ASSERT_TRUE(first.isValid()) << qPrintable(first.errorText());
    ASSERT_TRUE(second.isValid()) << qPrintable(second.errorText());
    // With equal names the second pass of the loop would be a repeated install, which the next
    // test expects to fail.
    ASSERT_NE(first.name(), second.name());
    if (second.isPostgreSql()) {
        // An installer's database may already have the extension (the test server's
        // template does): the script must then go on silently.
        QSqlQuery query(second.connection());
        // The plain form, without IF NOT EXISTS, fails where the extension is present, so success
        // also shows that the database did not have it before. It must run ahead of the loop, or
        // the script would meet no existing extension. The extension provides SOUNDEX on
        // PostgreSQL, which the sound-alike statements need.
        ASSERT_TRUE(query.exec(QStringLiteral("CREATE EXTENSION fuzzystrmatch"))) << qPrintable(describe(query));
    }

    for (TestDatabase *db : { &first, &second }) {
        SCOPED_TRACE(db->name().toStdString());
        const TestSupport::ScriptResult result = db->runScript(TestDatabase::schemaScript(GetParam()));
        EXPECT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0);
        // Checked apart from the exit code, because a client can exit with 0 and still have
        // printed notices or warnings to its error output. A clean install prints none.
        EXPECT_EQ(result.errors.toStdString(), "");

        QSqlQuery query(db->connection());
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT CURRENT_VALUE FROM VERSION;"))) << qPrintable(describe(query));
        ASSERT_TRUE(query.next());
        // The text must match exactly, so a new schema version has to be entered here as well.
        // This is the version of the schema, separate from the number kept for each series in
        // SERIES_STATUSES.
        EXPECT_EQ(query.value(0).toString().toStdString(), "2.10.2");
        EXPECT_FALSE(query.next()) << "VERSION holds one row";

        // Selecting from an empty table succeeds, so this proves that each table exists and can be
        // read, not that it has rows or particular columns. The check is non-fatal so that one run
        // names every table that is absent. A table added to the schema is covered once it is in
        // the list.
        for (const char *table : schemaTables) {
            EXPECT_TRUE(query.exec(QStringLiteral("SELECT * FROM %1 LIMIT 1").arg(QLatin1String(table))))
                << qPrintable(describe(query));
        }
    }
}

TEST_P(SchemaScriptTest, RefusesToInstallTwiceIntoOneDatabase)
{
    // The constructor installs the schema by default, so the explicit run below is the second one.
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.isValid()) << qPrintable(db.errorText());
    const TestSupport::ScriptResult again = db.runScript(TestDatabase::schemaScript(GetParam()));
    // Both signs are needed: the exit code tells a calling installer that it failed, and the error
    // text tells the person running it why.
    EXPECT_NE(again.exitCode, 0);
    EXPECT_FALSE(again.errors.isEmpty());

    QSqlQuery query(db.connection());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT COUNT(*) FROM VERSION"))) << qPrintable(describe(query));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toInt(), 1) << "the failed second run leaves the version row alone";
}

// ---------------------------------------------------------------------------
// Archive index

TEST_P(SchemaTest, DeletingSeriesOrStudyDeletesWhatBelongsToIt)
{
    // Study 1.2.3 gets one series with two objects and a sibling with one, while study 1.2.4 gets
    // one series with one object. Each delete below therefore has rows that must go and rows that
    // must stay.
    const int study = insertStudy(QStringLiteral("1.2.3"));
    const int otherStudy = insertStudy(QStringLiteral("1.2.4"));
    const int series = insertSeries(study, QStringLiteral("1.2.3.1"));
    const int sibling = insertSeries(study, QStringLiteral("1.2.3.2"));
    const int otherSeries = insertSeries(otherStudy, QStringLiteral("1.2.4.1"));
    insertObject(series, QStringLiteral("1.2.3.1.1"));
    insertObject(series, QStringLiteral("1.2.3.1.2"));
    insertObject(sibling, QStringLiteral("1.2.3.2.1"));
    insertObject(otherSeries, QStringLiteral("1.2.4.1.1"));

    // The statement names the series table alone, so the objects and the status row can disappear
    // only through the schema's own rules.
    run(QStringLiteral("DELETE FROM DICOM_SERIES WHERE ID = ?"), { series });
    EXPECT_EQ(countWhere(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SERIES_ID = ?"), { series }), 0);
    EXPECT_EQ(countWhere(QStringLiteral("SERIES_STATUSES"), QStringLiteral("SERIES_ID = ?"), { series }), 0);
    // The sibling's object and the parent study must survive: a delete works downwards and does
    // not touch rows beside or above the deleted one.
    EXPECT_EQ(countWhere(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SERIES_ID = ?"), { sibling }), 1);
    EXPECT_EQ(countWhere(QStringLiteral("DICOM_STUDIES"), QStringLiteral("ID = ?"), { study }), 1);

    // Now the delete has to pass through two levels, from the study to its series and on to their
    // status rows and objects. The sibling is the one series left in this study, so its ID shows
    // whether the second level was reached.
    run(QStringLiteral("DELETE FROM DICOM_STUDIES WHERE STUDY_UID = ?"), { QStringLiteral("1.2.3") });
    EXPECT_EQ(countWhere(QStringLiteral("DICOM_SERIES"), QStringLiteral("STUDY_ID = ?"), { study }), 0);
    EXPECT_EQ(countWhere(QStringLiteral("SERIES_STATUSES"), QStringLiteral("SERIES_ID = ?"), { sibling }), 0);
    EXPECT_EQ(countWhere(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SERIES_ID = ?"), { sibling }), 0);

    // The other study keeps everything.
    EXPECT_EQ(countWhere(QStringLiteral("DICOM_SERIES"), QStringLiteral("STUDY_ID = ?"), { otherStudy }), 1);
    EXPECT_EQ(countWhere(QStringLiteral("SERIES_STATUSES"), QStringLiteral("SERIES_ID = ?"), { otherSeries }), 1);
    EXPECT_EQ(countWhere(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SERIES_ID = ?"), { otherSeries }), 1);
}

TEST_P(SchemaTest, StudyAndSeriesUidsAreUnique)
{
    const int study = insertStudy(QStringLiteral("1.2.3"));
    insertSeries(study, QStringLiteral("1.2.3.1"));
    // This gives the duplicate series below an existing parent, so a refusal cannot come from a
    // bad study reference. As it is a different study, the test also shows that a series UID is
    // unique across the whole table and not just within its study.
    const int otherStudy = insertStudy(QStringLiteral("1.2.4"));

    QSqlQuery query;
    // An insert naming no more than the ID and the UID is otherwise acceptable, as the
    // generated-ID test relies on it. What is refused here is the repeated UID.
    EXPECT_FALSE(tryRun(query,
                        QStringLiteral("INSERT INTO DICOM_STUDIES (ID, STUDY_UID) VALUES (%1, ?)")
                            .arg(nextId(QStringLiteral("DICOM_STUDIES_SEQUENCE"))),
                        { QStringLiteral("1.2.3") }));
    EXPECT_FALSE(tryRun(query,
                        QStringLiteral("INSERT INTO DICOM_SERIES (ID, STUDY_ID, SERIES_UID) VALUES (%1, ?, ?)")
                            .arg(nextId(QStringLiteral("DICOM_SERIES_SEQUENCE"))),
                        { otherStudy, QStringLiteral("1.2.3.1") }));
    // The refused inserts must leave nothing behind: studies 1.2.3 and 1.2.4 and the single series
    // remain.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_STUDIES")).toInt(), 2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_SERIES")).toInt(), 1);
}

TEST_P(SchemaTest, NewStatusRowIsPendingAndAgesFromItsInsertion)
{
    const int series = insertSeries(insertStudy(QStringLiteral("1.2.3")), QStringLiteral("1.2.3.1"));
    // Neither flag was named in the insert, so the zeros come from the column defaults. A null
    // would also read as 0 through toInt(); the selections further down that compare UPLOADED with
    // 0 would not match a null.
    QSqlQuery flags
        = run(QStringLiteral("SELECT UPLOADED, COMPRESSED FROM SERIES_STATUSES WHERE SERIES_ID = ?"), { series });
    ASSERT_TRUE(flags.next());
    EXPECT_EQ(flags.value(0).toInt(), 0);
    EXPECT_EQ(flags.value(1).toInt(), 0);

    // The removal selection's age condition, store days bound as an integer.
    const QString olderThan = dialect("SELECT SERIES_ID FROM SERIES_STATUSES WHERE "
                                      "IMPORT_DATE < NOW() - (? || ' DAY')::INTERVAL  LIMIT ?",
                                      "SELECT SERIES_ID FROM SERIES_STATUSES WHERE "
                                      "IMPORT_DATE < DATE_SUB(SYSDATE(), INTERVAL ? DAY)  LIMIT ?");
    // The values are one day and a limit of 30. The row's date is moments old and so later than
    // now minus one day, which leaves it out.
    EXPECT_EQ(rowCount(olderThan, { 1, 30 }), 0) << "a series stored now is not a day old";
    // The compression selection's window, from one day ago to now.
    const QString withinDays = dialect("SELECT SERIES_ID FROM SERIES_STATUSES WHERE IMPORT_DATE BETWEEN "
                                       "NOW() - (? || ' DAY')::INTERVAL AND NOW() - (? || ' DAY')::INTERVAL  LIMIT ?",
                                       "SELECT SERIES_ID FROM SERIES_STATUSES WHERE IMPORT_DATE BETWEEN "
                                       "DATE_SUB(SYSDATE(), INTERVAL ? DAY) AND DATE_SUB(SYSDATE(), INTERVAL ? DAY) "
                                       " LIMIT ?");
    // The bounds are now minus one day and now minus zero days, with 30 as the limit. Both the
    // default date and the bounds come from the server's clock, so the client's clock and time
    // zone have no influence.
    EXPECT_EQ(rowCount(withinDays, { 1, 0, 30 }), 1) << "the import date is the time of insertion";

    // Backdating the row replaces waiting. Two days ago is before now minus one day, so the
    // selection that found nothing above must now return this series.
    run(dialect("UPDATE SERIES_STATUSES SET IMPORT_DATE = NOW() - INTERVAL '2 days' WHERE SERIES_ID = ?",
                "UPDATE SERIES_STATUSES SET IMPORT_DATE = DATE_SUB(SYSDATE(), INTERVAL 2 DAY) WHERE SERIES_ID = ?"),
        { series });
    EXPECT_EQ(rowCount(olderThan, { 1, 30 }), 1);
}

// A version written as the single-precision 2.1 must count as current both for the
// outdated-series selection (bound as a single-precision number) and for the
// schedule's count (bound as the text "2.10"); otherwise refreshed series come back forever.
TEST_P(SchemaTest, VersionWrittenAs21IsCurrentForBothComparisons)
{
    const int study = insertStudy(QStringLiteral("1.2.3"));
    const int current = insertSeries(study, QStringLiteral("1.2.3.1"));
    const int older = insertSeries(study, QStringLiteral("1.2.3.2"));
    // The helper wrote 2.1 for both series; this moves one back to 2.0, so the two selections have
    // one outdated and one current row to tell apart.
    run(QStringLiteral("UPDATE SERIES_STATUSES SET VERSION = ? WHERE SERIES_ID = ?"), { 2.0f, older });

    const QString outdated = QStringLiteral(
        "SELECT SERIES_ID AS SERIES_ID FROM SERIES_STATUSES WHERE VERSION < ? GROUP BY SERIES_ID LIMIT ?");
    const QString outdatedCount = QStringLiteral("SELECT COUNT(*) FROM SERIES_STATUSES WHERE VERSION < ?;");
    // With 2.1 bound, the row at 2.0 is below it and the row at 2.1 is not. The danger lies in
    // widening: single-precision 2.1 is about 2.0999999 in double precision, so a comparison with
    // an exact 2.10 could count a current series as outdated. The row count then shows that no
    // second series came along.
    EXPECT_EQ(scalar(outdated, { 2.1f, 250 }).toInt(), older);
    EXPECT_EQ(rowCount(outdated, { 2.1f, 250 }), 1);
    EXPECT_EQ(scalar(outdatedCount, { QStringLiteral("2.10") }).toInt(), 1);

    // This is what a refresh does: once the series is written at 2.1, both comparisons must stop
    // reporting it.
    run(QStringLiteral("UPDATE SERIES_STATUSES SET VERSION = ? WHERE SERIES_ID = ?"), { 2.1f, older });
    EXPECT_EQ(rowCount(outdated, { 2.1f, 250 }), 0);
    EXPECT_EQ(scalar(outdatedCount, { QStringLiteral("2.10") }).toInt(), 0);
    // If the two IDs were equal, the check above on the selected ID could not tell which series
    // was found.
    EXPECT_NE(current, older);
}

// ---------------------------------------------------------------------------
// Generated ids

struct GeneratedIdCase
{
    const char *table;
    const char *sequence; // empty: the insert names no ID, the column fills it
    // Must name as many columns as there are values, in the same order and without ID, which is
    // added later when a sequence is given.
    const char *columns;
    // The exact text "uid" marks a value that must differ between the two inserts; everything else
    // is written twice unchanged.
    QVariantList values;
};

// Inserts two rows per table and compares the IDs the driver reports with what the table holds.
// The order of the cases matters, because the child rows name parent ID 1 and need the parent's
// case to have run first.
TEST_P(SchemaTest, EveryInsertGetsANewIdFromItsSequenceOrAutoIncrement)
{
    // In order: later rows refer to the first rows of earlier tables (id 1).
    const GeneratedIdCase cases[] = {
        { "DICOM_STUDIES", "DICOM_STUDIES_SEQUENCE", "STUDY_UID", { QStringLiteral("uid") } },
        { "DICOM_SERIES", "DICOM_SERIES_SEQUENCE", "STUDY_ID, SERIES_UID", { 1, QStringLiteral("uid") } },
        { "DICOM_OBJECTS",
          "DICOM_OBJECTS_SEQUENCE",
          "SERIES_ID, SOP_INSTANCE_UID, STORAGE_DEVICE_ID",
          { 1, QStringLiteral("uid"), 1 } },
        { "DICOM_STORAGE_DEVICES",
          "DICOM_STORAGE_DEVICES_SEQUENCE",
          "STORAGE_PATH, ENABLED, FREE_SPACE",
          { QStringLiteral("/data"), 1, 100 } },
        { "AE_TITLES",
          "AE_TITLES_SEQUENCE",
          "AE_TITLE, PORT, USE_SECURE_PORT, RIGHTS, TITLE_TYPE",
          { QStringLiteral("PEER"), 104, 0, 7, 1 } },
        { "TASKS_SCHEDULE",
          "TASKS_SCHEDULE_SEQUENCE",
          "TASK_TYPE, DAY_OF_WEEK, START_TIME, END_TIME",
          { 1, 0, QTime(1, 0), QTime(5, 0) } },
        { "DICOM_REQUESTED_PROC",
          "DICOM_REQUESTED_PROC_SEQUENCE",
          "PATIENT_ID, STUDY_UID",
          { 0, QStringLiteral("uid") } },
        { "DICOM_SCHEDULED_PROC_STEP",
          "DICOM_SPS_SEQUENCE",
          "REQUESTED_PROC_ID, STEP_STATUS",
          { 1, QStringLiteral("SCHEDULED") } },
        { "UNIFIED_PROCEDURE_STEP",
          "DICOM_UPS_SEQUENCE",
          "REQUESTED_PROCEDURE_ID, INSTANCE_UID",
          { 1, QStringLiteral("uid") } },
        { "DICOM_MPPS",
          "DICOM_MPPS_SEQUENCE",
          "SOP_INSTANCE_UID, REQUESTED_PROC_ID, SCHEDULED_PROC_STEP_ID",
          { QStringLiteral("uid"), 1, 1 } },
        { "NOTIFICATION_EVENTS",
          "",
          "EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME",
          { QStringLiteral("3"), QStringLiteral("email://a@example.org"), QStringLiteral("{}"), QStringLiteral("0"),
            QStringLiteral("2024-03-15 10:11:12.345") } },
        { "DICOM_UNREMOVED_PATHS", "", "PATH", { QStringLiteral("/data/lost") } },
    };
    for (const GeneratedIdCase &c : cases) {
        SCOPED_TRACE(c.table);
        const QString table = QLatin1String(c.table);
        QString columns = QLatin1String(c.columns);
        QStringList placeholders;
        // The placeholders are counted from the values, so a new case needs no change here: two
        // values give "?, ?".
        for (int i = 0; i < c.values.size(); ++i)
            placeholders << QStringLiteral("?");
        QString valueList = placeholders.join(QStringLiteral(", "));
        // An empty sequence name leaves ID out of the statement entirely, so the column's own
        // default is tested and not an explicit nextval or NULL.
        if (*c.sequence) {
            columns.prepend(QStringLiteral("ID, "));
            // For DICOM_SERIES on PostgreSQL the statement becomes INSERT INTO DICOM_SERIES (ID,
            // STUDY_ID, SERIES_UID) VALUES (nextval('DICOM_SERIES_SEQUENCE'), ?, ?). The ID
            // expression must come first to line up with the column name put in front above.
            valueList.prepend(nextId(QLatin1String(c.sequence)) + QStringLiteral(", "));
        }
        // The paths store asks PostgreSQL for the new ID explicitly.
        const QString returning = postgres() && table == QLatin1String("DICOM_UNREMOVED_PATHS")
            ? QStringLiteral(" RETURNING ID")
            : QString();
        const QString sql
            = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)%4").arg(table, columns, valueList, returning);

        const int firstId = insert(sql, c.values);
        QVariantList values = c.values;
        for (QVariant &value : values) {
            // The whole value has to equal the marker, so a path or an address is left alone.
            // References to parent ID 1 stay as well, which makes both rows children of the same
            // parent.
            if (value == QVariant(QStringLiteral("uid")))
                value = QStringLiteral("uid2"); // unique columns take a second value
        }
        const int secondId = insert(sql, values);
        EXPECT_GT(firstId, 0);
        EXPECT_GT(secondId, firstId);
        // The highest stored ID must be the one just reported, which shows that the driver
        // returned the ID of this row and not one taken from another sequence or table.
        EXPECT_EQ(scalar(QStringLiteral("SELECT MAX(ID) FROM %1").arg(table)).toInt(), secondId);
    }
}

// ---------------------------------------------------------------------------
// Worklists

TEST_P(SchemaTest, WorklistRowsGoWithTheirProcedureOrStep)
{
    const int procedure = insertProcedure(QStringLiteral("9.8.7"));
    const int step = insertStep(procedure);
    const int secondStep = insertStep(procedure, QStringLiteral("MR"));
    // The workitem hangs on a procedure of its own, so deleting the first procedure can be shown
    // to leave it in place.
    const int workitem = insertProcedure(QStringLiteral("9.8.8"), -1);
    insertUnifiedStep(workitem, QStringLiteral("1.5.5"));
    // Fatal checks, because the row counts below assume that both of these rows exist.
    ASSERT_TRUE(tryInsertPerformedStep(QStringLiteral("1.9.1"), procedure, step));
    ASSERT_TRUE(tryInsertPerformedStep(QStringLiteral("1.9.2"), procedure, secondStep));
    // A modality may report a step that does not exist; the row is still kept.
    EXPECT_TRUE(tryInsertPerformedStep(QStringLiteral("1.9.3"), 999, 999));
    // One row per performed step instance and scheduled step: a performed
    // step may name several steps, each once; it starts in progress.
    EXPECT_FALSE(tryInsertPerformedStep(QStringLiteral("1.9.1"), procedure, step));
    EXPECT_TRUE(tryInsertPerformedStep(QStringLiteral("1.9.2"), procedure, step));
    // The four rows are 1.9.1 and 1.9.2 for the first step, 1.9.2 for the second step, and 1.9.3
    // for the step that does not exist. The refused duplicate adds none, and no insert named a
    // status, so all four show the default.
    EXPECT_EQ(countWhere(QStringLiteral("DICOM_MPPS"), QStringLiteral("STATUS = ?"), { QStringLiteral("IN_PROGRESS") }),
              4);

    run(QStringLiteral("DELETE FROM DICOM_SCHEDULED_PROC_STEP WHERE ID = ?"), { secondStep });
    EXPECT_EQ(countWhere(QStringLiteral("DICOM_MPPS"), QStringLiteral("SCHEDULED_PROC_STEP_ID = ?"), { secondStep }),
              0);
    // Performed step 1.9.2 named both scheduled steps. Its row for the deleted step goes, while
    // its row for the first step stays beside that of 1.9.1, which makes two.
    EXPECT_EQ(countWhere(QStringLiteral("DICOM_MPPS"), QStringLiteral("SCHEDULED_PROC_STEP_ID = ?"), { step }), 2);

    // The first step still has its two performed rows, so this delete must clear the scheduled
    // step and, beyond it, the rows that name that step.
    run(QStringLiteral("DELETE FROM DICOM_REQUESTED_PROC WHERE STUDY_UID = ?"), { QStringLiteral("9.8.7") });
    EXPECT_EQ(
        countWhere(QStringLiteral("DICOM_SCHEDULED_PROC_STEP"), QStringLiteral("REQUESTED_PROC_ID = ?"), { procedure }),
        0);
    EXPECT_EQ(countWhere(QStringLiteral("DICOM_MPPS"), QStringLiteral("SCHEDULED_PROC_STEP_ID = ?"), { step }), 0);
    // This row refers to procedure 999 and step 999, so neither delete concerns it.
    EXPECT_EQ(
        countWhere(QStringLiteral("DICOM_MPPS"), QStringLiteral("SOP_INSTANCE_UID = ?"), { QStringLiteral("1.9.3") }),
        1);
    // It must still be there after the other procedure has gone; otherwise the final zero would
    // not show that deleting its own procedure removed it.
    EXPECT_EQ(countWhere(QStringLiteral("UNIFIED_PROCEDURE_STEP"), QStringLiteral("REQUESTED_PROCEDURE_ID = ?"),
                         { workitem }),
              1);

    run(QStringLiteral("DELETE FROM DICOM_REQUESTED_PROC WHERE ID = ?"), { workitem });
    EXPECT_EQ(countWhere(QStringLiteral("UNIFIED_PROCEDURE_STEP"), QStringLiteral("REQUESTED_PROCEDURE_ID = ?"),
                         { workitem }),
              0);
}

// ---------------------------------------------------------------------------
// Values

TEST_P(SchemaTest, TextsKeepFullLengthDicomValues)
{
    // The prefix has 26 characters and the filler 38, which gives 64, the longest UID that DICOM
    // allows.
    const QString uid = QStringLiteral("1.2.826.0.1.3680043.8.498.") + QString(38, QLatin1Char('7'));
    ASSERT_EQ(uid.size(), 64);
    // Person name with its three component groups of 64 characters each.
    const QString alphabetic = QStringLiteral("Ivanov^Ivan^Ivanovich^Dr.^") + QString(38, QLatin1Char('x'));
    const QString ideographic = QString(64, QChar(0x5C71));
    // Twelve characters of name and 52 of filler make 64, like the other two groups.
    const QString phonetic = QStringLiteral("Иванов^Иван^") + QString(52, QChar(0x0416));
    const QString name = alphabetic + QLatin1Char('=') + ideographic + QLatin1Char('=') + phonetic;
    // Three groups of 64 and two equals signs make 194 characters. In UTF-8 the same name takes
    // 384 bytes, as the ideographs need three bytes each and the Cyrillic letters two, so a column
    // sized by bytes for 194 would not hold it.
    ASSERT_EQ(name.size(), 194);

    insertStudy(uid, name);
    QSqlQuery query = run(QStringLiteral("SELECT STUDY_UID, PATIENT_NAME FROM DICOM_STUDIES"));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toString(), uid);
    // Compared as UTF-8 strings, so that a truncated or wrongly converted name is readable in the
    // failure message.
    EXPECT_EQ(query.value(1).toString().toStdString(), name.toStdString());
}

TEST_P(SchemaTest, TimesReadBackAsWritten)
{
    // Midnight is a valid time that must not come back as null, and the 250 milliseconds show that
    // the column keeps fractions of a second. The task type of -1 needs a signed column.
    run(QStringLiteral("INSERT INTO TASKS_SCHEDULE (ID, TASK_TYPE, DAY_OF_WEEK, START_TIME, END_TIME) "
                       "VALUES (%1, ?, ?, ?, ?)")
            .arg(nextId(QStringLiteral("TASKS_SCHEDULE_SEQUENCE"))),
        { -1, 6, QTime(0, 0), QTime(23, 59, 0, 250) });
    QSqlQuery schedule
        = run(QStringLiteral("SELECT  ID,  TASK_TYPE,  DAY_OF_WEEK,  START_TIME,  END_TIME FROM TASKS_SCHEDULE"));
    ASSERT_TRUE(schedule.next());
    EXPECT_EQ(schedule.value(QStringLiteral("TASK_TYPE")).toInt(), -1);
    EXPECT_EQ(schedule.value(QStringLiteral("START_TIME")).toTime(), QTime(0, 0));
    EXPECT_EQ(schedule.value(QStringLiteral("END_TIME")).toTime(), QTime(23, 59, 0, 250));

    // Event times are written as local date-time texts with milliseconds.
    run(QStringLiteral("INSERT INTO NOTIFICATION_EVENTS (EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME) "
                       "VALUES (?, ?, ?, ?, ?)"),
        { QStringLiteral("1"), QStringLiteral("amqp://pacs"), QStringLiteral("{\"studyUid\":\"1.2\"}"),
          QStringLiteral("0"), QStringLiteral("2024-03-15 10:11:12.345") });
    const QString sentAt = QStringLiteral("2024-03-15 10:11:13.500");
    // Status and delivery time are written into the text here, giving STATUS = 1 and a quoted
    // time, while the ID alone is bound. The server therefore has to convert a literal in this
    // statement and a bound text in the insert before it. ID 1 is the first event of this
    // database.
    run(QStringLiteral("UPDATE NOTIFICATION_EVENTS SET STATUS = %1, DELIVERY_TIME = '%2' WHERE ID = ?")
            .arg(1)
            .arg(sentAt),
        { 1 });
    QSqlQuery event = run(QStringLiteral("SELECT ID, EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME, "
                                         "DELIVERY_TIME FROM NOTIFICATION_EVENTS WHERE ID = ?"),
                          { 1 });
    ASSERT_TRUE(event.next());
    // The type was bound as the text "1" and is read as a number, so the column must accept one
    // form and return the other.
    EXPECT_EQ(event.value(QStringLiteral("EVENT_TYPE")).toInt(), 1);
    EXPECT_EQ(event.value(QStringLiteral("STATUS")).toInt(), 1);
    // The expected value is built in local time, so a shift between time zones on the way in or
    // out would fail here, as would losing the 345 milliseconds.
    EXPECT_EQ(event.value(QStringLiteral("EVENT_TIME")).toDateTime(),
              QDateTime(QDate(2024, 3, 15), QTime(10, 11, 12, 345)));
    EXPECT_EQ(event.value(QStringLiteral("DELIVERY_TIME")).toDateTime(),
              QDateTime(QDate(2024, 3, 15), QTime(10, 11, 13, 500)));
}

// ---------------------------------------------------------------------------
// The stores' statements whose acceptance depends on the schema: grouping that
// relies on primary keys or output aliases, pattern matches on every searched
// column, sound-alike matching, the date and time conversions of text columns.

struct StatementCase
{
    // Shown in the trace of a failure, since the statements are too long to recognise by their
    // text.
    const char *name;
    const char *postgres;
    const char *mysql; // null: the PostgreSQL text, with LIKE for ILIKE
    QVariantList values;
    QVariantList mysqlValues; // empty: the same values
    // Counts result rows, not a value inside them. An aggregate without GROUP BY yields one row
    // whatever it counted, so for such a case the number shows that the server accepted the
    // statement.
    int rows;
};

TEST_P(SchemaTest, StoreStatementsRunOnTheSchema)
{
    const int study = insertStudy(QStringLiteral("1.2.3"));
    const int series = insertSeries(study, QStringLiteral("1.2.3.1"));
    // Two objects in one series separate the grouped statements, which must fold them into one
    // row, from the retrieval listing, which must return both.
    insertObject(series, QStringLiteral("1.2.3.1.1"));
    insertObject(series, QStringLiteral("1.2.3.1.2"));
    // As the first device added it takes ID 1, the number the objects above already carry. The
    // retrieval case uses an inner join on it and would find nothing without this row.
    run(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (ID, STORAGE_PATH, ENABLED, FREE_SPACE) VALUES (%1, ?, ?, ?)")
            .arg(nextId(QStringLiteral("DICOM_STORAGE_DEVICES_SEQUENCE"))),
        { QStringLiteral("/data/archive"), 1, 1000 });
    // The last value is the title type, which the first case selects by.
    run(QStringLiteral("INSERT  INTO  AE_TITLES (ID,  AE_TITLE,  DESCRIPTION,  PREFERRED_TRANSFER_SYNTAX,  IP,  PORT,  "
                       "USE_SECURE_PORT,  RIGHTS,  TITLE_TYPE ) VALUES ( %1, ?, ?, ?, ?, ?, ?, ?, ?)")
            .arg(nextId(QStringLiteral("AE_TITLES_SEQUENCE"))),
        { QStringLiteral("PEER"), QStringLiteral("peer"), QStringLiteral("As it is"), QStringLiteral("127.0.0.1"), 104,
          0, 7, 1 });
    const int procedure = insertProcedure(QStringLiteral("9.8.7"));
    // This step gets ID 1, which the step status case binds together with a pattern that covers
    // study UID 9.8.7.
    insertStep(procedure);
    // This procedure has no scheduled step, so the inner join of the worklist case drops it and
    // one row remains there.
    insertUnifiedStep(insertProcedure(QStringLiteral("9.8.8"), -1), QStringLiteral("1.5.5"));
    // The type, the day and the pending status fit both event cases. The fixed time lies far more
    // than 24 hours back, so the lifetime case finds the event on any run.
    run(QStringLiteral("INSERT INTO NOTIFICATION_EVENTS (EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME) "
                       "VALUES (?, ?, ?, ?, ?)"),
        { QStringLiteral("0"), QStringLiteral("email://a@example.org"), QStringLiteral("{}"), QStringLiteral("0"),
          QStringLiteral("2024-03-15 10:11:12.345") });

    // Values follow the placeholders of their statement from left to right. Four backslashes in
    // the C++ literal reach the server as two, which its string syntax reads as the single
    // backslash that joins modalities. The bound 4294967295 is the largest 32-bit unsigned number,
    // so the limit must be passed on without turning negative.
    const StatementCase cases[] = {
        { "AE titles grouped by an output alias",
          "SELECT   ID AS ID,   AE_TITLE AS AE_TITLE,   DESCRIPTION AS DESCRIPTION,   PREFERRED_TRANSFER_SYNTAX AS "
          "TRANSFER_SYNTAX,   IP AS IP,   PORT AS PORT,   USE_SECURE_PORT AS USE_SECURE_PORT,   RIGHTS AS RIGHTS,   "
          "CERT_FILE_NAME AS CERT_FILE_NAME FROM   AE_TITLES WHERE   TITLE_TYPE = ? GROUP BY   ID,   AE_TITLE,   "
          "DESCRIPTION,   TRANSFER_SYNTAX,   IP,   PORT,   USE_SECURE_PORT,   RIGHTS,   CERT_FILE_NAME ORDER BY   ID "
          "ASC ",
          nullptr,
          { 1 },
          {},
          1 },
        { "study read grouped by eleven of its fourteen columns",
          "SELECT stud.ID AS ID, stud.PATIENT_ID AS PATIENT_ID, stud.PID AS PID, stud.PATIENT_NAME AS NAME, "
          "stud.PHYSICIAN_NAME AS PHYSICIAN_NAME, stud.STUDY_ID AS STUDY_ID, stud.INSTITUTION_NAME AS "
          "INSTITUTION_NAME, COUNT(ser.ID) AS SERIES_COUNT, (SELECT COUNT(*) FROM DICOM_OBJECTS d_obj, DICOM_SERIES "
          "d_ser  WHERE d_obj.SERIES_ID = d_ser.ID  AND d_ser.STUDY_ID = stud.ID) AS IMAGES_COUNT, "
          "STRING_AGG(DISTINCT(ser.SERIES_MODALITY), E'\\\\') MODALITIES , COUNT(*) OVER() AS TOTAL_COUNT "
          "FROM DICOM_STUDIES stud INNER JOIN DICOM_SERIES ser ON stud.ID = ser.STUDY_ID  WHERE PID ILIKE ? "
          "GROUP BY stud.ID, stud.PATIENT_ID, stud.PID, stud.PATIENT_NAME, stud.PATIENT_SEX, stud.PATIENT_DOB, "
          "stud.STUDY_UID, stud.STUDY_ACCESSION_NUMBER, stud.STUDY_DATE, stud.STUDY_TIME, stud.STUDY_DESCRIPTION "
          "ORDER BY PATIENT_NAME DESC LIMIT ? OFFSET ?",
          "SELECT SQL_CALC_FOUND_ROWS stud.ID AS ID, stud.PATIENT_ID AS PATIENT_ID, stud.PID AS PID, "
          "stud.PATIENT_NAME AS NAME, stud.PHYSICIAN_NAME AS PHYSICIAN_NAME, stud.STUDY_ID AS STUDY_ID, "
          "stud.INSTITUTION_NAME AS INSTITUTION_NAME, COUNT(ser.ID) AS SERIES_COUNT, (SELECT COUNT(*) FROM "
          "DICOM_OBJECTS d_obj, DICOM_SERIES d_ser  WHERE d_obj.SERIES_ID = d_ser.ID  AND d_ser.STUDY_ID = stud.ID) "
          "AS IMAGES_COUNT, GROUP_CONCAT(DISTINCT ser.SERIES_MODALITY ORDER BY ser.SERIES_MODALITY ASC SEPARATOR "
          "'\\\\') MODALITIES FROM DICOM_STUDIES stud INNER JOIN DICOM_SERIES ser ON stud.ID = ser.STUDY_ID  WHERE "
          "PID LIKE ? GROUP BY stud.ID, stud.PATIENT_ID, stud.PID, stud.PATIENT_NAME, stud.PATIENT_SEX, "
          "stud.PATIENT_DOB, stud.STUDY_UID, stud.STUDY_ACCESSION_NUMBER, stud.STUDY_DATE, stud.STUDY_TIME, "
          "stud.STUDY_DESCRIPTION ORDER BY PATIENT_NAME DESC LIMIT ? OFFSET ?",
          { QStringLiteral("doe%"), 10, 0 },
          {},
          1 },
        { "sound-alike patient name",
          "SELECT ID FROM DICOM_STUDIES WHERE SOUNDEX(PATIENT_NAME) = SOUNDEX(?)",
          nullptr,
          { QStringLiteral("Doe^Jon") },
          {},
          1 },
        { "study date and time conditions on text columns",
          "SELECT COUNT(DISTINCT d_stud.ID) FROM DICOM_STUDIES d_stud  WHERE to_date(STUDY_DATE,'YYYYMMDD') BETWEEN "
          "to_date(?,'YYYYMMDD') AND to_date(?,'YYYYMMDD') AND to_timestamp(SUBSTR(STUDY_TIME, 1, 6),'HH24MISS') = "
          "to_timestamp(?,'HH24MISS')",
          "SELECT COUNT(DISTINCT d_stud.ID) FROM DICOM_STUDIES d_stud  WHERE STR_TO_DATE(STUDY_DATE,'%Y%m%d') BETWEEN "
          "STR_TO_DATE(?,'%Y%m%d') AND STR_TO_DATE(?,'%Y%m%d') AND STR_TO_DATE(SUBSTR(STUDY_TIME, 1, 6),'%H%i%s') = "
          "STR_TO_DATE(?,'%H%i%s')",
          { QStringLiteral("20240101"), QStringLiteral("20241231"), QStringLiteral("101010") },
          {},
          1 },
        { "series read with frame sum and UID lists",
          "SELECT ser.ID as ID, ser.SERIES_NUMBER AS SERIES_NUMBER, COUNT(*) AS IMAGES_COUNT, ss.UPLOADED as STAT_UPL, "
          "ss.COMPRESSED as STAT_COMP,  SUM(CAST(d_ob.NUMBER_OF_FRAMES AS INT)) as NUMBER_OF_FRAMES,  "
          "STRING_AGG(DISTINCT(d_ob.SOP_CLASS_UID), E',') SOP_CLASS_UIDS, "
          "STRING_AGG(DISTINCT(d_ob.TRANSFER_SYNTAX_UID), "
          "E',') TRANSFER_SYNTAX_UIDS FROM DICOM_SERIES ser INNER JOIN DICOM_OBJECTS d_ob ON d_ob.SERIES_ID = ser.ID "
          "INNER JOIN SERIES_STATUSES ss ON ss.SERIES_ID = ser.ID WHERE ser.SERIES_UID = ? GROUP BY  ser.ID,  "
          "ser.SERIES_NUMBER, ss.UPLOADED, ss.COMPRESSED ",
          "SELECT ser.ID as ID, ser.SERIES_NUMBER AS SERIES_NUMBER, COUNT(*) AS IMAGES_COUNT, ss.UPLOADED as STAT_UPL, "
          "ss.COMPRESSED as STAT_COMP,  SUM(d_ob.NUMBER_OF_FRAMES) AS NUMBER_OF_FRAMES,  GROUP_CONCAT(DISTINCT "
          "d_ob.SOP_CLASS_UID ORDER BY d_ob.SOP_CLASS_UID ASC SEPARATOR ',') SOP_CLASS_UIDS, GROUP_CONCAT(DISTINCT "
          "d_ob.TRANSFER_SYNTAX_UID ORDER BY d_ob.TRANSFER_SYNTAX_UID ASC SEPARATOR ',') TRANSFER_SYNTAX_UIDS FROM "
          "DICOM_SERIES ser INNER JOIN DICOM_OBJECTS d_ob ON d_ob.SERIES_ID = ser.ID INNER JOIN SERIES_STATUSES ss ON "
          "ss.SERIES_ID = ser.ID WHERE ser.SERIES_UID = ? GROUP BY  ser.ID,  ser.SERIES_NUMBER, ss.UPLOADED, "
          "ss.COMPRESSED ",
          { QStringLiteral("1.2.3.1") },
          {},
          1 },
        { "series search with study columns grouped by the two IDs",
          "SELECT  stud.ID AS STUDY_ID,  stud.PATIENT_NAME AS PATIENT_NAME,  stud.STUDY_ID AS DCM_STUDY_ID,  d_ser.ID "
          "AS ID,  d_ser.SERIES_UID AS UID,  COUNT(*) AS OBJECTS_COUNT FROM DICOM_SERIES d_ser INNER JOIN "
          "DICOM_STUDIES stud ON stud.id = d_ser.study_id INNER JOIN DICOM_OBJECTS d_ob ON d_ob.SERIES_ID = d_ser.ID  "
          "WHERE SERIES_MODALITY ILIKE ? AND OBJECT_NUMBER ILIKE ? GROUP BY  d_ser.ID,  stud.id LIMIT ? OFFSET ?",
          nullptr,
          { QStringLiteral("ct"), QStringLiteral("00%"), 10u, 0u },
          {},
          1 },
        { "objects in retrieval order, paged with unsigned bounds",
          "SELECT  d_stud.ID AS STUDY_ID,  d_ser.ID AS SERIES_ID,  d_obj.ID AS OBJECT_ID,  dsd.STORAGE_PATH AS "
          "STORAGE_PATH FROM DICOM_OBJECTS d_obj INNER JOIN DICOM_STORAGE_DEVICES dsd ON d_obj.STORAGE_DEVICE_ID = "
          "dsd.ID INNER JOIN DICOM_SERIES d_ser ON d_obj.SERIES_ID = d_ser.ID INNER JOIN DICOM_STUDIES d_stud ON "
          "d_ser.STUDY_ID = d_stud.ID  WHERE d_stud.STUDY_UID ILIKE ? ORDER BY  d_ser.SERIES_NUMBER,  d_ser.ID,  "
          "d_obj.OBJECT_NUMBER,  d_obj.ID  LIMIT ? OFFSET ?",
          nullptr,
          { QStringLiteral("1.2.3"), 4294967295u, 0u },
          {},
          2 },
        { "series on a storage device, grouped",
          "SELECT d_ser.SERIES_ID AS SERIES_ID FROM SERIES_STATUSES d_ser INNER JOIN DICOM_OBJECTS d_obj ON "
          "d_obj.SERIES_ID = d_ser.SERIES_ID WHERE d_obj.STORAGE_DEVICE_ID = ? AND UPLOADED = ? GROUP BY "
          "d_ser.SERIES_ID LIMIT ?",
          nullptr,
          { 1, 0, 100 },
          {},
          1 },
        { "events of a day, with the total",
          "SELECT  ID, EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME, DELIVERY_TIME, COUNT(*) OVER() AS "
          "TOTAL_COUNT FROM NOTIFICATION_EVENTS WHERE EVENT_TYPE = ? AND DATE(EVENT_TIME) = TO_DATE(?, 'YYYYMMDD') "
          "ORDER BY EVENT_TIME DESC LIMIT ? OFFSET ?",
          "SELECT SQL_CALC_FOUND_ROWS ID, EVENT_TYPE, SUBSCRIBER, CONTEXT, STATUS, EVENT_TIME, DELIVERY_TIME FROM "
          "NOTIFICATION_EVENTS WHERE EVENT_TYPE = ? AND DATE(EVENT_TIME) = STR_TO_DATE(?, '%Y%m%d') ORDER BY "
          "EVENT_TIME DESC LIMIT ? OFFSET ?",
          { 0, QStringLiteral("20240315"), 10, 0 },
          {},
          1 },
        { "events older than their lifetime",
          "SELECT ID FROM NOTIFICATION_EVENTS WHERE STATUS = 0 AND EVENT_TIME::timestamp <= NOW() - (? || ' "
          "HOUR')::INTERVAL",
          "SELECT ID FROM NOTIFICATION_EVENTS WHERE STATUS = 0 AND EVENT_TIME<= DATE_SUB(SYSDATE(), INTERVAL ? HOUR)",
          { QStringLiteral("24") },
          {},
          1 },
        { "worklist procedures grouped by an output alias, patient number matched as a pattern",
          "SELECT  rp.ID AS rp_id,  rp.PATIENT_ID AS patient_id,  rp.PID AS pid,  rp.STUDY_UID AS study_uid,  (SELECT "
          "STRING_AGG(DISTINCT STEP_STATUS, ',') FROM DICOM_SCHEDULED_PROC_STEP  WHERE REQUESTED_PROC_ID = rp.ID) AS "
          "rp_statuses  , COUNT(*) OVER() AS total_count FROM  DICOM_REQUESTED_PROC rp INNER JOIN "
          "DICOM_SCHEDULED_PROC_STEP sps ON  rp.ID = sps.REQUESTED_PROC_ID  WHERE PATIENT_ID ILIKE ? AND "
          "to_date(PATIENT_DOB,'YYYYMMDD') = to_date(?,'YYYYMMDD') AND MODALITY SIMILAR TO ? AND "
          "to_timestamp(START_TIME,'HH24MISS') >= to_timestamp(?,'HH24MISS') AND STEP_STATUS ILIKE ? GROUP BY rp_id "
          "ORDER BY PID ASC LIMIT ? OFFSET ?",
          "SELECT SQL_CALC_FOUND_ROWS rp.ID AS rp_id,  rp.PATIENT_ID AS patient_id,  rp.PID AS pid,  rp.STUDY_UID AS "
          "study_uid,  (SELECT GROUP_CONCAT(DISTINCT STEP_STATUS) FROM DICOM_SCHEDULED_PROC_STEP  WHERE "
          "REQUESTED_PROC_ID = rp.ID) AS rp_statuses   FROM  DICOM_REQUESTED_PROC rp INNER JOIN "
          "DICOM_SCHEDULED_PROC_STEP sps ON  rp.ID = sps.REQUESTED_PROC_ID  WHERE PATIENT_ID LIKE ? AND "
          "STR_TO_DATE(PATIENT_DOB,'%Y%m%d') = STR_TO_DATE(?,'%Y%m%d') AND (MODALITY LIKE ? OR MODALITY LIKE ?) AND "
          "STR_TO_DATE(START_TIME,'%H%i%s') >= STR_TO_DATE(?,'%H%i%s') AND STEP_STATUS LIKE ? GROUP BY rp_id "
          "ORDER BY PID ASC LIMIT ? OFFSET ?",
          { QStringLiteral("5"), QStringLiteral("19800101"), QStringLiteral("CT|MR"), QStringLiteral("000000"),
            QStringLiteral("scheduled"), 10u, 0u },
          // MariaDB splits the modality pattern into one LIKE per alternative.
          { QStringLiteral("5"), QStringLiteral("19800101"), QStringLiteral("CT"), QStringLiteral("MR"),
            QStringLiteral("000000"), QStringLiteral("scheduled"), 10u, 0u },
          1 },
        { "step status of a procedure matched by its study UID",
          "SELECT STEP_STATUS FROM DICOM_REQUESTED_PROC rp INNER JOIN DICOM_SCHEDULED_PROC_STEP sps ON rp.ID = "
          "sps.REQUESTED_PROC_ID WHERE sps.ID = ?  AND STUDY_UID ILIKE ? ",
          nullptr,
          { 1, QStringLiteral("9.8.%") },
          {},
          1 },
        { "workitems searched without table aliases",
          "SELECT  rp.ID AS rp_id, rp.PATIENT_ID AS patient_id, ups.ID AS ups_id, ups.TRANSACTION_UID AS "
          "transaction_uid FROM DICOM_REQUESTED_PROC rp INNER JOIN UNIFIED_PROCEDURE_STEP ups ON rp.ID = "
          "ups.REQUESTED_PROCEDURE_ID  WHERE PATIENT_ID ILIKE ? AND SOUNDEX(PATIENT_NAME) = SOUNDEX(?) AND "
          "READINESS_STATE ILIKE ? AND STEP_STATUS ILIKE ? AND INSTANCE_UID ILIKE ? AND TRANSACTION_UID IS NULL "
          "LIMIT ? OFFSET ?",
          nullptr,
          { QStringLiteral("-1"), QStringLiteral("Roe^Jayne"), QStringLiteral("ready"), QStringLiteral("SCHEDULED"),
            QStringLiteral("1.5.5"), 10u, 0u },
          {},
          1 },
        { "row statistics",
          "SELECT(SELECT COUNT(*) FROM DICOM_STUDIES) AS STUDIES_COUNT,(SELECT COUNT(*) FROM DICOM_SERIES) AS "
          "SERIES_COUNT,(SELECT COUNT(*) FROM DICOM_OBJECTS) AS OBJECTS_COUNT,(SELECT COUNT(*) FROM "
          "DICOM_REQUESTED_PROC) AS RP_COUNT,(SELECT COUNT(*) FROM DICOM_SCHEDULED_PROC_STEP) AS SPS_COUNT,(SELECT "
          "COUNT(*) FROM DICOM_MPPS) AS MPPS_COUNT;",
          nullptr,
          {},
          {},
          1 },
    };
    for (const StatementCase &c : cases) {
        SCOPED_TRACE(c.name);
        const bool mysqlForm = !postgres();
        // A case with no MariaDB text falls back to the PostgreSQL one, so that text must be valid
        // on both servers apart from ILIKE.
        QString sql = QString::fromUtf8(mysqlForm && c.mysql ? c.mysql : c.postgres);
        // "STUDY_UID ILIKE ?" becomes "STUDY_UID LIKE ?". The spaces around the word keep the
        // replacement to the operator itself.
        if (mysqlForm && !c.mysql) // the case-insensitive collation makes LIKE match as ILIKE does
            sql.replace(QLatin1String(" ILIKE "), QLatin1String(" LIKE "));
        // A separate list is needed where the number of placeholders differs: the worklist case
        // binds "CT|MR" as one value on PostgreSQL, but CT and MR as two on MariaDB, seven values
        // against eight.
        const QVariantList &values = mysqlForm && !c.mysqlValues.isEmpty() ? c.mysqlValues : c.values;
        // A non-fatal check, so one rejected statement does not hide the result of the cases after
        // it.
        EXPECT_EQ(rowCount(sql, values), c.rows);
    }
}

// TEST_P bodies run only through an instantiation, which repeats them for each driver name in the
// list and passes that name to GetParam(). A new parameterised fixture needs a line of its own
// here.
INSTANTIATE_TEST_SUITE_P(Servers, SchemaScriptTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);
INSTANTIATE_TEST_SUITE_P(Servers, SchemaTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

} // namespace
