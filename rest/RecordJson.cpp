/*
 * Turns database records of studies, series and objects into JSON and sorts series and objects for
 * viewing. Number texts are read leniently in both jobs but with different results: the JSON shows
 * 0 for a text that is no number, while the sort puts it last. Dates and times of a series are
 * joined by formatDicomDateTime, whereas studies and objects pass theirs on as stored.
 */
#include "rest/RecordJson.h"

#include "database/DicomObject.h"
#include "database/Series.h"
#include "database/Study.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QTime>

#include <algorithm>
#include <utility>

namespace {

// A decimal integer text as a number; 0 for anything else.
int numberOrZero(const QString &text)
{
    // Surrounding blanks are dropped, as DICOM pads its values: " 7 " gives 7. A number too large
    // for int fails the conversion and gives 0 as well.
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? value : 0;
}

// HHmmss with an optional fraction of which the first three digits count;
// an invalid time when the seconds are missing.
QTime readDicomTime(const QString &text)
{
    // Ten characters hold HHmmss, the point and three digits, so "101530.123456" is cut to
    // "101530.123" and the microseconds are dropped, not rounded.
    const QString cut = text.left(10);
    const QString whole = cut.section(QLatin1Char('.'), 0, 0);
    if (whole.size() != 6)
        return {};
    int milliseconds = 0;
    if (cut.contains(QLatin1Char('.'))) {
        // "101530.5" gives the fraction "5", which is padded to "500" and read as 500
        // milliseconds. Without the padding it would count as 5.
        const QString fraction = cut.section(QLatin1Char('.'), 1);
        bool ok = !fraction.isEmpty();
        // ".5" is half a second: pad the fraction to milliseconds.
        milliseconds = fraction.leftJustified(3, QLatin1Char('0')).toInt(&ok);
        if (!ok)
            return {};
    }
    const QTime time = QTime::fromString(whole, QStringLiteral("HHmmss"));
    return time.isValid() ? time.addMSecs(milliseconds) : QTime();
}

} // namespace

QString formatDicomDateTime(const QString &date, const QString &time)
{
    const QDate day = QDate::fromString(date, QStringLiteral("yyyyMMdd"));
    if (!day.isValid())
        return QString();
    // An unreadable time does not spoil a readable date: "20240131" with "10" gives "2024-01-31
    // 00:00:00.000".
    QTime clock = readDicomTime(time);
    if (!clock.isValid())
        clock = QTime(0, 0);
    return QDateTime(day, clock).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QJsonObject studyToJson(const Study *study)
{
    return {
        { QStringLiteral("uid"), study->studyUid },
        { QStringLiteral("patient"),
          QJsonObject{ { QStringLiteral("name"), study->patientName },
                       { QStringLiteral("id"), study->pid },
                       { QStringLiteral("sex"), study->patientSex },
                       { QStringLiteral("dob"), study->patientDob } } },
        { QStringLiteral("accessionNumber"), study->accessionNumber() },
        { QStringLiteral("date"), study->studyDate },
        { QStringLiteral("time"), study->studyTime },
        { QStringLiteral("description"), study->description },
        { QStringLiteral("modality"), study->modalities },
        { QStringLiteral("seriesCount"), study->seriesCount },
        { QStringLiteral("objectsCount"), study->imagesCount },
    };
}

QJsonObject seriesToJson(const Series *series, bool withStatus)
{
    QJsonObject json{
        { QStringLiteral("uid"), series->uid },
        { QStringLiteral("description"), series->description },
        { QStringLiteral("datetime"), formatDicomDateTime(series->date, series->time) },
        { QStringLiteral("number"), numberOrZero(series->number) },
        { QStringLiteral("modality"), series->modality },
        { QStringLiteral("objectsCount"), series->objectsCount },
        { QStringLiteral("sopClassUids"), QJsonArray::fromStringList(series->sopClassUids) },
        { QStringLiteral("transferSyntaxUids"), QJsonArray::fromStringList(series->transferSyntaxUids) },
        { QStringLiteral("framesCount"), series->framesCount },
    };
    // The flags are written as integers, not as JSON booleans or names, so their numeric values
    // are part of the format.
    if (withStatus)
        json.insert(QStringLiteral("status"),
                    QJsonObject{ { QStringLiteral("uploaded"), int(series->uploaded) },
                                 { QStringLiteral("compressed"), int(series->compressed) } });
    return json;
}

QJsonObject objectToJson(const DicomObject *object)
{
    return {
        { QStringLiteral("sopInstanceUid"), object->sopInstanceUid },
        { QStringLiteral("sopClassUid"), object->sopClassUid },
        { QStringLiteral("transferSyntaxUid"), object->transferSyntaxUid },
        { QStringLiteral("date"), object->date },
        { QStringLiteral("time"), object->time },
        { QStringLiteral("number"), numberOrZero(object->number) },
    };
}

namespace {

// The key of a number text: numbers first, by value, then the rest.
std::pair<bool, qlonglong> numberKey(const QString &text)
{
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok);
    // False sorts before true, so the negated flag puts numbers first. "2" gives (false, 2), "10"
    // gives (false, 10) and "" gives (true, 0); texts that are no number all share that last key
    // and are ordered by id alone.
    return { !ok, ok ? value : 0 };
}

template<typename Records> void sortByNumberThenId(Records &records)
{
    using Record = typename Records::value_type;
    // The elements are pointers, so only pointers move and the records stay in place. None may be
    // null, as number and id are read from each. Numbers are parsed anew at every comparison.
    std::stable_sort(records.begin(), records.end(), [](const Record left, const Record right) {
        return std::make_pair(numberKey(left->number), left->id) < std::make_pair(numberKey(right->number), right->id);
    });
}

} // namespace

void sortInViewingOrder(QVector<DicomObject *> &objects)
{
    sortByNumberThenId(objects);
}

void sortInViewingOrder(QList<Series *> &series)
{
    sortByNumberThenId(series);
}
