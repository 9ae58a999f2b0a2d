#pragma once

// JPEG streams as real modalities, converters and archives write them: every
// JPEG sample of pydicom, and dcmcjpeg and gdcmconv encodings of grey and
// colour images (8, 12 and 16 bits; sequential, spectral selection,
// progressive and lossless; several frames; restart intervals, which
// jpegtran adds), each as it is and with the anomalies that change no
// decoded sample: zero or 0xFF bytes before the end marker, bytes after it,
// JFIF headers of revision 1 and 2, an Adobe header (of a known or an unknown
// transform), a comment, fill bytes before every marker, sequential scans of
// spectral end 0, zero bytes after every scan. dcmdjpeg decodes each whole;
// the server must give the same samples.

#include "tests/codecs/ToolStreams.h"

#include <QByteArray>
#include <QList>

namespace CodecTest {

const QList<ToolStream> &realWorldStreams();

// The stream with a restart marker after every MCU row, through jpegtran
// (8-bit DCT streams); empty when jpegtran fails.
QByteArray withRestartIntervals(const QByteArray &stream);
// Zero bytes before the second restart marker of the first scan: bytes
// left over in a restart interval, as if its data were damaged; empty
// without two restart markers.
QByteArray withBytesLeftInARestartInterval(const QByteArray &stream);

} // namespace CodecTest
