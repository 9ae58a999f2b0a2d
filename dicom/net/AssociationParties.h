#pragma once

#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>

namespace Dicom {

// Who an association is between, as its parameters tell.
struct AssociationParties
{
    QString callingTitle;
    QString calledTitle;
    QString respondingTitle; // this server's own title, set by the listener
    QString peerAddress; // the peer's numeric IPv4 address
};

AssociationParties associationParties(T_ASC_Association *association);

} // namespace Dicom
