#pragma once

#include "database/SqlConnection.h"

#include <functional>

// The steps every statement of the event and subscription stores takes.
namespace EventStoreQuery {

using Binder = std::function<void(SqlConnection &)>;

// Prepares statement on the pooled connection, lets bind fill in its values
// and runs it. A failure is logged (DAOUtils::logQueryError) as
// "<failure>. Cannot open connection" or "<failure>. Can not execute query".
bool execute(SqlConnection &connection, const QString &failure, const QString &statement,
             SqlConnection::Retry retry = SqlConnection::Retry::ReadOnly, const Binder &bind = Binder());

} // namespace EventStoreQuery
