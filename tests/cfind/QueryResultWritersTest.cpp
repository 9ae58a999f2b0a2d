/*
 * Builds sample study, series and object records in memory, passes them to the functions that
 * write query responses, and reads the resulting datasets back attribute by attribute. The samples
 * nest: an object is made from a series, which is made from a study, so a response can be checked
 * for values taken from a higher level. Further tests cover the sequence of failed objects and the
 * retrieve and bulk data URLs. Only the tests of availability and failed items use a temporary
 * folder, as the storage device's path.
 */
#include "dicom/objects/QueryResultWriters.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrus.h>

namespace {

// Reads all values of an attribute joined by backslashes. An attribute that is present but empty
// gives an empty string, so the marker keeps it apart from a missing one. The search stays on the
// item's own level and does not look inside sequences.
QString text(DcmItem &item, const DcmTagKey &tag)
{
    OFString value;
    if (item.findAndGetOFStringArray(tag, value, OFFalse).bad())
        return QStringLiteral("<absent>");
    return QString::fromUtf8(value.c_str());
}

// An absent attribute gives EVR_UNKNOWN, so a comparison with a real VR fails instead of following
// a null pointer.
DcmEVR vrOf(DcmItem &item, const DcmTagKey &tag)
{
    DcmElement *element = nullptr;
    return item.findAndGetElement(tag, element, OFFalse).good() ? element->getVR() : EVR_UNKNOWN;
}

// Returns -1 for a missing sequence, which differs from 0 for one that is present without items.
int itemCount(DcmItem &item, const DcmTagKey &sequenceTag)
{
    DcmSequenceOfItems *sequence = nullptr;
    return item.findAndGetSequence(sequenceTag, sequence, OFFalse).good() && sequence ? int(sequence->card()) : -1;
}

// The name has non-ASCII letters so that a conversion error shows up in the comparison.
Study sampleStudy()
{
    Study study;
    study.pid = QStringLiteral("P1");
    study.patientName = QStringLiteral("Müller^Jürgen");
    study.patientSex = QStringLiteral("M");
    study.patientDob = QStringLiteral("19700101");
    study.studyUid = QStringLiteral("1.2.3");
    study.setStudyId(QStringLiteral("S1"));
    study.studyDate = QStringLiteral("20240315");
    study.studyTime = QStringLiteral("101500");
    study.description = QStringLiteral("Chest");
    study.setAccessionNumber(QStringLiteral("ACC1"));
    study.modalities = QStringLiteral("CT\\MR");
    study.physicianName = QStringLiteral("HOUSE^G");
    study.institutionName = QStringLiteral("General");
    study.seriesCount = 3;
    study.imagesCount = 120;
    return study;
}

// The 40 objects differ from the study's 120, so a writer that took the wrong level's count would
// be noticed.
std::unique_ptr<Series> sampleSeries()
{
    auto series = std::make_unique<Series>(new Study(sampleStudy()));
    series->uid = QStringLiteral("1.2.3.4");
    series->modality = QStringLiteral("CT");
    series->description = QStringLiteral("Axial");
    series->number = QStringLiteral("2");
    series->objectsCount = 40;
    series->spsId = QStringLiteral("SPS1");
    series->rpId = QStringLiteral("RP1");
    series->bodyPart = QStringLiteral("CHEST");
    return series;
}

// The series is released into the object, so this function keeps no pointer to it. Rows and
// columns differ so that a swap would show. The device path is the caller's, which lets a test
// decide whether the file exists.
std::unique_ptr<DicomObject> sampleObject(const QString &devicePath)
{
    auto object = std::make_unique<DicomObject>(sampleSeries().release());
    object->sopInstanceUid = QStringLiteral("1.2.3.4.5");
    object->sopClassUid = QStringLiteral("1.2.840.10008.5.1.4.1.1.2");
    object->number = QStringLiteral("7");
    object->rows = 512;
    object->columns = 256;
    object->bitsAllocated = 16;
    object->numberOfFrames = 1;
    object->storageDevice = new DicomStorageDevice(1, devicePath);
    return object;
}

} // namespace

TEST(QueryResultWriters, StudyResultHasItsFixedAttributesWithCountsAsIntegerStrings)
{
    const Study study = sampleStudy();
    // The empty list requests nothing extra, so only the fixed attributes are written.
    auto dataset = writeStudyQueryResult(study, QStringLiteral("http://pacs:8080/wado"), {});
    EXPECT_EQ(text(*dataset, DCM_PatientName), QStringLiteral("Müller^Jürgen"));
    EXPECT_EQ(text(*dataset, DCM_PatientID), QStringLiteral("P1"));
    EXPECT_EQ(text(*dataset, DCM_StudyInstanceUID), QStringLiteral("1.2.3"));
    EXPECT_EQ(text(*dataset, DCM_StudyID), QStringLiteral("S1"));
    EXPECT_EQ(text(*dataset, DCM_ModalitiesInStudy), QStringLiteral("CT\\MR"));
    EXPECT_EQ(text(*dataset, DCM_RetrieveURL), QStringLiteral("http://pacs:8080/wado/studies/1.2.3"));
    EXPECT_EQ(text(*dataset, DCM_NumberOfStudyRelatedSeries), QStringLiteral("3"));
    EXPECT_EQ(text(*dataset, DCM_NumberOfStudyRelatedInstances), QStringLiteral("120"));
    // The count is a number in the study, but the attribute must be an integer string, not a
    // binary integer.
    EXPECT_EQ(vrOf(*dataset, DCM_NumberOfStudyRelatedInstances), EVR_IS);
    // No character set of its own: the texts are in the local code page.
    EXPECT_EQ(text(*dataset, DCM_SpecificCharacterSet), QStringLiteral("<absent>"));
    // Study description is not a fixed attribute.
    EXPECT_EQ(text(*dataset, DCM_StudyDescription), QStringLiteral("<absent>"));
}

TEST(QueryResultWriters, RequestedAttributesComeFirstAndUnknownOnesAreEmpty)
{
    Study study = sampleStudy();
    // The study description appears only because it is requested here. Patient comments have no
    // value to give, yet the attribute must be present and empty; text() would return "<absent>"
    // if it were left out.
    auto dataset = writeStudyQueryResult(study, QString(), { DCM_StudyDescription, DCM_PatientComments });
    EXPECT_EQ(text(*dataset, DCM_StudyDescription), QStringLiteral("Chest"));
    EXPECT_EQ(text(*dataset, DCM_PatientComments), QString());

    // Without a study UID no URL can be formed, and the attribute stays in the response, empty,
    // even though a base is given.
    study.studyUid.clear();
    dataset = writeStudyQueryResult(study, QStringLiteral("http://pacs"), {});
    EXPECT_EQ(text(*dataset, DCM_RetrieveURL), QString());
}

TEST(QueryResultWriters, SeriesResultWithRequestedStudyAttributeAndRequestAttributeItems)
{
    const auto series = sampleSeries();
    // The scheduled step ID belongs inside a sequence item, so requesting it creates an item of
    // its own.
    auto dataset
        = writeSeriesQueryResult(*series, QStringLiteral("/dicomweb"), { DCM_ScheduledProcedureStepID, DCM_PatientID });
    EXPECT_EQ(text(*dataset, DCM_RetrieveURL), QStringLiteral("/dicomweb/studies/1.2.3/series/1.2.3.4"));
    EXPECT_EQ(text(*dataset, DCM_NumberOfSeriesRelatedInstances), QStringLiteral("40"));
    EXPECT_EQ(text(*dataset, DCM_PatientID), QStringLiteral("P1")); // from the series' study
    // One item from the requested attribute, one from the fixed attributes.
    ASSERT_EQ(itemCount(*dataset, DCM_RequestAttributesSequence), 2);
    // Requested attributes are written before the fixed ones, so item 0 holds just the step ID
    // asked for, and item 1 holds both IDs.
    DcmItem *first = nullptr;
    DcmItem *second = nullptr;
    ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_RequestAttributesSequence, first, 0).good());
    ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_RequestAttributesSequence, second, 1).good());
    EXPECT_EQ(text(*first, DCM_ScheduledProcedureStepID), QStringLiteral("SPS1"));
    EXPECT_EQ(text(*first, DCM_RequestedProcedureID), QStringLiteral("<absent>"));
    EXPECT_EQ(text(*second, DCM_ScheduledProcedureStepID), QStringLiteral("SPS1"));
    EXPECT_EQ(text(*second, DCM_RequestedProcedureID), QStringLiteral("RP1"));
}

TEST(QueryResultWriters, InstanceResultReportsWhetherTheFileIsOnline)
{
    QTemporaryDir device;
    ASSERT_TRUE(device.isValid());
    // Nothing has been written to the new folder yet, so the first result must say UNAVAILABLE.
    auto object = sampleObject(device.path());
    auto dataset = writeInstanceQueryResult(*object, QStringLiteral("/wado"), { DCM_BodyPartExamined, DCM_Rows });
    EXPECT_EQ(text(*dataset, DCM_InstanceAvailability), QStringLiteral("UNAVAILABLE"));
    EXPECT_EQ(text(*dataset, DCM_RetrieveURL),
              QStringLiteral("/wado/studies/1.2.3/series/1.2.3.4/instances/1.2.3.4.5"));
    EXPECT_EQ(text(*dataset, DCM_BodyPartExamined), QStringLiteral("CHEST"));
    EXPECT_EQ(vrOf(*dataset, DCM_Rows), EVR_US);
    // Rows is a binary integer, so it is read as a number instead of through text().
    Uint16 rows = 0;
    EXPECT_TRUE(dataset->findAndGetUint16(DCM_Rows, rows).good());
    EXPECT_EQ(rows, 512);
    EXPECT_EQ(vrOf(*dataset, DCM_NumberOfFrames), EVR_IS);
    EXPECT_EQ(text(*dataset, DCM_NumberOfFrames), QStringLiteral("1"));
    EXPECT_EQ(text(*dataset, DCM_InstanceNumber), QStringLiteral("7"));

    // The folders must be created first, since opening a file for writing does not create them. An
    // empty file is enough to count as online.
    const QString path = object->filePath();
    ASSERT_FALSE(path.isEmpty());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Availability is looked up again for this second result from the same object, and it is
    // reported without being requested.
    dataset = writeInstanceQueryResult(*object, QStringLiteral("/wado"), {});
    EXPECT_EQ(text(*dataset, DCM_InstanceAvailability), QStringLiteral("ONLINE"));
}

TEST(QueryResultWriters, FailedSopItemsShareOneSequence)
{
    QTemporaryDir device;
    DcmDataset response;
    DcmSequenceOfItems *sequence = nullptr;
    bool created = false;
    const auto object = sampleObject(device.path());
    // The first call starts with a null pointer and a false flag; it creates the sequence in the
    // response and sets both.
    appendFailedSopItem(sequence, response, created, object.get(), 0xA700);
    EXPECT_TRUE(created);
    // A caller that kept only the flag finds the sequence again.
    DcmSequenceOfItems *again = nullptr;
    // A null object still adds an item, holding a failure reason but no reference to an instance.
    appendFailedSopItem(again, response, created, nullptr, 0xC000);
    EXPECT_EQ(again, sequence);

    ASSERT_EQ(itemCount(response, DCM_FailedSOPSequence), 2);
    DcmItem *first = sequence->getItem(0);
    DcmItem *second = sequence->getItem(1);
    EXPECT_EQ(text(*first, DCM_ReferencedSOPInstanceUID), QStringLiteral("1.2.3.4.5"));
    EXPECT_EQ(text(*first, DCM_ReferencedSOPClassUID), QStringLiteral("1.2.840.10008.5.1.4.1.1.2"));
    Uint16 reason = 0;
    EXPECT_TRUE(first->findAndGetUint16(DCM_FailureReason, reason).good());
    EXPECT_EQ(reason, 0xA700);
    EXPECT_EQ(text(*second, DCM_ReferencedSOPInstanceUID), QStringLiteral("<absent>"));
    // The variable still holds 0xA700 from the first item, so a read that changed nothing would
    // fail the next check.
    EXPECT_TRUE(second->findAndGetUint16(DCM_FailureReason, reason).good());
    EXPECT_EQ(reason, 0xC000);
}

namespace {

// An empty string stands for a part that is not given.
struct UrlCase
{
    const char *study;
    const char *series;
    const char *instance;
    const char *bulk;
    const char *url;
};

class RetrieveUrlTest : public testing::TestWithParam<UrlCase>
{
};

} // namespace

TEST_P(RetrieveUrlTest, EachPartNeedsThePartsBeforeIt)
{
    const UrlCase &c = GetParam();
    EXPECT_EQ(buildRetrieveUrl(c.study, QStringLiteral("http://h:1/base"), c.series, c.instance, c.bulk),
              QString::fromLatin1(c.url));
}

// The URL ends at the first missing part, and later parts are dropped: study "1" and series "2"
// without an instance give ".../studies/1/series/2" although bulk "4" is given. Without a study
// there is no URL at all, not even the base.
INSTANTIATE_TEST_SUITE_P(
    Parts, RetrieveUrlTest,
    testing::Values(UrlCase { "", "2", "3", "4", "" }, UrlCase { "1", "", "", "", "http://h:1/base/studies/1" },
                    UrlCase { "1", "", "3", "4", "http://h:1/base/studies/1" },
                    UrlCase { "1", "2", "", "4", "http://h:1/base/studies/1/series/2" },
                    UrlCase { "1", "2", "3", "", "http://h:1/base/studies/1/series/2/instances/3" },
                    UrlCase { "1", "2", "3", "4", "http://h:1/base/studies/1/series/2/instances/3/bulkdata/4" }));

TEST(QueryResultWriters, BulkDataUriFollowsTheRequestBase)
{
    // The tag becomes eight hexadecimal digits, group then element. The path segment here is
    // "bulk", while buildRetrieveUrl writes "bulkdata", so the two forms are not interchangeable.
    EXPECT_EQ(buildBulkDataUri(QStringLiteral("http://archive:8010"), QStringLiteral("1.2"), QStringLiteral("1.2.3"),
                               QStringLiteral("1.2.3.4"), DcmTagKey(0x7FE0, 0x0010)),
              QStringLiteral("http://archive:8010/studies/1.2/series/1.2.3/instances/1.2.3.4/bulk/7FE00010"));
    // Leading zeros must be kept and letters are upper case: group 0x0009 and element 0x00AB give
    // "000900AB".
    EXPECT_TRUE(buildBulkDataUri("http://h", "1", "2", "3", DcmTagKey(0x0009, 0x00AB)).endsWith(QLatin1String("/bulk/000900AB")));
}
