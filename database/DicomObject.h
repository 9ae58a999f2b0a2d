#pragma once

#include "database/DcmImageInfo.h"
#include "database/DicomStorageDevice.h"
#include "database/Series.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// One row of DICOM_OBJECTS together with what image loading keeps of the
// file. An object owns its series (and through it the study) and its storage
// device: deleting the object frees the whole tree.
class DicomObject
{
public:
    explicit DicomObject(Series *parent) : series(parent) { }
    ~DicomObject();
    DicomObject(const DicomObject &) = delete;
    DicomObject &operator=(const DicomObject &) = delete;

    // Full path of the stored file under its storage device; empty (and
    // logged) when the object has no device. Defined with the stored-file
    // path scheme.
    QString filePath() const;

    Series *series = nullptr; // owned, may be null
    QString sopInstanceUid;
    QString sopClassUid;
    QString transferSyntaxUid; // of the stored file
    QString date; // Content Date
    QString time; // Content Time
    QString number = QStringLiteral("0"); // Instance Number
    DicomStorageDevice *storageDevice = nullptr; // owned, may be null
    QList<std::shared_ptr<FramePixels>> frames; // kept by image loading
    DcmImageInfo imageInfo;
    DcmImageFrameInfo frameInfo;
    QByteArray pixelData; // first loaded frame
    bool imageInfoLoaded = false;
    int id = -1;
    int rows = 0;
    int columns = 0;
    int bitsAllocated = 0;
    int numberOfFrames = 0;
};
