/*
 * Checks the SQL text and bound values that the search functions build from a map of field keys,
 * by comparing strings and lists without running a statement. A table of cases runs single
 * conditions through both dialects, and later tests join such conditions into WHERE clauses per
 * level, then add UID lists, sorting and paging. Text and values belong together: each placeholder
 * is filled by position, so most tests compare the list of binds as well as the text. The dialect
 * is passed in explicitly except in one test, which changes the shared driver setting and puts it
 * back. The last tests build an object from the same kind of key map.
 */
#include "database/SearchConditions.h"
#include "core/ConfigKeys.h"
#include "database/DicomObject.h"
#include "tests/search/SearchTestHelpers.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>

#include <memory>

namespace {

const SqlDialect PG = SqlDialect::PostgreSql;
const SqlDialect My = SqlDialect::MySql;

// The stored side of a PostgreSQL date or time comparison.
QString pgDate(const QString &column)
{
    // The nested CASE matters: the pattern must pass before SUBSTR is cast to an integer, so text
    // that is no date cannot raise a conversion error. The inner test rejects days the month does
    // not have by counting on from its first day: 20230230 becomes 20230201 + 30 - 1 = 20230302,
    // which differs from the stored text. With no ELSE branch such a row yields NULL, and a
    // comparison with NULL does not match.
    return QStringLiteral("CASE WHEN %1 ~ '^[0-9]{4}(0[1-9]|1[0-2])(0[1-9]|[12][0-9]|3[01])$' THEN CASE WHEN "
                          "to_char(to_date(SUBSTR(%1, 1, 6) || '01','YYYYMMDD') + CAST(SUBSTR(%1, 7, 2) AS INTEGER) - "
                          "1,'YYYYMMDD') = %1 THEN to_date(%1,'YYYYMMDD') END END")
        .arg(column);
}
// Only the stored side is guarded by a CASE; the searched value goes to to_date as it is bound.
const QString pgDateValue = QStringLiteral("to_date(?,'YYYYMMDD')");
QString pgTime(const QString &column)
{
    // The optional groups nest, so hours, hours with minutes, and full times pass, and a fraction
    // is accepted only after seconds: 10, 1010 and 101010.5 match, while 101 and 2460 give NULL.
    // The column may also be an expression, as with the shortened STUDY_TIME below.
    return QStringLiteral("to_timestamp(CASE WHEN %1 ~ '^([01][0-9]|2[0-3])([0-5][0-9]([0-5][0-9]([.][0-9]*)?)?)?$' "
                          "THEN %1 END,'HH24MISS')")
        .arg(column);
}
const QString pgTimeValue = QStringLiteral("to_timestamp(?,'HH24MISS')");
// Fuzzy names compare the sound of their family names.
const QString pgFuzzy = QStringLiteral("SOUNDEX(SPLIT_PART(PATIENT_NAME, '^', 1)) = SOUNDEX(SPLIT_PART(?, '^', 1))");
// MySQL's SOUNDEX can return more than four characters, so both sides are cut to the usual four.
// Without LEFT, longer family names would be compared more strictly here than on PostgreSQL.
const QString myFuzzy = QStringLiteral("LEFT(SOUNDEX(SUBSTRING_INDEX(PATIENT_NAME, '^', 1)), 4) = "
                                       "LEFT(SOUNDEX(SUBSTRING_INDEX(?, '^', 1)), 4)");

// One row of the table: the input once, then the expected text and binds for each dialect. The
// rows are written as aggregates, so a new field or a changed order has to be carried through all
// of them.
struct ConditionCase
{
    const char *name;
    int key;
    QVariant value;
    // Changes the result only for some keys: key 1 compares by sound when it is set, whereas key
    // 38 keeps its pattern match.
    bool fuzzy;
    QString postgres;
    // Kept apart from the MySQL binds because the counts can differ. A single full date is bound
    // twice here, once for the text comparison and once for to_date, but only once on MySQL.
    QVariantList postgresBinds;
    QString mysql;
    QVariantList mysqlBinds;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// ConditionCase. It makes a failure report show the case name, which is needed because the
// generated test names carry just an index.
void PrintTo(const ConditionCase &c, std::ostream *os)
{
    *os << c.name;
}

// Adds no set-up of its own. Both TEST_P bodies below run for every row of the table, so one new
// row gives two tests.
class ConditionTest : public ::testing::TestWithParam<ConditionCase>
{
};

TEST_P(ConditionTest, PostgreSqlTextAndBinds)
{
    const ConditionCase &c = GetParam();
    // Starts empty because the check below compares the whole list, including its length and
    // order.
    QVariantList binds;
    EXPECT_EQ(toSQLCondition(c.key, c.value, binds, c.fuzzy, PG), c.postgres);
    EXPECT_EQ(binds, c.postgresBinds);
}

TEST_P(ConditionTest, MySqlTextAndBinds)
{
    const ConditionCase &c = GetParam();
    QVariantList binds;
    EXPECT_EQ(toSQLCondition(c.key, c.value, binds, c.fuzzy, My), c.mysql);
    // Catches what the text cannot show: a condition with the right placeholders but values that
    // are missing, unescaped or in the wrong order.
    EXPECT_EQ(binds, c.mysqlBinds);
}

using VL = QVariantList;
// A null QString equals an empty one in Qt, so this matches either form of an empty result.
const QString S = QString(); // no condition

// Escaping is traced in the rows: 10%_A* becomes 10!%!_A%, as ! marks the literal % and _ while *
// turns into %. A backslash also calls for ESCAPE '!', since it is the default LIKE escape
// character in both databases. ABCDEFG1 has seven letters, so an IN list would need 2^7 = 128 case
// variants, and ILIKE is expected instead. Strings and lists differ for UIDs: 1.2.3\1.2.4 is split
// into two values, but the one-item list holding 1.2*_%? is bound unchanged.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConditionTest,
    ::testing::Values(
        ConditionCase { "wildcard_star", 0, "DOE*", false, "PID ILIKE ?", VL { "DOE%" }, "PID LIKE ?", VL { "DOE%" } },
        ConditionCase { "wildcard_question_mark", 0, "D?E", false, "PID ILIKE ?", VL { "D_E" }, "PID LIKE ?",
                        VL { "D_E" } },
        // Without wildcards a patient ID still ignores case, in a form the PID
        // index serves: "=" under MySQL's case-insensitive collation; under
        // PostgreSQL the value's case variants, ILIKE for a letter outside
        // ASCII or too many letters.
        ConditionCase { "patient_id_whole", 0, "p1_%", false, "PID IN (?, ?)", VL { "p1_%", "P1_%" }, "PID = ?",
                        VL { "p1_%" } },
        ConditionCase { "patient_id_without_letters", 0, "0042", false, "PID = ?", VL { "0042" }, "PID = ?",
                        VL { "0042" } },
        ConditionCase { "patient_id_letter_outside_ascii", 0, QString::fromUtf8("\xc3\x89" "1"), false, "PID ILIKE ?",
                        VL { QString::fromUtf8("\xc3\x89" "1") }, "PID = ?", VL { QString::fromUtf8("\xc3\x89" "1") } },
        ConditionCase { "patient_id_with_many_letters", 0, "ABCDEFG1", false, "PID ILIKE ?", VL { "ABCDEFG1" },
                        "PID = ?", VL { "ABCDEFG1" } },
        ConditionCase { "patient_id_list_items_each_their_way", 0, QStringList { "P1", "P2*" }, false,
                        "(PID IN (?, ?) OR PID ILIKE ?)", VL { "p1", "P1", "P2%" }, "(PID = ? OR PID LIKE ?)",
                        VL { "P1", "P2%" } },
        ConditionCase { "accession_number_without_wildcard_ignores_case", 8, "a100", false,
                        "STUDY_ACCESSION_NUMBER ILIKE ?", VL { "a100" }, "STUDY_ACCESSION_NUMBER LIKE ?",
                        VL { "a100" } },
        ConditionCase { "literal_percent_and_underscore", 8, "10%_A*", false,
                        "STUDY_ACCESSION_NUMBER ILIKE ? ESCAPE '!'", VL { "10!%!_A%" },
                        "STUDY_ACCESSION_NUMBER LIKE ? ESCAPE '!'", VL { "10!%!_A%" } },
        ConditionCase { "literal_escape_character", 7, "Hi!", false, "STUDY_DESCRIPTION ILIKE ? ESCAPE '!'",
                        VL { "Hi!!" }, "STUDY_DESCRIPTION LIKE ? ESCAPE '!'", VL { "Hi!!" } },
        ConditionCase { "literal_backslash", 12, "A\\B", false, "INSTITUTION_NAME ILIKE ? ESCAPE '!'", VL { "A\\B" },
                        "INSTITUTION_NAME LIKE ? ESCAPE '!'", VL { "A\\B" } },
        ConditionCase { "quote_is_only_bound", 1, "O'Brien; DROP TABLE X", false, "PATIENT_NAME ILIKE ?",
                        VL { "O'Brien; DROP TABLE X" }, "PATIENT_NAME LIKE ?", VL { "O'Brien; DROP TABLE X" } },
        ConditionCase { "fuzzy_patient_name", 1, "SMITH^J*", true, pgFuzzy, VL { "SMITH^J*" }, myFuzzy,
                        VL { "SMITH^J*" } },
        ConditionCase { "fuzzy_other_text_key", 38, "SM*", true, "PATIENT_NAME ILIKE ?", VL { "SM%" },
                        "PATIENT_NAME LIKE ?", VL { "SM%" } },
        // A full date bound also bounds the column's text on PostgreSQL (its
        // index serves that); "2020" is no full date and bounds nothing.
        ConditionCase { "date_single", 5, "20200101", false,
                        "(STUDY_DATE = ? AND " + pgDate("STUDY_DATE") + " = " + pgDateValue + ")",
                        VL { "20200101", "20200101" }, "STR_TO_DATE(STUDY_DATE,'%Y%m%d') = STR_TO_DATE(?,'%Y%m%d')",
                        VL { "20200101" } },
        ConditionCase { "date_up_to", 3, "-19991231", false,
                        "(PATIENT_DOB <= ? AND " + pgDate("PATIENT_DOB") + " <= " + pgDateValue + ")",
                        VL { "19991231", "19991231" }, "STR_TO_DATE(PATIENT_DOB,'%Y%m%d') <= STR_TO_DATE(?,'%Y%m%d')",
                        VL { "19991231" } },
        ConditionCase { "date_from", 17, "20200101-", false,
                        "(SERIES_DATE >= ? AND " + pgDate("SERIES_DATE") + " >= " + pgDateValue + ")",
                        VL { "20200101", "20200101" }, "STR_TO_DATE(SERIES_DATE,'%Y%m%d') >= STR_TO_DATE(?,'%Y%m%d')",
                        VL { "20200101" } },
        ConditionCase { "date_from_short_text", 29, "2020-", false, pgDate("OBJECT_DATE") + " >= " + pgDateValue,
                        VL { "2020" }, "STR_TO_DATE(OBJECT_DATE,'%Y%m%d') >= STR_TO_DATE(?,'%Y%m%d')", VL { "2020" } },
        ConditionCase { "date_between", 5, "20200101-20201231", false,
                        "(STUDY_DATE >= ? AND STUDY_DATE <= ? AND " + pgDate("STUDY_DATE") + " BETWEEN " + pgDateValue
                            + " AND " + pgDateValue + ")",
                        VL { "20200101", "20201231", "20200101", "20201231" },
                        "STR_TO_DATE(STUDY_DATE,'%Y%m%d') BETWEEN STR_TO_DATE(?,'%Y%m%d') AND STR_TO_DATE(?,'%Y%m%d')",
                        VL { "20200101", "20201231" } },
        ConditionCase { "worklist_birth_date", 40, "19700101", false,
                        "(PATIENT_DOB = ? AND " + pgDate("PATIENT_DOB") + " = " + pgDateValue + ")",
                        VL { "19700101", "19700101" }, "STR_TO_DATE(PATIENT_DOB,'%Y%m%d') = STR_TO_DATE(?,'%Y%m%d')",
                        VL { "19700101" } },
        ConditionCase { "time_with_fraction", 6, "101010.123", false,
                        pgTime("SUBSTR(STUDY_TIME, 1, 6)") + " = " + pgTimeValue, VL { "101010" },
                        "STR_TO_DATE(SUBSTR(STUDY_TIME, 1, 6),'%H%i%s') = STR_TO_DATE(?,'%H%i%s')", VL { "101010" } },
        ConditionCase { "time_range_with_fractions", 18, "1010.5-113000.25", false,
                        pgTime("SERIES_TIME") + " BETWEEN " + pgTimeValue + " AND " + pgTimeValue,
                        VL { "1010", "113000" },
                        "STR_TO_DATE(SERIES_TIME,'%H%i%s') BETWEEN STR_TO_DATE(?,'%H%i%s') AND STR_TO_DATE(?,'%H%i%s')",
                        VL { "1010", "113000" } },
        ConditionCase { "time_up_to", 52, "-0800", false, pgTime("START_TIME") + " <= " + pgTimeValue, VL { "0800" },
                        "STR_TO_DATE(START_TIME,'%H%i%s') <= STR_TO_DATE(?,'%H%i%s')", VL { "0800" } },
        ConditionCase { "modality_list", 9, "CT\\MR*", false, "SERIES_MODALITY IN (?, ?)", VL { "CT", "MR" },
                        "SERIES_MODALITY IN (?, ?)", VL { "CT", "MR" } },
        ConditionCase { "modality_list_as_list", 9, QStringList { "US", "XA" }, false, "SERIES_MODALITY IN (?, ?)",
                        VL { "US", "XA" }, "SERIES_MODALITY IN (?, ?)", VL { "US", "XA" } },
        ConditionCase { "modality_list_single", 9, "OT", false, "SERIES_MODALITY IN (?)", VL { "OT" },
                        "SERIES_MODALITY IN (?)", VL { "OT" } },
        ConditionCase { "modality_list_leading_backslash", 9, "\\CT", false, S, VL {}, S, VL {} },
        ConditionCase { "modality_list_empty", 9, "", false, S, VL {}, S, VL {} },
        ConditionCase { "modality_list_empty_list", 9, QStringList {}, false, S, VL {}, S, VL {} },
        ConditionCase { "rows_column", 32, 512, false, "DCM_ROWS = ?", VL { "512" }, "DCM_ROWS = ?", VL { "512" } },
        ConditionCase { "columns_column", 33, "256", false, "DCM_COLUMNS = ?", VL { "256" }, "DCM_COLUMNS = ?",
                        VL { "256" } },
        ConditionCase { "integer_not_a_number", 33, "wide", false, S, VL {}, S, VL {} },
        ConditionCase { "parent_study_row", 13, 7, false, "STUDY_ID = ?", VL { "7" }, "STUDY_ID = ?", VL { "7" } },
        ConditionCase { "step_modality_alternatives", 49, "CT|MR", false, "MODALITY SIMILAR TO ?", VL { "CT|MR" },
                        "(MODALITY LIKE ? OR MODALITY LIKE ?)", VL { "CT", "MR" } },
        ConditionCase { "step_modality_wildcards", 49, "*|M?", false, "MODALITY SIMILAR TO ?", VL { "%|M_" },
                        "(MODALITY LIKE ? OR MODALITY LIKE ?)", VL { "%", "M_" } },
        ConditionCase { "step_modality_pattern_characters_literal", 49, "C_%(+[.!", false, "MODALITY SIMILAR TO ?",
                        VL { "C\\_\\%\\(\\+\\[\\.!" }, "(MODALITY LIKE ? ESCAPE '!')", VL { "C!_!%(+[.!!" } },
        ConditionCase { "step_modality_list_items_whole", 49, QStringList { "C|T", "M*" }, false,
                        "MODALITY SIMILAR TO ?", VL { "C\\|T|M%" }, "(MODALITY LIKE ? OR MODALITY LIKE ?)",
                        VL { "C|T", "M%" } },
        ConditionCase { "requested_procedure_id_number", 71, "0042", false, "REQUESTED_PROC_ID = ?", VL { 42 },
                        "REQUESTED_PROC_ID = ?", VL { 42 } },
        ConditionCase { "requested_procedure_id_pattern", 71, "4_*", false,
                        "CAST(REQUESTED_PROC_ID AS TEXT) ILIKE ? ESCAPE '!'", VL { "4!_%" },
                        "CAST(REQUESTED_PROC_ID AS CHAR) LIKE ? ESCAPE '!'", VL { "4!_%" } },
        ConditionCase { "ups_date_is_text", 64, "20240101", false, "START_DATE ILIKE ?", VL { "20240101" },
                        "START_DATE LIKE ?", VL { "20240101" } },
        ConditionCase { "series_number_plain", 19, "3", false, "SERIES_NUMBER = ?", VL { 3 }, "SERIES_NUMBER = ?",
                        VL { 3 } },
        ConditionCase { "series_number_pattern", 19, "1*", false, "CAST(SERIES_NUMBER AS TEXT) ILIKE ?", VL { "1%" },
                        "CAST(SERIES_NUMBER AS CHAR) LIKE ?", VL { "1%" } },
        ConditionCase { "uid_single_matches_exactly", 4, "1.2.3", false, "STUDY_UID = ?", VL { "1.2.3" },
                        "STUDY_UID = ?", VL { "1.2.3" } },
        ConditionCase { "uid_single_with_wildcard_is_a_pattern", 26, "1.2.*", false, "SOP_INSTANCE_UID ILIKE ?",
                        VL { "1.2.%" }, "SOP_INSTANCE_UID LIKE ?", VL { "1.2.%" } },
        ConditionCase { "uid_list_matches_any", 15, "1.2.3\\1.2.4", false, "SERIES_UID IN (?, ?)",
                        VL { "1.2.3", "1.2.4" }, "SERIES_UID IN (?, ?)", VL { "1.2.3", "1.2.4" } },
        ConditionCase { "uid_list_with_commas", 4, "1.2.3,1.2.4", false, "STUDY_UID IN (?, ?)", VL { "1.2.3", "1.2.4" },
                        "STUDY_UID IN (?, ?)", VL { "1.2.3", "1.2.4" } },
        ConditionCase { "uid_list_as_list", 26, QStringList { "1.5", "1.6", "1.7" }, false,
                        "SOP_INSTANCE_UID IN (?, ?, ?)", VL { "1.5", "1.6", "1.7" }, "SOP_INSTANCE_UID IN (?, ?, ?)",
                        VL { "1.5", "1.6", "1.7" } },
        ConditionCase { "text_list_matches_any", 7, QStringList { "Chest*", "Head" }, false,
                        "(STUDY_DESCRIPTION ILIKE ? OR STUDY_DESCRIPTION ILIKE ?)", VL { "Chest%", "Head" },
                        "(STUDY_DESCRIPTION LIKE ? OR STUDY_DESCRIPTION LIKE ?)", VL { "Chest%", "Head" } },
        ConditionCase { "uid_one_item_list_is_literal", 4, QStringList { "1.2*_%?" }, false, "STUDY_UID IN (?)",
                        VL { "1.2*_%?" }, "STUDY_UID IN (?)", VL { "1.2*_%?" } },
        ConditionCase { "referring_physician_name", 10, "HOUSE*", false, "PHYSICIAN_NAME ILIKE ?", VL { "HOUSE%" },
                        "PHYSICIAN_NAME LIKE ?", VL { "HOUSE%" } },
        ConditionCase { "patient_weight_has_no_column", 41, "70", false, S, VL {}, S, VL {} },
        ConditionCase { "key_outside_table", EntityField::Count, "x", false, S, VL {}, S, VL {} }));

TEST(ConditionLog, ModalityListFormatWarning)
{
    // Created before the call under test, so that the warning is logged while the capture exists.
    SearchTest::LogCapture log;
    QVariantList binds;
    // The C++ literal holds one backslash, so the list starts with an empty item. The whole list
    // is then refused; MR is not kept as a partial match.
    EXPECT_TRUE(toSQLCondition(EntityField::ModalitiesInStudy, "\\MR", binds, false, PG).isEmpty());
    EXPECT_TRUE(binds.isEmpty());
    const QString text = log.text();
    EXPECT_TRUE(text.contains("toSQLCondition: modalities list format is wrong")) << text.toStdString();
    // The warning must also carry this module name. The integer warning in the next test is
    // expected under Main instead, so the two are not interchangeable.
    EXPECT_TRUE(text.contains("Storage Module")) << text.toStdString();
}

TEST(ConditionLog, WrongIntegerWarning)
{
    SearchTest::LogCapture log;
    QVariantList binds;
    // The value has to be a number as a whole: the leading 12 is not used on its own, and no
    // condition results.
    EXPECT_TRUE(toSQLCondition(EntityField::Columns, "12a", binds, false, My).isEmpty());
    const QString text = log.text();
    EXPECT_TRUE(text.contains("wrong integer parameter value: 12a")) << text.toStdString();
    EXPECT_TRUE(text.contains("Main")) << text.toStdString();
}

TEST(DateTimeCondition, BuildsFromTheKeysColumn)
{
    QVariantList binds;
    // A leading hyphen gives an open range with <=, and the fraction is dropped before binding, so
    // -235959.9 is bound as 235959.
    EXPECT_EQ(dateTimeCondition(EntityField::ContentTime, "-235959.9", binds, true, My),
              "STR_TO_DATE(OBJECT_TIME,'%H%i%s') <= STR_TO_DATE(?,'%H%i%s')");
    EXPECT_EQ(binds, VL { "235959" });
}

TEST(ConfiguredDialect, FollowsDatabaseDriver)
{
    // The setting is shared with the other tests in the process, so its value is saved here and
    // restored at the end. The checks use EXPECT, which carries on after a failure, so the
    // restoring line is still reached; an ASSERT could return before it.
    const QString before = Config::databaseDriver.value();
    QVariantList binds;
    Config::databaseDriver.setValue(QStringLiteral("QMYSQL"));
    // With the last two arguments left out, the dialect follows the configured driver at the time
    // of the call: the same input gives LIKE now and ILIKE once the setting has changed.
    EXPECT_EQ(toSQLCondition(EntityField::PatientID, "A*", binds), "PID LIKE ?");
    Config::databaseDriver.setValue(QStringLiteral("QPSQL"));
    EXPECT_EQ(toSQLCondition(EntityField::PatientID, "A*", binds), "PID ILIKE ?");
    Config::databaseDriver.setValue(before);
}

// --- levels and WHERE texts -------------------------------------------------

TEST(LevelKeys, EveryLevelHoldsExactlyItsKeys)
{
    SearchFilter all;
    // Fills keys 0 to 74, so a level that picks up a foreign key shows up as well as one that
    // misses its own. Keys 41 and 72 to 74 are in the filter but in none of the expected lists.
    for (int key = 0; key < 75; ++key)
        all.insert(key, "x");
    // Both ends are included: range(71, 71) gives the single key 71.
    const auto range = [](int from, int to) {
        QList<int> keys;
        for (int k = from; k <= to; ++k)
            keys.append(k);
        return keys;
    };
    EXPECT_EQ(searchKeysForLevel(all, SearchLevel::Study), range(0, 12));
    EXPECT_EQ(searchKeysForLevel(all, SearchLevel::Series), range(13, 24));
    EXPECT_EQ(searchKeysForLevel(all, SearchLevel::Object), range(25, 35));
    // Worklist and UPS share keys 36 to 40 and 42 to 48 and then part ways. Key 41 is left out of
    // both, and 71 belongs to the worklist alone.
    EXPECT_EQ(searchKeysForLevel(all, SearchLevel::Worklist), (range(36, 40) + range(42, 55) + range(71, 71)));
    EXPECT_EQ(searchKeysForLevel(all, SearchLevel::Ups), (range(36, 40) + range(42, 48) + range(56, 70)));
    // A number that is no level gives an empty list, above the range as well as below it.
    EXPECT_TRUE(searchKeysForLevel(all, 5).isEmpty());
    EXPECT_TRUE(searchKeysForLevel(all, -1).isEmpty());
}

TEST(LevelKeys, HasKeysForLevel)
{
    const SearchFilter filter { { EntityField::SeriesInstanceUID, "1.2" }, { EntityField::PatientWeight, "70" } };
    EXPECT_FALSE(hasSearchKeysForLevel(filter, SearchLevel::Study));
    EXPECT_TRUE(hasSearchKeysForLevel(filter, SearchLevel::Series));
    EXPECT_FALSE(hasSearchKeysForLevel(filter, SearchLevel::Object));
    // The weight key lies between the worklist keys but is not one of them, so its presence must
    // not make this level look used.
    EXPECT_FALSE(hasSearchKeysForLevel(filter, SearchLevel::Worklist));
}

TEST(LevelKeys, MergeAddsAndReplaces)
{
    SearchFilter target { { 0, "A" }, { 4, "1.2" } };
    const SearchFilter source { { 4, "1.3" }, { 15, "1.3.1" } };
    // Changes the target in place. Key 0 stays, key 15 is added, and key 4 is in both, where the
    // source wins: 1.2 becomes 1.3.
    mergeSearchFilter(target, source);
    EXPECT_EQ(target, (SearchFilter { { 0, "A" }, { 4, "1.3" }, { 15, "1.3.1" } }));
}

TEST(LevelKeys, ColumnsOfTheTable)
{
    EXPECT_EQ(searchKeyColumn(EntityField::Rows), "DCM_ROWS");
    EXPECT_EQ(searchKeyColumn(EntityField::Columns), "DCM_COLUMNS");
    // This is an expression and not a bare column name. Cutting the stored text to six characters
    // drops a fraction, so 101010.123 is compared as 101010.
    EXPECT_EQ(searchKeyColumn(EntityField::StudyTime), "SUBSTR(STUDY_TIME, 1, 6)");
    EXPECT_EQ(searchKeyColumn(EntityField::ReferringPhysicianName), "PHYSICIAN_NAME");
    EXPECT_EQ(searchKeyColumn(EntityField::UpsFinishTime), "FINISH_TIME");
    // No column is reported for this key although it does produce a condition on SERIES_MODALITY,
    // so an empty column does not mean that the key is ignored.
    EXPECT_TRUE(searchKeyColumn(EntityField::ModalitiesInStudy).isEmpty());
    EXPECT_TRUE(searchKeyColumn(EntityField::PatientWeight).isEmpty());
    EXPECT_TRUE(searchKeyColumn(EntityField::Count).isEmpty());
    EXPECT_TRUE(searchKeyColumn(-1).isEmpty());
}

TEST(WhereClause, StudyLevelWithAlias)
{
    const SearchFilter filter { { EntityField::PatientID, "DOE*" }, { EntityField::StudyDate, "20200101-" } };
    QVariantList binds;
    // The alias goes in front of PID but not into the date expression, which keeps its bare
    // column. A statement that joins another table with a STUDY_DATE column would make that name
    // ambiguous.
    EXPECT_EQ(whereClause(filter, binds, "stud", My),
              " WHERE stud.PID LIKE ? AND STR_TO_DATE(STUDY_DATE,'%Y%m%d') >= STR_TO_DATE(?,'%Y%m%d')");
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(binds, (VL { "DOE%", "20200101" }));

    // The list still holds the MySQL values, while the next check expects the values of the
    // PostgreSQL call alone.
    binds.clear();
    EXPECT_EQ(whereClause(filter, binds, "stud", PG),
              " WHERE stud.PID ILIKE ? AND (STUDY_DATE >= ? AND " + pgDate("STUDY_DATE") + " >= " + pgDateValue + ")");
    EXPECT_EQ(binds, (VL { "DOE%", "20200101", "20200101" }));
}

TEST(WhereClause, KeysOutsideEveryLevelGiveNothing)
{
    for (int key : { int(EntityField::PatientWeight) }) {
        const SearchFilter filter { { key, "X" } };
        QVariantList binds;
        // With nothing to search for, each builder has to return empty text. A lone WHERE would
        // break the statement it is added to.
        EXPECT_TRUE(whereClause(filter, binds, "s", PG).isEmpty());
        EXPECT_TRUE(whereClauseForLevels(filter, binds, "a", "b", "c", false, PG).isEmpty());
        EXPECT_TRUE(whereClauseForWorklist(filter, binds, PG).isEmpty());
        EXPECT_TRUE(whereClauseForUps(filter, binds, false, PG).isEmpty());
        EXPECT_TRUE(whereClauseForStudyCount(filter, binds, PG).isEmpty());
        EXPECT_TRUE(binds.isEmpty());
    }
}

TEST(WhereClause, ReferringPhysicianNameNarrowsStudies)
{
    const SearchFilter filter { { EntityField::ReferringPhysicianName, "HOUSE*" } };
    QVariantList binds;
    EXPECT_EQ(whereClause(filter, binds, "stud", PG), " WHERE stud.PHYSICIAN_NAME ILIKE ?");
    EXPECT_EQ(binds, (VL { "HOUSE%" }));
}

TEST(WhereClause, FuzzyNameStaysUnqualified)
{
    const SearchFilter filter { { EntityField::PatientName, "SMITH" }, { EntityField::StudyInstanceUID, "1.2" } };
    QVariantList binds;
    // Fuzzy search replaces the name condition by the fixed sound comparison, which names
    // PATIENT_NAME without an alias. The UID condition beside it still gets d_stud, and with fuzzy
    // search off, as checked below, the name gets it too.
    EXPECT_EQ(whereClauseForLevels(filter, binds, "d_stud", "d_ser", "d_obj", true, PG),
              " WHERE " + pgFuzzy + " AND d_stud.STUDY_UID = ?");
    EXPECT_EQ(binds, (VL { "SMITH", "1.2" }));
    binds.clear();
    EXPECT_EQ(whereClauseForLevels(filter, binds, "d_stud", "d_ser", "d_obj", false, PG),
              " WHERE d_stud.PATIENT_NAME ILIKE ? AND d_stud.STUDY_UID = ?");
}

TEST(WhereClause, LevelsInOrderWithTheirAliases)
{
    // Listed out of order on purpose: the result must follow the levels study, series, object, and
    // the key order within each level, not the order of writing.
    const SearchFilter filter { { EntityField::SOPInstanceUID, "1.2.3.4" },
                                { EntityField::Modality, "CT" },
                                { EntityField::SeriesDate, "20200101" },
                                { EntityField::StudyInstanceUID, "1.2" },
                                { EntityField::ModalitiesInStudy, "CT" } };
    QVariantList binds;
    // The comparison is exact down to the two blanks where one level joins the next. The modality
    // list and the date stay without alias, while the plain columns get the alias of their own
    // level.
    EXPECT_EQ(whereClauseForLevels(filter, binds, "st", "se", "ob", false, My),
              " WHERE st.STUDY_UID = ? AND SERIES_MODALITY IN (?)"
              "  AND se.SERIES_MODALITY LIKE ? AND STR_TO_DATE(SERIES_DATE,'%Y%m%d') = STR_TO_DATE(?,'%Y%m%d')"
              "  AND ob.SOP_INSTANCE_UID = ?");
    // CT appears twice, first for the study's modality list and then for the series modality. The
    // values must keep this order, because the placeholders are filled by position.
    EXPECT_EQ(binds, (VL { "1.2", "CT", "CT", "20200101", "1.2.3.4" }));
}

TEST(WhereClause, SeriesOnlyStartsWithWhere)
{
    const SearchFilter filter { { EntityField::SeriesInstanceUID, "1.2.3" }, { EntityField::SeriesRowId, 5 } };
    QVariantList binds;
    // The study level has no keys here, so WHERE comes from the series level, the first one with a
    // condition. SeriesRowId belongs to the object level: it compares the object's SERIES_ID and
    // so takes the d_obj alias. Its integer 5 is bound as text.
    EXPECT_EQ(whereClauseForLevels(filter, binds, "", "d_ser", "d_obj", false, PG),
              " WHERE d_ser.SERIES_UID = ?  AND d_obj.SERIES_ID = ?");
    EXPECT_EQ(binds, (VL { "1.2.3", "5" }));
}

TEST(WhereClause, EmptyAliasLeavesColumnsBare)
{
    const SearchFilter filter { { EntityField::SOPClassUID, "1.2.840*" } };
    QVariantList binds;
    // An empty alias must also leave out the dot, or the column would read .SOP_CLASS_UID.
    EXPECT_EQ(whereClauseForLevels(filter, binds, "", "", "", false, PG), " WHERE SOP_CLASS_UID ILIKE ?");
}

TEST(WhereClause, StudyCountJoinsSeriesForModalities)
{
    QVariantList binds;
    // The modality column is in the series table, so the returned text begins with a join before
    // WHERE. The join refers to d_stud, so the statement in front has to give the study table that
    // alias.
    EXPECT_EQ(whereClauseForStudyCount({ { EntityField::ModalitiesInStudy, "MR" }, { EntityField::PatientID, "7" } },
                                       binds, My),
              "INNER JOIN DICOM_SERIES d_ser ON d_stud.ID = d_ser.STUDY_ID  WHERE PID = ? AND "
              "SERIES_MODALITY IN (?)");
    EXPECT_EQ(binds, (VL { "7", "MR" }));
    binds.clear();
    // Without a modality list the join is left out.
    EXPECT_EQ(whereClauseForStudyCount({ { EntityField::PatientID, "7*" } }, binds, My), " WHERE PID LIKE ?");
}

TEST(WhereClause, WorklistThenStudy)
{
    QVariantList binds;
    const SearchFilter filter { { EntityField::StudyInstanceUID, "1.2" },
                                { EntityField::WorklistPatientID, "P1" },
                                { EntityField::StepModality, "CT|MR" },
                                { EntityField::StepStartDate, "20240101-20240131" },
                                { EntityField::ProcedureStepState, "SCHEDULED" } };
    // Worklist conditions come first and the study's follow, although the filter names the study
    // UID first. ProcedureStepState is not a worklist key, so neither its condition nor its value
    // may appear.
    EXPECT_EQ(whereClauseForWorklist(filter, binds, My),
              " WHERE PATIENT_ID LIKE ? AND (MODALITY LIKE ? OR MODALITY LIKE ?) AND STR_TO_DATE(START_DATE,'%Y%m%d') "
              "BETWEEN STR_TO_DATE(?,'%Y%m%d') AND STR_TO_DATE(?,'%Y%m%d') AND STUDY_UID = ?");
    EXPECT_EQ(binds, (VL { "P1", "CT", "MR", "20240101", "20240131", "1.2" }));

    binds.clear();
    // With no worklist condition in front, the study condition has to open with WHERE and not with
    // AND.
    EXPECT_EQ(whereClauseForWorklist({ { EntityField::StudyInstanceUID, "1.2" } }, binds, PG), " WHERE STUDY_UID = ?");
}

TEST(WhereClause, UpsThenStudyWithFuzzy)
{
    QVariantList binds;
    const SearchFilter filter { { EntityField::PatientName, "DOE" },
                                { EntityField::WorklistPatientName, "DOE*" },
                                { EntityField::ProcedureStepState, "SCHEDULED" },
                                { EntityField::StepStatus, "IGNORED" } };
    // Fuzzy search affects only the study's PatientName. The worklist name remains a pattern match
    // and comes first, so DOE% is bound ahead of DOE. STEP_STATUS is filled from
    // ProcedureStepState; StepStatus is no UPS key, and its value must not show up in the binds.
    EXPECT_EQ(whereClauseForUps(filter, binds, true, PG),
              " WHERE PATIENT_NAME ILIKE ? AND STEP_STATUS ILIKE ? AND " + pgFuzzy);
    EXPECT_EQ(binds, (VL { "DOE%", "SCHEDULED", "DOE" }));
}

TEST(WhereClause, EmptyConditionKeepsItsPlace)
{
    // A malformed modality list makes the statement fail instead of
    // silently dropping the condition.
    QVariantList binds;
    // PID comes first by key order. The lone backslash then yields empty text, but the separator
    // in front of it is still written, which leaves the trailing AND.
    EXPECT_EQ(whereClause({ { EntityField::PatientID, "1" }, { EntityField::ModalitiesInStudy, "\\" } }, binds, "", PG),
              " WHERE PID = ? AND ");
}

// --- UID lists, sorting, paging --------------------------------------------------

TEST(UidList, PlaceholdersPerLevel)
{
    // Levels 1, 2 and 3 stand for study, series and object, each with a fixed alias that the
    // surrounding statement must define. The function gets only a count, so the caller has to bind
    // exactly that many UIDs itself.
    EXPECT_EQ(uidListCondition(1, 1), " WHERE d_stud.STUDY_UID IN (?)");
    EXPECT_EQ(uidListCondition(2, 3), " WHERE d_ser.SERIES_UID IN (?,?,?)");
    EXPECT_EQ(uidListCondition(3, 2), " WHERE d_obj.SOP_INSTANCE_UID IN (?,?)");
    // A level outside 1 to 3 gives no condition at all, so the statement would not be narrowed.
    // That differs from a valid level with no UIDs, checked in the next test.
    EXPECT_TRUE(uidListCondition(0, 2).isEmpty());
    EXPECT_TRUE(uidListCondition(4, 2).isEmpty());
}

TEST(UidList, NoUidMatchesNothingWithoutEmptyInList)
{
    // An empty IN list is a syntax error in both databases, so a count of zero needs a condition
    // that is valid and false for every row.
    for (int level : { 1, 2, 3 }) {
        const QString condition = uidListCondition(level, 0);
        EXPECT_EQ(condition, " WHERE 1 = 0");
        EXPECT_FALSE(condition.contains("()"));
    }
}

TEST(OrderBy, MapsAndDirections)
{
    struct Case
    {
        QString key;
        bool ascending;
        int map;
        QString expected;
    };
    // The key is looked up without regard to case and is not copied into the SQL, so unknown text
    // gives an empty clause. Date sorting puts a flag first that stays ASC in both directions: a
    // blank date gets 1 and a filled one 0, so blank dates come last either way. Keys depend on
    // the map: WorklistSteps knows patientId but not pid, while map number 7 accepts pid.
    const Case cases[] = {
        { "patientName", false, SortMap::Studies, "ORDER BY PATIENT_NAME DESC" },
        { "PATIENTNAME", true, SortMap::Studies, "ORDER BY PATIENT_NAME ASC" },
        { "date", true, SortMap::Studies,
          "ORDER BY CASE WHEN COALESCE(TRIM(STUDY_DATE), '') = '' THEN 1 ELSE 0 END ASC, STUDY_DATE ASC" },
        { "date", false, SortMap::Studies,
          "ORDER BY CASE WHEN COALESCE(TRIM(STUDY_DATE), '') = '' THEN 1 ELSE 0 END ASC, STUDY_DATE DESC" },
        { "modality", true, SortMap::Studies, "ORDER BY MODALITIES ASC" },
        { "accessionnumber", false, SortMap::Studies, "ORDER BY STUDY_ACCESSION_NUMBER DESC" },
        { "patientId", true, SortMap::Studies, "" },
        { "STUDY_DATE; DROP TABLE X", true, SortMap::Studies, "" },
        { "", true, SortMap::Studies, "" },
        { "patientId", true, SortMap::WorklistSteps, "ORDER BY PID ASC" },
        { "accessionNumber", true, SortMap::WorklistSteps, "ORDER BY ACCESSION_NUMBER ASC" },
        { "modality", false, SortMap::WorklistSteps, "ORDER BY MODALITY DESC" },
        { "status", true, SortMap::WorklistSteps, "ORDER BY STEP_STATUS ASC" },
        { "stationaetitle", true, SortMap::WorklistSteps, "ORDER BY STATION_AE_TITLE ASC" },
        { "pid", true, SortMap::WorklistSteps, "" },
        { "pid", true, 7, "ORDER BY PID ASC" },
    };
    // The key is printed on failure because all rows share this one check.
    for (const Case &c : cases)
        EXPECT_EQ(orderByClause(c.key, c.ascending, c.map), c.expected) << c.key.toStdString();
    EXPECT_EQ(worklistProcedureSortColumn("admissionId"), "ADMISSION_ID");
    // Procedures have their own set of sort keys: status works for worklist steps but gives no
    // column here.
    EXPECT_TRUE(worklistProcedureSortColumn("status").isEmpty());
}

TEST(Paging, ValuesFollowTheConditions)
{
    QVariantList binds;
    // The conditions are built first and fill the binds, and the paging text comes last, as LIMIT
    // and OFFSET have to follow WHERE.
    const QString sql = QStringLiteral("SELECT ID FROM DICOM_STUDIES")
        + whereClause({ { EntityField::PatientID, "A*" } }, binds, "", My) + pagingClause();
    // Must run after whereClause, since the paging placeholders are the last in the text. The
    // limit goes before the offset: 10 and 20 ask for rows 21 to 30.
    appendPagingValues(binds, 10, 20);
    EXPECT_EQ(sql, "SELECT ID FROM DICOM_STUDIES WHERE PID LIKE ? LIMIT ? OFFSET ?");
    EXPECT_EQ(binds, (VL { "A%", 10, 20 }));
}

TEST(Paging, TotalCountPerDialect)
{
    // The dialects count differently. On MySQL the keyword makes the server count all matches,
    // which a following FOUND_ROWS() query reads. PostgreSQL instead returns the total as a window
    // column in each row, counted before LIMIT applies; a page past the end has no rows and so no
    // total.
    EXPECT_EQ(selectKeywordWithTotalCount(My), "SELECT SQL_CALC_FOUND_ROWS");
    EXPECT_EQ(totalCountColumn(My), "");
    EXPECT_EQ(selectKeywordWithTotalCount(PG), "SELECT");
    // Starts with a comma so that it can follow a column list directly; the MySQL text is empty
    // and leaves that list as it is.
    EXPECT_EQ(totalCountColumn(PG), ", COUNT(*) OVER() AS TOTAL_COUNT");
}

// --- objects from a field map ---------------------------------------------------

TEST(CreateDicomObject, FillsObjectKeys)
{
    // The cast gives the null pointer the type Study *, which selects the constructor that takes a
    // study.
    auto *series = new Series(static_cast<Study *>(nullptr));
    // Numbers are given both as integers and as text, since a filter may hold either. Rows is the
    // integer 512 and Columns the text 256, and both must arrive as integers.
    const SearchFilter fields { { EntityField::SOPInstanceUID, "1.2.3" },
                                { EntityField::SOPClassUID, "1.2.840.1" },
                                { EntityField::TransferSyntaxUID, "1.2.840.10008.1.2.1" },
                                { EntityField::ContentDate, "20240101" },
                                { EntityField::ContentTime, "101010" },
                                { EntityField::InstanceNumber, "12" },
                                { EntityField::Rows, 512 },
                                { EntityField::Columns, "256" },
                                { EntityField::BitsAllocated, 16 },
                                { EntityField::NumberOfFrames, "many" } };
    // The caller owns the returned object, so it is put into a unique_ptr at once.
    std::unique_ptr<DicomObject> object(createDicomObject(fields, series));
    EXPECT_EQ(object->series, series);
    EXPECT_EQ(object->sopInstanceUid, "1.2.3");
    EXPECT_EQ(object->sopClassUid, "1.2.840.1");
    EXPECT_EQ(object->transferSyntaxUid, "1.2.840.10008.1.2.1");
    EXPECT_EQ(object->date, "20240101");
    EXPECT_EQ(object->time, "101010");
    // The instance number stays text, unlike the image sizes below.
    EXPECT_EQ(object->number, "12");
    EXPECT_EQ(object->rows, 512);
    EXPECT_EQ(object->columns, 256);
    EXPECT_EQ(object->bitsAllocated, 16);
    // The text many is no number and becomes 0; the object is still created with its other fields.
    EXPECT_EQ(object->numberOfFrames, 0);
    // No key in the filter sets the id, so it keeps the value -1.
    EXPECT_EQ(object->id, -1);
}

TEST(CreateDicomObject, DefaultsWhenAbsent)
{
    // An empty map and a null series are both accepted: an object still comes back, with its
    // fields at their defaults.
    std::unique_ptr<DicomObject> object(createDicomObject({}, nullptr));
    EXPECT_EQ(object->series, nullptr);
    EXPECT_TRUE(object->sopInstanceUid.isEmpty());
    // A missing instance number is the text 0 and not an empty string, unlike the missing UID
    // above.
    EXPECT_EQ(object->number, "0");
    EXPECT_EQ(object->rows, 0);
    EXPECT_EQ(object->numberOfFrames, 0);
}

} // namespace
