#pragma once

#include "http/ResourceHandler.h"

#include <QByteArray>
#include <QString>

#include <vector>

class DcmFileFormat;

// The UPS-RS resources of the DICOMweb port: search, read, create and
// update workitems, change their state and ask for their cancellation. Every
// change goes through UPSResourceProcessor, the road the UPS DIMSE services
// take, so a workitem can be driven over either protocol.
namespace WorklistRequestProcessor {

// The routes, for WadoRsService's workitem rows.
std::vector<Http::ResourceHandler> workitemRoutes();
std::vector<Http::ResourceHandler> workitemsRoutes();
std::vector<Http::ResourceHandler> stateRoutes();
std::vector<Http::ResourceHandler> cancelRequestRoutes();

Http::ResponseData searchWorkitems(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData createWorklist(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getWorkitem(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData updateWorkitem(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData changeState(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData requestCancellation(const Http::Request &request, const Http::PathParameters &parameters);

// Decodes body from base64 when contentEncoding is "base64" in any case
// (characters outside the alphabet skipped); otherwise leaves it.
void decodeBase64Body(QByteArray &body, const QString &contentEncoding);

// Reads the body (a Part 10 file or a bare data set, binary) into
// fileFormat; an empty uid becomes the data set's SOP Instance UID, which
// must then be present.
bool ProcessDicomFile(QByteArray body, const QString &contentEncoding, QString &uid, DcmFileFormat &fileFormat);

// Reads the Transaction UID and Procedure Step State of a state change body;
// false when either is missing.
bool RetrieveMandatoryFieldsFromRawData(QByteArray body, const QString &contentEncoding, QString &transactionUid,
                                        QString &procedureStepState);

} // namespace WorklistRequestProcessor
