#pragma once

#include <QByteArray>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <memory>

// The attributes of a UPS workitem kept beside its row
// (UnifiedProcedureStep::dataset): every attribute its creation and its
// updates (N-SET, UPS-RS) gave, so that it is answered as it was sent, not
// only what the columns hold. They are a binary data set (Explicit VR Little
// Endian, text in UTF-8) without the attributes the server keeps itself:
// SOP Class and Instance UIDs, Procedure Step State, Transaction UID and the
// modification date-time.
namespace UpsAttributes {

// The attributes of a received data set to keep (text converted to UTF-8;
// accession numbers and the admission ID cut as the worklist store cuts
// them). Empty when there is nothing to keep.
QByteArray fromReceived(DcmItem &received);

// The kept attributes as a data set; null when there are none or they
// cannot be read.
std::unique_ptr<DcmDataset> read(const QByteArray &kept);

// The kept attributes with every top-level attribute of changes in place
// of their own (a sequence is replaced whole, as an N-SET replaces it).
QByteArray merged(const QByteArray &kept, const QByteArray &changes);

// Whether the kept attributes hold what a workitem needs to become
// COMPLETED: a Unified Procedure Step Performed Procedure Sequence item with
// a Performed Procedure Step End DateTime that is a date-time and an Output
// Information Sequence (which may be empty). endDateTime gets the end.
bool meetCompletionRequirements(const QByteArray &kept, QString *endDateTime);

// The Procedure Step Cancellation DateTime of the kept progress item;
// empty when there is none.
QString cancellationDateTime(const QByteArray &kept);

// The workitem's answer: the kept attributes (as read), completed with what
// derived (the data set made from the columns) holds and they lack (into the
// first items of the sequences both hold), and with the attributes the
// server keeps itself taken from derived. derived alone without kept ones.
std::unique_ptr<DcmDataset> answer(std::unique_ptr<DcmDataset> kept, std::unique_ptr<DcmDataset> derived);

} // namespace UpsAttributes
