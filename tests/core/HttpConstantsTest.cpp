/*
 * Pins the exact text of media type constants and checks that the listed header names hold no
 * upper-case letter.
 */
#include "core/HttpConstants.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

TEST(HttpConstants, MediaTypesAreExact)
{
    // EXPECT_STREQ compares characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(ContentTypes::JsonUtf8, "application/json; charset=UTF-8");
    EXPECT_STREQ(ContentTypes::TextPlainUtf8, "text/plain; charset=UTF-8");
    EXPECT_STREQ(DicomWebContentTypes::DicomJson, "application/dicom+json");
    EXPECT_STREQ(DicomWebContentTypes::DicomXml, "application/dicom+xml");
    EXPECT_STREQ(DicomWebContentTypes::Multipart, "multipart/related");
}

TEST(HttpConstants, HeaderNamesAreLowerCase)
{
    // The list is kept by hand: a new header constant is checked once it is added here.
    for (const char *name : { HeaderNames::Accept, HeaderNames::AcceptCharset, HeaderNames::ContentDisposition,
                              HeaderNames::ContentEncoding, HeaderNames::ContentLength, HeaderNames::ContentRange,
                              HeaderNames::ContentType, HeaderNames::Cookie, HeaderNames::FileId, HeaderNames::Location,
                              HeaderNames::Range, HeaderNames::ContentId, HeaderNames::ContentTransferEncoding,
                              HeaderNames::From, HeaderNames::To, HeaderNames::Cc, HeaderNames::Subject }) {
        const std::string text(name);
        // The cast matters because isupper is undefined for negative char values other than EOF.
        for (char c : text)
            EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << text;
    }
}
