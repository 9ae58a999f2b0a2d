/*
 * Runs an external renderer into a picture file and measures how far two pictures differ, channel
 * by channel.
 */
#include "tests/support/PictureComparison.h"

#include "tests/support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace TestSupport {

QImage runDcmtkRender(const QString &tool, const QStringList &options, const QString &file, const QString &output)
{
    // Without this, a picture from an earlier run could be read as the new one.
    QFile::remove(output);
    const auto result = runTool(tool, QStringList(options) << file << output);
    if (result.exitCode != 0) {
        ADD_FAILURE() << tool.toStdString() << ": " << result.output.toStdString();
        return QImage();
    }
    return QImage(output);
}

int largestChannelDifference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return -1;
    // One common layout lets grey and colour pictures be compared; alpha is left out.
    const QImage left = a.convertToFormat(QImage::Format_RGB32);
    const QImage right = b.convertToFormat(QImage::Format_RGB32);
    int largest = 0;
    for (int y = 0; y < left.height(); ++y) {
        for (int x = 0; x < left.width(); ++x) {
            const QRgb p = left.pixel(x, y);
            const QRgb q = right.pixel(x, y);
            // Pixels (100, 50, 20) and (101, 47, 20) differ by 1, 3 and 0, which raises largest to
            // at least 3.
            largest = std::max({ largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                 std::abs(qBlue(p) - qBlue(q)) });
        }
    }
    return largest;
}

} // namespace TestSupport
