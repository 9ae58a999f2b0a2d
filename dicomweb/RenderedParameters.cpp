#include "dicomweb/RenderedParameters.h"

#include <QRegularExpression>
#include <QSet>

namespace {

QStringList piecesWithoutBlanks(QString value)
{
    value.remove(QLatin1Char(' '));
    return value.split(QLatin1Char(','));
}

} // namespace

RenderedParameters::RenderedParameters(const Http::Request &request) : request(request)
{
    for (const auto &item : Http::queryItems(request)) {
        const QString &name = item.first;
        const QString &value = item.second;
        if (name.startsWith(QLatin1String("accept"))) {
            accept = value;
        } else if (name.startsWith(QLatin1String("charset"))) {
            charset = value;
        } else if (name.startsWith(QLatin1String("annotation"))) {
            readAnnotation(value, annotation);
        } else if (name.startsWith(QLatin1String("quality"))) {
            quality = qualityOf(value);
        } else if (name.startsWith(QLatin1String("viewport"))) {
            readViewport(value);
        } else if (name.startsWith(QLatin1String("window"))) {
            readWindow(value);
        } else if (name.startsWith(QLatin1String("iccprofile"))) {
            static const QStringList profiles { "yes", "no", "srgb", "adobergb", "rommrgb" };
            const int index = profiles.indexOf(value);
            if (index >= 0)
                iccProfile = IccProfile(index + 1);
        }
    }
}

// Width first, as DICOMweb writes it: viewport=vw,vh[,sx,sy,sw,sh].
void RenderedParameters::readViewport(const QString &value)
{
    const QStringList pieces = piecesWithoutBlanks(value);
    if (pieces.size() != 2 && pieces.size() != 6)
        return;
    qint32 numbers[6] = { 0, 0, 0, 0, 0, 0 };
    for (int i = 0; i < pieces.size(); ++i) {
        if (pieces[i].isEmpty())
            continue;
        bool ok = false;
        numbers[i] = pieces[i].toInt(&ok);
        if (!ok)
            return;
    }
    columns = numbers[0];
    rows = numbers[1];
    sourceX = numbers[2];
    sourceY = numbers[3];
    sourceWidth = numbers[4];
    sourceHeight = numbers[5];
}

void RenderedParameters::readWindow(const QString &value)
{
    static const QStringList functions { "linear", "linear-exact", "sigmoid" };
    const QStringList pieces = piecesWithoutBlanks(value);
    if (pieces.size() != 3)
        return;
    bool centerOk = false;
    bool widthOk = false;
    const int center = pieces[0].toInt(&centerOk);
    const int width = pieces[1].toInt(&widthOk);
    const int function = functions.indexOf(pieces[2]);
    if (!centerOk || !widthOk || function < 0)
        return;
    windowCenter = float(center);
    windowWidth = float(width);
    windowFunction = WindowFunction(function + 1);
}

MediaType RenderedParameters::mediaType(bool *acceptable) const
{
    return negotiateMediaType(defaultMediaType, offeredMediaTypes, accept, acceptHeaderValue(request), acceptable);
}

bool isViewportEmpty(const RenderedParameters &parameters)
{
    return parameters.rows == 0 && parameters.columns == 0 && parameters.sourceX == 0 && parameters.sourceY == 0
        && parameters.sourceWidth == 0 && parameters.sourceHeight == 0;
}

void readAnnotation(const QString &value, RenderedParameters::Annotation &annotation)
{
    if (value == QLatin1String("patient"))
        annotation = RenderedParameters::Patient;
    else if (value == QLatin1String("technique"))
        annotation = RenderedParameters::Technique;
}

quint32 qualityOf(const QString &value)
{
    bool ok = false;
    const uint number = value.toUInt(&ok);
    return ok && !value.startsWith(QLatin1Char('+')) ? number : 100;
}

bool readFrameList(const QString &text, QList<qint32> &numbers)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    numbers.clear();
    QSet<qint32> seen;
    for (const QString &piece : text.split(QLatin1Char(','))) {
        const qint32 number = digits.match(piece).hasMatch() ? piece.toInt() : 0;
        if (number < 1 || seen.contains(number)) {
            numbers.clear();
            return false;
        }
        seen.insert(number);
        numbers.append(number);
    }
    return true;
}

QString acceptHeaderValue(const Http::Request &request)
{
    return Http::headerValue(request, QStringLiteral("accept"));
}
