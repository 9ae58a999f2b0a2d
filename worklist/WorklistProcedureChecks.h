#pragma once

#include "database/RequestedProcedure.h"

#include <QString>

// The checks a new modality worklist procedure passes before it is stored,
// shared by POST /v2/mwl and the RIS orders: texts that the worklist items
// can carry as the modalities read them (the length and the single value of
// their value representation, a number for the weight, M, F or O for the
// sex, no wildcard in the patient ID), dates, times and UIDs in DICOM's form,
// a sane number of steps, and what a worklist item needs to be offered at all.

// The most steps one procedure may bring.
constexpr int kMaxStepsOfProcedure = 100;

struct ProcedureProblem
{
    QString field; // the JSON key of the field at fault ("step" for the step list)
    QString reason;

    bool found() const { return !field.isEmpty(); }
    QString text() const { return field + QLatin1String(": ") + reason; }
};

// The first problem of the procedure (study UID already resolved from
// ":SERVER"); none when it may be stored. With requireWorklistItem the
// patient ID and name, a study UID and, in every step, the modality and the
// start date must be given as well.
ProcedureProblem checkNewProcedure(const ScheduledProceduresWorklist &procedure, bool requireWorklistItem);
