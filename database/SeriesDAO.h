#pragma once

#include "database/EntityField.h"
#include "database/Series.h"

#include <QList>
#include <QString>

class SqlConnection;

// The series rows of the archive index (DICOM_SERIES) with their status rows
// (SERIES_STATUSES). Every operation takes its own pooled connection, logs its
// failures and reports them in its result. Records handed out are new Series
// objects (each owning a new Study) that belong to the caller; out lists are
// appended to, never cleared.
//
// The reads join the series' objects and status row with inner joins: a
// series without objects is not returned by them. Deleting a series row
// deletes its status row and its object rows through the schema.
//
// The status flags and the maintenance selections over SERIES_STATUSES belong
// to the same namespace and are declared with them.
namespace SeriesDAO {

// Entity version written into the status row of a new series: series whose
// index fields were written by an older version are refreshed by maintenance.
constexpr float kCurrentEntityVersion = 2.1f;

// Adds the series (its study must carry the study's row id) together with its
// status row, in one transaction: both rows or none. On success the record's
// id is the new row's ID.
bool insert(Series *series);
// Adds the series or, when its UID is already stored (also by another thread
// at the same moment), takes the stored row's ID and modality. False for an
// empty UID.
bool insertOrSelect(Series *series);

// Inside the caller's transaction on the connection: adds the series with its
// status row or, when its UID is stored (also by another store at the same
// moment), takes the stored row's ID and modality. *inserted tells which.
bool insertOrFind(SqlConnection &connection, Series *series, bool *inserted);

// ID of the series with the UID and its modality; -1 when there is none or
// the query failed.
int selectSeriesIdAndModality(const QString &seriesUid, QString *modality);
// *id: -1 when there is no such series (also when the query failed).
bool findSeriesId(const QString &seriesUid, int *id);
// The series with its object and frame counts, SOP classes, transfer
// syntaxes and status flags; *series is set only when a row comes back.
bool selectSeriesByUid(const QString &seriesUid, Series **series);
// The series' own columns and status flags without the counts and lists,
// found under the same condition as selectSeriesByUid (at least one object).
// Its cost does not grow with the series: the store pipeline reads it for
// every object received.
bool selectSeriesRowByUid(const QString &seriesUid, Series **series);

// Series matching study, series and object conditions (administration
// interface, C-FIND); not paged.
bool searchSeries(const SearchFilter &filter, QList<Series *> *series);
// Series for QIDO-RS: one page in row id order; no flags, no frame sum.
bool searchSeriesForQido(const SearchFilter &filter, QList<Series *> *series, bool fuzzy, quint32 limit,
                         quint32 offset);
// The same, each series' study filled with the study's columns.
bool searchSeriesWithStudy(const SearchFilter &filter, QList<Series *> *series, bool fuzzy, quint32 limit,
                           quint32 offset);

// *count: -1 when no row came back.
bool countSeriesOfStudy(int studyId, int *count);
// *studyId: -1 when there is no such series.
bool selectStudyIdOfSeries(int seriesId, int *studyId);

// Rewrites the row with the record's id (never its study). False for an empty UID.
bool update(const Series &series);
// The same on the caller's connection (inside its transaction).
bool update(SqlConnection &connection, const Series &series);
bool removeById(int seriesId);
bool removeByUid(const QString &seriesUid);

} // namespace SeriesDAO
