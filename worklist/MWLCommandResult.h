#pragma once

#include "database/DatabaseErrors.h"
#include "events/amqp/AmqpListener.h"

// Results of the worklist order commands for the AMQP listener.
namespace MWLCommandResult {

// The order itself is at fault: the listener drops it.
Amqp::MessageHandlerResult refused(qint64 deliveryTag);

// The result of a store call watched by the given watch (made before the
// call, on the same thread). Only a failure for which the database refused
// the order's values (a constraint, a value it cannot take) drops the order:
// it would fail again on every delivery. Any other failure (the connection, a
// lock, a deadlock, a timeout, a read-only database, a lack of resources, or
// one the database did not explain) may pass: the listener gives the order
// back to the queue, so it waits for the database instead of being lost.
Amqp::MessageHandlerResult ofStore(qint64 deliveryTag, bool stored, const DatabaseErrors::FailureWatch &watch);

} // namespace MWLCommandResult
