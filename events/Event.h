#pragma once

#include "events/email/EmailMessage.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>

// Codes of the eight event types, as stored in EVENT_TYPE and
// NOTIFICATION_SUBSCRIPTIONS.
namespace EventType {
enum Code : quint8 {
    Test = 0,
    SaveFileFailed = 1,
    RunningOutFreeSpace = 2,
    FreeSpaceIsOver = 3,
    UnavailableStorage = 4,
    MwlStatusChanged = 5,
    NewStudyReceived = 6,
    NewSeriesReceived = 7,
    None = 255, // no type; with a subscription removal: every type
};
constexpr int kCount = 8;
} // namespace EventType

// Delivery statuses of a stored event, as stored in STATUS.
namespace EventStatus {
enum Code : quint8 { Pending = 0, Sent = 1, Failed = 2 };
}

// The payload of one event, shared between the copies of an Event.
struct EventData
{
    // Type 255, empty context, pending, id -1, event time now.
    EventData();
    EventData(quint8 type, const QJsonObject &context, const QString &subscriber = QString(),
              quint8 status = EventStatus::Pending, int id = -1,
              const QDateTime &eventTime = QDateTime::currentDateTime(), const QDateTime &deliveryTime = QDateTime());

    quint8 status = EventStatus::Pending;
    quint8 type = EventType::None;
    int id = -1; // row id once stored
    QString subscriber; // "scheme://target"; empty until stored for one subscriber
    QDateTime eventTime; // local time of the event
    QDateTime deliveryTime; // null until sent
    QJsonObject context; // type-specific fields
};
using EventDataPtr = QSharedPointer<EventData>;

// What an event publishes to an AMQP exchange.
struct AmqpMessage
{
    QString routingKey;
    QString body;
};

class Event;
using EventPtr = QSharedPointer<Event>;

// Something that happened in the archive that subscribers may hear of. A small
// value type: copies share one payload. The subclasses add no fields; they
// only say what the event turns into as an e-mail or an AMQP message, so an
// Event that travelled through a queued signal (a plain Event) gets its
// behaviour back from its payload's type with fromData().
class Event
{
public:
    // Type 255, empty context.
    Event();
    Event(quint8 type, const QJsonObject &context);
    explicit Event(const EventDataPtr &data);
    virtual ~Event();

    // The e-mail of this event; the base gives a message without subject and
    // with an empty content part.
    virtual Email::Message toEmail() const;
    // The AMQP message of this event; the base gives empty texts.
    virtual AmqpMessage toAmqpMessage() const;

    EventDataPtr data() const { return m_data; }
    quint8 type() const { return m_data->type; }
    quint8 status() const { return m_data->status; }
    int id() const { return m_data->id; }
    QString subscriber() const { return m_data->subscriber; }
    QDateTime eventTime() const { return m_data->eventTime; }
    QDateTime deliveryTime() const { return m_data->deliveryTime; }
    QJsonObject context() const { return m_data->context; }

    // The typed event of a payload, sharing it; null for a null payload or a
    // type outside 0..7.
    static EventPtr fromData(const EventDataPtr &data);

private:
    EventDataPtr m_data;
};
Q_DECLARE_METATYPE(Event)

// Type 0 "test": the administration API's test e-mail.
class TestEmailEvent : public Event
{
public:
    TestEmailEvent();
    explicit TestEmailEvent(const EventDataPtr &data) : Event(data) { }
    Email::Message toEmail() const override;
};

// Type 1 "save-file-failed": a received file could not be archived.
class SaveFileFailedError : public Event
{
public:
    // Empty texts become "Unknown" and "Something went wrong".
    SaveFileFailedError(const QString &fileName, const QString &errorMessage);
    explicit SaveFileFailedError(const EventDataPtr &data) : Event(data) { }
    Email::Message toEmail() const override;
};

// Type 2 "running-out-free-space": a storage device has less free space than
// the notification limit.
class RunningOutFreeSpaceEvent : public Event
{
public:
    RunningOutFreeSpaceEvent(qint64 storageId, qint64 freeSpaceMb, const QString &storagePath);
    explicit RunningOutFreeSpaceEvent(const EventDataPtr &data) : Event(data) { }
    Email::Message toEmail() const override;
};

// Type 3 "free-space-is-over": a storage device is full.
class FreeSpaceIsOverEvent : public Event
{
public:
    FreeSpaceIsOverEvent(qint64 storageId, const QString &storagePath);
    explicit FreeSpaceIsOverEvent(const QJsonObject &context) : Event(EventType::FreeSpaceIsOver, context) { }
    explicit FreeSpaceIsOverEvent(const EventDataPtr &data) : Event(data) { }
    Email::Message toEmail() const override;
};

// Type 4 "unavailiable-storage" (the external name is spelt so): an enabled
// storage device cannot be reached.
class UnavailableStorageEvent : public Event
{
public:
    UnavailableStorageEvent(qint64 storageId, const QString &storagePath);
    explicit UnavailableStorageEvent(const QJsonObject &context) : Event(EventType::UnavailableStorage, context) { }
    explicit UnavailableStorageEvent(const EventDataPtr &data) : Event(data) { }
    Email::Message toEmail() const override;
};

// Type 5 "mwl-status-changed": a worklist step changed its status.
class MwlStatusChangedEvent : public Event
{
public:
    MwlStatusChangedEvent(const QString &accessionId, const QString &studyUID, const QString &status);
    explicit MwlStatusChangedEvent(const EventDataPtr &data) : Event(data) { }
    AmqpMessage toAmqpMessage() const override;
};

// Type 6 "new-study-received", with the Study Instance UID.
class NewStudyReceivedEvent : public Event
{
public:
    explicit NewStudyReceivedEvent(const QString &uid);
    explicit NewStudyReceivedEvent(const EventDataPtr &data) : Event(data) { }
    AmqpMessage toAmqpMessage() const override;
};

// Type 7 "new-series-received", with the Series Instance UID.
class NewSeriesReceivedEvent : public Event
{
public:
    explicit NewSeriesReceivedEvent(const QString &uid);
    explicit NewSeriesReceivedEvent(const EventDataPtr &data) : Event(data) { }
    AmqpMessage toAmqpMessage() const override;
};

// The external name of a type ("new-study-received"); empty for other codes.
QString eventTypeName(int type);
// The type of a name, letter case ignored; -1 when unknown.
int eventTypeFromName(const QString &name);
// "pending", "sent", "failed"; empty for other codes.
QString eventStatusName(int status);
// The status of a name, letter case ignored; -1 when unknown.
int eventStatusFromName(const QString &name);

// A plain-text e-mail part holding text.
QSharedPointer<Email::MessageTextData> makeEmailText(const QString &text);

// Registers the meta-type "Event" for queued signals (idempotent).
void registerEventMetaType();
