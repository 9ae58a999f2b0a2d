#pragma once

#include "http/Builders.h"

#include <QJsonArray>

namespace Http {

// The slice of a list that a Range header in the unit "items" asks for.
struct ItemsPage
{
    static constexpr qint32 NoLimit = 2147483647;

    qint32 offset = 0;
    qint32 limit = NoLimit;
};

// Reads the page before anything else of the request; false with the 416
// answer in refusal for a byte range or a malformed item range.
bool itemsPageFromRequest(const Request &request, ItemsPage &page, ResponseData &refusal);
// 200 or 206 with the records of the page and "content-range" counting items.
ResponseData itemsPageResponse(const QJsonArray &records, const ItemsPage &page, int total);
// 200 with a list that is never paged: "content-range: items */n".
ResponseData wholeListResponse(const QJsonArray &records);

} // namespace Http
