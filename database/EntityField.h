#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

// Keys of the index field maps. The DICOM readers fill maps under these keys,
// the database layer turns each key into a column and a search condition.
// Only the numbers travel between components; the names are labels.
namespace EntityField {
enum Key : int {
    // Study level
    PatientID = 0,
    PatientName = 1,
    PatientSex = 2,
    PatientBirthDate = 3,
    StudyInstanceUID = 4,
    StudyDate = 5,
    StudyTime = 6,
    StudyDescription = 7,
    AccessionNumber = 8,
    ModalitiesInStudy = 9,
    ReferringPhysicianName = 10,
    StudyID = 11,
    InstitutionName = 12,
    // Series level
    StudyRowId = 13,
    Modality = 14,
    SeriesInstanceUID = 15,
    SeriesDescription = 16,
    SeriesDate = 17,
    SeriesTime = 18,
    SeriesNumber = 19,
    PerformedProcedureStepStartDate = 20,
    PerformedProcedureStepStartTime = 21,
    ScheduledProcedureStepID = 22,
    RequestedProcedureID = 23,
    BodyPartExamined = 24,
    // Object level
    SeriesRowId = 25,
    SOPInstanceUID = 26,
    SOPClassUID = 27,
    TransferSyntaxUID = 28,
    ContentDate = 29,
    ContentTime = 30,
    InstanceNumber = 31,
    Rows = 32,
    Columns = 33,
    BitsAllocated = 34,
    NumberOfFrames = 35,
    // Worklist and UPS (requested procedure)
    WorklistPatientID = 36,
    WorklistPid = 37,
    WorklistPatientName = 38,
    WorklistPatientSex = 39,
    WorklistPatientBirthDate = 40,
    PatientWeight = 41, // no column, no level
    WorklistAccessionNumber = 42,
    AdmissionID = 43,
    RequestedProcedureDescription = 44,
    ProcedureCodeValue = 45,
    ProcedureCodingSchemeVersion = 46,
    ProcedureCodingSchemeDesignator = 47,
    ProcedureCodeMeaning = 48,
    // Worklist scheduled step
    StepModality = 49,
    ScheduledStationAETitle = 50,
    StepStartDate = 51,
    StepStartTime = 52,
    StepDescription = 53,
    ScheduledPerformingPhysicianName = 54,
    StepStatus = 55,
    // Unified procedure step
    InputReadinessState = 56,
    ProcedureStepState = 57,
    ProcedureStepPriority = 58,
    ProcedureStepLabel = 59,
    HumanPerformerName = 60,
    HumanPerformerOrganization = 61,
    UpsInstanceUID = 62,
    TransactionUID = 63,
    UpsStartDate = 64,
    UpsStartTime = 65,
    UpsModificationDate = 66,
    UpsModificationTime = 67,
    UpsFinishDate = 68,
    UpsFinishTime = 69,
    UpsStartDateTime = 70, // Scheduled Procedure Step Start DateTime, a DICOM date-time or range
    // Worklist requested procedure
    WorklistRequestedProcedureID = 71, // the procedure's row id, which the worklist answers carry
};

constexpr int Count = 72;
} // namespace EntityField

// Search levels, numbered as the stores pass them.
namespace SearchLevel {
enum Level : int { Study = 0, Series = 1, Object = 2, Worklist = 3, Ups = 4 };
}

// How a key's value becomes an SQL condition.
enum class ConditionKind {
    None, // no column: never a condition
    Text, // LIKE / ILIKE with DICOM wildcards (key 0 without wildcards: whole, by "=" or an IN list of case variants); key 1 may match by
          // sound
    Date, // single date or DICOM date range
    Time, // single time or DICOM time range
    Integer, // equality with an integer value
    IntegerText, // integer column matched like text: a plain number by equality,
                 // a pattern against the column's decimal text
    ModalityList, // key 9: IN list over the series' modalities
    ModalityPattern, // key 49: alternatives separated by "|" (a text), or the items of a
                     // list; "*" and "?" are wildcards, every other character literal
    UidList, // one UID matched exactly (as a pattern when it holds wildcards), or a "\\"-separated list matched as an
             // IN list
    DateTimeRange, // a DICOM date-time or range over a "yyyyMMddHHmmss" text
};

// A set of search conditions (or a field map filled from a data set):
// key -> value, iterated in ascending key order; insert() replaces.
using SearchFilter = QMap<int, QVariant>;

// Copies every key of source into target (added or replaced); returns target.
SearchFilter &mergeSearchFilter(SearchFilter &target, const SearchFilter &source);

// The filter's keys that belong to the level, ascending; empty for an unknown level.
QList<int> searchKeysForLevel(const SearchFilter &filter, int level);
// True when the filter holds at least one key of the level.
bool hasSearchKeysForLevel(const SearchFilter &filter, int level);

// True when the key is part of the level's conditions.
bool searchKeyBelongsToLevel(int key, int level);
// Bare column of a key (no table alias); empty for keys 9, 41 and unknown keys.
QString searchKeyColumn(int key);
// Condition kind of a key; None for 41 and unknown keys.
ConditionKind searchKeyKind(int key);
