// The DICOMweb service's published address and the request classes of its
// access rules.
#include "core/ServerState.h"
#include "dicomweb/StudiesRequestProcessor.h"
#include "dicomweb/WadoRightsCheckerMiddleware.h"
#include "dicomweb/WadoRsService.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// The address is read from the ServerState singleton, not from the service, so this covers what
// start and stop publish to the rest of the program. The second check depends on stop having run,
// because stop is what empties the address.
TEST(WadoRsServiceUnitTest, PublishesItsAddressWhileListening)
{
    WadoRsService service;
    // A failed start ends the test here, since the address checks below would say nothing about a
    // service that is not listening.
    ASSERT_TRUE(service.start(TestSupport::freePort()));
    EXPECT_EQ(ServerState::instance()->boundAddress(), "0.0.0.0");
    service.stop();
    EXPECT_TRUE(ServerState::instance()->boundAddress().isEmpty());
}

TEST(WadoRsServiceUnitTest, RequestClasses)
{
    // The expected values are the classes that missingRightText puts into words: 1 needs find, 2
    // get, 4 store, and 0 is open to no client. The paths are matched exactly: "/studies" is 1,
    // while "/studies/" and "/studies/1.2" are 2. The method is read in either case ("post" gives
    // 4) but the path is not, so "get" on "/Studies" gives 2. HEAD is classed as GET would be.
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
        // The streamed method and path tell which row failed, as all rows share this one check.
        EXPECT_EQ(classifyDicomWebRequest(QString::fromLatin1(c.path), request), c.expected) << c.method << " " << c.path;
    }
}

// A retrieval that asks for a transfer syntax checks every object before it
// answers: it goes off the worker thread; as stored (no syntax, "*") or
// with a type nothing offers it stays.
TEST(WadoRsServiceUnitTest, RetrievalsInATransferSyntaxRunOffTheWorkerThread)
{
    // A row is away only when a GET or HEAD names a concrete syntax for application/dicom. The
    // third row asks through the percent-encoded accept parameter of the query instead of the
    // header.
    const struct
    {
        const char *method;
        const char *target;
        const char *accept;
        bool away;
    } cases[] = {
        { "GET", "/studies/1.2", "multipart/related; type=\"application/dicom\"; transfer-syntax=1.2.840.10008.1.2.4.50", true },
        { "HEAD", "/studies/1.2", "multipart/related; type=\"application/dicom\"; transfer-syntax=1.2.840.10008.1.2.1", true },
        { "GET", "/studies/1.2?accept=multipart%2Frelated%3B%20type%3D%22application%2Fdicom%22%3B%20transfer-syntax%3D1.2.840.10008.1.2.4.90",
          "", true },
        { "GET", "/studies/1.2", "multipart/related; type=\"application/dicom\"; transfer-syntax=*", false },
        { "GET", "/studies/1.2", "multipart/related; type=\"application/dicom\"", false },
        { "GET", "/studies/1.2", "", false },
        { "GET", "/studies/1.2", "multipart/related; type=\"image/jpeg\"; transfer-syntax=1.2.840.10008.1.2.4.50", false },
        { "POST", "/studies/1.2", "multipart/related; type=\"application/dicom\"; transfer-syntax=1.2.840.10008.1.2.4.50", false },
    };
    for (const auto &c : cases) {
        Http::Request request;
        request.method = QString::fromLatin1(c.method);
        request.target = c.target;
        // The raw target and the parsed URL are filled from the same bytes, so they cannot
        // disagree within a row.
        request.url = QUrl::fromEncoded(c.target);
        // An empty accept adds no header at all. addHeader splits values at commas, so an accept
        // text in the table must hold none to stay one value.
        if (*c.accept)
            Http::addHeader(request.headers, "accept", QString::fromLatin1(c.accept));
        EXPECT_EQ(StudiesRequestProcessor::asksForTransferSyntax(request), c.away) << c.method << " " << c.target << " "
                                                                                 << c.accept;
    }
}

// A refused known client is told the right it lacks, by its setting's name.
TEST(WadoRsServiceUnitTest, RefusalTextsNameTheRight)
{
    // The numbers are results of classifyDicomWebRequest. Class 0 has no setting to name, so its
    // text speaks of the method instead.
    EXPECT_EQ(missingRightText(1), "the find right (allowFind) is needed");
    EXPECT_EQ(missingRightText(2), "the get right (allowGet) is needed");
    EXPECT_EQ(missingRightText(4), "the store right (allowStore) is needed");
    EXPECT_EQ(missingRightText(0), "this method is allowed to no client");
}

} // namespace
