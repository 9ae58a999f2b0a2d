/*
 * Builds the INSERT text for a procedure row; bindValues then fills its named values, except the
 * study UID, which the inserting caller binds.
 */
#include "database/RequestedProcedureRow.h"

QString RequestedProcedureRow::insertStatement(const QString &idExpression)
{
    // The key expression becomes part of the SQL text instead of being bound, so it must be valid
    // SQL.
    return QStringLiteral(
               "INSERT INTO DICOM_REQUESTED_PROC (ID, PATIENT_ID, PID, PATIENT_NAME, PATIENT_SEX, PATIENT_DOB, "
               "PATIENT_WEIGHT, PREGNANCY_STATUS, STUDY_UID, ACCESSION_NUMBER, ADMISSION_ID, PROC_DESCRIPTION, "
               "RPCS_CODE_VALUE, RPCS_CODING_SCHEME_VERSION, RPCS_CODING_SCHEME_DESIGNATOR, RPCS_CODE_MEANING) "
               "VALUES (%1, :patient_id, :pid, :patient_name, :patient_sex, :patient_dob, :patient_weight, "
               ":pregnancy_status, :study_uid, :accession_number, :admission_id, :proc_description, "
               ":rpcs_code_value, :rpcs_coding_scheme_version, :rpcs_coding_scheme_designator, :rpcs_code_meaning)")
        .arg(idExpression);
}
