/*
 * Decides whether a DICOM caller may open an association and which commands it may then send. Both
 * admitsAssociation and handle read the peer's titles and address from the association, have its
 * entry chosen and go through the same associationAdmitted, so a change of the settings or the
 * cache takes effect on the next command of an open association. That step also tells whether
 * rights count for this caller; only then does handle compare the entry's rights with the bits the
 * command needs.
 */
#include "dicom/net/RightsCheckerMiddleware.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/net/DicomMiddlewares.h"
#include "dicom/net/DimseCommands.h"

#include <QHostAddress>

const char *const dcmImportTitle = "dcm_import";

namespace {

constexpr int kEveryRight = AETitle::Find | AETitle::GetMove | AETitle::Store | AETitle::Worklist;

// N-EVENT-REPORT and N-DELETE are not in the list, so handle ends the association when it refuses
// one of them.
bool isNormalisedRequest(int commandField)
{
    return commandField == DIMSE_N_GET_RQ || commandField == DIMSE_N_SET_RQ || commandField == DIMSE_N_ACTION_RQ
        || commandField == DIMSE_N_CREATE_RQ;
}

} // namespace

int commandPermissionBit(int commandField)
{
    switch (commandField) {
    case DIMSE_C_FIND_RQ:
        return AETitle::Find;
    case DIMSE_C_GET_RQ:
    case DIMSE_C_MOVE_RQ:
        return AETitle::GetMove;
    case DIMSE_C_STORE_RQ:
    case DIMSE_N_ACTION_RQ:
        return AETitle::Store;
    case DIMSE_N_SET_RQ:
    case DIMSE_N_CREATE_RQ:
        return AETitle::Worklist;
    case DIMSE_N_GET_RQ:
        return kEveryRight;
    // C-ECHO and C-CANCEL land here too; handle lets them pass by name, so the 0 does not refuse
    // them.
    default:
        return 0;
    }
}

AETitlePtr RightsCheckerMiddleware::importEntry()
{
    // Built once, on first use, under the thread-safe initialisation of a local static. Callers
    // get a pointer to the same object, so a change made through one would show in all.
    static const AETitlePtr entry = [] {
        auto created = std::make_shared<AETitle>(QString::fromLatin1(dcmImportTitle));
        created->ip = QStringLiteral("localhost");
        created->port = 0;
        created->id = 0;
        created->rights = AETitle::Store;
        created->useSecurePort = false;
        created->type = AETitle::Dicom;
        return created;
    }();
    return entry;
}

RightsCheckerMiddleware::RightsCheckerMiddleware(const QString &serviceName)
    : RequestMiddleware(serviceName),
      refusals(LogCategory::DicomCore, serviceName, "refused associations", RateLimitedLog::kIntervalMs, 1)
{
}

bool RightsCheckerMiddleware::isRegionalPacs(const AETitle &entry, const AETitle &regionalPacs)
{
    // An unset regional PACS (no AE title) is nobody.
    return !regionalPacs.aeTitle.isEmpty() && entry.ip == regionalPacs.ip && entry.port == regionalPacs.port
        && entry.aeTitle == regionalPacs.aeTitle && entry.type == regionalPacs.type;
}

AETitlePtr RightsCheckerMiddleware::chooseEntry(const Parties &parties, const AETitle &regionalPacs)
{
    // The regional PACS comes before the cache, so its settings win over a cached entry with the
    // same title. The caller gets a copy, which isRegionalPacs later recognises by its equal
    // fields.
    if (!regionalPacs.aeTitle.isEmpty() && regionalPacs.aeTitle == parties.callingTitle
        && hostHasAddress(regionalPacs.ip, parties.peerAddress))
        return std::make_shared<AETitle>(regionalPacs);
    if (parties.callingTitle == QLatin1String(dcmImportTitle) && QHostAddress(parties.peerAddress).isLoopback())
        return importEntry();
    return AETitlesCache::instance().findByTitleAndAddress(parties.callingTitle, parties.peerAddress);
}

bool RightsCheckerMiddleware::associationAdmitted(const Parties &parties, AETitlePtr *entry, bool *judgeByRights)
{
    const AETitle regionalPacs = Config::regionalPacs.value();
    *entry = chooseEntry(parties, regionalPacs);
    *judgeByRights = false;
    if (*entry && isRegionalPacs(**entry, regionalPacs))
        return true;
    // With this setting on, the called title does not matter. A caller with an entry is still held
    // to its rights; one without has nothing to be judged by, and handle passes its commands on.
    if (Config::dicomAcceptUnknown.value()) {
        *judgeByRights = bool(*entry);
        return true;
    }
    if (*entry && parties.calledTitle == parties.respondingTitle) {
        *judgeByRights = true;
        return true;
    }
    return false;
}

void RightsCheckerMiddleware::logRefusedAssociation(const Parties &parties, int connectionNumber)
{
    // A peer that keeps calling with a title nobody knows (an echo loop, a
    // misconfigured modality) would otherwise fill the log.
    if (!refusals.admit(LogLevel::Info, parties.peerAddress))
        return;
    LogRecord(LogLevel::Info, connectionNumber, LogCategory::DicomCore)
        << " " << serviceName << " can not find called \"" << parties.calledTitle << "\" or calling \""
        << parties.callingTitle << "\" AETitle, or called and responding \"" << parties.respondingTitle
        << "\" are not equal. Association will be rejected (peer " << parties.peerAddress << ")";
}

bool RightsCheckerMiddleware::admitsAssociation(T_ASC_Association *association, int connectionNumber)
{
    const Parties parties = Dicom::associationParties(association);
    AETitlePtr entry;
    bool judgeByRights = false;
    if (associationAdmitted(parties, &entry, &judgeByRights))
        return true;

    logRefusedAssociation(parties, connectionNumber);
    T_ASC_RejectParameters rejection;
    rejection.result = ASC_RESULT_REJECTEDPERMANENT;
    rejection.source = ASC_SOURCE_SERVICEUSER;
    // An entry that was found and still refused leaves a wrong called title as the one possible
    // cause, because associationAdmitted turns a known caller away for nothing else.
    rejection.reason
        = entry ? ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED : ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED;
    ASC_rejectAssociation(association, &rejection);
    return false;
}

MiddlewareResult RightsCheckerMiddleware::handle(T_ASC_Association *association, T_DIMSE_Message *message,
                                                 T_ASC_PresentationContextID presentationContextId,
                                                 int connectionNumber)
{
    const Parties parties = Dicom::associationParties(association);
    AETitlePtr entry;
    bool judgeByRights = false;
    if (!associationAdmitted(parties, &entry, &judgeByRights)) {
        // Admitted when negotiated, unknown now (the cache or the settings
        // changed): ended like a refused command.
        logRefusedAssociation(parties, connectionNumber);
        return MiddlewareResult::handledWith(DIMSE_ILLEGALASSOCIATION);
    }
    // Past this check entry is not null: associationAdmitted sets judgeByRights only together with
    // an entry.
    if (!judgeByRights)
        return MiddlewareResult::goOn();

    const int commandField = message->CommandField;
    // The test below has to exclude 0: a command with no bit would otherwise pass, since rights &
    // 0 equals 0. All needed bits must be set: N-GET needs four rights, so for an entry with Store
    // alone the mask yields Store, not the full set, and the command is refused.
    const int needed = commandPermissionBit(commandField);
    // A C-CANCEL asks for nothing: it can only stop an operation of this
    // association, and one that comes after its operation ended is dropped
    // further down the chain (a late cancel is no reason to end the
    // association).
    const bool allowed = (needed != 0 && (entry->rights & needed) == needed) || commandField == DIMSE_C_ECHO_RQ
        || commandField == DIMSE_C_CANCEL_RQ;
    // The type counts as well as the rights: an entry of another type than Dicom is refused even a
    // C-ECHO.
    if (allowed && entry->type == AETitle::Dicom)
        return MiddlewareResult::goOn();

    LogRecord(LogLevel::Info, connectionNumber, LogCategory::DicomCore)
        << " " << serviceName << " command " << Dicom::dimseCommandName(commandField) << " is not allowed for "
        << parties.callingTitle;
    // A normalised operation refused is answered "not authorized" and the
    // association goes on, as the standard's peers expect.
    if (isNormalisedRequest(commandField))
        return MiddlewareResult::handledWith(
            Dicom::answerWithFailure(association, *message, presentationContextId, STATUS_N_Refused_NotAuthorized));
    return MiddlewareResult::handledWith(DIMSE_ILLEGALASSOCIATION);
}
