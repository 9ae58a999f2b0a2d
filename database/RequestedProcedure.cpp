/*
 * Supplies the step status texts and adjusts values arriving with a worklist entry. An accession
 * number or admission ID within its limit passes unchanged, and a longer one is cut only while the
 * setting is on. A study UID is kept unless it is the marker that requests a new one.
 */
#include "database/RequestedProcedure.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

namespace MwlStepStatus {
const char *const Scheduled = "SCHEDULED";
const char *const InProgress = "IN_PROGRESS";
const char *const Completed = "COMPLETED";
const char *const Discontinued = "DISCONTINUED";
const char *const Missed = "MISSED";
const char *const Canceled = "CANCELED";

const QStringList &all()
{
    static const QStringList statuses = { QLatin1String(Scheduled), QLatin1String(InProgress),
                                          QLatin1String(Completed), QLatin1String(Discontinued),
                                          QLatin1String(Missed),    QLatin1String(Canceled) };
    return statuses;
}
} // namespace MwlStepStatus

namespace WorklistCuts {

QString accessionNumber(const QString &value)
{
    // The length is tested first, so the setting matters only for a value over the limit: 16
    // characters pass, 17 become 16.
    if (value.size() <= kAccessionNumberLength || !Config::dicomCutAccessionAndStudyidToStandard.value())
        return value;
    LogRecord(LogLevel::Warn, LogCategory::Exchange) << "accessionNumber: " << value << " > 16 char, cut here";
    return value.left(kAccessionNumberLength);
}

QString admissionId(const QString &value)
{
    if (value.size() <= kAdmissionIdLength || !Config::dicomCutAccessionAndStudyidToStandard.value())
        return value;
    return value.left(kAdmissionIdLength);
}

} // namespace WorklistCuts

QString studyUidFromClient(const QString &value)
{
    if (value != QLatin1String(":SERVER"))
        return value;
    // A DICOM UID has at most 64 characters, so the buffer also has room for the terminating zero.
    char uid[100] = {};
    dcmGenerateUniqueIdentifier(uid, SITE_STUDY_UID_ROOT);
    return QString::fromLatin1(uid);
}
