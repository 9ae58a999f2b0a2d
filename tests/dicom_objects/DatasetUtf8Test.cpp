// Text values rewritten as UTF-8 for DICOM JSON and XML answers.
#include "dicom/objects/DatasetUtf8.h"

#include "tests/dicom_objects/SampleFiles.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>

namespace {

// The lookup result is ignored, so a missing tag gives an empty string. A value with several
// components comes back joined by backslashes.
QString text(DcmItem &item, const DcmTagKey &tag)
{
    OFString value;
    item.findAndGetOFStringArray(tag, value);
    return QString::fromUtf8(value.c_str());
}

struct Sample
{
    const char *file;
    const char *patientName;
};

TEST(DatasetUtf8, SampleNamesBecomeUtf8)
{
    // The names are decoded with fromUtf8 below, so this source must stay saved as UTF-8.
    const Sample samples[] = {
        { "chrGreek.dcm", "Διονυσιος" },
        { "chrFren.dcm", "Buc^Jérôme" },
        { "chrH31.dcm", "Yamada^Tarou=山田^太郎=やまだ^たろう" },
    };
    for (const Sample &sample : samples) {
        const auto file = SampleFiles::load(SampleFiles::charsetFile(QString::fromLatin1(sample.file)));
        ASSERT_TRUE(file) << sample.file;
        DcmDataset &dataset = *file->getDataset();
        convertDatasetToUtf8(dataset);
        EXPECT_EQ(text(dataset, DCM_PatientName), QString::fromUtf8(sample.patientName)) << sample.file;
        EXPECT_EQ(text(dataset, DCM_SpecificCharacterSet), "ISO_IR 192") << sample.file;
    }
}

TEST(DatasetUtf8, AsciiWithoutCharacterSetStaysAsItIs)
{
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_PatientName, "DOE^JOHN");
    convertDatasetToUtf8(dataset);
    EXPECT_EQ(text(dataset, DCM_PatientName), "DOE^JOHN");
    // Pure ASCII is valid without a declared character set, so the conversion must not add the
    // tag.
    EXPECT_FALSE(dataset.tagExists(DCM_SpecificCharacterSet));
}

TEST(DatasetUtf8, UndeclaredEightBitTextIsDeclaredOnceConverted)
{
    DcmDataset dataset;
    // The hex escape ends at the n, which is no hex digit, leaving the single byte 0xFC. That byte
    // never occurs in UTF-8.
    dataset.putAndInsertString(DCM_InstitutionName, "M\xFCnchen");
    convertDatasetToUtf8(dataset);
    // Whatever code page decoded it, the value is now valid UTF-8.
    OFString raw;
    dataset.findAndGetOFString(DCM_InstitutionName, raw);
    const QByteArray bytes(raw.c_str());
    EXPECT_NE(bytes, "M\xFCnchen");
    // Invalid bytes would decode to the replacement character and encode back differently, so an
    // unchanged round trip shows valid UTF-8.
    EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes);
    EXPECT_EQ(text(dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
}

} // namespace
