#include "dicom/objects/DicomDeviceIO.h"

#include "dicom/objects/DcmQIODeviceInputStream.h"
#include "dicom/objects/DcmQIODeviceOutputStream.h"

#include <dcmtk/dcmdata/dcwcache.h>

namespace DicomDeviceIO {

OFCondition readFileFormat(const QSharedPointer<QIODevice> &device, DcmFileFormat &fileFormat, Uint32 maxReadLength,
                           E_FileReadMode readMode, E_TransferSyntax transferSyntax)
{
    if (!device || !device->isReadable())
        return EC_InvalidStream;
    DcmQIODeviceInputStream stream(device);
    if (stream.status().bad())
        return stream.status();
    fileFormat.clear();
    fileFormat.setReadMode(readMode);
    fileFormat.transferInit();
    const OFCondition result = fileFormat.read(stream, transferSyntax, EGL_noChange, maxReadLength);
    fileFormat.transferEnd();
    return result;
}

OFCondition writeFileFormat(const QSharedPointer<QIODevice> &device, DcmFileFormat &fileFormat,
                            E_TransferSyntax transferSyntax, E_EncodingType encodingType, E_GrpLenEncoding groupLength,
                            E_FileWriteMode writeMode)
{
    if (writeMode == EWM_dataset)
        return writeDataset(device, *fileFormat.getDataset(), transferSyntax, encodingType, groupLength);
    if (!device || !device->isWritable())
        return EC_InvalidStream;
    if (transferSyntax == EXS_Unknown)
        transferSyntax = fileFormat.getDataset()->getCurrentXfer();
    DcmWriteCache cache;
    DcmQIODeviceOutputStream stream(device);
    fileFormat.transferInit();
    OFCondition result
        = fileFormat.write(stream, transferSyntax, encodingType, &cache, groupLength, EPD_noChange, 0, 0, 0, writeMode);
    fileFormat.transferEnd();
    stream.flush();
    if (result.good() && stream.status().bad())
        result = stream.status();
    return result;
}

OFCondition writeDataset(const QSharedPointer<QIODevice> &device, DcmDataset &dataset, E_TransferSyntax transferSyntax,
                         E_EncodingType encodingType, E_GrpLenEncoding groupLength)
{
    if (!device || !device->isWritable())
        return EC_InvalidStream;
    if (transferSyntax == EXS_Unknown)
        transferSyntax = dataset.getCurrentXfer();
    DcmWriteCache cache;
    DcmQIODeviceOutputStream stream(device);
    dataset.transferInit();
    OFCondition result = dataset.write(stream, transferSyntax, encodingType, &cache, groupLength);
    dataset.transferEnd();
    stream.flush();
    if (result.good() && stream.status().bad())
        result = stream.status();
    return result;
}

} // namespace DicomDeviceIO
