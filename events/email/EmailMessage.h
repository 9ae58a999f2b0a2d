#pragma once

#include "core/HeaderMap.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSharedPointer>
#include <QString>

class QIODevice;

namespace Email {

// Content transfer encodings of a part (and header encodings of a message).
enum Encoding : quint8 { SevenBit = 0, EightBit = 1, Base64 = 2, QuotedPrintable = 3 };

// Kinds of multipart content.
enum MultiPartType : quint8 {
    Mixed = 0,
    Digest = 1,
    Alternative = 2,
    Related = 3,
    Report = 4,
    Signed = 5,
    Encrypted = 6
};

struct EmailAddress
{
    QString address;
    QString name; // display name, may be empty
};

// One MIME part: its header fields and its content. Writing a part produces
// its header lines, an empty line and the encoded content.
class MessagePart
{
public:
    MessagePart() = default;
    virtual ~MessagePart();

    // The whole part as it is written (headers, empty line, content).
    virtual QString toString() const;
    // Writes the encoded content followed by "\r\n".
    virtual void writeContent(QIODevice &device) const;
    // Writes the part's header block, the empty line and the content.
    void writeTo(QIODevice &device) const;

    QString contentId() const { return m_contentId; }
    void setContentId(const QString &id) { m_contentId = id; }
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    QString contentType() const { return m_contentType; }
    void setContentType(const QString &type) { m_contentType = type; }
    QString charset() const { return m_charset; }
    void setCharset(const QString &charset) { m_charset = charset; }
    QString boundary() const { return m_boundary; }
    void setBoundary(const QString &boundary) { m_boundary = boundary; }
    Encoding encoding() const { return m_encoding; }
    void setEncoding(Encoding encoding) { m_encoding = encoding; }
    const Http::HeaderMap &extraHeaders() const { return m_extraHeaders; }
    void setExtraHeaders(const Http::HeaderMap &headers) { m_extraHeaders = headers; }
    QByteArray content() const { return m_content; }
    void setContent(const QByteArray &content) { m_content = content; }

protected:
    // Writes bytes in the part's transfer encoding, then "\r\n".
    void writeEncoded(QIODevice &device, const QByteArray &bytes) const;

private:
    QString m_contentId;
    QString m_name;
    QString m_contentType;
    QString m_charset;
    QString m_boundary;
    Encoding m_encoding = SevenBit;
    Http::HeaderMap m_extraHeaders;
    QByteArray m_content;
};

// A text part: "text/plain" (or "text/html"), charset utf-8, 8bit.
class MessageTextData : public MessagePart
{
public:
    explicit MessageTextData(const QString &text, bool html = false);

    QString text() const { return m_text; }
    void setText(const QString &text) { m_text = text; }
    void writeContent(QIODevice &device) const override;

private:
    QString m_text;
};

// A multipart part with a random boundary of 32 lower-case hex digits.
class MessageMultiPart : public MessagePart
{
public:
    explicit MessageMultiPart(MultiPartType type = Related);

    void addPart(const QSharedPointer<MessagePart> &part);
    const QList<QSharedPointer<MessagePart>> &parts() const { return m_parts; }
    void writeContent(QIODevice &device) const override;

private:
    QList<QSharedPointer<MessagePart>> m_parts;
};

// An e-mail: sender, recipients, subject and a multipart content.
class Message
{
public:
    Message();

    void setSender(const QString &address, const QString &name = {});
    void addRecipient(const QString &address, const QString &name = {});
    void addCc(const QString &address, const QString &name = {});
    void addBcc(const QString &address, const QString &name = {});
    void setSubject(const QString &subject) { m_subject = subject; }
    void addPart(const QSharedPointer<MessagePart> &part);
    // The time written in the Date header; a null time means "when written".
    void setDate(const QDateTime &date) { m_date = date; }
    void setHeaderEncoding(Encoding encoding) { m_headerEncoding = encoding; }

    EmailAddress sender() const { return m_sender; }
    QList<EmailAddress> to() const { return m_to; }
    QList<EmailAddress> cc() const { return m_cc; }
    QList<EmailAddress> bcc() const { return m_bcc; }
    QString subject() const { return m_subject; }
    QDateTime date() const { return m_date; }
    Encoding headerEncoding() const { return m_headerEncoding; }
    QSharedPointer<MessageMultiPart> content() const { return m_content; }

    // Carbon-copy, then blind-copy, then direct recipients.
    QList<EmailAddress> allRecipients() const;

    // Writes the header block and the content part (bcc never appears).
    void writeTo(QIODevice &device) const;
    QByteArray toBytes() const;

private:
    EmailAddress m_sender;
    QList<EmailAddress> m_to;
    QList<EmailAddress> m_cc;
    QList<EmailAddress> m_bcc;
    QString m_subject;
    QDateTime m_date;
    Encoding m_headerEncoding = EightBit;
    QSharedPointer<MessageMultiPart> m_content;
};

// " =?utf-8?B?...?=" (encoding 2), " =?utf-8?Q?...?=" (encoding 3) or " text"
// (otherwise). Text that is not printable ASCII is always written as encoded
// words; long texts become several encoded words on folded lines. Empty text
// gives empty bytes.
QByteArray encodeHeaderWord(const QString &text, Encoding encoding);
// encodeHeaderWord(name) + " <address>".
QByteArray formatAddress(const EmailAddress &address, Encoding encoding);
// Bytes 32..126 except "=" unchanged, every other byte as "=" and two
// lower-case hex digits.
QByteArray quotedPrintable(const QByteArray &bytes);
// The name of a transfer encoding ("7bit", "8bit", "base64", "quoted-printable").
QString encodingName(Encoding encoding);

} // namespace Email
