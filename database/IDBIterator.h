#pragma once

#include "database/SqlConnection.h"

#include <memory>

// A search that hands out its rows one record at a time over one connection
// held from search() until the iterator is destroyed (the connection is out
// of the pool for that whole time, also when the search failed). Use it on one
// thread:
//
//   iterator.search();
//   iterator.first();
//   while (std::unique_ptr<Study> study = iterator.next()) ...
//
// Callers read searched and atEnd directly.
template<typename Record> class IDBIterator
{
public:
    virtual ~IDBIterator() = default;

    // Runs the statement; the outcome shows in searched and in next(). Call once.
    virtual void search() = 0;

    // A new record from the current row, the result moved on to the next row;
    // null before first(), after the last row and when the search failed.
    virtual std::unique_ptr<Record> next()
    {
        if (!searched || atEnd || !positioned || !connection || !connection->query().isValid())
            return nullptr;
        QSqlQuery &query = connection->query();
        std::unique_ptr<Record> record = recordFromRow(query);
        if (!query.next())
            atEnd = true;
        return record;
    }

    // Moves to the first row; atEnd when there is none.
    virtual bool first()
    {
        positioned = true;
        bool found = false;
        if (searched && connection) {
            QSqlQuery &query = connection->query();
            // A forward-only result cannot seek back to a row it has passed.
            found = query.at() == QSql::BeforeFirstRow ? query.next() : query.first();
        }
        if (!found)
            atEnd = true;
        return found;
    }

    bool searched = false; // the statement ran
    bool atEnd = false; // no current row is left
    bool positioned = false; // first() was called

protected:
    virtual std::unique_ptr<Record> recordFromRow(const QSqlQuery &query) const = 0;

    std::unique_ptr<SqlConnection> connection;
};
