// The attributes a UPS workitem keeps beside its row: what is kept of a
// received data set, how an update replaces them, what completion needs and
// how the answer is made of them and of the columns.
#include "core/ConfigKeys.h"
#include "core/Configuration.h"
#include "database/RequestedProcedure.h"
#include "dicom/objects/UpsAttributes.h"
#include "dicom/objects/WorklistWriters.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <memory>

namespace {

// Decodes as UTF-8, so it suits kept attributes and answers but not the Latin-1 data set of
// creation(). An absent tag and an empty one both give an empty string; tests that care about the
// difference use tagExists. Nested items aren't searched.
QString text(DcmItem &item, const DcmTagKey &tag)
{
    OFString value;
    item.findAndGetOFStringArray(tag, value, OFFalse);
    return QString::fromUtf8(value.c_str());
}

// Gives null when the sequence or the item is missing, so a result that may be absent has to be
// checked before it is dereferenced. The item stays owned by its parent.
DcmItem *item(DcmItem &parent, const DcmTagKey &sequence, int index = 0)
{
    DcmItem *found = nullptr;
    return parent.findAndGetSequenceItem(sequence, found, index, OFFalse).good() ? found : nullptr;
}

unsigned long itemCount(DcmItem &parent, const DcmTagKey &sequence)
{
    DcmSequenceOfItems *found = nullptr;
    // A missing sequence counts as 0, the same as one without items.
    return parent.findAndGetSequence(sequence, found, OFFalse).good() && found ? found->card() : 0;
}

DcmItem *appendItem(DcmItem &parent, const DcmTagKey &sequence)
{
    DcmItem *added = nullptr;
    // The index -2 appends a new item, and creates the sequence if needed; 0 would return the
    // first item again on a second call.
    parent.findOrCreateSequenceItem(sequence, added, -2);
    return added;
}

// Each call adds one more item, so two calls with the same sequence give two codes in call order.
void putCode(DcmItem &parent, const DcmTagKey &sequence, const char *value, const char *meaning)
{
    DcmItem *code = appendItem(parent, sequence);
    code->putAndInsertString(DCM_CodeValue, value);
    code->putAndInsertString(DCM_CodingSchemeDesignator, "99TEST");
    code->putAndInsertString(DCM_CodeMeaning, meaning);
}

// A creation as a scheduler sends it, in Latin-1, with what the columns
// do not hold.
std::unique_ptr<DcmDataset> creation()
{
    auto dataset = std::make_unique<DcmDataset>();
    dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
    // Single Latin-1 bytes, which aren't valid UTF-8, so a missing conversion shows up in the
    // name. A hex escape takes in every hex digit after it; here the letters l and r end the two
    // escapes.
    dataset->putAndInsertString(DCM_PatientName, "M\xFCller^J\xF6rg");
    dataset->putAndInsertString(DCM_ProcedureStepState, "SCHEDULED");
    // Present but without a value, so the tests can show that even an empty one isn't kept.
    dataset->insertEmptyElement(DCM_TransactionUID);
    // A date-time cut to the year, which is valid in DICOM. Separate date and time columns can't
    // express this precision, so only the kept data set can give it back.
    dataset->putAndInsertString(DCM_ScheduledProcedureStepStartDateTime, "2026");
    dataset->putAndInsertString(DCM_CommentsOnTheScheduledProcedureStep, "bring the old films");
    dataset->putAndInsertString(DCM_ExpectedCompletionDateTime, "20260102120000");
    DcmItem *input = appendItem(*dataset, DCM_InputInformationSequence);
    input->putAndInsertString(DCM_StudyInstanceUID, "1.2.3.10");
    DcmItem *sop = appendItem(*input, DCM_ReferencedSOPSequence);
    sop->putAndInsertString(DCM_ReferencedSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
    sop->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.3.10.1.1");
    appendItem(*input, DCM_DICOMRetrievalSequence)->putAndInsertString(DCM_RetrieveAETitle, "ARCHIVE");
    DcmItem *request = appendItem(*dataset, DCM_ReferencedRequestSequence);
    request->putAndInsertString(DCM_RequestedProcedureID, "RP-7");
    // Four characters over the 16 that this attribute's value type allows, so cutting has a
    // visible effect.
    request->putAndInsertString(DCM_AccessionNumber, "ACC-0123456789012345"); // 20 characters
    putCode(*request, DCM_RequestedProcedureCodeSequence, "RPC1", "Requested code");
    // Two items in one sequence let the tests tell replacing the whole sequence from changing a
    // single item.
    putCode(*dataset, DCM_ScheduledWorkitemCodeSequence, "W1", "first");
    putCode(*dataset, DCM_ScheduledWorkitemCodeSequence, "W2", "second");
    putCode(*dataset, DCM_ScheduledStationNameCodeSequence, "ST1", "Station");
    return dataset;
}

// Makes a row whose column values differ from those of creation(), so an answer shows where each
// value came from: "MÜLLER^COLUMN" is the column, "Müller^Jörg" the kept data set. The finish and
// cancellation columns are filled whatever the state, which leaves the state alone to decide
// whether they are used.
UnifiedProceduresWorklist workitemOf(const QByteArray &kept, const QString &state)
{
    UnifiedProceduresWorklist workitem;
    workitem.id = 7; // a row number, never an answered ID
    workitem.patientName = QStringLiteral("MÜLLER^COLUMN");
    workitem.accessionNumber = QStringLiteral("ACC-COLUMN");
    UnifiedProcedureStep step;
    step.instanceUid = QStringLiteral("1.2.3.4");
    // Takes the state in its column spelling, with an underscore, as in IN_PROGRESS.
    step.stepStatus = state;
    // Filled so that its absence from the answer proves something.
    step.transactionUid = QStringLiteral("2.25.1");
    step.stepDescription = QStringLiteral("from the column");
    step.startDate = QStringLiteral("20260101");
    step.startTime = QStringLiteral("000000");
    step.updateDate = QStringLiteral("20260301");
    step.updateTime = QStringLiteral("101500");
    step.finishDate = QStringLiteral("20260302");
    step.finishTime = QStringLiteral("090000");
    step.upcsCodeValue = QStringLiteral("REASON");
    step.upcsCodeMeaning = QStringLiteral("reason of the cancellation");
    step.dataset = kept;
    workitem.addStep(step);
    return workitem;
}

// The settings are shared by the whole process and one test changes a value in them, so they are
// closed on both sides of each test to keep the tests independent of their order.
class UpsAttributesTest : public ::testing::Test
{
protected:
    void SetUp() override { Configuration::Settings::instance().close(); }
    void TearDown() override { Configuration::Settings::instance().close(); }
};

TEST_F(UpsAttributesTest, KeepsWhatWasSentInUtf8WithoutWhatTheServerKeeps)
{
    const std::unique_ptr<DcmDataset> sent = creation();
    // A round trip: fromReceived turns the data set into bytes and read parses them back.
    const std::unique_ptr<DcmDataset> kept = UpsAttributes::read(UpsAttributes::fromReceived(*sent));
    ASSERT_TRUE(kept);
    EXPECT_EQ(text(*kept, DCM_PatientName), QStringLiteral("Müller^Jörg"));
    // The first three have columns of their own in the row, and a second copy here could
    // contradict them. The character set is dropped as well, so whoever reads the kept bytes has
    // to take them as UTF-8.
    for (const DcmTagKey &tag : { DCM_SOPInstanceUID, DCM_ProcedureStepState, DCM_TransactionUID, DCM_SpecificCharacterSet })
        EXPECT_FALSE(kept->tagExists(tag)) << tag.toString().c_str();
    // The year must not be padded to a full date and time.
    EXPECT_EQ(text(*kept, DCM_ScheduledProcedureStepStartDateTime), QStringLiteral("2026"));
    DcmItem *input = item(*kept, DCM_InputInformationSequence);
    ASSERT_TRUE(input);
    EXPECT_EQ(text(*item(*input, DCM_ReferencedSOPSequence), DCM_ReferencedSOPInstanceUID), QStringLiteral("1.2.3.10.1.1"));
    EXPECT_EQ(text(*item(*input, DCM_DICOMRetrievalSequence), DCM_RetrieveAETitle), QStringLiteral("ARCHIVE"));
    EXPECT_EQ(itemCount(*kept, DCM_ScheduledWorkitemCodeSequence), 2u);
    EXPECT_EQ(text(*item(*kept, DCM_ReferencedRequestSequence), DCM_AccessionNumber),
              QStringLiteral("ACC-0123456789012345"));

    // Cut where the worklist store cuts, when it does.
    Config::dicomCutAccessionAndStudyidToStandard.setValue(true);
    // The same data set is converted again with the setting on, so the cut happens on receipt and
    // reaches into nested items: of 20 characters the first 16 remain, "ACC-" and twelve digits.
    const std::unique_ptr<DcmDataset> cut = UpsAttributes::read(UpsAttributes::fromReceived(*sent));
    EXPECT_EQ(text(*item(*cut, DCM_ReferencedRequestSequence), DCM_AccessionNumber), QStringLiteral("ACC-012345678901"));

    // Nothing to keep is stored as empty bytes. read answers null both for those and for bytes it
    // can't parse, so its result needs a check before use.
    EXPECT_TRUE(UpsAttributes::fromReceived(*std::make_unique<DcmDataset>()).isEmpty());
    EXPECT_FALSE(UpsAttributes::read(QByteArray()));
    EXPECT_FALSE(UpsAttributes::read(QByteArrayLiteral("not a data set")));
}

TEST_F(UpsAttributesTest, AnUpdateReplacesWholeAttributesAndKeepsTheOthers)
{
    const QByteArray kept = UpsAttributes::fromReceived(*creation());
    DcmDataset changes;
    // Sent along with an update but not part of the workitem's attributes; the check at the end
    // shows that it doesn't get into the kept ones.
    changes.putAndInsertString(DCM_TransactionUID, "2.25.1");
    putCode(changes, DCM_ScheduledWorkitemCodeSequence, "W3", "only one now");
    DcmItem *performed = appendItem(changes, DCM_UnifiedProcedureStepPerformedProcedureSequence);
    performed->putAndInsertString(DCM_PerformedProcedureStepEndDateTime, "20260102");
    // The order of the arguments matters: the second one wins where both hold an attribute.
    const std::unique_ptr<DcmDataset> merged
        = UpsAttributes::read(UpsAttributes::merged(kept, UpsAttributes::fromReceived(changes)));
    ASSERT_TRUE(merged);
    // Replacement works on the whole sequence. W1 and W2 give way to the single W3; merging item
    // by item would have left W2 behind and a count of 2.
    EXPECT_EQ(itemCount(*merged, DCM_ScheduledWorkitemCodeSequence), 1u);
    EXPECT_EQ(text(*item(*merged, DCM_ScheduledWorkitemCodeSequence), DCM_CodeValue), QStringLiteral("W3"));
    EXPECT_EQ(text(*merged, DCM_CommentsOnTheScheduledProcedureStep), QStringLiteral("bring the old films"));
    // An attribute that wasn't kept before is added.
    EXPECT_TRUE(item(*merged, DCM_UnifiedProcedureStepPerformedProcedureSequence));
    EXPECT_FALSE(merged->tagExists(DCM_TransactionUID));
    // Nothing kept yet (a workitem stored before): the changes are all.
    EXPECT_EQ(UpsAttributes::merged(QByteArray(), kept), kept);
    // Compared byte for byte, so an empty side must leave the encoding of the other one untouched.
    EXPECT_EQ(UpsAttributes::merged(kept, QByteArray()), kept);
}

TEST_F(UpsAttributesTest, CompletionNeedsThePerformedItemWithItsEndAndOutput)
{
    // Each row drops or spoils one requirement. A null end leaves the element out, while ""
    // inserts it without a value, and both fail. "20260101996000" has the right length but hour 99
    // and minute 60, so the value itself is examined. A plain day such as "20260102" is enough.
    const struct
    {
        const char *name;
        bool performed;
        const char *end; // null: absent
        bool output;
        bool meets;
    } cases[] = {
        { "nothing performed", false, nullptr, false, false },
        { "no end", true, nullptr, true, false },
        { "an empty end", true, "", true, false },
        { "an end that is no date-time", true, "20260101996000", true, false },
        { "no output", true, "20260102103000", false, false },
        { "end and an empty output", true, "20260102103000", true, true },
        { "an end of a day", true, "20260102", true, true },
    };
    for (const auto &row : cases) {
        DcmDataset changes;
        // Keeps the data set from being empty, so the first row tests a missing performed item and
        // not missing bytes.
        changes.putAndInsertString(DCM_PatientID, "P1");
        if (row.performed) {
            DcmItem *performed = appendItem(changes, DCM_UnifiedProcedureStepPerformedProcedureSequence);
            performed->putAndInsertString(DCM_PerformedProcedureStepStartDateTime, "20260102100000");
            if (row.end)
                performed->putAndInsertString(DCM_PerformedProcedureStepEndDateTime, row.end);
            // Inserts the sequence without items. Its presence satisfies the requirement, since
            // work may end without any output.
            if (row.output)
                performed->insertEmptyElement(DCM_OutputInformationSequence);
        }
        // Starts with a marker so that a failing row shows the function clearing the value, not
        // just leaving it alone.
        QString end = QStringLiteral("x");
        EXPECT_EQ(UpsAttributes::meetCompletionRequirements(UpsAttributes::fromReceived(changes), &end), row.meets)
            << row.name;
        // On success the end comes back as it was sent, so "20260102" isn't extended with a time.
        EXPECT_EQ(end, row.meets ? QLatin1String(row.end) : QString()) << row.name;
    }
}

// Checks four answers from writeUpsDataset: a workitem in progress, a completed one, a canceled
// one with progress, and one without kept attributes. The rule behind them is that the row decides
// state and UIDs, kept attributes come before columns, and columns fill the gaps.
TEST_F(UpsAttributesTest, TheAnswerIsWhatWasSentWithTheStateAndUidsOfTheRow)
{
    const QByteArray kept = UpsAttributes::fromReceived(*creation());
    const std::unique_ptr<DcmDataset> answer = writeUpsDataset(workitemOf(kept, QStringLiteral("IN_PROGRESS")));
    // The kept bytes name no character set, so the writer has to declare UTF-8 itself.
    EXPECT_EQ(text(*answer, DCM_SpecificCharacterSet), QStringLiteral("ISO_IR 192"));
    EXPECT_EQ(text(*answer, DCM_SOPClassUID), QStringLiteral("1.2.840.10008.5.1.4.34.6.1"));
    // The column's underscore becomes the space that DICOM uses in this value.
    EXPECT_EQ(text(*answer, DCM_ProcedureStepState), QStringLiteral("IN PROGRESS"));
    // Joined from the update columns: "20260301" and "101500".
    EXPECT_EQ(text(*answer, DCM_ScheduledProcedureStepModificationDateTime), QStringLiteral("20260301101500"));
    // The row holds 2.25.1, yet it must stay out: this UID is what the performer shows to change a
    // claimed workitem, so other readers shouldn't learn it.
    EXPECT_FALSE(answer->tagExists(DCM_TransactionUID));
    // Sent values win over their columns; what no column holds comes back.
    EXPECT_EQ(text(*answer, DCM_PatientName), QStringLiteral("Müller^Jörg"));
    // The columns would have given 20260101000000, a precision that nobody sent.
    EXPECT_EQ(text(*answer, DCM_ScheduledProcedureStepStartDateTime), QStringLiteral("2026"));
    EXPECT_EQ(text(*answer, DCM_ExpectedCompletionDateTime), QStringLiteral("20260102120000"));
    EXPECT_EQ(itemCount(*answer, DCM_ScheduledWorkitemCodeSequence), 2u);
    EXPECT_EQ(text(*item(*answer, DCM_ScheduledStationNameCodeSequence), DCM_CodeValue), QStringLiteral("ST1"));
    EXPECT_TRUE(item(*answer, DCM_InputInformationSequence));
    DcmItem *request = item(*answer, DCM_ReferencedRequestSequence);
    ASSERT_TRUE(request);
    // The ID that was sent, not the row number 7.
    EXPECT_EQ(text(*request, DCM_RequestedProcedureID), QStringLiteral("RP-7"));
    // Still 20 characters, as cutting isn't switched on in this test.
    EXPECT_EQ(text(*request, DCM_AccessionNumber), QStringLiteral("ACC-0123456789012345"));
    EXPECT_EQ(text(*item(*request, DCM_RequestedProcedureCodeSequence), DCM_CodeValue), QStringLiteral("RPC1"));
    // Columns complete what was not sent.
    EXPECT_EQ(text(*answer, DCM_ProcedureStepLabel), QStringLiteral("from the column"));
    // Expected even though neither creation() nor workitemOf() names a performer.
    EXPECT_TRUE(answer->tagExists(DCM_ScheduledHumanPerformersSequence));
    // Nothing of a performer is made up.
    EXPECT_FALSE(answer->tagExists(DCM_UnifiedProcedureStepPerformedProcedureSequence));

    // The finish columns are filled here, and still no performed item may be built from them. The
    // cancellation reason is filled too, but without the CANCELED state it adds no progress item.
    const std::unique_ptr<DcmDataset> completed = writeUpsDataset(workitemOf(kept, QStringLiteral("COMPLETED")));
    EXPECT_FALSE(completed->tagExists(DCM_UnifiedProcedureStepPerformedProcedureSequence));
    EXPECT_FALSE(completed->tagExists(DCM_ProcedureStepProgressInformationSequence));
    EXPECT_EQ(itemCount(*completed, DCM_ScheduledWorkitemCodeSequence), 2u);

    // A cancellation completes the progress item the performer set.
    DcmDataset progress;
    appendItem(progress, DCM_ProcedureStepProgressInformationSequence)
        ->putAndInsertString(DCM_ProcedureStepProgress, "40");
    // The progress is merged into the kept attributes first, as an update from the performer would
    // be.
    const std::unique_ptr<DcmDataset> canceled = writeUpsDataset(workitemOf(
        UpsAttributes::merged(kept, UpsAttributes::fromReceived(progress)), QStringLiteral("CANCELED")));
    DcmItem *progressItem = item(*canceled, DCM_ProcedureStepProgressInformationSequence);
    ASSERT_TRUE(progressItem);
    // The 40 has to survive in the same item that gets the cancellation, so the writer must extend
    // the existing item and not replace it.
    EXPECT_EQ(text(*progressItem, DCM_ProcedureStepProgress), QStringLiteral("40"));
    // Joined from the finish columns: "20260302" and "090000". The reason code below comes from
    // the row as well.
    EXPECT_EQ(text(*progressItem, DCM_ProcedureStepCancellationDateTime), QStringLiteral("20260302090000"));
    EXPECT_EQ(text(*item(*progressItem, DCM_ProcedureStepDiscontinuationReasonCodeSequence), DCM_CodeValue),
              QStringLiteral("REASON"));
    // Canceling leaves the scheduled codes as they were, in the order they were sent.
    EXPECT_EQ(text(*item(*canceled, DCM_ScheduledWorkitemCodeSequence), DCM_CodeValue), QStringLiteral("W1"));

    // Without kept attributes (stored before they were kept): the columns,
    // and a Requested Procedure ID only when one was given.
    const std::unique_ptr<DcmDataset> old = writeUpsDataset(workitemOf(QByteArray(), QStringLiteral("SCHEDULED")));
    // With no kept bytes the same columns that lost above now supply the values.
    EXPECT_EQ(text(*old, DCM_PatientName), QStringLiteral("MÜLLER^COLUMN"));
    EXPECT_EQ(text(*item(*old, DCM_ReferencedRequestSequence), DCM_AccessionNumber), QStringLiteral("ACC-COLUMN"));
    // text() gives an empty string whether the ID is absent or empty, so either form passes; the
    // row number 7 would not.
    EXPECT_EQ(text(*item(*old, DCM_ReferencedRequestSequence), DCM_RequestedProcedureID), QString());
}

} // namespace
