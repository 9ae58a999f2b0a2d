#pragma once

#include <QString>

// The form of a DICOM UID as clients send it in orders and requests.
namespace DicomUid {

// Components of digits separated by single dots, none with a leading zero
// (a component "0" itself is allowed), at most 64 characters in all.
bool isValid(const QString &uid);

} // namespace DicomUid
