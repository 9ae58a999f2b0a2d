#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include "database/EntityField.h"

// Records of the two worklists. A requested procedure is one order for a
// patient (one future study) with its procedure steps; the same template
// serves the modality worklist (scheduled procedure steps) and the unified
// procedure steps (exactly one step per workitem). Both keep their procedure
// rows in DICOM_REQUESTED_PROC.

// The texts of DICOM_SCHEDULED_PROC_STEP.STEP_STATUS that the system names.
// The column is free text: an MPPS update may write a text outside this list.
namespace MwlStepStatus {
extern const char *const Scheduled; // "SCHEDULED"
extern const char *const InProgress; // "IN_PROGRESS"
extern const char *const Completed; // "COMPLETED"
extern const char *const Discontinued; // "DISCONTINUED"
extern const char *const Missed; // "MISSED"
extern const char *const Canceled; // "CANCELED"

// The six statuses in the order the administration API lists them.
const QStringList &all();
} // namespace MwlStepStatus

// One row of DICOM_SCHEDULED_PROC_STEP.
struct ScheduledProcedureStep
{
    int id = -1; // -1 until stored
    QString modality;
    QString stationAeTitle;
    QString startDate; // "yyyyMMdd"
    QString startTime; // "HHmmss"
    QString stepDescription;
    QString physicianName;
    QString status = QString::fromLatin1(MwlStepStatus::Scheduled);
    QString spcsCodeValue;
    QString spcsCodingSchemeVersion;
    QString spcsCodingSchemeDesignator;
    QString spcsCodeMeaning;
};

// One row of UNIFIED_PROCEDURE_STEP: the step of a UPS workitem.
struct UnifiedProcedureStep
{
    int id = -1;
    QString readinessState;
    QString transactionUid;
    QString instanceUid; // the workitem's SOP Instance UID
    QString stepStatus = QStringLiteral("SCHEDULED");
    QString priority;
    QString stepDescription; // Procedure Step Label
    QString performerName;
    QString performerOrganization;
    QString startDate; // "yyyyMMdd"
    QString startTime; // "HHmmss"
    QString updateDate;
    QString updateTime;
    QString finishDate;
    QString finishTime;
    QString upcsCodeValue;
    QString upcsCodingSchemeVersion;
    QString upcsCodingSchemeDesignator;
    QString upcsCodeMeaning;
    // Every attribute the workitem was created and set with, as a binary
    // DICOM data set (dicom/objects/UpsAttributes); empty for a workitem
    // stored before it was kept. The fields above are its search keys.
    QByteArray dataset;
};

// Length rules of values that come from outside (REST, RIS orders, UPS
// creation) or are read back from the store; applied only when
// dicom/cut_accession_and_studyid_to_standard is on.
namespace WorklistCuts {
constexpr int kAccessionNumberLength = 16;
constexpr int kAdmissionIdLength = 50;
// A longer accession number is cut and the full value logged at WARN.
QString accessionNumber(const QString &value);
// A longer admission ID is cut silently.
QString admissionId(const QString &value);
} // namespace WorklistCuts

// The client's study UID, or a newly generated one (under the DICOM toolkit's
// study UID root) when the client asked for ":SERVER" (exactly, in capitals).
QString studyUidFromClient(const QString &value);

// A requested procedure (a row of DICOM_REQUESTED_PROC) with its steps.
// The second parameter is unused; it keeps both worklists one template.
template<typename Step, typename Unused = void> class RequestedProcedure
{
public:
    RequestedProcedure() = default;
    RequestedProcedure(const RequestedProcedure &) = default;
    RequestedProcedure &operator=(const RequestedProcedure &) = default;
    virtual ~RequestedProcedure() = default;

    int id = -1; // -1 until stored
    int patientId = 0; // integer patient number; only RIS orders give one
    QString pid; // the DICOM Patient ID
    QString patientName;
    QString patientSex;
    QString patientDob; // "yyyyMMdd"
    QString patientWeight;
    qint16 pregnancyStatus = 0;
    QString studyUid; // identifies the procedure to clients
    QString procDescription;
    QString rpcsCodeValue;
    QString rpcsCodingSchemeVersion;
    QString rpcsCodingSchemeDesignator;
    QString rpcsCodeMeaning;
    QVector<Step> steps;
    QStringList stepStatuses; // distinct step statuses, filled by the procedure search
    QString accessionNumber; // set through setAccessionNumber
    QString admissionId;

    void setAccessionNumber(const QString &value) { accessionNumber = WorklistCuts::accessionNumber(value); }
};

// A modality worklist procedure with its scheduled steps.
class ScheduledProceduresWorklist : public RequestedProcedure<ScheduledProcedureStep>
{
public:
    ~ScheduledProceduresWorklist() override = default;
};

// A UPS workitem: a procedure with exactly one unified procedure step.
// Every operation works on the last element of steps.
class UnifiedProceduresWorklist : public RequestedProcedure<UnifiedProcedureStep>
{
public:
    ~UnifiedProceduresWorklist() override = default;

    // A workitem with one step from the keys of a UPS data set (patient ID
    // from key 37); absent keys give empty texts, the state included.
    static UnifiedProceduresWorklist fromFields(const SearchFilter &fields);
    void addStep(const UnifiedProcedureStep &step) { steps.append(step); }
    // Copies the non-empty changeable fields of the request (the procedure's
    // code item and the step's attributes) over this stored workitem; the
    // state, the UIDs, the finish time and the patient never change here.
    void mergeUpdate(const UnifiedProceduresWorklist &request);
};

// The states of a UPS workitem (exact capitals); COMPLETED and CANCELED are final.
namespace UpsState {
extern const char *const Scheduled;
extern const char *const InProgress;
extern const char *const Completed;
extern const char *const Canceled;
bool isState(const QString &text);
bool isFinal(const QString &text);
// DICOM writes the state in progress "IN PROGRESS", with a blank; the store
// keeps "IN_PROGRESS". Requests may give either; data sets say the former.
extern const char *const DicomInProgress; // "IN PROGRESS"
QString fromDicomTerm(const QString &text); // "IN PROGRESS" as InProgress, others unchanged
QString dicomTerm(const QString &state); // InProgress as "IN PROGRESS", others unchanged
// The defined terms of Scheduled Procedure Step Priority: HIGH, MEDIUM, LOW.
bool isPriority(const QString &text);
} // namespace UpsState

// A DICOM date-time split into the step's start: the date ("yyyyMMdd") and
// the time ("HHmmss") of its first moment, what the value leaves out as the
// earliest ("2026" is 20260101 000000); fraction and offset are dropped.
// Both empty, and false, when the value is not a date-time (a range, a
// month 13, an hour 99, text after the digits).
bool splitStartDateTime(const QString &dateTime, QString *date, QString *time);

// A DICOM date-time matching value (one value, "A-B", "A-" or "-B"; a value
// may stop after its year, month, day, hour or minute) as the bounds of
// the texts "yyyyMMddHHmmss" it matches, both included; an open end is
// empty. False when the value is not of that form.
bool dateTimeMatchBounds(const QString &value, QString *lower, QString *upper);

// The states a workitem must be in to move into state; empty for SCHEDULED
// and for any text that is not a state.
QStringList allowedTransitionsFrom(const QString &state);
