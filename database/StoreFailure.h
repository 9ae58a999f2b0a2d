#pragma once

#include <QString>

// The two common endings of a store's failure messages: "<operation>. Cannot
// open connection" and "<operation>. Can not execute query".
namespace StoreFailure {

inline QString noConnection(const QString &operation)
{
    return operation + QLatin1String(". Cannot open connection");
}

inline QString notExecuted(const QString &operation)
{
    return operation + QLatin1String(". Can not execute query");
}

} // namespace StoreFailure
