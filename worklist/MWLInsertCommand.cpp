/*
 * Turns one insert order in XML into a ScheduledProceduresWorklist and stores it. MWLInsertCommand
 * reads the fields and steps, has checkNewProcedure judge the finished procedure and hands it to
 * store, which picks the database call by the study UID the client sent. An order that is wrong in
 * itself ends in MWLCommandResult::refused; a failed database call goes through
 * MWLCommandResult::ofStore, which decides between dropping and retrying.
 */
#include "worklist/MWLInsertCommand.h"

#include "core/Logger.h"
#include "database/MWLDAO.h"
#include "worklist/MWLCommandResult.h"
#include "worklist/MwlMessageHandler.h"
#include "worklist/WorklistProcedureChecks.h"

#include <QDomElement>

namespace {

const char *const kAskServerForUid = ":SERVER";

void warn(const char *text)
{
    LogRecord(LogLevel::Warn, LogCategory::Exchange) << text;
}

ScheduledProcedureStep readStep(const QDomElement &element)
{
    using MwlXml::childText;
    ScheduledProcedureStep step;
    step.modality = childText(element, "modality");
    step.stationAeTitle = childText(element, "station_ae_title");
    step.startDate = childText(element, "start_date");
    step.startTime = childText(element, "start_time");
    step.stepDescription = childText(element, "step_description");
    step.physicianName = childText(element, "physician_name");
    step.spcsCodeValue = childText(element, "spcs_code_value");
    step.spcsCodingSchemeVersion = childText(element, "spcs_coding_scheme_version");
    step.spcsCodingSchemeDesignator = childText(element, "spcs_coding_scheme_designator");
    step.spcsCodeMeaning = childText(element, "spcs_code_meaning");
    return step;
}

void refuseOrder(const ScheduledProceduresWorklist &procedure, const QString &reason)
{
    LogRecord(LogLevel::Error, LogCategory::Exchange)
        << "MWLInsertCommand: the order with accession number " << procedure.accessionNumber
        << " is refused: " << reason;
}

// Stores the procedure; an order delivered again (same client study UID and
// accession number as a stored procedure) is recognised and not stored twice,
// one whose study UID another procedure has is refused.
Amqp::MessageHandlerResult store(ScheduledProceduresWorklist &procedure, const QString &clientStudyUid,
                                 qint64 deliveryTag)
{
    // The watch must exist before the first MWLDAO call on this thread, since ofStore reads from
    // it why that call failed.
    const DatabaseErrors::FailureWatch watch;
    // An order that leaves the UID to the server brings no client UID by which a second delivery
    // could be recognised, so it is inserted without that lookup.
    if (clientStudyUid == QLatin1String(kAskServerForUid))
        return MWLCommandResult::ofStore(deliveryTag, MWLDAO::insert(procedure), watch);
    bool alreadyStored = false;
    bool studyUidTaken = false;
    if (!MWLDAO::insertUnlessStored(procedure, &alreadyStored, &studyUidTaken))
        return MWLCommandResult::ofStore(deliveryTag, false, watch);
    // Not an error: unless the study UID is taken, control runs on to the successful result below.
    if (alreadyStored)
        LogRecord(LogLevel::Warn, LogCategory::Exchange)
            << "MWLInsertCommand: the order for study UID " << procedure.studyUid << " and accession number "
            << procedure.accessionNumber << " is already stored (delivered again); not stored twice";
    // The database call itself succeeded here, so the flag decides this refusal and not the watch.
    if (studyUidTaken) {
        refuseOrder(procedure, QStringLiteral("study UID ") + procedure.studyUid
                                   + QStringLiteral(" belongs to another worklist procedure"));
        return MWLCommandResult::refused(deliveryTag);
    }
    return MWLCommandResult::ofStore(deliveryTag, true, watch);
}

} // namespace

Amqp::MessageHandlerResult MWLInsertCommand(const QDomNodeList &mwlElements, qint64 deliveryTag)
{
    using MwlXml::childText;
    // elementsByTagName finds procedures at any depth. An empty element list ends in the refusal
    // below as well: at(0) is then a null node, and its list of procedures has size 0.
    const QDomNodeList procedures = mwlElements.at(0).toElement().elementsByTagName(QStringLiteral("procedure"));
    if (procedures.size() != 1) {
        warn("MWLInsertCommand: incorrect xml INSERT MWL command");
        return MWLCommandResult::refused(deliveryTag);
    }
    const QDomElement element = procedures.at(0).toElement();

    ScheduledProceduresWorklist procedure;
    bool ok = false;
    // Text that is no whole decimal number, an empty one included, clears ok and refuses the
    // order.
    procedure.patientId = childText(element, "patient_id").toInt(&ok, 10);
    if (!ok) {
        warn("MWLInsertCommand: can not get patientID");
        return MWLCommandResult::refused(deliveryTag);
    }
    procedure.pid = childText(element, "pid");
    procedure.patientName = childText(element, "patient_name");
    procedure.patientSex = childText(element, "patient_sex");
    procedure.patientDob = childText(element, "patient_dob");
    procedure.patientWeight = childText(element, "patient_weight");
    // The conversion sets ok anew. The value must also fit a short: 40000 is above 32767 and is
    // refused just like text.
    procedure.pregnancyStatus = childText(element, "pregnancy_status").toShort(&ok, 10);
    if (!ok) {
        warn("MWLInsertCommand: can not get pregnancyStatus");
        return MWLCommandResult::refused(deliveryTag);
    }
    // The text as sent is kept beside the converted UID, because store compares it with ":SERVER"
    // later.
    const QString clientStudyUid = childText(element, "study_uid");
    procedure.studyUid = studyUidFromClient(clientStudyUid);
    procedure.setAccessionNumber(childText(element, "accession_number"));
    procedure.admissionId = WorklistCuts::admissionId(childText(element, "admission_id"));
    procedure.procDescription = childText(element, "proc_description");
    procedure.rpcsCodeValue = childText(element, "rpcs_code_value");
    procedure.rpcsCodingSchemeVersion = childText(element, "rpcs_coding_scheme_version");
    procedure.rpcsCodingSchemeDesignator = childText(element, "rpcs_coding_scheme_designator");
    procedure.rpcsCodeMeaning = childText(element, "rpcs_code_meaning");

    const QDomNodeList steps = element.elementsByTagName(QStringLiteral("step"));
    for (int i = 0; i < steps.size(); ++i)
        procedure.steps.append(readStep(steps.at(i).toElement()));

    // Runs after the last field and step are read, as it judges the procedure as a whole, and
    // before anything is written.
    const ProcedureProblem problem = checkNewProcedure(procedure, true);
    if (problem.found()) {
        refuseOrder(procedure, problem.text());
        return MWLCommandResult::refused(deliveryTag);
    }
    return store(procedure, clientStudyUid, deliveryTag);
}
