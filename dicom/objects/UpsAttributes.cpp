/*
 * Turns the attributes a peer gives for a UPS workitem into bytes that can be stored, and back
 * into a data set for the answer. fromReceived filters, converts and cuts what came in, merged
 * lays an update over what was kept before, and answer combines the kept set with the one made
 * from the columns. They share one encoding, written by encoded and expected by read, so these two
 * must change together. An empty byte array stands for no kept attributes.
 */
#include "dicom/objects/UpsAttributes.h"

#include "core/ConfigKeys.h"
#include "core/DicomDateTime.h"
#include "core/Logger.h"
#include "database/RequestedProcedure.h"
#include "dicom/objects/DatasetUtf8.h"
#include "dicom/objects/DicomDeviceIO.h"

#include <QBuffer>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>

namespace UpsAttributes {

namespace {

// What the server keeps itself: never kept, always answered from the row.
const DcmTagKey serverKept[] = {
    DCM_SpecificCharacterSet,
    DCM_SOPClassUID,
    DCM_SOPInstanceUID,
    DCM_ProcedureStepState,
    DCM_TransactionUID,
    DCM_ScheduledProcedureStepModificationDateTime,
};

QByteArray encoded(DcmDataset &dataset)
{
    if (dataset.card() == 0)
        return QByteArray();
    QByteArray bytes;
    QSharedPointer<QBuffer> buffer(new QBuffer(&bytes));
    buffer->open(QIODevice::WriteOnly);
    // A bare data set is written, without a meta header that would name its syntax: read has to
    // state the same syntax itself.
    const OFCondition written = DicomDeviceIO::writeDataset(buffer, dataset, EXS_LittleEndianExplicit,
                                                            EET_ExplicitLength, EGL_withoutGL);
    if (written.bad()) {
        LogRecord(LogLevel::Error, LogCategory::Resource)
            << "UpsAttributes: cannot encode the workitem's attributes. Error: " << written.text();
        return QByteArray();
    }
    return bytes;
}

// The first item of the sequence, or null.
DcmItem *firstItem(DcmItem &item, const DcmTagKey &sequence)
{
    // The item stays owned by its sequence: the pointer holds as long as the data set around it
    // lives.
    DcmItem *first = nullptr;
    if (item.findAndGetSequenceItem(sequence, first, 0, OFFalse).bad())
        return nullptr;
    return first;
}

QString textOf(DcmItem &item, const DcmTagKey &tag)
{
    OFString value;
    // All values come joined by backslashes, not just the first. A missing tag and an empty value
    // both give an empty string.
    if (item.findAndGetOFStringArray(tag, value, OFFalse).bad())
        return QString();
    return QString::fromUtf8(value.c_str()).trimmed();
}

// A value longer than length cut to it, where the worklist store cuts.
void cutValue(DcmItem &item, const DcmTagKey &tag, int length)
{
    const QString value = textOf(item, tag);
    // The length counts UTF-16 units of the trimmed text, not bytes: with a length of 16, sixteen
    // two-byte letters stay whole although they take 32 bytes. A value that fits is not written
    // back.
    if (value.size() > length)
        item.putAndInsertString(tag, value.left(length).toUtf8().constData());
}

void applyWorklistCuts(DcmItem &dataset)
{
    if (!Config::dicomCutAccessionAndStudyidToStandard.value())
        return;
    cutValue(dataset, DCM_AdmissionID, WorklistCuts::kAdmissionIdLength);
    cutValue(dataset, DCM_AccessionNumber, WorklistCuts::kAccessionNumberLength);
    DcmSequenceOfItems *requests = nullptr;
    // Accession numbers also stand in the request items, and each item is cut, not just the first.
    if (dataset.findAndGetSequence(DCM_ReferencedRequestSequence, requests, OFFalse).good() && requests) {
        for (unsigned long i = 0; i < requests->card(); ++i)
            cutValue(*requests->getItem(i), DCM_AccessionNumber, WorklistCuts::kAccessionNumberLength);
    }
}

// Adds to item every attribute of derived that it lacks; where both hold a
// sequence with items, the first items are completed the same way.
void completeWith(DcmItem &item, DcmItem &derived)
{
    for (unsigned long i = 0; i < derived.card(); ++i) {
        DcmElement *given = derived.getElement(i);
        DcmElement *own = nullptr;
        // An attribute that is present but empty counts as the item's own and is not filled. A
        // missing one is cloned, because derived goes on owning its elements.
        if (item.findAndGetElement(given->getTag(), own, OFFalse).bad() || !own) {
            item.insert(static_cast<DcmElement *>(given->clone()), OFTrue);
            continue;
        }
        auto *ownSequence = dynamic_cast<DcmSequenceOfItems *>(own);
        auto *givenSequence = dynamic_cast<DcmSequenceOfItems *>(given);
        if (ownSequence && givenSequence && ownSequence->card() > 0 && givenSequence->card() > 0)
            completeWith(*ownSequence->getItem(0), *givenSequence->getItem(0));
    }
}

} // namespace

QByteArray fromReceived(DcmItem &received)
{
    DcmDataset kept;
    for (unsigned long i = 0; i < received.card(); ++i) {
        DcmElement *element = received.getElement(i);
        const DcmTagKey tag = element->getTag();
        // Group lengths, command and meta groups are encoding, not attributes.
        if (tag.getElement() == 0 || tag.getGroup() <= 0x0002)
            continue;
        kept.insert(static_cast<DcmElement *>(element->clone()), OFTrue);
    }
    // The conversion comes before the loop below, which removes the character set it reads, and
    // before the cuts, which take the text as UTF-8.
    convertDatasetToUtf8(kept); // by the Specific Character Set kept with the rest

    // remove detaches the element and hands it over, so it is deleted here; for an absent tag it
    // gives null, which delete accepts.
    for (const DcmTagKey &tag : serverKept)
        delete kept.remove(tag);
    applyWorklistCuts(kept);
    return encoded(kept);
}

std::unique_ptr<DcmDataset> read(const QByteArray &kept)
{
    if (kept.isEmpty())
        return nullptr;
    QSharedPointer<QBuffer> buffer(new QBuffer);
    // QBuffer takes new data only while it is closed, so this comes before open.
    buffer->setData(kept);
    buffer->open(QIODevice::ReadOnly);
    DcmFileFormat file;
    const OFCondition condition = DicomDeviceIO::readFileFormat(buffer, file, DicomDeviceIO::ReadAllValues,
                                                                ERM_dataset, EXS_LittleEndianExplicit);
    if (condition.bad()) {
        LogRecord(LogLevel::Error, LogCategory::Resource)
            << "UpsAttributes: cannot read the workitem's kept attributes. Error: " << condition.text();
        return nullptr;
    }
    // The file object would free its data set on return; this call passes the ownership to the
    // caller.
    return std::unique_ptr<DcmDataset>(file.getAndRemoveDataset());
}

QByteArray merged(const QByteArray &kept, const QByteArray &changes)
{
    const std::unique_ptr<DcmDataset> given = read(changes);
    if (!given)
        return kept;
    std::unique_ptr<DcmDataset> result = read(kept);
    if (!result)
        return changes;
    // A change replaces the attribute of the same tag, so one sent empty empties the kept one, and
    // one the changes do not name stays.
    for (unsigned long i = 0; i < given->card(); ++i)
        result->insert(static_cast<DcmElement *>(given->getElement(i)->clone()), OFTrue);
    return encoded(*result);
}

bool meetCompletionRequirements(const QByteArray &kept, QString *endDateTime)
{
    // Cleared first, so that a false answer comes with an empty end.
    endDateTime->clear();
    const std::unique_ptr<DcmDataset> dataset = read(kept);
    DcmItem *performed = dataset ? firstItem(*dataset, DCM_UnifiedProcedureStepPerformedProcedureSequence) : nullptr;
    if (!performed || !performed->tagExists(DCM_OutputInformationSequence, OFFalse))
        return false;
    const QString end = textOf(*performed, DCM_PerformedProcedureStepEndDateTime);
    if (!DicomDateTime::isDateTime(end))
        return false;
    *endDateTime = end;
    return true;
}

QString cancellationDateTime(const QByteArray &kept)
{
    const std::unique_ptr<DcmDataset> dataset = read(kept);
    DcmItem *progress = dataset ? firstItem(*dataset, DCM_ProcedureStepProgressInformationSequence) : nullptr;
    return progress ? textOf(*progress, DCM_ProcedureStepCancellationDateTime) : QString();
}

std::unique_ptr<DcmDataset> answer(std::unique_ptr<DcmDataset> kept, std::unique_ptr<DcmDataset> derived)
{
    std::unique_ptr<DcmDataset> result = std::move(kept);
    if (!result || !derived)
        return derived;
    // A server-kept tag that derived lacks is taken out and not put back: a derived set without a
    // Transaction UID gives an answer without one.
    for (const DcmTagKey &tag : serverKept) {
        delete result->remove(tag);
        DcmElement *own = nullptr;
        if (derived->findAndGetElement(tag, own, OFFalse).good() && own)
            result->insert(static_cast<DcmElement *>(own->clone()), OFTrue);
    }
    // For the other attributes the kept value wins: a kept label "CT head" stays against a derived
    // "CT", while a birth date that derived alone holds is added.
    completeWith(*result, *derived);
    return result;
}

} // namespace UpsAttributes
