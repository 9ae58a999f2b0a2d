// Item paging of list resources: the page a Range asks for and the answer.
#include "http/ItemsPage.h"

#include <gtest/gtest.h>

namespace {

// The elements are just 0 to count - 1, since the tests look only at how many records go in, not
// at what comes out in the body.
QJsonArray records(int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(i);
    return array;
}

// A null string leaves the header out, while an empty but non-null one sends a range header
// without a value. The table has a row for each.
Http::Request withRange(const QString &range)
{
    Http::Request request;
    if (!range.isNull())
        Http::addHeader(request.headers, QStringLiteral("range"), range);
    return request;
}

TEST(ItemsPageTest, PagesOfTwentyFiveRecords)
{
    const int total = 25;
    // The limit is last - first + 1: "items=20-29" gives offset 20 and limit 10, but only 5 of the
    // 25 records remain, so the answer says 20-24. "items=-9" starts at 0 and is not the last
    // nine. "items=0-2147483647" would need a limit one above the qint32 maximum and becomes
    // NoLimit.
    const struct
    {
        const char *range; // nullptr: no header
        int status;        // 416 refused
        bool acceptRangesItems;
        qint32 offset;
        qint32 limit;
        int answerStatus;
        const char *contentRange;
    } cases[] = {
        { nullptr, 0, false, 0, Http::ItemsPage::NoLimit, 200, "items */25" },
        { "", 0, false, 0, Http::ItemsPage::NoLimit, 200, "items */25" },
        { "items=0-9", 0, false, 0, 10, 206, "items 0-9/25" },
        { "items=20-29", 0, false, 20, 10, 206, "items 20-24/25" },
        { "items=30-39", 0, false, 30, 10, 200, "items 0/25" },
        { "items=5-", 0, false, 5, Http::ItemsPage::NoLimit, 206, "items 5-24/25" },
        { "items=0-", 0, false, 0, Http::ItemsPage::NoLimit, 200, "items */25" },
        { "items=-", 0, false, 0, Http::ItemsPage::NoLimit, 200, "items */25" },
        { "items=-9", 0, false, 0, 10, 206, "items 0-9/25" },
        { "items=3-3", 0, false, 3, 1, 206, "items 3-3/25" },
        { "items=0-2147483647", 0, false, 0, Http::ItemsPage::NoLimit, 200, "items */25" },
        { "items=9-3", 416, false, 0, 0, 0, "" },
        { "items=a-b", 416, false, 0, 0, 0, "" },
        { "pages=1-2", 416, false, 0, 0, 0, "" },
        { "Items=0-9", 416, false, 0, 0, 0, "" },
        { "items=0-2147483648", 416, false, 0, 0, 0, "" },
        { "bytes=0-99", 416, true, 0, 0, 0, "" },
        { "bytes=9-3", 416, true, 0, 0, 0, "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range ? c.range : "(none)");
        Http::ItemsPage page;
        Http::ResponseData refusal;
        const bool read = Http::itemsPageFromRequest(withRange(c.range ? QString::fromLatin1(c.range) : QString()), page, refusal);
        if (c.status == 416) {
            ASSERT_FALSE(read);
            EXPECT_EQ(refusal.status, 416);
            // A missing header is expected to compare equal to an empty string. Only the rows with
            // the bytes unit expect the hint that items is the unit to use.
            EXPECT_EQ(Http::headerValue(refusal.headers, QStringLiteral("accept-ranges")),
                      c.acceptRangesItems ? QStringLiteral("items") : QString());
            // The page is not checked after a refusal, so offset, limit and answer in those rows
            // are mere fillers.
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(page.offset, c.offset);
        EXPECT_EQ(page.limit, c.limit);
        EXPECT_GT(page.limit, 0);
        // What the search would return for that page.
        const int count = int(qMax<qint64>(0, qMin<qint64>(qint64(page.offset) + page.limit, total) - page.offset));
        // For "items=30-39" the sum above is min(40, 25) - 30 = -5, raised to 0 records. It runs
        // in qint64 because offset plus NoLimit may not fit in 32 bits.
        const Http::ResponseData answer = Http::itemsPageResponse(records(count), page, total);
        EXPECT_EQ(answer.status, c.answerStatus);
        EXPECT_EQ(Http::headerValue(answer.headers, QStringLiteral("content-range")), QLatin1String(c.contentRange));
    }
}

TEST(ItemsPageTest, WholeListCountsItsRecords)
{
    // No page is passed here, so the total of 7 can come only from the array itself.
    const Http::ResponseData answer = Http::wholeListResponse(records(7));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Http::headerValue(answer.headers, QStringLiteral("content-range")), QStringLiteral("items */7"));
    EXPECT_EQ(Http::headerValue(answer.headers, QStringLiteral("content-type")), QStringLiteral("application/json; charset=UTF-8"));
}

} // namespace
