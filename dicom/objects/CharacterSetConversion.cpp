#include "dicom/objects/CharacterSetConversion.h"

#include "dicom/objects/DicomCharsetConverter.h"
#include "dicom/objects/Iso2022TextDecoder.h"
#include "dicom/objects/LocalCodePage.h"

#include <cstring>

namespace {

const QString Utf8CharacterSet = QStringLiteral("ISO_IR 192");
constexpr char Escape = 0x1B;

// ISO 2022 escape sequences that may switch the active set inside a value:
// the bytes after ESC, the bytes per character while the set is active (0:
// two when the first byte has its high bit set, else one) and whether
// delimiters are recognised while it is active (not inside the 7-bit double
// byte sets, where "^" and "=" occur as halves of characters).
struct EscapeSequence
{
    const char *bytes;
    int bytesPerCharacter;
    bool delimitersRecognised;
};

const EscapeSequence escapeSequences[] = {
    { "(B", 1, true }, // ASCII, active at the start of a value
    { "-A", 1, true }, // ISO 8859-1
    { "-B", 1, true }, // ISO 8859-2
    { "-C", 1, true }, // ISO 8859-3
    { "-D", 1, true }, // ISO 8859-4
    { "-F", 1, true }, // ISO 8859-7
    { "-G", 1, true }, // ISO 8859-6
    { "-H", 1, true }, // ISO 8859-8
    { "-M", 1, true }, // ISO 8859-9
    { "-L", 1, true }, // ISO 8859-5
    { "-T", 1, true }, // TIS 620
    { "(J", 1, true }, // JIS X 0201 romaji
    { ")I", 1, true }, // JIS X 0201 katakana
    { "$B", 2, false }, // JIS X 0208
    { "$(D", 2, false }, // JIS X 0212
    { "$)A", 2, true }, // GB 2312
    { "$)C", 0, true }, // KS X 1001
    { "-b", 1, true }, // ISO 8859-15
};

const EscapeSequence *escapeSequenceAt(const char *raw, int position, int length)
{
    for (const EscapeSequence &sequence : escapeSequences) {
        if (Iso2022TextDecoder::isEscapeSequenceAt(raw, position, length, sequence.bytes))
            return &sequence;
    }
    return nullptr;
}

// Converts with the whole character set: through the toolkit when it accepted
// the set, else through Qt's codecs.
class WholeSetConversion
{
public:
    WholeSetConversion(const DicomCharsetConverter &converter, const QString &characterSet)
        : converter(converter), characterSet(characterSet)
    {
    }

    bool convert(const char *bytes, int length, const QByteArray &delimiters, QString *text) const
    {
        if (!converter.isSelected())
            return Iso2022TextDecoder::decode(bytes, length, characterSet, text);
        QByteArray converted;
        if (!converter.convert(bytes, size_t(length), &converted, delimiters))
            return false;
        *text = QString::fromUtf8(converted);
        return true;
    }

private:
    const DicomCharsetConverter &converter;
    const QString characterSet;
};

QString decodeSegment(const WholeSetConversion &wholeSet, const QStringList &characterSetValues, int groupIndex,
                      const char *bytes, int length)
{
    QString text;
    if (wholeSet.convert(bytes, length, {}, &text))
        return text;

    // The code extensions one at a time; the one named by the person-name
    // group index first, swapped with the first extension.
    const int count = characterSetValues.size();
    QList<int> order;
    for (int i = 1; i < count; ++i)
        order.append(i);
    if (groupIndex >= 1 && groupIndex < count)
        order.swapItemsAt(0, groupIndex - 1);
    for (int index : qAsConst(order)) {
        const QString piece = decodeWithSingleCharacterSet(bytes, length, characterSetValues.at(index));
        if (!piece.isEmpty())
            return piece;
    }
    return LocalCodePage::decode(bytes, length);
}

// Cuts the value at escape sequences and delimiters and converts each piece
// on its own, so that one piece that cannot be converted does not lose the
// whole value.
QString decodePieceByPiece(const WholeSetConversion &wholeSet, const QStringList &characterSetValues, const char *raw,
                           int length, const QByteArray &delimiters)
{
    const EscapeSequence *active = &escapeSequences[0];
    int groupIndex = 0;
    int position = 0;
    QString result;
    while (position < length) {
        const int start = position;
        char delimiter = 0;
        while (position < length) {
            const char byte = raw[position];
            if (byte == Escape) {
                if (const EscapeSequence *sequence = escapeSequenceAt(raw, position, length)) {
                    active = sequence;
                    position += 1 + int(std::strlen(sequence->bytes));
                    continue;
                }
                position = length; // an unknown escape: the rest of the value is one piece
                break;
            }
            if (active->delimitersRecognised && delimiters.contains(byte)) {
                delimiter = byte;
                break;
            }
            int step = active->bytesPerCharacter;
            if (step == 0)
                step = (static_cast<unsigned char>(byte) & 0x80) ? 2 : 1;
            position = qMin(position + step, length);
        }
        if (position > start)
            result += decodeSegment(wholeSet, characterSetValues, groupIndex, raw + start, position - start);
        if (delimiter) {
            result += QLatin1Char(delimiter);
            if (delimiter == '=')
                ++groupIndex;
            ++position;
        }
    }
    return result;
}

} // namespace

QString decodeDicomString(const char *raw, int length, const QString &characterSet, const QString &delimiters)
{
    if (!raw || length <= 0)
        return {};
    if (characterSet.isEmpty())
        return LocalCodePage::decode(raw, length);

    // Character sets this platform's toolkit refuses (JIS X 0208 and 0212
    // among them) are still read, through Qt's codecs; only a set neither
    // knows falls back to the local code page.
    DicomCharsetConverter converter;
    if (!converter.select(characterSet, Utf8CharacterSet) && !Iso2022TextDecoder::supports(characterSet))
        return LocalCodePage::decode(raw, length);
    const WholeSetConversion wholeSet(converter, characterSet);

    const QByteArray delimiterBytes = delimiters.toLatin1();
    QString text;
    if (wholeSet.convert(raw, length, delimiterBytes, &text))
        return text;

    const QStringList characterSetValues = characterSet.split(QLatin1Char('\\'));
    if (delimiterBytes.isEmpty() || characterSetValues.size() == 1)
        return LocalCodePage::decode(raw, length);
    return decodePieceByPiece(wholeSet, characterSetValues, raw, length, delimiterBytes);
}

QString decodeDicomString(const char *raw, const QString &characterSet, const QString &delimiters)
{
    return decodeDicomString(raw, raw ? int(std::strlen(raw)) : 0, characterSet, delimiters);
}

QString decodeDicomString(const QByteArray &raw, const QString &characterSet, const QString &delimiters)
{
    return decodeDicomString(raw.constData(), raw.size(), characterSet, delimiters);
}

QString decodeDicomStringSegment(const DicomCharsetConverter &converter, const QStringList &characterSetValues,
                                 int groupIndex, const char *bytes, int length)
{
    return decodeSegment(WholeSetConversion(converter, characterSetValues.join(QLatin1Char('\\'))), characterSetValues,
                         groupIndex, bytes, length);
}

QString decodeWithSingleCharacterSet(const char *bytes, int length, const QString &characterSet)
{
    // The term as both the default and the extension set.
    const QString doubled = characterSet + QLatin1Char('\\') + characterSet;
    DicomCharsetConverter converter;
    converter.select(doubled, Utf8CharacterSet);
    QString text;
    if (!WholeSetConversion(converter, doubled).convert(bytes, length, {}, &text))
        return {};
    return text;
}

QByteArray encodeDicomString(const QString &text, const QString &characterSet)
{
    if (characterSet.isEmpty())
        return LocalCodePage::encode(text);
    DicomCharsetConverter converter;
    if (!converter.select(Utf8CharacterSet, characterSet))
        return text.toLatin1();
    const QByteArray utf8 = text.toUtf8();
    QByteArray converted;
    if (!converter.convert(utf8.constData(), size_t(utf8.size()), &converted))
        return text.toLatin1();
    return converted;
}
