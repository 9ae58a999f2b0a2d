#pragma once

#include "dicom/objects/FixedPoint.h"
#include "dicom/objects/ImageRendering.h"
#include "dicomweb/RenderedParameters.h"
#include "http/Request.h"

#include <QString>
#include <QStringList>

#include <optional>

// The query of one WADO-URI request, read once. Items count for the first key
// their name begins with; a later item overrides an earlier one as the rules
// of its key allow.
class WadoUriParameters
{
public:
    explicit WadoUriParameters(const Http::Request &request);

    const Http::Request &request;
    QString defaultMediaType;
    QStringList offeredMediaTypes;
    QString requestType; // set only by exactly "WADO"
    QString studyUID;
    QString seriesUID;
    QString objectUID;
    QString accept; // "accept", or the standard's "contentType"
    QString charset;
    QString transferSyntax; // read, but files go out as stored
    RenderedParameters::Annotation annotation = RenderedParameters::NoAnnotation;
    quint32 quality = 100;
    qint32 columns = 0; // picture width: "columns" or the second viewport number
    qint32 rows = 0;    // picture height: "rows" or the first viewport number
    qint32 sourceX = 0;
    qint32 sourceY = 0;
    qint32 sourceHeight = 0;
    qint32 sourceWidth = 0;
    std::optional<ImageRegion> region; // in percent of the picture
    FixedPoint windowCenter; // 0: none asked
    FixedPoint windowWidth;
    quint32 frameNumber = 0; // from 1; 0 the first frame as a whole picture

private:
    void readViewport(const QString &value);
    void readRegion(const QString &value);
};
