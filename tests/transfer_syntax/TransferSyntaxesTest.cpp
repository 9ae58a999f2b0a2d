// The offered transfer syntaxes, the codec registration and the toolkit's
// data dictionary.

#include "dicom/objects/TransferSyntaxes.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/jpeg2000/DJ2KRegistration.h"
#include "tests/jpeg2000/DicomTestImages.h"
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace DicomTestImages;
using namespace TransferSyntaxes;

namespace {

// The environment is added while this namespace-scope constant is initialised, which is before
// main can start the tests. GoogleTest takes ownership of the environment, so nothing here may
// delete the pointer.
const auto *const environment = ::testing::AddGlobalTestEnvironment(new ConversionTest::CodecEnvironment);

TEST(TransferSyntaxes, offeredListInOrderWithTheToolkitsNames)
{
    // EXPECT_EQ on two string lists compares the order as well as the contents, so moving an entry
    // fails the test just as dropping one does.
    const QStringList expectedUids {
        "1.2.840.10008.1.2",      "1.2.840.10008.1.2.1",    "1.2.840.10008.1.2.2",    "1.2.840.10008.1.2.1.99",
        "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81",
        "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.5",
    };
    EXPECT_EQ(supportedTransferSyntaxes(), expectedUids);
    // This compares addresses, not contents: the function must hand out a reference to one list
    // that outlives the call, since callers may keep it.
    EXPECT_EQ(&supportedTransferSyntaxes(), &supportedTransferSyntaxes()) << "one shared list";

    // One entry longer than the UIDs: the 11 syntaxes are preceded by the name of the default. A
    // UID at index i therefore has its name at index i + 1; RLE Lossless is UID 10 and name 11.
    const QStringList expectedNames {
        "As it is",
        "Little Endian Implicit",
        "Little Endian Explicit",
        "Big Endian Explicit",
        "Deflated Explicit VR Little Endian",
        "JPEG Baseline",
        "JPEG Lossless, Non-hierarchical, 1st Order Prediction",
        "JPEG-LS Lossless",
        "JPEG-LS Lossy (Near-lossless)",
        "JPEG 2000 (Lossless only)",
        "JPEG 2000 (Lossless or Lossy)",
        "RLE Lossless",
    };
    EXPECT_EQ(offeredTransferSyntaxNames(), expectedNames);
}

TEST(TransferSyntaxes, unknownOrEmptyUidIsShownAsItIs)
{
    // The lookup is bounded by the list passed in. A UID that isn't in it gets the default name
    // instead of an error, even where the toolkit could name it.
    const QStringList &list = supportedTransferSyntaxes();
    EXPECT_EQ(defaultTransferSyntaxName(), QStringLiteral("As it is"));
    EXPECT_EQ(transferSyntaxDisplayName(list, QString()), QStringLiteral("As it is"));
    EXPECT_EQ(transferSyntaxDisplayName(list, QStringLiteral("1.2.840.10008.1.2.4.57")), QStringLiteral("As it is"))
        << "a syntax the toolkit knows but the server does not offer";
    EXPECT_EQ(transferSyntaxDisplayName(list, QStringLiteral("1.2.3")), QStringLiteral("As it is"));
    EXPECT_EQ(transferSyntaxDisplayName(list, QStringLiteral("1.2.840.10008.1.2.5")), QStringLiteral("RLE Lossless"));
}

TEST(TransferSyntaxes, representationParameterTable)
{
    // The table is wider than the offered list: JPEGProcess10_12 and JPEGProcess14 have a
    // parameter although neither is offered to the user.
    for (E_TransferSyntax withParameter :
         { EXS_JPEGProcess1, EXS_JPEGProcess10_12, EXS_JPEGProcess14SV1, EXS_JPEGProcess14, EXS_RLELossless,
           EXS_JPEGLSLossless, EXS_JPEGLSLossy, EXS_JPEG2000LosslessOnly, EXS_JPEG2000 })
        EXPECT_TRUE(hasRepresentationParameter(withParameter)) << DcmXfer(withParameter).getXferName();
    // Needing no parameter and having none to give look the same here. The uncompressed syntaxes
    // need none, while for JPEGProcess2_4 the tests below expect every conversion to be refused.
    for (E_TransferSyntax without :
         { EXS_LittleEndianImplicit, EXS_LittleEndianExplicit, EXS_BigEndianExplicit, EXS_DeflatedLittleEndianExplicit,
           EXS_JPEGProcess2_4, EXS_MPEG4HighProfileLevel4_1 })
        EXPECT_FALSE(hasRepresentationParameter(without)) << DcmXfer(without).getXferName();
    EXPECT_TRUE(isVideoTransferSyntax(EXS_MPEG2MainProfileAtMainLevel));
    EXPECT_TRUE(isVideoTransferSyntax(EXS_HEVCMain10ProfileLevel5_1));
    EXPECT_FALSE(isVideoTransferSyntax(EXS_JPIPReferencedDeflate));
    EXPECT_FALSE(isVideoTransferSyntax(EXS_PrivateGE_LEI_WithBigEndianPixelData));
}

TEST(TransferSyntaxes, lossyEncodingsAreNeverTakenForLossless)
{
    // Judges one conversion step, not the history of the pixels. JPEGProcess1 to JPEGLSLossless
    // counts as without loss although the source was lossy, because the step itself adds none.
    struct Case
    {
        E_TransferSyntax from;
        E_TransferSyntax to;
        bool withoutLoss;
    };
    // The rows give the rule: an unchanged syntax, an uncompressed target or a lossless target
    // keeps the pixels; a lossy or unknown target does not. EXS_JPEG2000 may hold either kind of
    // stream, so as a target it counts as lossy, yet staying in the same syntax is fine even for
    // JPEGProcess1.
    const Case cases[] = {
        { EXS_RLELossless, EXS_RLELossless, true },
        { EXS_JPEGProcess1, EXS_JPEGProcess1, true }, // sent as stored
        { EXS_RLELossless, EXS_LittleEndianImplicit, true },
        { EXS_JPEG2000, EXS_DeflatedLittleEndianExplicit, true },
        { EXS_LittleEndianExplicit, EXS_JPEGProcess14SV1, true },
        { EXS_JPEGProcess1, EXS_JPEGLSLossless, true },
        { EXS_LittleEndianExplicit, EXS_JPEG2000LosslessOnly, true },
        { EXS_RLELossless, EXS_JPEGProcess1, false },
        { EXS_RLELossless, EXS_JPEGProcess2_4, false },
        { EXS_LittleEndianExplicit, EXS_JPEG2000, false },
        { EXS_JPEGLSLossless, EXS_JPEGLSLossy, false },
        { EXS_JPEGProcess1, EXS_JPEG2000, false }, // a second loss
        { EXS_LittleEndianExplicit, EXS_Unknown, false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(convertsWithoutLoss(c.from, c.to), c.withoutLoss)
            << DcmXfer(c.from).getXferName() << " -> " << DcmXfer(c.to).getXferName();
}

// The syntax an object goes in to a peer: kept where the peer takes it,
// else brought into one without loss; never made lossy unless the peer's
// preferred syntax asked for it (the current syntax then).
TEST(TransferSyntaxes, deliverySyntaxKeepsTheObjectAndNeverGoesLossyUnasked)
{
    struct Case
    {
        const char *name;
        // The order matters: of several uncompressed syntaxes the first one listed is expected.
        QList<E_TransferSyntax> accepted;
        // The syntax the dataset is in now. It differs from stored only in the rows where a lossy
        // copy has already been made for the peer.
        E_TransferSyntax current;
        // The syntax of the object in the archive, to fall back on when the peer refuses the lossy
        // copy.
        E_TransferSyntax stored;
        // EXS_Unknown stands for an object that can't be delivered to this peer.
        E_TransferSyntax expected;
    };
    // In "asked lossy refused: the stored one" the peer takes Explicit Little Endian and RLE. The
    // current JPEG-LS lossy copy is not among them, so the stored RLE wins, although the
    // uncompressed syntax is listed first. Without RLE in the list, the next row ends in Explicit
    // Little Endian.
    const Case cases[] = {
        { "accepted as it is",
          { EXS_LittleEndianExplicit, EXS_RLELossless },
          EXS_RLELossless,
          EXS_RLELossless,
          EXS_RLELossless },
        { "decoded into the first uncompressed",
          { EXS_LittleEndianImplicit, EXS_LittleEndianExplicit },
          EXS_RLELossless,
          EXS_RLELossless,
          EXS_LittleEndianImplicit },
        { "encoded losslessly",
          { EXS_JPEGLSLossless },
          EXS_LittleEndianExplicit,
          EXS_LittleEndianExplicit,
          EXS_JPEGLSLossless },
        { "only lossy accepted", { EXS_JPEGProcess1, EXS_JPEG2000 }, EXS_RLELossless, EXS_RLELossless, EXS_Unknown },
        { "the asked lossy syntax",
          { EXS_JPEGLSLossy, EXS_LittleEndianExplicit },
          EXS_JPEGLSLossy,
          EXS_RLELossless,
          EXS_JPEGLSLossy },
        { "asked lossy refused: the stored one",
          { EXS_LittleEndianExplicit, EXS_RLELossless },
          EXS_JPEGLSLossy,
          EXS_RLELossless,
          EXS_RLELossless },
        { "asked lossy refused: uncompressed",
          { EXS_LittleEndianExplicit },
          EXS_JPEGLSLossy,
          EXS_RLELossless,
          EXS_LittleEndianExplicit },
        { "stored lossy, kept", { EXS_JPEGProcess1 }, EXS_JPEGProcess1, EXS_JPEGProcess1, EXS_JPEGProcess1 },
        { "no encoder for the syntax",
          { EXS_JPEGProcess2_4 },
          EXS_LittleEndianExplicit,
          EXS_LittleEndianExplicit,
          EXS_Unknown },
        { "video is not decoded",
          { EXS_LittleEndianExplicit },
          EXS_MPEG4HighProfileLevel4_1,
          EXS_MPEG4HighProfileLevel4_1,
          EXS_Unknown },
        { "nothing accepted", {}, EXS_LittleEndianExplicit, EXS_LittleEndianExplicit, EXS_Unknown },
    };
    for (const Case &c : cases)
        EXPECT_EQ(deliverySyntax(c.accepted, c.current, c.stored), c.expected) << c.name;
}

// The test program registers the server's codecs once; a test that removes
// them registers them again before it ends.
class CodecRegistration : public ::testing::Test
{
protected:
    // GoogleTest calls TearDown even when an assertion has ended the test body early, so later
    // tests find the codecs registered again.
    void TearDown() override { EXPECT_TRUE(DicomCodecs::registerAll()); }
};

TEST_F(CodecRegistration, registersEveryFamilyAndLoadsADictionary)
{
    EXPECT_TRUE(DicomCodecs::isDictionaryLoaded());
    // rdlock takes the read lock of the global dictionary, and it stays held until rdunlock below.
    // An EXPECT is used because an ASSERT that failed here would return with the lock still held
    // and block whoever next wants to write to the dictionary.
    EXPECT_TRUE(dcmDataDict.rdlock().findEntry(DCM_PatientName, nullptr) != nullptr);
    dcmDataDict.rdunlock();
    // These seven are the offered syntaxes without the four uncompressed ones.
    for (E_TransferSyntax compressed : { EXS_JPEGProcess1, EXS_JPEGProcess14SV1, EXS_RLELossless, EXS_JPEGLSLossless,
                                         EXS_JPEGLSLossy, EXS_JPEG2000LosslessOnly, EXS_JPEG2000 }) {
        // Encoding and decoding are asked for separately, since a family may have its decoder
        // registered without its encoder.
        EXPECT_TRUE(DcmCodecList::canChangeCoding(EXS_LittleEndianExplicit, compressed))
            << DcmXfer(compressed).getXferName();
        EXPECT_TRUE(DcmCodecList::canChangeCoding(compressed, EXS_LittleEndianExplicit))
            << DcmXfer(compressed).getXferName();
    }
    EXPECT_TRUE(DicomCodecs::registerAll()) << "a second registration is harmless";
}

TEST_F(CodecRegistration, deregistrationRemovesCodecsAndDictionaryAndRegistrationRestoresThem)
{
    // From here to the next registerAll no test code may convert a compressed object or look up a
    // tag by name.
    DicomCodecs::deregisterAll();
    EXPECT_FALSE(DicomCodecs::isDictionaryLoaded());
    EXPECT_FALSE(DcmCodecList::canChangeCoding(EXS_LittleEndianExplicit, EXS_JPEGLSLossless));
    EXPECT_FALSE(DcmCodecList::canChangeCoding(EXS_JPEG2000, EXS_LittleEndianExplicit));
    EXPECT_FALSE(DJ2KEncoderRegistration::isRegistered());
    // Fatal, because the checks after it would only repeat the same failure.
    ASSERT_TRUE(DicomCodecs::registerAll());
    EXPECT_TRUE(DicomCodecs::isDictionaryLoaded());
    EXPECT_TRUE(DcmCodecList::canChangeCoding(EXS_JPEG2000, EXS_LittleEndianExplicit));
}

TEST_F(CodecRegistration, dictionaryLoadsEvenWhenDcmdictpathPointsNowhere)
{
    // A null array means the variable was not set, which differs from set but empty. The restore
    // below relies on that to choose between unsetting and writing back.
    const QByteArray saved = qgetenv("DCMDICTPATH");
    qputenv("DCMDICTPATH", "/nonexistent/dicom.dic");
    // The result is kept and checked only after the environment is restored, so the changed
    // variable reaches no further than this one call.
    const bool loaded = DicomCodecs::reloadDictionary();
    if (saved.isNull())
        qunsetenv("DCMDICTPATH");
    else
        qputenv("DCMDICTPATH", saved);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(DicomCodecs::isDictionaryLoaded());
}

// The encoders must never give an object a new identity nor turn it into a
// Secondary Capture object.
class NoNewIdentity : public CodecRegistration, public ::testing::WithParamInterface<E_TransferSyntax>
{
};

TEST_P(NoNewIdentity, compressionKeepsSopInstanceAndClass)
{
    ImageSpec spec; // 8-bit unsigned grey: every encoder takes it
    spec.bitsAllocated = 8;
    spec.bitsStored = 8;
    // Any class but Secondary Capture would do; with that one, an encoder that replaced the class
    // would go unnoticed.
    spec.sopClassUid = QStringLiteral("1.2.840.10008.5.1.4.1.1.4"); // MR Image Storage
    auto file = makeImage(spec);
    DcmDataset *dataset = file->getDataset();
    const QString uid = sopInstanceUid(dataset);
    const QString sopClass = stringValue(dataset, DCM_SOPClassUID);
    // Gives 0 when the sequence is absent, so a sequence newly added by an encoder shows as a
    // changed count in the same way as an extra item in an existing one.
    auto sourceImages = [dataset] {
        DcmSequenceOfItems *sequence = nullptr;
        return dataset->findAndGetSequence(DCM_SourceImageSequence, sequence).good() ? sequence->card() : 0ul;
    };
    const unsigned long sourceImagesBefore = sourceImages();
    const QString conversionType = stringValue(dataset, DCM_ConversionType);
    // Fatal, because an object left unconverted would pass every comparison below.
    ASSERT_TRUE(changeRepresentationForSyntax(GetParam(), dataset)) << DcmXfer(GetParam()).getXferName();
    EXPECT_EQ(sopInstanceUid(dataset), uid);
    EXPECT_EQ(stringValue(dataset, DCM_SOPClassUID), sopClass);
    EXPECT_EQ(sourceImages(), sourceImagesBefore) << "no predecessor reference added";
    EXPECT_EQ(stringValue(dataset, DCM_ConversionType), conversionType) << "not converted to Secondary Capture";
}

INSTANTIATE_TEST_SUITE_P(Encoders, NoNewIdentity,
                         ::testing::Values(EXS_JPEGProcess1, EXS_JPEGProcess14SV1, EXS_RLELossless, EXS_JPEGLSLossless,
                                           EXS_JPEGLSLossy, EXS_JPEG2000LosslessOnly, EXS_JPEG2000),
                         [](const ::testing::TestParamInfo<E_TransferSyntax> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // dots of the UID are replaced: 1.2.840.10008.1.2.5 becomes
                             // 1_2_840_10008_1_2_5.
                             std::string name = DcmXfer(info.param).getXferID();
                             for (char &c : name)
                                 if (c == '.')
                                     c = '_';
                             return name;
                         });

// An RLE object brought into the syntaxes a peer may take instead keeps every
// pixel, whether decoded or encoded again losslessly.
TEST_F(CodecRegistration, deliveryConversionOfAStoredRleObjectKeepsItsPixels)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString storedPath = dir.filePath(QStringLiteral("stored.dcm"));
    auto made = makeImage(ImageSpec());
    Pixels original;
    // The reference pixels are taken before the RLE encoding, so an error in that step shows up as
    // well.
    ASSERT_TRUE(readPixels(made->getDataset(), original));
    ASSERT_TRUE(changeRepresentationForSyntax(EXS_RLELossless, made->getDataset()));
    ASSERT_TRUE(save(*made, storedPath, EXS_RLELossless));

    for (E_TransferSyntax target :
         { EXS_LittleEndianImplicit, EXS_BigEndianExplicit, EXS_JPEGLSLossless, EXS_JPEG2000LosslessOnly }) {
        SCOPED_TRACE(DcmXfer(target).getXferName());
        // Every round loads the stored file afresh. Reusing one dataset would convert from the
        // previous target instead of from RLE.
        auto stored = load(storedPath);
        ASSERT_TRUE(stored);
        ASSERT_TRUE(convertForDelivery(stored->getDataset(), target).good());
        EXPECT_EQ(stored->getDataset()->getCurrentXfer(), target);
        Pixels delivered;
        // The decoded pixels come from a file written and read again, so the check covers what
        // would be on disk and not just the dataset in memory. Each round overwrites the same
        // file.
        ASSERT_TRUE(saveReloadAndDecode(*stored, target, dir.filePath(QStringLiteral("delivered.dcm")), delivered));
        expectSamePixels(original, delivered);
    }
    auto stored = load(storedPath);
    EXPECT_TRUE(convertForDelivery(stored->getDataset(), EXS_JPEGProcess2_4).bad()) << "no encoder";
    // A null dataset has to come back as a failed condition, not a crash.
    EXPECT_TRUE(convertForDelivery(nullptr, EXS_LittleEndianExplicit).bad());
}

TEST_F(CodecRegistration, unsupportedTargetFailsAtOnce)
{
    auto file = load(samplePath(QStringLiteral("MR_small.dcm")));
    ASSERT_TRUE(file);
    EXPECT_FALSE(changeRepresentationForSyntax(EXS_JPEGProcess2_4, file->getDataset()));
    EXPECT_FALSE(changeRepresentationForSyntax(EXS_Unknown, file->getDataset()));
    EXPECT_FALSE(changeRepresentationForSyntax(EXS_RLELossless, nullptr));
    // Same dataset as in the refused calls: a refusal must leave it in a state from which a
    // possible conversion still succeeds.
    EXPECT_TRUE(changeRepresentationForSyntax(EXS_BigEndianExplicit, file->getDataset()));
}

} // namespace
