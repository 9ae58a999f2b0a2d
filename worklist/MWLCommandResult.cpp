#include "worklist/MWLCommandResult.h"

#include "core/Logger.h"
#include "database/DaoSupport.h"

namespace MWLCommandResult {

Amqp::MessageHandlerResult refused(qint64 deliveryTag)
{
    return Amqp::MessageHandlerResult { deliveryTag, false, false };
}

Amqp::MessageHandlerResult ofStore(qint64 deliveryTag, bool stored)
{
    if (stored)
        return Amqp::MessageHandlerResult { deliveryTag, true, false };
    if (!DaoSupport::databaseAnswers()) {
        LogRecord(LogLevel::Warn, LogCategory::Exchange)
            << "MWL order with delivery tag " << deliveryTag
            << " could not be stored: the database cannot be reached, the order is retried later";
        return Amqp::MessageHandlerResult { deliveryTag, false, true };
    }
    LogRecord(LogLevel::Warn, LogCategory::Exchange)
        << "MWL order with delivery tag " << deliveryTag << " was refused by the database and is dropped";
    return refused(deliveryTag);
}

} // namespace MWLCommandResult
