#pragma once

#include "dicom/objects/StorageContext.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofcond.h>

#include <QList>
#include <QString>
#include <QStringList>

class DcmDataset;

// The transfer syntaxes the server offers for conversion, in the order shown
// to users, and the codec parameters used to reach each of them.
namespace TransferSyntaxes {

// The UIDs of the eleven offered syntaxes (built once, read-only).
const QStringList &supportedTransferSyntaxes();
// The toolkit's name of the syntax when uid is in the list, else "As it is".
QString transferSyntaxDisplayName(const QStringList &list, const QString &uid);
// The name shown for keeping the stored syntax: "As it is".
const QString &defaultTransferSyntaxName();
// "As it is" followed by the display names of the offered syntaxes.
QStringList offeredTransferSyntaxNames();

// The largest error per sample of the server's near-lossless JPEG-LS (NEAR).
constexpr int kNearLosslessDeviation = 2;

// How a lossy encoding may code an image's values. A whole object carries its
// attributes: the encoder may shift and scale the values into the bits of
// its process when a Rescale of the object then gives them back. Samples
// that leave without their data set (a WADO-RS frame) are read through the
// stored object's attributes: only the stored values as they are.
enum class ValueCoding { MayRescale, StoredValuesOnly };

// Whether changeRepresentationForSyntax knows a codec parameter for the target.
bool hasRepresentationParameter(E_TransferSyntax target);
// Changes the data set's representation to the target with the fixed codec
// parameter of that syntax; false for a target without one or when the
// toolkit reports a failure. Does not log.
bool changeRepresentationForSyntax(E_TransferSyntax target, DcmDataset *dataset);
// The same, answering the toolkit's condition (EC_IllegalCall for a target
// without a codec parameter); a lossy JPEG target codes the values as coding
// allows.
OFCondition changeRepresentationWithCondition(E_TransferSyntax target, DcmDataset *dataset,
                                              ValueCoding coding = ValueCoding::MayRescale);

bool isVideoTransferSyntax(E_TransferSyntax syntax);

// Whether an object stored in `from` can be brought into `to` without losing
// anything it holds: the same syntax, an uncompressed one, or an encoding
// this server makes losslessly (RLE, JPEG lossless, JPEG-LS lossless, JPEG
// 2000 lossless only). Lossy targets are only for a peer that asked for them
// by name (an AE title's preferred transfer syntax).
bool convertsWithoutLoss(E_TransferSyntax from, E_TransferSyntax to);

// The syntax, among those a peer accepted for an object's class, in which the
// object goes: the one it is in now (the stored one, or the one the peer's
// preferred transfer syntax asked for), else the one it is stored in, else
// one it reaches from that without loss: uncompressed first, then a lossless
// encoding this server makes. EXS_Unknown when none is left: the object is
// then not sent rather than made lossy unasked (or when it is video, which
// is not decoded).
E_TransferSyntax deliverySyntax(const QList<E_TransferSyntax> &accepted, E_TransferSyntax current,
                                E_TransferSyntax stored);
// Brings the data set into the target syntax: compressed pixels are decoded
// first, then encoded with the fixed codec parameter of a compressed target.
// After a lossy encoding the toolkit keeps no other pixels: a caller that
// made one and needs another syntax reads the stored object again.
OFCondition convertForDelivery(DcmDataset *dataset, E_TransferSyntax target);
// The accepted context of deliverySyntax; false when there is none.
bool chooseDeliveryContext(const QList<StorageContext> &accepted, E_TransferSyntax current, E_TransferSyntax stored,
                           StorageContext *chosen);

} // namespace TransferSyntaxes
