#pragma once

#include "database/DicomStorageDevice.h"

#include <QList>

class SqlConnection;

#include <memory>

using DicomStorageDevicePtr = std::shared_ptr<DicomStorageDevice>;

// The storage devices of DICOM_STORAGE_DEVICES: root folders of the stored
// objects with their enabled flag and last measured free space. Every path
// read from the table is normalised; the table keeps paths as written.
// Each operation returns true when its statement ran.
class DicomStorageDevicesDAO
{
public:
    // Every device, appended in the order the database returns them.
    static bool selectAll(QList<DicomStorageDevicePtr> *devices);
    // The device with that id; *device stays as it was when there is none.
    static bool selectById(int id, DicomStorageDevicePtr *device);
    // The devices with ENABLED = 1, appended.
    static bool selectEnabled(QList<DicomStorageDevicePtr> *devices);
    // Free megabytes as measured by the free-space watcher.
    static bool updateFreeSpace(int id, int freeSpace);
    // Adds the device (its id is not used); the new row id goes to *id.
    static bool insert(const DicomStorageDevice &device, int *id);
    // Rewrites path, enabled flag and free space of the row with the device's id.
    static bool update(const DicomStorageDevice &device);
    // Deletes the row with the device's id.
    static bool remove(const DicomStorageDevice &device);
    // Deletes the device's object rows, the series and studies left empty
    // and the device row in one transaction: all of them or none.
    static bool removeWithObjects(int id);

    // The steps of one change of a device, inside a transaction on the
    // connection; the caller tells IndexGeneration once it has committed.
    // selectForUpdate reads the row and locks it until the transaction ends,
    // so that a change of the same device by another process waits; *device
    // stays null when there is none.
    static bool selectForUpdate(SqlConnection &connection, int id, DicomStorageDevicePtr *device);
    static bool update(SqlConnection &connection, const DicomStorageDevice &device);
    // removeWithObjects' statements, the rows locked study, series, object.
    static bool removeWithObjects(SqlConnection &connection, int id);
};
