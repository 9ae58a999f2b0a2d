/*
 * Builds archive events and turns them into e-mails or AMQP messages. A typed constructor packs
 * its arguments into a JSON context inside a shared payload; toEmail() or toAmqpMessage() later
 * reads them back under the same keys, so an event rebuilt from its payload by fromData() gives
 * the same text as long as the configured AE title is unchanged. The name tables translate type
 * and status codes to their external names and back.
 */
#include "events/Event.h"

#include "core/ConfigKeys.h"

#include <QJsonValue>

namespace {

// Indexed by EventType::Code, so the order must follow the enum. If kCount grows without a new
// name here, the last entry is a null pointer.
const char *const typeNames[EventType::kCount] = {
    "test",
    "save-file-failed",
    "running-out-free-space",
    "free-space-is-over",
    "unavailiable-storage",
    "mwl-status-changed",
    "new-study-received",
    "new-series-received",
};

// Indexed by EventStatus::Code. The length 3 is written out in eventStatusName() and
// eventStatusFromName(), which must change along with this table.
const char *const statusNames[] = { "pending", "sent", "failed" };

// These keys tie the constructors to the message methods, also for payloads built elsewhere:
// renaming one makes contexts written under the old name read as empty text or 0.
const QString fileNameKey = QStringLiteral("fileName");
const QString errorMessageKey = QStringLiteral("errorMessage");
const QString storageIdKey = QStringLiteral("storageId");
const QString freeSpaceKey = QStringLiteral("freeSpace");
const QString storagePathKey = QStringLiteral("storagePath");
const QString accessionIdKey = QStringLiteral("accessionId");
const QString studyUidKey = QStringLiteral("studyUID");
const QString statusKey = QStringLiteral("status");
const QString uidKey = QStringLiteral("uid");

// The position found is the code itself, since both tables are in code order: "New-Study-Received"
// gives 6.
int nameIndex(const char *const *names, int count, const QString &name)
{
    for (int i = 0; i < count; ++i) {
        if (name.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// A number of the context in decimal; 0 when absent or not a number.
QString contextNumber(const QJsonObject &context, const QString &key)
{
    const QJsonValue value = context.value(key);
    // JSON numbers are doubles, so the cast drops a fraction and keeps large values out of
    // exponent notation: 512.7 gives "512". A number held as text, such as "512", gives "0".
    return QString::number(value.isDouble() ? qint64(value.toDouble()) : 0);
}

QString contextText(const QJsonObject &context, const QString &key)
{
    return context.value(key).toString();
}

QString aeTitle()
{
    return Config::dicomAeTitle.value();
}

// Sender and recipient stay unset; EmailSender adds them before sending.
Email::Message emailOf(const QString &subject, const QString &body)
{
    Email::Message message;
    message.setSubject(subject);
    message.addPart(makeEmailText(body));
    return message;
}

// Text made safe as XML character data: markup characters as entities,
// control characters that XML 1.1 allows only as references as references,
// NUL (never allowed) dropped. Values come from DICOM peers and the RIS.
QString xmlEscaped(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        const ushort code = c.unicode();
        switch (code) {
        case '&':
            escaped += QLatin1String("&amp;");
            break;
        case '<':
            escaped += QLatin1String("&lt;");
            break;
        case '>':
            escaped += QLatin1String("&gt;");
            break;
        case '"':
            escaped += QLatin1String("&quot;");
            break;
        case '\'':
            escaped += QLatin1String("&apos;");
            break;
        case 0:
            break;
        default:
            // Tab, line feed and carriage return pass unchanged, while code 0x1F becomes a
            // hexadecimal reference with the digits 1F. Surrogates also pass unchanged and in
            // order, so characters outside the 16-bit range stay whole.
            if ((code < 0x20 && code != '\t' && code != '\n' && code != '\r') || (code >= 0x7F && code <= 0x9F))
                escaped += QStringLiteral("&#x%1;").arg(QString::number(code, 16).toUpper());
            else
                escaped += c;
        }
    }
    return escaped;
}

// Version 1.1 is needed by xmlEscaped(): XML 1.0 forbids most control characters even as
// references.
const char *const xmlDeclaration = "<?xml version=\"1.1\" encoding=\"UTF-8\" ?>";

// The one-line body of a study or series message.
QString uidBody(const char *root, const QString &uid)
{
    // One arg() call with all the values replaces the markers in a single pass, so a "%2" inside
    // the uid stays plain text. Chained calls would substitute into it.
    return QStringLiteral("%1<%2>  <uid>%3</uid></%2>")
        .arg(QLatin1String(xmlDeclaration), QLatin1String(root), xmlEscaped(uid));
}

} // namespace

EventData::EventData() : eventTime(QDateTime::currentDateTime()) { }

EventData::EventData(quint8 type, const QJsonObject &context, const QString &subscriber, quint8 status, int id,
                     const QDateTime &eventTime, const QDateTime &deliveryTime)
    : status(status), type(type), id(id), subscriber(subscriber), eventTime(eventTime), deliveryTime(deliveryTime),
      context(context)
{
}

Event::Event() : m_data(EventDataPtr::create()) { }

Event::Event(quint8 type, const QJsonObject &context) : m_data(EventDataPtr::create(type, context)) { }

// Replacing a null payload keeps m_data non-null in every constructor, which the accessors rely on
// when they dereference it unchecked.
Event::Event(const EventDataPtr &data) : m_data(data ? data : EventDataPtr::create()) { }

Event::~Event() = default;

Email::Message Event::toEmail() const
{
    return Email::Message();
}

// Types 0 to 4 inherit this empty message and override only toEmail(); types 5 to 7 do the
// reverse.
AmqpMessage Event::toAmqpMessage() const
{
    return AmqpMessage();
}

EventPtr Event::fromData(const EventDataPtr &data)
{
    // Checked before the switch reads the type.
    if (!data)
        return EventPtr();
    // Each typed constructor takes the payload without checking its type, so this switch is what
    // keeps class and code matched. A new type needs a case here, or its stored events come back
    // as null.
    switch (data->type) {
    case EventType::Test:
        return EventPtr(new TestEmailEvent(data));
    case EventType::SaveFileFailed:
        return EventPtr(new SaveFileFailedError(data));
    case EventType::RunningOutFreeSpace:
        return EventPtr(new RunningOutFreeSpaceEvent(data));
    case EventType::FreeSpaceIsOver:
        return EventPtr(new FreeSpaceIsOverEvent(data));
    case EventType::UnavailableStorage:
        return EventPtr(new UnavailableStorageEvent(data));
    case EventType::MwlStatusChanged:
        return EventPtr(new MwlStatusChangedEvent(data));
    case EventType::NewStudyReceived:
        return EventPtr(new NewStudyReceivedEvent(data));
    case EventType::NewSeriesReceived:
        return EventPtr(new NewSeriesReceivedEvent(data));
    default:
        return EventPtr();
    }
}

TestEmailEvent::TestEmailEvent() : Event(EventType::Test, QJsonObject()) { }

Email::Message TestEmailEvent::toEmail() const
{
    return emailOf(QStringLiteral("Server test"), QStringLiteral("Test email from %1.").arg(aeTitle()));
}

// The fallback texts go into the context itself, so a stored event carries them too. An empty file
// name with the message "disk full" later reads as an error saving the file 'Unknown'.
SaveFileFailedError::SaveFileFailedError(const QString &fileName, const QString &errorMessage)
    : Event(EventType::SaveFileFailed,
            QJsonObject {
                { fileNameKey, fileName.isEmpty() ? QStringLiteral("Unknown") : fileName },
                { errorMessageKey, errorMessage.isEmpty() ? QStringLiteral("Something went wrong") : errorMessage } })
{
}

Email::Message SaveFileFailedError::toEmail() const
{
    const QJsonObject values = context();
    return emailOf(QStringLiteral("Error saving file on server"),
                   QStringLiteral("Error saving the file '%1' on the server %2: %3.")
                       .arg(contextText(values, fileNameKey), aeTitle(), contextText(values, errorMessageKey)));
}

// The casts to double are needed because JSON has no 64-bit integer type of its own here; whole
// numbers up to 2^53 survive the way back through contextNumber().
RunningOutFreeSpaceEvent::RunningOutFreeSpaceEvent(qint64 storageId, qint64 freeSpaceMb, const QString &storagePath)
    : Event(EventType::RunningOutFreeSpace,
            QJsonObject { { storageIdKey, double(storageId) },
                          { freeSpaceKey, double(freeSpaceMb) },
                          { storagePathKey, storagePath } })
{
}

Email::Message RunningOutFreeSpaceEvent::toEmail() const
{
    const QJsonObject values = context();
    return emailOf(QStringLiteral("The server is running out of free space"),
                   QStringLiteral("The free space in storage %1 (%2) on the server %3 is running out. "
                                  "Remaining space: %4 MB.")
                       .arg(contextNumber(values, storageIdKey), contextText(values, storagePathKey), aeTitle(),
                            contextNumber(values, freeSpaceKey)));
}

FreeSpaceIsOverEvent::FreeSpaceIsOverEvent(qint64 storageId, const QString &storagePath)
    : Event(EventType::FreeSpaceIsOver,
            QJsonObject { { storageIdKey, double(storageId) }, { storagePathKey, storagePath } })
{
}

Email::Message FreeSpaceIsOverEvent::toEmail() const
{
    const QJsonObject values = context();
    return emailOf(QStringLiteral("The server storage has run out of space"),
                   QStringLiteral("Free space ends in storage %1 (%2) on the server %3.")
                       .arg(contextNumber(values, storageIdKey), contextText(values, storagePathKey), aeTitle()));
}

UnavailableStorageEvent::UnavailableStorageEvent(qint64 storageId, const QString &storagePath)
    : Event(EventType::UnavailableStorage,
            QJsonObject { { storageIdKey, double(storageId) }, { storagePathKey, storagePath } })
{
}

Email::Message UnavailableStorageEvent::toEmail() const
{
    const QJsonObject values = context();
    return emailOf(QStringLiteral("Unavailable storage"),
                   QStringLiteral("Storage %1 (%2) is enabled, but unavailable on the server %3.")
                       .arg(contextNumber(values, storageIdKey), contextText(values, storagePathKey), aeTitle()));
}

MwlStatusChangedEvent::MwlStatusChangedEvent(const QString &accessionId, const QString &studyUID, const QString &status)
    : Event(EventType::MwlStatusChanged,
            QJsonObject { { accessionIdKey, accessionId }, { studyUidKey, studyUID }, { statusKey, status } })
{
}

AmqpMessage MwlStatusChangedEvent::toAmqpMessage() const
{
    const QJsonObject values = context();
    // Routing key first, then body, as AmqpMessage declares them. The study UID stays in the
    // context and is not published.
    return { QStringLiteral("mwl_state_rk"),
             QStringLiteral("%1<mwl>  <accession_number>%2</accession_number>  <status>%3</status></mwl>")
                 .arg(QLatin1String(xmlDeclaration), xmlEscaped(contextText(values, accessionIdKey)),
                      xmlEscaped(contextText(values, statusKey))) };
}

NewStudyReceivedEvent::NewStudyReceivedEvent(const QString &uid)
    : Event(EventType::NewStudyReceived, QJsonObject { { uidKey, uid } })
{
}

AmqpMessage NewStudyReceivedEvent::toAmqpMessage() const
{
    // Study and series events share the context key "uid"; only the type, and with it the routing
    // key and root element, tells them apart.
    return { QStringLiteral("pacs_new_study_rk"), uidBody("study", contextText(context(), uidKey)) };
}

NewSeriesReceivedEvent::NewSeriesReceivedEvent(const QString &uid)
    : Event(EventType::NewSeriesReceived, QJsonObject { { uidKey, uid } })
{
}

AmqpMessage NewSeriesReceivedEvent::toAmqpMessage() const
{
    return { QStringLiteral("pacs_new_series_rk"), uidBody("series", contextText(context(), uidKey)) };
}

QString eventTypeName(int type)
{
    // The range check keeps codes such as -1 and 255 (None) from reading outside the table.
    return type >= 0 && type < EventType::kCount ? QString::fromLatin1(typeNames[type]) : QString();
}

int eventTypeFromName(const QString &name)
{
    // Test for -1 before narrowing the result to quint8: it would become 255, which is
    // EventType::None and means every type in a subscription removal.
    return nameIndex(typeNames, EventType::kCount, name);
}

QString eventStatusName(int status)
{
    return status >= 0 && status < 3 ? QString::fromLatin1(statusNames[status]) : QString();
}

int eventStatusFromName(const QString &name)
{
    return nameIndex(statusNames, 3, name);
}

QSharedPointer<Email::MessageTextData> makeEmailText(const QString &text)
{
    return QSharedPointer<Email::MessageTextData>::create(text);
}

void registerEventMetaType()
{
    // Must run before the first Event goes through a queued connection, because Qt looks the type
    // up by name to copy the argument.
    qRegisterMetaType<Event>("Event");
}
