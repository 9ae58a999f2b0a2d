#pragma once

#include "database/RequestedProcedure.h"

#include <QString>

// The one road by which UPS workitems are created, moved between states,
// updated and cancelled; shared by the UPS DIMSE operations and UPS-RS. It
// keeps nothing between calls: every decision is taken on the rows of the
// moment, and the store's conditional statements keep concurrent callers
// apart (of two performers claiming one workitem exactly one wins).
//
// Each operation sets status on entry to 0x0000. A non-zero status decides
// the caller's answer whatever the returned flag; with 0x0000 the flag tells
// success from an internal (database) failure.
namespace UPSResourceProcessor {

// DICOM status codes of the UPS service class.
namespace Status {
constexpr quint16 Success = 0x0000;
constexpr quint16 UnacceptedAttributeValue = 0x0106; // a value outside its attribute's terms
constexpr quint16 DuplicateInstance = 0x0111;
constexpr quint16 InvalidAttributeValue = 0x0115;
constexpr quint16 AlreadyCanceled = 0xB304;
constexpr quint16 AlreadyCompleted = 0xB306;
constexpr quint16 MayNoLongerBeUpdated = 0xC300;
constexpr quint16 WrongTransactionUid = 0xC301;
constexpr quint16 AlreadyInProgress = 0xC302;
constexpr quint16 MayOnlyBecomeScheduled = 0xC303; // no move back to SCHEDULED
constexpr quint16 FinalStateRequirementsNotMet = 0xC304;
constexpr quint16 NoSuchWorkitem = 0xC307;
constexpr quint16 NotScheduledOnCreate = 0xC309;
constexpr quint16 NotInProgress = 0xC310;
constexpr quint16 CancelOfCompleted = 0xC311;
constexpr quint16 PerformerNotContacted = 0xC312;
} // namespace Status

// The stored workitem whose SOP Instance UID is exactly uid; false when
// there is none or the store failed.
bool findWorkitem(const QString &uid, UnifiedProceduresWorklist *workitem);

// Stores a new SCHEDULED workitem: a missing start takes the current date
// and time, the modification time is always the current one. A SOP Instance
// UID already in use gives 0x0111 and stores nothing.
bool create(UnifiedProceduresWorklist &workitem, quint16 *status);

// Moves the workitem to targetState under the Transaction UID: IN_PROGRESS
// claims a SCHEDULED one (the Transaction UID becomes its owner key),
// COMPLETED and CANCELED need the owner's. COMPLETED also needs what the
// performer set of its work (0xC304 otherwise: a Performed Procedure
// Sequence with its end date-time and Output Information Sequence), and the
// workitem ends at that end; a CANCELED one at the cancellation date-time
// the performer set, else now. Refusals change nothing.
bool changeState(const QString &uid, const QString &transactionUid, const QString &targetState, quint16 *status);

// Merges the request's non-empty attributes into the stored workitem with
// the request step's instanceUid: a SCHEDULED one without Transaction UID, an
// IN_PROGRESS one only with its owner's. The request's kept attributes
// replace the stored ones of the same tags.
bool update(const UnifiedProceduresWorklist &request, quint16 *status);

// A cancellation request: a SCHEDULED workitem nobody has claimed ends
// CANCELED; an IN_PROGRESS one is left to its owner (0xC312: there is no
// channel to ask its performer); COMPLETED gives 0xC311, CANCELED 0xB304.
bool cancel(const QString &uid, quint16 *status);

} // namespace UPSResourceProcessor
