/*
 * Checks the header map functions in Http, where one name may hold several values. Entries go in
 * through addHeader, which lower-cases and splits, or through setHeader and insert, which keep
 * name and value as given. They come out newest first when read by name, and sorted by stored name
 * when serialized. Expected texts are compared exactly, so a change to order, letter case or
 * splitting shows up here.
 */
#include "core/HeaderMap.h"

#include <gtest/gtest.h>

using namespace Http;

TEST(HeaderMapTest, AddHeaderLowerCasesAndSplitsAtCommas)
{
    HeaderMap headers;
    addHeader(headers, QStringLiteral("Accept"), QStringLiteral("a/b, c/d,e/f,,g"));
    // The text between the two commas of ",," counts as an empty value, which makes five entries
    // and not four.
    EXPECT_EQ(headerNames(headers), QStringList({ "accept", "accept", "accept", "accept", "accept" }));
    // Newest first: the reverse of the order in which they came.
    EXPECT_EQ(headerValues(headers, QStringLiteral("ACCEPT")), QStringList({ "g", "", "e/f", "c/d", "a/b" }));
    EXPECT_EQ(headerValue(headers, QStringLiteral("Accept")), QStringLiteral("g"));
    EXPECT_EQ(headerValue(headers, QStringLiteral("missing")), QString());
}

TEST(HeaderMapTest, SetHeaderKeepsTheNameAndReplacesTheNewestValue)
{
    HeaderMap headers;
    setHeader(headers, QStringLiteral("Content-Type"), QStringLiteral("a, b"));
    // Unlike addHeader, setHeader does not split "a, b", so the first call stores one entry and
    // this one replaces it, leaving a size of 1.
    setHeader(headers, QStringLiteral("Content-Type"), QStringLiteral("c"));
    EXPECT_EQ(headers.size(), 1);
    EXPECT_EQ(headers.value(QStringLiteral("Content-Type")), QStringLiteral("c"));
}

TEST(HeaderMapTest, MergeKeepsEntriesAndTheirOrder)
{
    HeaderMap target;
    addHeader(target, QStringLiteral("to"), QStringLiteral("a"));
    HeaderMap source;
    addHeader(source, QStringLiteral("to"), QStringLiteral("b, c"));
    addHeader(source, QStringLiteral("cc"), QStringLiteral("d"));
    // Merged values count as newer than those already in the target, and the source keeps its own
    // order: c came after b, so reading gives c, b, a.
    mergeHeaders(target, source);
    EXPECT_EQ(headerValues(target, QStringLiteral("to")), QStringList({ "c", "b", "a" }));
    EXPECT_EQ(headerValues(target, QStringLiteral("cc")), QStringList({ "d" }));
}

TEST(HeaderMapTest, SerializesInNameOrderUpperCaseFirst)
{
    HeaderMap headers;
    addHeader(headers, QStringLiteral("subject"), QStringLiteral("x"));
    addHeader(headers, QStringLiteral("from"), QStringLiteral("\u00e9"));
    // insert bypasses the lower-casing. Upper-case letters have smaller character codes than
    // lower-case ones, so MIME-Version comes before from.
    headers.insert(QStringLiteral("MIME-Version"), QStringLiteral("1.0"));
    EXPECT_EQ(serializeHeaders(headers), "MIME-Version: 1.0\r\nfrom: \xc3\xa9\r\nsubject: x\r\n");
    EXPECT_EQ(serializeHeaders(HeaderMap()), QByteArray());
}

TEST(HeaderMapTest, UsualCaseOfNames)
{
    // Each part between hyphens gets a capital first letter, apart from special names such as ETag
    // and WWW-Authenticate. Empty parts, as in "a--b", and the empty name must pass through.
    const std::pair<const char *, const char *> names[] = {
        { "content-type", "Content-Type" }, { "content-length", "Content-Length" },
        { "content-location", "Content-Location" }, { "etag", "ETag" }, { "www-authenticate", "WWW-Authenticate" },
        { "x-forwarded-for", "X-Forwarded-For" }, { "MIME-Version", "MIME-Version" }, { "Warning", "Warning" },
        { "a--b", "A--B" }, { "", "" },
    };
    for (const auto &name : names)
        EXPECT_EQ(usualHeaderCase(QString::fromLatin1(name.first)), QString::fromLatin1(name.second)) << name.first;

    HeaderMap headers;
    addHeader(headers, QStringLiteral("content-type"), QStringLiteral("image/jpeg"));
    // The usual case is applied while writing and does not change the order: the stored "X-Set"
    // sorts before the stored "content-type", although "Content-Type" would sort first.
    headers.insert(QStringLiteral("X-Set"), QStringLiteral("as is"));
    EXPECT_EQ(serializeHeadersInUsualCase(headers), "X-Set: as is\r\nContent-Type: image/jpeg\r\n");
}

TEST(HeaderMapTest, LineBreaksAreFound)
{
    HeaderMap headers;
    addHeader(headers, QStringLiteral("content-type"), QStringLiteral("text/plain"));
    QString name;
    EXPECT_FALSE(holdsLineBreak(headers, &name));
    addHeader(headers, QStringLiteral("x-a"), QStringLiteral("1\n2"));
    // The out parameter receives the name of the header at fault and may be left out, as in the
    // last check, where the break is in the name itself.
    EXPECT_TRUE(holdsLineBreak(headers, &name));
    EXPECT_EQ(name, "x-a");
    HeaderMap key;
    key.insert(QStringLiteral("X\rY"), QStringLiteral("v"));
    EXPECT_TRUE(holdsLineBreak(key));
}

TEST(HeaderMapTest, StatusClassOfCodes)
{
    // Codes outside 100 to 599 fall into class 1; within the range the class is the hundreds
    // digit, so 451 gives 4.
    EXPECT_EQ(statusClass(99), 1);
    EXPECT_EQ(statusClass(600), 1);
    EXPECT_EQ(statusClass(100), 1);
    EXPECT_EQ(statusClass(451), 4);
    EXPECT_EQ(statusClass(599), 5);
    EXPECT_EQ(statusClass(250), 2);
}
