/*
 * Turns a Range header counted in items into an offset and a limit, and describes the resulting
 * slice in the answer's headers. The same ItemsPage has to go to both steps: itemsPageFromRequest
 * fills it, the caller fetches those records, and itemsPageResponse derives status and
 * content-range from it. A page left at its defaults stands for the whole list.
 */
#include "http/ItemsPage.h"

namespace Http {

bool itemsPageFromRequest(const Request &request, ItemsPage &page, ResponseData &refusal)
{
    const Range range = Range::parse(headerValue(request.headers, QStringLiteral("range")));
    page = ItemsPage();
    // A byte range is refused even when well formed, and accept-ranges names the unit that would
    // work.
    if (range.isPresent() && range.isBytes()) {
        refusal = rangeNotSatisfiable();
        setHeader(refusal.headers, QStringLiteral("accept-ranges"), QStringLiteral("items"));
        return false;
    }
    // Item positions are 32-bit: larger numbers are refused as before byte
    // ranges became 64-bit.
    const bool beyondItems = range.first() > ItemsPage::NoLimit || range.last() > ItemsPage::NoLimit;
    if (range.isPresent() && (!range.isValid() || beyondItems)) {
        refusal = rangeNotSatisfiable();
        return false;
    }
    if (!range.isPresent())
        return true;
    if (!range.isStartEmpty())
        page.offset = qint32(range.first());
    if (!range.isEndEmpty()) {
        // 64-bit: items=0-2147483647 would leave the 32-bit range.
        const qint64 limit = range.last() + 1 - page.offset;
        // items=10-19 gives offset 10 and limit 19 + 1 - 10 = 10, since both ends are inclusive.
        page.limit = qint32(qMin<qint64>(limit, ItemsPage::NoLimit));
    }
    return true;
}

ResponseData itemsPageResponse(const QJsonArray &records, const ItemsPage &page, int total)
{
    const int count = records.size();
    ResponseData answer = okJsonArray(records);
    // An empty page has no first and last position to name, so it stays 200 whatever was asked.
    if (count == 0) {
        setHeader(answer.headers, QStringLiteral("content-range"), QStringLiteral("items 0/%1").arg(total));
    } else if (page.limit != ItemsPage::NoLimit || page.offset != 0) {
        // Ten records from offset 10 of 57 give "items 10-19/57". The last position comes from the
        // records really present, which may be fewer than the limit, and is summed in 64 bits so
        // that a large offset cannot overflow.
        answer.status = 206;
        setHeader(answer.headers, QStringLiteral("content-range"),
                  QStringLiteral("items %1-%2/%3").arg(page.offset).arg(qint64(page.offset) + count - 1).arg(total));
    } else {
        setHeader(answer.headers, QStringLiteral("content-range"), QStringLiteral("items */%1").arg(total));
    }
    return answer;
}

ResponseData wholeListResponse(const QJsonArray &records)
{
    ResponseData answer = okJsonArray(records);
    setHeader(answer.headers, QStringLiteral("content-range"), QStringLiteral("items */%1").arg(records.size()));
    return answer;
}

} // namespace Http
