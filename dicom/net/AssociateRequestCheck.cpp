/*
 * Vets the first PDU of an accepted connection before the DICOM toolkit parses it.
 * CheckingConnection stands between the toolkit and the real transport connection: its first read
 * buffers that PDU, runs associateRequestProblem over it, then either replays the bytes or reports
 * the end of the connection, leaving the reason in the string shared with the caller. The check
 * splits the request into items, and those into sub-items, with splitItems, and measures each
 * level before reading its values. The first problem found ends the check.
 */
#include "dicom/net/AssociateRequestCheck.h"

#include <dcmtk/dcmnet/dul.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const unsigned char kAssociateRequestType = 0x01;
// Type, a reserved byte and the four-byte length, which therefore starts at offset 2 and does not
// count these six bytes.
const int kPduHeadSize = 6;
// Protocol version, reserved, called and calling AE titles, reserved.
const int kFixedFieldsSize = 2 + 2 + 16 + 16 + 32;
const quint32 kUidMaxLength = 64;
// Read whole for the check when the toolkit sets no limit of its own.
const size_t kLargestCheckedRequest = 16 * 1024 * 1024;

quint32 bigEndian16(const unsigned char *bytes)
{
    return quint32(bytes[0]) << 8 | bytes[1];
}

quint32 bigEndian32(const unsigned char *bytes)
{
    // Each byte is widened before its shift: as a plain int, a byte of 0x80 or more shifted by 24
    // would overflow.
    return quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3];
}

// An item or sub-item: type, reserved byte, 16-bit length, value.
struct Item
{
    unsigned char type;
    // Points into the bytes that were split, so the PDU must outlive its items.
    const unsigned char *value;
    quint32 length;
};

// The items that fill the bytes exactly; false when one runs past their end.
bool splitItems(const unsigned char *bytes, quint32 size, std::vector<Item> *items)
{
    // at never passes size, so size - at cannot wrap below zero. No bytes at all give no items and
    // true.
    quint32 at = 0;
    while (at < size) {
        if (size - at < 4)
            return false;
        const quint32 length = bigEndian16(bytes + at + 2);
        // The length is compared with what is left after the item's own 4 bytes. With 10 bytes and
        // a first item of length 2, at becomes 6; a second item of length 0 then ends exactly at
        // 10, while a length of 1 fails.
        if (size - at - 4 < length)
            return false;
        items->push_back(Item { bytes[at], bytes + at + 4, length });
        at += 4 + length;
    }
    return true;
}

QString presentationContextProblem(const Item &context)
{
    // Must come first: the lines below read value[2] and subtract 4 from the unsigned length,
    // which would wrap for a shorter item.
    if (context.length < 4)
        return QStringLiteral("a presentation context item shorter than 4 bytes");
    // An answer's context item that refuses has no sub-items to read.
    const bool refusedAnswer = context.type == 0x21 && context.value[2] != 0;
    std::vector<Item> subItems;
    if (!refusedAnswer && !splitItems(context.value + 4, context.length - 4, &subItems))
        return QStringLiteral("a sub-item runs past the end of its presentation context");
    int transferSyntaxes = 0;
    for (const Item &subItem : subItems) {
        // 0x30 is the abstract syntax, 0x40 a transfer syntax.
        if ((subItem.type == 0x30 || subItem.type == 0x40) && subItem.length > kUidMaxLength)
            return QStringLiteral("a syntax UID longer than 64 bytes");
        if (subItem.type == 0x40)
            ++transferSyntaxes;
    }
    if (transferSyntaxes == 0)
        return QStringLiteral("a presentation context without a transfer syntax");
    return {};
}

QString userInformationProblem(const Item &information, int *identities)
{
    std::vector<Item> subItems;
    if (!splitItems(information.value, information.length, &subItems))
        return QStringLiteral("a sub-item runs past the end of the user information");
    for (const Item &subItem : subItems) {
        const unsigned char *value = subItem.value;
        switch (subItem.type) {
        case 0x51:
            if (subItem.length != 4)
                return QStringLiteral("a maximum length sub-item that is not 4 bytes long");
            break;
        case 0x52:
        case 0x55:
            if (subItem.length > kUidMaxLength)
                return QStringLiteral("an implementation class UID or version name longer than 64 bytes");
            break;
        case 0x54:
            // Two length bytes, the UID and two role bytes, so 4 bytes besides the UID: a sub-item
            // of 21 bytes takes a UID of up to 17. The length test stands first so that neither
            // the read nor the subtraction leaves the value.
            if (subItem.length < 4 || bigEndian16(value) > subItem.length - 4)
                return QStringLiteral("a role selection sub-item whose UID does not fit");
            break;
        case 0x56:
            // Only the two length bytes are taken off here, as the information that follows the
            // UID may have any size, even none.
            if (subItem.length < 2 || bigEndian16(value) > subItem.length - 2)
                return QStringLiteral("an extended negotiation sub-item whose UID does not fit");
            break;
        case 0x58:
        case 0x59: {
            if (++*identities > 1)
                return QStringLiteral("more than one user identity sub-item");
            if (subItem.length < 6)
                return QStringLiteral("a user identity sub-item shorter than 6 bytes");
            // Type, response flag and two 2-byte field lengths make 6 bytes besides the fields.
            // User "bob" with password "pw" gives 6 + 3 + 2 = 11, with the second length at offset
            // 4 + 3 = 7. The primary field has to be checked before that second length is read,
            // since it decides where it lies.
            const quint32 primary = bigEndian16(value + 2);
            if (primary > subItem.length - 6)
                return QStringLiteral("a user identity whose primary field does not fit");
            const quint32 secondary = bigEndian16(value + 4 + primary);
            // Only a user name with a password (type 2) carries a second field.
            if (6 + primary + secondary != subItem.length || (secondary != 0 && value[0] != 2))
                return QStringLiteral("a user identity whose fields do not fill it");
            break;
        }
        default:
            break;
        }
    }
    return {};
}

} // namespace

QString Dicom::associateRequestProblem(const QByteArray &pdu)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(pdu.constData());
    // The size is tested before the first byte is read, so an empty array is refused as well.
    if (pdu.size() < kPduHeadSize || bytes[0] != kAssociateRequestType)
        return QStringLiteral("not an A-ASSOCIATE-RQ");
    const quint32 length = bigEndian32(bytes + 2);
    // From here on the length can be relied on as the number of bytes after the head. The smallest
    // request that gets past the next test has 6 + 68 = 74 bytes.
    if (length != quint32(pdu.size() - kPduHeadSize))
        return QStringLiteral("a PDU length that is not its size");
    if (length < quint32(kFixedFieldsSize))
        return QStringLiteral("shorter than its fixed fields");

    std::vector<Item> items;
    if (!splitItems(bytes + kPduHeadSize + kFixedFieldsSize, length - kFixedFieldsSize, &items))
        return QStringLiteral("an item runs past the end of the request");
    // Counted over the whole request, so that two user information items with one identity each
    // are refused too.
    int identities = 0;
    for (const Item &item : items) {
        QString problem;
        if (item.type == 0x10 && item.length > kUidMaxLength)
            problem = QStringLiteral("an application context name longer than 64 bytes");
        else if (item.type == 0x20 || item.type == 0x21)
            problem = presentationContextProblem(item);
        else if (item.type == 0x50)
            problem = userInformationProblem(item, &identities);
        if (!problem.isEmpty())
            return problem;
    }
    return {};
}

namespace {

// Reads the first PDU whole into a buffer of its own, checks it when it is
// an A-ASSOCIATE-RQ, then hands out the buffered bytes; later reads go
// straight to the wrapped connection.
class CheckingConnection : public DcmTransportConnection
{
public:
    // Takes ownership of inner; problem stays shared with the caller, who can read it after this
    // connection is gone.
    CheckingConnection(DcmTransportConnection *inner, DcmNativeSocketType socket, std::shared_ptr<QString> problem)
        : DcmTransportConnection(socket), inner(inner), problem(std::move(problem))
    {
    }
    ~CheckingConnection() override { delete inner; }

    OFCondition serverSideHandshake() override { return inner->serverSideHandshake(); }
    OFCondition clientSideHandshake() override { return inner->clientSideHandshake(); }
    OFCondition renegotiate(const char *newSuite) override { return inner->renegotiate(newSuite); }
    ssize_t write(void *buf, size_t nbyte) override { return inner->write(buf, nbyte); }
    void close() override { inner->close(); }
    void closeTransportConnection() override { inner->closeTransportConnection(); }
    unsigned long getPeerCertificateLength() override { return inner->getPeerCertificateLength(); }
    unsigned long getPeerCertificate(void *buf, unsigned long bufLen) override
    {
        return inner->getPeerCertificate(buf, bufLen);
    }
    OFBool networkDataAvailable(int timeout) override
    {
        // Buffered bytes have already left the socket, which may look idle while they wait here. A
        // failed connection also counts as readable, so that the caller reads at once and gets its
        // 0 instead of waiting for a time-out.
        return bufferedLeft() > 0 || state == State::Failed || inner->networkDataAvailable(timeout);
    }
    OFBool isTransparentConnection() override { return inner->isTransparentConnection(); }
    OFString &dumpConnectionParameters(OFString &str) override { return inner->dumpConnectionParameters(str); }

    ssize_t read(void *buf, size_t nbyte) override
    {
        if (state == State::Unread) {
            const ssize_t result = readFirstPdu();
            if (result <= 0)
                return result;
        }
        // Failed is final: every later read ends here, and the buffered request is never handed
        // out.
        if (state == State::Failed)
            return 0;
        if (bufferedLeft() > 0) {
            const size_t count = std::min(nbyte, bufferedLeft());
            std::memcpy(buf, buffered.constData() + handedOut, count);
            handedOut += count;
            // Both are reset together: bufferedLeft() subtracts handedOut from the size, and an
            // old offset against an empty buffer would wrap to a huge count.
            if (bufferedLeft() == 0) {
                buffered.clear();
                handedOut = 0;
            }
            return ssize_t(count);
        }
        return inner->read(buf, nbyte);
    }

private:
    // Checked means that nothing is left to examine; a first PDU of another type reaches it
    // without any check of its content.
    enum class State { Unread, Checked, Failed };

    size_t bufferedLeft() const { return size_t(buffered.size()) - handedOut; }

    // Appends exactly count bytes from the wrapped connection; what its
    // last read returned otherwise (0 or -1).
    ssize_t readExactly(size_t count)
    {
        const int start = buffered.size();
        buffered.resize(start + int(count));
        size_t got = 0;
        while (got < count) {
            const ssize_t result = inner->read(buffered.data() + start + got, count - got);
            // errno says something only after a negative result; a read interrupted by a signal is
            // simply repeated.
            if (result < 0 && errno == EINTR)
                continue;
            if (result <= 0) {
                // Cuts off the part that was sized but not filled, so that buffered holds received
                // bytes only.
                buffered.resize(start + int(got));
                return result;
            }
            got += size_t(result);
        }
        return ssize_t(count);
    }

    ssize_t readFirstPdu()
    {
        ssize_t result = readExactly(size_t(kPduHeadSize) - size_t(buffered.size()));
        if (result <= 0)
            return result;
        const auto *head = reinterpret_cast<const unsigned char *>(buffered.constData());
        const quint32 length = bigEndian32(head + 2);
        // 0 means that the toolkit has no limit, and kLargestCheckedRequest bounds the buffer
        // instead.
        const size_t limit = dcmAssociatePDUSizeLimit.get();
        // Another PDU, or one the toolkit refuses by its size alone (or one
        // no peer sends, without that limit): not read here.
        if (head[0] != kAssociateRequestType || length > (limit > 0 ? limit : kLargestCheckedRequest)) {
            // Only the six head bytes are buffered at this point; read() hands them out and takes
            // the rest from the wrapped connection. The 1 returned means "go on" and is no byte
            // count.
            state = State::Checked;
            return 1;
        }
        result = readExactly(length);
        // For a length of 0 readExactly returns 0 without reading, which is no closed connection;
        // the check then refuses the request as too short.
        if (result <= 0 && length > 0)
            return result;
        *problem = Dicom::associateRequestProblem(buffered);
        state = problem->isEmpty() ? State::Checked : State::Failed;
        return 1;
    }

    DcmTransportConnection *inner;
    std::shared_ptr<QString> problem;
    State state = State::Unread;
    QByteArray buffered;
    size_t handedOut = 0;
};

} // namespace

DcmTransportConnection *Dicom::checkingAssociateRequest(DcmTransportConnection *connection, int socket,
                                                        std::shared_ptr<QString> problem)
{
    // A connection that could not be created stays null for the toolkit to handle, and problem
    // stays empty.
    if (!connection)
        return nullptr;
    return new CheckingConnection(connection, socket, std::move(problem));
}
