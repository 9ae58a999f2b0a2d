// A-ASSOCIATE-RQ PDUs that the toolkit's parser would take with a loss of
// memory are told from those it takes cleanly, before it sees them.
#include "dicom/net/AssociateRequestCheck.h"
#include "tests/dicom_net/DicomNetTestSupport.h"

#include <gtest/gtest.h>

#include <initializer_list>

using namespace DicomNetTest;

namespace {

const char *const kCalled = "PACS_TEST";
const char *const kCalling = "MODALITY";
// The SOP Class UID of Verification. It serves as the abstract syntax, and its 17 characters
// matter to the length cases below.
const QByteArray kVerification = "1.2.840.10008.1.1";
// The UID of Implicit VR Little Endian, used as the transfer syntax.
const QByteArray kImplicit = "1.2.840.10008.1.2";
const QByteArray kApplicationContext = pduItem(0x10, "1.2.840.10008.3.1.1.1");

// Takes ints so that values above 0x7f can be written in the list without a narrowing error; each
// is cut to one byte.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int value : values)
        result.append(char(value));
    return result;
}

// Most significant byte first, as PDU length fields are: 40 becomes 00 28 and 300 becomes 01 2c.
QByteArray uint16(int value)
{
    return bytes({ (value >> 8) & 0xff, value & 0xff });
}

// A presentation context item of the given type, id 1, result byte and sub-items.
QByteArray context(const QByteArray &subItems, int type = 0x20, int result = 0)
{
    return pduItem(type, bytes({ 1, 0, result, 0 }) + subItems);
}

// Wraps the given items in a request whose titles are valid, so that a case differs in its items
// alone.
QByteArray request(const QByteArray &items)
{
    return associateRequestWithItems(kCalled, kCalling, items);
}

// Everything around subItems is well formed, including a maximum length sub-item (0x51) with its
// four bytes, so a reported problem comes from what the caller adds.
QByteArray withUserInformation(const QByteArray &subItems)
{
    return request(kApplicationContext + verificationContext()
                   + pduItem(0x50, pduItem(0x51, QByteArray(4, '\x40')) + subItems));
}

// User identity: its type, no response wanted, primary and secondary fields.
QByteArray userIdentity(int type, const QByteArray &primary, const QByteArray &secondary)
{
    // Both length fields are taken from the data, so they agree with it. For type 1 and "user" the
    // item holds 2 + 2 + 4 + 2 = 10 bytes, ending in a zero length for the empty second field.
    return pduItem(0x58, bytes({ type, 0 }) + uint16(primary.size()) + primary + uint16(secondary.size())
                             + secondary);
}

// The length is passed apart from the UID so that a case can make the two disagree.
QByteArray extendedNegotiation(int uidLength, const QByteArray &uid)
{
    return pduItem(0x56, uint16(uidLength) + uid + QByteArray(1, '\1'));
}

struct Case
{
    const char *name;
    QByteArray pdu;
};

} // namespace

TEST(AssociateRequestCheck, RequestsTheToolkitTakesCleanlyPass)
{
    const QList<Case> cases = {
        { "the test peers' own request", associateRequest(kCalled, kCalling) },
        { "an item of a type nobody knows", request(kApplicationContext + pduItem(0x7e, "xyz") + verificationContext()
                                                    + maximumLengthInformation()) },
        // Refused while negotiated, not malformed for the parser.
        { "a presentation context without an abstract syntax",
          request(kApplicationContext + context(pduItem(0x40, kImplicit)) + maximumLengthInformation()) },
        { "user name and password", withUserInformation(userIdentity(2, "user", "secret")) },
        { "user name alone", withUserInformation(userIdentity(1, "user", {})) },
        { "role selection and extended negotiation",
          withUserInformation(pduItem(0x54, uint16(kVerification.size()) + kVerification + "\1\1")
                              + extendedNegotiation(kVerification.size(), kVerification)) },
    };
    // An empty text means that no problem was found; a null QString and an empty one compare
    // equal.
    for (const Case &item : cases)
        EXPECT_EQ(Dicom::associateRequestProblem(item.pdu), QString()) << item.name;
}

TEST(AssociateRequestCheck, MalformedRequestsAreNamed)
{
    QByteArray truncated = associateRequest(kCalled, kCalling);
    truncated.chop(3);
    // Bytes 2 to 5 hold the PDU length, which leaves out the 6 header bytes. A PDU of 200 bytes
    // cut to 197 must therefore say 191. Only the lowest byte is rewritten, so the upper ones have
    // to remain right for the new size.
    truncated[5] = char(truncated.size() - 6); // the PDU length agrees: the last item does not
    QByteArray longerThanSent = associateRequest(kCalled, kCalling);
    // Announces 8 bytes more than are there; nothing is appended.
    longerThanSent[5] = char(longerThanSent[5] + 8);
    // In most cases the enclosing lengths agree and one inner rule is broken. The item 2000ff00
    // announces 65280 bytes and has 8; the sub-item 40000040 announces 64 and has the 17 of the
    // UID; the extended negotiation says 40 for a UID of 17; the last identity says 40 for its
    // primary field with 4 bytes left in the item.
    const QList<Case> cases = {
        { "its last item cut short", truncated },
        { "a PDU length beyond its bytes", longerThanSent },
        { "shorter than its fixed fields", QByteArray::fromHex("010000000004") + QByteArray(4, '\0') },
        { "an item length beyond the request",
          request(kApplicationContext + QByteArray::fromHex("2000ff00") + QByteArray(8, '\0')) },
        { "a presentation context item of two bytes", request(kApplicationContext + pduItem(0x20, "\1\0")) },
        { "a presentation context without a transfer syntax",
          request(kApplicationContext + context(pduItem(0x30, kVerification)) + maximumLengthInformation()) },
        { "a transfer syntax sub-item past the context's end",
          request(kApplicationContext
                  + context(pduItem(0x30, kVerification) + QByteArray::fromHex("40000040") + kImplicit)) },
        { "a transfer syntax UID of 70 bytes",
          request(kApplicationContext + context(pduItem(0x30, kVerification) + pduItem(0x40, QByteArray(70, '1')))) },
        { "an answer's refusing context in a request",
          request(kApplicationContext + context(pduItem(0x40, kImplicit), 0x21, 3)) },
        { "an application context name of 65 bytes", request(pduItem(0x10, QByteArray(65, '1'))) },
        { "a maximum length of two bytes", withUserInformation(pduItem(0x51, "\1\0")) },
        { "an extended negotiation UID longer than its item",
          withUserInformation(extendedNegotiation(40, kVerification)) },
        { "two user identities",
          withUserInformation(userIdentity(1, "user", {}) + userIdentity(1, "other", {})) },
        { "a second field without a password", withUserInformation(userIdentity(1, "user", "extra")) },
        { "a user identity primary field past its item",
          withUserInformation(pduItem(0x58, bytes({ 1, 0, 0, 40 }) + "ab" + uint16(0))) },
    };
    // The test requires some text for each request and leaves the wording open.
    for (const Case &item : cases)
        EXPECT_NE(Dicom::associateRequestProblem(item.pdu), QString()) << item.name;
}
