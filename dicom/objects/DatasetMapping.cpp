/*
 * Turns DICOM attributes into maps from entity keys to values, and such maps into Study and Series
 * objects. Tables pair tags with keys; the read functions look each tag up in the dataset or in a
 * sequence item, convert the element to a QVariant by its toolkit class and insert it under the
 * key. The dataset's character set is read once per reader and handed down, also for nested items.
 * Where several places feed one key, the one read last wins, so the order of the calls in a reader
 * is part of its result.
 */
#include "dicom/objects/DatasetMapping.h"

#include "core/Logger.h"
#include "dicom/objects/CharacterSetConversion.h"

#include <QDate>
#include <QTime>

#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcvrat.h>
#include <dcmtk/dcmdata/dcvrfd.h>
#include <dcmtk/dcmdata/dcvrfl.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrsl.h>
#include <dcmtk/dcmdata/dcvrss.h>
#include <dcmtk/dcmdata/dcvrul.h>
#include <dcmtk/dcmdata/dcvrus.h>

namespace {

using namespace EntityField;

// In a person name '=' separates the component groups and '^' the components within a group.
const QString PersonNameDelimiters = QStringLiteral("=^");
// Requested Procedure ID has the value representation SH, which holds at most 16 characters;
// seriesFromEntityFields cuts to this.
constexpr int MaxRequestedProcedureIdLength = 16;

// One attribute that fills one key.
struct FieldRow
{
    // Looked up at the top level of the item given to readRows; the request attribute rows are
    // searched at any depth instead.
    DcmTagKey tag;
    int key;
};

// One date-time attribute that fills a date key and a time key.
struct DateTimeRow
{
    DcmTagKey tag;
    // Also serves as the temporary key under which readDateTimeRows holds the unsplit text.
    int dateKey;
    int timeKey;
};

// ModalitiesInStudy goes into the map but is not copied by studyFromEntityFields.
const FieldRow studyRows[] = {
    { DCM_PatientID, PatientID },
    { DCM_PatientName, PatientName },
    { DCM_PatientSex, PatientSex },
    { DCM_PatientBirthDate, PatientBirthDate },
    { DCM_StudyInstanceUID, StudyInstanceUID },
    { DCM_StudyDate, StudyDate },
    { DCM_StudyTime, StudyTime },
    { DCM_StudyDescription, StudyDescription },
    { DCM_AccessionNumber, AccessionNumber },
    { DCM_ModalitiesInStudy, ModalitiesInStudy },
    { DCM_ReferringPhysicianName, ReferringPhysicianName },
    { DCM_StudyID, StudyID },
    { DCM_InstitutionName, InstitutionName },
};

// The study UID is repeated here so that a series map read on its own still names its study.
const FieldRow seriesRows[] = {
    { DCM_StudyInstanceUID, StudyInstanceUID },
    { DCM_SeriesInstanceUID, SeriesInstanceUID },
    { DCM_SeriesDescription, SeriesDescription },
    { DCM_SeriesDate, SeriesDate },
    { DCM_SeriesTime, SeriesTime },
    { DCM_SeriesNumber, SeriesNumber },
    { DCM_Modality, Modality },
    { DCM_BodyPartExamined, BodyPartExamined },
    { DCM_PerformedProcedureStepStartDate, PerformedProcedureStepStartDate },
    { DCM_PerformedProcedureStepStartTime, PerformedProcedureStepStartTime },
};

// Found anywhere inside the Request Attributes Sequence.
const FieldRow requestAttributeRows[] = {
    { DCM_ScheduledProcedureStepID, ScheduledProcedureStepID },
    { DCM_RequestedProcedureID, RequestedProcedureID },
};

// TransferSyntaxUID is a group 0002 attribute, which a DICOM file keeps in its meta header, so its
// key is filled only if the item passed in holds that element.
const FieldRow objectRows[] = {
    { DCM_SOPInstanceUID, SOPInstanceUID },
    { DCM_SOPClassUID, SOPClassUID },
    { DCM_ContentDate, ContentDate },
    { DCM_ContentTime, ContentTime },
    { DCM_InstanceNumber, InstanceNumber },
    { DCM_Rows, Rows },
    { DCM_Columns, Columns },
    { DCM_BitsAllocated, BitsAllocated },
    { DCM_NumberOfFrames, NumberOfFrames },
    { DCM_TransferSyntaxUID, TransferSyntaxUID },
};

// Shared by the worklist and UPS readers. The patient attributes go to worklist keys here, apart
// from the keys that studyRows fills from the same tags.
const FieldRow worklistPatientRows[] = {
    { DCM_AccessionNumber, WorklistAccessionNumber },
    { DCM_AdmissionID, AdmissionID },
    { DCM_PatientBirthDate, WorklistPatientBirthDate },
    { DCM_PatientName, WorklistPatientName },
    { DCM_PatientSex, WorklistPatientSex },
    { DCM_PatientWeight, PatientWeight },
    { DCM_PatientID, WorklistPid }, // the procedure's patient ID text, not the RIS number
};

// Applied to an item of the Scheduled Procedure Step Sequence, so the modality here is the step's
// and has a key separate from the series modality.
const FieldRow scheduledStepRows[] = {
    { DCM_ScheduledStationAETitle, ScheduledStationAETitle },
    { DCM_Modality, StepModality },
    { DCM_ScheduledPerformingPhysicianName, ScheduledPerformingPhysicianName },
    { DCM_ScheduledProcedureStepStartDate, StepStartDate },
    { DCM_ScheduledProcedureStepStartTime, StepStartTime },
    { DCM_ScheduledProcedureStepDescription, StepDescription },
};

// The SOP Instance UID identifies the procedure step here and gets its own key, unlike in
// objectRows.
const FieldRow upsRows[] = {
    { DCM_ProcedureStepState, ProcedureStepState },   { DCM_ScheduledProcedureStepPriority, ProcedureStepPriority },
    { DCM_InputReadinessState, InputReadinessState }, { DCM_ProcedureStepLabel, ProcedureStepLabel },
    { DCM_SOPInstanceUID, UpsInstanceUID },           { DCM_TransactionUID, TransactionUID },
};

// The accession number shares its key with worklistPatientRows; read later, a value in the request
// item replaces the one from the top level.
const FieldRow referencedRequestRows[] = {
    { DCM_AccessionNumber, WorklistAccessionNumber },
    { DCM_RequestedProcedureDescription, RequestedProcedureDescription },
    { DCM_StudyInstanceUID, StudyInstanceUID },
};

const FieldRow procedureCodeRows[] = {
    { DCM_CodeMeaning, ProcedureCodeMeaning },
    { DCM_CodeValue, ProcedureCodeValue },
    { DCM_CodingSchemeDesignator, ProcedureCodingSchemeDesignator },
    { DCM_CodingSchemeVersion, ProcedureCodingSchemeVersion },
};

// Used for the scheduled and then the actual performers, with the same keys for both.
const FieldRow humanPerformerRows[] = {
    { DCM_HumanPerformerName, HumanPerformerName },
    { DCM_HumanPerformerOrganization, HumanPerformerOrganization },
};

const DateTimeRow performedProcedureDateTimeRows[] = {
    { DCM_ScheduledProcedureStepModificationDateTime, UpsModificationDate, UpsModificationTime },
    { DCM_PerformedProcedureStepStartDateTime, UpsStartDate, UpsStartTime },
    { DCM_PerformedProcedureStepEndDateTime, UpsFinishDate, UpsFinishTime },
};

// Fills the same keys as the performed procedure's end, so a cancellation time read afterwards
// replaces it.
const DateTimeRow progressDateTimeRows[] = {
    { DCM_ProcedureStepCancellationDateTime, UpsFinishDate, UpsFinishTime },
};

// The values of a numeric attribute as T: one value, or a list for several
// (a value that cannot be read becomes 0 there).
template<typename T, typename Stored>
QVariant numericValues(DcmElement *element, OFCondition (DcmElement::*get)(Stored &, const unsigned long))
{
    // A count of 0 or 1 gives a plain value, or an invalid QVariant if it cannot be read. Three
    // values 1, 2, 3 give a list of three, so consumers must expect both shapes.
    const unsigned long count = element->getVM();
    if (count <= 1) {
        Stored value {};
        return (element->*get)(value, 0).good() ? QVariant::fromValue(T(value)) : QVariant();
    }
    QVariantList values;
    for (unsigned long i = 0; i < count; ++i) {
        Stored value {};
        // A failed read still appends an entry, which keeps each list index equal to the value's
        // index in the attribute.
        values.append(QVariant::fromValue((element->*get)(value, i).good() ? T(value) : T {}));
    }
    return values;
}

QVariant stringValue(DcmElement *element, const QString &characterSet)
{
    // getString points raw at the element's own buffer: it must not be freed, and the text is
    // decoded before the element can change.
    char *raw = nullptr;
    Uint32 length = 0;
    if (element->getString(raw, length).bad() || !raw)
        return {};
    // A single person name is decoded component group by component group;
    // several values stay one text with their backslashes.
    const bool singlePersonName = element->ident() == EVR_PN && element->getVM() <= 1;
    return decodeDicomString(raw, int(length), characterSet, singlePersonName ? PersonNameDelimiters : QString());
}

// The first value as group * 65536 + element.
QVariant attributeTagValue(DcmAttributeTag *element)
{
    DcmTagKey tag;
    if (element->getTagVal(tag, 0).bad())
        return {};
    // For (0028,0010) this gives 40 * 65536 + 16 = 2621456. The arithmetic is unsigned, so even
    // (FFFF,FFFF) fits, as 4294967295.
    return uint(tag.getGroup()) * 65536u + tag.getElement();
}

bool otherBytesValue(DcmOtherByteOtherWord *element, QVariant *value)
{
    // The toolkit's pixel data class derives from DcmOtherByteOtherWord, so pixel data do arrive
    // here and are turned away before their value is touched.
    if (element->getTag() == DCM_PixelData)
        return false;
    // A value whose loading was delayed is refused, because asking for its array would read it
    // from the file. Zero length is let through, as there is nothing to load.
    if (!element->valueLoaded() && element->getLength() != 0)
        return false;
    const Uint32 length = element->getLength();
    if (length == 0) {
        *value = QByteArray();
        return true;
    }
    // The getter has to match the way the toolkit holds the value: 16-bit words for OW, bytes
    // otherwise. The length counts bytes in both branches, and QByteArray copies them, so the
    // result does not depend on the element's lifetime.
    const DcmEVR vr = element->getTag().getEVR();
    if (vr == EVR_OW || vr == EVR_lt) {
        Uint16 *words = nullptr;
        if (element->getUint16Array(words).good() && words)
            *value = QByteArray(reinterpret_cast<const char *>(words), int(length));
    } else {
        Uint8 *bytes = nullptr;
        if (element->getUint8Array(bytes).good() && bytes)
            *value = QByteArray(reinterpret_cast<const char *>(bytes), int(length));
    }
    return true;
}

DcmElement *topLevelElement(DcmItem &item, const DcmTagKey &tag)
{
    DcmElement *element = nullptr;
    // OFFalse keeps the search out of nested sequences; otherwise a UID inside a referenced item
    // could pass for the dataset's own. The element stays owned by the item.
    if (item.findAndGetElement(tag, element, OFFalse).bad())
        return nullptr;
    return element;
}

// The common reading rule: absent and empty attributes are skipped; a later
// row with the same key overwrites an earlier one.
void readElementInto(DcmElement *element, int key, SearchFilter *map, const QString &characterSet)
{
    // Skipping empty elements also means that an empty attribute read later cannot erase a value
    // that an earlier one put under the key.
    if (!element || element->isEmpty())
        return;
    QVariant value;
    // When the conversion reports false, as for pixel data or a sequence, the key is left as it
    // was.
    if (elementToVariant(element, &value, characterSet))
        map->insert(key, value);
}

template<size_t N>
void readRows(DcmItem &item, const FieldRow (&rows)[N], SearchFilter *map, const QString &characterSet)
{
    for (const FieldRow &row : rows)
        readElementInto(topLevelElement(item, row.tag), row.key, map, characterSet);
}

// A date-time fills a date ("yyyyMMdd", first eight characters) and a time
// ("HHmmss", the next six); fractions and offsets are ignored, and a part that
// does not parse is still stored, invalid.
template<size_t N>
void readDateTimeRows(DcmItem &item, const DateTimeRow (&rows)[N], SearchFilter *map, const QString &characterSet)
{
    for (const DateTimeRow &row : rows) {
        // A scratch map keeps the unsplit text out of the result and shows, by having the key or
        // not, whether the attribute held anything.
        SearchFilter text;
        readElementInto(topLevelElement(item, row.tag), row.dateKey, &text, characterSet);
        // Both keys keep what an earlier source gave them if this date-time is absent or empty.
        if (!text.contains(row.dateKey))
            continue;
        const QString value = text.value(row.dateKey).toString();
        // "20240315093045.12+0100" gives 2024-03-15 and 09:30:45. "202403150930" gives the same
        // date, but "0930" does not match the six-digit pattern, so an invalid time is stored.
        map->insert(row.dateKey, QDate::fromString(value.left(8), QStringLiteral("yyyyMMdd")));
        map->insert(row.timeKey, QTime::fromString(value.mid(8, 6), QStringLiteral("HHmmss")));
    }
}

// The first item of a sequence at the top level of item; null when the
// sequence is absent or has no item.
DcmItem *firstItem(DcmItem &item, const DcmTagKey &sequenceTag)
{
    DcmItem *first = nullptr;
    // The last argument asks for no copy, so the item remains part of the dataset and must not be
    // deleted by the caller.
    if (item.findAndGetSequenceItem(sequenceTag, first, 0, OFFalse).bad())
        return nullptr;
    return first;
}

DcmSequenceOfItems *topLevelSequence(DcmItem &item, const DcmTagKey &sequenceTag)
{
    DcmSequenceOfItems *sequence = nullptr;
    // A sequence without items is still returned, so callers check card() before using its items.
    if (item.findAndGetSequence(sequenceTag, sequence, OFFalse).bad())
        return nullptr;
    return sequence;
}

// Depth-first search through the items of a sequence and their nested
// sequences; the first match.
DcmElement *findInSequence(DcmSequenceOfItems *sequence, const DcmTagKey &tag, OFCondition *condition)
{
    DcmStack stack;
    *condition = sequence->search(tag, stack, ESM_fromHere, OFTrue);
    // The search leaves the path to its match on the stack, with the match itself on top.
    if (condition->bad() || stack.empty())
        return nullptr;
    DcmObject *found = stack.top();
    // A match that is itself a sequence gives null while the condition stays good, so callers have
    // to test the pointer as well as the condition.
    if (!found || !found->isLeaf())
        return nullptr;
    return dynamic_cast<DcmElement *>(found);
}

QString text(const SearchFilter &map, int key)
{
    // A missing key gives an empty string, and so does a list, which QVariant does not turn into a
    // single text.
    return map.value(key).toString();
}

} // namespace

// The element's class, not its tag, picks the conversion. Number strings such as IS and DS are
// byte strings to the toolkit, so InstanceNumber becomes text while Rows, a US attribute, becomes
// an int. True means that the type is handled; the value can still be an invalid QVariant if
// reading it failed.
bool elementToVariant(DcmElement *element, QVariant *value, const QString &characterSet)
{
    *value = QVariant();
    if (!element)
        return false;
    if (dynamic_cast<DcmByteString *>(element))
        *value = stringValue(element, characterSet);
    else if (dynamic_cast<DcmSignedShort *>(element))
        *value = numericValues<int>(element, &DcmElement::getSint16);
    else if (dynamic_cast<DcmSignedLong *>(element))
        *value = numericValues<int>(element, &DcmElement::getSint32);
    else if (dynamic_cast<DcmUnsignedShort *>(element))
        *value = numericValues<int>(element, &DcmElement::getUint16);
    else if (dynamic_cast<DcmUnsignedLong *>(element))
        *value = numericValues<uint>(element, &DcmElement::getUint32);
    else if (dynamic_cast<DcmFloatingPointSingle *>(element))
        *value = numericValues<float>(element, &DcmElement::getFloat32);
    else if (dynamic_cast<DcmFloatingPointDouble *>(element))
        *value = numericValues<double>(element, &DcmElement::getFloat64);
    else if (auto *attributeTag = dynamic_cast<DcmAttributeTag *>(element))
        *value = attributeTagValue(attributeTag);
    else if (auto *other = dynamic_cast<DcmOtherByteOtherWord *>(element))
        return otherBytesValue(other, value);
    else {
        // Sequences end up here too, since they are elements but hold items instead of a value.
        LogRecord(LogLevel::Debug, LogCategory::DicomCore) << "Unknown tag type";
        return false;
    }
    return true;
}

QString readCharacterSet(DcmItem &item)
{
    DcmElement *element = topLevelElement(item, DCM_SpecificCharacterSet);
    char *raw = nullptr;
    Uint32 length = 0;
    if (!element || element->getString(raw, length).bad() || !raw)
        return {};
    // Several character sets stay one text with their backslashes, so a value such as "\ISO 2022
    // IR 87" reaches the decoder whole, with its empty first part.
    return QString::fromLatin1(raw, int(length));
}

SearchFilter readStudyFields(DcmItem &dataset)
{
    const QString characterSet = readCharacterSet(dataset);
    SearchFilter map;
    readRows(dataset, studyRows, &map, characterSet);
    return map;
}

SearchFilter readSeriesFields(DcmItem &dataset)
{
    const QString characterSet = readCharacterSet(dataset);
    SearchFilter map;
    readRows(dataset, seriesRows, &map, characterSet);
    DcmSequenceOfItems *requestAttributes = topLevelSequence(dataset, DCM_RequestAttributesSequence);
    // Each row searches the whole sequence on its own, so the two IDs can come from different
    // items when the first item lacks one of them.
    if (requestAttributes && requestAttributes->card() > 0) {
        for (const FieldRow &row : requestAttributeRows) {
            // The condition is not looked at here: an ID that is not found comes back as null,
            // which readElementInto skips.
            OFCondition condition;
            readElementInto(findInSequence(requestAttributes, row.tag, &condition), row.key, &map, characterSet);
        }
    }
    return map;
}

SearchFilter readObjectFields(DcmItem &dataset)
{
    SearchFilter map;
    readRows(dataset, objectRows, &map, readCharacterSet(dataset));
    return map;
}

void readWorklistPatientFields(DcmItem &dataset, SearchFilter *map, const QString &characterSet)
{
    readRows(dataset, worklistPatientRows, map, characterSet);
}

SearchFilter readWorklistFields(DcmItem &dataset)
{
    const QString characterSet = readCharacterSet(dataset);
    SearchFilter map;
    readWorklistPatientFields(dataset, &map, characterSet);
    // The step keys only from a query with exactly one scheduled step.
    DcmSequenceOfItems *steps = topLevelSequence(dataset, DCM_ScheduledProcedureStepSequence);
    // With two steps there is no telling which one the keys would describe, so none of the step
    // keys is filled.
    if (steps && steps->card() == 1)
        readRows(*steps->getItem(0), scheduledStepRows, &map, characterSet);
    // The top-level ID has its own worklist key, apart from the one readSeriesFields takes from
    // the request attributes.
    readElementInto(topLevelElement(dataset, DCM_RequestedProcedureID), WorklistRequestedProcedureID, &map,
                    characterSet);
    // Set by this function and not read from the dataset, so the map holds this key even for an
    // empty dataset.
    map.insert(StepStatus, QStringLiteral("SCHEDULED"));
    return map;
}

SearchFilter readUpsFields(DcmItem &dataset)
{
    const QString characterSet = readCharacterSet(dataset);
    SearchFilter map;
    // Read first so that the referenced request can override the accession number found here.
    readWorklistPatientFields(dataset, &map, characterSet);
    readRows(dataset, upsRows, &map, characterSet);

    if (DcmItem *request = firstItem(dataset, DCM_ReferencedRequestSequence)) {
        readRows(*request, referencedRequestRows, &map, characterSet);
        if (DcmItem *code = firstItem(*request, DCM_RequestedProcedureCodeSequence))
            readRows(*code, procedureCodeRows, &map, characterSet);
    }
    // The scheduled performer is read before the actual one; if the performed procedure names
    // someone, that name replaces this one, and an empty or absent attribute leaves it standing.
    if (DcmItem *performer = firstItem(dataset, DCM_ScheduledHumanPerformersSequence))
        readRows(*performer, humanPerformerRows, &map, characterSet);
    if (DcmItem *performed = firstItem(dataset, DCM_UnifiedProcedureStepPerformedProcedureSequence)) {
        if (DcmItem *actual = firstItem(*performed, DCM_ActualHumanPerformersSequence))
            readRows(*actual, humanPerformerRows, &map, characterSet);
        // Has to precede the progress item below, whose cancellation time shares the finish keys.
        readDateTimeRows(*performed, performedProcedureDateTimeRows, &map, characterSet);
        readElementInto(topLevelElement(*performed, DCM_ScheduledProcedureStepStartDateTime), UpsStartDateTime, &map,
                        characterSet);
    }
    // The start's own place is the top level; it wins over the item's.
    readElementInto(topLevelElement(dataset, DCM_ScheduledProcedureStepStartDateTime), UpsStartDateTime, &map,
                    characterSet);
    // Read last: for a step with both an end and a cancellation date-time, the finish keys show
    // the cancellation.
    if (DcmItem *progress = firstItem(dataset, DCM_ProcedureStepProgressInformationSequence))
        readDateTimeRows(*progress, progressDateTimeRows, &map, characterSet);
    return map;
}

SearchFilter readAllEntityFields(DcmItem &dataset)
{
    // The worklist map is the base that the other three are merged into. The study UID is
    // delivered by both the series and the study reader, but from the same element, so the two
    // agree.
    SearchFilter map = readWorklistFields(dataset);
    mergeSearchFilter(map, readObjectFields(dataset));
    mergeSearchFilter(map, readSeriesFields(dataset));
    mergeSearchFilter(map, readStudyFields(dataset));
    return map;
}

OFCondition getDecodedString(DcmItem &dataset, const DcmTagKey &tag, QString *text, const QString &characterSet)
{
    DcmElement *element = nullptr;
    // For an absent attribute the toolkit's condition is returned and text is left untouched, so
    // callers can tell it from a failed read or a default they set beforehand.
    const OFCondition found = dataset.findAndGetElement(tag, element, OFFalse);
    if (found.bad() || !element)
        return found;
    char *raw = nullptr;
    Uint32 length = 0;
    const OFCondition read = element->getString(raw, length);
    if (read.bad())
        return read;
    // An attribute without a value counts as found: the condition is good, but text keeps its
    // former content.
    if (!raw)
        return found;
    // Without a character set the bytes are taken as UTF-8, which reads plain ASCII unchanged.
    if (characterSet.isEmpty()) {
        *text = QString::fromUtf8(raw, int(length));
    } else {
        const bool personName = element->ident() == EVR_PN && element->getVM() <= 1;
        *text = decodeDicomString(raw, int(length), characterSet, personName ? PersonNameDelimiters : QString());
    }
    return found;
}

OFCondition checkSequenceItems(DcmItem &dataset, const DcmTagKey &sequenceTag, const QList<DcmTagKey> &tags,
                               QList<QPair<DcmTagKey, QString>> *pairs)
{
    DcmSequenceOfItems *sequence = nullptr;
    OFCondition condition = dataset.findAndGetSequence(sequenceTag, sequence, OFFalse);
    // A sequence that is present but has no items returns a good condition with no pairs added, so
    // the condition alone does not show that the tags were found.
    if (condition.bad() || !sequence || sequence->card() == 0)
        return condition;
    for (const DcmTagKey &tag : tags) {
        DcmElement *element = findInSequence(sequence, tag, &condition);
        // The first missing tag ends the loop and its condition is returned. For tags A, B, C with
        // B missing, pairs gains A, and C is not looked up.
        if (condition == EC_TagNotFound)
            break;
        QVariant value;
        // Unlike readElementInto, this does not skip empty elements: a text attribute that is
        // present without a value adds a pair with an empty text.
        if (element && elementToVariant(element, &value, QString()))
            pairs->append(qMakePair(tag, value.toString()));
    }
    return condition;
}

Study *studyFromEntityFields(const SearchFilter &map)
{
    // The caller takes ownership of the new object. Keys missing from the map become empty
    // strings; nothing here checks that a study UID is present.
    auto *study = new Study;
    study->pid = text(map, PatientID);
    study->patientName = text(map, PatientName);
    study->patientSex = text(map, PatientSex);
    study->patientDob = text(map, PatientBirthDate);
    study->studyUid = text(map, StudyInstanceUID);
    study->setAccessionNumber(text(map, AccessionNumber));
    study->studyDate = text(map, StudyDate);
    study->studyTime = text(map, StudyTime);
    study->description = text(map, StudyDescription);
    study->physicianName = text(map, ReferringPhysicianName);
    study->setStudyId(text(map, StudyID));
    study->institutionName = text(map, InstitutionName);
    return study;
}

Series *seriesFromEntityFields(const SearchFilter &map, Study *parent)
{
    // The link to the study comes from parent alone; the study UID in the map is not compared with
    // it.
    auto *series = new Series(parent);
    series->uid = text(map, SeriesInstanceUID);
    series->description = text(map, SeriesDescription);
    series->date = text(map, SeriesDate);
    series->time = text(map, SeriesTime);
    series->number = text(map, SeriesNumber);
    series->modality = text(map, Modality);
    series->ppsStartDate = text(map, PerformedProcedureStepStartDate);
    series->ppsStartTime = text(map, PerformedProcedureStepStartTime);
    series->spsId = text(map, ScheduledProcedureStepID);
    // A 20-character ID keeps its first 16 characters; shorter ones pass unchanged.
    series->rpId = text(map, RequestedProcedureID).left(MaxRequestedProcedureIdLength);
    series->bodyPart = text(map, BodyPartExamined);
    return series;
}
