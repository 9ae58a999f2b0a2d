/*
 * Decides which transfer syntax an object is sent in and converts its data set to it. The choice
 * prefers what needs no conversion, then uncompressed, then lossless compression, so delivery
 * never picks a new lossy encoding. Conversion goes through one table that gives each compressed
 * target its fixed codec parameter; a target that is neither uncompressed nor in the table is
 * refused. The list of supported syntaxes and their display names serves selection by name, with a
 * default entry that stands for no particular syntax.
 */
#include "dicom/objects/TransferSyntaxes.h"

#include "dicom/objects/codecs/CodecSettings.h"
#include "dicom/objects/jpeg2000/DJ2KParameters.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcrlerp.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <memory>

namespace TransferSyntaxes {

const QStringList &supportedTransferSyntaxes()
{
    static const QStringList list {
        QStringLiteral("1.2.840.10008.1.2"),      QStringLiteral("1.2.840.10008.1.2.1"),
        QStringLiteral("1.2.840.10008.1.2.2"),    QStringLiteral("1.2.840.10008.1.2.1.99"),
        QStringLiteral("1.2.840.10008.1.2.4.50"), QStringLiteral("1.2.840.10008.1.2.4.70"),
        QStringLiteral("1.2.840.10008.1.2.4.80"), QStringLiteral("1.2.840.10008.1.2.4.81"),
        QStringLiteral("1.2.840.10008.1.2.4.90"), QStringLiteral("1.2.840.10008.1.2.4.91"),
        QStringLiteral("1.2.840.10008.1.2.5"),
    };
    return list;
}

QString transferSyntaxDisplayName(const QStringList &list, const QString &uid)
{
    // An empty or unlisted UID falls back to the default name, so callers always get a name that
    // is on offer.
    if (uid.isEmpty() || !list.contains(uid))
        return defaultTransferSyntaxName();
    return QString::fromLatin1(DcmXfer(uid.toLatin1().constData()).getXferName());
}

const QString &defaultTransferSyntaxName()
{
    static const QString name = QStringLiteral("As it is");
    return name;
}

QStringList offeredTransferSyntaxNames()
{
    // The default comes first, which shifts the rest by one: the syntax at index 10 of the
    // supported list has its name at index 11 here.
    QStringList names { defaultTransferSyntaxName() };
    const QStringList &list = supportedTransferSyntaxes();
    for (const QString &uid : list)
        names << transferSyntaxDisplayName(list, uid);
    return names;
}

namespace {

// The fixed codec parameter per target syntax; null for uncompressed targets
// and for targets without one.
std::unique_ptr<DcmRepresentationParameter> representationParameterFor(E_TransferSyntax target,
                                                                       ValueCoding coding = ValueCoding::MayRescale)
{
    constexpr int kJpegQuality = 90;
    switch (target) {
    case EXS_JPEGProcess1:
    case EXS_JPEGProcess10_12:
        // The value coding matters only for these two lossy JPEG targets; the quality is 90 either
        // way and only the parameter class changes.
        if (coding == ValueCoding::StoredValuesOnly)
            return std::make_unique<StoredValuesLossyParameter>(kJpegQuality);
        return std::make_unique<DJ_RPLossy>(kJpegQuality);
    case EXS_JPEGProcess14SV1:
    case EXS_JPEGProcess14:
        // Predictor 6 with point transform 0: a zero transform shifts no low-order bits away,
        // which lossless coding depends on.
        return std::make_unique<DJ_RPLossless>(6, 0);
    case EXS_RLELossless:
        return std::make_unique<DcmRLERepresentationParameter>();
    // The lossless and lossy variants of JPEG-LS, and of JPEG 2000 below, get the same number and
    // differ only in the flag.
    case EXS_JPEGLSLossless:
        return std::make_unique<JlsRepresentationParameter>(kNearLosslessDeviation, true);
    case EXS_JPEGLSLossy:
        return std::make_unique<JlsRepresentationParameter>(kNearLosslessDeviation, false);
    case EXS_JPEG2000LosslessOnly:
        return std::make_unique<DJ2KRepresenatationParameter>(0, true);
    case EXS_JPEG2000:
        return std::make_unique<DJ2KRepresenatationParameter>(0, false);
    default:
        return nullptr;
    }
}

bool isUncompressedTarget(E_TransferSyntax target)
{
    // Deflated belongs here because it compresses the data set's byte stream, while the pixels
    // inside stay native and need no codec parameter.
    return target == EXS_LittleEndianImplicit || target == EXS_LittleEndianExplicit || target == EXS_BigEndianExplicit
        || target == EXS_DeflatedLittleEndianExplicit;
}

} // namespace

bool hasRepresentationParameter(E_TransferSyntax target)
{
    return representationParameterFor(target) != nullptr;
}

bool changeRepresentationForSyntax(E_TransferSyntax target, DcmDataset *dataset)
{
    return changeRepresentationWithCondition(target, dataset).good();
}

OFCondition changeRepresentationWithCondition(E_TransferSyntax target, DcmDataset *dataset, ValueCoding coding)
{
    if (!dataset)
        return EC_IllegalCall;
    // This must come before the parameter lookup: uncompressed targets have no parameter and would
    // be refused below as illegal calls.
    if (isUncompressedTarget(target))
        return dataset->chooseRepresentation(target, nullptr);
    const std::unique_ptr<DcmRepresentationParameter> parameter = representationParameterFor(target, coding);
    if (!parameter)
        return EC_IllegalCall;
    return dataset->chooseRepresentation(target, parameter.get());
}

bool isVideoTransferSyntax(E_TransferSyntax syntax)
{
    // A range test that relies on the toolkit's enumeration listing the video syntaxes next to
    // each other, between these two ends.
    return syntax >= EXS_MPEG2MainProfileAtMainLevel && syntax <= EXS_HEVCMain10ProfileLevel5_1;
}

bool convertsWithoutLoss(E_TransferSyntax from, E_TransferSyntax to)
{
    if (to == EXS_Unknown)
        return false;
    // Decoding adds no loss of its own, so an uncompressed target qualifies even when the source
    // was lossy; detail lost earlier is not at issue.
    if (from == to || isUncompressedTarget(to))
        return true;
    switch (to) {
    case EXS_JPEGProcess14SV1:
    case EXS_JPEGProcess14:
    case EXS_RLELossless:
    case EXS_JPEGLSLossless:
    case EXS_JPEG2000LosslessOnly:
        return true;
    default:
        return false;
    }
}

E_TransferSyntax deliverySyntax(const QList<E_TransferSyntax> &accepted, E_TransferSyntax current,
                                E_TransferSyntax stored)
{
    // The order is the rule: the current syntax needs no work, and the stored one avoids any
    // encoding other than the one the object was archived with.
    if (accepted.contains(current))
        return current;
    if (accepted.contains(stored))
        return stored;
    // Video is sent as it is or not at all, and an unknown stored syntax gives no basis for
    // judging a conversion.
    if (stored == EXS_Unknown || isVideoTransferSyntax(stored))
        return EXS_Unknown;
    for (E_TransferSyntax syntax : accepted) {
        if (isUncompressedTarget(syntax))
            return syntax;
    }
    // Reached only when no uncompressed syntax is accepted. If only baseline JPEG is accepted for
    // an object stored as RLE, nothing matches and the result is EXS_Unknown.
    for (E_TransferSyntax syntax : accepted) {
        if (hasRepresentationParameter(syntax) && convertsWithoutLoss(stored, syntax))
            return syntax;
    }
    return EXS_Unknown;
}

bool chooseDeliveryContext(const QList<StorageContext> &accepted, E_TransferSyntax current, E_TransferSyntax stored,
                           StorageContext *chosen)
{
    QList<E_TransferSyntax> syntaxes;
    // The syntaxes are copied in the same order as the contexts, so an index found in one list is
    // valid in the other. With several contexts of the same syntax, the first is chosen.
    for (const StorageContext &context : accepted)
        syntaxes.append(context.syntax);
    const int at = syntaxes.indexOf(deliverySyntax(syntaxes, current, stored));
    if (at < 0)
        return false;
    *chosen = accepted.at(at);
    return true;
}

OFCondition convertForDelivery(DcmDataset *dataset, E_TransferSyntax target)
{
    if (!dataset)
        return EC_IllegalCall;
    if (dataset->getCurrentXfer() == target)
        return EC_Normal;
    // The toolkit's encoders take uncompressed pixels only.
    if (DcmXfer(dataset->getCurrentXfer()).isEncapsulated()) {
        // Going from RLE to lossless JPEG therefore takes two steps: decode to explicit little
        // endian, then encode. The data set is changed in place.
        const OFCondition decoded = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
        if (decoded.bad())
            return decoded;
    }
    const OFCondition changed = changeRepresentationWithCondition(target, dataset);
    // A good condition alone is not enough: the data set must also be writable in the target
    // syntax, or the sender would fail later.
    if (changed.good() && !dataset->canWriteXfer(target))
        return EC_CannotChangeRepresentation;
    return changed;
}

} // namespace TransferSyntaxes
