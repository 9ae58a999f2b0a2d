// The query of a WADO-URI request; the frame lists of the frames resources.
#include "dicomweb/RenderedRequestProcessor.h"
#include "dicomweb/WadoUriParameters.h"

#include <gtest/gtest.h>

namespace {

// The query goes into the target unchanged, so a caller must write its percent escapes itself:
// "%201" reaches the parser as a space and a 1.
Http::Request requestFor(const QByteArray &query)
{
    Http::Request request;
    request.method = "GET";
    request.target = "/wado?" + query;
    request.url = QUrl::fromEncoded(request.target);
    return request;
}

// One query with the values expected from it. A 0 stands for an option that is absent or was
// refused, and an empty region for no usable region.
struct PictureCase
{
    const char *query;
    qint32 rows, columns;
    quint32 frameNumber;
    double windowCenter, windowWidth;
    std::optional<ImageRegion> region;
};

// Edges are expected in percent while the query gives fractions of 1, so 0.25 in a query is 25
// here.
ImageRegion percent(double left, double top, double right, double bottom)
{
    ImageRegion region;
    region.left = left;
    region.top = top;
    region.right = right;
    region.bottom = bottom;
    return region;
}

TEST(WadoUriParametersTest, PictureOptions)
{
    // A viewport with two numbers or more replaces rows, even when one of them is unreadable:
    // "rows=10&viewport=256,x" gives 0, but the single value of "viewport=256" leaves the 10. A
    // negative width drops the center with it, while an unreadable center leaves the width of 400.
    // In a region an empty field counts as 0, and edges in the wrong order, above 1 or not finite
    // refuse the whole region.
    const PictureCase cases[] = {
        { "rows=256&columns=512", 256, 512, 0, 0, 0, {} },
        // Rows first: the viewport of WADO-URI clients.
        { "viewport=256,512", 256, 512, 0, 0, 0, {} },
        { "viewport=256,512,1,2,3,4", 256, 512, 0, 0, 0, {} },
        { "rows=10&viewport=256,x", 0, 0, 0, 0, 0, {} },
        { "rows=10&viewport=256", 10, 0, 0, 0, 0, {} },
        { "rows=x&columns=5.5", 0, 0, 0, 0, 0, {} },
        { "frameNumber=3", 0, 0, 3, 0, 0, {} },
        { "frameNumber=-3", 0, 0, 0, 0, 0, {} },
        { "frameNumber=3&frameNumber=x", 0, 0, 0, 0, 0, {} },
        { "windowCenter=40.5&windowWidth=400", 0, 0, 0, 40.5, 400, {} },
        { "windowCenter=-1&windowWidth=-1.000001", 0, 0, 0, 0, 0, {} },
        { "windowCenter=abc&windowWidth=400", 0, 0, 0, 0, 400, {} },
        { "region=0.25,0.25,0.75,0.75", 0, 0, 0, 0, 0, percent(25, 25, 75, 75) },
        { "region=0,,1,%201", 0, 0, 0, 0, 0, percent(0, 0, 100, 100) },
        { "region=0.5,0,0.2,1", 0, 0, 0, 0, 0, {} },
        { "region=0,0,1,1.5", 0, 0, 0, 0, 0, {} },
        { "region=0,0,1", 0, 0, 0, 0, 0, {} },
        { "region=nan,0,1,1", 0, 0, 0, 0, 0, {} },
    };
    for (const PictureCase &test : cases) {
        SCOPED_TRACE(test.query);
        const Http::Request request = requestFor(test.query);
        const WadoUriParameters parameters(request);
        EXPECT_EQ(parameters.rows, test.rows);
        EXPECT_EQ(parameters.columns, test.columns);
        EXPECT_EQ(parameters.frameNumber, test.frameNumber);
        EXPECT_DOUBLE_EQ(parameters.windowCenter.toDouble(), test.windowCenter);
        EXPECT_DOUBLE_EQ(parameters.windowWidth.toDouble(), test.windowWidth);
        // This must be an ASSERT: the checks below dereference the parsed region, which is only
        // allowed when it holds a value.
        ASSERT_EQ(parameters.region.has_value(), test.region.has_value());
        if (test.region) {
            EXPECT_EQ(parameters.region->left, test.region->left);
            EXPECT_EQ(parameters.region->top, test.region->top);
            EXPECT_EQ(parameters.region->right, test.region->right);
            EXPECT_EQ(parameters.region->bottom, test.region->bottom);
        }
    }
}

TEST(WadoUriParametersTest, NamesAndTypes)
{
    // The contentType parameter must arrive in accept, and the unreadable quality "abc" must fall
    // back to 100.
    const Http::Request request = requestFor("requestType=WADO&studyUID=1.2&seriesUID=1.2.3&objectUID=1.2.3.4"
                                             "&contentType=image/png&annotation=patient&quality=abc");
    const WadoUriParameters parameters(request);
    EXPECT_EQ(parameters.requestType, "WADO");
    EXPECT_EQ(parameters.studyUID, "1.2");
    EXPECT_EQ(parameters.seriesUID, "1.2.3");
    EXPECT_EQ(parameters.objectUID, "1.2.3.4");
    EXPECT_EQ(parameters.accept, "image/png"); // the standard's name for it
    EXPECT_EQ(parameters.annotation, RenderedParameters::Patient);
    EXPECT_EQ(parameters.quality, 100u);

    // The request type is case-sensitive: "wado" leaves it empty where "WADO" is kept. This
    // annotation text with two names yields NoAnnotation.
    const Http::Request other = requestFor("requestType=wado&accept=application/pdf&annotation=patient,technique");
    const WadoUriParameters lower(other);
    EXPECT_TRUE(lower.requestType.isEmpty());
    EXPECT_EQ(lower.accept, "application/pdf");
    EXPECT_EQ(lower.annotation, RenderedParameters::NoAnnotation);
}

} // namespace
