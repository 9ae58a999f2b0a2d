#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

// Pictures of the server beside those of DCMTK's command-line renderers
// (dcm2pnm, dcmj2pnm, dcml2pnm) for the same object, frame and window.
namespace TestSupport {

// Largest difference of one channel that still counts as the same picture:
// rounding in the window and in the encoders' colour conversions.
constexpr int DcmtkPictureTolerance = 2;

// A tool's output picture (PGM/PPM), or a null image when the tool failed.
QImage runDcmtkRender(const QString &tool, const QStringList &options, const QString &file, const QString &output);

// Largest difference of one channel between two pictures of the same size;
// -1 when their sizes differ.
int largestChannelDifference(const QImage &a, const QImage &b);

} // namespace TestSupport
