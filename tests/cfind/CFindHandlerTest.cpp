/*
 * Calls fillFindResponse and cFindCallback directly, with datasets and records built by hand. The
 * response tests start from the dataset of a request, let fillFindResponse overwrite it in place
 * from study, series and object records, and read the values back. The callback tests pass a
 * zeroed response structure and then look at its DIMSE status and at the two dataset pointers the
 * callback has to set. They cover the paths that end without an answer: a cancel, a missing
 * identifier and an unknown query level.
 */
#include "dicom/net/CFindHandler.h"
#include "core/Logger.h"
#include "tests/cfind/CFindTestSupport.h"
#include "tests/database/DatabaseTestSupport.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrul.h>

using CFindTest::responseText;

namespace {

// The values are chosen to expose mistakes: the name has characters outside ASCII, the modalities
// are two values joined by a backslash, and the two counts differ, so swapped fields would show.
Study studyRecord()
{
    Study study;
    study.pid = QStringLiteral("P1");
    study.patientName = QStringLiteral("Müller^Jürgen");
    study.studyUid = QStringLiteral("1.2.3");
    study.studyDate = QStringLiteral("20240315");
    study.setStudyId(QStringLiteral("S-1"));
    study.modalities = QStringLiteral("CT\\MR");
    study.seriesCount = 2;
    study.imagesCount = 17;
    return study;
}

// A request identifier as a peer sends it: Latin-1 text, keys the server
// keeps and keys it does not, a sequence and a group length.
DcmDataset requestIdentifier()
{
    DcmDataset request;
    request.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    request.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
    // \xFC is the Latin-1 byte for ü, matching the character set declared above. The escape ends
    // at the asterisk because that is not a hexadecimal digit.
    request.putAndInsertOFStringArray(DCM_PatientName, OFString("M\xFC*"));
    request.insertEmptyElement(DCM_StudyInstanceUID);
    request.insertEmptyElement(DCM_ModalitiesInStudy);
    request.insertEmptyElement(DCM_NumberOfStudyRelatedInstances);
    request.insertEmptyElement(DCM_NumberOfStudyRelatedSeries);
    request.insertEmptyElement(DCM_StudyID);
    // This key and the next carry values on purpose: only a filled key can show that the response
    // clears what the peer sent.
    request.putAndInsertString(DCM_PatientComments, "sent by the peer");
    request.putAndInsertString(DCM_NumberOfPatientRelatedStudies, "99");
    DcmItem *item = nullptr;
    // Item number -2 tells DCMTK to append a new item, creating the sequence when it does not
    // exist yet.
    request.findOrCreateSequenceItem(DCM_OtherPatientIDsSequence, item, -2);
    item->putAndInsertString(DCM_PatientID, "OTHER");
    // An element with number 0000 is the group length. insert passes ownership of the new element
    // to the dataset.
    request.insert(new DcmUnsignedLong(DcmTag(0x0010, 0x0000, EVR_UL)));
    return request;
}

} // namespace

TEST(CFindResponse, KeptKeysGetTheRecordsValuesInUtf8AndOthersComeBackEmpty)
{
    // The response begins as the request itself, so whatever fillFindResponse leaves alone still
    // has the peer's value.
    DcmDataset response = requestIdentifier();
    const Study study = studyRecord();
    fillFindResponse(response, &study, nullptr, nullptr, QStringLiteral("ISO_IR 192"));

    OFString raw;
    ASSERT_TRUE(response.findAndGetOFStringArray(DCM_PatientName, raw).good());
    // The name is compared as raw bytes, because the dataset still declares ISO_IR 100 at this
    // point while the text written is already UTF-8.
    EXPECT_EQ(QByteArray(raw.c_str()), QStringLiteral("Müller^Jürgen").toUtf8());
    EXPECT_EQ(responseText(response, DCM_StudyInstanceUID), QStringLiteral("1.2.3"));
    EXPECT_EQ(responseText(response, DCM_ModalitiesInStudy), QStringLiteral("CT\\MR"));
    EXPECT_EQ(responseText(response, DCM_NumberOfStudyRelatedInstances), QStringLiteral("17"));
    EXPECT_EQ(responseText(response, DCM_NumberOfStudyRelatedSeries), QStringLiteral("2"));
    EXPECT_EQ(responseText(response, DCM_StudyID), QStringLiteral("S-1"));

    EXPECT_EQ(responseText(response, DCM_PatientComments), QString());
    EXPECT_EQ(responseText(response, DCM_NumberOfPatientRelatedStudies), QString());
    DcmSequenceOfItems *sequence = nullptr;
    ASSERT_TRUE(response.findAndGetSequence(DCM_OtherPatientIDsSequence, sequence).good());
    // The sequence element stays in the response, but the item with the other patient ID is gone.
    EXPECT_EQ(sequence->card(), 0u);
    // "<absent>" differs from an empty text: the group length is removed altogether, not just
    // emptied.
    EXPECT_EQ(responseText(response, DcmTagKey(0x0010, 0x0000)), QStringLiteral("<absent>"));
    // Left for the caller, which sets both.
    EXPECT_EQ(responseText(response, DCM_SpecificCharacterSet), QStringLiteral("ISO_IR 100"));
    EXPECT_EQ(responseText(response, DCM_QueryRetrieveLevel), QStringLiteral("STUDY"));
}

TEST(CFindResponse, StudyTableFirstThenSeriesThenObject)
{
    // The series brings a filled study record of its own, from which the study UID is taken when
    // no study is passed.
    auto series = std::make_unique<Series>(new Study(studyRecord()));
    series->uid = QStringLiteral("1.2.3.4");
    series->modality = QStringLiteral("MR");
    series->number = QStringLiteral("7");
    series->objectsCount = 9;
    series->spsId = QStringLiteral("SPS-1");
    // The study behind the object is left empty, so the study values expected below cannot have
    // come from the object.
    DicomObject object(new Series(new Study()));
    object.series->uid = QStringLiteral("1.2.3.4");
    object.sopInstanceUid = QStringLiteral("1.2.3.4.5");
    object.sopClassUid = QStringLiteral("1.2.840.10008.5.1.4.1.1.4");
    object.number = QStringLiteral("3");

    DcmDataset response;
    for (const DcmTagKey &tag : { DCM_StudyInstanceUID, DCM_SeriesInstanceUID, DCM_Modality, DCM_SeriesNumber,
                                  DCM_NumberOfSeriesRelatedInstances, DCM_ScheduledProcedureStepID, DCM_SOPInstanceUID,
                                  DCM_SOPClassUID, DCM_InstanceNumber, DCM_PatientName, DCM_Rows })
        response.insertEmptyElement(tag);
    response.putAndInsertString(DCM_ImageComments, "sent by the peer");

    // Without an object record its keys come back empty.
    DcmDataset seriesOnly(response);
    // seriesOnly was copied before response is filled, so the two calls do not influence each
    // other.
    fillFindResponse(seriesOnly, nullptr, series.get(), nullptr, QStringLiteral("ISO_IR 192"));
    EXPECT_EQ(responseText(seriesOnly, DCM_StudyInstanceUID), QStringLiteral("1.2.3")); // the series' study
    EXPECT_EQ(responseText(seriesOnly, DCM_SOPInstanceUID), QString());
    // The study of the series does have a patient name, yet without a study record the name stays
    // empty and just the study UID is taken over.
    EXPECT_EQ(responseText(seriesOnly, DCM_PatientName), QString());

    const Study study = studyRecord();
    fillFindResponse(response, &study, series.get(), &object, QStringLiteral("ISO_IR 192"));
    EXPECT_EQ(responseText(response, DCM_StudyInstanceUID), QStringLiteral("1.2.3"));
    EXPECT_EQ(responseText(response, DCM_SeriesInstanceUID), QStringLiteral("1.2.3.4"));
    EXPECT_EQ(responseText(response, DCM_Modality), QStringLiteral("MR"));
    EXPECT_EQ(responseText(response, DCM_SeriesNumber), QStringLiteral("7"));
    EXPECT_EQ(responseText(response, DCM_NumberOfSeriesRelatedInstances), QStringLiteral("9"));
    EXPECT_EQ(responseText(response, DCM_ScheduledProcedureStepID), QStringLiteral("SPS-1"));
    EXPECT_EQ(responseText(response, DCM_SOPInstanceUID), QStringLiteral("1.2.3.4.5"));
    EXPECT_EQ(responseText(response, DCM_SOPClassUID), QStringLiteral("1.2.840.10008.5.1.4.1.1.4"));
    EXPECT_EQ(responseText(response, DCM_InstanceNumber), QStringLiteral("3"));
    EXPECT_EQ(responseText(response, DCM_PatientName), QStringLiteral("Müller^Jürgen"));
    // None of the three records has a value for this key, so it comes back empty like the comment
    // below it, even though all records are given.
    EXPECT_EQ(responseText(response, DCM_Rows), QString());
    EXPECT_EQ(responseText(response, DCM_ImageComments), QString());
}

TEST(CFindCallback, CancelAndMissingIdentifierAnswerWithoutData)
{
    CFindContext context;
    T_DIMSE_C_FindRQ request {};
    T_DIMSE_C_FindRSP response {};
    DcmDataset identifier = requestIdentifier();
    // The address is invalid on purpose: the callback must overwrite the pointer without reading
    // or deleting what it points at.
    DcmDataset *answer = reinterpret_cast<DcmDataset *>(0x1); // must be cleared
    DcmDataset *detail = new DcmDataset(); // must be deleted and cleared

    // The cancel flag is set on the third response, with a valid identifier, so the cancel alone
    // decides the status.
    cFindCallback(&context, OFTrue, &request, &identifier, 3, &response, &answer, &detail);
    // 0xFE00 is the DICOM status for a query ended by a cancel.
    EXPECT_EQ(response.DimseStatus, 0xFE00);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(detail, nullptr);

    cFindCallback(&context, OFFalse, &request, nullptr, 1, &response, &answer, &detail);
    // 0xC000 is the "unable to process" failure. Here there is no cancel; the missing identifier
    // causes it.
    EXPECT_EQ(response.DimseStatus, 0xC000);
    EXPECT_EQ(answer, nullptr);
}

TEST(CFindCallback, UnknownLevelFailsTheFirstResponse)
{
    // The capture has to exist before the callback runs, or the messages checked at the end would
    // be missed.
    DatabaseTest::LogCapture log(LogLevel::Debug);
    CFindContext context;
    context.connectionNumber = 42;
    T_DIMSE_C_FindRQ request {};
    T_DIMSE_C_FindRSP response {};
    DcmDataset identifier = requestIdentifier();
    // Replaces the STUDY value that requestIdentifier put in, leaving the rest of the identifier
    // valid.
    identifier.putAndInsertString(DCM_QueryRetrieveLevel, "WORKLIST");
    DcmDataset *answer = nullptr;
    DcmDataset *detail = nullptr;
    // Response number 1 is the first call for a query, where the level has to be recognised.
    cFindCallback(&context, OFFalse, &request, &identifier, 1, &response, &answer, &detail);
    EXPECT_EQ(response.DimseStatus, 0xC000);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(context.level, 4);
    EXPECT_TRUE(log.text().contains(QStringLiteral("HandlerCFind: Cannot define search level")));
    EXPECT_TRUE(log.text().contains(QStringLiteral("HandlerCFind: find result is false")));
}
