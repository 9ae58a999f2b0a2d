#pragma once

#include "database/MWLDAO.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QVector>

// Reads a procedure's steps back through the worklist store (the
// process-wide pool must reach the test's database).
namespace WorklistReadBack {

inline QVector<ScheduledProcedureStep> steps(const QString &studyUid)
{
    QVector<ScheduledProcedureStep> found;
    EXPECT_TRUE(MWLDAO::stepsOfProcedure(studyUid, &found));
    return found;
}

inline QStringList statuses(const QString &studyUid)
{
    QStringList list;
    for (const ScheduledProcedureStep &step : steps(studyUid))
        list << step.status;
    return list;
}

} // namespace WorklistReadBack
