#pragma once

#include "http/Request.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcjson.h>

#include <functional>

class DcmDataset;

// The bodies of DICOMweb answers made from one data set.

// Native DICOM Model XML, binary values inline as base64.
void datasetToXml(DcmDataset &dataset, QByteArray &bytes);
// One DICOM JSON object ("{\n", the members, "\n}"), UTF-8 as the data set holds it.
void datasetToJson(DcmDataset &dataset, QByteArray &bytes);
// The data set alone (no preamble, no meta header) in its own transfer syntax.
void writeDatasetToBuffer(DcmDataset &dataset, QByteArray &bytes);
// The value of the query item named by the tag's keyword, then by its eight
// upper-case hexadecimal digits (which wins); value unchanged when neither.
void queryItemForTag(const Http::QueryItems &query, const DcmTagKey &tag, QString &value);

// The pretty JSON format that writes Pixel Data and Encapsulated Document as
// BulkDataURI links of the data set's own UIDs; everything else inline.
class BulkDataJsonUri : public DcmJsonFormatPretty
{
public:
    // Makes the link of one element from the study, series and SOP instance UIDs.
    using LinkBuilder = std::function<QString(const QString &, const QString &, const QString &, const DcmTagKey &)>;

    BulkDataJsonUri(DcmDataset &dataset, LinkBuilder linkBuilder);
    ~BulkDataJsonUri() override;

    // Pixel Data and Encapsulated Document at the top level become links;
    // Pixel Data inside sequence items (icons) is written inline.
    OFBool asBulkDataURI(const DcmTagKey &tag, OFString &uri) override;

    QString studyInstanceUid;
    QString seriesInstanceUid;
    QString sopInstanceUid;

private:
    LinkBuilder linkBuilder;
    int nestedPixelData = 0; // Pixel Data elements inside sequence items
    int pixelDataSeen = 0;
};

namespace MetadataWriter {
// A JSON array of one object per data set; a data set the toolkit cannot
// write is left out with an ERROR line, the others still written.
void getMetadataInJSon(const QList<DcmDataset *> &datasets, QByteArray &bytes);
} // namespace MetadataWriter
