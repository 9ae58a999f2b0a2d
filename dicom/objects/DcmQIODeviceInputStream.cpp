/*
 * Feeds the toolkit's parser from a Qt device while tracking its own read position, because
 * several streams may move the same device. The stream passes reads, skips and putbacks to its
 * producer. For a value to be loaded later it hands out a factory holding the device and the
 * current offset, from which a new stream is opened on demand. Once the producer's status is bad
 * it stays bad, and further reads return -1.
 */
#include "dicom/objects/DcmQIODeviceInputStream.h"

#include <dcmtk/dcmdata/dcerror.h>

namespace {
// Code of the toolkit's data module used for errors of the Qt device.
constexpr unsigned short DeviceErrorCode = 18;

OFCondition seekError()
{
    return makeOFCondition(OFM_dcmdata, DeviceErrorCode, OF_error, "(QIODevice seek() error)");
}
} // namespace

// The size is taken once, so eos() and avail() don't see bytes appended later. A null device
// counts as empty.
DcmQIODeviceProducer::DcmQIODeviceProducer(const QSharedPointer<QIODevice> &device)
    : device(device), currentPosition(device ? device->pos() : 0), size(device ? device->size() : 0),
      currentStatus(EC_Normal)
{
}

DcmQIODeviceProducer::~DcmQIODeviceProducer() = default;

OFBool DcmQIODeviceProducer::good() const
{
    return currentStatus.good();
}

OFCondition DcmQIODeviceProducer::status() const
{
    return currentStatus;
}

OFBool DcmQIODeviceProducer::eos()
{
    return currentPosition >= size;
}

offile_off_t DcmQIODeviceProducer::avail()
{
    return size - currentPosition;
}

// Leaves currentPosition alone; callers update it themselves.
bool DcmQIODeviceProducer::seekDevice(offile_off_t target)
{
    if (device->seek(target))
        return true;
    currentStatus = seekError();
    return false;
}

offile_off_t DcmQIODeviceProducer::read(void *buffer, offile_off_t length)
{
    if (currentStatus.bad() || !device)
        return -1;
    // Another stream of the same device (a value loaded later through a
    // factory) may have moved the device since this producer last read.
    if (!device->isSequential() && device->pos() != currentPosition && !seekDevice(currentPosition))
        return -1;
    // A count of 0 or -1 is passed on and leaves the position unchanged.
    const qint64 count = device->read(static_cast<char *>(buffer), length);
    if (count > 0)
        currentPosition += count;
    return count;
}

offile_off_t DcmQIODeviceProducer::skip(offile_off_t length)
{
    if (currentStatus.bad() || !device)
        return 0;
    // Skipping stops at the device's end: at position 90 of 100, a request for 20 skips 10 and
    // returns 10. A negative request skips nothing.
    const offile_off_t remaining = qMax<offile_off_t>(0, device->size() - currentPosition);
    length = qBound<offile_off_t>(0, length, remaining);
    seekDevice(currentPosition + length);
    currentPosition += length;
    return length;
}

void DcmQIODeviceProducer::putback(offile_off_t length)
{
    if (currentStatus.bad() || length == 0 || !device)
        return;
    // The limit is the start of the device, not where this stream began: at position 8, putting
    // back 12 fails.
    if (length > currentPosition) {
        currentStatus = EC_PutbackFailed;
        return;
    }
    seekDevice(currentPosition - length);
    currentPosition -= length;
}

// The base gets the producer's address before that member is built, so it may only store the
// pointer at this point.
DcmQIODeviceInputStream::DcmQIODeviceInputStream(const QSharedPointer<QIODevice> &device)
    : DcmInputStream(&producer), producer(device), device(device)
{
}

DcmQIODeviceInputStream::~DcmQIODeviceInputStream() = default;

DcmInputStreamFactory *DcmQIODeviceInputStream::newFactory() const
{
    // With a filter installed, the producer's position counts compressed bytes and can't locate a
    // value in the inflated data.
    if (currentProducer() != &producer)
        return nullptr;
    return new DcmQIODeviceInputStreamFactory(device, producer.position());
}

DcmQIODeviceInputStreamFactory::DcmQIODeviceInputStreamFactory(const QSharedPointer<QIODevice> &device,
                                                               offile_off_t offset)
    : device(device), offset(offset)
{
}

DcmQIODeviceInputStreamFactory::~DcmQIODeviceInputStreamFactory() = default;

DcmInputStream *DcmQIODeviceInputStreamFactory::create() const
{
    // Must come before the stream is built, since its producer starts at the device's current
    // position. A parser still reading a seekable device returns to its own place on its next
    // read.
    device->seek(offset);
    return new DcmQIODeviceInputStream(device);
}

DcmInputStreamFactory *DcmQIODeviceInputStreamFactory::clone() const
{
    return new DcmQIODeviceInputStreamFactory(device, offset);
}

DcmInputStreamFactoryType DcmQIODeviceInputStreamFactory::ident() const
{
    // The toolkit only tells its own factories apart; answer as its file factory.
    return DFT_DcmInputFileStreamFactory;
}
