#pragma once

#include <QByteArray>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dcmtrans.h>

#include <memory>

namespace Dicom {

// Why an A-ASSOCIATE-RQ PDU (whole, with its six-byte header) cannot be
// taken, empty when it can. Besides the layout of its items and sub-items
// (each within the one that holds it), a presentation context needs a
// transfer syntax, UIDs fit their 64 bytes and at most one user identity
// is given: the toolkit's parser loses memory on a request that breaks any
// of these (lists made for a presentation context or an extended
// negotiation are never freed), so such a request never reaches it.
QString associateRequestProblem(const QByteArray &pdu);

// Wraps the transport connection of an accepted socket (taking ownership of
// the connection, not of the socket):
// when its first PDU is an A-ASSOCIATE-RQ it is read whole and checked
// before the toolkit sees it; a malformed one reads as a closed connection
// (the peer sees its connection closed, as after any unreadable request)
// and its problem is left in *problem. Everything else passes through.
DcmTransportConnection *checkingAssociateRequest(DcmTransportConnection *connection, int socket,
                                                 std::shared_ptr<QString> problem);

} // namespace Dicom
