#pragma once

#include "core/HeaderMap.h"
#include "database/DicomObject.h"

#include <QByteArray>
#include <QString>

#include <memory>

// One part of a multipart/related request body, as the DICOMweb multipart
// parser produces it and the STOW-RS pipeline consumes it. Copying a part
// copies every field; the object is shared between the copies.
struct SinglepartMessage
{
    std::shared_ptr<DicomObject> object; // empty as parsed
    QString filePath; // empty as parsed
    Http::HeaderMap headers;
    QByteArray body; // the part's content
    QString mediaType; // type and subtype joined by a slash
    QString transferSyntax; // the part's transfer-syntax parameter; empty when absent
};
