#pragma once

#include "events/amqp/AmqpListener.h"

#include <QDomNodeList>

// Status orders of the RIS: the first of the given elements ("mwl-missed" or
// "mwl-canceled") holds exactly one non-empty accession_number; every step of
// every procedure with that accession number gets the status, whatever it had.
// An accession number no procedure has changes nothing and succeeds.
Amqp::MessageHandlerResult MWLChangeStatusToMissedCommand(const QDomNodeList &elements, qint64 deliveryTag);
Amqp::MessageHandlerResult MWLChangeStatusToCancelCommand(const QDomNodeList &elements, qint64 deliveryTag);
