/*
 * Turns an e-mail held in memory into the MIME text a mail server receives. Message::writeTo
 * writes the top-level fields and hands the same device to the multipart content, which writes its
 * own fields and then its parts between boundary lines, so nested multiparts work by recursion. A
 * part's writeTo writes the headers and calls the virtual writeContent, where byte, text and
 * multipart content differ. Header texts first pass through helpers that encode characters outside
 * printable ASCII or replace line breaks.
 */
#include "events/email/EmailMessage.h"

#include "core/HttpConstants.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QLocale>
#include <QRandomGenerator>
#include <QTextCodec>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

namespace Email {

namespace {

constexpr int kBase64LineLength = 76;
constexpr int kQuotedPrintableLineLength = 75;
// RFC 2047: an encoded word is at most 75 characters, 12 of them framing.
constexpr int kEncodedWordPayload = 75 - 12;

// Indexed by MultiPartType, so the order must match the enum values: Related is 3 and gives
// multipart/related.
const char *const kMultiPartTypes[]
    = { "multipart/mixed",  "multipart/digest", "multipart/alternative", "multipart/related",
        "multipart/report", "multipart/signed", "multipart/encrypted" };

QByteArray hexEscape(uchar byte, bool upperCase)
{
    const QByteArray hex = QByteArray::number(byte, 16).rightJustified(2, '0');
    return '=' + (upperCase ? hex.toUpper() : hex);
}

bool isPlainHeaderText(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

// Payload of a "Q" encoded word: safe in a subject and in a display name.
QByteArray qWordPayload(const QByteArray &bytes)
{
    static const QByteArray kept = "!*+-/";
    QByteArray out;
    // isalnum follows the C locale, so the check against 0x80 stops a byte of a multi-byte
    // character from passing as a letter. A blank becomes "_", which is why a literal "_" is
    // escaped as "=5F".
    for (const char ch : bytes) {
        const uchar byte = static_cast<uchar>(ch);
        if (byte == ' ')
            out += '_';
        else if (std::isalnum(byte) && byte < 0x80)
            out += ch;
        else if (kept.contains(ch))
            out += ch;
        else if (byte >= 32 && byte <= 126 && byte != '=')
            out += hexEscape(byte, true); // ":" "?" "_" and the address specials
        else
            out += hexEscape(byte, false);
    }
    return out;
}

QByteArray wordPayload(const QByteArray &utf8, Encoding encoding)
{
    return encoding == QuotedPrintable ? qWordPayload(utf8) : utf8.toBase64();
}

// Encoded words of at most 75 characters; a character is never split.
QList<QByteArray> encodedWords(const QString &text, Encoding encoding)
{
    const QByteArray prefix = encoding == QuotedPrintable ? "=?utf-8?Q?" : "=?utf-8?B?";
    QList<QByteArray> words;
    QByteArray chunk;
    for (int i = 0; i < text.size(); ++i) {
        int length = 1;
        // A surrogate pair is converted as one unit, since half a pair has no UTF-8 form of its
        // own.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            length = 2;
        const QByteArray character = text.mid(i, length).toUtf8();
        i += length - 1;
        // The longer chunk is encoded in full to measure it, because Base64 grows in steps of
        // four: 22 two-byte letters are 44 bytes and give 60 characters, a 23rd makes 46 bytes and
        // 64 characters, over the limit of 63, and so opens a new word.
        if (!chunk.isEmpty() && wordPayload(chunk + character, encoding).size() > kEncodedWordPayload) {
            words << prefix + wordPayload(chunk, encoding) + "?=";
            chunk.clear();
        }
        chunk += character;
    }
    if (!chunk.isEmpty())
        words << prefix + wordPayload(chunk, encoding) + "?=";
    return words;
}

// A header value on one line: line breaks would start new header fields.
QString oneLine(QString text)
{
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

// Drops control characters, DEL and angle brackets, because formatAddress puts its own "<" and ">"
// around the result: "<a@b>" becomes "a@b".
QString cleanAddress(const QString &address)
{
    QString clean;
    for (const QChar c : address) {
        if (c.unicode() >= 0x20 && c.unicode() != 0x7f && c != QLatin1Char('<') && c != QLatin1Char('>'))
            clean += c;
    }
    return clean;
}

// Gives the name with a leading blank, or nothing for an empty name. Quotes are used only for
// printable ASCII with a special character when no encoding was asked for: a bare comma in "Doe,
// John" would separate two addresses.
QByteArray displayName(const QString &name, Encoding encoding)
{
    static const QString specials = QStringLiteral("()<>[]:;@\\,.\"");
    const bool plain = encoding != Base64 && encoding != QuotedPrintable && isPlainHeaderText(name);
    if (!plain || std::none_of(name.begin(), name.end(), [](QChar c) { return specials.contains(c); }))
        return encodeHeaderWord(name, encoding);
    QString quoted = name;
    // Backslashes are doubled first; in the other order, the ones added before quotes would be
    // doubled too.
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    return " \"" + quoted.toUtf8() + '"';
}

QString addressList(const QList<EmailAddress> &addresses, Encoding encoding)
{
    QByteArray value;
    for (const EmailAddress &address : addresses) {
        if (!value.isEmpty())
            value += ",\r\n"; // folded: every formatted address starts with a blank
        value += formatAddress(address, encoding);
    }
    return QString::fromUtf8(value);
}

// "Mon, 05 Mar 2024 14:07:09 +0300", English names whatever the locale.
QString rfc5322Date(const QDateTime &dateTime)
{
    // Whole minutes east of UTC: 19800 seconds give 330, written as +0530. The digits come from
    // the magnitude and the sign from this value, so -210 gives -0330.
    const int offsetMinutes = dateTime.offsetFromUtc() / 60;
    const int magnitude = std::abs(offsetMinutes);
    return QLocale::c().toString(dateTime, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss "))
        + QStringLiteral("%1%2%3")
              .arg(offsetMinutes < 0 ? QLatin1Char('-') : QLatin1Char('+'))
              .arg(magnitude / 60, 2, 10, QLatin1Char('0'))
              .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

QString randomBoundary()
{
    const qint64 number = static_cast<qint64>(QRandomGenerator::global()->generate64());
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(number), QCryptographicHash::Md5).toHex());
}

} // namespace

QString encodingName(Encoding encoding)
{
    switch (encoding) {
    case SevenBit:
        return QStringLiteral("7bit");
    case EightBit:
        return QStringLiteral("8bit");
    case Base64:
        return QStringLiteral("base64");
    case QuotedPrintable:
        return QStringLiteral("quoted-printable");
    }
    return {};
}

QByteArray quotedPrintable(const QByteArray &bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const uchar byte = static_cast<uchar>(ch);
        if (byte >= 32 && byte <= 126 && byte != '=')
            out += ch;
        else
            out += hexEscape(byte, false);
    }
    return out;
}

// The leading blank belongs to the result, and addressList relies on it for folding. The words are
// joined the same way, as a continuation line must start with a blank; readers drop the white
// space between adjacent encoded words, so a split text comes back whole.
QByteArray encodeHeaderWord(const QString &text, Encoding encoding)
{
    if (text.isEmpty())
        return {};
    if (encoding != Base64 && encoding != QuotedPrintable) {
        if (isPlainHeaderText(text))
            return ' ' + text.toUtf8();
        encoding = Base64; // raw 8-bit or control characters are not allowed in headers
    }
    return ' ' + encodedWords(text, encoding).join("\r\n ");
}

QByteArray formatAddress(const EmailAddress &address, Encoding encoding)
{
    return displayName(address.name, encoding) + " <" + cleanAddress(address.address).toUtf8() + '>';
}

// ---- MessagePart ---------------------------------------------------------

MessagePart::~MessagePart() = default;

// Decodes the written part as UTF-8, so raw content in another charset does not survive; writeTo
// gives the exact bytes.
QString MessagePart::toString() const
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    writeTo(buffer);
    return QString::fromUtf8(bytes);
}

void MessagePart::writeTo(QIODevice &device) const
{
    QString contentType = oneLine(m_contentType);
    // The name stands in double quotes, so a double quote inside it becomes an apostrophe instead
    // of ending the value early.
    if (!m_name.isEmpty())
        contentType
            += QStringLiteral("; name=\"%1\"").arg(oneLine(m_name).replace(QLatin1Char('"'), QLatin1Char('\'')));
    if (!m_charset.isEmpty())
        contentType += QStringLiteral("; charset=") + oneLine(m_charset);
    if (!m_boundary.isEmpty())
        contentType += QStringLiteral("; boundary=") + oneLine(m_boundary);

    // Inserted whole: a parameter holding a comma stays in its header.
    Http::HeaderMap headers;
    headers.insert(HeaderNames::ContentType, contentType);
    headers.insert(HeaderNames::ContentTransferEncoding, encodingName(m_encoding));
    if (!m_contentId.isEmpty())
        headers.insert(HeaderNames::ContentId, QStringLiteral("<%1>").arg(oneLine(m_contentId)));
    Http::mergeHeaders(headers, m_extraHeaders);

    device.write(Http::serializeHeaders(headers));
    device.write("\r\n");
    writeContent(device);
}

void MessagePart::writeContent(QIODevice &device) const
{
    writeEncoded(device, m_content);
}

void MessagePart::writeEncoded(QIODevice &device, const QByteArray &bytes) const
{
    switch (m_encoding) {
    case Base64: {
        // 57 bytes give one line of 76 characters. The content is encoded whole before it is cut,
        // so padding can appear only at the very end.
        const QByteArray encoded = bytes.toBase64();
        for (int i = 0; i < encoded.size(); i += kBase64LineLength)
            device.write(encoded.mid(i, kBase64LineLength) + "\r\n");
        break;
    }
    case QuotedPrintable: {
        const QByteArray encoded = quotedPrintable(bytes);
        int lineLength = 0;
        for (int i = 0; i < encoded.size();) {
            // quotedPrintable has escaped any literal "=", so one found here starts an escape.
            // After 72 characters a three-character escape still fits; after 73 it would reach 76,
            // so a soft break goes first.
            const int tokenLength = encoded.at(i) == '=' ? 3 : 1; // an escape is never split
            if (lineLength + tokenLength > kQuotedPrintableLineLength) {
                device.write("=\r\n");
                lineLength = 0;
            }
            device.write(encoded.constData() + i, tokenLength);
            lineLength += tokenLength;
            i += tokenLength;
        }
        break;
    }
    default:
        device.write(bytes);
        break;
    }
    // A boundary line may follow, and it must start on a line of its own.
    device.write("\r\n");
}

// ---- MessageTextData ------------------------------------------------------

MessageTextData::MessageTextData(const QString &text, bool html) : m_text(text)
{
    setContentType(html ? QStringLiteral("text/html") : QStringLiteral("text/plain"));
    setCharset(QStringLiteral("utf-8"));
    setEncoding(EightBit);
}

// Encodes m_text when the part is written, not the bytes given to setContent. The current charset
// picks the codec; a name Qt does not know falls back to UTF-8.
void MessageTextData::writeContent(QIODevice &device) const
{
    const QTextCodec *codec = QTextCodec::codecForName(charset().toLatin1());
    writeEncoded(device, codec ? codec->fromUnicode(m_text) : m_text.toUtf8());
}

// ---- MessageMultiPart -----------------------------------------------------

MessageMultiPart::MessageMultiPart(MultiPartType type)
{
    // A type outside the table becomes Related instead of reading past its end.
    const int index = type < std::size(kMultiPartTypes) ? type : Related;
    setContentType(QString::fromLatin1(kMultiPartTypes[index]));
    // Affects only the header field: writeContent does not encode here, as the parts carry their
    // own encodings.
    setEncoding(EightBit);
    setBoundary(randomBoundary());
}

void MessageMultiPart::addPart(const QSharedPointer<MessagePart> &part)
{
    // Null parts are dropped here, so writeContent can dereference the entries unchecked.
    if (part)
        m_parts.append(part);
}

void MessageMultiPart::writeContent(QIODevice &device) const
{
    // Cleaned the same way as in writeTo, so the delimiter lines match the boundary announced in
    // the header.
    const QByteArray boundary = oneLine(this->boundary()).toUtf8();
    for (const QSharedPointer<MessagePart> &part : m_parts) {
        device.write("--" + boundary + "\r\n");
        part->writeTo(device);
    }
    // The trailing "--" closes the multipart; without parts this is the only line written.
    device.write("--" + boundary + "--\r\n");
}

// ---- Message --------------------------------------------------------------

Message::Message() : m_content(QSharedPointer<MessageMultiPart>::create(Related)) { }

void Message::setSender(const QString &address, const QString &name)
{
    m_sender = { address, name };
}

void Message::addRecipient(const QString &address, const QString &name)
{
    m_to.append({ address, name });
}

void Message::addCc(const QString &address, const QString &name)
{
    m_cc.append({ address, name });
}

void Message::addBcc(const QString &address, const QString &name)
{
    m_bcc.append({ address, name });
}

void Message::addPart(const QSharedPointer<MessagePart> &part)
{
    m_content->addPart(part);
}

QList<EmailAddress> Message::allRecipients() const
{
    return m_cc + m_bcc + m_to;
}

void Message::writeTo(QIODevice &device) const
{
    // Each field is inserted whole (never split at commas): one From, To, Cc,
    // Subject and Date line each, as RFC 5322 requires.
    const QDateTime date = m_date.isValid() ? m_date : QDateTime::currentDateTime();
    Http::HeaderMap headers;
    headers.insert(QStringLiteral("MIME-Version"), QStringLiteral("1.0"));
    headers.insert(QStringLiteral("date"), rfc5322Date(date));
    headers.insert(HeaderNames::From, QString::fromUtf8(formatAddress(m_sender, m_headerEncoding)));
    // An empty list writes no field. Blind-copy recipients get none either, so delivery has to
    // take them from allRecipients.
    if (!m_to.isEmpty())
        headers.insert(HeaderNames::To, addressList(m_to, m_headerEncoding));
    if (!m_cc.isEmpty())
        headers.insert(HeaderNames::Cc, addressList(m_cc, m_headerEncoding));
    headers.insert(HeaderNames::Subject, QString::fromUtf8(encodeHeaderWord(m_subject, m_headerEncoding)));

    device.write(Http::serializeHeaders(headers));
    // No empty line goes in between: the content's own fields continue the same header block, and
    // its writeTo ends it.
    m_content->writeTo(device);
}

QByteArray Message::toBytes() const
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    writeTo(buffer);
    return bytes;
}

} // namespace Email
