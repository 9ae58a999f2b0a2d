#include "dicom/objects/DicomDeviceIO.h"

#include "dicom/objects/DcmQIODeviceInputStream.h"
#include "dicom/objects/DcmQIODeviceOutputStream.h"

#include <dcmtk/dcmdata/dcwcache.h>

namespace DicomDeviceIO {

namespace {

// Whether the bytes at the device's position open a DICOM file: the preamble
// with "DICM", or a meta header group (0002) without a preamble.
bool startsWithFileHeader(QIODevice &device)
{
    const QByteArray head = device.peek(132);
    if (head.size() == 132 && head.endsWith("DICM"))
        return true;
    return head.size() >= 2 && ((head.at(0) == 0x02 && head.at(1) == 0x00) || (head.at(0) == 0x00 && head.at(1) == 0x02));
}

} // namespace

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
    // The toolkit's file reader wants 12 bytes to look for a meta header and
    // refuses a shorter data set; one without a header is read on its own.
    const bool datasetAlone = (readMode == ERM_autoDetect || readMode == ERM_dataset) && !startsWithFileHeader(*device);
    fileFormat.transferInit();
    const OFCondition result = datasetAlone
        ? fileFormat.getDataset()->read(stream, transferSyntax, EGL_noChange, maxReadLength)
        : fileFormat.read(stream, transferSyntax, EGL_noChange, maxReadLength);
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

OFCondition writeDatasetAsFile(const QSharedPointer<QIODevice> &device, DcmDataset &dataset,
                               E_TransferSyntax transferSyntax, E_EncodingType encodingType,
                               E_GrpLenEncoding groupLength)
{
    // The file format lends the data set for the write and gives it back
    // whatever the outcome; it never deletes it.
    DcmObject *const parent = dataset.getParent();
    DcmFileFormat fileFormat(&dataset, OFFalse);
    const OFCondition result = writeFileFormat(device, fileFormat, transferSyntax, encodingType, groupLength);
    fileFormat.getAndRemoveDataset();
    dataset.setParent(parent);
    return result;
}

} // namespace DicomDeviceIO
