/*
 * Parses Accept-style values into weighted ranges and picks from them a type the caller can offer.
 * Each value is split at commas into ranges and each range at semicolons into items, then the
 * ranges are sorted by weight. Negotiation walks the sorted ranges, trying for each one the exact
 * name, then an older name, then a wildcard. The chosen range keeps its parameters, so a caller
 * can still read items such as transfer-syntax from the result. The multipart helpers at the end
 * make the boundary and the content type of an answer.
 */
#include "dicomweb/MediaType.h"

#include <QRandomGenerator>

#include <algorithm>

namespace {

QString withoutQuotes(QString text)
{
    return text.remove(QLatin1Char('"'));
}

// Text without a slash becomes a type with an empty subtype: "jpeg" reads back from text() as
// "jpeg/", which equals no full type name.
void setTypeAndSubtype(MediaType &range, const QString &text)
{
    const int slash = text.indexOf(QLatin1Char('/'));
    range.type = slash < 0 ? text : text.left(slash);
    range.subtype = slash < 0 ? QString() : text.mid(slash + 1);
}

// Reads one range; false when it is dropped.
bool parseRange(const QString &rangeText, MediaType &range)
{
    const QStringList items = rangeText.split(QLatin1Char(';'));
    const QString &leading = items.first();
    bool keep = true;
    bool charsetSeen = false;
    bool transferSyntaxSeen = false;
    for (const QString &item : items) {
        QString working = item;
        working.remove(QLatin1Char(' '));
        // For 'multipart/related; type="image/jpeg"; transfer-syntax=*; q=0.5' the leading item
        // only sets multipart, and the type item then gives image/jpeg. The parameters end up
        // holding transfer-syntax "*", and q is 0.5. A type item also replaces a leading type that
        // is not multipart/related.
        if (item == leading || working.startsWith(QLatin1String("type"))) {
            if (working == QLatin1String("multipart/related")) {
                range.multipart = true;
                continue;
            }
            if (working.startsWith(QLatin1String("type")))
                working = withoutQuotes(working.mid(working.lastIndexOf(QLatin1Char('=')) + 1));
            setTypeAndSubtype(range, working);
        } else if (working.startsWith(QLatin1Char('q'))) {
            range.q = working.mid(working.lastIndexOf(QLatin1Char('=')) + 1).toFloat(); // not a number: 0
        } else {
            // The flag is touched only for charset and transfer-syntax items; other parameters may
            // repeat, and the last value wins in the map.
            bool &seen = working.startsWith(QLatin1String("charset")) ? charsetSeen : transferSyntaxSeen;
            if (working.startsWith(QLatin1String("charset")) || working.startsWith(QLatin1String("transfer-syntax"))) {
                // The loop goes on after a repeat, but the false result makes parseMediaTypes
                // discard the range.
                if (seen)
                    keep = false;
                seen = true;
            }
            const int equals = working.indexOf(QLatin1Char('='));
            const QString name = equals < 0 ? working : working.left(equals);
            range.parameters.insert(name, equals < 0 ? QString() : withoutQuotes(working.mid(equals + 1)));
        }
    }
    return keep;
}

QList<MediaType> sortedRanges(const QString &value)
{
    QList<MediaType> ranges = parseMediaTypes(value);
    sortByWeight(ranges);
    return ranges;
}

// The offered type a wildcard range names: "*/*" (or multipart/related
// without a type) the default, "image/*" the first offered image type (the
// default when it is one); empty when the range is no wildcard or names
// nothing offered.
QString offeredFor(const MediaType &range, const QString &defaultMediaType, const QStringList &offeredMediaTypes)
{
    // A multipart/related range without a type item leaves both fields empty, because parseRange
    // skips the leading item.
    if ((range.type.isEmpty() && range.subtype.isEmpty()) || range.text() == QLatin1String("*/*"))
        return defaultMediaType;
    if (range.subtype != QLatin1String("*"))
        return QString();
    const QString prefix = range.type + QLatin1Char('/');
    if (defaultMediaType.startsWith(prefix))
        return defaultMediaType;
    for (const QString &offered : offeredMediaTypes) {
        if (offered.startsWith(prefix))
            return offered;
    }
    return QString();
}

// The registered type that an older name stands for; empty for any other.
// Older clients and scripts ask for DICOM JSON as application/json.
QString registeredName(const QString &text)
{
    if (text == QLatin1String("application/json"))
        return QStringLiteral("application/dicom+json");
    if (text == QLatin1String("image/x-dicom-rle"))
        return QStringLiteral("image/dicom-rle");
    return QString();
}

// The result has weight 1 and no parameters, so nothing of a client's refused ranges is carried
// over.
MediaType defaultType(const QString &text)
{
    MediaType type;
    setTypeAndSubtype(type, text);
    return type;
}

} // namespace

QList<MediaType> parseMediaTypes(const QString &value)
{
    QList<MediaType> ranges;
    // Splitting an empty string would give one empty item, and so a range without a type; an empty
    // list is what tells negotiateMediaType that nothing was asked for.
    if (value.isEmpty())
        return ranges;
    for (const QString &rangeText : value.split(QLatin1Char(','))) {
        MediaType range;
        if (parseRange(rangeText, range))
            ranges.append(range);
    }
    return ranges;
}

void sortByWeight(QList<MediaType> &ranges)
{
    // The sort must be stable to keep the written order among equals: weights 0.5, 1, 1 put the
    // second range first, then the third, then the first.
    std::stable_sort(ranges.begin(), ranges.end(), [](const MediaType &a, const MediaType &b) { return a.q > b.q; });
}

MediaType negotiateMediaType(const QString &defaultMediaType, const QStringList &offeredMediaTypes,
                             const QString &queryAccept, const QString &headerAccept, bool *acceptable)
{
    // Each list is sorted before they are joined, so a query range of weight 0.1 still comes
    // before a header range of weight 1. Sorting the joined list would lose that precedence.
    const QList<MediaType> ranges = sortedRanges(queryAccept) + sortedRanges(headerAccept);
    if (acceptable)
        *acceptable = true;
    for (const MediaType &range : ranges) {
        if (range.q <= 0.0f)
            continue; // "not acceptable"
        if (offeredMediaTypes.contains(range.text()))
            return range;
        // An unknown name gives an empty string, which is not among the offered types, so the
        // wildcard test follows. An older name whose registered type is not offered goes the same
        // way.
        QString chosen = registeredName(range.text());
        if (!offeredMediaTypes.contains(chosen))
            chosen = offeredFor(range, defaultMediaType, offeredMediaTypes);
        if (!chosen.isEmpty()) {
            // Copying the range keeps its parameters, weight and multipart flag; only the name is
            // replaced by the offered one.
            MediaType type = range;
            setTypeAndSubtype(type, chosen);
            return type;
        }
    }
    // Ranges that name only what is not offered (or refuse it with q=0): not
    // acceptable. No range at all means any type.
    if (acceptable && !ranges.isEmpty())
        *acceptable = false;
    return defaultType(defaultMediaType);
}

// Unlike negotiateMediaType, this takes exact names only: neither older names nor wildcards are
// resolved.
MediaType selectPartMediaType(const QString &contentType, const QStringList &offeredMediaTypes)
{
    for (const MediaType &range : sortedRanges(contentType)) {
        if (offeredMediaTypes.contains(range.text()))
            return range;
    }
    return defaultType(QStringLiteral("application/octet-stream"));
}

QString makeMultipartBoundary()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString boundary;
    boundary.reserve(12);
    // The alphabet has 62 characters (26 + 26 + 10), and bounded(62) yields 0 to 61, so the
    // terminating null is never picked. Change the number along with the alphabet.
    for (int i = 0; i < 12; ++i)
        boundary.append(QLatin1Char(alphabet[QRandomGenerator::global()->bounded(62)]));
    return boundary;
}

QString multipartRelatedContentType(const QString &type, const QString &boundary)
{
    QStringList items { QStringLiteral("multipart/related"), QStringLiteral("type=") + type };
    if (!boundary.isEmpty())
        items.append(QStringLiteral("boundary=") + boundary);
    return items.join(QStringLiteral("; "));
}
