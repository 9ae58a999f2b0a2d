#include "dicom/objects/DcmQIODeviceOutputStream.h"

#include "dicom/objects/LocalCodePage.h"

#include <dcmtk/dcmdata/dcerror.h>

namespace {
// Code of the toolkit's data module used for errors of the Qt device.
constexpr unsigned short DeviceErrorCode = 18;
} // namespace

DcmQIODeviceConsumer::DcmQIODeviceConsumer(const QSharedPointer<QIODevice> &device)
    : device(device), currentStatus(EC_Normal)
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
    if (!device)
        return 0;
    const qint64 count = device->write(static_cast<const char *>(buffer), length);
    if (count < 0) {
        const QByteArray text = "(QIODevice write() error: " + LocalCodePage::encode(device->errorString()) + ")";
        currentStatus = makeOFCondition(OFM_dcmdata, DeviceErrorCode, OF_error, text.constData());
        return 0;
    }
    writtenBytes += count;
    return count;
}

void DcmQIODeviceConsumer::flush() { }

DcmQIODeviceOutputStream::DcmQIODeviceOutputStream(const QSharedPointer<QIODevice> &device)
    : DcmOutputStream(&consumer), consumer(device), device(device)
{
}

DcmQIODeviceOutputStream::~DcmQIODeviceOutputStream()
{
    flush();
}
