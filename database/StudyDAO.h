#pragma once

#include "database/EntityField.h"
#include "database/Study.h"

#include <QString>
#include <QVector>

class SqlConnection;

// The study rows of the archive index (DICOM_STUDIES). Every operation takes
// its own pooled connection, logs its failures and reports them in its result.
// Records handed out are new Study objects owned by the caller; out vectors
// are appended to, never cleared.
//
// Deleting a study row deletes its series, their status rows and their
// object rows through the schema's cascading foreign keys.
namespace StudyDAO {

// Adds the study; on success the record's id is the new row's ID.
bool insert(Study *study);
// Adds the study or, when its UID is already stored (also by another thread
// at the same moment), takes the stored row's ID. False for an empty UID.
bool insertOrSelect(Study *study);

// Inside the caller's transaction on the connection: adds the study or, when
// its UID is stored (also by another store at the same moment), takes the
// stored row's ID, with its date and patient ID (what a stored file's place
// is made of). *inserted tells which.
bool insertOrFind(SqlConnection &connection, Study *study, bool *inserted);

// ID of the study with the UID: -1 when there is none, 0 when the query failed.
int selectStudyId(const QString &studyUid);
// *id: -1 when there is no such study (also when the query failed).
bool findStudyId(const QString &studyUid, int *id);
// *studyId: the series' STUDY_ID, 0 when there is no such series.
bool selectStudyIdBySeriesUid(const QString &seriesUid, int *studyId);

// The study with its series count, object count and modalities; *study is
// set only when the study has at least one series.
bool selectStudyByUid(const QString &studyUid, Study **study);
// The study's own columns without the counts and modalities, found under
// the same condition as selectStudyByUid (at least one series). Its cost does
// not grow with the study: the store pipeline reads it for every object.
bool selectStudyRowByUid(const QString &studyUid, Study **study);

// Studies for the administration interface: study-level conditions, one page
// (limit, offset), sorted by a sort key of the interface (studiesSortColumn;
// an unknown key keeps the row order) and then by row id, so that pages
// neither repeat nor skip rows. With total set, *total is the number of
// studies that match (PostgreSQL: left as it is when no study matches).
bool searchStudies(const SearchFilter &filter, QVector<Study *> *studies, int *total, int limit, int offset,
                   const QString &sortKey, bool ascending);
// Studies for QIDO-RS: study, series and object conditions, optionally fuzzy,
// one page in row id order.
bool searchStudiesForQido(const SearchFilter &filter, QVector<Study *> *studies, bool fuzzy, quint32 limit,
                          quint32 offset);
// Number of studies matching the study-level conditions; -1 when no row came back.
bool countStudies(const SearchFilter &filter, int *count);

// Rewrites every column of the row with the record's id. False for an empty UID.
bool update(const Study &study);
// The same on the caller's connection (inside its transaction).
bool update(SqlConnection &connection, const Study &study);
bool removeByUid(const QString &studyUid);
bool removeById(int id);
// Deletes series without objects, then studies without series.
bool removeEmptySeriesAndStudies();

} // namespace StudyDAO
