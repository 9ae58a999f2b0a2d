#pragma once

#include "http/Request.h"

#include <QString>

namespace Http {

// What the client addressed: scheme, host and path prefix. Behind a trusted
// proxy (Request::viaTrustedProxy) the proxy's forwarding headers tell it:
// Forwarded "proto=" and "host=", else X-Forwarded-Proto and
// X-Forwarded-Host, and X-Forwarded-Prefix; of each the right-most value
// counts, the one the proxy itself wrote. From any other peer they are
// ignored: the Host header names the host, the scheme is http and there is
// no prefix.

// The host (a name or an address, with its port when one was given) the
// client addressed: the one a trusted proxy forwards when it is usable, else
// the Host header; empty when neither is usable.
QString requestedHost(const Request &request);
// "https" or "http": as a trusted proxy forwards it, else "http".
QString requestedScheme(const Request &request);
// The path under which a trusted proxy serves this server, as its
// X-Forwarded-Prefix names it ("/dicom-web", never with a trailing "/");
// empty without one, or when the value is no plain absolute path.
QString forwardedPrefix(const Request &request);

// A host as a URL may hold it: a name or address and a port.
bool isUsableHost(const QString &host);
// The name or address of a host value, without its port and IPv6 brackets,
// in lower case and without a trailing dot ("Pacs.Example.:8010" gives
// "pacs.example").
QString hostName(const QString &host);

} // namespace Http
