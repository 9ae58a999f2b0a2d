#pragma once

#include <QString>

// "\\server\share" and "C:/dir" are Windows paths and get backslashes (a UNC
// path also a trailing one); every other path gets forward slashes.
QString normalizeStoragePath(const QString &path);

// One row of DICOM_STORAGE_DEVICES.
class DicomStorageDevice
{
public:
    DicomStorageDevice(int id, const QString &path) : id(id), path(normalizeStoragePath(path)) { }

    int id;
    int freeSpace = 0; // as last measured
    bool enabled = false; // new objects may be stored here
    QString path; // root directory, normalised
};
