/*
 * Checks how e-mail messages are built, from single header words up to the whole byte stream.
 * Header text and addresses are encoded first, parts then write their headers and encoded content,
 * and a Message joins its parts in a multipart body under its own header fields. Most checks
 * compare exact bytes, because folding, line length and blank lines matter to mail readers. The
 * last test instead gives finished messages to Python's parser and compares what it reads back.
 */
#include "events/email/EmailMessage.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTimeZone>

using namespace Email;

namespace {

// Returns the body of a part as it would be sent, already encoded and without the part's headers.
QByteArray contentOf(const MessagePart &part)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    part.writeContent(buffer);
    return bytes;
}

// Parses a message with Python's e-mail package (RFC 5322 policy) and returns
// what it read back, with the defects it found.
QJsonObject parseWithPython(const QByteArray &message)
{
    // Counting the subject and to fields shows a value that was split into several headers. Line
    // ends in the text are reduced to \n, so expected texts must use \n as well. Defects are
    // gathered from each part and from the parsed top-level headers.
    const QString script = QStringLiteral(R"(
import email, email.policy, json, sys
msg = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)
parts = [p for p in msg.walk()]
text = [p for p in parts if p.get_content_type() == 'text/plain']
print(json.dumps({
  'subject': str(msg['subject']),
  'subject_count': len(msg.get_all('subject') or []),
  'from': str(msg['from']),
  'from_name': msg['from'].addresses[0].display_name,
  'from_address': msg['from'].addresses[0].addr_spec,
  'to': [a.addr_spec for a in msg['to'].addresses],
  'to_count': len(msg.get_all('to') or []),
  'cc': [a.addr_spec for a in msg['cc'].addresses] if msg['cc'] else [],
  'bcc': msg['bcc'] is not None,
  'date': msg['date'].datetime.isoformat() if msg['date'] else '',
  'mime_version': str(msg['mime-version']),
  'content_type': msg.get_content_type(),
  'parts': [p.get_content_type() for p in parts],
  'text': text[0].get_content().replace('\r\n', '\n') if text else None,
  'defects': [str(d) for p in parts for d in p.defects] + [str(d) for h in msg.values() for d in getattr(h, 'defects', [])],
}))
)");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), script });
    python.write(message);
    // The script reads its input to the end, so it would wait forever if the channel stayed open.
    python.closeWriteChannel();
    // write only queues the message; with no event loop running, it is this wait that delivers it.
    // The output and the exit code are complete only once the process has finished.
    python.waitForFinished(30000);
    const QByteArray output = python.readAllStandardOutput();
    // A failing script does not stop the caller: its output then parses to an empty object, and
    // the caller's own comparisons fail as well.
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().constData();
    return QJsonDocument::fromJson(output).object();
}

} // namespace

// A non-empty result begins with a space, which the callers rely on when they join words, while
// empty text gives nothing at all.
TEST(HeaderWordTest, EncodesAsTheHeaderEncodingAsks)
{
    struct Case
    {
        QString text;
        Encoding encoding;
        QByteArray expected;
    };
    // Plain ASCII stays readable with the 8-bit and 7-bit encodings, whereas Base64 and
    // QuotedPrintable encode even text that would not need it. In a Q word a space becomes "_", so
    // "a b:c" turns into "a_b=3Ac".
    const Case cases[] = {
        { QStringLiteral("Test"), Base64, " =?utf-8?B?VGVzdA==?=" },
        { QStringLiteral("a b:c"), QuotedPrintable, " =?utf-8?Q?a_b=3Ac?=" },
        { QStringLiteral("Server test"), EightBit, " Server test" },
        { QStringLiteral("Server test"), SevenBit, " Server test" },
        { QString(), Base64, "" },
        { QString(), EightBit, "" },
        // Raw 8-bit text is not allowed in a header: it becomes an encoded word.
        { QStringLiteral("Caf\u00e9"), EightBit, " =?utf-8?B?Q2Fmw6k=?=" },
        // A line break cannot start a new header field.
        { QStringLiteral("a\r\nBcc: x@y"), EightBit, " =?utf-8?B?YQ0KQmNjOiB4QHk=?=" },
        // "_" and "?" would change meaning inside a Q word.
        { QStringLiteral("a_b?c=d"), QuotedPrintable, " =?utf-8?Q?a=5Fb=3Fc=3dd?=" },
        { QStringLiteral("\u00e9"), QuotedPrintable, " =?utf-8?Q?=c3=a9?=" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(encodeHeaderWord(c.text, c.encoding), c.expected) << c.text.toStdString();
}

TEST(HeaderWordTest, LongTextBecomesSeveralWordsThatKeepEveryCharacterWhole)
{
    // The text takes 146 bytes in UTF-8: 80 for the first run of two-byte characters, 6 for the
    // four-byte emoji and its two spaces, and 60 for the last run. A word of 75 characters has 63
    // left for its payload, which is 45 bytes in Base64, so several words are needed and a
    // careless split would cut a character in half.
    const QString text = QString(40, QChar(0x041F)) + QStringLiteral(" \U0001F600 ") + QString(30, QChar(0x00E9));
    for (const Encoding encoding : { Base64, QuotedPrintable }) {
        const QByteArray encoded = encodeHeaderWord(text, encoding);
        ASSERT_TRUE(encoded.startsWith(' '));
        const QList<QByteArray> words = encoded.mid(1).split('\n');
        ASSERT_GT(words.size(), 2);
        QByteArray decoded;
        for (QByteArray word : words) {
            // Words are folded onto continuation lines, so each carries a leading space and
            // perhaps a carriage return that do not belong to it.
            word = word.trimmed();
            // RFC 2047 allows an encoded word 75 characters, including its prefix and the closing
            // "?=".
            EXPECT_LE(word.size(), 75) << word.constData();
            const QByteArray prefix = encoding == Base64 ? "=?utf-8?B?" : "=?utf-8?Q?";
            ASSERT_TRUE(word.startsWith(prefix) && word.endsWith("?=")) << word.constData();
            // The 2 is the length of the closing "?=".
            const QByteArray payload = word.mid(prefix.size(), word.size() - prefix.size() - 2);
            // A Q payload is turned into percent encoding so that Qt can decode it: "=d0" becomes
            // "%d0" and "_" a space.
            QByteArray bytes = encoding == Base64
                ? QByteArray::fromBase64(payload)
                : QByteArray::fromPercentEncoding(QByteArray(payload).replace('=', '%').replace('_', ' '));
            // Every word holds whole characters.
            EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes);
            // Cutting inside a character would leave a replacement character in both halves, even
            // though the joined bytes would still decode correctly.
            EXPECT_FALSE(QString::fromUtf8(bytes).contains(QChar::ReplacementCharacter));
            decoded += bytes;
        }
        // The words are joined without anything between them, as a mail reader drops the white
        // space between neighbouring encoded words. The spaces of the text must therefore be
        // inside the words.
        EXPECT_EQ(QString::fromUtf8(decoded), text);
    }
}

TEST(HeaderWordTest, FormatsAddressesWithAndWithoutDisplayNames)
{
    // An address without a display name is still put in angle brackets. A name with a comma has to
    // be quoted, or a reader would take it for two addresses, and an encoded name stands outside
    // any quotes.
    EXPECT_EQ(formatAddress({ QStringLiteral("ris@example.org"), QString() }, EightBit), " <ris@example.org>");
    EXPECT_EQ(formatAddress({ QStringLiteral("pacs@example.org"), QStringLiteral("ARCHIVE") }, EightBit),
              " ARCHIVE <pacs@example.org>");
    EXPECT_EQ(formatAddress({ QStringLiteral("d@example.org"), QStringLiteral("Doe, John") }, EightBit),
              " \"Doe, John\" <d@example.org>");
    EXPECT_EQ(formatAddress({ QStringLiteral("pacs@example.org"), QStringLiteral("Test") }, Base64),
              " =?utf-8?B?VGVzdA==?= <pacs@example.org>");
    // Control characters cannot reach the header.
    EXPECT_EQ(formatAddress({ QStringLiteral("a@b.org\r\nBcc: c@d.org"), QString() }, EightBit),
              " <a@b.orgBcc: c@d.org>");
}

TEST(ContentEncodingTest, QuotedPrintableKeepsPrintableBytesAndEscapesTheRest)
{
    // Carriage return and line feed are escaped like other control bytes, so the result holds no
    // real line break; the soft breaks checked in the next test are added when a part writes its
    // content.
    EXPECT_EQ(quotedPrintable("Plain text ~!"), "Plain text ~!");
    EXPECT_EQ(quotedPrintable("\xe9"), "=e9");
    EXPECT_EQ(quotedPrintable("a=b\r\n"), "a=3db=0d=0a");
}

TEST(ContentEncodingTest, WritesLinesOfTheRightLength)
{
    MessagePart qp;
    qp.setEncoding(QuotedPrintable);
    qp.setContent(QByteArray(200, 'x'));
    EXPECT_EQ(contentOf(qp),
              QByteArray(75, 'x') + "=\r\n" + QByteArray(75, 'x') + "=\r\n" + QByteArray(50, 'x') + "\r\n");

    // An escape that would not end within 75 characters moves to the next line.
    qp.setContent(QByteArray(74, 'x') + "\xe9" + "y");
    // After 74 characters the three of "=e9" would reach 77, so the line breaks early at 74 and
    // the escape stays in one piece.
    EXPECT_EQ(contentOf(qp), QByteArray(74, 'x') + "=\r\n=e9y\r\n");

    MessagePart base64;
    base64.setEncoding(Base64);
    base64.setContent(QByteArray(100, '\x01'));
    // 100 bytes give 34 groups of four characters, 136 in all, which makes one line of 76 and one
    // of 60. Base64 content ends with an additional empty line.
    const QByteArray encoded = QByteArray(100, '\x01').toBase64();
    EXPECT_EQ(contentOf(base64), encoded.left(76) + "\r\n" + encoded.mid(76) + "\r\n\r\n");
    EXPECT_EQ(encoded.mid(76).size(), 60);

    MessagePart raw;
    raw.setEncoding(EightBit);
    // 8-bit content is copied unchanged apart from the line end added after it.
    raw.setContent("as is \xc3\xa9");
    EXPECT_EQ(contentOf(raw), "as is \xc3\xa9\r\n");
}

TEST(MessagePartTest, TextPartIsUtf8PlainTextIn8bit)
{
    MessageTextData text(QStringLiteral("Ol\u00e1"));
    // The headers come in name order, then the empty line that separates them from the content.
    // The second constructor argument used below switches the type to HTML.
    EXPECT_EQ(text.toString(),
              QStringLiteral("content-transfer-encoding: 8bit\r\n"
                             "content-type: text/plain; charset=utf-8\r\n"
                             "\r\n"
                             "Ol\u00e1\r\n"));
    EXPECT_EQ(MessageTextData(QString(), true).contentType(), QStringLiteral("text/html"));
}

TEST(MessagePartTest, WritesNameIdAndExtraHeadersWithoutSplittingAtCommas)
{
    MessagePart part;
    part.setContentType(QStringLiteral("application/pdf"));
    part.setName(QStringLiteral("report, final.pdf"));
    part.setContentId(QStringLiteral("id-1"));
    part.setEncoding(Base64);
    Http::HeaderMap extra;
    // insert is used rather than addHeader so that the value is stored whole. The part merges this
    // header with its own in name order, puts the content id in angle brackets and quotes the file
    // name, whose comma must not split the header.
    extra.insert(QStringLiteral("content-disposition"), QStringLiteral("attachment"));
    part.setExtraHeaders(extra);
    part.setContent("%PDF");
    EXPECT_EQ(part.toString(),
              QStringLiteral("content-disposition: attachment\r\n"
                             "content-id: <id-1>\r\n"
                             "content-transfer-encoding: base64\r\n"
                             "content-type: application/pdf; name=\"report, final.pdf\"\r\n"
                             "\r\n"
                             "JVBERg==\r\n"
                             "\r\n"));
}

TEST(MessagePartTest, MultipartBoundariesAreRandomHexDigits)
{
    const MessageMultiPart first(Mixed);
    const MessageMultiPart second(Mixed);
    const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
    // The boundary is kept by the object, so repeated calls can be used to match what was written;
    // only two different objects must differ.
    EXPECT_TRUE(hex32.match(first.boundary()).hasMatch()) << first.boundary().toStdString();
    EXPECT_NE(first.boundary(), second.boundary());
    EXPECT_EQ(first.contentType(), QStringLiteral("multipart/mixed"));
    EXPECT_EQ(MessageMultiPart(Encrypted).contentType(), QStringLiteral("multipart/encrypted"));
    EXPECT_EQ(MessageMultiPart().contentType(), QStringLiteral("multipart/related"));
}

TEST(MessageTest, WritesTheNotificationLayout)
{
    Message message;
    message.setSender(QStringLiteral("pacs@example.org"), QStringLiteral("ARCHIVE"));
    message.addRecipient(QStringLiteral("ris@example.org"));
    message.setSubject(QStringLiteral("Server test"));
    // A fixed date and offset make the output reproducible: 3 * 3600 seconds has to appear as
    // "+0300". A message without a set date still writes a date field, as the empty message below
    // shows.
    message.setDate(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), QTimeZone(3 * 3600)));
    message.addPart(QSharedPointer<MessageTextData>::create(QStringLiteral("Test email from ARCHIVE.")));
    // The boundary is random, so it is taken from the message and filled into the expected text.
    const QString boundary = message.content()->boundary();

    // The doubled spaces after "from:", "subject:" and "to:" are expected: the serializer writes
    // one after the colon, and the encoded word or address brings its own.
    const QString expected = QStringLiteral("MIME-Version: 1.0\r\n"
                                            "date: Tue, 05 Mar 2024 14:07:09 +0300\r\n"
                                            "from:  ARCHIVE <pacs@example.org>\r\n"
                                            "subject:  Server test\r\n"
                                            "to:  <ris@example.org>\r\n"
                                            "content-transfer-encoding: 8bit\r\n"
                                            "content-type: multipart/related; boundary=%1\r\n"
                                            "\r\n"
                                            "--%1\r\n"
                                            "content-transfer-encoding: 8bit\r\n"
                                            "content-type: text/plain; charset=utf-8\r\n"
                                            "\r\n"
                                            "Test email from ARCHIVE.\r\n"
                                            "--%1--\r\n")
                                 .arg(boundary);
    EXPECT_EQ(QString::fromUtf8(message.toBytes()), expected);
}

TEST(MessageTest, RecipientsComeCarbonCopyBlindCopyThenDirect)
{
    Message message;
    message.addRecipient(QStringLiteral("to@x.org"));
    message.addBcc(QStringLiteral("bcc@x.org"));
    message.addCc(QStringLiteral("cc@x.org"));
    QStringList order;
    // The addresses are added in another order than they are expected back, so the result shows
    // the grouping and not the order of the calls.
    for (const EmailAddress &address : message.allRecipients())
        order << address.address;
    EXPECT_EQ(order, QStringList({ "cc@x.org", "bcc@x.org", "to@x.org" }));
}

TEST(MessageTest, EmptyMessageStillHasItsHeadersAndAnEmptyMultipart)
{
    const Message message;
    // Without a recipient there is no to field, and the empty subject adds no second space. With
    // no parts the body is just the closing boundary line.
    const QString text = QString::fromUtf8(message.toBytes());
    EXPECT_TRUE(text.startsWith(QStringLiteral("MIME-Version: 1.0\r\ndate: "))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\r\nfrom:  <>\r\nsubject: \r\ncontent-transfer-encoding: 8bit\r\n")))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("\r\n\r\n--%1--\r\n").arg(message.content()->boundary())))
        << text.toStdString();
}

// The message a notification carries must read back the same in a standard
// RFC 5322 parser: one Subject even with a comma, every recipient, the text.
TEST(MessageTest, PythonParserReadsBackSubjectSenderRecipientsAndText)
{
    struct Case
    {
        const char *label;
        Encoding headerEncoding;
        QString subject;
        QString senderName;
    };
    // Each row puts a different strain on the headers: non-ASCII text that falls back to encoded
    // words, a comma in both subject and name, a subject long enough for several words, and a name
    // with angle brackets that must not be read as an address.
    const Case cases[] = {
        { "default encoding", EightBit, QStringLiteral("New study, CT \u00e9t\u00e9 \u0421\u0435\u0440\u0438\u044f"),
          QStringLiteral("ARCHIVE") },
        { "ascii with comma", EightBit, QStringLiteral("New study, CT"), QStringLiteral("Doe, John") },
        { "base64 words", Base64, QStringLiteral("Neue Studie, R\u00f6ntgen ") + QString(60, QChar(0x00fc)),
          QStringLiteral("\u0410\u0440\u0445\u0438\u0432") },
        { "q words", QuotedPrintable, QStringLiteral("Study: a_b?, c=d \u00e9"), QStringLiteral("PACS <main>") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Message message;
        message.setHeaderEncoding(c.headerEncoding);
        message.setSender(QStringLiteral("pacs@example.org"), c.senderName);
        message.addRecipient(QStringLiteral("ris@example.org"));
        message.addRecipient(QStringLiteral("second@example.org"), QStringLiteral("Second, Reader"));
        message.addCc(QStringLiteral("cc@example.org"));
        message.addBcc(QStringLiteral("hidden@example.org"));
        message.setSubject(c.subject);
        // The line starting with a dot must come back with a single dot, so the message itself
        // does not double it. The text also ends without a line break, and the one written before
        // the boundary belongs to the boundary.
        message.addPart(QSharedPointer<MessageTextData>::create(QStringLiteral("Line one\r\n.dot line\r\n\u00e9")));

        const QJsonObject parsed = parseWithPython(message.toBytes());
        EXPECT_EQ(parsed.value("subject").toString(), c.subject);
        EXPECT_EQ(parsed.value("subject_count").toInt(), 1);
        EXPECT_EQ(parsed.value("from_name").toString(), c.senderName);
        EXPECT_EQ(parsed.value("from_address").toString(), QStringLiteral("pacs@example.org"));
        EXPECT_EQ(parsed.value("to").toVariant().toStringList(),
                  QStringList({ "ris@example.org", "second@example.org" }));
        // Both direct recipients have to share one to field, since a second field of that name
        // would be a defect.
        EXPECT_EQ(parsed.value("to_count").toInt(), 1);
        EXPECT_EQ(parsed.value("cc").toVariant().toStringList(), QStringList({ "cc@example.org" }));
        // The blind copy is part of allRecipients, yet its address must leave no field in the
        // message that the others receive.
        EXPECT_FALSE(parsed.value("bcc").toBool());
        EXPECT_FALSE(parsed.value("date").toString().isEmpty());
        EXPECT_EQ(parsed.value("mime_version").toString(), QStringLiteral("1.0"));
        EXPECT_EQ(parsed.value("content_type").toString(), QStringLiteral("multipart/related"));
        EXPECT_EQ(parsed.value("parts").toVariant().toStringList(), QStringList({ "multipart/related", "text/plain" }));
        EXPECT_EQ(parsed.value("text").toString(), QStringLiteral("Line one\n.dot line\n\u00e9"));
        EXPECT_TRUE(parsed.value("defects").toArray().isEmpty())
            << QJsonDocument(parsed.value("defects").toArray()).toJson().constData();
    }
}
