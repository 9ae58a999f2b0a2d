#pragma once

#include <QString>

// Writes one crash report when the process receives a fatal signal, then
// lets the signal's default action end the process. The report names the
// signal, the process and the crashing thread (number and name), followed by
// a backtrace of that thread. It goes to PACS_CRASH_REPORT when set, else to
// "crash_<seconds since the epoch>_<process>.dmp" in the log folder once one
// is known, in the working folder before that.
namespace CrashReport {
void install();
// The folder reports are written into from now on (the log folder).
void setReportFolder(const QString &folder);
} // namespace CrashReport
