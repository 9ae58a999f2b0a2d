#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofcond.h>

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

// Whether changeRepresentationForSyntax knows a codec parameter for the target.
bool hasRepresentationParameter(E_TransferSyntax target);
// Changes the data set's representation to the target with the fixed codec
// parameter of that syntax; false for a target without one or when the
// toolkit reports a failure. Does not log.
bool changeRepresentationForSyntax(E_TransferSyntax target, DcmDataset *dataset);
// The same, answering the toolkit's condition (EC_IllegalCall for a target
// without a codec parameter).
OFCondition changeRepresentationWithCondition(E_TransferSyntax target, DcmDataset *dataset);

bool isVideoTransferSyntax(E_TransferSyntax syntax);

// Whether an object stored in `from` can be brought into `to` without losing
// anything it holds: the same syntax, an uncompressed one, or an encoding
// this server makes losslessly (RLE, JPEG lossless, JPEG-LS lossless, JPEG
// 2000 lossless only). Lossy targets are only for a peer that asked for them
// by name (an AE title's preferred transfer syntax).
bool convertsWithoutLoss(E_TransferSyntax from, E_TransferSyntax to);

} // namespace TransferSyntaxes
