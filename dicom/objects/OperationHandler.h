#pragma once

#include "dicom/objects/Command.h"

#include <memory>
#include <vector>

// Owns an ordered list of commands and runs them as one pipeline. A concrete
// handler appends its commands in its constructor; the list never changes
// afterwards, so a handler may run on several threads at once.
class OperationHandler
{
public:
    OperationHandler();
    virtual ~OperationHandler();
    OperationHandler(const OperationHandler &) = delete;
    OperationHandler &operator=(const OperationHandler &) = delete;

    // Runs the commands in order. A finished result ends the run with true;
    // a failed one rolls every command back, from the last to the first, and
    // ends it with false. True when the list is exhausted.
    bool run(QVariant *context) const;

    int commandCount() const { return int(commands.size()); }

protected:
    void addCommand(std::unique_ptr<Command> command);

private:
    std::vector<std::unique_ptr<Command>> commands;
};
