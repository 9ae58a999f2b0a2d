/*
 * Checks the way from DICOM elements to records: single elements become QVariants, whole data sets
 * become maps keyed by entity field, and maps become Study and Series objects. Helper functions
 * build data sets with known attributes, some of them present twice or left empty on purpose, so
 * that precedence and omission can be seen. The tests look at keys that must be missing as well as
 * at values, because a missing key and an empty text look alike once converted. Character sets run
 * through all of it, since the same bytes give different names depending on the one declared.
 */
#include "dicom/objects/DatasetMapping.h"
#include "dicom/objects/DicomDeviceIO.h"
#include "tests/dicom_objects/SampleFiles.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDate>
#include <QTime>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrat.h>
#include <dcmtk/dcmdata/dcvrcs.h>
#include <dcmtk/dcmdata/dcvrfd.h>
#include <dcmtk/dcmdata/dcvrfl.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrpn.h>
#include <dcmtk/dcmdata/dcvrsl.h>
#include <dcmtk/dcmdata/dcvrss.h>
#include <dcmtk/dcmdata/dcvrul.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include <memory>

namespace {

using namespace EntityField;

// Expected texts are written as UTF-8 in this source; converting them here lets the comparisons
// work on characters rather than bytes.
QString utf8(const char *text)
{
    return QString::fromUtf8(text);
}

// Puts string values into the item.
void putStrings(DcmItem &item, const std::vector<std::pair<DcmTagKey, const char *>> &values)
{
    for (const auto &value : values)
        item.putAndInsertString(value.first, value.second);
}

// Each key's value as text.
void expectTexts(const SearchFilter &map, const std::vector<std::pair<int, const char *>> &expected)
{
    // A missing key also reads as an empty text, so only a non-empty expectation proves that the
    // key is there. Absent keys are tested with contains instead.
    for (const auto &entry : expected)
        EXPECT_EQ(map.value(entry.first).toString(), utf8(entry.second)) << "key " << entry.first;
}

// --- elementToVariant ---------------------------------------------------------------

TEST(ElementToVariant, stringsAreDecodedTexts)
{
    DcmCodeString modalities(DCM_ModalitiesInStudy);
    // The doubled backslash is a single one in the value, the DICOM separator. Two codes stay one
    // text here, whereas several numbers become a list.
    modalities.putString("CT\\MR");
    QVariant value;
    ASSERT_TRUE(elementToVariant(&modalities, &value, QString()));
    EXPECT_EQ(value.userType(), QMetaType::QString);
    EXPECT_EQ(value.toString(), QStringLiteral("CT\\MR"));

    // One person name: component groups decoded one by one.
    DcmPersonName name(DCM_PatientName);
    // ESC $ B switches to two-byte Japanese characters and ESC ( B back to ASCII. The switch back
    // comes before the ^, so the delimiter itself is plain ASCII, and each name part starts with a
    // switch of its own.
    name.putString("Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B");
    // The backslash in front leaves the first character set empty, which means the default
    // repertoire, with IR 87 as the extension the escape sequences switch to.
    ASSERT_TRUE(elementToVariant(&name, &value, QStringLiteral("\\ISO 2022 IR 87")));
    EXPECT_EQ(value.toString(), utf8("Yamada^Tarou=山田^太郎"));

    // Several person names stay one text with the backslash.
    DcmPersonName names(DCM_OtherPatientNames);
    // E9 and F4 are é and ô in ISO_IR 100, the Latin-1 set passed below.
    names.putString("Buc^J\xe9r\xf4me\\Doe^Jane");
    ASSERT_TRUE(elementToVariant(&names, &value, QStringLiteral("ISO_IR 100")));
    EXPECT_EQ(value.toString(), utf8("Buc^Jérôme\\Doe^Jane"));
}

TEST(ElementToVariant, emptyStringGivesAnInvalidValue)
{
    DcmCodeString empty(DCM_Modality);
    // Left over from an earlier use; it must not survive the conversion of an empty element.
    QVariant value = QStringLiteral("stale");
    // An empty element counts as converted, with an invalid value as its result. False is kept for
    // elements that are not converted at all, such as sequences.
    EXPECT_TRUE(elementToVariant(&empty, &value, QString()));
    EXPECT_FALSE(value.isValid());
}

// One row of the number table: how to build the element, and the type and value its conversion
// must give.
struct NumericCase
{
    const char *name;
    // A factory rather than an element, because the rows are copied while each element needs
    // exactly one owner. The caller owns what it returns.
    std::function<DcmElement *()> make;
    // The scalar type for one value, QVariantList for several.
    int expectedType;
    QVariant expected;
};

class ElementToVariantNumbers : public ::testing::TestWithParam<NumericCase>
{
};

TEST_P(ElementToVariantNumbers, convert)
{
    std::unique_ptr<DcmElement> element(GetParam().make());
    QVariant value;
    ASSERT_TRUE(elementToVariant(element.get(), &value, QString()));
    // Checked apart from the value, because QVariant converts between numeric types when it
    // compares: an unsigned 512 would equal a signed one.
    EXPECT_EQ(value.userType(), GetParam().expectedType);
    EXPECT_EQ(value, GetParam().expected);
}

// Makes a factory for an element that holds the given values, using the setter passed as a member
// pointer. One template thus serves every element class whose setter takes a value and a position.
template<typename Element, typename Value>
std::function<DcmElement *()> elementWith(DcmTag tag, std::vector<Value> values,
                                          OFCondition (Element::*put)(const Value, const unsigned long))
{
    // Captures by copy, since the factory is called long after this function has returned and its
    // parameters are gone.
    return [=]() -> DcmElement * {
        auto *element = new Element(tag);
        // Positions ascend from 0, so each value is appended right behind the one before it.
        for (unsigned long i = 0; i < values.size(); ++i)
            (element->*put)(values[i], i);
        return element;
    };
}

// One value gives a scalar and two or more a list: { 512 } becomes the int 512, { 1, 2, 3 } a list
// of three. 4000000000 lies above 2147483647, the largest signed 32-bit number, and so shows that
// unsigned values stay unsigned.
const NumericCase numericCases[] = {
    { "usOneValue", elementWith<DcmUnsignedShort, Uint16>(DCM_Rows, { 512 }, &DcmUnsignedShort::putUint16),
      QMetaType::Int, 512 },
    { "usThreeValues",
      elementWith<DcmUnsignedShort, Uint16>(DCM_ReferencedWaveformChannels, { 1, 2, 3 }, &DcmUnsignedShort::putUint16),
      QMetaType::QVariantList, QVariantList { 1, 2, 3 } },
    { "ssNegative", elementWith<DcmSignedShort, Sint16>(DCM_TagAngleSecondAxis, { -5 }, &DcmSignedShort::putSint16),
      QMetaType::Int, -5 },
    { "slTwoValues",
      elementWith<DcmSignedLong, Sint32>(DCM_DisplayedAreaTopLeftHandCorner, { -7, 70000 }, &DcmSignedLong::putSint32),
      QMetaType::QVariantList, QVariantList { -7, 70000 } },
    { "ulIsUnsigned",
      elementWith<DcmUnsignedLong, Uint32>(DCM_SimpleFrameList, { 4000000000u }, &DcmUnsignedLong::putUint32),
      QMetaType::UInt, QVariant(4000000000u) },
    { "flFloat",
      elementWith<DcmFloatingPointSingle, Float32>(DCM_RecommendedDisplayFrameRateInFloat, { 2.5f },
                                                   &DcmFloatingPointSingle::putFloat32),
      QMetaType::Float, QVariant(2.5f) },
    { "fdTwoDoubles",
      elementWith<DcmFloatingPointDouble, Float64>(DCM_SpectralWidth, { 1.25, -3.5 },
                                                   &DcmFloatingPointDouble::putFloat64),
      QMetaType::QVariantList, QVariantList { 1.25, -3.5 } },
    { "atGroupAndElement",
      [] {
          // Holds two tags, but the expected value comes from the first alone. Patient ID is group
          // 0010, element 0020, and with the group in the upper 16 bits that makes 0x00100020; the
          // tag of Rows leaves no trace.
          auto *element = new DcmAttributeTag(DCM_FrameIncrementPointer);
          element->putTagVal(DCM_PatientID, 0);
          element->putTagVal(DCM_Rows, 1);
          return static_cast<DcmElement *>(element);
      },
      QMetaType::UInt, QVariant(0x00100020u) },
};

INSTANTIATE_TEST_SUITE_P(Values, ElementToVariantNumbers, ::testing::ValuesIn(numericCases),
                         [](const ::testing::TestParamInfo<NumericCase> &info) { return info.param.name; });

TEST(ElementToVariant, otherBytesInMemoryButNeverPixelData)
{
    DcmOtherByteOtherWord version(DcmTag(DCM_FileMetaInformationVersion, EVR_OB));
    const Uint8 bytes[] = { 0x00, 0x01 };
    version.putUint8Array(bytes, 2);
    QVariant value;
    ASSERT_TRUE(elementToVariant(&version, &value, QString()));
    // The length is given because the first byte is zero and would otherwise end the text at once.
    EXPECT_EQ(value.toByteArray(), QByteArray("\x00\x01", 2));

    DcmOtherByteOtherWord words(DcmTag(DCM_RedPaletteColorLookupTableData, EVR_OW));
    const Uint16 lut[] = { 0x0102, 0xA0B0 };
    words.putUint16Array(lut, 2);
    ASSERT_TRUE(elementToVariant(&words, &value, QString()));
    // Compares with the memory of the array itself, so the words are expected in the byte order of
    // the machine: two words of two bytes make four.
    EXPECT_EQ(value.toByteArray(), QByteArray(reinterpret_cast<const char *>(lut), 4));

    DcmOtherByteOtherWord pixels(DcmTag(DCM_PixelData, EVR_OW));
    pixels.putUint16Array(lut, 2);
    // Same VR and same words as the palette data converted just before, so it must be the tag that
    // makes the difference.
    EXPECT_FALSE(elementToVariant(&pixels, &value, QString()));
}

TEST(ElementToVariant, sequenceIsNotConverted)
{
    DcmSequenceOfItems sequence(DCM_RequestAttributesSequence);
    QVariant value;
    // Refused even without items, unlike the empty string above, which converts to an invalid
    // value.
    EXPECT_FALSE(elementToVariant(&sequence, &value, QString()));
}

// An OB value left in the file by delayed loading is not read for the map.
TEST(ElementToVariant, otherBytesNotLoadedAreNotConverted)
{
    DcmFileFormat original;
    // Has to be longer than DelayedLoadingLength, or the parser would load the value at once; the
    // assertion on valueLoaded below confirms that it did not.
    const QByteArray document(8192, 'x');
    original.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_EncapsulatedPDFStorage);
    original.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2.3");
    original.getDataset()->putAndInsertUint8Array(
        DCM_EncapsulatedDocument, reinterpret_cast<const Uint8 *>(document.constData()), unsigned(document.size()));
    QByteArray bytes;
    // The buffer writes straight into the byte array, which the second buffer then reads as if it
    // were a file.
    QSharedPointer<QIODevice> output(new QBuffer(&bytes));
    ASSERT_TRUE(output->open(QIODevice::WriteOnly));
    ASSERT_TRUE(DicomDeviceIO::writeFileFormat(output, original, EXS_LittleEndianExplicit).good());

    QSharedPointer<QIODevice> input(new QBuffer(&bytes));
    ASSERT_TRUE(input->open(QIODevice::ReadOnly));
    DcmFileFormat parsed;
    ASSERT_TRUE(DicomDeviceIO::readFileFormat(input, parsed, DicomDeviceIO::DelayedLoadingLength).good());
    DcmElement *element = nullptr;
    // The two flags keep the search on the top level and ask for no copy. The element still
    // belongs to the parsed file, and its loading state is the one the parser left.
    ASSERT_TRUE(parsed.getDataset()->findAndGetElement(DCM_EncapsulatedDocument, element, OFFalse, OFFalse).good());
    // Secures the premise of the test: other bytes that are in memory do convert, so a loaded
    // value would make the last check meaningless.
    ASSERT_FALSE(element->valueLoaded());
    QVariant value;
    EXPECT_FALSE(elementToVariant(element, &value, QString()));
}

// --- readers ----------------------------------------------------------------------

TEST(ReadStudyFields, readsTheStudyAttributesWithTheDataSetsCharacterSet)
{
    const auto fileFormat = SampleFiles::load(SampleFiles::charsetFile(QStringLiteral("chrH31.dcm")));
    // Ends the test when the sample is not installed, as the next line dereferences the pointer.
    ASSERT_TRUE(fileFormat) << "missing sample (package python3-pydicom)";
    const SearchFilter map = readStudyFields(*fileFormat->getDataset());
    // The = signs separate the three forms of one name: alphabetic, ideographic and phonetic. All
    // three must come through decoding.
    expectTexts(map,
                { { PatientName, "Yamada^Tarou=山田^太郎=やまだ^たろう" },
                  { PatientID, "H31EXAMPLE" },
                  { StudyID, "H31EXAMPLE" } });
    // Empty attributes (Accession Number) leave their key unset.
    EXPECT_FALSE(map.contains(AccessionNumber));
}

// One CT instance with its patient, study and series attributes, and no Specific Character Set.
// The patient name holds the Latin-1 bytes E9 and F4, so the tests can see how text without a
// declared character set is read. Some tests also rely on what is absent here, such as Bits
// Allocated, so adding attributes can break them.
DcmDataset studyDataset()
{
    DcmDataset dataset;
    putStrings(dataset,
               { { DCM_PatientID, "P-1" },
                 { DCM_PatientName, "Buc^J\xe9r\xf4me" },
                 { DCM_PatientSex, "M" },
                 { DCM_PatientBirthDate, "19700102" },
                 { DCM_StudyInstanceUID, "1.2.3.4" },
                 { DCM_StudyDate, "20240131" },
                 { DCM_StudyTime, "123456.789" },
                 { DCM_StudyDescription, "Chest" },
                 { DCM_AccessionNumber, "ACC1" },
                 { DCM_ModalitiesInStudy, "CT\\MR" },
                 { DCM_ReferringPhysicianName, "Who^Doctor" },
                 { DCM_StudyID, "S1" },
                 { DCM_InstitutionName, "Clinic" },
                 { DCM_SeriesInstanceUID, "1.2.3.4.5" },
                 { DCM_SeriesNumber, "7" },
                 { DCM_Modality, "CT" },
                 { DCM_SOPInstanceUID, "1.2.3.4.5.6" },
                 { DCM_SOPClassUID, UID_CTImageStorage } });
    dataset.putAndInsertUint16(DCM_Rows, 512);
    dataset.putAndInsertUint16(DCM_Columns, 256);
    dataset.putAndInsertString(DCM_NumberOfFrames, "3");
    const Uint16 pixels[] = { 1, 2, 3, 4 };
    dataset.putAndInsertUint16Array(DCM_PixelData, pixels, 4);
    return dataset;
}

TEST(ReadStudyFields, withoutCharacterSetUsesTheLocalCodePage)
{
    DcmDataset dataset = studyDataset();
    const SearchFilter map = readStudyFields(dataset);
    // E9 and F4 come out as é and ô although no character set is declared. As UTF-8 these bytes
    // would be invalid; getDecodedString, tested further down, does take undeclared text as UTF-8,
    // so the two must not be swapped.
    expectTexts(map, { { PatientName, "Buc^Jérôme" }, { ModalitiesInStudy, "CT\\MR" }, { StudyTime, "123456.789" } });
    // Compares the complete list of keys in the order of the map. A series or image attribute that
    // slipped into the study map would fail here, and so would a changed order of the field
    // constants.
    EXPECT_EQ(map.keys(),
              (QList<int> { PatientID, PatientName, PatientSex, PatientBirthDate, StudyInstanceUID, StudyDate,
                            StudyTime, StudyDescription, AccessionNumber, ModalitiesInStudy, ReferringPhysicianName,
                            StudyID, InstitutionName }));
}

TEST(ReadObjectFields, numbersAndTheTransferSyntaxOfTheMetaInformation)
{
    DcmDataset dataset = studyDataset();
    DcmFileFormat fileFormat(&dataset); // a copy
    // The data set is brought to the same transfer syntax that the next line enters in the meta
    // information, so that the two agree.
    ASSERT_TRUE(fileFormat.getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    ASSERT_TRUE(fileFormat.validateMetaInfo(EXS_LittleEndianExplicit).good());
    const SearchFilter map = readObjectFields(*fileFormat.getDataset());
    EXPECT_EQ(map.value(Rows), QVariant(512));
    EXPECT_EQ(map.value(Columns), QVariant(256));
    // Number of Frames is a string type in DICOM and stays text, unlike Rows and Columns, which
    // are binary shorts and arrive as numbers.
    EXPECT_EQ(map.value(NumberOfFrames).toString(), QStringLiteral("3"));
    EXPECT_EQ(map.value(SOPClassUID).toString(), QString::fromLatin1(UID_CTImageStorage));
    // The transfer syntax is an attribute of the file meta information, not of the data set. The
    // reader sees only the item it is given, so it has to be called on each of the two.
    EXPECT_FALSE(map.contains(TransferSyntaxUID));
    // Never put into the data set: an absent attribute gives no key, rather than a key with 0.
    EXPECT_FALSE(map.contains(BitsAllocated));

    const SearchFilter meta = readObjectFields(*fileFormat.getMetaInfo());
    EXPECT_EQ(meta.value(TransferSyntaxUID).toString(), QString::fromLatin1(UID_LittleEndianExplicitTransferSyntax));
}

// Adds a new item at the end of the sequence, and the sequence itself if the parent has none yet.
// The item belongs to the parent, so the returned pointer must not be deleted and lasts only as
// long as the parent does.
DcmItem *appendItem(DcmItem &parent, const DcmTagKey &sequenceTag)
{
    DcmItem *item = nullptr;
    // The -2 asks DCMTK to append. With 0 a second call would return the first item again, and the
    // tests with two items would have just one.
    parent.findOrCreateSequenceItem(sequenceTag, item, -2);
    return item;
}

TEST(ReadSeriesFields, requestAttributesAreFoundDepthFirst)
{
    DcmDataset dataset = studyDataset();
    dataset.putAndInsertString(DCM_BodyPartExamined, "CHEST");
    DcmItem *first = appendItem(dataset, DCM_RequestAttributesSequence);
    DcmItem *nested = appendItem(*first, DCM_ReferencedStudySequence);
    // One level deeper than the ID of the second item. Going depth-first, the search finishes the
    // first item with all that is nested in it and so meets this one first; going level by level,
    // it would find SPS-SECOND.
    nested->putAndInsertString(DCM_ScheduledProcedureStepID, "SPS-NESTED");
    DcmItem *second = appendItem(dataset, DCM_RequestAttributesSequence);
    second->putAndInsertString(DCM_ScheduledProcedureStepID, "SPS-SECOND");
    // 20 characters, more than the 16 that the record is expected to keep.
    second->putAndInsertString(DCM_RequestedProcedureID, "RP-45678901234567890");

    const SearchFilter map = readSeriesFields(dataset);
    expectTexts(map,
                { { ScheduledProcedureStepID, "SPS-NESTED" },
                  { RequestedProcedureID, "RP-45678901234567890" },
                  { SeriesNumber, "7" },
                  { StudyInstanceUID, "1.2.3.4" },
                  { BodyPartExamined, "CHEST" } });

    std::unique_ptr<Series> series(seriesFromEntityFields(map, nullptr));
    // The map still has all 20 characters; the record is cut to the first 16, so
    // RP-45678901234567890 loses its last four.
    EXPECT_EQ(series->rpId, QStringLiteral("RP-4567890123456"));
    EXPECT_EQ(series->spsId, QStringLiteral("SPS-NESTED"));
    EXPECT_EQ(series->number, QStringLiteral("7"));
    EXPECT_EQ(series->modality, QStringLiteral("CT"));
    // The null parent passed above is taken as it is; no study is created for it.
    EXPECT_EQ(series->study, nullptr);
}

TEST(ReadSeriesFields, emptyRequestAttributesSequenceIsIgnored)
{
    DcmDataset dataset = studyDataset();
    // The sequence is there but has no item, so the reader must not take a first item for granted.
    dataset.insertEmptyElement(DCM_RequestAttributesSequence);
    const SearchFilter map = readSeriesFields(dataset);
    EXPECT_FALSE(map.contains(ScheduledProcedureStepID));
    EXPECT_FALSE(map.contains(RequestedProcedureID));
}

// A worklist query in UTF-8, where C3 BC is ü, with the given number of identical scheduled steps.
// With 0 the step sequence is not created at all.
DcmDataset worklistQuery(int stepCount)
{
    DcmDataset dataset;
    putStrings(dataset,
               { { DCM_SpecificCharacterSet, "ISO_IR 192" },
                 { DCM_PatientName, "M\xc3\xbcller^Hans" },
                 { DCM_PatientID, "PID7" },
                 { DCM_PatientWeight, "72.5" },
                 { DCM_AccessionNumber, "A-9" } });
    // Present without a value, which is how a query asks for an attribute to be returned. It must
    // not turn into a key, as there is nothing to match.
    dataset.insertEmptyElement(DCM_PatientSex);
    for (int i = 0; i < stepCount; ++i) {
        DcmItem *step = appendItem(dataset, DCM_ScheduledProcedureStepSequence);
        step->putAndInsertString(DCM_ScheduledStationAETitle, "MODALITY1");
        step->putAndInsertString(DCM_Modality, "MR");
        step->putAndInsertString(DCM_ScheduledPerformingPhysicianName, "Doc^Tor");
        // A range of two dates, which a single date could not hold; it has to reach the map as the
        // text it is.
        step->putAndInsertString(DCM_ScheduledProcedureStepStartDate, "20240201-20240202");
        step->putAndInsertString(DCM_ScheduledProcedureStepStartTime, "0800");
        step->putAndInsertString(DCM_ScheduledProcedureStepDescription, "Knee");
    }
    return dataset;
}

TEST(ReadWorklistFields, stepKeysOnlyFromExactlyOneStep)
{
    DcmDataset oneStep = worklistQuery(1);
    SearchFilter map = readWorklistFields(oneStep);
    expectTexts(map,
                { { WorklistPatientName, "Müller^Hans" },
                  { WorklistPid, "PID7" },
                  { PatientWeight, "72.5" },
                  { WorklistAccessionNumber, "A-9" } });
    EXPECT_FALSE(map.contains(WorklistPatientSex));
    expectTexts(map,
                { { ScheduledStationAETitle, "MODALITY1" },
                  { StepModality, "MR" },
                  { ScheduledPerformingPhysicianName, "Doc^Tor" },
                  { StepStartDate, "20240201-20240202" },
                  { StepStartTime, "0800" },
                  { StepDescription, "Knee" },
                  { StepStatus, "SCHEDULED" } });

    // With two steps it would be open which one the keys describe, so none of them is read, even
    // though both hold the same values here.
    DcmDataset twoSteps = worklistQuery(2);
    map = readWorklistFields(twoSteps);
    // Walks the field constants by number, so the test depends on the step keys lying side by side
    // between these two.
    for (int key = StepModality; key <= ScheduledPerformingPhysicianName; ++key)
        EXPECT_FALSE(map.contains(key)) << key;
    // The query never sets a status. The reader supplies SCHEDULED itself, and does so even when
    // it passes over the steps.
    EXPECT_EQ(map.value(StepStatus).toString(), QStringLiteral("SCHEDULED"));
}

TEST(ReadAllEntityFields, unitesEveryLevel)
{
    DcmDataset dataset = studyDataset();
    const SearchFilter map = readAllEntityFields(dataset);
    // One Patient ID element fills two keys, one for the study and one for the worklist. The step
    // status is there as well, although this data set has no step sequence.
    expectTexts(map,
                { { StepStatus, "SCHEDULED" },
                  { PatientID, "P-1" },
                  { WorklistPid, "P-1" },
                  { SeriesInstanceUID, "1.2.3.4.5" },
                  { SOPInstanceUID, "1.2.3.4.5.6" } });
    EXPECT_EQ(map.value(Rows), QVariant(512));
}

// A workitem whose values lie at several depths. Some facts are given twice with different values,
// so that the tests can tell which place wins: the performer as scheduled and actual, the
// scheduled start at the top and in the performed item, and the end as performed and as cancelled.
DcmDataset upsDataset()
{
    DcmDataset dataset;
    putStrings(dataset,
               { { DCM_PatientName, "Doe^John" },
                 { DCM_ProcedureStepState, "IN PROGRESS" },
                 { DCM_ScheduledProcedureStepPriority, "HIGH" },
                 { DCM_InputReadinessState, "READY" },
                 { DCM_ProcedureStepLabel, "Label" },
                 { DCM_SOPInstanceUID, "1.2.840.1" },
                 { DCM_TransactionUID, "1.2.840.2" } });
    // The start's own place; it wins over the performed procedure item's.
    dataset.putAndInsertString(DCM_ScheduledProcedureStepStartDateTime, "19990101000000");

    DcmItem *request = appendItem(dataset, DCM_ReferencedRequestSequence);
    putStrings(*request,
               { { DCM_AccessionNumber, "ACC-UPS" },
                 { DCM_RequestedProcedureDescription, "CT head" },
                 { DCM_StudyInstanceUID, "1.2.840.3" } });
    // Sits inside the request item, two levels below the data set, so the reader has to go down
    // through the request to reach the code.
    DcmItem *code = appendItem(*request, DCM_RequestedProcedureCodeSequence);
    putStrings(*code,
               { { DCM_CodeValue, "CTHEAD" },
                 { DCM_CodingSchemeDesignator, "LOCAL" },
                 { DCM_CodingSchemeVersion, "1" },
                 { DCM_CodeMeaning, "CT of the head" } });

    DcmItem *scheduled = appendItem(dataset, DCM_ScheduledHumanPerformersSequence);
    scheduled->putAndInsertString(DCM_HumanPerformerName, "Scheduled^Person");
    scheduled->putAndInsertString(DCM_HumanPerformerOrganization, "Scheduled Org");

    DcmItem *performed = appendItem(dataset, DCM_UnifiedProcedureStepPerformedProcedureSequence);
    DcmItem *actual = appendItem(*performed, DCM_ActualHumanPerformersSequence);
    // Only a name and no organization, so the reader must merge the two performers field by field
    // instead of replacing one by the other.
    actual->putAndInsertString(DCM_HumanPerformerName, "Actual^Person");
    performed->putAndInsertString(DCM_ScheduledProcedureStepStartDateTime, "20240101080000");
    // Eight digits, a date without a time.
    performed->putAndInsertString(DCM_ScheduledProcedureStepModificationDateTime, "20240102");
    // Carries a fraction and an offset from UTC behind the seconds, both of which the reader has
    // to cope with.
    performed->putAndInsertString(DCM_PerformedProcedureStepStartDateTime, "20240103091011.123456+0100");
    performed->putAndInsertString(DCM_PerformedProcedureStepEndDateTime, "20240104121314");

    DcmItem *progress = appendItem(dataset, DCM_ProcedureStepProgressInformationSequence);
    progress->putAndInsertString(DCM_ProcedureStepCancellationDateTime, "20240105235959");
    return dataset;
}

TEST(ReadUpsFields, readsTheWorkitem)
{
    DcmDataset dataset = upsDataset();
    const SearchFilter map = readUpsFields(dataset);
    // Accession number and study UID exist only in the referenced request, and the four code
    // values only in the code item inside it. Each is found without the caller naming its place.
    expectTexts(map,
                { { WorklistPatientName, "Doe^John" },
                  { ProcedureStepState, "IN PROGRESS" },
                  { ProcedureStepPriority, "HIGH" },
                  { InputReadinessState, "READY" },
                  { ProcedureStepLabel, "Label" },
                  { UpsInstanceUID, "1.2.840.1" },
                  { TransactionUID, "1.2.840.2" },
                  { WorklistAccessionNumber, "ACC-UPS" },
                  { RequestedProcedureDescription, "CT head" },
                  { StudyInstanceUID, "1.2.840.3" },
                  { ProcedureCodeValue, "CTHEAD" },
                  { ProcedureCodingSchemeDesignator, "LOCAL" },
                  { ProcedureCodingSchemeVersion, "1" },
                  { ProcedureCodeMeaning, "CT of the head" } });
    // The actual performer's name overwrites the scheduled one; the
    // organization has no actual value and stays.
    EXPECT_EQ(map.value(HumanPerformerName).toString(), QStringLiteral("Actual^Person"));
    EXPECT_EQ(map.value(HumanPerformerOrganization).toString(), QStringLiteral("Scheduled Org"));
}

TEST(ReadUpsFields, dateTimesFillADateAndATime)
{
    DcmDataset dataset = upsDataset();
    const SearchFilter map = readUpsFields(dataset);
    // The scheduled start as given, from the top level.
    EXPECT_EQ(map.value(UpsStartDateTime).toString(), QStringLiteral("19990101000000"));
    // The performed start fills the date and time; fraction and offset dropped.
    EXPECT_EQ(map.value(UpsStartDate).toDate(), QDate(2024, 1, 3));
    // The text 20240103091011.123456+0100 gives 09:10:11. The offset is dropped and not applied,
    // as applying it would move the hour.
    EXPECT_EQ(map.value(UpsStartTime).toTime(), QTime(9, 10, 11));
    // A date alone: the date and an invalid time, both stored.
    EXPECT_EQ(map.value(UpsModificationDate).toDate(), QDate(2024, 1, 2));
    // Needed before the next check, because a missing key would give an invalid time too.
    ASSERT_TRUE(map.contains(UpsModificationTime));
    EXPECT_FALSE(map.value(UpsModificationTime).toTime().isValid());
    // The cancellation overwrites the performed end.
    EXPECT_EQ(map.value(UpsFinishDate).toDate(), QDate(2024, 1, 5));
    // The performed end was 12:13:14 on the day before. Date and time both come from the
    // cancellation, never one from each.
    EXPECT_EQ(map.value(UpsFinishTime).toTime(), QTime(23, 59, 59));
}

// --- single values and sequences ---------------------------------------------------

TEST(GetDecodedString, findsDecodesOrLeavesTheTextAlone)
{
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_PatientName, "Buc^J\xe9r\xf4me");
    dataset.putAndInsertString(DCM_StudyDescription, "Caf\xc3\xa9");
    dataset.insertEmptyElement(DCM_AccessionNumber);

    // Keeps its value through the next two calls. An absent attribute gives an error and an empty
    // one success, but neither writes to the text, so a caller has to set it to something sensible
    // beforehand.
    QString text = QStringLiteral("unchanged");
    EXPECT_TRUE(getDecodedString(dataset, DCM_PatientID, &text, QString()).bad());
    EXPECT_EQ(text, QStringLiteral("unchanged"));
    EXPECT_TRUE(getDecodedString(dataset, DCM_AccessionNumber, &text, QString()).good());
    EXPECT_EQ(text, QStringLiteral("unchanged"));

    EXPECT_TRUE(getDecodedString(dataset, DCM_PatientName, &text, QStringLiteral("ISO_IR 100")).good());
    EXPECT_EQ(text, utf8("Buc^Jérôme"));
    // No character set: the bytes are UTF-8.
    EXPECT_TRUE(getDecodedString(dataset, DCM_StudyDescription, &text, QString()).good());
    // The stored bytes C3 A9 are one é in UTF-8; read as Latin-1 they would be two characters.
    EXPECT_EQ(text, utf8("Café"));
}

TEST(CheckSequenceItems, collectsUntilATagIsMissing)
{
    // The order counts: the tags are looked up one after the other, and the first one missing ends
    // the collecting.
    const QList<DcmTagKey> tags { DCM_HumanPerformerName, DCM_HumanPerformerOrganization };
    QList<QPair<DcmTagKey, QString>> pairs;

    DcmDataset complete;
    DcmItem *item = appendItem(complete, DCM_ScheduledHumanPerformersSequence);
    // Puts a code one level below the performer, for the last part of the test.
    DcmItem *code = appendItem(*item, DCM_HumanPerformerCodeSequence);
    code->putAndInsertString(DCM_CodeValue, "X");
    item->putAndInsertString(DCM_HumanPerformerName, "Doe^Jane");
    item->putAndInsertString(DCM_HumanPerformerOrganization, "Org");
    EXPECT_TRUE(checkSequenceItems(complete, DCM_ScheduledHumanPerformersSequence, tags, &pairs).good());
    // One pair per tag, in the order of the tags asked for.
    ASSERT_EQ(pairs.size(), 2);
    EXPECT_EQ(pairs[0].first, DCM_HumanPerformerName);
    EXPECT_EQ(pairs[0].second, QStringLiteral("Doe^Jane"));
    EXPECT_EQ(pairs[1].first, DCM_HumanPerformerOrganization);
    EXPECT_EQ(pairs[1].second, QStringLiteral("Org"));

    // The name is missing: the organization is not collected either.
    pairs.clear();
    DcmDataset withoutName;
    appendItem(withoutName, DCM_ScheduledHumanPerformersSequence)
        ->putAndInsertString(DCM_HumanPerformerOrganization, "Org");
    // The organization is there, but it comes after the missing name in the list, so no pair is
    // collected and the result is an error.
    EXPECT_TRUE(checkSequenceItems(withoutName, DCM_ScheduledHumanPerformersSequence, tags, &pairs).bad());
    EXPECT_TRUE(pairs.isEmpty());

    // Values nested deeper are found too.
    pairs.clear();
    // The code value lies in a sequence inside the performer item, not in the item itself.
    EXPECT_TRUE(checkSequenceItems(complete, DCM_ScheduledHumanPerformersSequence, { DCM_CodeValue }, &pairs).good());
    ASSERT_EQ(pairs.size(), 1);
    EXPECT_EQ(pairs[0].second, QStringLiteral("X"));
}

TEST(CheckSequenceItems, absentAndEmptySequences)
{
    QList<QPair<DcmTagKey, QString>> pairs;
    DcmDataset dataset;
    // An absent sequence is an error while an empty one, below, is not, and neither gives a pair.
    // Success therefore does not promise one pair per tag; callers have to look at the size of the
    // list.
    EXPECT_TRUE(
        checkSequenceItems(dataset, DCM_ScheduledHumanPerformersSequence, { DCM_HumanPerformerName }, &pairs).bad());
    dataset.insertEmptyElement(DCM_ScheduledHumanPerformersSequence);
    EXPECT_TRUE(
        checkSequenceItems(dataset, DCM_ScheduledHumanPerformersSequence, { DCM_HumanPerformerName }, &pairs).good());
    EXPECT_TRUE(pairs.isEmpty());
}

// --- records ------------------------------------------------------------------------

TEST(StudyFromEntityFields, fillsTheRecordButNotItsModalities)
{
    DcmDataset dataset = studyDataset();
    // The caller owns the record, hence the unique_ptr around the returned pointer.
    std::unique_ptr<Study> study(studyFromEntityFields(readStudyFields(dataset)));
    // No key of the map supplies the id, so a new record carries -1.
    EXPECT_EQ(study->id, -1);
    EXPECT_EQ(study->pid, QStringLiteral("P-1"));
    EXPECT_EQ(study->patientName, utf8("Buc^Jérôme"));
    EXPECT_EQ(study->patientSex, QStringLiteral("M"));
    // Dates and times stay the texts of the data set; nothing is parsed on the way into the
    // record.
    EXPECT_EQ(study->patientDob, QStringLiteral("19700102"));
    EXPECT_EQ(study->studyUid, QStringLiteral("1.2.3.4"));
    EXPECT_EQ(study->studyDate, QStringLiteral("20240131"));
    EXPECT_EQ(study->studyTime, QStringLiteral("123456.789"));
    EXPECT_EQ(study->description, QStringLiteral("Chest"));
    EXPECT_EQ(study->accessionNumber(), QStringLiteral("ACC1"));
    EXPECT_EQ(study->physicianName, QStringLiteral("Who^Doctor"));
    EXPECT_EQ(study->studyId(), QStringLiteral("S1"));
    EXPECT_EQ(study->institutionName, QStringLiteral("Clinic"));
    // The map does hold CT\MR under ModalitiesInStudy, so the list stays empty by rule and not for
    // want of a value.
    EXPECT_TRUE(study->modalities.isEmpty());
}

TEST(SeriesFromEntityFields, emptyMapGivesEmptyTextsAndKeepsTheParent)
{
    auto *parent = new Study;
    // No key is present, so each text field must cope with a missing value and end up empty; the
    // parent comes from the argument and not from the map.
    std::unique_ptr<Series> series(seriesFromEntityFields(SearchFilter(), parent));
    EXPECT_EQ(series->study, parent);
    EXPECT_EQ(series->id, -1);
    EXPECT_TRUE(series->uid.isEmpty());
    EXPECT_TRUE(series->rpId.isEmpty());
    std::unique_ptr<Study> empty(studyFromEntityFields(SearchFilter()));
    EXPECT_TRUE(empty->pid.isEmpty());
    EXPECT_TRUE(empty->accessionNumber().isEmpty());
}

} // namespace
