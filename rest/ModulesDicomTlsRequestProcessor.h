#pragma once

#include "http/ResourceHandler.h"

// /v2/modules/dicom/tls/*: the five files the TLS variants of the DICOM
// services read at start-up (root certificate, SCP and SCU certificate and
// key), downloaded and replaced; a replacement takes effect at the next start.
namespace ModulesDicomTlsRequestProcessor {

// The whole file as application/octet-stream, offered for download as fileName.
Http::ResponseData loadFile(const QString &path, const QString &fileName);
// Replaces the file with the body once it parses as a certificate (or, with
// privateKey, as a private key, written with mode 0600); the replaced
// version goes to path + ".bak".
Http::ResponseData saveFile(const QString &path, const Http::Request &request, bool privateKey);

Http::ResponseData getRoot(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData putRoot(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getScpPublic(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData putScpPublic(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getScpPrivate(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData putScpPrivate(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getScuPublic(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData putScuPublic(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData getScuPrivate(const Http::Request &request, const Http::PathParameters &parameters);
Http::ResponseData putScuPrivate(const Http::Request &request, const Http::PathParameters &parameters);

} // namespace ModulesDicomTlsRequestProcessor
