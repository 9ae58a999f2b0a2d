#pragma once

#include "core/LogThrottle.h"
#include "database/AETitle.h"
#include "dicom/net/AssociationParties.h"
#include "dicom/net/DimseHandler.h"

#include <QString>

// The AE title of the local import client, known to every DICOM service as
// a built-in entry that may store, from a loopback address only.
extern const char *const dcmImportTitle;

// The rights (AETitle::Right bits, all of them needed) a DIMSE command
// needs: N-GET every right; 0 for commands that no known entry other than
// the regional PACS may send.
int commandPermissionBit(int commandField);

// Admits DIMSE commands by the calling application entity: the regional
// PACS of the settings, the built-in import entry and the DICOM entries of
// the AE-title cache. Unknown callers, and callers that named another AE
// title than this server's, are rejected while the association is
// negotiated (unless dicom/accept_unknown is on); every command of an
// admitted association is then checked against the entry's rights: a
// refused N-GET, N-SET, N-ACTION or N-CREATE is answered 0x0124 (not
// authorized), any other refused command ends the association without a
// response.
class RightsCheckerMiddleware : public Dicom::RequestMiddleware
{
public:
    explicit RightsCheckerMiddleware(const QString &serviceName);

    MiddlewareResult handle(T_ASC_Association *association, T_DIMSE_Message *message,
                            T_ASC_PresentationContextID presentationContextId, int connectionNumber) override;
    bool admitsAssociation(T_ASC_Association *association, int connectionNumber) override;

    using Parties = Dicom::AssociationParties;

    // The entry a caller is judged by: the regional PACS when the caller is
    // it, the import entry for "dcm_import" from a loopback address, else
    // the cache's entry for the AE title at the peer's address; null when
    // the caller is unknown.
    static AETitlePtr chooseEntry(const Parties &parties, const AETitle &regionalPacs);
    static bool isRegionalPacs(const AETitle &entry, const AETitle &regionalPacs);
    static AETitlePtr importEntry();

private:
    // Whether the association as a whole is admitted; entry receives the
    // caller's entry (null when unknown). Reads the settings anew.
    static bool associationAdmitted(const Parties &parties, AETitlePtr *entry, bool *judgeByRights);
    // One line per peer address and interval, then the count of those left out.
    void logRefusedAssociation(const Parties &parties, int connectionNumber);

    RateLimitedLog refusals;
};
