#pragma once

#include "http/Response.h"

#include <QImage>
#include <QString>
#include <QUrl>

// The picture of one stored object for the web front-end's viewer: rendered
// at its own size with its own window, optionally fitted onto a canvas of the
// viewer's size and background, optionally with the viewer annotations.
//
// Query items of url: "cols" and "rows" (canvas size, 1 to 4096, both needed),
// "backgroung-color" (AARRGGBB; clients send this spelling), "add-annotations"
// ("true" in any case). format is "png" or "jpeg". Everything is local to the
// call: it runs on any HTTP worker thread.
Http::ResponseData renderObjectImage(const QUrl &url, const QString &objectUid, const QString &format);

// The source scaled into width × height keeping its aspect ratio (smooth), over
// opaque black so that transparent parts become black; the result has the
// scaled size, not width × height. ok is false, with a null image, when the
// scaled image cannot be made.
QImage fitImageOnBlack(const QImage &source, int width, int height, bool &ok);
