#pragma once

#include "database/DicomObjectsDAO.h"
#include "database/EntityField.h"

#include <QHash>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

// Which stored objects make up a search, a study, a series or a list of UIDs,
// and where their files lie: the selections behind every retrieval path. Each
// row becomes a new object tree (object, series, study, storage device) owned
// by the caller; vectors and hashes are appended to, never cleared, and keep
// what was added before a failure. Each selection returns true when its
// statement ran.
namespace DicomObjectsDAO {

// Receives each object as its row is read and takes ownership of it.
using ObjectConsumer = std::function<void(DicomObject *object)>;

// Runs the object statement prepared and bound on the connection and hands
// every row's object tree (object number as stored) to the consumer before
// the next row is read.
bool readObjects(SqlConnection &connection, const ObjectConsumer &consumer);

// Objects matching the study, series and object conditions of the filter, in
// retrieval order (series number, series ID, object number, object ID), one
// page of at most limit objects after offset.
bool selectObjectsForWado(const SearchFilter &filter, QVector<DicomObject *> *objects, bool fuzzy, quint32 limit,
                          quint32 offset);
// The same for QIDO-RS, each object's series and study filled with all their
// columns and the object number written in decimal.
bool searchObjectsForQido(const SearchFilter &filter, QVector<DicomObject *> *objects, bool fuzzy, quint32 limit,
                          quint32 offset);
// The objects of the series with the filter's series instance UID or, when it
// has none, of the study with its study instance UID; in retrieval order.
// False without either UID.
bool selectObjectsBySeriesOrStudyUid(const SearchFilter &filter, QVector<DicomObject *> *objects);
// The objects of the studies (level 1), series (2) or objects (3) with the
// UIDs; no UID selects nothing. False for another level.
bool selectObjectsByUids(int level, const QStringList &uids, QVector<DicomObject *> *objects);
// The objects with the SOP instance UIDs, each stored under its UID (a later
// row replaces an earlier one).
bool selectObjectsBySopInstanceUids(const QStringList &uids, QHash<QString, std::shared_ptr<DicomObject>> *objects);
// The objects of the study (level 1), series (2) or the object (3) with the
// row ID. False for another level.
bool selectObjectsById(int level, int id, QVector<DicomObject *> *objects);

// "ORDER BY" text of the retrieval order.
const QString &retrievalOrder();

// Limit that asks for every object.
constexpr quint32 kAllObjects = 4294967295u;

} // namespace DicomObjectsDAO
