/*
 * Base defaults for pipeline steps; those with nothing to undo need not override rollback.
 */
#include "dicom/objects/Command.h"

Command::~Command() = default;

void Command::rollback(QVariant *) { }
