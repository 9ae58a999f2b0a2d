#pragma once

#include <QMultiHash>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

// The objects this server has asked the regional PACS to send on behalf of a
// C-GET or C-MOVE requester, by SOP Instance UID, with the path of the file
// once it has arrived. One UID may be awaited by several retrieves at once
// (one entry each).
//
// A retrieve enters every UID it asks for (expect) before asking the regional
// PACS, and afterwards takes each entry out again (takeFilePath) to forward
// the received file and delete it. The incoming-object pipeline, instead of
// archiving a file from the regional PACS whose UID is awaited, hands its
// path over (setFilePath). Reads hold the read lock, changes the write lock.
class RegionalRetrieveRegistry
{
public:
    static RegionalRetrieveRegistry &instance();

    // Adds an entry for the UID with an empty path.
    void expect(const QString &sopInstanceUid);
    // Whether a retrieve waits for the UID.
    bool contains(const QString &sopInstanceUid) const;
    // The path of the UID's file (an entry's): empty until it has arrived or
    // when no entry exists. The entry stays; the file is read while it does.
    QString filePath(const QString &sopInstanceUid) const;
    // Gives every entry of the UID that has no file yet this file; returns
    // the number of entries it was given to (0 when no retrieve waits for it,
    // and when every waiting retrieve has its copy already). An entry keeps
    // the first file it got: its retrieve may be reading it.
    int setFilePath(const QString &sopInstanceUid, const QString &filePath);
    // Takes one entry of the UID out and returns its path: empty when the
    // file has not arrived or no entry exists. *stillNamed tells whether
    // another entry names the same file (its taker will need it: do not
    // delete it yet).
    QString takeFilePath(const QString &sopInstanceUid, bool *stillNamed = nullptr);
    // Number of entries of the UID.
    int count(const QString &sopInstanceUid) const;

private:
    RegionalRetrieveRegistry() = default;

    mutable QReadWriteLock lock;
    QMultiHash<QString, QString> entries; // SOP Instance UID -> received file path
};
