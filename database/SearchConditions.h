#pragma once

#include "database/EntityField.h"
#include "database/SqlDialect.h"

#include <QString>
#include <QVariant>
#include <QVariantList>

class DicomObject;
class Series;

// Builders of the SQL texts of index searches. Every builder appends the
// values it binds, in order, to the caller's list; the statement binds that
// list by position from index 0 ("?" placeholders). No value from outside is
// ever written into the SQL text itself.
//
// Text keys follow DICOM matching: "*" matches any run of characters, "?" any
// single character; every other character, "%" and "_" included, matches
// itself. Text matches ignore case; a patient ID or a single UID without
// wildcards compares with "=" (on PostgreSQL a patient ID's case variants),
// so that the column's index finds the rows. The step modality (key 49) takes
// alternatives: a text separated by "|", or a list whose items are taken
// whole. The dialect defaults to the configured database/driver.

// One condition on a key (empty when the value cannot be used).
QString toSQLCondition(int key, const QVariant &value, QVariantList &binds, bool fuzzy = false,
                       SqlDialect dialect = configuredSqlDialect());

// A date (isTime false) or time condition: one value, or a DICOM range
// "X-", "-Y" or "X-Y". A fraction after "." is dropped from every bound value.
// On PostgreSQL a date bound that is a full date (YYYYMMDD) also compares the
// column's text, so that the column's index can find the rows.
QString dateTimeCondition(int key, const QString &text, QVariantList &binds, bool isTime,
                          SqlDialect dialect = configuredSqlDialect());

// The conditions of one level joined by " AND ", starting with " WHERE "
// (startWithWhere) or " AND "; empty when the filter has no key of the level.
// A non-empty alias qualifies the columns of plain comparisons.
QString levelConditions(const SearchFilter &filter, int level, bool startWithWhere, const QString &alias, bool fuzzy,
                        QVariantList &binds, SqlDialect dialect = configuredSqlDialect());

// Study-level conditions starting with " WHERE ", fuzzy matching off.
QString whereClause(const SearchFilter &filter, QVariantList &binds, const QString &alias,
                    SqlDialect dialect = configuredSqlDialect());
// Study, series and object conditions, each level with its own alias.
QString whereClauseForLevels(const SearchFilter &filter, QVariantList &binds, const QString &studyAlias,
                             const QString &seriesAlias, const QString &objectAlias, bool fuzzy,
                             SqlDialect dialect = configuredSqlDialect());
// Unqualified study-level conditions; with key 9 preceded by the series join.
QString whereClauseForStudyCount(const SearchFilter &filter, QVariantList &binds,
                                 SqlDialect dialect = configuredSqlDialect());
// Worklist (or UPS) conditions followed by study-level conditions, unqualified.
QString whereClauseForWorklist(const SearchFilter &filter, QVariantList &binds,
                               SqlDialect dialect = configuredSqlDialect());
QString whereClauseForUps(const SearchFilter &filter, QVariantList &binds, bool fuzzy,
                          SqlDialect dialect = configuredSqlDialect());

// " WHERE <uid column> IN (?,...)" with count placeholders: level 1 study,
// 2 series, 3 object UIDs; empty for other levels. With no UID at all the
// condition matches no row (an empty IN list is not valid SQL).
QString uidListCondition(int level, int count);

// Sort keys of the REST interface mapped to columns (case-insensitive);
// empty for an unknown key.
QString studiesSortColumn(const QString &sortKey);
QString worklistProcedureSortColumn(const QString &sortKey);
QString worklistStepSortColumn(const QString &sortKey);

namespace SortMap {
enum Kind : int { Studies = 0, WorklistSteps = 1 };
}
// "ORDER BY <column> ASC|DESC", or empty for an empty or unknown key.
QString orderByClause(const QString &sortKey, bool ascending, int mapKind);

// Paging: " LIMIT ? OFFSET ?" ends the statement; its two values are bound
// after every condition value.
QString pagingClause();
void appendPagingValues(QVariantList &binds, const QVariant &limit, const QVariant &offset);

// Total count of a paged search: the PostgreSQL select list gets a window
// count read from "TOTAL_COUNT"; MySQL counts with SQL_CALC_FOUND_ROWS and
// found_rows() afterwards.
QString selectKeywordWithTotalCount(SqlDialect dialect = configuredSqlDialect());
QString totalCountColumn(SqlDialect dialect = configuredSqlDialect());

// Binds the values by position, from index 0, on a QSqlQuery or a SqlConnection.
template<typename Statement> void bindPositionalValues(Statement &statement, const QVariantList &binds)
{
    for (int i = 0; i < binds.size(); ++i)
        statement.bindValue(i, binds.at(i));
}

// A LIKE pattern for a DICOM matching value: "*" -> "%", "?" -> "_", and the
// characters that LIKE would read specially escaped with "!". needsEscape
// tells whether the condition must name "!" as its escape character.
QString likePatternFromDicom(const QString &value, bool *needsEscape);

// A new object under the given series (owned by the caller) filled from the
// object keys 26 to 35: texts empty and numbers 0 when absent, number "0".
DicomObject *createDicomObject(const SearchFilter &filter, Series *series);
