/*
 * Checks the conversion of DICOM text between its stored bytes and Unicode in both directions.
 * Decoding is tried on whole sample files, on single values from a table and on values with one
 * unreadable piece, where the other pieces must survive. Encoding is checked against exact bytes.
 * Where no character set is named or the named one is unknown, decoding falls back on the local
 * code page, whose own test at the end shows that no byte from 1 to 255 is lost.
 */
#include "dicom/objects/CharacterSetConversion.h"
#include "dicom/objects/LocalCodePage.h"
#include "tests/dicom_objects/SampleFiles.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

namespace {

// Expected texts stand in the source as UTF-8; the conversion is spelled out here so that no other
// encoding is assumed.
QString utf8(const char *text)
{
    return QString::fromUtf8(text);
}

// --- pydicom's character-set samples -------------------------------------

struct SampleCase
{
    const char *file;
    DcmTagKey tag;
    const char *delimiters; // "=^" for a single person name
    const char *expected; // as pydicom decodes the value
};

// googletest finds this overload by the namespace of its argument, so it must stay beside the
// struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const SampleCase &sample, std::ostream *out)
{
    *out << sample.file << " " << sample.tag.toString().c_str();
}

class CharsetSampleTest : public ::testing::TestWithParam<SampleCase>
{
};

TEST_P(CharsetSampleTest, decodesAsPydicomDoes)
{
    const SampleCase &sample = GetParam();
    const auto fileFormat = SampleFiles::load(SampleFiles::charsetFile(QString::fromLatin1(sample.file)));
    ASSERT_TRUE(fileFormat) << "missing sample (package python3-pydicom): " << sample.file;
    DcmDataset &dataset = *fileFormat->getDataset();
    // The bytes as stored, since the conversion under test has to start from them; an empty value
    // would make the comparison meaningless.
    const QByteArray raw = SampleFiles::rawValue(dataset, sample.tag);
    ASSERT_FALSE(raw.isEmpty());

    const QString decoded = decodeDicomString(raw.constData(), SampleFiles::characterSet(dataset),
                                              QString::fromLatin1(sample.delimiters));
    // Compared as std::string so that a failure prints readable text.
    EXPECT_EQ(decoded.toStdString(), utf8(sample.expected).toStdString());
}

const DcmTagKey PatientName = DCM_PatientName;
const DcmTagKey OtherPatientNames = DCM_OtherPatientNames;
const DcmTagKey AdditionalPatientHistory = DCM_AdditionalPatientHistory;

// pydicom shows chrX1 and chrX2 without their trailing empty component group;
// the stored value ends in "=", which is kept here.
const SampleCase sampleCases[] = {
    { "chrArab.dcm", PatientName, "=^", "قباني^لنزار" },
    { "chrFren.dcm", PatientName, "=^", "Buc^Jérôme" },
    { "chrFrenMulti.dcm", PatientName, "=^", "Buc^Jérôme" },
    { "chrFrenMulti.dcm", OtherPatientNames, "", "Buc^Jérôme\\Buc^Jérôme" },
    { "chrGerm.dcm", PatientName, "=^", "Äneas^Rüdiger" },
    { "chrGreek.dcm", PatientName, "=^", "Διονυσιος" },
    { "chrH31.dcm", PatientName, "=^", "Yamada^Tarou=山田^太郎=やまだ^たろう" },
    { "chrH32.dcm", PatientName, "=^", "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう" },
    { "chrHbrw.dcm", PatientName, "=^", "שרון^דבורה" },
    { "chrI2.dcm", PatientName, "=^", "Hong^Gildong=洪^吉洞=홍^길동" },
    { "chrJapMulti.dcm", PatientName, "=^", "やまだ^たろう" },
    { "chrJapMulti.dcm", OtherPatientNames, "", "やまだ^たろう\\やまだ^たろう" },
    { "chrJapMulti.dcm", AdditionalPatientHistory, "", "たろう" },
    { "chrJapMultiExplicitIR6.dcm", PatientName, "=^", "やまだ^たろう" },
    { "chrKoreanMulti.dcm", PatientName, "=^", "김희중" },
    { "chrKoreanMulti.dcm", AdditionalPatientHistory, "", "김희중" },
    { "chrRuss.dcm", PatientName, "=^",
      "\u041b\u044e\u043a"
      "ce"
      "\u043c\u0431"
      "yp"
      "\u0433" },
    { "chrX1.dcm", PatientName, "=^", "Wang^XiaoDong=王^小東=" },
    { "chrX2.dcm", PatientName, "=^", "Wang^XiaoDong=王^小东=" },
};

INSTANTIATE_TEST_SUITE_P(PydicomSamples, CharsetSampleTest, ::testing::ValuesIn(sampleCases));

// A sequence item may name its own character set; without one it inherits
// the data set's.
TEST(CharsetSamples, sequenceItemsDecodeWithTheirEffectiveCharacterSet)
{
    for (const char *file : { "chrSQEncoding.dcm", "chrSQEncoding1.dcm" }) {
        SCOPED_TRACE(file);
        const auto fileFormat = SampleFiles::load(SampleFiles::charsetFile(QString::fromLatin1(file)));
        ASSERT_TRUE(fileFormat);
        DcmDataset &dataset = *fileFormat->getDataset();
        // The item found belongs to the data set, so it is usable only as long as fileFormat
        // lives.
        DcmItem *item = nullptr;
        ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_RequestedProcedureCodeSequence, item, 0).good());
        QString characterSet = SampleFiles::characterSet(*item);
        // The fallback to the data set's character set is made here, by the caller:
        // decodeDicomString() gets one set and knows nothing of sequences. Both files must end
        // with the same two terms.
        if (characterSet.isEmpty())
            characterSet = SampleFiles::characterSet(dataset);
        EXPECT_EQ(characterSet.toStdString(), "ISO 2022 IR 13\\ISO 2022 IR 87");
        const QByteArray raw = SampleFiles::rawValue(*item, DCM_PatientName);
        EXPECT_EQ(decodeDicomString(raw.constData(), characterSet, QStringLiteral("=^")).toStdString(),
                  std::string("ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"));
    }
}

// --- single values ------------------------------------------------------------

struct DecodeCase
{
    // Becomes part of the test's name, so it must be unique in the table and hold only letters and
    // digits.
    const char *name;
    const char *raw;
    const char *characterSet;
    const char *delimiters;
    const char *expected;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(DecodeTest, decodes)
{
    const DecodeCase &c = GetParam();
    const QString decoded
        = decodeDicomString(c.raw, QString::fromLatin1(c.characterSet), QString::fromLatin1(c.delimiters));
    EXPECT_EQ(decoded.toStdString(), utf8(c.expected).toStdString());
    // U+FFFD is what Qt puts in place of bytes it cannot decode.
    EXPECT_FALSE(decoded.contains(QChar(0xFFFD)));
}

// A hexadecimal escape takes in every hex digit that follows, so "\xfc" and "diger" are separate
// literals; joined, the d would belong to the escape. In the first two rows the same name is read
// from Latin-1 and from UTF-8 bytes without a character set. In jisX0208CaretInsideCharacter the
// bytes 30 5e form one character although 5e alone is "^", so a delimiter may be recognised only
// outside two-byte text.
const DecodeCase decodeCases[] = {
    // No (0008,0005): the local code page, which never turns bytes into '?'.
    { "noCharsetLatin1", "Buc^J\xe9r\xf4me", "", "=^", "Buc^Jérôme" },
    { "noCharsetUtf8", "Buc^J\xc3\xa9r\xc3\xb4me", "", "=^", "Buc^Jérôme" },
    { "noCharsetAscii", "PLAIN^TEXT", "", "", "PLAIN^TEXT" },
    { "latin1",
      "\xc4neas^R\xfc"
      "diger",
      "ISO_IR 100", "=^", "Äneas^Rüdiger" },
    { "utf8PassesThrough", "Wang^XiaoDong=\xe7\x8e\x8b^\xe5\xb0\x8f\xe6\x9d\xb1", "ISO_IR 192", "=^",
      "Wang^XiaoDong=王^小東" },
    { "greek", "\xc4\xe9\xef\xed\xf5\xf3\xe9\xef\xf2", "ISO_IR 126", "=^", "Διονυσιος" },
    { "thai", "\xa1", "ISO_IR 166", "", "ก" },
    { "katakanaAlone", "\xd4\xcf\xc0\xde", "ISO_IR 13", "=^", "ﾔﾏﾀﾞ" },
    { "gb18030", "Wang^XiaoDong=\xcd\xf5^\xd0\xa1\xb6\xab", "GB18030", "=^", "Wang^XiaoDong=王^小东" },
    // Sets the toolkit refuses here, read through Qt's codecs.
    { "latin9", "\xa4", "ISO_IR 203", "", "€" },
    { "latin9WithExtensions", "\x1b-b\xa4", "\\ISO 2022 IR 203", "", "€" },
    { "latin1AsSingleIso2022Term", "J\xe9r\xf4me", "ISO 2022 IR 100", "", "Jérôme" },
    { "jisX0208", "\x1b$B;3ED\x1b(B", "\\ISO 2022 IR 87", "=^", "山田" },
    { "jisX0212", "\x1b$(D\x30\x21\x1b(B", "\\ISO 2022 IR 159", "", "丂" },
    { "jisX0208CaretInsideCharacter", "\x1b$B\x30\x5e\x1b(B^A", "\\ISO 2022 IR 87", "=^", "緯^A" },
    { "allJapaneseSets", "\xd4^\x1b$B;3\x1b(J=\x1b$(D\x30\x21\x1b(J", "ISO 2022 IR 13\\ISO 2022 IR 87\\ISO 2022 IR 159",
      "=^", "ﾔ^山=丂" },
    // A term neither the toolkit nor Qt knows: the local code page.
    { "unknownCharacterSet", "J\xe9r\xf4me", "ISO_IR 999", "", "Jérôme" },
};

INSTANTIATE_TEST_SUITE_P(Values, DecodeTest, ::testing::ValuesIn(decodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase> &info) { return info.param.name; });

TEST(Decode, emptyAndNullValuesGiveEmptyText)
{
    // The cast gives the null the type of a character pointer, so that the call is the same one
    // made with a literal.
    EXPECT_TRUE(decodeDicomString(static_cast<const char *>(nullptr), QStringLiteral("ISO_IR 100")).isEmpty());
    EXPECT_TRUE(decodeDicomString("", QStringLiteral("ISO_IR 100")).isEmpty());
}

// --- recovery piece by piece --------------------------------------------------

// The toolkit accepts the Korean set but refuses the whole value: the pieces
// around the bad one still decode, the bad one comes back in the local code page.
TEST(DecodePieces, badPieceDoesNotLoseTheOthers)
{
    // In the bad piece a1 opens a two-byte character, but 41 is no valid second byte in the Korean
    // set. The bytes are not UTF-8 either, so they come back as U+00A1 and "A", with the escape
    // sequence before them kept.
    const char raw[] = "Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xa1\x41=\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf";
    const QString decoded = decodeDicomString(raw, QStringLiteral("\\ISO 2022 IR 149"), QStringLiteral("=^"));
    EXPECT_EQ(decoded, utf8("Hong^Gildong=洪^") + QStringLiteral("\x1b$)C\u00a1A") + utf8("=홍^길동"));
}

TEST(DecodePieces, unknownEscapeMakesTheRestOnePiece)
{
    // The escape sequence ESC % G is not one of the named set. From there on the value is no
    // longer split: "dong^X" stays with the escape as one piece, its "^" included.
    const char raw[] = "\x1b$)C\xb1\xe8^Gil\x1b%Gdong^X";
    const QString decoded = decodeDicomString(raw, QStringLiteral("\\ISO 2022 IR 149"), QStringLiteral("=^"));
    EXPECT_EQ(decoded, utf8("김^Gil") + QStringLiteral("\x1b%Gdong^X"));
}

// Japanese goes through Qt's codecs here; a group they cannot read is
// recovered the same way while the other groups and the delimiters stay.
TEST(DecodePieces, japaneseGroupThatCannotBeReadKeepsTheOthers)
{
    // The pair 2f 21 lies in a row of JIS X 0208 without characters. As single bytes it reads
    // "/!", which is why the expected text shows that between the two escape sequences.
    const char raw[] = "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$B\x2f\x21\x1b(B";
    const QString decoded = decodeDicomString(raw, QStringLiteral("\\ISO 2022 IR 87"), QStringLiteral("=^"));
    EXPECT_EQ(decoded, utf8("Yamada^Tarou=山田^") + QStringLiteral("\x1b$B/!\x1b(B"));
}

TEST(DecodePieces, segmentTriesTheExtensionOfItsGroupAlone)
{
    // The length counts the escape sequences too: 3 + 2 + 3 = 8 bytes here, and 4 + 2 = 6 in the
    // Korean case. The set is given as a single term, without the empty first term and backslash
    // used in the tests above.
    EXPECT_EQ(decodeWithSingleCharacterSet("\x1b$B;3\x1b(B", 8, QStringLiteral("ISO 2022 IR 87")), utf8("山"));
    EXPECT_EQ(decodeWithSingleCharacterSet("\x1b$)C\xb1\xe8", 6, QStringLiteral("ISO 2022 IR 149")), utf8("김"));
    // An unknown set gives empty text here, whereas decodeDicomString() falls back on the local
    // code page.
    EXPECT_TRUE(decodeWithSingleCharacterSet("abc", 3, QStringLiteral("NO SUCH SET")).isEmpty());
}

// --- encoding -------------------------------------------------------------------

TEST(Encode, intoTheNamedCharacterSet)
{
    EXPECT_EQ(encodeDicomString(utf8("Buc^Jérôme"), QStringLiteral("ISO_IR 192")),
              QByteArray("Buc^J\xc3\xa9r\xc3\xb4me"));
    EXPECT_EQ(encodeDicomString(utf8("Buc^Jérôme"), QStringLiteral("ISO_IR 100")), QByteArray("Buc^J\xe9r\xf4me"));
    // The same bytes as the "greek" row of the decoding table, so the two directions are checked
    // against each other.
    EXPECT_EQ(encodeDicomString(utf8("Διονυσιος"), QStringLiteral("ISO_IR 126")),
              QByteArray("\xc4\xe9\xef\xed\xf5\xf3\xe9\xef\xf2"));
}

TEST(Encode, refusedCharacterSetGivesLatin1)
{
    EXPECT_EQ(encodeDicomString(utf8("Jérôme"), QStringLiteral("NO SUCH SET")), QByteArray("J\xe9r\xf4me"));
}

TEST(Encode, noCharacterSetUsesTheLocalCodePageWithoutLoss)
{
    // The kanji do not fit into Latin-1, where Qt would write "?" for them. The check for "?" and
    // the way back through decodeDicomString() show that another encoding was used and nothing was
    // dropped.
    const QString text = utf8("山田^Jérôme");
    const QByteArray bytes = encodeDicomString(text, QString());
    EXPECT_FALSE(bytes.contains('?'));
    EXPECT_EQ(decodeDicomString(bytes, QString()), text);
}

TEST(LocalCodePage, neverLosesAByte)
{
    QByteArray everyByte;
    // Zero is left out, which makes 255 bytes. A lone 80 is not valid UTF-8, so the whole array is
    // read as Latin-1, one character per byte, and toLatin1() must give the same bytes back.
    for (int i = 1; i < 256; ++i)
        everyByte.append(char(i));
    const QString text = LocalCodePage::decode(everyByte);
    EXPECT_EQ(text.size(), 255);
    EXPECT_EQ(text.toLatin1(), everyByte);
    // Truncated UTF-8 is not UTF-8.
    EXPECT_EQ(LocalCodePage::decode(QByteArray("J\xc3")), QString::fromLatin1("J\xc3"));
}

} // namespace
