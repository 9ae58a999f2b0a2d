/*
 * Builds the data sets that answer worklist queries and UPS requests from a procedure and one of
 * its steps. Both writers use the same helpers: putText encodes text as UTF-8, newItem opens a
 * sequence item, and putCodeItem settles what goes out when no code is stored. The worklist answer
 * comes from the columns alone, while the UPS answer is combined at its end with the attributes
 * kept from the peer. addRequestedKeys completes a data set that is already filled, so it has to
 * run after the writer.
 */
#include "dicom/objects/WorklistWriters.h"

#include "dicom/objects/UpsAttributes.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

namespace {

// UTF-8 is the encoding of ISO_IR 192, declared by both writers.
OFCondition putText(DcmItem &item, const DcmTagKey &tag, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // An empty text still gives the attribute, with no value. Backslashes in the text separate
    // values, and an attribute already there is replaced.
    return item.putAndInsertOFStringArray(tag, OFString(bytes.constData(), size_t(bytes.size())), OFTrue);
}

// Has to match what putText writes: with another character set declared here, readers would decode
// names and descriptions wrongly.
void putCharacterSet(DcmItem &dataset)
{
    dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
}

// A new item appended to the sequence (created when absent); null when the
// toolkit refuses.
DcmItem *newItem(DcmItem &parent, const DcmTagKey &sequence)
{
    DcmItem *item = nullptr;
    // Item number -2 appends a new item.
    if (parent.findOrCreateSequenceItem(sequence, item, -2).bad())
        return nullptr;
    // The parent owns the item; callers fill it but must not delete it.
    return item;
}

// Holds references, not copies: the row it is made from must outlive it. All four members have the
// same type, so an initializer in the wrong order (version before designator is the right one)
// compiles without a word.
struct Code
{
    const QString &value;
    const QString &schemeVersion;
    const QString &schemeDesignator;
    const QString &meaning;
};

// What a code sequence becomes when no code is stored.
enum class WithoutCode {
    EmptySequence,
    // Left out: worklist readers take an empty code sequence for an
    // incomplete item; a query that asks for it still gets it, empty.
    Absent,
};

// No code stored: the sequence goes out empty or not at all, never with an
// item whose Code Value is empty (which readers take for an incomplete record).
void putCodeItem(DcmItem &parent, const DcmTagKey &sequence, const Code &code,
                 WithoutCode withoutCode = WithoutCode::EmptySequence)
{
    // The value alone decides: one of blanks counts as no code, and a meaning or scheme stored
    // without a value is not sent.
    if (code.value.trimmed().isEmpty()) {
        if (withoutCode == WithoutCode::EmptySequence)
            parent.insertEmptyElement(sequence, OFTrue);
        return;
    }
    DcmItem *item = newItem(parent, sequence);
    if (!item)
        return;
    putText(*item, DCM_CodeMeaning, code.meaning);
    putText(*item, DCM_CodeValue, code.value);
    putText(*item, DCM_CodingSchemeDesignator, code.schemeDesignator);
    putText(*item, DCM_CodingSchemeVersion, code.schemeVersion);
}

// The result refers into procedure, so it must not be made from a temporary that ends before the
// code is written.
template<typename Step> Code procedureCode(const RequestedProcedure<Step> &procedure)
{
    return { procedure.rpcsCodeValue, procedure.rpcsCodingSchemeVersion, procedure.rpcsCodingSchemeDesignator,
             procedure.rpcsCodeMeaning };
}

Code workitemCode(const UnifiedProcedureStep &step)
{
    return { step.upcsCodeValue, step.upcsCodingSchemeVersion, step.upcsCodingSchemeDesignator,
             step.upcsCodeMeaning };
}

void putNumberText(DcmItem &item, const DcmTagKey &tag, int value)
{
    putText(item, tag, QString::number(value));
}

// Shared by both writers. The texts go out even when empty, as attributes without a value. The
// pregnancy status is a binary number, so an unknown one cannot be written as text: 4 goes out as
// 4, while 0 or 5 gives an empty attribute.
template<typename Step> void putPatient(DcmItem &dataset, const RequestedProcedure<Step> &procedure)
{
    putText(dataset, DCM_AdmissionID, procedure.admissionId);
    putText(dataset, DCM_PatientBirthDate, procedure.patientDob);
    putText(dataset, DCM_PatientID, procedure.pid);
    putText(dataset, DCM_PatientName, procedure.patientName);
    putText(dataset, DCM_PatientSex, procedure.patientSex);
    putText(dataset, DCM_PatientWeight, procedure.patientWeight);
    // 1 to 4 are the defined values; anything else is not known.
    if (procedure.pregnancyStatus >= 1 && procedure.pregnancyStatus <= 4)
        dataset.putAndInsertUint16(DCM_PregnancyStatus, Uint16(procedure.pregnancyStatus));
    else
        dataset.insertEmptyElement(DCM_PregnancyStatus, OFTrue);
}

// The item is made even when no performer is stored; its name and organization are then empty.
void putPerformer(DcmItem &parent, const DcmTagKey &sequence, const UnifiedProcedureStep &step)
{
    if (DcmItem *item = newItem(parent, sequence)) {
        putText(*item, DCM_HumanPerformerName, step.performerName);
        putText(*item, DCM_HumanPerformerOrganization, step.performerOrganization);
    }
}

} // namespace

// Adds to the answer, without a value, each key the request names and the answer lacks, and goes
// down into sequences the same way. Values the answer already holds are not touched, and the
// request is only read.
void addRequestedKeys(DcmItem &answer, DcmItem &request)
{
    for (unsigned long i = 0; i < request.card(); ++i) {
        DcmElement *asked = request.getElement(i);
        if (!asked)
            continue;
        const DcmTag tag = asked->getTag();
        // These are no keys to give back: the answer has its own character set, the level belongs
        // to the query, and element 0 is a group length.
        if (tag == DCM_SpecificCharacterSet || tag == DCM_QueryRetrieveLevel || tag.getElement() == 0)
            continue;
        DcmElement *given = nullptr;
        if (answer.findAndGetElement(tag, given, OFFalse).bad() || !given) {
            // The copied tag brings its VR along, so a sequence asked for becomes a sequence
            // without items.
            answer.insertEmptyElement(tag, OFTrue);
            continue;
        }
        auto *askedSequence = dynamic_cast<DcmSequenceOfItems *>(asked);
        auto *givenSequence = dynamic_cast<DcmSequenceOfItems *>(given);
        // A sequence asked for without items names no keys inside it, so the items of the answer
        // stay as they are.
        if (!askedSequence || !givenSequence || askedSequence->card() == 0)
            continue;
        // The first item of the request is the pattern for all items of the answer: with two items
        // given and one asked, both get the missing keys.
        for (unsigned long n = 0; n < givenSequence->card(); ++n)
            addRequestedKeys(*givenSequence->getItem(n), *askedSequence->getItem(0));
    }
}

// Joins a stored date and time into one value: "20240305" and "143000" give "20240305143000".
// Without a valid time the day starts at midnight, "20240305000000"; without a valid date the
// result is empty, whatever the time.
QString dicomDateTime(const QString &date, const QString &time)
{
    const QDate day = QDate::fromString(date, QStringLiteral("yyyyMMdd"));
    if (!day.isValid())
        return QString();
    QTime clock = QTime::fromString(time, QStringLiteral("HHmmss"));
    if (!clock.isValid())
        clock = QTime(0, 0);
    return QDateTime(day, clock).toString(QStringLiteral("yyyyMMddHHmmss"));
}

// Describes the first step of the procedure; further steps are not written, so a caller that wants
// them answered has to pass each one first in a procedure of its own.
std::unique_ptr<DcmDataset> writeWorklistResponse(const ScheduledProceduresWorklist &procedure)
{
    auto dataset = std::make_unique<DcmDataset>();
    // Callers pass procedures with steps; an empty one still gives a data set.
    const ScheduledProcedureStep step
        = procedure.steps.isEmpty() ? ScheduledProcedureStep() : procedure.steps.first();
    putCharacterSet(*dataset);
    putNumberText(*dataset, DCM_RequestedProcedureID, procedure.id);
    putText(*dataset, DCM_AccessionNumber, procedure.accessionNumber);
    putPatient(*dataset, procedure);
    putText(*dataset, DCM_RequestedProcedureDescription, procedure.procDescription);
    putText(*dataset, DCM_StudyInstanceUID, procedure.studyUid);
    // The step's one physician name serves three attributes: these two and the Scheduled
    // Performing Physician's Name in the step item.
    putText(*dataset, DCM_ReferringPhysicianName, step.physicianName);
    putText(*dataset, DCM_RequestingPhysician, step.physicianName);
    dataset->insertEmptyElement(DCM_Allergies, OFTrue);
    putCodeItem(*dataset, DCM_RequestedProcedureCodeSequence, procedureCode(procedure), WithoutCode::Absent);

    if (DcmItem *item = newItem(*dataset, DCM_ScheduledProcedureStepSequence)) {
        putText(*item, DCM_ScheduledProcedureStepStartDate, step.startDate);
        putText(*item, DCM_Modality, step.modality);
        putText(*item, DCM_ScheduledProcedureStepStartTime, step.startTime);
        putText(*item, DCM_ScheduledStationAETitle, step.stationAeTitle);
        putText(*item, DCM_ScheduledPerformingPhysicianName, step.physicianName);
        putText(*item, DCM_ScheduledProcedureStepDescription, step.stepDescription);
        putNumberText(*item, DCM_ScheduledProcedureStepID, step.id);
        putText(*item, DCM_ScheduledProcedureStepStatus, step.status);
        // The braces follow the member order of Code. The references point into the local step,
        // which lives until the function returns.
        putCodeItem(*item, DCM_ScheduledProtocolCodeSequence,
                    { step.spcsCodeValue, step.spcsCodingSchemeVersion, step.spcsCodingSchemeDesignator,
                      step.spcsCodeMeaning },
                    WithoutCode::Absent);
    }
    return dataset;
}

// Writes what the columns hold, then lets the kept attributes take precedence. A value set here is
// therefore a default for most attributes, and final for those the server keeps itself, such as
// the state and the modification date-time.
std::unique_ptr<DcmDataset> writeUpsDataset(const UnifiedProceduresWorklist &workitem)
{
    auto dataset = std::make_unique<DcmDataset>();
    // The last step is the one described, unlike in the worklist answer, which takes the first.
    const UnifiedProcedureStep step = workitem.steps.isEmpty() ? UnifiedProcedureStep() : workitem.steps.last();
    putCharacterSet(*dataset);
    dataset->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.34.6.1");
    putText(*dataset, DCM_SOPInstanceUID, step.instanceUid);
    putPatient(*dataset, workitem);
    // The column holds the server's own status value; dicomTerm turns it into the term sent. The
    // test for a cancellation further down compares the stored value, not this term.
    putText(*dataset, DCM_ProcedureStepState, UpsState::dicomTerm(step.stepStatus));
    putText(*dataset, DCM_InputReadinessState, step.readinessState);
    putText(*dataset, DCM_ProcedureStepLabel, step.stepDescription);
    putText(*dataset, DCM_ScheduledProcedureStepPriority, step.priority);
    putNumberText(*dataset, DCM_ScheduledProcedureStepID, step.id);
    putText(*dataset, DCM_ScheduledProcedureStepStartDateTime, dicomDateTime(step.startDate, step.startTime));
    putText(*dataset, DCM_ScheduledProcedureStepModificationDateTime, dicomDateTime(step.updateDate, step.updateTime));

    // Read before the request item is made, which needs an attribute from it, and handed over to
    // answer at the end. Null when nothing is kept.
    std::unique_ptr<DcmDataset> kept = UpsAttributes::read(step.dataset);
    if (DcmItem *request = newItem(*dataset, DCM_ReferencedRequestSequence)) {
        // No column holds the Requested Procedure ID: it is the one the
        // workitem was given at the top level, if any.
        OFString requestedProcedureId;
        // The search does not go down into sequences. When nothing is found the string stays
        // empty, and the ID goes out without a value.
        if (kept)
            kept->findAndGetOFStringArray(DCM_RequestedProcedureID, requestedProcedureId, OFFalse);
        request->putAndInsertString(DCM_RequestedProcedureID, requestedProcedureId.c_str());
        putText(*request, DCM_AccessionNumber, workitem.accessionNumber);
        putText(*request, DCM_RequestedProcedureDescription, workitem.procDescription);
        putText(*request, DCM_StudyInstanceUID, workitem.studyUid);
        putCodeItem(*request, DCM_RequestedProcedureCodeSequence, procedureCode(workitem));
    }
    putPerformer(*dataset, DCM_ScheduledHumanPerformersSequence, step);
    putCodeItem(*dataset, DCM_ScheduledWorkitemCodeSequence, workitemCode(step));

    // What the server itself recorded of a cancellation; what a performer
    // did and when it ended come only from what the performer set.
    if (step.stepStatus == QLatin1String(UpsState::Canceled)) {
        // This item is made for a canceled step alone. When the peer's own progress item was kept,
        // answer adds to it just the attributes it lacks, so a cancellation time the peer gave
        // stays.
        if (DcmItem *progress = newItem(*dataset, DCM_ProcedureStepProgressInformationSequence)) {
            putText(*progress, DCM_ProcedureStepCancellationDateTime, dicomDateTime(step.finishDate, step.finishTime));
            putCodeItem(*progress, DCM_ProcedureStepDiscontinuationReasonCodeSequence, workitemCode(step));
        }
    }
    // Both data sets are given away here; neither may be used after this call.
    return UpsAttributes::answer(std::move(kept), std::move(dataset));
}
