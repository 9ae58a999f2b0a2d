#pragma once

#include <QIODevice>
#include <QSharedPointer>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrma.h>

// DICOM toolkit input stream over any open Qt I/O device (a QFile, a QBuffer
// holding a request body), so that the toolkit's parser, including its delayed
// loading of large values, reads straight from the device. All classes hold
// the device through a shared pointer: it stays alive (and must stay open)
// while any stream or factory refers to it. Streams of one device share its
// position and are used by one thread at a time.

// Reads from the device; position is where the producer believes the device
// is, starting at the device position when the stream is built.
class DcmQIODeviceProducer : public DcmProducer
{
public:
    explicit DcmQIODeviceProducer(const QSharedPointer<QIODevice> &device);
    ~DcmQIODeviceProducer() override;

    OFBool good() const override;
    OFCondition status() const override;
    OFBool eos() override;
    offile_off_t avail() override;
    offile_off_t read(void *buffer, offile_off_t length) override;
    offile_off_t skip(offile_off_t length) override;
    void putback(offile_off_t length) override;

    offile_off_t position() const { return currentPosition; }

private:
    bool seekDevice(offile_off_t target);

    QSharedPointer<QIODevice> device;
    offile_off_t currentPosition;
    offile_off_t size; // the device's size when the stream was built
    OFCondition currentStatus;
};

class DcmQIODeviceInputStream : public DcmInputStream
{
public:
    // The device must be open for reading and positioned where the DICOM
    // stream begins.
    explicit DcmQIODeviceInputStream(const QSharedPointer<QIODevice> &device);
    ~DcmQIODeviceInputStream() override;

    // A factory for reading a value later at the current position; none while
    // a decompression filter is installed (values of deflated data sets are
    // therefore always read at once).
    DcmInputStreamFactory *newFactory() const override;

private:
    DcmQIODeviceProducer producer;
    QSharedPointer<QIODevice> device;
};

// Creates streams that start at a stored offset of the same device; the
// toolkit keeps one with every value it did not read during parsing.
class DcmQIODeviceInputStreamFactory : public DcmInputStreamFactory
{
public:
    DcmQIODeviceInputStreamFactory(const QSharedPointer<QIODevice> &device, offile_off_t offset);
    ~DcmQIODeviceInputStreamFactory() override;

    DcmInputStream *create() const override;
    DcmInputStreamFactory *clone() const override;
    DcmInputStreamFactoryType ident() const override;

private:
    QSharedPointer<QIODevice> device;
    offile_off_t offset;
};
