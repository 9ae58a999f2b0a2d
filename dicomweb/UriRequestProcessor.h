#pragma once

#include "database/DicomObject.h"
#include "http/ResourceHandler.h"

#include <QByteArray>

// WADO-URI on GET "/" and every path no other DICOMweb route takes: one
// object named by its study, series and SOP instance UIDs, as its stored
// DICOM file (streamed from disk), a rendered picture or the PDF it
// encapsulates. Errors are answered with an empty body.
namespace UriRequestProcessor {
Http::ResponseData retriveInstances(const Http::Request &request, const Http::PathParameters &parameters);
// The stored file as the body of response; false (logged) when it cannot be opened.
bool retrieveDataset(const DicomObject &object, Http::ResponseData &response);
// The Encapsulated Document of an Encapsulated PDF object; false for any
// other object or an unreadable file.
bool retrieveEncapsulatedPdf(const DicomObject &object, QByteArray &bytes);
} // namespace UriRequestProcessor
