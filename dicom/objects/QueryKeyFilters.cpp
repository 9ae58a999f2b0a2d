/*
 * Translates the query parameters of a search into the keys of the index's search filter. Tables
 * of rows, one for each kind of search, pair a DICOM attribute with a filter key and a way to
 * convert the value; the filter builders look up each parameter's name in them and leave out names
 * without a row. Names match as a tag number or as a dictionary keyword. Apart from this, the
 * level of a query/retrieve request is read from its data set.
 */
#include "dicom/objects/QueryKeyFilters.h"

#include "core/Logger.h"

#include <QDate>
#include <QStringList>
#include <QTime>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dctag.h>

namespace {

using namespace EntityField;

// How a parameter's value goes into the filter.
enum class ValueKind {
    Text, // unchanged
    ModalityList, // "|" separates the values; the filter wants backslashes
    DateTime, // a date into key, a time into secondKey
};

// One line of a table: a parameter naming tag puts its value under key, converted as kind says.
struct QueryRow
{
    DcmTagKey tag;
    int key;
    ValueKind kind = ValueKind::Text;
    // Used by DateTime rows alone, which must set it; -1 elsewhere.
    int secondKey = -1;
};

// Built on the first call and shared from then on, so pointers that matchingRow() returns into it
// stay good. isSearchQueryKey() reads the same tables as the filter builders, so a new row is
// accepted and translated at once.
const QList<QueryRow> &studyRows()
{
    static const QList<QueryRow> rows {
        { DCM_StudyDate, StudyDate },
        { DCM_StudyTime, StudyTime },
        { DCM_AccessionNumber, AccessionNumber },
        { DCM_ModalitiesInStudy, ModalitiesInStudy, ValueKind::ModalityList },
        { DCM_ReferringPhysicianName, ReferringPhysicianName },
        { DCM_InstitutionName, InstitutionName },
        { DCM_PatientName, PatientName },
        { DCM_PatientID, PatientID },
        { DCM_StudyInstanceUID, StudyInstanceUID },
        { DCM_StudyID, StudyID },
        { DCM_StudyDescription, StudyDescription },
        { DCM_PatientSex, PatientSex },
        { DCM_PatientBirthDate, PatientBirthDate },
    };
    return rows;
}

const QList<QueryRow> &seriesRows()
{
    static const QList<QueryRow> rows {
        { DCM_Modality, Modality },
        { DCM_SeriesInstanceUID, SeriesInstanceUID },
        { DCM_SeriesNumber, SeriesNumber },
        { DCM_SeriesDescription, SeriesDescription },
        { DCM_PerformedProcedureStepStartDate, PerformedProcedureStepStartDate },
        { DCM_PerformedProcedureStepStartTime, PerformedProcedureStepStartTime },
    };
    return rows;
}

const QList<QueryRow> &instanceRows()
{
    static const QList<QueryRow> rows {
        { DCM_SOPClassUID, SOPClassUID },
        { DCM_SOPInstanceUID, SOPInstanceUID },
        { DCM_InstanceNumber, InstanceNumber },
    };
    return rows;
}

// Different attributes may share keys: the scheduled end, the cancellation and the performed end
// all lead to UpsFinishDate and UpsFinishTime, so the filter does not tell which of them was asked
// for. The patient attributes and the accession number use other keys here than in the study
// table.
const QList<QueryRow> &upsRows()
{
    static const QList<QueryRow> rows {
        { DCM_AccessionNumber, WorklistAccessionNumber },
        { DCM_AdmissionID, AdmissionID },
        { DCM_PatientBirthDate, WorklistPatientBirthDate },
        { DCM_PatientName, WorklistPatientName },
        { DCM_PatientSex, WorklistPatientSex },
        { DCM_PatientID, WorklistPid }, // the workitem's Patient ID text, as its data set gives it
        { DCM_ProcedureStepState, ProcedureStepState },
        { DCM_ScheduledProcedureStepPriority, ProcedureStepPriority },
        { DCM_InputReadinessState, InputReadinessState },
        { DCM_ProcedureStepLabel, ProcedureStepLabel },
        { DCM_HumanPerformerName, HumanPerformerName },
        { DCM_HumanPerformerOrganization, HumanPerformerOrganization },
        { DCM_ScheduledProcedureStepStartDateTime, UpsStartDateTime },
        { DCM_ScheduledProcedureStepStartDate, UpsStartDate },
        { DCM_ScheduledProcedureStepStartTime, UpsStartTime },
        { DCM_ScheduledProcedureStepEndDate, UpsFinishDate },
        { DCM_ScheduledProcedureStepEndTime, UpsFinishTime },
        { DCM_ScheduledProcedureStepModificationDateTime, UpsModificationDate, ValueKind::DateTime,
          UpsModificationTime },
        { DCM_ProcedureStepCancellationDateTime, UpsFinishDate, ValueKind::DateTime, UpsFinishTime },
        { DCM_PerformedProcedureStepEndDateTime, UpsFinishDate, ValueKind::DateTime, UpsFinishTime },
    };
    return rows;
}

void putValue(const QueryRow &row, const QString &value, SearchFilter *filter)
{
    switch (row.kind) {
    case ValueKind::Text:
        // Dates and times of Text rows go in unparsed, so a range stays as the client wrote it.
        filter->insert(row.key, value);
        break;
    case ValueKind::ModalityList:
        // Works on a copy, since replace() changes the string in place: CT|MR goes in as CT\MR.
        filter->insert(row.key, QString(value).replace(QLatin1Char('|'), QLatin1Char('\\')));
        break;
    case ValueKind::DateTime:
        // A part that does not parse is kept as an invalid date or time.
        filter->insert(row.key, QDate::fromString(value.left(8), QStringLiteral("yyyyMMdd")));
        // 20240131093000 splits into 2024-01-31 and 09:30:00. Whatever follows the 14th character
        // is ignored, and a value with a date alone gives an invalid time.
        filter->insert(row.secondKey, QTime::fromString(value.mid(8, 6), QStringLiteral("HHmmss")));
        break;
    }
}

// The first row whose attribute the name denotes; null when none does.
const QueryRow *matchingRow(const QList<QueryRow> &rows, const QString &name)
{
    // Linear search in table order; if two rows matched one name, the earlier would win.
    for (const QueryRow &row : rows) {
        if (queryKeyMatchesTag(row.tag, name))
            return &row;
    }
    return nullptr;
}

// Unmatched names are dropped without a message; a caller that wants to refuse them can ask
// isSearchQueryKey() first.
SearchFilter filterFromRows(const QueryItems &items, const QList<QueryRow> &rows)
{
    SearchFilter filter;
    for (const auto &item : items) {
        if (const QueryRow *row = matchingRow(rows, item.first))
            putValue(*row, item.second, &filter);
    }
    return filter;
}

// "RequestAttributesSequence.ScheduledProcedureStepID" and the like: key 22
// or 23, or -1 when the name is no such path.
int requestAttributeKey(const QString &name)
{
    const QStringList parts = name.split(QLatin1Char('.'));
    // Exactly two parts are accepted: the bare attribute without its sequence, or a deeper path,
    // is no match. Either part may be a tag number or a keyword.
    if (parts.size() != 2 || !queryKeyMatchesTag(DCM_RequestAttributesSequence, parts.at(0)))
        return -1;
    if (queryKeyMatchesTag(DCM_ScheduledProcedureStepID, parts.at(1)))
        return ScheduledProcedureStepID;
    if (queryKeyMatchesTag(DCM_RequestedProcedureID, parts.at(1)))
        return RequestedProcedureID;
    return -1;
}

} // namespace

bool queryKeyMatchesTag(const DcmTagKey &tag, const QString &name)
{
    // Four hexadecimal digits each for group and element, padded with zeros: Patient ID
    // (0010,0020) becomes 00100020, without comma or brackets.
    const QString tagForm = QStringLiteral("%1%2")
                                .arg(tag.getGroup(), 4, 16, QLatin1Char('0'))
                                .arg(tag.getElement(), 4, 16, QLatin1Char('0'))
                                .toUpper();
    if (name.compare(tagForm, Qt::CaseInsensitive) == 0)
        return true;
    DcmTag dictionaryTag(tag);
    const char *keyword = dictionaryTag.getTagName();
    // For a tag missing from the data dictionary DCMTK returns a fixed error text instead of a
    // keyword. Without this test a parameter spelled like that text would match. When the
    // dictionary is not loaded, only the tag number form matches.
    if (!keyword || !*keyword || qstrcmp(keyword, DcmTag_ERROR_TagName) == 0)
        return false;
    return name.compare(QLatin1String(keyword), Qt::CaseInsensitive) == 0;
}

SearchFilter studyFilterFromQuery(const QueryItems &items)
{
    return filterFromRows(items, studyRows());
}

// Not built by filterFromRows() because two keys sit inside the Request Attributes Sequence and
// are named by a path, which the plain rows cannot express. The rows are tried first; the value of
// a path goes in unchanged.
SearchFilter seriesFilterFromQuery(const QueryItems &items)
{
    SearchFilter filter;
    for (const auto &item : items) {
        if (const QueryRow *row = matchingRow(seriesRows(), item.first)) {
            putValue(*row, item.second, &filter);
            continue;
        }
        const int key = requestAttributeKey(item.first);
        // -1 marks a name that is no such path; it must not become a filter key.
        if (key >= 0)
            filter.insert(key, item.second);
    }
    return filter;
}

SearchFilter instanceFilterFromQuery(const QueryItems &items)
{
    return filterFromRows(items, instanceRows());
}

// levels is a set of bits, so one call can test several levels together; a name known at one of
// the requested levels is enough. With no bit set the answer is false.
bool isSearchQueryKey(const QString &name, int levels)
{
    return ((levels & SearchKeyLevels::Study) && matchingRow(studyRows(), name))
        || ((levels & SearchKeyLevels::Series) && (matchingRow(seriesRows(), name) || requestAttributeKey(name) >= 0))
        || ((levels & SearchKeyLevels::Instance) && matchingRow(instanceRows(), name));
}

SearchFilter upsFilterFromQuery(const QueryItems &items)
{
    SearchFilter filter;
    for (const auto &item : items) {
        // Only the last part of a dotted path counts, and the sequences before it are not checked:
        // ReferencedRequestSequence.AccessionNumber is looked up as AccessionNumber. A name
        // without a dot splits into one part, itself, so last() has an element even for an empty
        // name.
        const QString innermost = item.first.split(QLatin1Char('.')).last();
        if (const QueryRow *row = matchingRow(upsRows(), innermost))
            putValue(*row, item.second, &filter);
    }
    return filter;
}

// A missing or empty level gives Unknown without a log line, while one that is present but
// unreadable is logged as an error. Callers cannot tell these cases from an unrecognised level by
// the result.
int readQueryRetrieveLevel(DcmItem &dataset)
{
    DcmElement *element = nullptr;
    // OFFalse keeps the search at the top of the data set, so a level nested in a sequence item is
    // not taken for the request's own.
    if (dataset.findAndGetElement(DCM_QueryRetrieveLevel, element, OFFalse).bad() || !element
        || element->getLength() == 0)
        return QueryRetrieveLevel::Unknown;

    OFString value;
    // Normalised: the padding space of an odd-length "STUDY" is not part of the value.
    if (element->getOFStringArray(value, OFTrue).bad()) {
        LogRecord(LogLevel::Error, LogCategory::DicomCore) << " Can't acquire QueryRetrieveLevel from request dataset";
        return QueryRetrieveLevel::Unknown;
    }
    const QString level = QString::fromLatin1(value.c_str());
    LogRecord(LogLevel::Trace, LogCategory::DicomCore) << " QueryRetrieveLevel is " << level;
    // Compared exactly, case included: a lower-case study falls through to Unknown.
    if (level == QLatin1String("PATIENT"))
        return QueryRetrieveLevel::Patient;
    if (level == QLatin1String("STUDY"))
        return QueryRetrieveLevel::Study;
    if (level == QLatin1String("SERIES"))
        return QueryRetrieveLevel::Series;
    if (level == QLatin1String("IMAGE"))
        return QueryRetrieveLevel::Image;
    return QueryRetrieveLevel::Unknown;
}
