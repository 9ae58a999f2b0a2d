/*
 * Runs a list of commands in the order they were added, passing one shared context along, until
 * one finishes or fails or the list ends.
 */
#include "dicom/objects/OperationHandler.h"

OperationHandler::OperationHandler() = default;

OperationHandler::~OperationHandler() = default;

bool OperationHandler::run(QVariant *context) const
{
    for (const auto &command : commands) {
        CommandResult result;
        command->execute(&result, context);
        // Tested before failed: a result with both set ends the run with true and no rollback.
        if (result.finished)
            return true;
        if (result.failed) {
            // The whole list is rolled back, including the failed command and those after it whose
            // execute never ran, so a rollback must cope with work that was not begun.
            for (auto undo = commands.rbegin(); undo != commands.rend(); ++undo)
                (*undo)->rollback(context);
            return false;
        }
    }
    return true;
}

void OperationHandler::addCommand(std::unique_ptr<Command> command)
{
    commands.push_back(std::move(command));
}
