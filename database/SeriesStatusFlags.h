#pragma once

#include "database/SeriesDAO.h"

#include <QList>
#include <QString>

// The status row of every series (SERIES_STATUSES): when it was first stored,
// whether it was uploaded to the regional PACS and compressed (the Series
// status values 0 pending, 1 done, 2 failed) and the entity version of its
// index fields; and the selections with which maintenance picks its next
// series. The selections append series row ids to the caller's list (never
// cleared, nothing appended on failure); the configuration they read is read
// anew at every call. Every operation returns true when its statement ran;
// an update that matches no row succeeds.
namespace SeriesDAO {

// Pending uploads, at most workers/regional_pacs_task_count.
bool selectSeriesForUpload(QList<int> *seriesIds);
// Series older than autoremove/store_days days (only uploaded ones while the
// regional PACS is enabled), at most workers/autoremove_task_count.
bool selectSeriesForRemoval(QList<int> *seriesIds);
// Series with at least one object on the storage device, regardless of age
// (only uploaded ones while the regional PACS is enabled, unless
// autoremove/remove_not_uploaded_enabled), at most
// workers/autoremove_by_storage_task_count.
bool selectSeriesForRemovalByStorage(int storageDeviceId, QList<int> *seriesIds);
// Pending compressions older than compression/compress_after days and, when
// autoremove/store_days is not 0, younger than that (only uploaded ones while
// the regional PACS is enabled), at most workers/compression_task_count.
bool selectSeriesForCompression(QList<int> *seriesIds);
// Series whose entity version is below the current one, at most 250,
// leaving out the series ids to skip.
bool selectDeprecatedSeries(QList<int> *seriesIds, const QList<int> &skip);
inline bool selectDeprecatedSeries(QList<int> *seriesIds)
{
    return selectDeprecatedSeries(seriesIds, {});
}

// The age condition of the compression selection in the connection's dialect.
QString compressionAgeCondition(bool storeDaysApply, bool mySql);

bool setUploaded(int seriesId, int status);
bool setCompressed(int seriesId, int status);
bool setVersion(int seriesId, float version);
// The same on the caller's connection (inside its transaction).
bool setUploaded(SqlConnection &connection, int seriesId, int status);
bool setCompressed(SqlConnection &connection, int seriesId, int status);
bool setVersion(SqlConnection &connection, int seriesId, float version);
// Both flags of one series back to pending (when one of them is not already).
bool resetFlagsOfSeries(int seriesId);
// The same on the caller's connection (inside its transaction).
bool resetFlagsOfSeries(SqlConnection &connection, int seriesId);
// Every done or failed series back to pending.
bool resetUploadedFlags();
bool resetCompressedFlags();

// An entity version as the decimal text with two places ("2.10") with which
// it is written and compared: VERSION is a decimal column, so a version
// written as 2.1 compares equal to 2.1 on both servers.
QString entityVersionText(float version = kCurrentEntityVersion);

constexpr int kDeprecatedSeriesLimit = 250;

} // namespace SeriesDAO
