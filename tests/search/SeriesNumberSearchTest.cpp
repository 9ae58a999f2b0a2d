// Series numbers are an integer column: plain numbers and DICOM wildcard
// patterns must both run on PostgreSQL and MariaDB.

#include "database/SearchConditions.h"
#include "tests/search/SearchTestHelpers.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QSqlError>
#include <QSqlQuery>

namespace {

using TestSupport::TestDatabase;

// Loads two studies with seven series for each driver. Every series UID is "s" followed by the
// series number, so a result shows directly which numbers matched.
class SeriesNumberSearchTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        db = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(db->isValid()) << qPrintable(db->errorText());
        QSqlQuery query(db->connection());
        ASSERT_TRUE(
            query.exec("INSERT INTO DICOM_STUDIES (ID, STUDY_UID, PID) VALUES (1, '1.1', 'P1'), (2, '1.2', 'P2')"))
            << qPrintable(query.lastError().text());
        // One-digit, two-digit and negative numbers let the patterns show that "?" stands for
        // exactly one character and that the minus sign counts as one.
        ASSERT_TRUE(query.exec("INSERT INTO DICOM_SERIES (ID, STUDY_ID, SERIES_UID, SERIES_NUMBER, SERIES_MODALITY) "
                               "VALUES (1, 1, 's1', 1, 'CT'), (3, 1, 's3', 3, 'CT'), (5, 1, 's5', 5, 'MR'), "
                               "(10, 2, 's10', 10, 'CT'), (12, 2, 's12', 12, 'CT'), (30, 2, 's30', 30, 'MR'), "
                               "(-4, 2, 's-4', -4, 'CT')"))
            << qPrintable(query.lastError().text());
    }

    // Series UIDs found by the conditions, sorted; the error text when the statement failed.
    QStringList seriesFound(const SearchFilter &filter, QString *error)
    {
        // On success the error text is left untouched, so the caller must pass in an empty string.
        QVariantList binds;
        const SqlDialect dialect = sqlDialectForDriver(db->driver());
        // The objects table is not joined although its alias is passed on, so the filter must hold
        // no condition on objects.
        const QString sql = "SELECT d_ser.SERIES_UID FROM DICOM_SERIES d_ser INNER JOIN DICOM_STUDIES d_stud ON "
                            "d_ser.STUDY_ID = d_stud.ID"
            + whereClauseForLevels(filter, binds, "d_stud", "d_ser", "d_obj", false, dialect);
        QSqlQuery query(db->connection());
        query.prepare(sql);
        bindPositionalValues(query, binds);
        QStringList found;
        if (!query.exec()) {
            *error = query.lastError().text() + "\n" + sql;
            // An empty list can also mean that nothing matched; only the error text tells the two
            // apart.
            return found;
        }
        while (query.next())
            found.append(query.value(0).toString());
        // Sorted as text: "s-4" comes first and "s10" stands before "s3".
        found.sort();
        return found;
    }

    std::unique_ptr<TestDatabase> db;
};

TEST_P(SeriesNumberSearchTest, NumbersAndPatterns)
{
    struct Case
    {
        const char *value;
        QStringList expected;
    };
    // "?" finds 1, 3 and 5 but not -4, which has two characters. "x" is neither a number nor a
    // pattern and must find nothing without an error from the integer column.
    const Case cases[] = {
        { "3", { "s3" } },
        { "03", { "s3" } }, // compared as a number
        { " 12 ", { "s12" } },
        { "-4", { "s-4" } },
        { "7", {} },
        { "1*", { "s1", "s10", "s12" } },
        { "?", { "s1", "s3", "s5" } },
        { "*0", { "s10", "s30" } },
        { "*", { "s-4", "s1", "s10", "s12", "s3", "s30", "s5" } },
        { "x", {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // Declared inside the loop, so an error from one value does not carry over to the next.
        QString error;
        const QStringList found = seriesFound({ { EntityField::SeriesNumber, QString::fromLatin1(c.value) } }, &error);
        EXPECT_TRUE(error.isEmpty()) << qPrintable(error);
        EXPECT_EQ(found, c.expected);
    }
}

// Conditions on study and series must all hold: P2 leaves 10, 12, 30 and -4, CT removes 30, and
// "1?" keeps 10 and 12.
TEST_P(SeriesNumberSearchTest, TogetherWithOtherLevels)
{
    QString error;
    const SearchFilter filter { { EntityField::PatientID, "P2" },
                                { EntityField::Modality, "CT" },
                                { EntityField::SeriesNumber, "1?" } };
    EXPECT_EQ(seriesFound(filter, &error), (QStringList { "s10", "s12" }));
    EXPECT_TRUE(error.isEmpty()) << qPrintable(error);
}

INSTANTIATE_TEST_SUITE_P(Servers, SeriesNumberSearchTest, ::testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
