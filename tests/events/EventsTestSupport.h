#pragma once

#include "database/DatabaseConnectionPool.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QThreadPool>
#include <QVariant>

#include <memory>
#include <ostream>

namespace EventsTest {

// A fresh database with the schema on the server of the test's parameter, with
// a pool of its own made the process-wide one while the test runs.
class StoreTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override
    {
        db = std::make_unique<TestSupport::TestDatabase>(GetParam());
        ASSERT_TRUE(db->isValid()) << qPrintable(db->errorText());
        static int poolNumber = 0;
        pool = std::make_unique<DatabaseConnectionPool>(DatabaseTest::settingsOf(*db, 8),
                                                        QStringLiteral("events%1_").arg(++poolNumber));
        DatabaseConnectionPool::setInstance(pool.get());
    }

    void TearDown() override
    {
        // Background jobs may still hold connections of the pool.
        QThreadPool::globalInstance()->waitForDone();
        DatabaseConnectionPool::setInstance(nullptr);
        pool.reset();
        db.reset();
    }

    // Runs a statement on the test's own connection, outside the pool.
    QSqlQuery run(const QString &statement, const QVariantList &values = {})
    {
        QSqlQuery query(db->connection());
        // PostgreSQL prepares no DDL: statements without values run directly.
        bool ok = values.isEmpty() ? query.exec(statement) : query.prepare(statement);
        for (const QVariant &value : values)
            query.addBindValue(value);
        if (ok && !values.isEmpty())
            ok = query.exec();
        EXPECT_TRUE(ok) << qPrintable(statement) << ": " << qPrintable(query.lastError().text());
        return query;
    }

    QVariant scalar(const QString &statement, const QVariantList &values = {})
    {
        QSqlQuery query = run(statement, values);
        return query.next() ? query.value(0) : QVariant();
    }

    int count(const QString &table, const QString &condition = QString(), const QVariantList &values = {})
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM %1%2")
                          .arg(table, condition.isEmpty() ? QString() : QStringLiteral(" WHERE ") + condition),
                      values)
            .toInt();
    }

    std::unique_ptr<TestSupport::TestDatabase> db;
    std::unique_ptr<DatabaseConnectionPool> pool;
};

} // namespace EventsTest
