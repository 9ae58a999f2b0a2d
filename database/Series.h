#pragma once

#include "database/Study.h"

#include <QString>
#include <QStringList>

// One row of DICOM_SERIES with its SERIES_STATUSES flags. A series owns its
// study: deleting the series deletes the study, so two series never share one.
class Series
{
public:
    explicit Series(Study *parent) : study(parent) { }
    explicit Series(int id) : id(id) { }
    ~Series();
    Series(const Series &) = delete;
    Series &operator=(const Series &) = delete;

    // Status values of the uploaded and compressed flags.
    enum Status : qint8 { Pending = 0, Done = 1, Failed = 2 };

    int id = -1;
    int objectsCount = 0; // filled by searches
    int framesCount = 0; // filled where a search sums them
    Study *study = nullptr; // owned, may be null
    QString uid;
    QString description;
    QString date;
    QString time;
    QString number; // the table stores it as an integer
    QString modality;
    QStringList sopClassUids; // distinct values of the series' objects
    QStringList transferSyntaxUids; // distinct values of the series' objects
    QString ppsStartDate;
    QString ppsStartTime;
    QString spsId;
    QString rpId;
    QString bodyPart;
    qint8 uploaded = Pending;
    qint8 compressed = Pending;
};
