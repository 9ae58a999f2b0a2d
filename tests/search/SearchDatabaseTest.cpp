// The generated conditions run against real PostgreSQL and MariaDB rows.

#include "database/SearchConditions.h"
#include "tests/search/SearchTestHelpers.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QSqlError>
#include <QSqlQuery>

#include <optional>

namespace {

using TestSupport::TestDatabase;

// Studies with well-formed and malformed dates and times, texts holding the
// characters that LIKE reads specially, and a few series and objects. Values
// are bound, so a backslash or a quote is stored as it stands.
struct FixtureTable
{
    // One statement with a placeholder for each column, executed once per entry in rows.
    const char *insert;
    // Each inner list follows the column order of the insert, since values are bound by position
    // and not by name.
    QList<QVariantList> rows;
};

// A default-constructed QVariant, which Qt binds as SQL NULL. The rows use it to tell an absent
// value from a malformed one such as "garbage".
const QVariant null;

// Tables are filled in the order listed, so a row comes after the rows its foreign ID names:
// studies before series, series before objects, procedures before steps. The expected results
// depend on the exact content. A ninth study would break the counts of 8 in the sorting and paging
// tests, and a second study without a date would upset the check that 1.6 comes last. A new step
// for procedure 3 adds another "P3" to the results that list one entry per step.
const FixtureTable fixture[] = {
    { "INSERT INTO DICOM_STORAGE_DEVICES (ID, STORAGE_PATH, ENABLED, FREE_SPACE) VALUES (?, ?, ?, ?)",
      { { 1, "/data", 1, 100 } } },
    { "INSERT INTO DICOM_STUDIES (ID, STUDY_UID, PID, PATIENT_NAME, STUDY_DATE, STUDY_TIME, STUDY_ACCESSION_NUMBER, "
      "STUDY_DESCRIPTION) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {
          { 1, "1.1", "DOE1", "DOE^JOHN", "20200115", "101010.123", "A100%", "CHEST" },
          { 2, "1.2", "DOE2", "SMITH", "20201231", "235959", "A100X", "HEAD_NECK" },
          { 3, "1.3", "ROE_1", "SMYTH", "20210301", "0800", "B_7", "Knee!" },
          { 4, "1.4", "ROEX1", "O'BRIEN", "2021-03-01", "25:00", "C\\D", "Foot" },
          { 5, "1.5", "BAD", "BAD", "20211301", "103060", "E", "x" },
          { 6, "1.6", "NONE", "NONE", null, null, null, null },
          { 7, "1.7", "FEB", "FEB", "20230230", "1261", "F", "y" },
          { 8, "1.8", "JUNK", "JUNK", "garbage", "garbage", "G", "z" },
      } },
    { "INSERT INTO DICOM_SERIES (ID, STUDY_ID, SERIES_UID, SERIES_MODALITY, SERIES_DATE, SERIES_TIME) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {
          { 11, 1, "1.1.1", "CT", "20200115", "101010" },
          { 12, 1, "1.1.2", "MR", "x", "1015" },
          { 21, 2, "1.2.1", "MR", "20201231", null },
          { 31, 3, "1.3.1", "US", null, null },
          { 41, 4, "1.4.1", "CT", null, null },
      } },
    { "INSERT INTO DICOM_OBJECTS (ID, SERIES_ID, SOP_INSTANCE_UID, STORAGE_DEVICE_ID, DCM_ROWS, DCM_COLUMNS) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {
          { 111, 11, "1.1.1.1", 1, 512, 512 },
          { 112, 11, "1.1.1.2", 1, 512, 256 },
          { 121, 12, "1.1.2.1", 1, 256, 256 },
      } },
    { "INSERT INTO DICOM_REQUESTED_PROC (ID, PATIENT_ID, PID, STUDY_UID) VALUES (?, ?, ?, ?)",
      { { 1, "P1", "P1", "1.1" }, { 2, "P2", "P2", "1.2" }, { 3, "P3", "P3", "9.9" } } },
    { "INSERT INTO DICOM_SCHEDULED_PROC_STEP (ID, REQUESTED_PROC_ID, MODALITY, START_DATE, START_TIME) "
      "VALUES (?, ?, ?, ?, ?)",
      { { 1, 1, "CT", "20240105", "0800" },
        { 2, 2, "MR", "soon", "later" },
        { 3, 3, "US", "20240110", "1400" },
        // Modalities holding the characters that LIKE or SIMILAR TO read specially.
        { 4, 3, "C_", null, null },
        { 5, 3, "C%", null, null },
        { 6, 3, "C(T)", null, null },
        { 7, 3, "C|T", null, null },
        { 8, 3, "C+[T]", null, null },
        { 9, 3, "C.T\\", null, null } } },
};

// The test parameter is a database driver name. Each test gets its own fixture object, so SetUp
// opens a TestDatabase and loads all rows again for every test and driver, and a session setting
// made by one test goes away with its connection. Tests go through run() when one sorted column is
// enough, and use a QSqlQuery of their own when row order, a second column or a plan matters.
class SearchDatabaseTest : public ::testing::TestWithParam<QString>
{
protected:
    // A fatal assertion here makes gtest skip the test body, so the tests may use db without
    // checking it again.
    void SetUp() override
    {
        db = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(db->isValid()) << qPrintable(db->errorText());
        for (const FixtureTable &table : fixture) {
            for (const QVariantList &row : table.rows) {
                QSqlQuery query(db->connection());
                // Prepared anew for every row, so that a failure names the statement together with
                // the row's own error.
                ASSERT_TRUE(query.prepare(table.insert)) << qPrintable(query.lastError().text());
                bindPositionalValues(query, row);
                ASSERT_TRUE(query.exec()) << qPrintable(query.lastError().text()) << "\n" << table.insert;
            }
        }
    }

    // There are two dialects only: whatever is not PostgreSQL, MariaDB included, gets the MySql
    // one.
    SqlDialect dialect() const { return db->isPostgreSql() ? SqlDialect::PostgreSql : SqlDialect::MySql; }

    // The first column of every row, sorted; nullopt when the statement failed.
    std::optional<QStringList> run(const QString &sql, const QVariantList &binds)
    {
        QSqlQuery query(db->connection());
        // A server or driver may reject a bad statement while preparing it or only when executing
        // it. Both steps end in nullopt with the text in lastError, so callers need not know which
        // one failed.
        if (!query.prepare(sql)) {
            lastError = query.lastError().text();
            return std::nullopt;
        }
        bindPositionalValues(query, binds);
        if (!query.exec()) {
            lastError = query.lastError().text();
            return std::nullopt;
        }
        QStringList values;
        while (query.next())
            values.append(query.value(0).toString());
        // Sorted here and not by the server, because collations differ between servers.
        // QStringList::sort compares character codes, so "C%" precedes "CT", and "CT" precedes
        // "C_". Expected lists must be written in that order.
        values.sort();
        return values;
    }

    std::unique_ptr<TestDatabase> db;
    // Set only when run() fails and not cleared on success, so it means something only right after
    // a nullopt.
    QString lastError;
};

// Selects both the tables of the test statement and the condition builder that is called for them.
// The two worklist values share tables and builder and differ only in the column returned.
enum class Scope { Studies, AllLevels, StudyCount, Worklist, WorklistModality };

// One row of the table below: a filter, the kind of statement to put it in, and the values the
// first result column must hold.
struct MatchCase
{
    // Shown by SCOPED_TRACE when a case fails, which is the only way to tell the cases apart
    // inside one test.
    const char *name;
    Scope scope;
    SearchFilter filter;
    // Compared as a whole list, so order and duplicates count. Where the statement has no
    // DISTINCT, a value appears once for every matching row.
    QStringList expected;
    // Read for Scope::AllLevels only; the other builders take no such argument.
    bool fuzzy = false;
    std::optional<QStringList> expectedOnMariaDb = std::nullopt; // where the servers differ
};

// The builders put the values for their placeholders into binds, in the order the placeholders
// appear in the text. The caller passes in an empty list and hands it on unchanged with the
// returned statement.
QString statementFor(Scope scope, const SearchFilter &filter, bool fuzzy, QVariantList &binds, SqlDialect dialect)
{
    switch (scope) {
    case Scope::Studies:
        // The clause is joined directly to the alias, so it has to bring its own leading space.
        // The alias passed in must be the one used in FROM.
        return "SELECT d_stud.STUDY_UID FROM DICOM_STUDIES d_stud" + whereClause(filter, binds, "d_stud", dialect);
    case Scope::AllLevels:
        // Joining repeats a study for every series and object: study 1.1 has objects 111, 112 and
        // 121 and would come back three times without DISTINCT. The left joins keep studies
        // without series and series without objects, so that a condition on the study alone can
        // still find them.
        return "SELECT DISTINCT d_stud.STUDY_UID FROM DICOM_STUDIES d_stud "
               "LEFT JOIN DICOM_SERIES d_ser ON d_ser.STUDY_ID = d_stud.ID "
               "LEFT JOIN DICOM_OBJECTS d_obj ON d_obj.SERIES_ID = d_ser.ID"
            + whereClauseForLevels(filter, binds, "d_stud", "d_ser", "d_obj", fuzzy, dialect);
    case Scope::StudyCount:
        // Returns the UIDs instead of a number, so a wrong match is visible by name. No series
        // table is joined here, so a condition on the modalities in a study has to reach the
        // series by itself.
        return "SELECT DISTINCT d_stud.STUDY_UID FROM DICOM_STUDIES d_stud "
            + whereClauseForStudyCount(filter, binds, dialect);
    case Scope::Worklist:
    case Scope::WorklistModality:
        // The inner join gives one row per scheduled step. Procedure 3 has seven steps, so "P3"
        // appears seven times when all of them match.
        return QString(scope == Scope::Worklist ? "SELECT DICOM_REQUESTED_PROC.PID"
                                                : "SELECT DICOM_SCHEDULED_PROC_STEP.MODALITY")
            + " FROM DICOM_REQUESTED_PROC INNER JOIN DICOM_SCHEDULED_PROC_STEP ON "
               "DICOM_SCHEDULED_PROC_STEP.REQUESTED_PROC_ID = DICOM_REQUESTED_PROC.ID"
            + whereClauseForWorklist(filter, binds, dialect);
    }
    // Reached only by a value outside the enumerators, as every case above returns.
    return QString();
}

// Malformed rows sit among good ones, so a case also proves that they neither match nor make the
// statement fail. For "0800-1100" the stored 101010.123 and 0800 match, while 103060 does not,
// although its hour and minute lie in the range, because 60 is no valid second here. The dates
// from 20210101 to 20221231 find 20210301 but not "2021-03-01". In "CT\US*" the backslash
// separates alternatives: CT finds 1.1 and 1.4, US* finds 1.3.
const MatchCase matchCases[] = {
    { "star", Scope::Studies, { { EntityField::PatientID, "DOE*" } }, { "1.1", "1.2" } },
    { "question_mark", Scope::Studies, { { EntityField::PatientID, "ROE?1" } }, { "1.3", "1.4" } },
    { "underscore_is_literal", Scope::Studies, { { EntityField::PatientID, "ROE_1" } }, { "1.3" } },
    // A patient ID matches whole, with or without wildcards regardless of case.
    { "patient_id_exact", Scope::Studies, { { EntityField::PatientID, "DOE1" } }, { "1.1" } },
    { "patient_id_other_case", Scope::Studies, { { EntityField::PatientID, "doe1" } }, { "1.1" } },
    { "patient_id_mixed_case", Scope::Studies, { { EntityField::PatientID, "rOeX1" } }, { "1.4" } },
    { "patient_id_prefix_of_a_value", Scope::Studies, { { EntityField::PatientID, "DOE" } }, {} },
    { "patient_id_pattern_ignores_case", Scope::Studies, { { EntityField::PatientID, "doe*" } }, { "1.1", "1.2" } },
    { "patient_id_list",
      Scope::Studies,
      { { EntityField::PatientID, QStringList { "DOE2", "roex1", "ROE?1" } } },
      { "1.2", "1.3", "1.4" } },
    { "patient_id_in_count", Scope::StudyCount, { { EntityField::PatientID, "ROEX1" } }, { "1.4" } },
    { "study_uid_exact", Scope::AllLevels, { { EntityField::StudyInstanceUID, "1.1" } }, { "1.1" } },
    { "object_uid_exact", Scope::AllLevels, { { EntityField::SOPInstanceUID, "1.1.2.1" } }, { "1.1" } },
    { "uid_with_wildcard", Scope::AllLevels, { { EntityField::SeriesInstanceUID, "1.?.2" } }, { "1.1" } },
    { "percent_is_literal", Scope::Studies, { { EntityField::AccessionNumber, "A100%" } }, { "1.1" } },
    { "star_after_literal", Scope::Studies, { { EntityField::AccessionNumber, "A100*" } }, { "1.1", "1.2" } },
    { "underscore_inside", Scope::Studies, { { EntityField::AccessionNumber, "B_7" } }, { "1.3" } },
    { "case_insensitive", Scope::Studies, { { EntityField::StudyDescription, "head_neck" } }, { "1.2" } },
    { "escape_character_literal", Scope::Studies, { { EntityField::StudyDescription, "knee!" } }, { "1.3" } },
    { "backslash_literal", Scope::Studies, { { EntityField::AccessionNumber, "C\\D" } }, { "1.4" } },
    { "quote_in_value", Scope::Studies, { { EntityField::PatientName, "o'brien" } }, { "1.4" } },
    { "injection_attempt", Scope::Studies, { { EntityField::PatientID, "x' OR '1'='1" } }, {} },
    { "date_single", Scope::Studies, { { EntityField::StudyDate, "20200115" } }, { "1.1" } },
    { "date_between", Scope::Studies, { { EntityField::StudyDate, "20200101-20201231" } }, { "1.1", "1.2" } },
    { "date_up_to", Scope::Studies, { { EntityField::StudyDate, "-20201231" } }, { "1.1", "1.2" } },
    { "date_from", Scope::Studies, { { EntityField::StudyDate, "20210101-20221231" } }, { "1.3" } },
    // MariaDB keeps 2023-02-30 as a date of its own; PostgreSQL has no such day.
    { "impossible_stored_day",
      Scope::Studies,
      { { EntityField::StudyDate, "20230101-" } },
      {},
      false,
      QStringList { "1.7" } },
    { "time_with_fraction_stored", Scope::Studies, { { EntityField::StudyTime, "101010" } }, { "1.1" } },
    { "time_range_partial_times", Scope::Studies, { { EntityField::StudyTime, "0800-1100" } }, { "1.1", "1.3" } },
    { "time_bound_fraction_dropped", Scope::Studies, { { EntityField::StudyTime, "235959.999" } }, { "1.2" } },
    { "time_from", Scope::Studies, { { EntityField::StudyTime, "2300-" } }, { "1.2" } },
    { "modalities_in_study",
      Scope::StudyCount,
      { { EntityField::ModalitiesInStudy, "CT\\US*" } },
      { "1.1", "1.3", "1.4" } },
    { "series_modality_wildcard", Scope::AllLevels, { { EntityField::Modality, "M?" } }, { "1.1", "1.2" } },
    { "series_date_with_malformed_rows",
      Scope::AllLevels,
      { { EntityField::SeriesDate, "20200101-" } },
      { "1.1", "1.2" } },
    { "series_time_partial", Scope::AllLevels, { { EntityField::SeriesTime, "1015" } }, { "1.1" } },
    { "rows_and_columns",
      Scope::AllLevels,
      { { EntityField::Rows, 512 }, { EntityField::Columns, "256" } },
      { "1.1" } },
    { "three_levels",
      Scope::AllLevels,
      { { EntityField::PatientID, "DOE*" }, { EntityField::Modality, "CT" }, { EntityField::Columns, 256 } },
      { "1.1" } },
    { "fuzzy_name", Scope::AllLevels, { { EntityField::PatientName, "SMITH" } }, { "1.2", "1.3" }, true },
    { "not_fuzzy_name", Scope::AllLevels, { { EntityField::PatientName, "SMITH" } }, { "1.2" } },
    { "step_modality_alternatives", Scope::Worklist, { { EntityField::StepModality, "CT|MR" } }, { "P1", "P2" } },
    { "step_modality_wildcard",
      Scope::Worklist,
      { { EntityField::StepModality, "*" } },
      { "P1", "P2", "P3", "P3", "P3", "P3", "P3", "P3", "P3" } },
    // The step's SQL shows which steps matched: its modality is the result.
    { "step_modality_underscore_literal", Scope::WorklistModality, { { EntityField::StepModality, "C_" } }, { "C_" } },
    { "step_modality_percent_literal", Scope::WorklistModality, { { EntityField::StepModality, "C%" } }, { "C%" } },
    { "step_modality_star",
      Scope::WorklistModality,
      { { EntityField::StepModality, "C*" } },
      { "C%", "C(T)", "C+[T]", "C.T\\", "CT", "C_", "C|T" } },
    { "step_modality_question_mark", Scope::WorklistModality, { { EntityField::StepModality, "?T" } }, { "CT" } },
    { "step_modality_parentheses_literal",
      Scope::WorklistModality,
      { { EntityField::StepModality, "C(T)" } },
      { "C(T)" } },
    { "step_modality_brackets_and_plus_literal",
      Scope::WorklistModality,
      { { EntityField::StepModality, "C+[T]" } },
      { "C+[T]" } },
    { "step_modality_dot_and_backslash_literal",
      Scope::WorklistModality,
      { { EntityField::StepModality, "C.T\\" } },
      { "C.T\\" } },
    { "step_modality_bar_in_list_item_literal",
      Scope::WorklistModality,
      { { EntityField::StepModality, QStringList { "C|T" } } },
      { "C|T" } },
    { "step_modality_list_items_alternatives",
      Scope::WorklistModality,
      { { EntityField::StepModality, QStringList { "MR", "C?" } } },
      { "C%", "CT", "C_", "MR" } },
    { "requested_procedure_id", Scope::WorklistModality, { { EntityField::WorklistRequestedProcedureID, "2" } }, { "MR" } },
    { "requested_procedure_id_padded",
      Scope::Worklist,
      { { EntityField::WorklistRequestedProcedureID, "01" } },
      { "P1" } },
    { "requested_procedure_id_pattern",
      Scope::Worklist,
      { { EntityField::WorklistRequestedProcedureID, "?" }, { EntityField::StepModality, "CT|MR" } },
      { "P1", "P2" } },
    { "requested_procedure_id_underscore_literal",
      Scope::Worklist,
      { { EntityField::WorklistRequestedProcedureID, "_" } },
      {} },
    { "step_date_with_malformed_row",
      Scope::Worklist,
      { { EntityField::StepStartDate, "20240101-20240107" } },
      { "P1" } },
    { "step_time_with_malformed_row", Scope::Worklist, { { EntityField::StepStartTime, "1200-" } }, { "P3" } },
    { "worklist_and_study",
      Scope::Worklist,
      { { EntityField::WorklistPid, "P*" }, { EntityField::StudyInstanceUID, "1.*" } },
      { "P1", "P2" } },
};

// Runs every case on one server. The cases only read, so they can share the rows loaded by SetUp
// and may stand in any order.
TEST_P(SearchDatabaseTest, ConditionsMatchTheExpectedRows)
{
    for (const MatchCase &c : matchCases) {
        SCOPED_TRACE(c.name);
        // A fresh list for each case, so that values of an earlier filter cannot shift the
        // positions of the next one.
        QVariantList binds;
        const QString sql = statementFor(c.scope, c.filter, c.fuzzy, binds, dialect());
        const std::optional<QStringList> found = run(sql, binds);
        // A statement that fails ends the test for this server, because there is no result to
        // compare. A wrong result below is only recorded, and the remaining cases still run.
        ASSERT_TRUE(found.has_value()) << qPrintable(lastError) << "\n" << qPrintable(sql);
        // The override counts only on the MariaDB side and only when it is set. For
        // "impossible_stored_day" PostgreSQL must find nothing, and MariaDB must find 1.7 with its
        // stored 20230230.
        const QStringList expected = !db->isPostgreSql() && c.expectedOnMariaDb ? *c.expectedOnMariaDb : c.expected;
        EXPECT_EQ(*found, expected) << qPrintable(sql);
    }
}

// The searches a viewer sends most (one patient, one study, a date range)
// must find their rows through the column's index, not by reading every study.
TEST_P(SearchDatabaseTest, ExactPatientIdStudyUidAndDatesCanUseTheirIndexes)
{
    const struct
    {
        SearchFilter filter;
        // Looked up as plain text in the plan, so it must match the index name in the schema apart
        // from case.
        const char *index;
        bool postgreSqlOnly; // MySQL compares the dates parsed, which no index serves
    } cases[] = {
        { { { EntityField::PatientID, "DOE1" } }, "DICOM_STUDIES_PID", false },
        { { { EntityField::StudyInstanceUID, "1.1" } }, "DICOM_STUDIES_STUDY_UID", false },
        { { { EntityField::StudyDate, "20200101-20201231" } }, "DICOM_STUDIES_STUDY_DATE", true },
        { { { EntityField::StudyDate, "20200115" } }, "DICOM_STUDIES_STUDY_DATE", true },
    };
    QSqlQuery query(db->connection());
    // On tables this small only a forbidden sequential scan shows whether
    // the index could serve the condition.
    if (db->isPostgreSql()) {
        // The setting belongs to the database session. It has to be made on the same connection
        // and before the EXPLAIN statements, or the planner would be free to read these few rows
        // in sequence.
        ASSERT_TRUE(query.exec("SET enable_seqscan = off")) << qPrintable(query.lastError().text());
    }
    for (const auto &c : cases) {
        if (c.postgreSqlOnly && !db->isPostgreSql())
            continue;
        QVariantList binds;
        // The loop below replaces the first remaining question mark with each value in turn, so
        // the values land in bind order. This works only while no value contains a question mark
        // or a quote, which new cases have to respect.
        QString sql = statementFor(Scope::Studies, c.filter, false, binds, dialect());
        // EXPLAIN cannot be prepared on PostgreSQL: the test's plain values
        // are written in as literals.
        for (const QVariant &value : binds)
            sql.replace(sql.indexOf('?'), 1, "'" + value.toString() + "'");
        SCOPED_TRACE(sql.toStdString());
        // The literals are already in place, so the text goes straight to exec without prepare.
        // The JSON form on MariaDB names the indexes in the plan.
        ASSERT_TRUE(query.exec((db->isPostgreSql() ? "EXPLAIN " : "EXPLAIN FORMAT=JSON ") + sql))
            << qPrintable(query.lastError().text());
        // PostgreSQL returns its plan as one row per line, so all rows are joined before the index
        // name is looked for.
        QString plan;
        while (query.next())
            plan += query.value(0).toString() + "\n";
        // Case is ignored because PostgreSQL folds unquoted names to lower case, so
        // DICOM_STUDIES_PID appears there as dicom_studies_pid.
        EXPECT_TRUE(plan.contains(QLatin1String(c.index), Qt::CaseInsensitive)) << qPrintable(plan);
    }
}

TEST_P(SearchDatabaseTest, MalformedModalityListFailsTheStatement)
{
    // The empty condition is kept so that the search reports a failure
    // instead of ignoring the condition.
    QVariantList binds;
    // The C++ literal is the text \CT. As the backslash separates modalities, the list starts with
    // an empty item.
    const QString sql
        = statementFor(Scope::Studies, { { EntityField::ModalitiesInStudy, "\\CT" } }, false, binds, dialect());
    // Either a failed prepare or a failed exec satisfies this. An empty result would not, because
    // run() then returns a list without entries and not nullopt.
    EXPECT_FALSE(run(sql, binds).has_value()) << qPrintable(sql);
}

// The first argument of uidListCondition selects the level: 1 for studies, 2 for series, 3 for
// objects. The second is the number of UIDs, and as many values must be bound.
TEST_P(SearchDatabaseTest, UidLists)
{
    const QString select = "SELECT d_stud.STUDY_UID FROM DICOM_STUDIES d_stud";
    // No UIDs must still give a valid statement that matches nothing. Dropping the condition would
    // return all eight studies.
    const auto none = run(select + uidListCondition(1, 0), {});
    ASSERT_TRUE(none.has_value()) << qPrintable(lastError);
    EXPECT_TRUE(none->isEmpty());

    // The UIDs are bound in reverse order to show that their order does not matter; run() sorts
    // the result.
    const auto two = run(select + uidListCondition(1, 2), { "1.3", "1.1" });
    ASSERT_TRUE(two.has_value()) << qPrintable(lastError);
    EXPECT_EQ(*two, (QStringList { "1.1", "1.3" }));

    // A UID that no row has is simply not found: three values are bound and two series come back,
    // from different studies.
    const auto series
        = run("SELECT d_ser.SERIES_UID FROM DICOM_SERIES d_ser" + uidListCondition(2, 3), { "1.1.2", "1.4.1", "nope" });
    ASSERT_TRUE(series.has_value()) << qPrintable(lastError);
    EXPECT_EQ(*series, (QStringList { "1.1.2", "1.4.1" }));

    const auto objects = run("SELECT d_obj.SOP_INSTANCE_UID FROM DICOM_OBJECTS d_obj" + uidListCondition(3, 0), {});
    ASSERT_TRUE(objects.has_value()) << qPrintable(lastError);
    EXPECT_TRUE(objects->isEmpty());
}

// Study 1.6 is the only one whose date is NULL. By default PostgreSQL puts NULL last when
// ascending and first when descending, and MariaDB does the reverse, so neither default would pass
// both rounds. The order clause has to place such rows itself.
TEST_P(SearchDatabaseTest, UndatedStudiesComeLastInBothDirections)
{
    for (const bool ascending : { true, false }) {
        SCOPED_TRACE(ascending ? "oldest first" : "newest first");
        QSqlQuery query(db->connection());
        // The ID is added to the sort list so that rows with equal sort values come in a fixed
        // order. This needs the clause to end in a place where a comma and another column can
        // follow.
        ASSERT_TRUE(query.exec("SELECT STUDY_UID FROM DICOM_STUDIES " + orderByClause("date", ascending, SortMap::Studies)
                               + ", ID"))
            << qPrintable(query.lastError().text());
        QStringList uids;
        while (query.next())
            uids.append(query.value(0).toString());
        // Fatal, because last() below must not be called on an empty list. It also shows that
        // sorting drops none of the studies.
        ASSERT_EQ(uids.size(), 8);
        EXPECT_EQ(uids.last(), "1.6") << qPrintable(uids.join(' '));
        // The dated ones run one way or the other.
        EXPECT_EQ(uids.indexOf("1.1") < uids.indexOf("1.2"), ascending);
        // The stored dates are 20200115, 20201231 and 20210301 for 1.1, 1.2 and 1.3. When
        // descending, both comparisons must be false, which equals the value of ascending. The
        // positions of the malformed dates are left open.
        EXPECT_EQ(uids.indexOf("1.2") < uids.indexOf("1.3"), ascending);
    }
}

// The two servers report the total in different ways: PostgreSQL as an extra column in the rows of
// the page, MariaDB through a second query after the page has been read.
TEST_P(SearchDatabaseTest, SortedPageWithTotalCount)
{
    QVariantList binds;
    // The pieces must come in this order to form valid SQL. The pattern "*" keeps all eight
    // studies, as each has a name, and still adds a real condition to the statement. The empty
    // alias fits the FROM part, which has none.
    const QString sql = selectKeywordWithTotalCount(dialect()) + " PID" + totalCountColumn(dialect())
        + " FROM DICOM_STUDIES" + whereClause({ { EntityField::PatientName, "*" } }, binds, "", dialect()) + " "
        + orderByClause("PID", false, SortMap::Studies) + pagingClause();
    // A limit of 3 and an offset of 2. They are appended last because the paging placeholders
    // stand at the end of the statement, after those of the condition. The offset skips ROEX1 and
    // ROE_1, whose mutual order depends on the collation, so the page is the same on both servers.
    appendPagingValues(binds, 3, 2);

    QSqlQuery query(db->connection());
    ASSERT_TRUE(query.prepare(sql)) << qPrintable(query.lastError().text());
    bindPositionalValues(query, binds);
    ASSERT_TRUE(query.exec()) << qPrintable(query.lastError().text()) << "\n" << qPrintable(sql);
    QStringList page;
    // Stays at -1 when no total could be read, which cannot be mistaken for a count.
    int total = -1;
    while (query.next()) {
        page.append(query.value(0).toString());
        if (db->isPostgreSql())
            total = query.value("TOTAL_COUNT").toInt();
    }
    if (!db->isPostgreSql()) {
        // found_rows() refers to the last SELECT of the session, so it has to run on the same
        // connection with no other statement in between.
        QSqlQuery found(db->connection());
        ASSERT_TRUE(found.exec("SELECT found_rows();"));
        ASSERT_TRUE(found.next());
        total = found.value(0).toInt();
    }
    // Descending: ROEX1, ROE_1, NONE, JUNK, FEB, DOE2, DOE1, BAD.
    EXPECT_EQ(page, (QStringList { "NONE", "JUNK", "FEB" }));
    // The total covers all rows that match the condition, not the three on the page.
    EXPECT_EQ(total, 8);
}

// As a signed 32-bit number 4294967295 would turn into -1, and PostgreSQL refuses a negative
// LIMIT. The value has to reach the server unsigned or in a wider type.
TEST_P(SearchDatabaseTest, UnsignedAllRowsLimit)
{
    // QIDO-RS passes 4294967295 for "no limit".
    QVariantList binds;
    const QString sql = "SELECT STUDY_UID FROM DICOM_STUDIES"
        + whereClause({ { EntityField::PatientID, "DOE*" } }, binds, "", dialect()) + pagingClause();
    // The u suffixes make both arguments unsigned, unlike the plain int values of the paging test
    // above.
    appendPagingValues(binds, 4294967295u, 0u);
    const auto rows = run(sql, binds);
    ASSERT_TRUE(rows.has_value()) << qPrintable(lastError);
    EXPECT_EQ(*rows, (QStringList { "1.1", "1.2" }));
}

// Runs each TEST_P above once for every driver that drivers() returns. The list is evaluated when
// gtest registers the tests, before any SetUp, and the names from testNameOf must be unique and
// hold only characters that gtest allows.
INSTANTIATE_TEST_SUITE_P(Servers, SearchDatabaseTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
