#include "dicom/objects/Iso2022TextDecoder.h"

#include <QStringList>
#include <QTextCodec>

#include <cstring>

namespace {

constexpr char Escape = 0x1B;

enum class Kind {
    Ascii, // G0, ISO 646 (JIS X 0201 romaji is read the same way)
    SingleByte, // G1, the high half of an ISO 8859 part or TIS 620, through the codec
    Katakana, // G1, JIS X 0201 katakana
    Jis0208, // G0, two 7-bit bytes
    Jis0212, // G0, two 7-bit bytes
    EucDoubleByte, // G1, two high bytes read as they stand by the codec (KS X 1001, GB 2312)
};

// One code element of DICOM PS3.5 (section 6.1.2.5) with the escape sequence
// that designates it; the bytes after ESC.
struct CodeElement
{
    int isoIr; // registration number: the terms "ISO_IR n" and "ISO 2022 IR n"
    const char *escape;
    Kind kind;
    const char *codec; // Qt codec for SingleByte, Jis0208/0212 and EucDoubleByte
};

const CodeElement codeElements[] = {
    { 6, "(B", Kind::Ascii, nullptr },
    { 13, "(J", Kind::Ascii, nullptr }, // JIS X 0201 romaji, G0 of ISO 2022 IR 13
    { 13, ")I", Kind::Katakana, nullptr }, // JIS X 0201 katakana, G1 of ISO 2022 IR 13
    { 100, "-A", Kind::SingleByte, "ISO-8859-1" },
    { 101, "-B", Kind::SingleByte, "ISO-8859-2" },
    { 109, "-C", Kind::SingleByte, "ISO-8859-3" },
    { 110, "-D", Kind::SingleByte, "ISO-8859-4" },
    { 144, "-L", Kind::SingleByte, "ISO-8859-5" },
    { 127, "-G", Kind::SingleByte, "ISO-8859-6" },
    { 126, "-F", Kind::SingleByte, "ISO-8859-7" },
    { 138, "-H", Kind::SingleByte, "ISO-8859-8" },
    { 148, "-M", Kind::SingleByte, "ISO-8859-9" },
    { 203, "-b", Kind::SingleByte, "ISO-8859-15" },
    { 166, "-T", Kind::SingleByte, "TIS-620" },
    { 87, "$B", Kind::Jis0208, "EUC-JP" },
    { 159, "$(D", Kind::Jis0212, "EUC-JP" },
    { 149, "$)C", Kind::EucDoubleByte, "EUC-KR" },
    { 58, "$)A", Kind::EucDoubleByte, "GB2312" },
};

bool isG0(Kind kind)
{
    return kind == Kind::Ascii || kind == Kind::Jis0208 || kind == Kind::Jis0212;
}

const CodeElement *asciiElement()
{
    return &codeElements[0];
}

// Character sets without code extensions whose whole value one codec reads.
const char *wholeValueCodec(const QString &term)
{
    if (term == QLatin1String("ISO_IR 192"))
        return "UTF-8";
    if (term == QLatin1String("GB18030"))
        return "GB18030";
    if (term == QLatin1String("GBK"))
        return "GBK";
    return nullptr;
}

// The registration number of "ISO_IR n" or "ISO 2022 IR n"; 6 for an empty
// term (the default repertoire); -1 when the term is neither.
int registrationNumber(const QString &term)
{
    if (term.isEmpty())
        return 6;
    QString number;
    if (term.startsWith(QLatin1String("ISO_IR ")))
        number = term.mid(7);
    else if (term.startsWith(QLatin1String("ISO 2022 IR ")))
        number = term.mid(12);
    else
        return -1;
    bool ok = false;
    const int value = number.trimmed().toInt(&ok);
    return ok ? value : -1;
}

// The elements a term designates (G0 and/or G1); false for an unknown term.
bool elementsOfTerm(const QString &term, const CodeElement **g0, const CodeElement **g1)
{
    const int isoIr = registrationNumber(term);
    bool known = false;
    for (const CodeElement &element : codeElements) {
        if (element.isoIr != isoIr)
            continue;
        known = true;
        if (isG0(element.kind))
            *g0 = &element;
        else
            *g1 = &element;
    }
    return known;
}

// Appends the bytes decoded by the codec; false when they hold a sequence the
// codec cannot map. Qt's own UTF-8 codec counts such sequences; the ICU codecs
// behind the others put a substitute character instead, which none of these
// encodings can map to otherwise.
bool decodeStrictly(QTextCodec *codec, const char *bytes, int length, QString *text)
{
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    const QString decoded = codec->toUnicode(bytes, length, &state);
    if (state.invalidChars != 0 || state.remainingChars != 0)
        return false;
    if (codec->mibEnum() != 106 /* UTF-8 */
        && (decoded.contains(QChar::ReplacementCharacter) || decoded.contains(QChar(0x1A))))
        return false;
    text->append(decoded);
    return true;
}

// Collects consecutive bytes that one codec reads and appends them as text.
class RunDecoder
{
public:
    explicit RunDecoder(QString *text) : text(text) { }

    // codec null: the bytes are ASCII or Latin-1.
    bool append(QTextCodec *codec, const char *bytes, int length)
    {
        if (codec != runCodec && !flush())
            return false;
        runCodec = codec;
        run.append(bytes, length);
        return true;
    }

    bool appendText(const QString &piece)
    {
        if (!flush())
            return false;
        text->append(piece);
        return true;
    }

    bool flush()
    {
        if (run.isEmpty())
            return true;
        bool valid = true;
        if (!runCodec)
            text->append(QString::fromLatin1(run));
        else
            valid = decodeStrictly(runCodec, run.constData(), run.size(), text);
        run.clear();
        return valid;
    }

private:
    QString *text;
    QTextCodec *runCodec = nullptr;
    QByteArray run;
};

bool decodeWholeValue(const char *codecName, const char *bytes, int length, QString *out)
{
    QTextCodec *codec = QTextCodec::codecForName(codecName);
    if (!codec)
        return false;
    QString text;
    if (!decodeStrictly(codec, bytes, length, &text))
        return false;
    *out = text;
    return true;
}

const CodeElement *elementForEscape(const char *bytes, int position, int length)
{
    for (const CodeElement &element : codeElements) {
        if (Iso2022TextDecoder::isEscapeSequenceAt(bytes, position, length, element.escape))
            return &element;
    }
    return nullptr;
}

// The codec of an element; null when this Qt build lacks it.
QTextCodec *codecOf(const CodeElement *element)
{
    return QTextCodec::codecForName(element->codec);
}

bool isSevenBitGraphic(char byte)
{
    const unsigned char value = static_cast<unsigned char>(byte);
    return value >= 0x21 && value <= 0x7E;
}

} // namespace

bool Iso2022TextDecoder::isEscapeSequenceAt(const char *bytes, int position, int length, const char *sequence)
{
    const int size = int(std::strlen(sequence));
    return position + 1 + size <= length && bytes[position] == Escape
        && std::memcmp(bytes + position + 1, sequence, size) == 0;
}

bool Iso2022TextDecoder::supports(const QString &characterSet)
{
    const QStringList terms = characterSet.split(QLatin1Char('\\'));
    if (wholeValueCodec(terms.first().trimmed()))
        return true;
    for (const QString &term : terms) {
        const CodeElement *g0 = nullptr;
        const CodeElement *g1 = nullptr;
        if (!elementsOfTerm(term.trimmed(), &g0, &g1))
            return false;
    }
    return true;
}

bool Iso2022TextDecoder::decode(const char *bytes, int length, const QString &characterSet, QString *out)
{
    if (!bytes || length <= 0) {
        out->clear();
        return true;
    }
    const QStringList terms = characterSet.split(QLatin1Char('\\'));
    const QString firstTerm = terms.first().trimmed();
    if (const char *codec = wholeValueCodec(firstTerm))
        return decodeWholeValue(codec, bytes, length, out);

    // Every term must be known; the first one designates the sets active at
    // the start of the value (an empty first value: ASCII and no G1 set).
    const CodeElement *initialG0 = asciiElement();
    const CodeElement *initialG1 = nullptr;
    for (int i = 0; i < terms.size(); ++i) {
        const CodeElement *g0 = nullptr;
        const CodeElement *g1 = nullptr;
        if (!elementsOfTerm(terms.at(i).trimmed(), &g0, &g1))
            return false;
        if (i == 0) {
            // A multi-byte G0 set is never the default repertoire.
            if (g0 && g0->kind == Kind::Ascii)
                initialG0 = g0;
            initialG1 = g1;
        }
    }

    const CodeElement *g0 = initialG0;
    const CodeElement *g1 = initialG1;
    QString text;
    RunDecoder runs(&text);
    int position = 0;
    while (position < length) {
        const char byte = bytes[position];
        const unsigned char value = static_cast<unsigned char>(byte);
        if (byte == Escape) {
            if (const CodeElement *element = elementForEscape(bytes, position, length)) {
                (isG0(element->kind) ? g0 : g1) = element;
                position += 1 + int(std::strlen(element->escape));
                continue;
            }
            return false;
        }
        if (value < 0x80) {
            const bool doubleByte = g0->kind == Kind::Jis0208 || g0->kind == Kind::Jis0212;
            if (doubleByte && isSevenBitGraphic(byte)) {
                if (position + 1 >= length || !isSevenBitGraphic(bytes[position + 1]))
                    return false;
                // JIS X 0208 is EUC-JP's code set 1, JIS X 0212 its code set 3.
                char euc[3];
                int size = 0;
                if (g0->kind == Kind::Jis0212)
                    euc[size++] = char(0x8F);
                euc[size++] = char(value | 0x80);
                euc[size++] = char(static_cast<unsigned char>(bytes[position + 1]) | 0x80);
                QTextCodec *codec = codecOf(g0);
                if (!codec || !runs.append(codec, euc, size))
                    return false;
                position += 2;
            } else {
                // Controls and spaces stay single bytes in every G0 set.
                if (!runs.append(nullptr, &byte, 1))
                    return false;
                ++position;
            }
            continue;
        }
        if (!g1)
            return false;
        switch (g1->kind) {
        case Kind::SingleByte: {
            QTextCodec *codec = codecOf(g1);
            if (!codec || !runs.append(codec, &byte, 1))
                return false;
            ++position;
            break;
        }
        case Kind::Katakana:
            if (value < 0xA1 || value > 0xDF || !runs.appendText(QChar(0xFF61 + (value - 0xA1))))
                return false;
            ++position;
            break;
        case Kind::EucDoubleByte: {
            QTextCodec *codec = codecOf(g1);
            if (!codec || position + 1 >= length || static_cast<unsigned char>(bytes[position + 1]) < 0xA1)
                return false;
            if (!runs.append(codec, bytes + position, 2))
                return false;
            position += 2;
            break;
        }
        default:
            return false;
        }
    }
    if (!runs.flush())
        return false;
    *out = text;
    return true;
}
