#include "core/HeaderMap.h"

#include <gtest/gtest.h>

using namespace Http;

TEST(HeaderMapTest, AddHeaderLowerCasesAndSplitsAtCommas)
{
    HeaderMap headers;
    addHeader(headers, QStringLiteral("Accept"), QStringLiteral("a/b, c/d,e/f,,g"));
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
    mergeHeaders(target, source);
    EXPECT_EQ(headerValues(target, QStringLiteral("to")), QStringList({ "c", "b", "a" }));
    EXPECT_EQ(headerValues(target, QStringLiteral("cc")), QStringList({ "d" }));
}

TEST(HeaderMapTest, SerializesInNameOrderUpperCaseFirst)
{
    HeaderMap headers;
    addHeader(headers, QStringLiteral("subject"), QStringLiteral("x"));
    addHeader(headers, QStringLiteral("from"), QStringLiteral("\u00e9"));
    headers.insert(QStringLiteral("MIME-Version"), QStringLiteral("1.0"));
    EXPECT_EQ(serializeHeaders(headers), "MIME-Version: 1.0\r\nfrom: \xc3\xa9\r\nsubject: x\r\n");
    EXPECT_EQ(serializeHeaders(HeaderMap()), QByteArray());
}

TEST(HeaderMapTest, StatusClassOfCodes)
{
    EXPECT_EQ(statusClass(99), 1);
    EXPECT_EQ(statusClass(600), 1);
    EXPECT_EQ(statusClass(100), 1);
    EXPECT_EQ(statusClass(451), 4);
    EXPECT_EQ(statusClass(599), 5);
    EXPECT_EQ(statusClass(250), 2);
}
