#pragma once

#include "dicom/objects/UploadAssociations.h"

// The upload pipeline's associations: users of the regional PACS association
// pool, given back to it after every object.
class RegionalPacsUploadAssociations : public UploadAssociations
{
public:
    Lease acquire(int transferSyntax, const QByteArray &sopClass) override;
    void close(Lease *lease) override;
    void release(Lease *lease) override;
};
