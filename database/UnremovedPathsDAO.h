#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class SqlConnection;

// DICOM_UNREMOVED_PATHS: files and directories whose deletion failed, kept
// until the garbage collector has dealt with them. Each operation returns
// true when its statement ran.
class UnremovedPathsDAO
{
public:
    // Records the path; the new entry's id goes to *id (0 when it cannot be
    // read). Unflushed (PostgreSQL): the commit does not wait for the disk; the
    // record is flushed with the next flushed commit (the write-ahead log is
    // one sequence) and survives a crash of this process at once, only not a
    // crash of the database server before that commit.
    enum class Commit { Flushed, Unflushed };
    static bool insert(const QString &path, int *id, Commit commit = Commit::Flushed);
    // The same, unless an object row carries one of the SOP Instance UIDs
    // (*inserted false, nothing recorded): the look-up goes with the insert.
    // Meant for a few UIDs: each is bound into the statement.
    static bool insertUnlessIndexed(const QString &path, const QStringList &sopInstanceUids, int *id, bool *inserted,
                                    Commit commit = Commit::Flushed);
    // Puts every entry into the map, ID -> PATH.
    static bool selectAll(QMap<int, QString> *paths);
    static bool remove(int id);
    // On the given connection, so that it can go in the transaction that
    // makes the file at the entry's path an indexed object.
    static bool remove(SqlConnection &connection, int id);
    // Entries whose files are gone, in few statements; Unflushed as above.
    static bool remove(const QList<int> &ids, Commit commit);
    // The same on the caller's connection, in its transaction.
    static bool remove(SqlConnection &connection, const QList<int> &ids);
    // Makes the entry name another path, on the caller's connection (in the
    // transaction whose commit decides which of the two is garbage).
    static bool setPath(SqlConnection &connection, int id, const QString &path);
    static bool removePath(const QString &path);
    // Whether the entry is still there (*found).
    static bool exists(int id, bool *found);
};
