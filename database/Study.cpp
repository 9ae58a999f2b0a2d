#include "database/Study.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"

namespace {

// Values longer than a DICOM short string are cut only when the setting asks
// for it; the full value is logged so that nothing is lost silently.
QString cutToShortString(const QString &value, const char *warning)
{
    if (value.size() <= Study::kMaxShortStringLength || !Config::dicomCutAccessionAndStudyidToStandard.value())
        return value;
    LogRecord(LogLevel::Warn, LogCategory::Main) << warning << value;
    return value.left(Study::kMaxShortStringLength);
}

} // namespace

QString Study::cutAccessionNumber(const QString &value)
{
    return cutToShortString(value, "Accession number has big len (>16). Cut here. accession_number: ");
}

QString Study::cutStudyId(const QString &value)
{
    return cutToShortString(value, "Study ID has big len (>16). Cut here. studyId: ");
}

void Study::setAccessionNumber(const QString &value)
{
    accessionNumberValue = cutAccessionNumber(value);
}

void Study::setStudyId(const QString &value)
{
    studyIdValue = cutStudyId(value);
}
