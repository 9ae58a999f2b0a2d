/*
 * Turns worklist procedures written as brace-initialized tables of C strings into the
 * ScheduledProceduresWorklist objects of the database layer. A test fills a ProcedureData with its
 * nested StepData rows and passes it to procedureOf(), which decodes each text as UTF-8 and keeps
 * the steps in table order.
 */
#pragma once

#include "database/RequestedProcedure.h"

#include <vector>

// Worklist procedures of the tests written as tables (texts in UTF-8).
namespace WorklistTestData {

struct StepData
{
    const char *modality;
    const char *station;
    const char *date;
    const char *time;
    const char *description;
    const char *physician;
    const char *status;
};

// A row may stop early: pointers left out become null, which QString::fromUtf8() turns into a null
// string. The default description serves rows that end with the steps.
struct ProcedureData
{
    const char *uid;
    const char *pid;
    const char *name;
    const char *sex;
    const char *dob;
    const char *accession;
    const char *admission;
    std::vector<StepData> steps;
    const char *description = "";
};

inline ScheduledProceduresWorklist procedureOf(const ProcedureData &data)
{
    ScheduledProceduresWorklist procedure;
    procedure.studyUid = QString::fromUtf8(data.uid);
    procedure.pid = QString::fromUtf8(data.pid);
    procedure.patientName = QString::fromUtf8(data.name);
    procedure.patientSex = QString::fromUtf8(data.sex);
    procedure.patientDob = QString::fromUtf8(data.dob);
    procedure.accessionNumber = QString::fromUtf8(data.accession);
    procedure.admissionId = QString::fromUtf8(data.admission);
    procedure.procDescription = QString::fromUtf8(data.description);
    for (const StepData &s : data.steps) {
        // Fields without a table column, such as the step's id and codes, keep their defaults.
        ScheduledProcedureStep step;
        step.modality = QString::fromUtf8(s.modality);
        step.stationAeTitle = QString::fromUtf8(s.station);
        step.startDate = QString::fromUtf8(s.date);
        step.startTime = QString::fromUtf8(s.time);
        step.stepDescription = QString::fromUtf8(s.description);
        step.physicianName = QString::fromUtf8(s.physician);
        step.status = QString::fromUtf8(s.status);
        procedure.steps.append(step);
    }
    return procedure;
}

} // namespace WorklistTestData
