/*
 * Lends the regional pool's associations to the upload pipeline; the pool's user travels in the
 * lease as its token, which close and release cast back, so a lease must come from acquire.
 */
#include "dicom/net/RegionalPacsUploadAssociations.h"

#include "dicom/net/DicomAssociationPool.h"

UploadAssociations::Lease RegionalPacsUploadAssociations::acquire(int transferSyntax, const QByteArray &sopClass)
{
    Lease lease;
    AssociationUser *user = DicomAssociationPool::instance()->acquire(transferSyntax, sopClass, &lease.reused);
    if (user) {
        lease.association = user->association();
        lease.token = user;
        lease.contexts = acceptedContextsOf(user->association(), sopClass);
    }
    return lease;
}

void RegionalPacsUploadAssociations::close(Lease *lease)
{
    if (lease && lease->token)
        static_cast<AssociationUser *>(lease->token)->close();
    // Only the association is cleared: the token stays, because release still has to hand the user
    // back.
    if (lease)
        lease->association = nullptr;
}

void RegionalPacsUploadAssociations::release(Lease *lease)
{
    if (!lease)
        return;
    // The pool frees a user without an association and keeps the others.
    DicomAssociationPool::instance()->release(static_cast<AssociationUser *>(lease->token));
    *lease = Lease();
}
