#pragma once

// Writes one crash report (a backtrace) when the process receives a fatal
// signal, then lets the signal's default action end the process. The report
// goes to PACS_CRASH_REPORT when set, else "crash.dmp" in the working folder.
namespace CrashReport {
void install();
} // namespace CrashReport
