/*
 * Insertion keeps the routes sorted by row, so copying them front to back onto the server's chain
 * decides which route sees a request first.
 */
#include "http/RouteTable.h"

#include <algorithm>

namespace Http {

void RouteTable::add(int row, std::vector<ResourceHandler> handlers)
{
    // After the routes of the same row or earlier ones: registration order within a row.
    auto position = std::upper_bound(routes.begin(), routes.end(), row,
                                     [](int value, const std::pair<int, ResourceHandler> &entry) {
                                         // With rows 1, 2, 2, 3, a new 2 lands before the 3.
                                         return value < entry.first;
                                     });
    // Inserting can invalidate iterators, so the next position comes from the returned one.
    for (ResourceHandler &handler : handlers)
        position = std::next(routes.insert(position, { row, std::move(handler) }));
}

void RouteTable::addTo(Server &server) const
{
    // The server gets copies: routes added here afterwards do not reach it.
    for (const auto &route : routes)
        server.addRequestMiddleware(route.second.toMiddleware());
}

QStringList splitListSetting(const QString &text)
{
    QStringList items;
    for (const QString &item : text.split(QLatin1Char(','))) {
        // "a, ,b" gives "a" and "b".
        if (!item.trimmed().isEmpty())
            items.append(item.trimmed());
    }
    return items;
}

} // namespace Http
