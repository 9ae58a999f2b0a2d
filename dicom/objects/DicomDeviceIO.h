#pragma once

#include <QIODevice>
#include <QSharedPointer>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

// Reading and writing whole DICOM files and data sets on Qt I/O devices,
// through DcmQIODeviceInputStream and DcmQIODeviceOutputStream.
namespace DicomDeviceIO {

// The maximum value length read while parsing; longer values are read later
// from the device, which must then stay open while the data set is used.
constexpr Uint32 DelayedLoadingLength = 4096;
// Reads every value while parsing: the device may be closed afterwards.
constexpr Uint32 ReadAllValues = 0xFFFFFFFFu;

// Parses a file (meta header and data set, or a data set without one) from
// the device's current position.
OFCondition readFileFormat(const QSharedPointer<QIODevice> &device, DcmFileFormat &fileFormat,
                           Uint32 maxReadLength = ReadAllValues, E_FileReadMode readMode = ERM_autoDetect,
                           E_TransferSyntax transferSyntax = EXS_Unknown);

// Writes a file with its meta header (writeMode EWM_dataset: the data set
// alone). EXS_Unknown keeps the data set's current transfer syntax.
OFCondition writeFileFormat(const QSharedPointer<QIODevice> &device, DcmFileFormat &fileFormat,
                            E_TransferSyntax transferSyntax = EXS_Unknown,
                            E_EncodingType encodingType = EET_ExplicitLength,
                            E_GrpLenEncoding groupLength = EGL_recalcGL, E_FileWriteMode writeMode = EWM_fileformat);

// Writes a data set without a meta header.
OFCondition writeDataset(const QSharedPointer<QIODevice> &device, DcmDataset &dataset,
                         E_TransferSyntax transferSyntax = EXS_Unknown,
                         E_EncodingType encodingType = EET_ExplicitLength, E_GrpLenEncoding groupLength = EGL_recalcGL);

// Writes a data set as a file with its meta header, without copying it
// (the data set gets the group lengths that groupLength asks for).
OFCondition writeDatasetAsFile(const QSharedPointer<QIODevice> &device, DcmDataset &dataset,
                               E_TransferSyntax transferSyntax = EXS_Unknown,
                               E_EncodingType encodingType = EET_ExplicitLength,
                               E_GrpLenEncoding groupLength = EGL_recalcGL);

} // namespace DicomDeviceIO
