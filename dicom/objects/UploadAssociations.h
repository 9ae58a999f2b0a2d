#pragma once

#include "dicom/objects/StorageContext.h"

#include <QByteArray>
#include <QList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>

// Where the upload pipeline gets its associations to the regional PACS. The
// network services provide the implementation (their association pool); the
// object handling only sees this interface, so that it does not depend on
// the network layer.
class UploadAssociations
{
public:
    // One association lent to a pipeline run.
    struct Lease
    {
        T_ASC_Association *association = nullptr; // null when none could be made
        QList<StorageContext> contexts; // those of the asked SOP class, in proposal order
        void *token = nullptr; // the provider's own handle
        // Whether the association served earlier requests: the peer may have
        // dropped it since, so a failure on it is worth one try on a new one.
        bool reused = false;
    };

    virtual ~UploadAssociations();

    // An association proposing the SOP class in the toolkit transfer syntax
    // (and in the uncompressed little endian ones); lease.association is null
    // when the regional PACS cannot be reached.
    virtual Lease acquire(int transferSyntax, const QByteArray &sopClass) = 0;
    // Closes the association after a failure on it (it is not reused).
    virtual void close(Lease *lease) = 0;
    // Gives the lease back; the provider keeps or frees the association.
    virtual void release(Lease *lease) = 0;
};
