/*
 * Carries out the two message commands that set worklist steps to missed or canceled by accession
 * number. Both hand their fixed StatusOrder to changeStatus(), which refuses a malformed message
 * before the database is touched and otherwise turns the outcome of the update into the handler's
 * result for the delivery tag.
 */
#include "worklist/MWLChangeStatusCommands.h"

#include "core/Logger.h"
#include "database/MWLDAO.h"
#include "worklist/MWLCommandResult.h"

#include <QDomElement>

namespace {

struct StatusOrder
{
    const char *status;
    const char *wrongFormatText;
    const char *noAccessionNumberText;
};

const StatusOrder kMissed = { MwlStepStatus::Missed, "MWLChangeStatusToMissedCommand: xml format is wrong",
                              "MWLChangeStatusToMissedCommand: failed to get AccessionNumber" };
const StatusOrder kCanceled = { MwlStepStatus::Canceled, "MWLChangeStatusToCancelCommand: xml format is wrong",
                                "MWLChangeStatusToCancelCommand: failed to get AccessionNumber" };

Amqp::MessageHandlerResult changeStatus(const StatusOrder &order, const QDomNodeList &elements, qint64 deliveryTag)
{
    // Only the first element is searched, at any depth. An empty list yields a null element
    // without matches and so ends in the refusal below, as do two accession numbers.
    const QDomNodeList numbers
        = elements.at(0).toElement().elementsByTagName(QStringLiteral("accession_number"));
    if (numbers.size() != 1) {
        LogRecord(LogLevel::Warn, LogCategory::Exchange) << order.wrongFormatText;
        return MWLCommandResult::refused(deliveryTag);
    }
    const QString accessionNumber = numbers.at(0).toElement().text();
    if (accessionNumber.isEmpty()) {
        LogRecord(LogLevel::Warn, LogCategory::Exchange) << order.noAccessionNumberText;
        return MWLCommandResult::refused(deliveryTag);
    }
    // Must be created before the update, so that it covers a database failure during that call.
    const DatabaseErrors::FailureWatch watch;
    const bool changed = MWLDAO::setStatusByAccessionNumber(accessionNumber, QString::fromLatin1(order.status));
    return MWLCommandResult::ofStore(deliveryTag, changed, watch);
}

} // namespace

Amqp::MessageHandlerResult MWLChangeStatusToMissedCommand(const QDomNodeList &elements, qint64 deliveryTag)
{
    return changeStatus(kMissed, elements, deliveryTag);
}

Amqp::MessageHandlerResult MWLChangeStatusToCancelCommand(const QDomNodeList &elements, qint64 deliveryTag)
{
    return changeStatus(kCanceled, elements, deliveryTag);
}
