/*
 * Feeds query parameters, as name and value pairs, to the functions that build search filters for
 * studies, series, instances and UPS, and compares the result with an expected filter. Names may
 * be eight-digit tags, keywords or dotted paths. Two table-driven suites cover the building
 * blocks: matching one name against a tag, and reading the query/retrieve level from a dataset.
 * The tests share no state, so they can run in any order.
 */
#include "dicom/objects/QueryKeyFilters.h"
#include "core/Logger.h"
#include "tests/database/DatabaseTestSupport.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

using namespace EntityField;

namespace {

struct TagNameCase
{
    // Decoded as Latin-1 before the call; an empty string is a valid case and must match nothing.
    const char *name;
    bool matches;
};

// Adds no state; it only gives the parameterized test its case type and suite name.
class PatientNameKeyTest : public testing::TestWithParam<TagNameCase>
{
};

} // namespace

TEST_P(PatientNameKeyTest, MatchesTheWholeTagFormOrKeywordIgnoringCase)
{
    // The tag is the same in each case, so "00100020" and "PatientID", which name another
    // attribute, must come out false.
    EXPECT_EQ(queryKeyMatchesTag(DCM_PatientName, QString::fromLatin1(GetParam().name)), GetParam().matches);
}

// The false cases sit close to a match: seven or nine digits instead of eight, a trailing space, a
// leading letter, a bare prefix. A comparison by prefix or substring would accept some of them.
// "00100010.x" shows that a path is not matched by its first part.
INSTANTIATE_TEST_SUITE_P(Names, PatientNameKeyTest,
                         testing::Values(TagNameCase { "00100010", true }, TagNameCase { "00100010.x", false },
                                         TagNameCase { "PatientName", true }, TagNameCase { "patientname", true },
                                         TagNameCase { "PATIENTNAMEEXTRA", false }, TagNameCase { "0010001", false },
                                         TagNameCase { "001000100", false }, TagNameCase { "PatientName ", false },
                                         TagNameCase { "00100020", false }, TagNameCase { "Patient", false },
                                         TagNameCase { "PatientID", false }, TagNameCase { "", false },
                                         TagNameCase { "xPatientName", false }));

TEST(QueryKeyFilters, StudyParametersByTagFormKeywordOrLowerCaseKeepTheirValues)
{
    // Thirteen parameters go in and eleven conditions come out: "includefield" is not an
    // attribute, and "Modality" is no study key although "ModalitiesInStudy" is.
    const SearchFilter filter = studyFilterFromQuery({
        { "00100010", "DOE*" },
        { "StudyDate", "20240101-20240131" },
        { "studytime", "1000-" },
        { "AccessionNumber", "A?1" },
        { "ModalitiesInStudy", "CT|MR" },
        { "00080090", "HOUSE^G" },
        { "InstitutionName", "Gen*" },
        { "PatientID", "P1" },
        { "0020000D", "1.2.3\\1.2.4" },
        { "StudyID", "S1" },
        { "StudyDescription", "Chest*" },
        { "includefield", "all" },
        { "Modality", "CT" },
    });
    // Only the modalities value is rewritten, from "CT|MR" to the backslash form. Wildcards, date
    // ranges and the UID list that already uses a backslash must pass through unchanged.
    const SearchFilter expected {
        { PatientName, "DOE*" },
        { StudyDate, "20240101-20240131" },
        { StudyTime, "1000-" },
        { AccessionNumber, "A?1" },
        { ModalitiesInStudy, "CT\\MR" },
        { ReferringPhysicianName, "HOUSE^G" },
        { InstitutionName, "Gen*" },
        { PatientID, "P1" },
        { StudyInstanceUID, "1.2.3\\1.2.4" },
        { StudyID, "S1" },
        { StudyDescription, "Chest*" },
    };
    // Comparing whole filters makes an unexpected extra condition fail as surely as a missing one.
    EXPECT_EQ(filter, expected);
}

TEST(QueryKeyFilters, LaterParameterForTheSameKeyWins)
{
    // Keyword and tag form lead to the same key, so the second value replaces the first instead of
    // adding an entry. The result depends on the parameters being processed in the order given.
    const SearchFilter filter = studyFilterFromQuery({ { "PatientName", "FIRST" }, { "00100010", "SECOND" } });
    EXPECT_EQ(filter.value(PatientName).toString(), QStringLiteral("SECOND"));
    EXPECT_EQ(filter.size(), 1);
}

// Keywords that begin with the keyword of a matching key name other
// attributes: they are no condition on the shorter one's key, and the search
// says it ignored them.
TEST(QueryKeyFilters, KeysAreNamedWhole)
{
    // The level chooses both the argument of isSearchQueryKey and the filter builder called below,
    // so a new row needs the level whose builder it means to exercise.
    const struct
    {
        const char *name;
        int levels; // SearchKeyLevels of the resource
        bool searchKey;
    } cases[] = {
        { "PatientSex", SearchKeyLevels::Study, true },
        { "PatientSexNeutered", SearchKeyLevels::Study, false },
        { "PatientBirthDate", SearchKeyLevels::Study, true },
        { "PatientBirthDateInAlternativeCalendar", SearchKeyLevels::Study, false },
        { "StudyDateWithMoreLetters", SearchKeyLevels::Study, false },
        { "PatientIDs", SearchKeyLevels::Study, false },
        { "00100040", SearchKeyLevels::Study, true },
        { "001000400", SearchKeyLevels::Study, false },
        { "00100040.00100010", SearchKeyLevels::Study, false },
        { "ModalityLUTSequence", SearchKeyLevels::Series, false },
        { "SeriesNumberX", SearchKeyLevels::Series, false },
        { "RequestAttributesSequence.ScheduledProcedureStepID", SearchKeyLevels::Series, true },
        { "RequestAttributesSequenceX.ScheduledProcedureStepID", SearchKeyLevels::Series, false },
        { "RequestAttributesSequence.ScheduledProcedureStepIDs", SearchKeyLevels::Series, false },
        { "InstanceNumber", SearchKeyLevels::Instance, true },
        { "SOPClassUIDInFile", SearchKeyLevels::Instance, false },
    };
    // Each name is checked twice, because the yes-or-no answer and the filter must agree: a search
    // key gives exactly one condition, another name gives none. If they drifted apart, a parameter
    // could be dropped while being reported as used.
    for (const auto &c : cases) {
        const QString name = QString::fromLatin1(c.name);
        EXPECT_EQ(isSearchQueryKey(name, c.levels), c.searchKey) << c.name;
        const QueryItems items { { name, "X" } };
        const SearchFilter filter = c.levels == SearchKeyLevels::Study ? studyFilterFromQuery(items)
            : c.levels == SearchKeyLevels::Series                      ? seriesFilterFromQuery(items)
                                                                       : instanceFilterFromQuery(items);
        EXPECT_EQ(filter.size(), c.searchKey ? 1 : 0) << c.name;
    }
    // UPS filters are checked outside the table, which has no row for them. The second name shows
    // that the last part of a path must be whole too.
    const SearchFilter ups = upsFilterFromQuery({ { "PatientSexNeutered", "ALTERED" },
                                                  { "00404034.HumanPerformerNameX", "SMITH" },
                                                  { "ScheduledProcedureStepStartDateTimeX", "20240101" } });
    EXPECT_TRUE(ups.isEmpty());
}

TEST(QueryKeyFilters, SeriesParametersWithRequestAttributePaths)
{
    // A request attribute is reached by a path of exactly two parts, the sequence and then the
    // attribute, each as tag or keyword: "00400275.00400009" gives the scheduled procedure step ID
    // "SPS7". The sequence alone, a third part or an unrelated inner attribute gives no condition.
    const SearchFilter filter = seriesFilterFromQuery({
        { "Modality", "CT" },
        { "0020000E", "1.2.3.4" },
        { "SeriesNumber", "3" },
        { "00400244", "20240101" },
        { "PerformedProcedureStepStartTime", "1010" },
        { "00400275.00400009", "SPS7" },
        { "RequestAttributesSequence.RequestedProcedureID", "RP9" },
        { "00400275", "alone: ignored" },
        { "00400275.00400009.00400009", "three parts: ignored" },
        { "00400275.00100010", "not a request attribute: ignored" },
        { "PatientName", "not a series key" },
    });
    const SearchFilter expected {
        { Modality, "CT" },
        { SeriesInstanceUID, "1.2.3.4" },
        { SeriesNumber, "3" },
        { PerformedProcedureStepStartDate, "20240101" },
        { PerformedProcedureStepStartTime, "1010" },
        { ScheduledProcedureStepID, "SPS7" },
        { RequestedProcedureID, "RP9" },
    };
    EXPECT_EQ(filter, expected);
}

TEST(QueryKeyFilters, InstanceParameters)
{
    // "Rows" is a real image attribute but not a search key, so three conditions remain of the
    // four parameters.
    const SearchFilter filter = instanceFilterFromQuery({ { "SOPClassUID", "1.2.840.10008.5.1.4.1.1.2" },
                                                          { "00080018", "1.2.3" },
                                                          { "InstanceNumber", "5" },
                                                          { "Rows", "512" } });
    const SearchFilter expected {
        { SOPClassUID, "1.2.840.10008.5.1.4.1.1.2" },
        { SOPInstanceUID, "1.2.3" },
        { InstanceNumber, "5" },
    };
    EXPECT_EQ(filter, expected);
}

TEST(QueryKeyFilters, UpsParametersMatchOnTheInnermostAttribute)
{
    // For a dotted name the last part selects the key, so "00404034.00404037" becomes the
    // performer's name. Patient and accession parameters go to the worklist keys, not to the ones
    // the study filter uses.
    const SearchFilter filter = upsFilterFromQuery({
        { "00404034.00404037", "SMITH^J" },
        { "ScheduledHumanPerformersSequence.HumanPerformerOrganization", "Radiology" },
        { "ProcedureStepState", "SCHEDULED" },
        { "00741200", "HIGH" },
        { "00404041", "READY" },
        { "ProcedureStepLabel", "Label*" },
        { "PatientID", "P1" },
        { "PatientName", "DOE" },
        { "00100030", "19700101" },
        { "PatientSex", "F" },
        { "AccessionNumber", "ACC" },
        { "AdmissionID", "ADM" },
        { "00400002", "20240101" },
        { "00400003", "1000" },
        { "00400004", "20240102" },
        { "00400005", "1100" },
    });
    const SearchFilter expected {
        { HumanPerformerName, "SMITH^J" },
        { HumanPerformerOrganization, "Radiology" },
        { ProcedureStepState, "SCHEDULED" },
        { ProcedureStepPriority, "HIGH" },
        { InputReadinessState, "READY" },
        { ProcedureStepLabel, "Label*" },
        { WorklistPid, "P1" }, // the Patient ID text, not the integer patient number
        { WorklistPatientName, "DOE" },
        { WorklistPatientBirthDate, "19700101" },
        { WorklistPatientSex, "F" },
        { WorklistAccessionNumber, "ACC" },
        { AdmissionID, "ADM" },
        { UpsStartDate, "20240101" },
        { UpsStartTime, "1000" },
        { UpsFinishDate, "20240102" },
        { UpsFinishTime, "1100" },
    };
    EXPECT_EQ(filter, expected);
}

TEST(QueryKeyFilters, UpsDateTimesFillADateAndATime)
{
    // Three date-times, two treatments: the start stays one text, while the modification and end
    // values are split into a date and a time.
    const SearchFilter filter = upsFilterFromQuery({
        { "ScheduledProcedureStepStartDateTime", "20240315-20240316101530" },
        { "00404010", "20240316" },
        { "PerformedProcedureStepEndDateTime", "2024031x" },
    });
    // The start is matched as a date-time or range: its text as given.
    EXPECT_EQ(filter.value(UpsStartDateTime).toString(), QStringLiteral("20240315-20240316101530"));
    // The start must not also appear as a separate date, which would add a second condition beside
    // the range.
    EXPECT_FALSE(filter.contains(UpsStartDate));
    EXPECT_EQ(filter.value(UpsModificationDate).toDate(), QDate(2024, 3, 16));
    // A part that does not parse is still stored, invalid.
    ASSERT_TRUE(filter.contains(UpsModificationTime));
    // "20240316" has eight digits for the date and nothing left for a time. The key's presence is
    // asserted first, since an invalid time alone would not tell a stored value from an absent
    // key.
    EXPECT_FALSE(filter.value(UpsModificationTime).toTime().isValid());
    ASSERT_TRUE(filter.contains(UpsFinishDate));
    EXPECT_FALSE(filter.value(UpsFinishDate).toDate().isValid());
}

namespace {

struct LevelCase
{
    const char *value; // null: attribute absent
    int level;
};

class QueryRetrieveLevelTest : public testing::TestWithParam<LevelCase>
{
};

} // namespace

TEST_P(QueryRetrieveLevelTest, ExactValuesOnly)
{
    // Must exist before the call under test to catch its message, and at Trace so that low-level
    // messages are kept.
    DatabaseTest::LogCapture log(LogLevel::Trace);
    DcmDataset dataset;
    // An empty string still inserts the element, without a value; only null leaves it out. Both
    // must read as Unknown.
    if (GetParam().value) {
        ASSERT_TRUE(dataset.putAndInsertString(DCM_QueryRetrieveLevel, GetParam().value).good());
    }
    EXPECT_EQ(readQueryRetrieveLevel(dataset), GetParam().level);
    // A message is required for a non-empty value, recognized or not. For an empty or absent one
    // the log is not checked.
    if (GetParam().value && *GetParam().value) {
        EXPECT_TRUE(log.text().contains(QStringLiteral("QueryRetrieveLevel is ")));
    }
}

// "STUDY " is accepted because DICOM pads text of odd length with a space, and "STUDY" has five
// letters. Case is not forgiven: "study" is Unknown.
INSTANTIATE_TEST_SUITE_P(Values, QueryRetrieveLevelTest,
                         testing::Values(LevelCase { "PATIENT", QueryRetrieveLevel::Patient },
                                         LevelCase { "STUDY", QueryRetrieveLevel::Study },
                                         LevelCase { "STUDY ", QueryRetrieveLevel::Study },
                                         LevelCase { "SERIES", QueryRetrieveLevel::Series },
                                         LevelCase { "IMAGE", QueryRetrieveLevel::Image },
                                         LevelCase { "study", QueryRetrieveLevel::Unknown },
                                         LevelCase { "INSTANCE", QueryRetrieveLevel::Unknown },
                                         LevelCase { "", QueryRetrieveLevel::Unknown },
                                         LevelCase { nullptr, QueryRetrieveLevel::Unknown }));
