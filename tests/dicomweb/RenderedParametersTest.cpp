// Query options of the retrieve resources and the frame lists.
#include "dicomweb/RenderedParameters.h"

#include <gtest/gtest.h>

namespace {

// Turns request targets into parameters in memory and compares them with expected values; no
// server or database takes part. requestFor stores the target both raw and as a parsed URL and
// adds one accept header per list entry, so two entries arrive as two headers. The query options
// can be read as soon as RenderedParameters is built from the request. The media type is asked for
// later, after the test has set offeredMediaTypes and defaultMediaType on the object. Frame lists
// are read from plain text by readFrameList, without a request.
Http::Request requestFor(const QByteArray &target, const QStringList &acceptHeaders = {})
{
    Http::Request request;
    request.method = "GET";
    request.target = target;
    request.url = QUrl::fromEncoded(target);
    for (const QString &accept : acceptHeaders)
        Http::addHeader(request.headers, "accept", accept);
    return request;
}

TEST(RenderedParametersTest, DefaultsWithoutQuery)
{
    const Http::Request request = requestFor("/studies/1");
    const RenderedParameters parameters(request);
    EXPECT_EQ(parameters.quality, 100u);
    // -1 stands for a window that was not given, since 0 is a usable centre.
    EXPECT_FLOAT_EQ(parameters.windowCenter, -1);
    EXPECT_FLOAT_EQ(parameters.windowWidth, -1);
    EXPECT_EQ(parameters.windowFunction, RenderedParameters::NoFunction);
    EXPECT_EQ(parameters.annotation, RenderedParameters::NoAnnotation);
    EXPECT_TRUE(isViewportEmpty(parameters));
}

// The rows below fill these fields by position, so a new or moved field needs every row changed
// with it.
struct QueryCase
{
    const char *query;
    quint32 quality;
    qint32 columns, rows, sourceX, sourceY, sourceWidth, sourceHeight;
    float windowCenter, windowWidth;
    // The enumerations are kept as int so that a row can hold plain numbers; 0 is what a query
    // without the option gives.
    int windowFunction;
    int annotation;
    int iccProfile;
};

TEST(RenderedParametersTest, QueryTable)
{
    // An option that cannot be read falls back as a whole: viewport=512,x leaves columns at 0
    // although 512 is a number, and window=40.5,400,linear leaves the width at -1 too. Quality is
    // not capped at 100, so 150 stays 150, while -5 and abc give the default 100. Of a repeated
    // quality the first value does not win: 50 followed by x gives 100.
    const QueryCase cases[] = {
        { "quality=abc", 100, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        { "quality=150", 150, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        { "quality=-5", 100, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        { "quality=50&quality=x", 100, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        // Width first, as DICOMweb writes it.
        { "viewport=200,100", 100, 200, 100, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        { "viewport=512,512,,,,", 100, 512, 512, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        { "viewport=512,%20256", 100, 512, 256, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        { "viewport=64,32,1,2,30,40", 100, 64, 32, 1, 2, 30, 40, -1, -1, 0, 0, 0 },
        { "viewport=512", 100, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        { "viewport=512,x", 100, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        { "window=40,400,linear", 100, 0, 0, 0, 0, 0, 0, 40, 400, 1, 0, 0 },
        { "windowing=40,400,sigmoid", 100, 0, 0, 0, 0, 0, 0, 40, 400, 3, 0, 0 },
        { "window=40.5,400,linear", 100, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        { "window=40,400", 100, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        { "window=40,400,LINEAR", 100, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        { "annotation=patient", 100, 0, 0, 0, 0, 0, 0, -1, -1, 0, 1, 0 },
        { "annotation=patient,technique", 100, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
        { "iccprofile=srgb", 100, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 3 },
        { "iccprofile=SRGB", 100, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0 },
    };
    for (const QueryCase &c : cases) {
        // The query is appended still percent-encoded, so the %20 in viewport=512,%20256 has to be
        // decoded and the space skipped to give 256 rows.
        const Http::Request request = requestFor(QByteArray("/studies/1/rendered?") + c.query);
        const RenderedParameters p(request);
        EXPECT_EQ(p.quality, c.quality) << c.query;
        EXPECT_EQ(p.columns, c.columns) << c.query;
        EXPECT_EQ(p.rows, c.rows) << c.query;
        EXPECT_EQ(p.sourceX, c.sourceX) << c.query;
        EXPECT_EQ(p.sourceY, c.sourceY) << c.query;
        EXPECT_EQ(p.sourceWidth, c.sourceWidth) << c.query;
        EXPECT_EQ(p.sourceHeight, c.sourceHeight) << c.query;
        EXPECT_FLOAT_EQ(p.windowCenter, c.windowCenter) << c.query;
        EXPECT_FLOAT_EQ(p.windowWidth, c.windowWidth) << c.query;
        EXPECT_EQ(int(p.windowFunction), c.windowFunction) << c.query;
        EXPECT_EQ(int(p.annotation), c.annotation) << c.query;
        EXPECT_EQ(int(p.iccProfile), c.iccProfile) << c.query;
    }
}

TEST(RenderedParametersTest, AcceptOfQueryAndHeaders)
{
    // No Accept header: the query's type, or any type (the default).
    const Http::Request queryOnly = requestFor("/studies/1?accept=image/png");
    RenderedParameters parameters(queryOnly);
    parameters.offeredMediaTypes = QStringList { "image/jpeg", "image/png" };
    parameters.defaultMediaType = "image/jpeg";
    // Starts as false, so the true expected below can only come from the call.
    bool acceptable = false;
    EXPECT_EQ(parameters.mediaType(&acceptable).text(), "image/png");
    EXPECT_TRUE(acceptable);
    const Http::Request nothing = requestFor("/studies/1");
    RenderedParameters bare(nothing);
    bare.offeredMediaTypes = parameters.offeredMediaTypes;
    bare.defaultMediaType = "image/jpeg";
    EXPECT_EQ(bare.mediaType(&acceptable).text(), "image/jpeg");
    EXPECT_TRUE(acceptable);
    // Only types not offered: not acceptable.
    const Http::Request other = requestFor("/studies/1", { "text/html" });
    RenderedParameters refused(other);
    refused.offeredMediaTypes = parameters.offeredMediaTypes;
    refused.defaultMediaType = "image/jpeg";
    // acceptable is still true from the call before, so mediaType has to write false itself. The
    // returned type does not matter here.
    refused.mediaType(&acceptable);
    EXPECT_FALSE(acceptable);

    // Two Accept headers: every range of both, in arrival order.
    const Http::Request twoHeaders = requestFor("/studies/1", { "image/png, text/html", "image/jpeg" });
    EXPECT_EQ(acceptHeaderValue(twoHeaders), "image/png, text/html, image/jpeg");
    RenderedParameters both(twoHeaders);
    both.offeredMediaTypes = QStringList { "image/jpeg", "image/png" };
    both.defaultMediaType = "image/jpeg";
    // PNG comes first in the Accept ranges and wins, although JPEG is the default and stands first
    // among the offered types.
    EXPECT_EQ(both.mediaType(&acceptable).text(), "image/png");
    EXPECT_TRUE(acceptable);
}

TEST(RenderedParametersTest, FrameNumbers)
{
    // The order asked for is kept: 3,1 is not sorted. One bad piece refuses the whole list, as do
    // a repeat, a sign, a trailing space and a number above the qint32 limit of 2147483647.
    const struct
    {
        const char *text;
        bool read;
        QList<qint32> numbers;
    } cases[] = { { "1,3,5", true, { 1, 3, 5 } },       { "3,1", true, { 3, 1 } },     { "7", true, { 7 } },
                  { "1,,2", false, {} },                { "1,x", false, {} },          { "0,1", false, {} },
                  { "-2", false, {} },                  { "2,2", false, {} },          { "1,3,1", false, {} },
                  { "", false, {} },                    { "+1", false, {} },           { "1 ", false, {} },
                  { "99999999999", false, {} } };
    for (const auto &c : cases) {
        // The 42 shows that the list is replaced on success, not appended to, and emptied on
        // failure.
        QList<qint32> numbers { 42 };
        EXPECT_EQ(readFrameList(QString::fromLatin1(c.text), numbers), c.read) << c.text;
        EXPECT_EQ(numbers, c.numbers) << c.text;
    }
}

} // namespace
