#pragma once

#include <QString>

// The process entry: command line, run mode and exit code.
namespace CommandLine {

const char *const kInstanceKey = "PACS_LOCAL_SERVER";

// Path given with -c/--cfg; empty until parseCommandLine has run.
QString &configFilePath();

// 0: go on with start-up; non-zero: end the process with exit code 1.
int parseCommandLine(int argc, char **argv);

// Runs the server in this process until a stop request; 0 after an orderly
// run, non-zero when start-up failed or another instance is running.
int runApplication();

int main(int argc, char **argv);

} // namespace CommandLine
