#pragma once

#include "http/ResourceHandler.h"
#include "http/Server.h"

#include <QStringList>

#include <utility>
#include <vector>

namespace Http {

// Routes kept in the order of their row, whichever library adds them; routes
// of one row keep the order they were added in.
class RouteTable
{
public:
    void add(int row, std::vector<ResourceHandler> handlers);
    // Appends every route, in row order, to the server's request chain.
    void addTo(Server &server) const;

private:
    std::vector<std::pair<int, ResourceHandler>> routes;
};

// The items of a comma-separated setting (trusted proxies), trimmed, empty ones dropped.
QStringList splitListSetting(const QString &text);

} // namespace Http
