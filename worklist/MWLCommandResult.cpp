#include "worklist/MWLCommandResult.h"

#include "core/Logger.h"
#include "database/DaoSupport.h"

namespace MWLCommandResult {

Amqp::MessageHandlerResult refused(qint64 deliveryTag)
{
    return Amqp::MessageHandlerResult { deliveryTag, false, false };
}

Amqp::MessageHandlerResult ofStore(qint64 deliveryTag, bool stored, const DaoSupport::ConnectionFailureWatch &watch)
{
    if (stored)
        return Amqp::MessageHandlerResult { deliveryTag, true, false };
    if (!DaoSupport::databaseAnswers()) {
        LogRecord(LogLevel::Warn, LogCategory::Exchange)
            << "MWL order with delivery tag " << deliveryTag
            << " could not be stored: the database cannot be reached, the order is retried later";
        return Amqp::MessageHandlerResult { deliveryTag, false, true };
    }
    // The probe above may have reopened the very connection the store met dead,
    // or the database may have come back since the store found it away.
    if (watch.connectionFailed()) {
        LogRecord(LogLevel::Warn, LogCategory::Exchange)
            << "MWL order with delivery tag " << deliveryTag
            << " could not be stored: its connection to the database failed, the order is retried later";
        return Amqp::MessageHandlerResult { deliveryTag, false, true };
    }
    LogRecord(LogLevel::Warn, LogCategory::Exchange)
        << "MWL order with delivery tag " << deliveryTag << " was refused by the database and is dropped";
    return refused(deliveryTag);
}

} // namespace MWLCommandResult
