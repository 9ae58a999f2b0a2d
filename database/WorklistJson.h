#pragma once

#include "database/RequestedProcedure.h"

#include <QJsonObject>
#include <QString>

// The JSON form of modality worklist procedures used by the /v2/mwl
// resources, and the keys of that form. Each key is one text created on first
// use and shared by every thread afterwards.
namespace MwlJsonKey {
const QString &stepId(); // "step-id", path parameter
const QString &procedureUid(); // "procedure-uid", path parameter
const QString &patientId(); // "patientId": the record's pid
const QString &patientName();
const QString &patientSex();
const QString &patientDob();
const QString &weight(); // "weight": the record's patientWeight
const QString &pregnancyStatus();
const QString &studyUid();
const QString &accessionNumber();
const QString &admissionId();
const QString &procDescription();
const QString &rpcsCodeValue();
const QString &rpcsCodingSchemeVersion();
const QString &rpcsCodingSchemeDesignator();
const QString &rpcsCodeMeaning();
const QString &modality();
const QString &stationAeTitle();
const QString &startDate();
const QString &startTime();
const QString &stepDescription();
const QString &physicianName();
const QString &spcsCodeValue();
const QString &spcsCodingSchemeVersion();
const QString &spcsCodingSchemeDesignator();
const QString &spcsCodeMeaning();
const QString &id();
const QString &status();
const QString &stepStatus();
const QString &steps(); // "steps": the steps as written
const QString &step(); // "step": the steps as read from a client
} // namespace MwlJsonKey

QJsonObject stepToJson(const ScheduledProcedureStep &step);
// "steps" is written only when withSteps is set and there are steps;
// "stepStatus" is always written. The integer ids are not written.
QJsonObject procedureToJson(const ScheduledProceduresWorklist &procedure, bool withSteps);
// A new procedure, ready to be inserted: steps from the array "step", each
// "SCHEDULED" with id -1 whatever the input says; ":SERVER" as study UID
// gives a new UID; the accession number and admission ID length rules apply.
// Values that are absent or not strings read as empty texts; nothing else is
// checked here.
ScheduledProceduresWorklist procedureFromJson(const QJsonObject &object);
