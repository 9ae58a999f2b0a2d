#pragma once

namespace Dicom {

// Seconds to wait for a peer while an association is negotiated or released
// (dicom/acse_timeout, at least 1).
int acseTimeout();
// Seconds to wait for a peer's next command or the next part of a data set;
// an association idle for longer is aborted (dicom/dimse_timeout, at least 1).
int dimseTimeout();

} // namespace Dicom
