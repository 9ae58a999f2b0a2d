#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// One media range of an Accept or Content-Type value.
struct MediaType
{
    MediaType() = default;
    MediaType(const QString &type, const QString &subtype, float q) : type(type), subtype(subtype), q(q) {}

    QString text() const { return type + QLatin1Char('/') + subtype; }

    QString type;
    QString subtype;
    QMap<QString, QString> parameters; // names as written, values without double quotes
    float q = 1.0f;
    bool multipart = false; // written as multipart/related; type= gave the media type
};

// The ranges of an Accept-style value in written order; a range with a
// repeated charset or transfer-syntax item is dropped.
QList<MediaType> parseMediaTypes(const QString &value);
// Highest weight first; equal weights keep their order.
void sortByWeight(QList<MediaType> &ranges);

// The first range of the query value, then of the header value (each by
// weight; q=0 refuses) whose type/subtype is offered (exact text), an older
// name of an offered type (application/json for application/dicom+json,
// image/x-dicom-rle for image/dicom-rle: the result carries the offered
// name), or a wildcard range ("*/*", "image/*", multipart/related without a
// type) given the offered type it covers. With no range at all: the default type (any
// type is acceptable). When ranges are given and none is offered: the default
// type, and acceptable (when given) is set false: the answer is 406.
MediaType negotiateMediaType(const QString &defaultMediaType, const QStringList &offeredMediaTypes,
                             const QString &queryAccept, const QString &headerAccept, bool *acceptable = nullptr);
// The media type of one received part; application/octet-stream when none of
// its ranges is offered.
MediaType selectPartMediaType(const QString &contentType, const QStringList &offeredMediaTypes);

// 12 characters of [A-Za-z0-9] from the process-wide secure generator: a
// stored object cannot predict the boundary of the answer that carries it.
QString makeMultipartBoundary();
// "multipart/related; type=<type>[; boundary=<boundary>]".
QString multipartRelatedContentType(const QString &type, const QString &boundary);
