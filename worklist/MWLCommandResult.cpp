/*
 * Turns the outcome of a worklist order into one of three answers for the AMQP listener: carried
 * out, dropped, or given back to the queue. refused serves orders that are wrong in themselves;
 * ofStore reads the failure watch after a store call and picks among the three.
 */
#include "worklist/MWLCommandResult.h"

#include "core/Logger.h"

namespace MWLCommandResult {

Amqp::MessageHandlerResult refused(qint64 deliveryTag)
{
    return Amqp::MessageHandlerResult { deliveryTag, false, false };
}

Amqp::MessageHandlerResult ofStore(qint64 deliveryTag, bool stored, const DatabaseErrors::FailureWatch &watch)
{
    using DatabaseErrors::Cause;
    if (stored)
        return Amqp::MessageHandlerResult { deliveryTag, true, false };
    const DatabaseErrors::Failure failure = watch.failure();
    const QString detail = failure.detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(failure.detail);
    if (failure.cause == Cause::Content) {
        LogRecord(LogLevel::Warn, LogCategory::Exchange)
            << "MWL order with delivery tag " << deliveryTag << " was refused by the database and is dropped" << detail;
        return refused(deliveryTag);
    }
    // A failed store for which the watch holds no cause is reported as Unknown and retried, not
    // dropped.
    const Cause cause = failure.cause == Cause::None ? Cause::Unknown : failure.cause;
    LogRecord(LogLevel::Warn, LogCategory::Exchange)
        << "MWL order with delivery tag " << deliveryTag << " could not be stored: " << DatabaseErrors::describe(cause)
        << detail << ", the order is retried later";
    return Amqp::MessageHandlerResult { deliveryTag, false, true };
}

} // namespace MWLCommandResult
