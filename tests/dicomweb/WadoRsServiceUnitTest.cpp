// The DICOMweb service's published address and the request classes of its
// access rules.
#include "core/ServerState.h"
#include "dicomweb/WadoRightsCheckerMiddleware.h"
#include "dicomweb/WadoRsService.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(WadoRsServiceUnitTest, PublishesItsAddressWhileListening)
{
    WadoRsService service;
    ASSERT_TRUE(service.start(TestSupport::freePort()));
    EXPECT_EQ(ServerState::instance()->boundAddress(), "0.0.0.0");
    service.stop();
    EXPECT_TRUE(ServerState::instance()->boundAddress().isEmpty());
}

TEST(WadoRsServiceUnitTest, RequestClasses)
{
    const struct
    {
        const char *method;
        const char *path;
        int expected;
    } cases[] = { { "GET", "/studies", 1 },
                  { "GET", "/studies/1.2/series", 1 },
                  { "GET", "/studies/1.2/series/1.2.3/instances", 1 },
                  { "GET", "/studies/", 2 },
                  { "GET", "/instances/", 2 },
                  { "GET", "/wado/instances", 2 },
                  { "GET", "/wado/studies", 2 },
                  { "GET", "/studies/1.2/series/1.2.3/instances/1.4/series", 2 },
                  { "GET", "/x/studies/1.2/series", 2 },
                  { "GET", "/studies/1.2", 2 },
                  { "GET", "/workitems", 2 },
                  { "GET", "/", 2 },
                  { "get", "/Studies", 2 },
                  { "post", "/studies", 4 },
                  { "POST", "/workitems", 4 },
                  { "PUT", "/workitems/1/state", 4 },
                  { "DELETE", "/studies/1.2", 0 },
                  { "HEAD", "/studies", 1 },
                  { "HEAD", "/studies/1.2/metadata", 2 },
                  { "HEAD", "/", 2 },
                  { "OPTIONS", "/studies", 0 } };
    for (const auto &c : cases) {
        Http::Request request;
        request.method = QString::fromLatin1(c.method);
        EXPECT_EQ(classifyDicomWebRequest(QString::fromLatin1(c.path), request), c.expected) << c.method << " " << c.path;
    }
}

// A refused known client is told the right it lacks, by its setting's name.
TEST(WadoRsServiceUnitTest, RefusalTextsNameTheRight)
{
    EXPECT_EQ(missingRightText(1), "the find right (allowFind) is needed");
    EXPECT_EQ(missingRightText(2), "the get right (allowGet) is needed");
    EXPECT_EQ(missingRightText(4), "the store right (allowStore) is needed");
    EXPECT_EQ(missingRightText(0), "this method is allowed to no client");
}

} // namespace
