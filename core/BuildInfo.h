#pragma once

#include <QString>

namespace BuildInfo {
constexpr int kMajor = 2;
constexpr int kMinor = 10;
constexpr int kPatch = 2;
constexpr int kBuild = 3513;
constexpr const char *kRevision = "ab81000e";
constexpr const char *kSuffix = "";

constexpr const char *kApplicationName = "Quarvela DICOM Server (PACS)";
constexpr const char *kOrganizationName = "QUARVELA LLC";

// "2.10.2.3513 (ab81000e) " — the empty suffix leaves a trailing blank.
inline QString applicationVersion()
{
    return QStringLiteral("%1.%2.%3.%4 (%5) %6")
        .arg(kMajor)
        .arg(kMinor)
        .arg(kPatch)
        .arg(kBuild)
        .arg(QLatin1String(kRevision), QLatin1String(kSuffix));
}

// The version the database schema must carry: "2.10.2".
inline QString programVersion()
{
    return QStringLiteral("%1.%2.%3").arg(kMajor).arg(kMinor).arg(kPatch);
}
} // namespace BuildInfo
