#pragma once

#include "events/amqp/AmqpListener.h"

#include <QByteArray>
#include <QDomElement>
#include <QString>

// The handler of worklist orders from the RIS (routing key "MWL"): parses
// the XML order and runs the insert, missed or canceled command it holds.
// Keeps no state between calls; runs on the listener's handler jobs.
Amqp::MessageHandlerResult MwlMessageHandler(qint64 deliveryTag, const QByteArray &body, const QString &hash);

namespace MwlXml {
// The text of the first element with the name among all descendants of the
// parent, at any depth; empty when there is none.
QString childText(const QDomElement &parent, const char *name);
} // namespace MwlXml
