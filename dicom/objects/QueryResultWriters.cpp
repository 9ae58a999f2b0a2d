/*
 * Turns index records into DCMTK data sets and builds the URLs placed in them. A result writer
 * passes each requested tag to the lookup of its level, which searches a table of tag and value
 * pairs and hands an unlisted tag upwards from instance to series to study. The fixed attributes
 * are then put over the result through the same small put helpers. The data sets are built from
 * the records passed in, except that an instance's availability is checked on disk. The
 * failed-item function shares its sequence pointer and flag with its caller across calls.
 */
#include "dicom/objects/QueryResultWriters.h"

#include "dicom/objects/LocalCodePage.h"

#include <QFile>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctag.h>

namespace {

// Replaces an element already present, which lets the writers put a tag twice. The toolkit splits
// the text at backslashes, so CT\SR becomes two values. An empty text still leaves an element of
// zero length.
OFCondition putText(DcmItem &item, const DcmTagKey &tag, const QString &text)
{
    // The encoded bytes are passed on with their length, as one character may take several bytes
    // in the local code page.
    const QByteArray bytes = LocalCodePage::encode(text);
    return item.putAndInsertOFStringArray(tag, OFString(bytes.constData(), size_t(bytes.size())), OFTrue);
}

// A count or size with the attribute's dictionary VR: US as a 16-bit value,
// anything else (IS) as decimal text.
OFCondition putNumber(DcmItem &item, const DcmTagKey &tag, int value)
{
    // Building a DcmTag from the key looks its VR up in the data dictionary: Rows is US and gets a
    // binary value, Number of Frames is IS and 12 becomes the text "12". The cast keeps 16 bits,
    // so a US value has to lie within 0 to 65535.
    if (DcmTag(tag).getEVR() == EVR_US)
        return item.putAndInsertUint16(tag, Uint16(value), 0, OFTrue);
    return item.putAndInsertString(tag, QByteArray::number(value).constData(), OFTrue);
}

// A new item at the end of the Request Attributes Sequence (created when
// absent) holding the one value.
OFCondition putRequestAttribute(DcmItem &dataset, const DcmTagKey &tag, const QString &value)
{
    // Stays owned by the sequence in the data set; it is only filled here and must not be deleted.
    DcmItem *item = nullptr;
    // Item number -2 appends a new item.
    const OFCondition condition = dataset.findOrCreateSequenceItem(DCM_RequestAttributesSequence, item, -2);
    // A good condition without an item is turned into an error, so success means that there was an
    // item to write to.
    if (condition.bad() || !item)
        return condition.bad() ? condition : EC_MemoryExhausted;
    return putText(*item, tag, value);
}

// Looks at the file system on each call, so the answer is that of the moment and costs one file
// check per instance. An empty path is unavailable without a check.
QString instanceAvailability(const DicomObject &object)
{
    const QString path = object.filePath();
    return !path.isEmpty() && QFile::exists(path) ? QStringLiteral("ONLINE") : QStringLiteral("UNAVAILABLE");
}

// Gives the callers a study to read from even when the series has none. The fallback is one static
// object that outlives every call, so returning a reference to it is valid; otherwise the
// reference lasts as long as the series' study.
const Study &studyOf(const Series &series)
{
    static const Study none;
    return series.study ? *series.study : none;
}

// One row of the lookup tables below. The tables are rebuilt on each call, so every value in them
// is read even though at most one is written.
struct TextField
{
    DcmTagKey tag;
    QString value;
};

// Puts the value of the field with the tag; false when no field has it.
bool putListedText(std::initializer_list<TextField> fields, const DcmTagKey &tag, DcmItem &dataset,
                   OFCondition *condition)
{
    for (const TextField &field : fields) {
        if (field.tag == tag) {
            *condition = putText(dataset, tag, field.value);
            // True means that the tag is listed, not that the value was accepted: the outcome of
            // the put is in condition, which stays untouched when nothing matches.
            return true;
        }
    }
    return false;
}

} // namespace

// The last stop of the lookup chain: series and instance lookups end here for tags they don't
// list. A new study attribute that should be answerable at all three levels needs only a row in
// this table.
OFCondition putRequestedStudyAttribute(const Study &study, const DcmTagKey &tag, DcmItem &dataset)
{
    OFCondition condition;
    if (putListedText(
            {
                { DCM_PatientID, study.pid },
                { DCM_PatientName, study.patientName },
                { DCM_PatientSex, study.patientSex },
                { DCM_PatientBirthDate, study.patientDob },
                { DCM_StudyInstanceUID, study.studyUid },
                { DCM_StudyID, study.studyId() },
                { DCM_StudyDate, study.studyDate },
                { DCM_StudyTime, study.studyTime },
                { DCM_StudyDescription, study.description },
                { DCM_AccessionNumber, study.accessionNumber() },
                { DCM_ModalitiesInStudy, study.modalities },
                { DCM_ReferringPhysicianName, study.physicianName },
                { DCM_InstitutionName, study.institutionName },
            },
            tag, dataset, &condition))
        return condition;
    // A requested tag without a known value still appears in the answer, with zero length.
    return dataset.insertEmptyElement(tag, OFTrue);
}

OFCondition putRequestedSeriesAttribute(const Series &series, const DcmTagKey &tag, DcmItem &dataset)
{
    // These two IDs belong inside an item of the Request Attributes Sequence, not at the top
    // level, so they are handled before the flat table.
    if (tag == DCM_ScheduledProcedureStepID)
        return putRequestAttribute(dataset, tag, series.spsId);
    if (tag == DCM_RequestedProcedureID)
        return putRequestAttribute(dataset, tag, series.rpId);
    OFCondition condition;
    if (putListedText(
            {
                { DCM_Modality, series.modality },
                { DCM_SeriesDescription, series.description },
                { DCM_SeriesDate, series.date },
                { DCM_SeriesTime, series.time },
                { DCM_SeriesInstanceUID, series.uid },
                { DCM_SeriesNumber, series.number },
                { DCM_PerformedProcedureStepStartDate, series.ppsStartDate },
                { DCM_PerformedProcedureStepStartTime, series.ppsStartTime },
                { DCM_BodyPartExamined, series.bodyPart },
            },
            tag, dataset, &condition))
        return condition;
    // For example, Patient's Name requested in a series search is not in the table above and is
    // filled from the series' study.
    return putRequestedStudyAttribute(studyOf(series), tag, dataset);
}

OFCondition putRequestedInstanceAttribute(const DicomObject &object, const DcmTagKey &tag, DcmItem &dataset)
{
    OFCondition condition;
    if (putListedText(
            {
                { DCM_SOPInstanceUID, object.sopInstanceUid },
                { DCM_SOPClassUID, object.sopClassUid },
                { DCM_ContentDate, object.date },
                { DCM_ContentTime, object.time },
                { DCM_TransferSyntaxUID, object.transferSyntaxUid },
                { DCM_InstanceNumber, object.number },
            },
            tag, dataset, &condition))
        return condition;
    // Integers are kept apart from the texts because their encoding depends on the dictionary VR,
    // which putNumber looks up.
    const struct
    {
        DcmTagKey tag;
        int value;
    } numbers[] = {
        { DCM_Rows, object.rows },
        { DCM_Columns, object.columns },
        { DCM_BitsAllocated, object.bitsAllocated },
        { DCM_NumberOfFrames, object.numberOfFrames },
    };
    for (const auto &field : numbers) {
        if (field.tag == tag)
            return putNumber(dataset, tag, field.value);
    }
    // Without a series there is no level above to ask, so the tag is inserted empty just below.
    if (object.series)
        return putRequestedSeriesAttribute(*object.series, tag, dataset);
    return dataset.insertEmptyElement(tag, OFTrue);
}

std::unique_ptr<DcmDataset> writeStudyQueryResult(const Study &study, const QString &baseUrl,
                                                  const QList<DcmTagKey> &requestedAttributes)
{
    auto dataset = std::make_unique<DcmDataset>();
    // The returned conditions are ignored on purpose of the loop: one refused tag does not stop
    // the others. Attributes missing from the fixed list below, such as Study Description, appear
    // only when requested here.
    for (const DcmTagKey &tag : requestedAttributes)
        putRequestedStudyAttribute(study, tag, *dataset);

    putText(*dataset, DCM_StudyDate, study.studyDate);
    putText(*dataset, DCM_StudyTime, study.studyTime);
    putText(*dataset, DCM_AccessionNumber, study.accessionNumber());
    putText(*dataset, DCM_ModalitiesInStudy, study.modalities);
    putText(*dataset, DCM_ReferringPhysicianName, study.physicianName);
    // When Retrieve URL is also requested, the loop above has put it in empty, as the study table
    // does not list it; this call replaces that element with the real URL. The two counts below
    // work the same way.
    putText(*dataset, DCM_RetrieveURL, buildRetrieveUrl(study.studyUid, baseUrl));
    putText(*dataset, DCM_PatientName, study.patientName);
    putText(*dataset, DCM_PatientID, study.pid);
    putText(*dataset, DCM_PatientBirthDate, study.patientDob);
    putText(*dataset, DCM_PatientSex, study.patientSex);
    putText(*dataset, DCM_StudyInstanceUID, study.studyUid);
    putText(*dataset, DCM_StudyID, study.studyId());
    putNumber(*dataset, DCM_NumberOfStudyRelatedSeries, study.seriesCount);
    putNumber(*dataset, DCM_NumberOfStudyRelatedInstances, study.imagesCount);
    return dataset;
}

std::unique_ptr<DcmDataset> writeSeriesQueryResult(const Series &series, const QString &baseUrl,
                                                   const QList<DcmTagKey> &requestedAttributes)
{
    auto dataset = std::make_unique<DcmDataset>();
    for (const DcmTagKey &tag : requestedAttributes)
        putRequestedSeriesAttribute(series, tag, *dataset);

    putText(*dataset, DCM_Modality, series.modality);
    putText(*dataset, DCM_SeriesDescription, series.description);
    // With the series UID given but no instance UID, the URL ends after the series part.
    putText(*dataset, DCM_RetrieveURL, buildRetrieveUrl(studyOf(series).studyUid, baseUrl, series.uid));
    putText(*dataset, DCM_StudyInstanceUID, studyOf(series).studyUid);
    putText(*dataset, DCM_SeriesInstanceUID, series.uid);
    putText(*dataset, DCM_SeriesNumber, series.number);
    putNumber(*dataset, DCM_NumberOfSeriesRelatedInstances, series.objectsCount);
    putText(*dataset, DCM_PerformedProcedureStepStartDate, series.ppsStartDate);
    putText(*dataset, DCM_PerformedProcedureStepStartTime, series.ppsStartTime);
    DcmItem *item = nullptr;
    // Both IDs go into the same new item, so they stay paired as one request.
    if (dataset->findOrCreateSequenceItem(DCM_RequestAttributesSequence, item, -2).good() && item) {
        putText(*item, DCM_ScheduledProcedureStepID, series.spsId);
        putText(*item, DCM_RequestedProcedureID, series.rpId);
    }
    return dataset;
}

std::unique_ptr<DcmDataset> writeInstanceQueryResult(const DicomObject &object, const QString &baseUrl,
                                                     const QList<DcmTagKey> &requestedAttributes)
{
    auto dataset = std::make_unique<DcmDataset>();
    for (const DcmTagKey &tag : requestedAttributes)
        putRequestedInstanceAttribute(object, tag, *dataset);

    // An object without a series yields empty UIDs here instead of a null access, and the empty
    // study UID in turn makes the Retrieve URL below empty.
    const QString seriesUid = object.series ? object.series->uid : QString();
    const QString studyUid = object.series ? studyOf(*object.series).studyUid : QString();
    putText(*dataset, DCM_StudyInstanceUID, studyUid);
    putText(*dataset, DCM_SeriesInstanceUID, seriesUid);
    putText(*dataset, DCM_SOPClassUID, object.sopClassUid);
    putText(*dataset, DCM_SOPInstanceUID, object.sopInstanceUid);
    putText(*dataset, DCM_InstanceAvailability, instanceAvailability(object));
    putText(*dataset, DCM_RetrieveURL, buildRetrieveUrl(studyUid, baseUrl, seriesUid, object.sopInstanceUid));
    putText(*dataset, DCM_InstanceNumber, object.number);
    putNumber(*dataset, DCM_Rows, object.rows);
    putNumber(*dataset, DCM_Columns, object.columns);
    putNumber(*dataset, DCM_BitsAllocated, object.bitsAllocated);
    // The index keeps 0 for an object without the attribute: none is invented.
    if (object.numberOfFrames > 0)
        putNumber(*dataset, DCM_NumberOfFrames, object.numberOfFrames);
    return dataset;
}

// On the first call both sequence and created are unset and the sequence is made; later calls
// reuse the pointer. A caller that has lost the pointer but kept created as true gets it looked up
// again. A null object gives an item holding only the failure reason.
void appendFailedSopItem(DcmSequenceOfItems *&sequence, DcmDataset &dataset, bool &created, const DicomObject *object,
                         Uint16 reason)
{
    if (!sequence) {
        if (created) {
            // Searches the top level only and returns the data set's own sequence, not a copy, so
            // items appended to it land in the answer.
            dataset.findAndGetSequence(DCM_FailedSOPSequence, sequence, OFFalse);
        } else {
            sequence = new DcmSequenceOfItems(DCM_FailedSOPSequence);
            // On success the data set owns the sequence. On failure it does not, so the sequence
            // is deleted here and the pointer reset; created stays false, and the next call tries
            // again. The insert replaces an existing sequence, so created must be true if one is
            // already there.
            if (dataset.insert(sequence, OFTrue).bad()) {
                delete sequence;
                sequence = nullptr;
                return;
            }
            created = true;
        }
        if (!sequence)
            return;
    }
    auto *item = new DcmItem();
    if (object && !object->sopClassUid.isEmpty())
        putText(*item, DCM_ReferencedSOPClassUID, object->sopClassUid);
    if (object && !object->sopInstanceUid.isEmpty())
        putText(*item, DCM_ReferencedSOPInstanceUID, object->sopInstanceUid);
    item->putAndInsertUint16(DCM_FailureReason, reason);
    // The sequence takes ownership of the item only when the append succeeds.
    if (sequence->append(item).bad())
        delete item;
}

// With base "/web", study 1.2 and series 1.2.3 the result is "/web/studies/1.2/series/1.2.3". An
// instance UID without a series UID is ignored. The base should have no trailing slash, since each
// part brings its own leading one.
QString buildRetrieveUrl(const QString &studyUid, const QString &baseUrl, const QString &seriesUid,
                         const QString &instanceUid, const QString &bulkDataId)
{
    if (studyUid.isEmpty())
        return QString();
    QString url = baseUrl + QStringLiteral("/studies/%1").arg(studyUid);
    if (seriesUid.isEmpty())
        return url;
    url += QStringLiteral("/series/%1").arg(seriesUid);
    if (instanceUid.isEmpty())
        return url;
    url += QStringLiteral("/instances/%1").arg(instanceUid);
    if (!bulkDataId.isEmpty())
        url += QStringLiteral("/bulkdata/%1").arg(bulkDataId);
    return url;
}

// Unlike buildRetrieveUrl it does not check for empty UIDs, which would leave empty path segments:
// the caller has to supply all three.
QString buildBulkDataUri(const QString &baseUrl, const QString &studyUid, const QString &seriesUid,
                         const QString &instanceUid, const DcmTagKey &tag)
{
    // Group and element are each padded to four hexadecimal digits, so (0028,0010) gives
    // "00280010" and (7fe0,0010) gives "7FE00010".
    const QString tagText = QStringLiteral("%1%2")
                                .arg(tag.getGroup(), 4, 16, QLatin1Char('0'))
                                .arg(tag.getElement(), 4, 16, QLatin1Char('0'))
                                .toUpper();
    // The arguments are passed in one call, so Qt replaces all markers in a single pass and a
    // percent sign within a UID is not taken for a marker.
    return baseUrl + QStringLiteral("/studies/%1/series/%2/instances/%3/bulk/%4")
                         .arg(studyUid, seriesUid, instanceUid, tagText);
}
