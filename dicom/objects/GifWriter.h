#pragma once

#include <QByteArray>
#include <QImage>

// GIF encoding with giflib (Qt writes no GIF): grey pictures with a palette of
// 256 greys, colour pictures quantized to 256 colours. False on any failure.
bool writeGif(const QImage &image, QByteArray &out);
