#pragma once

#include <QString>
#include <QtGlobal>

// Size of one frame of uncompressed (native) pixel data, from its pixel
// format: Rows x Columns x Samples per Pixel x Bits Allocated, except the
// horizontally subsampled colour models held natively (YBR_FULL_422 and
// YBR_PARTIAL_422), whose pairs of pixels hold two Y samples, one Cb and one
// Cr: two samples per pixel. 0 when the format cannot be held so (no rows,
// columns or bits; a subsampled model with other than 3 samples or an odd
// number of columns).
quint64 nativeFrameBits(quint64 rows, quint64 columns, quint64 samplesPerPixel, quint64 bitsAllocated,
                        const QString &photometricInterpretation);

// Whether the Photometric Interpretation is a horizontally subsampled one (4:2:2).
bool isSubsampled422(const QString &photometricInterpretation);
