/*
 * Reads bytes as strict UTF-8 with a Latin-1 fallback for the whole text, and writes UTF-8.
 */
#include "dicom/objects/LocalCodePage.h"

#include <QTextCodec>

namespace LocalCodePage {

QString decode(const char *bytes, int length)
{
    if (!bytes || length <= 0)
        return {};
    static QTextCodec *const utf8 = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    const QString text = utf8->toUnicode(bytes, length, &state);
    // A sequence cut off at the end, such as a last byte 0xE9, counts as remaining, not invalid.
    if (state.invalidChars == 0 && state.remainingChars == 0)
        return text;
    return QString::fromLatin1(bytes, length);
}

QString decode(const QByteArray &bytes)
{
    return decode(bytes.constData(), bytes.size());
}

QByteArray encode(const QString &text)
{
    return text.toUtf8();
}

} // namespace LocalCodePage
