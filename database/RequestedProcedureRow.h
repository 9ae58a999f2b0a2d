#pragma once

#include "database/RequestedProcedure.h"
#include "database/SqlConnection.h"

#include <QString>

// A row of DICOM_REQUESTED_PROC as both worklists write it: the modality
// worklist's procedures and the UPS workitems.
namespace RequestedProcedureRow {

// The INSERT of a whole row: the new key from idExpression, every other
// column from the named value of its lower-case name (":patient_id" ...).
QString insertStatement(const QString &idExpression);

// Binds the procedure to the named values of an insert or update, all but
// ":study_uid": an update never changes the study UID, so an insert binds it
// itself.
template<typename Step> void bindValues(SqlConnection &connection, const RequestedProcedure<Step> &procedure)
{
    connection.bindValue(QStringLiteral(":patient_id"), procedure.patientId);
    connection.bindValue(QStringLiteral(":pid"), procedure.pid);
    connection.bindValue(QStringLiteral(":patient_name"), procedure.patientName);
    connection.bindValue(QStringLiteral(":patient_sex"), procedure.patientSex);
    connection.bindValue(QStringLiteral(":patient_dob"), procedure.patientDob);
    connection.bindValue(QStringLiteral(":patient_weight"), procedure.patientWeight);
    connection.bindValue(QStringLiteral(":pregnancy_status"), int(procedure.pregnancyStatus));
    connection.bindValue(QStringLiteral(":accession_number"), procedure.accessionNumber);
    connection.bindValue(QStringLiteral(":admission_id"), procedure.admissionId);
    connection.bindValue(QStringLiteral(":proc_description"), procedure.procDescription);
    connection.bindValue(QStringLiteral(":rpcs_code_value"), procedure.rpcsCodeValue);
    connection.bindValue(QStringLiteral(":rpcs_coding_scheme_version"), procedure.rpcsCodingSchemeVersion);
    connection.bindValue(QStringLiteral(":rpcs_coding_scheme_designator"), procedure.rpcsCodingSchemeDesignator);
    connection.bindValue(QStringLiteral(":rpcs_code_meaning"), procedure.rpcsCodeMeaning);
}

// Reads the procedure's columns from a row that names them by their
// lower-case names, the key as "rp_id"; the steps are the caller's.
template<typename Row, typename Step> void readValues(const Row &row, RequestedProcedure<Step> *procedure)
{
    procedure->id = row.value("rp_id").toInt();
    procedure->patientId = row.value("patient_id").toInt();
    procedure->pid = row.text("pid");
    procedure->patientName = row.text("patient_name");
    procedure->patientSex = row.text("patient_sex");
    procedure->patientDob = row.text("patient_dob");
    procedure->patientWeight = row.text("patient_weight");
    procedure->pregnancyStatus = qint16(row.value("pregnancy_status").toInt());
    procedure->studyUid = row.text("study_uid");
    procedure->setAccessionNumber(row.text("accession_number"));
    procedure->admissionId = WorklistCuts::admissionId(row.text("admission_id"));
    procedure->procDescription = row.text("proc_description");
    procedure->rpcsCodeValue = row.text("rpcs_code_value");
    procedure->rpcsCodingSchemeVersion = row.text("rpcs_coding_scheme_version");
    procedure->rpcsCodingSchemeDesignator = row.text("rpcs_coding_scheme_designator");
    procedure->rpcsCodeMeaning = row.text("rpcs_code_meaning");
}

} // namespace RequestedProcedureRow
