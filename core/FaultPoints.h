#pragma once

// Named steps of work whose interruption a test must be able to bring about
// exactly: reaching the step named by the environment variable
// PACS_FAULT_POINT ("name", or "name:N" for its Nth reach in the process)
// ends the process at once with SIGKILL, as a crash or a power cut would,
// so that a test sees what the next start makes of what was left. Unset (as
// in every production run), reaching a step costs one comparison.
namespace FaultPoints {

void reach(const char *name);

} // namespace FaultPoints
