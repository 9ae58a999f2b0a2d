#pragma once

#include "http/Request.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

// The control parameters of one QIDO-RS search: fuzzy matching, included
// attributes and paging, read from the request's query items (split at "&"
// before decoding, so an encoded "&" stays inside its value).
class QidoParameters
{
public:
    explicit QidoParameters(const Http::Request &request);

    // The attributes to add to every result; "all" stands for the default list.
    QList<DcmTag> includeFieldTags() const;
    // The base of every RetrieveURL: requestBaseUrl below.
    QString baseUrl() const;

    const Http::Request &request;
    QString defaultMediaType;
    QStringList offeredMediaTypes;
    bool fuzzy = false;
    QStringList includeFields; // every includefield value, lists already split
    quint32 limit = 0xFFFFFFFFu;
    quint32 offset = 0;
    // False when limit or offset is not a decimal number from 0: the search
    // answers 400 instead of reading it as nothing matched.
    bool pagingReadable = true;
};

// True for the names of the control parameters above (and accept, charset):
// no matching key.
bool isQidoControlKey(const QString &name);

// The base of the links an answer gives the client: "http://" and the Host
// header; without a usable one, the loopback address and the configured
// DICOMweb port. Behind a trusted proxy, the scheme and host it forwards
// replace them, and the path prefix it serves this server under follows
// (Http::requestedHost, requestedScheme, forwardedPrefix):
// "https://pacs.example/dicom-web".
QString requestBaseUrl(const Http::Request &request);

// One includefield value as a tag: eight hexadecimal digits (of the last
// dotted part), a dictionary keyword or the toolkit's "gggg,eeee"; the
// invalid tag (FFFF,FFFF) otherwise.
DcmTag parseIncludeFieldTag(const QString &value);
// The 31 attributes that includefield=all stands for.
QList<DcmTag> defaultQidoIncludeTags();
