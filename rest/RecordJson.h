#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVector>

class DicomObject;
class Series;
class Study;

// The administration API's own JSON shapes of index records. The exchange
// between servers sends the same series and object descriptions to its
// peers, so the keys and value forms are a wire format. The records must not
// be null; the writers neither own nor change them.
QJsonObject studyToJson(const Study *study);
// "status" ({"uploaded", "compressed"}) only with withStatus.
QJsonObject seriesToJson(const Series *series, bool withStatus);
QJsonObject objectToJson(const DicomObject *object);

// A DICOM date and time as "yyyy-MM-dd HH:mm:ss.zzz" (local, no conversion).
// An unreadable date gives ""; a readable date with an unreadable time gives
// that date at midnight.
QString formatDicomDateTime(const QString &date, const QString &time);

// Viewing order: objects by Instance Number and series by Series Number, each
// compared as a number (1, 2, 10, not 1, 10, 2; a text that is no number
// after every number), then by row id.
void sortInViewingOrder(QVector<DicomObject *> &objects);
void sortInViewingOrder(QList<Series *> &series);
