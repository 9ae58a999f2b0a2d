#pragma once

#include <QVariant>

// The outcome of one pipeline step.
struct CommandResult
{
    bool finished = false; // stop the pipeline now, with success
    bool failed = false; // the step failed: stop the pipeline and undo
};

// The three outcomes a step reports; commands copy one into their result.
namespace CommandResults {
inline constexpr CommandResult Continue { false, false };
inline constexpr CommandResult Finished { true, false };
inline constexpr CommandResult Failed { false, true };
} // namespace CommandResults

// One step of a pipeline. A command holds no data of its own: everything it
// needs is in the context record carried by the QVariant, so one command
// object serves every thread at once.
class Command
{
public:
    virtual ~Command();
    // Runs the step on the context and writes the outcome into out.
    virtual void execute(CommandResult *out, QVariant *context) = 0;
    // Undoes the step. Called on every command of a failed pipeline, also on
    // the failing one and those that never ran, so it must cope with a context
    // its own execute never touched. The base does nothing.
    virtual void rollback(QVariant *context);
};
