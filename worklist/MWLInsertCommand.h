#pragma once

#include "events/amqp/AmqpListener.h"

#include <QDomNodeList>

// Carries out an insert order of the RIS: the first of the "mwl" elements
// holds exactly one "procedure" with its steps, stored as one requested
// procedure whose steps are all SCHEDULED. An order the worklist already
// holds (same study UID, other than ":SERVER", and accession number: the
// broker delivered it again) is not stored twice and counts as carried out.
Amqp::MessageHandlerResult MWLInsertCommand(const QDomNodeList &mwlElements, qint64 deliveryTag);
