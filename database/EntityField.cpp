/*
 * Describes every search key by its number: the SQL text it is matched against, the search levels
 * it applies to and the kind of condition it makes. All of this sits in one constant table,
 * reached through keyInfo(), which answers a number outside the table with null. The functions
 * below let a caller pick the keys of a filter that belong to a level, then ask for the column and
 * kind of each.
 */
#include "database/EntityField.h"

namespace {

// One bit per level number, so that a key can belong to several levels; searchKeyBelongsToLevel
// makes the same shift to test them.
enum LevelBit : unsigned {
    StudyBit = 1u << SearchLevel::Study,
    SeriesBit = 1u << SearchLevel::Series,
    ObjectBit = 1u << SearchLevel::Object,
    WorklistBit = 1u << SearchLevel::Worklist,
    UpsBit = 1u << SearchLevel::Ups,
};

struct KeyInfo
{
    // SQL text, not always a bare column name: key 6 cuts STUDY_TIME to six characters and key 70
    // joins two columns, so it must not be quoted as an identifier.
    const char *column;
    // 0 puts a key on no level, as with key 41, which a selection by level therefore never
    // returns.
    unsigned levels;
    ConditionKind kind;
};

using K = ConditionKind;
// For the keys that the worklist and UPS levels share, such as 36 to 40.
constexpr unsigned Procedure = WorklistBit | UpsBit;

// Indexed by key number.
const KeyInfo keyTable[EntityField::Count] = {
    { "PID", StudyBit, K::Text }, // 0
    { "PATIENT_NAME", StudyBit, K::Text },
    { "PATIENT_SEX", StudyBit, K::Text },
    { "PATIENT_DOB", StudyBit, K::Date },
    { "STUDY_UID", StudyBit, K::UidList },
    { "STUDY_DATE", StudyBit, K::Date }, // 5
    { "SUBSTR(STUDY_TIME, 1, 6)", StudyBit, K::Time },
    { "STUDY_DESCRIPTION", StudyBit, K::Text },
    { "STUDY_ACCESSION_NUMBER", StudyBit, K::Text },
    { "", StudyBit, K::ModalityList },
    { "PHYSICIAN_NAME", StudyBit, K::Text }, // 10
    { "STUDY_ID", StudyBit, K::Text },
    { "INSTITUTION_NAME", StudyBit, K::Text },
    { "STUDY_ID", SeriesBit, K::Integer },
    { "SERIES_MODALITY", SeriesBit, K::Text },
    { "SERIES_UID", SeriesBit, K::UidList }, // 15
    { "SERIES_DESCRIPTION", SeriesBit, K::Text },
    { "SERIES_DATE", SeriesBit, K::Date },
    { "SERIES_TIME", SeriesBit, K::Time },
    { "SERIES_NUMBER", SeriesBit, K::IntegerText },
    { "PERFORMED_PROCEDURE_STEP_START_DATE", SeriesBit, K::Date }, // 20
    { "PERFORMED_PROCEDURE_STEP_START_TIME", SeriesBit, K::Time },
    { "SCHEDULED_PROCEDURE_STEP_ID", SeriesBit, K::Text },
    { "REQUESTED_PROCEDURE_ID", SeriesBit, K::Text },
    { "BODY_PART", SeriesBit, K::Text },
    { "SERIES_ID", ObjectBit, K::Integer }, // 25
    { "SOP_INSTANCE_UID", ObjectBit, K::UidList },
    { "SOP_CLASS_UID", ObjectBit, K::UidList },
    { "TRANSFER_SYNTAX_UID", ObjectBit, K::Text },
    { "OBJECT_DATE", ObjectBit, K::Date },
    { "OBJECT_TIME", ObjectBit, K::Time }, // 30
    { "OBJECT_NUMBER", ObjectBit, K::Text },
    { "DCM_ROWS", ObjectBit, K::Integer },
    { "DCM_COLUMNS", ObjectBit, K::Integer },
    { "BITS_ALLOCATED", ObjectBit, K::Integer },
    { "NUMBER_OF_FRAMES", ObjectBit, K::Integer }, // 35
    { "PATIENT_ID", Procedure, K::Text },
    { "PID", Procedure, K::Text },
    { "PATIENT_NAME", Procedure, K::Text },
    { "PATIENT_SEX", Procedure, K::Text },
    { "PATIENT_DOB", Procedure, K::Date }, // 40
    { "", 0, K::None },
    { "ACCESSION_NUMBER", Procedure, K::Text },
    { "ADMISSION_ID", Procedure, K::Text },
    { "PROC_DESCRIPTION", Procedure, K::Text },
    { "RPCS_CODE_VALUE", Procedure, K::Text }, // 45
    { "RPCS_CODING_SCHEME_VERSION", Procedure, K::Text },
    { "RPCS_CODING_SCHEME_DESIGNATOR", Procedure, K::Text },
    { "RPCS_CODE_MEANING", Procedure, K::Text },
    { "MODALITY", WorklistBit, K::ModalityPattern },
    { "STATION_AE_TITLE", WorklistBit, K::Text }, // 50
    { "START_DATE", WorklistBit, K::Date },
    { "START_TIME", WorklistBit, K::Time },
    { "STEP_DESCRIPTION", WorklistBit, K::Text },
    { "PHYSICIAN_NAME", WorklistBit, K::Text },
    { "STEP_STATUS", WorklistBit, K::Text }, // 55
    { "READINESS_STATE", UpsBit, K::Text },
    { "STEP_STATUS", UpsBit, K::Text },
    { "PRIORITY", UpsBit, K::Text },
    { "STEP_DESCRIPTION", UpsBit, K::Text },
    { "PERFORMER_NAME", UpsBit, K::Text }, // 60
    { "PERFORMER_ORGANIZATION", UpsBit, K::Text },
    { "INSTANCE_UID", UpsBit, K::Text },
    { "TRANSACTION_UID", UpsBit, K::Text },
    // The UPS dates and times are matched as texts.
    { "START_DATE", UpsBit, K::Text },
    { "START_TIME", UpsBit, K::Text }, // 65
    { "UPDATE_DATE", UpsBit, K::Text },
    { "UPDATE_TIME", UpsBit, K::Text },
    { "FINISH_DATE", UpsBit, K::Text },
    { "FINISH_TIME", UpsBit, K::Text },
    // Start date and time as one text; a step without a time starts at midnight.
    { "CONCAT(START_DATE, COALESCE(NULLIF(START_TIME, ''), '000000'))", UpsBit, K::DateTimeRange }, // 70
    // The step's link to its procedure is the procedure's id, without naming
    // the procedure table (statements give it an alias or none).
    { "REQUESTED_PROC_ID", WorklistBit, K::IntegerText },
};

const KeyInfo *keyInfo(int key)
{
    if (key < 0 || key >= EntityField::Count)
        return nullptr;
    // The row's position is the key number, so a row inserted in the middle would shift every
    // later key to a wrong description.
    return &keyTable[key];
}

} // namespace

SearchFilter &mergeSearchFilter(SearchFilter &target, const SearchFilter &source)
{
    for (auto it = source.cbegin(); it != source.cend(); ++it)
        target.insert(it.key(), it.value());
    // The target is changed in place and returned so that calls can be chained.
    return target;
}

bool searchKeyBelongsToLevel(int key, int level)
{
    const KeyInfo *info = keyInfo(key);
    // The level is checked before the shift below, which is undefined for a negative or too large
    // count.
    if (!info || level < SearchLevel::Study || level > SearchLevel::Ups)
        return false;
    // Key 36 carries the worklist and UPS bits, so it is true for those two levels and false for
    // Study; key 50 is true for Worklist only.
    return (info->levels & (1u << level)) != 0;
}

QList<int> searchKeysForLevel(const SearchFilter &filter, int level)
{
    QList<int> keys;
    for (auto it = filter.cbegin(); it != filter.cend(); ++it) {
        if (searchKeyBelongsToLevel(it.key(), level))
            keys.append(it.key());
    }
    return keys;
}

bool hasSearchKeysForLevel(const SearchFilter &filter, int level)
{
    for (auto it = filter.cbegin(); it != filter.cend(); ++it) {
        // Stops at the first match without building a list; an empty filter gives false.
        if (searchKeyBelongsToLevel(it.key(), level))
            return true;
    }
    return false;
}

QString searchKeyColumn(int key)
{
    const KeyInfo *info = keyInfo(key);
    // The text does not name its table: STUDY_ID stands for key 11 on the study level and for key
    // 13 on the series level, so it is used together with the level.
    return info ? QString::fromLatin1(info->column) : QString();
}

ConditionKind searchKeyKind(int key)
{
    const KeyInfo *info = keyInfo(key);
    // The kind belongs to the key, not to the column name: START_DATE is a Date for key 51 and a
    // Text for key 64.
    return info ? info->kind : ConditionKind::None;
}
