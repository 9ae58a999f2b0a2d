#include "dicom/objects/IncomingParentRows.h"

#include "database/IndexGeneration.h"

namespace IncomingParentRows {

namespace {

struct Kept
{
    std::unique_ptr<Series> series; // with its study
    quint64 generation = 0; // of the index when the kept rows were looked up
    quint64 lookUpGeneration = 0; // of the index when find() was last called
};

Kept &kept()
{
    thread_local Kept rows;
    return rows;
}

std::unique_ptr<Series> copyOf(const Series &series)
{
    auto copy = std::make_unique<Series>(series.study ? new Study(*series.study) : nullptr);
    copy->id = series.id;
    copy->uid = series.uid;
    copy->description = series.description;
    copy->date = series.date;
    copy->time = series.time;
    copy->number = series.number;
    copy->modality = series.modality;
    copy->ppsStartDate = series.ppsStartDate;
    copy->ppsStartTime = series.ppsStartTime;
    copy->spsId = series.spsId;
    copy->rpId = series.rpId;
    copy->bodyPart = series.bodyPart;
    copy->uploaded = series.uploaded;
    copy->compressed = series.compressed;
    return copy;
}

} // namespace

std::unique_ptr<Series> find(const QString &studyUid, const QString &seriesUid)
{
    Kept &rows = kept();
    // Rows looked up from now on are at least this recent.
    rows.lookUpGeneration = IndexGeneration::parentRows();
    if (!rows.series)
        return nullptr;
    if (rows.generation != rows.lookUpGeneration) {
        forget();
        return nullptr;
    }
    if (rows.series->uid != seriesUid || rows.series->study->studyUid != studyUid)
        return nullptr;
    return copyOf(*rows.series);
}

void remember(const Series &series)
{
    Kept &rows = kept();
    if (!series.study || series.id <= 0 || series.study->id <= 0) {
        rows.series.reset();
        return;
    }
    rows.series = copyOf(series);
    rows.generation = rows.lookUpGeneration;
}

void forget()
{
    kept().series.reset();
}

} // namespace IncomingParentRows
