#pragma once

#include "http/Middleware.h"

// The right a DICOMweb request needs: 1 search (GET or HEAD of one of the
// six search resources), 2 retrieve (any other GET or HEAD, WADO-URI
// included), 4 store (POST, and PUT, which changes a workitem's state), 0 for
// other methods.
int classifyDicomWebRequest(const QString &path, const Http::Request &request);
// The text of a 403: the right the request class needs, by the name of its
// setting in an AE title entry.
QString missingRightText(int requestClass);

// In the DICOMweb headers chain: admits a client by its address among the
// DICOMweb AE titles and their rights before any of the body is read. Unknown clients get 401 unless
// dicom/accept_unknown is on; a missing right 403 with
// a text naming it. OPTIONS (headers only,
// for cross-origin preflights) is admitted for every known client.
class WadoRightsCheckerMiddleware : public Http::HeadersMiddleware
{
public:
    Http::MiddlewareResult handle(const Http::Request &request, Http::Response &response) override;
};
