#pragma once

#include <QHash>
#include <QSqlQuery>
#include <QString>

#include <memory>

// The statements prepared on one connection, kept for their next run: run
// again, a statement costs one round trip to the server instead of three
// (prepare, execute, deallocate). Holds at most capacity statements; the one
// used longest ago goes first. Used only by the connection's owner thread.
class PreparedStatementCache
{
public:
    static constexpr int kDefaultCapacity = 64;

    explicit PreparedStatementCache(int capacity = kDefaultCapacity) : capacity(capacity) { }

    // The statement prepared from text, or null.
    std::shared_ptr<QSqlQuery> find(const QString &text);
    void insert(const QString &text, std::shared_ptr<QSqlQuery> statement);
    void remove(const QString &text);
    // Drops every statement; needed before the connection is closed or
    // reopened, since the server forgets its prepared statements then.
    void clear();
    int size() const { return entries.size(); }

private:
    struct Entry
    {
        std::shared_ptr<QSqlQuery> statement;
        quint64 lastUse = 0;
    };

    int capacity;
    quint64 useClock = 0;
    QHash<QString, Entry> entries;
};
