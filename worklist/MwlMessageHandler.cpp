/*
 * Turns one message from the order queue into one worklist command. The body is parsed as XML, and
 * the command is picked by the element name that occurs exactly once, tried in a fixed order. An
 * empty body, broken XML or a document without such an element ends in a refused result for the
 * same delivery tag.
 */
#include "worklist/MwlMessageHandler.h"

#include "core/Logger.h"
#include "worklist/MWLChangeStatusCommands.h"
#include "worklist/MWLCommandResult.h"
#include "worklist/MWLInsertCommand.h"

#include <QDomDocument>

namespace MwlXml {

QString childText(const QDomElement &parent, const char *name)
{
    // Needs no check for a missing element: item 0 of an empty list is a null node, which converts
    // to a null element with empty text.
    return parent.elementsByTagName(QLatin1String(name)).at(0).toElement().text();
}

} // namespace MwlXml

Amqp::MessageHandlerResult MwlMessageHandler(qint64 deliveryTag, const QByteArray &body, const QString &hash)
{
    LogRecord(LogLevel::Info, LogCategory::Exchange)
        << "Processing message with delivery tag " << deliveryTag << " and hash " << hash;
    if (body.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::Exchange) << "MwlMessageHandler: xml body is empty";
        return MWLCommandResult::refused(deliveryTag);
    }
    LogRecord(LogLevel::Trace, LogCategory::Exchange) << "Incoming message: " << body;

    QDomDocument document;
    QString error;
    int line = 0;
    int column = 0;
    // The encoding comes from the XML declaration (UTF-8 without one).
    if (!document.setContent(body, false, &error, &line, &column)) {
        LogRecord(LogLevel::Warn, LogCategory::Exchange)
            << "MwlMessageHandler: parsing xml failed. Error: " << error << " at " << line << ":" << column;
        return MWLCommandResult::refused(deliveryTag);
    }

    const QDomNodeList inserts = document.elementsByTagName(QStringLiteral("mwl"));
    // The count must be exactly one. With two "mwl" elements this test fails and the next names
    // are tried; when they do not match either, the whole message is refused and nothing is
    // inserted.
    if (inserts.size() == 1)
        return MWLInsertCommand(inserts, deliveryTag);
    const QDomNodeList missed = document.elementsByTagName(QStringLiteral("mwl-missed"));
    if (missed.size() == 1)
        return MWLChangeStatusToMissedCommand(missed, deliveryTag);
    const QDomNodeList canceled = document.elementsByTagName(QStringLiteral("mwl-canceled"));
    if (canceled.size() == 1)
        return MWLChangeStatusToCancelCommand(canceled, deliveryTag);
    LogRecord(LogLevel::Warn, LogCategory::Exchange) << "Unknown MWL command";
    return MWLCommandResult::refused(deliveryTag);
}
