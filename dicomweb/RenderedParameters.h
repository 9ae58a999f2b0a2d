#pragma once

#include "dicomweb/MediaType.h"
#include "http/Request.h"

#include <QList>
#include <QString>
#include <QStringList>

// The options of one WADO-RS retrieve request, read once from its query:
// negotiation inputs and the rendering options.
class RenderedParameters
{
public:
    enum Annotation : quint8 { NoAnnotation = 0, Patient = 1, Technique = 2 };
    enum WindowFunction : quint8 { NoFunction = 0, Linear = 1, LinearExact = 2, Sigmoid = 3 };
    enum IccProfile : quint8 { NoProfile = 0, Yes = 1, No = 2, Srgb = 3, AdobeRgb = 4, RommRgb = 5 };

    explicit RenderedParameters(const Http::Request &request);

    // The negotiated type (see negotiateMediaType); acceptable is false when
    // the query's or the header's ranges name nothing offered.
    MediaType mediaType(bool *acceptable) const;

    const Http::Request &request;
    QString defaultMediaType;
    QStringList offeredMediaTypes;
    QString accept;
    QString charset;
    Annotation annotation = NoAnnotation;
    quint32 quality = 100;
    qint32 sourceHeight = 0;
    qint32 sourceWidth = 0;
    qint32 sourceX = 0;
    qint32 sourceY = 0;
    qint32 columns = 0; // viewport width
    qint32 rows = 0;    // viewport height
    float windowCenter = -1;
    float windowWidth = -1;
    WindowFunction windowFunction = NoFunction;
    IccProfile iccProfile = NoProfile;

private:
    void readViewport(const QString &value);
    void readWindow(const QString &value);
};

// True when no viewport was given (all six numbers zero).
bool isViewportEmpty(const RenderedParameters &parameters);

// "annotation": exactly "patient" or "technique" sets it, anything else
// leaves it as it is.
void readAnnotation(const QString &value, RenderedParameters::Annotation &annotation);
// "quality": an unsigned decimal integer (no upper bound), else 100.
quint32 qualityOf(const QString &value);

// The frame numbers of a comma-separated list in the order written (any
// order); false (and no numbers) when a piece is not a decimal number from 1
// or a number repeats.
bool readFrameList(const QString &text, QList<qint32> &numbers);

// The Accept value of a request: every item of every Accept header, in the
// order they arrived (the request keeps them newest first).
QString acceptHeaderValue(const Http::Request &request);
