/*
 * Maps SQL text to its prepared statement and evicts by least recent use, judged by a counter that
 * find() and insert() advance.
 */
#include "database/PreparedStatementCache.h"

std::shared_ptr<QSqlQuery> PreparedStatementCache::find(const QString &text)
{
    const auto entry = entries.find(text);
    if (entry == entries.end())
        return nullptr;
    entry->lastUse = ++useClock;
    return entry->statement;
}

void PreparedStatementCache::insert(const QString &text, std::shared_ptr<QSqlQuery> statement)
{
    if (capacity <= 0 || !statement)
        return;
    // Replacing a known text evicts nothing. With capacity 2, insert A (1), insert B (2) and find
    // A (3): inserting C then drops B and stamps C with 4.
    if (!entries.contains(text) && entries.size() >= capacity) {
        auto oldest = entries.begin();
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
            if (entry->lastUse < oldest->lastUse)
                oldest = entry;
        }
        entries.erase(oldest);
    }
    entries.insert(text, Entry { std::move(statement), ++useClock });
}

void PreparedStatementCache::remove(const QString &text)
{
    entries.remove(text);
}

void PreparedStatementCache::clear()
{
    entries.clear();
}
