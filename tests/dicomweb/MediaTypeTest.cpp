// Media ranges, negotiation, part types, boundaries and the multipart
// Content-Type of the DICOMweb resources.
#include "dicomweb/MediaType.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

namespace {

// Order matters in both offer lists: NegotiationTable passes the first entry as the default type,
// so reordering them changes what the unasked and the refused rows expect.
const QStringList kDicomOffers { "application/dicom", "application/octet-stream" };
const QStringList kMetadataOffers { "application/dicom+json", "application/dicom+xml" };

// One row of the negotiation table. The expected text is compared in refused rows too, where it
// names the default, which is the first offered type.
struct NegotiationCase
{
    const char *name;
    QStringList offered;
    QString query;
    QString header;
    QString expected;
    // True unless a row ends in false, so only the refused rows have to state it.
    bool acceptable = true;
};

TEST(MediaTypeTest, NegotiationTable)
{
    // Weights are compared as numbers. In the q=abc row XML weighs 0 and JSON 0.1, so JSON wins
    // although it is named second. In the q=7 row XML weighs more than the implied 1 of JSON; if 7
    // were cut to 1, the two would tie, keep their header order and give JSON.
    const NegotiationCase cases[] = {
        { "nothing asked gives the default", kMetadataOffers, "", "", "application/dicom+json" },
        { "weight orders the header", kMetadataOffers, "", "application/dicom+xml; q=0.5, application/dicom+json",
          "application/dicom+json" },
        { "query ranges come first", kMetadataOffers, "application/dicom+json; q=0.2", "application/dicom+xml",
          "application/dicom+json" },
        { "no wildcard matching", kMetadataOffers, "", "*/*", "application/dicom+json" },
        { "wildcard then exact", { "image/png", "image/jpeg" }, "", "image/*, image/png", "image/png" },
        { "case-sensitive type", kDicomOffers, "", "Application/DICOM, application/octet-stream",
          "application/octet-stream" },
        { "multipart type= gives the type", kDicomOffers, "", "multipart/related; type=\"application/octet-stream\"",
          "application/octet-stream" },
        { "duplicate transfer syntax drops the range", kDicomOffers, "",
          "multipart/related; type=application/octet-stream; transfer-syntax=*; transfer-syntax=1.2.840.10008.1.2.1, "
          "multipart/related; type=application/dicom",
          "application/dicom" },
        { "duplicate charset drops the range", kMetadataOffers, "",
          "application/dicom+xml; charset=utf-8; charset=latin1; q=0.9, application/dicom+json; q=0.1",
          "application/dicom+json" },
        { "q=7 sorts first", kMetadataOffers, "", "application/dicom+json, application/dicom+xml; q=7",
          "application/dicom+xml" },
        { "q=abc reads as 0 and sorts last", kMetadataOffers, "", "application/dicom+xml; q=abc, application/dicom+json; q=0.1",
          "application/dicom+json" },
        { "q=0 refuses", kMetadataOffers, "", "text/html, application/dicom+xml; q=0", "application/dicom+json",
          false },
        { "only types not offered", kMetadataOffers, "", "image/png, text/html", "application/dicom+json", false },
        { "type wildcard of another type", kMetadataOffers, "", "image/*", "application/dicom+json", false },
        { "type wildcard", { "image/jpeg", "image/png", "application/dicom" }, "", "image/*", "image/jpeg" },
        { "type wildcard takes the first offered of it", { "application/dicom", "image/png", "image/jpeg" }, "",
          "text/plain, image/*", "image/png" },
        { "multipart without type means any", kDicomOffers, "", "multipart/related; transfer-syntax=*",
          "application/dicom" },
        { "query refuses what the header asks", kMetadataOffers, "text/html", "", "application/dicom+json", false },
        { "equal weights keep their order", kMetadataOffers, "", "application/dicom+xml, application/dicom+json",
          "application/dicom+xml" },
        { "JSON by its older name", kMetadataOffers, "", "application/json", "application/dicom+json" },
        { "the older name in weight order", kMetadataOffers, "",
          "application/dicom+xml; q=0.5, application/json", "application/dicom+json" },
        { "the older name where no JSON is offered", kDicomOffers, "", "application/json", "application/dicom", false },
        { "RLE by its older name", { "image/jpeg", "image/dicom-rle", "application/octet-stream" }, "",
          "multipart/related; type=\"image/x-dicom-rle\"", "image/dicom-rle" },
    };
    for (const NegotiationCase &c : cases) {
        // Starts as false, so the accepting rows also prove that the call sets the flag.
        bool acceptable = false;
        const MediaType type = negotiateMediaType(c.offered.first(), c.offered, c.query, c.header, &acceptable);
        EXPECT_EQ(type.text(), c.expected) << c.name;
        EXPECT_EQ(acceptable, c.acceptable) << c.name;
    }
}

TEST(MediaTypeTest, DefaultHasWeightOneAndNoParameters)
{
    // No flag is passed here: the last argument is optional. image/jpeg is not offered, so the
    // default comes back, and the quality=3 of the refused range must not stick to it.
    const MediaType type = negotiateMediaType("application/dicom", kDicomOffers, "", "image/jpeg; quality=3");
    EXPECT_EQ(type.text(), "application/dicom");
    EXPECT_FLOAT_EQ(type.q, 1.0f);
    EXPECT_TRUE(type.parameters.isEmpty());
    EXPECT_FALSE(type.multipart);
}

TEST(MediaTypeTest, ParsesMultipartRangesWithTheirParameters)
{
    // The adjacent literals join into one string, so the comma after q=0.5 ends the first range.
    // The pieces are the full range, the bare multipart/related, the blank between two commas and
    // the last range, which makes four.
    const QList<MediaType> ranges = parseMediaTypes(
        "multipart/related; type=\"application/dicom\"; transfer-syntax=1.2.840.10008.1.2.4.50; q=0.5,"
        "multipart/related, , application/dicom; Transfer-Syntax=1.2.840.10008.1.2");
    // Must stop the test on a mismatch, since the checks below index up to ranges[3].
    ASSERT_EQ(ranges.size(), 4);
    EXPECT_EQ(ranges[0].text(), "application/dicom");
    EXPECT_TRUE(ranges[0].multipart);
    EXPECT_FLOAT_EQ(ranges[0].q, 0.5f);
    // The whole map is compared: type and q have moved into fields of their own and must not
    // remain among the parameters.
    EXPECT_EQ(ranges[0].parameters, (QMap<QString, QString> { { "transfer-syntax", "1.2.840.10008.1.2.4.50" } }));
    // multipart/related alone names nothing.
    EXPECT_TRUE(ranges[1].multipart);
    EXPECT_TRUE(ranges[1].type.isEmpty() && ranges[1].subtype.isEmpty());
    // An empty piece is a range too.
    EXPECT_TRUE(ranges[2].type.isEmpty());
    // Names are kept as written: the resources look for "transfer-syntax" only.
    EXPECT_FALSE(ranges[3].parameters.contains("transfer-syntax"));
    // The map looks keys up by exact case, so the value is found only under the spelling that was
    // sent.
    EXPECT_EQ(ranges[3].parameters.value("Transfer-Syntax"), "1.2.840.10008.1.2");
    // A null string gives no range at all, unlike the blank piece between two commas above.
    EXPECT_TRUE(parseMediaTypes(QString()).isEmpty());
}

TEST(MediaTypeTest, PartMediaType)
{
    EXPECT_EQ(selectPartMediaType("application/dicom", kDicomOffers).text(), "application/dicom");
    // A type that is not offered turns into application/octet-stream. The next check shows that
    // this fallback is fixed and not taken from the offers, as kMetadataOffers does not contain
    // it.
    EXPECT_EQ(selectPartMediaType("application/pdf", kDicomOffers).text(), "application/octet-stream");
    EXPECT_EQ(selectPartMediaType("", kMetadataOffers).text(), "application/octet-stream");
    // Parameters of the part's own Content-Type survive the selection, unlike those of a refused
    // range in a negotiation.
    const MediaType xml = selectPartMediaType("application/dicom+xml; charset=utf-8", kMetadataOffers);
    EXPECT_EQ(xml.parameters.value("charset"), "utf-8");
}

TEST(MediaTypeTest, BoundariesAreTwelveCharactersAndDiffer)
{
    // The anchors make the length exact. Letters and digits alone let the boundary stand unquoted
    // in the Content-Type header.
    const QRegularExpression shape("^[A-Za-z0-9]{12}$");
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString boundary = makeMultipartBoundary();
        EXPECT_TRUE(shape.match(boundary).hasMatch()) << qPrintable(boundary);
        // The set drops repeats, so it reaches 200 entries only if no two boundaries were equal.
        seen.insert(boundary);
    }
    // Made in the same second, they still differ.
    EXPECT_EQ(seen.size(), 200);
}

TEST(MediaTypeTest, MultipartContentType)
{
    EXPECT_EQ(multipartRelatedContentType("application/dicom", "Xq7TbW2mKs0P"),
              "multipart/related; type=application/dicom; boundary=Xq7TbW2mKs0P");
    // An empty boundary leaves out the whole parameter instead of writing "boundary=" with nothing
    // after it.
    EXPECT_EQ(multipartRelatedContentType("application/dicom", ""), "multipart/related; type=application/dicom");
}

} // namespace
