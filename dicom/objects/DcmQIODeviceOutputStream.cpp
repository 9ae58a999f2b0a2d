/*
 * Passes the toolkit's output straight to a Qt device without a buffer of its own, so the only
 * data that can be pending is inside a compression filter. The failure mode decides what the
 * writer sees: an error status, or apparent success with the failure recorded on the side.
 */
#include "dicom/objects/DcmQIODeviceOutputStream.h"

#include "dicom/objects/LocalCodePage.h"

#include <dcmtk/dcmdata/dcerror.h>

namespace {
// Code of the toolkit's data module used for errors of the Qt device.
constexpr unsigned short DeviceErrorCode = 18;
} // namespace

DcmQIODeviceConsumer::DcmQIODeviceConsumer(const QSharedPointer<QIODevice> &device, OnFailure onFailure)
    : device(device), currentStatus(EC_Normal), onFailure(onFailure)
{
}

DcmQIODeviceConsumer::~DcmQIODeviceConsumer() = default;

OFBool DcmQIODeviceConsumer::good() const
{
    return currentStatus.good();
}

OFCondition DcmQIODeviceConsumer::status() const
{
    return currentStatus;
}

OFBool DcmQIODeviceConsumer::isFlushed() const
{
    return good();
}

offile_off_t DcmQIODeviceConsumer::avail() const
{
    return AvailableBytes;
}

offile_off_t DcmQIODeviceConsumer::write(const void *buffer, offile_off_t length)
{
    if (onFailure == OnFailure::DropRest) {
        // After the first failed or short write the device isn't tried again, so no later block
        // can follow a gap. If it takes 60 of 100 bytes, the caller still gets 100 and
        // writtenBytes stays unchanged.
        if (!writeFailed)
            writeFailed = !device || device->write(static_cast<const char *>(buffer), length) != length;
        if (!writeFailed)
            writtenBytes += length;
        return length;
    }
    if (!device)
        return 0;
    const qint64 count = device->write(static_cast<const char *>(buffer), length);
    if (count < 0) {
        writeFailed = true;
        const QByteArray text = "(QIODevice write() error: " + LocalCodePage::encode(device->errorString()) + ")";
        currentStatus = makeOFCondition(OFM_dcmdata, DeviceErrorCode, OF_error, text.constData());
        return 0;
    }
    // A short count is returned as it is; only a negative one turns the status bad.
    writtenBytes += count;
    return count;
}

void DcmQIODeviceConsumer::flush() { }

DcmQIODeviceOutputStream::DcmQIODeviceOutputStream(const QSharedPointer<QIODevice> &device,
                                                   DcmQIODeviceConsumer::OnFailure onFailure)
    : DcmOutputStream(&consumer), consumer(device, onFailure), device(device)
{
}

DcmQIODeviceOutputStream::~DcmQIODeviceOutputStream()
{
    // Has to happen here, while the consumer still exists: members are destroyed before the base
    // class destructor runs.
    flush();
}
