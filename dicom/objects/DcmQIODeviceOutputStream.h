#pragma once

#include <QIODevice>
#include <QSharedPointer>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcostrma.h>

// DICOM toolkit output stream over any Qt I/O device open for writing.

class DcmQIODeviceConsumer : public DcmConsumer
{
public:
    // The number of bytes avail() offers per call. The toolkit's writers
    // stop (and report an incomplete write) when a stream offers nothing, so
    // like the toolkit's own file streams this is a fixed figure, never one
    // that depends on the machine's free memory.
    static constexpr offile_off_t AvailableBytes = 10 * 1024 * 1024;

    // What a failed write does: the stream goes bad (Stop), or the rest is
    // dropped while the stream stays good (DropRest: a writer that must read
    // its input to the end whatever happens to the output, failed() tells).
    enum class OnFailure { Stop, DropRest };

    explicit DcmQIODeviceConsumer(const QSharedPointer<QIODevice> &device, OnFailure onFailure = OnFailure::Stop);
    ~DcmQIODeviceConsumer() override;

    OFBool good() const override;
    OFCondition status() const override;
    OFBool isFlushed() const override;
    offile_off_t avail() const override;
    offile_off_t write(const void *buffer, offile_off_t length) override;
    void flush() override;

    qint64 bytesWritten() const { return writtenBytes; }
    // A write failed or wrote less than it was given.
    bool failed() const { return writeFailed; }

private:
    QSharedPointer<QIODevice> device;
    OFCondition currentStatus;
    qint64 writtenBytes = 0;
    OnFailure onFailure;
    bool writeFailed = false;
};

class DcmQIODeviceOutputStream : public DcmOutputStream
{
public:
    // The device must be open for writing.
    explicit DcmQIODeviceOutputStream(const QSharedPointer<QIODevice> &device,
                                      DcmQIODeviceConsumer::OnFailure onFailure = DcmQIODeviceConsumer::OnFailure::Stop);
    // Flushes a compression filter (deflated transfer syntaxes) into the device.
    ~DcmQIODeviceOutputStream() override;

    bool writeFailed() const { return consumer.failed(); }

private:
    DcmQIODeviceConsumer consumer;
    QSharedPointer<QIODevice> device;
};
