#pragma once

#include <QString>
#include <QtGlobal>

// Which file a name led to when it was looked at: its device and inode, its
// size and its modification time. Work that read a stored file and later
// writes from what it read compares it with the file the name leads to now:
// a file put at that name since (an overwrite renames a new file over it)
// has another inode, and one whose inode number was used again has another
// size or time.
struct FileIdentity
{
    bool exists = false; // false: nothing could be looked at under the name
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0; // since the epoch

    // The file the path leads to now (links followed).
    static FileIdentity ofPath(const QString &path);
    // The file open on the descriptor: the one that was read.
    static FileIdentity ofDescriptor(int fd);

    bool operator==(const FileIdentity &other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode && size == other.size
            && modifiedNs == other.modifiedNs;
    }
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }
};
