#pragma once

#include "database/DicomObject.h"

#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QString>

class QImage;
class QPainter;

// Overlays painted onto rendered pictures: texts, edge letters, orientation
// box and a 10 cm ruler. Every text and frame is outlined (black, then white).
struct AnnotationStyle
{
    float rulerPenWidth = 2.0f;
    float tickPenWidth = 2.0f;
    int rulerMargin = 25;
    int tickLength = 5;
    int rulerStepMm = 10;
    int lettersFontSize = 24;
    int textFontSize = 24;
    QString rowLetters; // positive end of the direction, then the opposite one
    QString columnLetters;
    QString normalLetters;
    bool lettersComputed = false;
    QString fontFamily = QStringLiteral("Arial");
};

namespace AnnotationMode {
enum : int { None = 0, Patient = 1, Technique = 2 };
}

// The font family of the DICOMweb and WADO annotations.
const QString &annotationFontFamily();

bool calculateOrientation(AnnotationStyle &style, const DicomObject &object);
void drawLetters(AnnotationStyle &style, const DicomObject *object, QImage &image);
void drawDescriptions(AnnotationStyle &style, const DicomObject *object, QImage &image);
void drawCube(AnnotationStyle &style, const DicomObject *object, QImage &image);
void drawRightRuler(AnnotationStyle &style, const DicomObject *object, QImage &image, int displayedHeight);

void drawOutlinedText(const QString &text, const QPoint &point, QPainter &painter);
void drawOutlinedRect(const QRect &rect, QPainter &painter);
void drawRulerBody(const AnnotationStyle &style, float step, float length, const QPointF &start, QPainter &painter);

// DICOMweb and WADO-URI annotations: mode 0 none, 1 patient, 2 technique.
void drawAnnotation(QImage &image, DicomObject *object, int mode);
