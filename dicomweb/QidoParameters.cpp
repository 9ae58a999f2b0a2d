#include "dicomweb/QidoParameters.h"

#include "core/ConfigKeys.h"
#include "http/Forwarding.h"

#include <QRegularExpression>

#include <dcmtk/dcmdata/dcdeftag.h>

namespace {

// A decimal number from 0; a larger one than 32 bits hold reads as the
// largest. False for anything else.
bool pagingNumber(const QString &value, quint32 &number)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (!digits.match(value).hasMatch())
        return false;
    bool fits = false;
    const qulonglong read = value.toULongLong(&fits, 10);
    number = fits && read <= 0xFFFFFFFFull ? quint32(read) : 0xFFFFFFFFu;
    return true;
}

bool isHexTag(const QString &text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9A-F]{8}$"), QRegularExpression::CaseInsensitiveOption);
    return hex.match(text).hasMatch();
}

bool isKeyword(const QString &text)
{
    DcmTag tag;
    return !text.isEmpty() && !text.contains(QLatin1Char(','))
        && DcmTag::findTagFromName(text.toLatin1().constData(), tag).good();
}

// Viewers send lists ("00081030,00080060"); the toolkit's own "0010,0020"
// form is one tag, so a value is split only when every piece names a tag.
QStringList includeFieldValues(const QString &value)
{
    const QStringList pieces = value.split(QLatin1Char(','));
    if (pieces.size() < 2)
        return { value };
    for (const QString &piece : pieces) {
        if (!isHexTag(piece) && !isKeyword(piece))
            return { value };
    }
    return pieces;
}

} // namespace

QidoParameters::QidoParameters(const Http::Request &request) : request(request)
{
    for (const auto &item : Http::queryItems(request)) {
        const QString &key = item.first;
        if (key.startsWith(QLatin1String("fuzzymatch"))) {
            if (item.second == QLatin1String("true"))
                fuzzy = true;
        } else if (key.startsWith(QLatin1String("includefield"))) {
            includeFields += includeFieldValues(item.second);
        } else if (key.startsWith(QLatin1String("limit"))) {
            pagingReadable = pagingNumber(item.second, limit) && pagingReadable;
        } else if (key.startsWith(QLatin1String("offset"))) {
            pagingReadable = pagingNumber(item.second, offset) && pagingReadable;
        }
    }
}

bool isQidoControlKey(const QString &name)
{
    static const char *const names[] = { "fuzzymatch", "includefield", "limit", "offset", "accept", "charset" };
    for (const char *control : names) {
        if (name.startsWith(QLatin1String(control)))
            return true;
    }
    return false;
}

QList<DcmTag> QidoParameters::includeFieldTags() const
{
    if (includeFields.contains(QStringLiteral("all")))
        return defaultQidoIncludeTags();
    QList<DcmTag> tags;
    for (const QString &value : includeFields)
        tags.append(parseIncludeFieldTag(value));
    return tags;
}

QString QidoParameters::baseUrl() const
{
    return requestBaseUrl(request);
}

QString requestBaseUrl(const Http::Request &request)
{
    const QString host = Http::requestedHost(request);
    if (host.isEmpty())
        return QStringLiteral("http://127.0.0.1:%1").arg(Config::wadoStudyWebServicePort.value());
    return Http::requestedScheme(request) + QStringLiteral("://") + host + Http::forwardedPrefix(request);
}

DcmTag parseIncludeFieldTag(const QString &value)
{
    const QString last = value.split(QLatin1Char('.')).last();
    if (isHexTag(last))
        return DcmTag(Uint16(last.left(4).toUInt(nullptr, 16)), Uint16(last.mid(4).toUInt(nullptr, 16)));
    DcmTag tag;
    if (DcmTag::findTagFromName(value.toLatin1().constData(), tag).good())
        return tag;
    return DcmTag(DCM_UndefinedTagKey);
}

QList<DcmTag> defaultQidoIncludeTags()
{
    static const DcmTagKey keys[] = {
        DCM_StudyDate, DCM_StudyTime, DCM_AccessionNumber, DCM_ModalitiesInStudy, DCM_ReferringPhysicianName,
        DCM_RetrieveURL, DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex,
        DCM_StudyInstanceUID, DCM_StudyID, DCM_NumberOfStudyRelatedSeries, DCM_NumberOfStudyRelatedInstances,
        DCM_Modality, DCM_SeriesDescription, DCM_SeriesInstanceUID, DCM_SeriesNumber,
        DCM_NumberOfSeriesRelatedInstances, DCM_PerformedProcedureStepStartDate,
        DCM_PerformedProcedureStepStartTime, DCM_ScheduledProcedureStepID, DCM_RequestedProcedureID,
        DCM_SOPClassUID, DCM_SOPInstanceUID, DCM_InstanceAvailability, DCM_InstanceNumber, DCM_Rows, DCM_Columns,
        DCM_BitsAllocated, DCM_NumberOfFrames,
    };
    QList<DcmTag> tags;
    for (const DcmTagKey &key : keys)
        tags.append(DcmTag(key));
    return tags;
}
