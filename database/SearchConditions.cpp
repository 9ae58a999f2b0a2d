#include "database/SearchConditions.h"

#include "core/DicomDateTime.h"
#include "core/Logger.h"
#include "database/DaoSupport.h"
#include "database/DicomObject.h"
#include "database/RequestedProcedure.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

namespace {

const QChar likeEscape = QLatin1Char('!');
const QLatin1String likeEscapeClause(" ESCAPE '!'");

// Keys whose conditions wrap the column in a function or build their own
// column text: never qualified with a table alias.
bool isUnqualifiedKey(int key)
{
    switch (key) {
    case EntityField::PatientBirthDate:
    case EntityField::StudyDate:
    case EntityField::StudyTime:
    case EntityField::ModalitiesInStudy:
    case EntityField::SeriesDate:
    case EntityField::SeriesTime:
    case EntityField::PerformedProcedureStepStartDate:
    case EntityField::PerformedProcedureStepStartTime:
    case EntityField::ContentDate:
    case EntityField::ContentTime:
    case EntityField::WorklistPatientBirthDate:
    case EntityField::StepStartDate:
    case EntityField::StepStartTime:
    case EntityField::UpsStartDateTime:
        return true;
    default:
        return false;
    }
}

QString valueText(const QVariant &value)
{
    // A multi-valued attribute may arrive as a list: DICOM joins values with "\".
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char('\\'));
    return value.toString();
}

QString withoutFraction(const QString &text)
{
    const int dot = text.indexOf(QLatin1Char('.'));
    return dot < 0 ? text : text.left(dot);
}

QString modalityListCondition(const QVariant &value, QVariantList &binds)
{
    const QStringList modalities = valueText(value).split(QLatin1Char('\\'));
    if (modalities.first().isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::Storage) << "toSQLCondition: modalities list format is wrong";
        return QString();
    }
    QStringList placeholders;
    for (QString modality : modalities) {
        if (modality.endsWith(QLatin1Char('*')))
            modality.chop(1);
        binds.append(modality);
        placeholders.append(QStringLiteral("?"));
    }
    return QStringLiteral("SERIES_MODALITY IN (%1)").arg(placeholders.join(QStringLiteral(", ")));
}

// The alternatives of a modality pattern: the items of a list as they are,
// or a text split at "|" (empty parts kept).
QStringList modalityAlternatives(const QVariant &value)
{
    if (value.type() == QVariant::StringList)
        return value.toStringList();
    return valueText(value).split(QLatin1Char('|'));
}

// A SIMILAR TO pattern for one DICOM matching value: "*" -> "%", "?" -> "_",
// and every character that SIMILAR TO reads specially preceded by its
// default escape character, the backslash.
QString similarPatternFromDicom(const QString &value)
{
    static const QString special = QStringLiteral("%_|+{}()[]^$.\\");
    QString pattern;
    pattern.reserve(value.size() + 4);
    for (const QChar c : value) {
        if (c == QLatin1Char('*')) {
            pattern += QLatin1Char('%');
        } else if (c == QLatin1Char('?')) {
            pattern += QLatin1Char('_');
        } else {
            if (special.contains(c))
                pattern += QLatin1Char('\\');
            pattern += c;
        }
    }
    return pattern;
}

// Alternatives of DICOM matching values: under PostgreSQL one SIMILAR TO
// pattern, under MySQL one LIKE per alternative, joined by OR.
QString modalityPatternCondition(const QString &column, const QVariant &value, QVariantList &binds, SqlDialect dialect)
{
    const QStringList alternatives = modalityAlternatives(value);
    if (alternatives.isEmpty())
        return QStringLiteral("1 = 0");
    if (dialect == SqlDialect::PostgreSql) {
        QStringList patterns;
        for (const QString &alternative : alternatives)
            patterns.append(similarPatternFromDicom(alternative));
        // SIMILAR TO matches the whole text, so top-level alternatives need no group.
        binds.append(patterns.join(QLatin1Char('|')));
        return column + QStringLiteral(" SIMILAR TO ?");
    }
    QStringList parts;
    for (const QString &alternative : alternatives) {
        bool needsEscape = false;
        binds.append(likePatternFromDicom(alternative, &needsEscape));
        parts.append(column + QStringLiteral(" LIKE ?") + (needsEscape ? QString(likeEscapeClause) : QString()));
    }
    return QLatin1Char('(') + parts.join(QStringLiteral(" OR ")) + QLatin1Char(')');
}

QString textCondition(const QString &column, const QVariant &value, QVariantList &binds, SqlDialect dialect)
{
    bool needsEscape = false;
    binds.append(likePatternFromDicom(valueText(value), &needsEscape));
    const QString op = dialect == SqlDialect::MySql ? QStringLiteral(" LIKE ?") : QStringLiteral(" ILIKE ?");
    return column + op + (needsEscape ? QString(likeEscapeClause) : QString());
}

bool hasWildcard(const QString &text)
{
    return text.contains(QLatin1Char('*')) || text.contains(QLatin1Char('?'));
}

// Keys whose values are mostly looked up whole (a patient ID), so that the
// column's index is worth using when the value holds no wildcard.
bool isLookedUpWhole(int key)
{
    return key == EntityField::PatientID;
}

constexpr int kMostCaseVariants = 64;

// Every spelling of a text that differs from it in the case of its ASCII
// letters ("p1": "p1", "P1"); empty when it holds a letter outside ASCII or
// would have more than kMostCaseVariants spellings.
QStringList asciiCaseVariants(const QString &text)
{
    QStringList variants { QString() };
    for (const QChar c : text) {
        if (c.unicode() > 0x7f && c.isLetter())
            return {};
        const QChar lower = c.toLower();
        const QChar upper = c.toUpper();
        if (lower == upper) {
            for (QString &variant : variants)
                variant += c;
            continue;
        }
        if (variants.size() * 2 > kMostCaseVariants)
            return {};
        QStringList longer;
        longer.reserve(variants.size() * 2);
        for (const QString &variant : qAsConst(variants))
            longer << variant + lower << variant + upper;
        variants = longer;
    }
    return variants;
}

// A value without wildcards, matched regardless of case as every text key is,
// in a form the column's index can serve (ILIKE cannot): on MySQL "=" under
// the case-insensitive collation; on PostgreSQL the value's case variants in
// an IN list, or the pattern when there are too many.
QString wholeTextCondition(const QString &column, const QVariant &value, QVariantList &binds, SqlDialect dialect)
{
    const QString text = valueText(value);
    const QStringList variants = dialect == SqlDialect::MySql ? QStringList { text } : asciiCaseVariants(text);
    if (variants.isEmpty())
        return textCondition(column, value, binds, dialect);
    if (variants.size() == 1) {
        binds.append(text);
        return column + QStringLiteral(" = ?");
    }
    return DaoSupport::inListCondition(column, variants, binds);
}

// A text key's condition on one value: whole for a key looked up whole
// without wildcards, else a pattern.
QString keyTextCondition(int key, const QString &column, const QVariant &value, QVariantList &binds, SqlDialect dialect)
{
    if (isLookedUpWhole(key) && !hasWildcard(valueText(value)))
        return wholeTextCondition(column, value, binds, dialect);
    return textCondition(column, value, binds, dialect);
}

// A value given as a list matches when any of its items does.
QString anyTextCondition(int key, const QString &column, const QStringList &values, QVariantList &binds,
                         SqlDialect dialect)
{
    if (values.isEmpty())
        return QStringLiteral("1 = 0");
    QStringList conditions;
    for (const QString &value : values)
        conditions.append(keyTextCondition(key, column, value, binds, dialect));
    return values.size() == 1 ? conditions.first() : QLatin1Char('(') + conditions.join(QStringLiteral(" OR ")) + QLatin1Char(')');
}

// A single UID is compared as it stands (a UID holds no letter, so case
// does not matter, and the column's index finds the row); one with wildcards
// keeps the pattern matching of other keys. A list of UIDs
// ("uid1\\uid2" as DICOM writes it, or "uid1,uid2" as web clients do: a UID
// holds neither character) matches any of them exactly. A value given as a
// string list is matched exactly item by item, even a single one, wildcard
// characters included: UIDs named by a path are never patterns.
QString uidCondition(const QString &column, const QVariant &value, QVariantList &binds, SqlDialect dialect)
{
    if (value.type() == QVariant::StringList)
        return DaoSupport::inListCondition(column, value.toStringList(), binds);
    static const QRegularExpression separators(QStringLiteral("[\\\\,]"));
    const QString text = valueText(value);
    if (!text.contains(separators)) {
        if (hasWildcard(text))
            return textCondition(column, value, binds, dialect);
        binds.append(text);
        return column + QStringLiteral(" = ?");
    }
    QStringList uids;
    for (const QString &uid : text.split(separators))
        uids.append(uid.trimmed());
    return DaoSupport::inListCondition(column, uids, binds);
}

// Names sound alike when their family names (the first component) have the
// same four-character SOUNDEX code: "SMYTH" finds "SMITH^JOHN". Both sides
// are cut the same way; MySQL's longer codes are cut to PostgreSQL's four.
QString fuzzyNameCondition(SqlDialect dialect)
{
    if (dialect == SqlDialect::MySql)
        return QStringLiteral("LEFT(SOUNDEX(SUBSTRING_INDEX(PATIENT_NAME, '^', 1)), 4) = "
                              "LEFT(SOUNDEX(SUBSTRING_INDEX(?, '^', 1)), 4)");
    return QStringLiteral("SOUNDEX(SPLIT_PART(PATIENT_NAME, '^', 1)) = SOUNDEX(SPLIT_PART(?, '^', 1))");
}

QString integerCondition(const QString &column, const QVariant &value, QVariantList &binds)
{
    bool ok = false;
    value.toString().toInt(&ok);
    if (!ok) {
        LogRecord(LogLevel::Warn, LogCategory::Main) << "wrong integer parameter value: " << value.toString();
        return QString();
    }
    binds.append(value.toString());
    return column + QStringLiteral(" = ?");
}

// SERIES_NUMBER is an integer column: a plain number is compared as a number
// ("05" finds 5), a value with wildcards matches the column's decimal text.
// PostgreSQL has no LIKE on integers, so the column is cast in both dialects.
QString integerTextCondition(const QString &column, const QVariant &value, QVariantList &binds, SqlDialect dialect)
{
    bool isNumber = false;
    const int number = valueText(value).trimmed().toInt(&isNumber);
    if (isNumber) {
        binds.append(number);
        return column + QStringLiteral(" = ?");
    }
    const QString asText = dialect == SqlDialect::MySql ? QStringLiteral("CAST(%1 AS CHAR)").arg(column)
                                                        : QStringLiteral("CAST(%1 AS TEXT)").arg(column);
    return textCondition(asText, value, binds, dialect);
}

struct DateTimeSql
{
    QString columnSide; // the stored value, as the comparison reads it
    QString valueSide; // one bound value, as the comparison reads it
};

// PostgreSQL's to_date and to_timestamp raise an error on a malformed text,
// which would fail the whole search for one bad row. The stored side is
// therefore guarded: a date that is not a real calendar date of eight digits,
// or a time that is not HH, HHMM or HHMMSS with an optional fraction, reads as
// NULL and matches no condition. A date is real when rebuilding it from its
// first day of the month plus its day number gives the same text; the nested
// CASE keeps to_date away from texts of the wrong form.
DateTimeSql postgresDateTimeSql(const QString &column, bool isTime)
{
    if (isTime) {
        const QString guarded
            = QStringLiteral("CASE WHEN %1 ~ '^([01][0-9]|2[0-3])([0-5][0-9]([0-5][0-9]([.][0-9]*)?)?)?$' THEN %1 END")
                  .arg(column);
        return { QStringLiteral("to_timestamp(%1,'HH24MISS')").arg(guarded),
                 QStringLiteral("to_timestamp(?,'HH24MISS')") };
    }
    const QString guarded
        = QStringLiteral("CASE WHEN %1 ~ '^[0-9]{4}(0[1-9]|1[0-2])(0[1-9]|[12][0-9]|3[01])$' THEN "
                         "CASE WHEN to_char(to_date(SUBSTR(%1, 1, 6) || '01','YYYYMMDD') + CAST(SUBSTR(%1, 7, 2) AS "
                         "INTEGER) - 1,'YYYYMMDD') = %1 THEN to_date(%1,'YYYYMMDD') END END")
              .arg(column);
    return { guarded, QStringLiteral("to_date(?,'YYYYMMDD')") };
}

// The guarded PostgreSQL date reads only real dates of eight digits, whose
// text order is their date order: a bound that is such a date bounds the
// column's text as well. Those text comparisons, which the column's index
// serves, come before the exact one and never drop a row it would keep.
// Each ends with " AND "; empty when no bound is a full date.
QString dateTextBounds(const QString &column, bool single, const QString &lower, const QString &upper,
                       QVariantList &binds)
{
    if (single) {
        if (!DicomDateTime::isDate(lower))
            return QString();
        binds.append(lower);
        return column + QStringLiteral(" = ? AND ");
    }
    QString bounds;
    if (DicomDateTime::isDate(lower)) {
        binds.append(lower);
        bounds += column + QStringLiteral(" >= ? AND ");
    }
    if (DicomDateTime::isDate(upper)) {
        binds.append(upper);
        bounds += column + QStringLiteral(" <= ? AND ");
    }
    return bounds;
}

DateTimeSql mysqlDateTimeSql(const QString &column, bool isTime)
{
    const QString format = isTime ? QStringLiteral("%H%i%s") : QStringLiteral("%Y%m%d");
    return { QStringLiteral("STR_TO_DATE(") + column + QStringLiteral(",'") + format + QStringLiteral("')"),
             QStringLiteral("STR_TO_DATE(?,'") + format + QStringLiteral("')") };
}

// The stored texts have a fixed width, so text order is time order. A value
// that is no date-time matches nothing (callers refuse it beforehand).
QString dateTimeRangeCondition(const QString &column, const QString &value, QVariantList &binds)
{
    QString lower, upper;
    if (!dateTimeMatchBounds(value, &lower, &upper))
        return QStringLiteral("1 = 0");
    QStringList parts;
    if (!lower.isEmpty()) {
        binds.append(lower);
        parts.append(column + QStringLiteral(" >= ?"));
    }
    if (!upper.isEmpty()) {
        binds.append(upper);
        parts.append(column + QStringLiteral(" <= ?"));
    }
    return parts.join(QStringLiteral(" AND "));
}

QString conditionOnColumn(int key, const QString &column, const QVariant &value, QVariantList &binds, bool fuzzy,
                          SqlDialect dialect)
{
    if (fuzzy && key == EntityField::PatientName) {
        binds.append(valueText(value));
        return fuzzyNameCondition(dialect);
    }
    switch (searchKeyKind(key)) {
    case ConditionKind::ModalityList:
        return modalityListCondition(value, binds);
    case ConditionKind::Date:
        return dateTimeCondition(key, valueText(value), binds, false, dialect);
    case ConditionKind::Time:
        return dateTimeCondition(key, valueText(value), binds, true, dialect);
    case ConditionKind::Integer:
        return integerCondition(column, value, binds);
    case ConditionKind::ModalityPattern:
        return modalityPatternCondition(column, value, binds, dialect);
    case ConditionKind::Text:
        return value.type() == QVariant::StringList
            ? anyTextCondition(key, column, value.toStringList(), binds, dialect)
            : keyTextCondition(key, column, value, binds, dialect);
    case ConditionKind::IntegerText:
        return integerTextCondition(column, value, binds, dialect);
    case ConditionKind::UidList:
        return uidCondition(column, value, binds, dialect);
    case ConditionKind::DateTimeRange:
        return dateTimeRangeCondition(column, valueText(value), binds);
    case ConditionKind::None:
        break;
    }
    return QString();
}

// Joins the non-empty level texts: the first starts with " WHERE ", the later
// ones with " AND ".
QString joinLevels(const SearchFilter &filter, const QList<int> &levels, const QStringList &aliases, bool fuzzy,
                   QVariantList &binds, SqlDialect dialect, const QString &separator)
{
    QStringList parts;
    for (int i = 0; i < levels.size(); ++i) {
        const QString part
            = levelConditions(filter, levels.at(i), parts.isEmpty(), aliases.value(i), fuzzy, binds, dialect);
        if (!part.isEmpty())
            parts.append(part);
    }
    return parts.join(separator);
}

QString lookUp(const QHash<QString, QString> &map, const QString &sortKey)
{
    return map.value(sortKey.toLower());
}

// Keys stored in lower case for the case-insensitive lookup.
QHash<QString, QString> lowerCaseKeys(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    QHash<QString, QString> map;
    for (const auto &entry : entries)
        map.insert(QString::fromLatin1(entry.first).toLower(), QString::fromLatin1(entry.second));
    return map;
}

} // namespace

QString likePatternFromDicom(const QString &value, bool *needsEscape)
{
    QString pattern;
    pattern.reserve(value.size() + 4);
    bool escaped = false;
    for (const QChar c : value) {
        if (c == QLatin1Char('*')) {
            pattern += QLatin1Char('%');
        } else if (c == QLatin1Char('?')) {
            pattern += QLatin1Char('_');
        } else if (c == QLatin1Char('%') || c == QLatin1Char('_') || c == likeEscape) {
            pattern += likeEscape;
            pattern += c;
            escaped = true;
        } else {
            // Without an ESCAPE clause both dialects read "\" as the escape
            // character; naming "!" makes a backslash an ordinary character.
            if (c == QLatin1Char('\\'))
                escaped = true;
            pattern += c;
        }
    }
    if (needsEscape)
        *needsEscape = escaped;
    return pattern;
}

QString toSQLCondition(int key, const QVariant &value, QVariantList &binds, bool fuzzy, SqlDialect dialect)
{
    return conditionOnColumn(key, searchKeyColumn(key), value, binds, fuzzy, dialect);
}

QString dateTimeCondition(int key, const QString &text, QVariantList &binds, bool isTime, SqlDialect dialect)
{
    const QString column = searchKeyColumn(key);
    const DateTimeSql sql
        = dialect == SqlDialect::PostgreSql ? postgresDateTimeSql(column, isTime) : mysqlDateTimeSql(column, isTime);

    // The bounds: equal for a single value, one of them empty for an open range.
    QString lower, upper;
    const int dash = text.indexOf(QLatin1Char('-'));
    if (dash < 0) {
        lower = upper = withoutFraction(text);
    } else {
        lower = withoutFraction(text.left(dash));
        upper = withoutFraction(text.mid(dash + 1));
    }
    const bool single = dash < 0;

    const QString textBounds = dialect == SqlDialect::PostgreSql && !isTime
        ? dateTextBounds(column, single, lower, upper, binds)
        : QString();
    QString condition = textBounds + sql.columnSide;
    if (single) {
        binds.append(lower);
        condition += QStringLiteral(" = ") + sql.valueSide;
    } else if (lower.isEmpty()) {
        binds.append(upper);
        condition += QStringLiteral(" <= ") + sql.valueSide;
    } else if (upper.isEmpty()) {
        binds.append(lower);
        condition += QStringLiteral(" >= ") + sql.valueSide;
    } else {
        binds.append(lower);
        condition += QStringLiteral(" BETWEEN ") + sql.valueSide;
        binds.append(upper);
        condition += QStringLiteral(" AND ") + sql.valueSide;
    }
    return textBounds.isEmpty() ? condition : QLatin1Char('(') + condition + QLatin1Char(')');
}

QString levelConditions(const SearchFilter &filter, int level, bool startWithWhere, const QString &alias, bool fuzzy,
                        QVariantList &binds, SqlDialect dialect)
{
    const QList<int> keys = searchKeysForLevel(filter, level);
    if (keys.isEmpty())
        return QString();

    QStringList conditions;
    for (int key : keys) {
        const bool qualify = !alias.isEmpty() && !isUnqualifiedKey(key) && !(key == EntityField::PatientName && fuzzy);
        const QString column = qualify ? alias + QLatin1Char('.') + searchKeyColumn(key) : searchKeyColumn(key);
        conditions.append(conditionOnColumn(key, column, filter.value(key), binds, fuzzy, dialect));
    }
    const QString start = startWithWhere ? QStringLiteral(" WHERE ") : QStringLiteral(" AND ");
    return start + conditions.join(QStringLiteral(" AND "));
}

QString whereClause(const SearchFilter &filter, QVariantList &binds, const QString &alias, SqlDialect dialect)
{
    return levelConditions(filter, SearchLevel::Study, true, alias, false, binds, dialect);
}

QString whereClauseForLevels(const SearchFilter &filter, QVariantList &binds, const QString &studyAlias,
                             const QString &seriesAlias, const QString &objectAlias, bool fuzzy, SqlDialect dialect)
{
    return joinLevels(filter, { SearchLevel::Study, SearchLevel::Series, SearchLevel::Object },
                      { studyAlias, seriesAlias, objectAlias }, fuzzy, binds, dialect, QStringLiteral(" "));
}

QString whereClauseForStudyCount(const SearchFilter &filter, QVariantList &binds, SqlDialect dialect)
{
    const QString conditions = levelConditions(filter, SearchLevel::Study, true, QString(), false, binds, dialect);
    if (!filter.contains(EntityField::ModalitiesInStudy))
        return conditions;
    return QStringLiteral("INNER JOIN DICOM_SERIES d_ser ON d_stud.ID = d_ser.STUDY_ID ") + conditions;
}

QString whereClauseForWorklist(const SearchFilter &filter, QVariantList &binds, SqlDialect dialect)
{
    return joinLevels(filter, { SearchLevel::Worklist, SearchLevel::Study }, {}, false, binds, dialect, QString());
}

QString whereClauseForUps(const SearchFilter &filter, QVariantList &binds, bool fuzzy, SqlDialect dialect)
{
    return joinLevels(filter, { SearchLevel::Ups, SearchLevel::Study }, {}, fuzzy, binds, dialect, QString());
}

QString uidListCondition(int level, int count)
{
    static const QHash<int, QString> columns = {
        { 1, QStringLiteral("d_stud.STUDY_UID") },
        { 2, QStringLiteral("d_ser.SERIES_UID") },
        { 3, QStringLiteral("d_obj.SOP_INSTANCE_UID") },
    };
    if (!columns.contains(level))
        return QString();
    if (count <= 0)
        return QStringLiteral(" WHERE 1 = 0");
    QStringList placeholders;
    for (int i = 0; i < count; ++i)
        placeholders.append(QStringLiteral("?"));
    return QStringLiteral(" WHERE %1 IN (%2)").arg(columns.value(level), placeholders.join(QLatin1Char(',')));
}

QString studiesSortColumn(const QString &sortKey)
{
    static const QHash<QString, QString> map = lowerCaseKeys({
        { "pid", "PID" },
        { "patientName", "PATIENT_NAME" },
        { "patientSex", "PATIENT_SEX" },
        { "patientDob", "PATIENT_DOB" },
        { "date", "STUDY_DATE" },
        { "modality", "MODALITIES" },
        { "accessionNumber", "STUDY_ACCESSION_NUMBER" },
    });
    return lookUp(map, sortKey);
}

QString worklistProcedureSortColumn(const QString &sortKey)
{
    static const QHash<QString, QString> map = lowerCaseKeys({
        { "patientId", "PID" },
        { "patientName", "PATIENT_NAME" },
        { "patientSex", "PATIENT_SEX" },
        { "patientDob", "PATIENT_DOB" },
        { "accessionNumber", "ACCESSION_NUMBER" },
        { "admissionId", "ADMISSION_ID" },
    });
    return lookUp(map, sortKey);
}

QString worklistStepSortColumn(const QString &sortKey)
{
    static const QHash<QString, QString> map = lowerCaseKeys({
        { "modality", "MODALITY" },
        { "stationAeTitle", "STATION_AE_TITLE" },
        { "startDate", "START_DATE" },
        { "stepDescription", "STEP_DESCRIPTION" },
        { "physicianName", "PHYSICIAN_NAME" },
        { "status", "STEP_STATUS" },
    });
    const QString column = worklistProcedureSortColumn(sortKey);
    return column.isEmpty() ? lookUp(map, sortKey) : column;
}

QString orderByClause(const QString &sortKey, bool ascending, int mapKind)
{
    if (sortKey.isEmpty())
        return QString();
    const QString column
        = mapKind == SortMap::WorklistSteps ? worklistStepSortColumn(sortKey) : studiesSortColumn(sortKey);
    if (column.isEmpty())
        return QString();
    const QString direction = ascending ? QStringLiteral("ASC") : QStringLiteral("DESC");
    // Studies without a date come after the dated ones, whichever way the
    // dates run (the dialects place NULL and '' at opposite ends).
    if (mapKind != SortMap::WorklistSteps && column == QLatin1String("STUDY_DATE"))
        return QStringLiteral("ORDER BY CASE WHEN COALESCE(TRIM(STUDY_DATE), '') = '' THEN 1 ELSE 0 END ASC, "
                              "STUDY_DATE %1")
            .arg(direction);
    return QStringLiteral("ORDER BY %1 %2").arg(column, direction);
}

QString pagingClause()
{
    return QStringLiteral(" LIMIT ? OFFSET ?");
}

void appendPagingValues(QVariantList &binds, const QVariant &limit, const QVariant &offset)
{
    binds.append(limit);
    binds.append(offset);
}

QString selectKeywordWithTotalCount(SqlDialect dialect)
{
    return dialect == SqlDialect::MySql ? QStringLiteral("SELECT SQL_CALC_FOUND_ROWS") : QStringLiteral("SELECT");
}

QString totalCountColumn(SqlDialect dialect)
{
    return dialect == SqlDialect::MySql ? QString() : QStringLiteral(", COUNT(*) OVER() AS TOTAL_COUNT");
}

DicomObject *createDicomObject(const SearchFilter &filter, Series *series)
{
    const auto integer = [&filter](int key) { return filter.value(key).toString().toInt(); };
    auto *object = new DicomObject(series);
    object->sopInstanceUid = filter.value(EntityField::SOPInstanceUID).toString();
    object->sopClassUid = filter.value(EntityField::SOPClassUID).toString();
    object->transferSyntaxUid = filter.value(EntityField::TransferSyntaxUID).toString();
    object->date = filter.value(EntityField::ContentDate).toString();
    object->time = filter.value(EntityField::ContentTime).toString();
    object->number = filter.value(EntityField::InstanceNumber, QStringLiteral("0")).toString();
    object->rows = integer(EntityField::Rows);
    object->columns = integer(EntityField::Columns);
    object->bitsAllocated = integer(EntityField::BitsAllocated);
    object->numberOfFrames = integer(EntityField::NumberOfFrames);
    return object;
}
