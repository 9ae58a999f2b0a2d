#pragma once

#include "database/DaoSupport.h"
#include "events/amqp/AmqpListener.h"

// Results of the worklist order commands for the AMQP listener.
namespace MWLCommandResult {

// The order itself is at fault: the listener drops it.
Amqp::MessageHandlerResult refused(qint64 deliveryTag);

// The result of a store call watched by the given watch. A failure while the
// database cannot be reached, or one that met a lost connection, asks the
// listener to give the order back to the queue, so it waits for the database
// instead of being lost; a failure the reachable database reports (a value it
// refuses, say) would fail again on every delivery and is dropped.
Amqp::MessageHandlerResult ofStore(qint64 deliveryTag, bool stored, const DaoSupport::ConnectionFailureWatch &watch);

} // namespace MWLCommandResult
