/*
 * Works out the bits of one native frame by plain multiplication, with its own branch for the
 * 4:2:2 models, which are recognised whatever the case or surrounding spaces of the text.
 */
#include "dicom/objects/NativeFrameSize.h"

bool isSubsampled422(const QString &photometricInterpretation)
{
    const QString model = photometricInterpretation.trimmed().toUpper();
    return model == QLatin1String("YBR_FULL_422") || model == QLatin1String("YBR_PARTIAL_422");
}

quint64 nativeFrameBits(quint64 rows, quint64 columns, quint64 samplesPerPixel, quint64 bitsAllocated,
                        const QString &photometricInterpretation)
{
    if (!isSubsampled422(photometricInterpretation))
        return rows * columns * samplesPerPixel * bitsAllocated;
    if (samplesPerPixel != 3 || columns % 2 != 0)
        return 0;
    // 4 rows of 6 columns at 8 bits: 4 * 6 * 2 * 8 = 384 bits, where three full samples would take
    // 576.
    return rows * columns * 2 * bitsAllocated;
}
