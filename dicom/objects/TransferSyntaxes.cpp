#include "dicom/objects/TransferSyntaxes.h"

#include "dicom/objects/jpeg2000/DJ2KParameters.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcrlerp.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djrparam.h>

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
    QStringList names { defaultTransferSyntaxName() };
    const QStringList &list = supportedTransferSyntaxes();
    for (const QString &uid : list)
        names << transferSyntaxDisplayName(list, uid);
    return names;
}

namespace {

// The fixed codec parameter per target syntax; null for uncompressed targets
// and for targets without one.
std::unique_ptr<DcmRepresentationParameter> representationParameterFor(E_TransferSyntax target)
{
    switch (target) {
    case EXS_JPEGProcess1:
    case EXS_JPEGProcess10_12:
        return std::make_unique<DJ_RPLossy>(90);
    case EXS_JPEGProcess14SV1:
    case EXS_JPEGProcess14:
        return std::make_unique<DJ_RPLossless>(6, 0);
    case EXS_RLELossless:
        return std::make_unique<DcmRLERepresentationParameter>();
    case EXS_JPEGLSLossless:
        return std::make_unique<DJLSRepresentationParameter>(2, OFTrue);
    case EXS_JPEGLSLossy:
        return std::make_unique<DJLSRepresentationParameter>(2, OFFalse);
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

OFCondition changeRepresentationWithCondition(E_TransferSyntax target, DcmDataset *dataset)
{
    if (!dataset)
        return EC_IllegalCall;
    if (isUncompressedTarget(target))
        return dataset->chooseRepresentation(target, nullptr);
    const std::unique_ptr<DcmRepresentationParameter> parameter = representationParameterFor(target);
    if (!parameter)
        return EC_IllegalCall;
    return dataset->chooseRepresentation(target, parameter.get());
}

bool isVideoTransferSyntax(E_TransferSyntax syntax)
{
    return syntax >= EXS_MPEG2MainProfileAtMainLevel && syntax <= EXS_HEVCMain10ProfileLevel5_1;
}

bool convertsWithoutLoss(E_TransferSyntax from, E_TransferSyntax to)
{
    if (to == EXS_Unknown)
        return false;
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

} // namespace TransferSyntaxes
