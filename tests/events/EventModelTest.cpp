// The event types: names, contexts, e-mails and AMQP messages.

#include "core/ConfigKeys.h"
#include "events/Event.h"
#include "tests/events/EventsTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QVariant>
#include <QXmlStreamReader>

#include <functional>

namespace {

// QJsonObject keeps its keys sorted, so equal objects give the same compact text whatever order
// they were filled in. That is why the expected contexts below list their keys alphabetically,
// such as errorMessage before fileName.
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The texts of the message's plain-text parts, in order.
QStringList textsOf(const Email::Message &message)
{
    // A part whose data is no MessageTextData is skipped silently. A comparison with this list
    // therefore pins the number, order and wording of the text parts, but tells nothing about
    // parts of another kind.
    QStringList texts;
    for (const auto &part : message.content()->parts()) {
        if (const auto *text = dynamic_cast<const Email::MessageTextData *>(part.data()))
            texts << text->text();
    }
    return texts;
}

// Sets dicom/ae_title for one test and puts the old value back.
class AeTitle
{
public:
    // The old title is read in the initialiser list, before the body overwrites the setting.
    explicit AeTitle(const QString &title) : previous(Config::dicomAeTitle.value())
    {
        Config::dicomAeTitle.setValue(title);
    }
    // Runs on every way out of the test's scope, also when a failed ASSERT returns early, so the
    // next test finds the old title.
    ~AeTitle() { Config::dicomAeTitle.setValue(previous); }

private:
    QString previous;
};

TEST(EventNames, TypeNamesBothWays)
{
    // The position in the array is the type number, so the order matters: "test" is 0 and
    // "new-series-received" is 7.
    const char *const names[] = { "test",
                                  "save-file-failed",
                                  "running-out-free-space",
                                  "free-space-is-over",
                                  "unavailiable-storage",
                                  "mwl-status-changed",
                                  "new-study-received",
                                  "new-series-received" };
    // Each name goes both ways, and once more in upper case, because the lookup by name ignores
    // case.
    for (int type = 0; type < 8; ++type) {
        EXPECT_EQ(eventTypeName(type), QLatin1String(names[type]));
        EXPECT_EQ(eventTypeFromName(QLatin1String(names[type])), type);
        EXPECT_EQ(eventTypeFromName(QString::fromLatin1(names[type]).toUpper()), type);
    }
    // 8 is the first number past the names, and 255 is the type a default-constructed Event has.
    // None of these has a name, so the result is an empty string.
    for (const int other : { -1, 8, 9, 255, 1000 })
        EXPECT_TRUE(eventTypeName(other).isEmpty()) << other;

    // Unknown names give -1; type 4 is named only with its own spelling.
    for (const char *unknown : { "unavailable-storage", "", "new-study", "new-study-received ", "6" })
        EXPECT_EQ(eventTypeFromName(QLatin1String(unknown)), -1) << unknown;
}

TEST(EventNames, StatusNamesBothWays)
{
    // Case is ignored here too, but the text is neither trimmed nor matched by its beginning:
    // "SENT" gives 1, while " sent" and "fail" give -1.
    const struct
    {
        const char *name;
        int status;
    } cases[] = { { "pending", 0 }, { "sent", 1 },     { "failed", 2 }, { "Failed", 2 }, { "SENT", 1 },
                  { "", -1 },       { "unknown", -1 }, { "fail", -1 },  { " sent", -1 } };
    for (const auto &c : cases)
        EXPECT_EQ(eventStatusFromName(QLatin1String(c.name)), c.status) << c.name;
    EXPECT_EQ(eventStatusName(0), "pending");
    EXPECT_EQ(eventStatusName(1), "sent");
    EXPECT_EQ(eventStatusName(2), "failed");
    EXPECT_TRUE(eventStatusName(3).isEmpty());
    EXPECT_TRUE(eventStatusName(255).isEmpty());
}

TEST(EventModel, EveryTypeCarriesItsContext)
{
    // The third row shows the fallbacks: an empty file name is stored as "Unknown" and an empty
    // error message as "Something went wrong".
    const struct
    {
        // The lambdas return typed events, but the function returns a plain Event, so the derived
        // part is cut off. Type and context survive because they live in the payload the base
        // carries.
        std::function<Event()> make;
        int type;
        const char *context;
    } cases[] = {
        { [] { return TestEmailEvent(); }, 0, "{}" },
        { [] { return SaveFileFailedError("/tmp/in/1.dcm", "disk full"); }, 1,
          R"({"errorMessage":"disk full","fileName":"/tmp/in/1.dcm"})" },
        { [] { return SaveFileFailedError("", ""); }, 1,
          R"({"errorMessage":"Something went wrong","fileName":"Unknown"})" },
        { [] { return RunningOutFreeSpaceEvent(3, 120, "D:/store"); }, 2,
          R"({"freeSpace":120,"storageId":3,"storagePath":"D:/store"})" },
        { [] { return FreeSpaceIsOverEvent(4, "/srv/a"); }, 3, R"({"storageId":4,"storagePath":"/srv/a"})" },
        { [] { return UnavailableStorageEvent(5, "/srv/b"); }, 4, R"({"storageId":5,"storagePath":"/srv/b"})" },
        { [] { return MwlStatusChangedEvent("ACC1", "1.2.3", "COMPLETED"); }, 5,
          R"({"accessionId":"ACC1","status":"COMPLETED","studyUID":"1.2.3"})" },
        { [] { return NewStudyReceivedEvent("1.2.3"); }, 6, R"({"uid":"1.2.3"})" },
        { [] { return NewSeriesReceivedEvent("1.2.3.4"); }, 7, R"({"uid":"1.2.3.4"})" },
    };
    for (const auto &c : cases) {
        // Taken before the event is built, so that the event time must lie between this moment and
        // the later check. Both bounds are inclusive, as the clock may not advance in between.
        const QDateTime before = QDateTime::currentDateTime();
        const Event event = c.make();
        SCOPED_TRACE(c.context);
        EXPECT_EQ(event.type(), c.type);
        EXPECT_EQ(compact(event.context()), QLatin1String(c.context));
        EXPECT_EQ(event.status(), EventStatus::Pending);
        // -1 stands for an event that has no database row yet.
        EXPECT_EQ(event.id(), -1);
        EXPECT_TRUE(event.subscriber().isEmpty());
        EXPECT_GE(event.eventTime(), before);
        EXPECT_LE(event.eventTime(), QDateTime::currentDateTime());
        // QDateTime compares instants, so the two bounds above would also accept a time kept in
        // UTC. The time spec has to be checked on its own.
        EXPECT_EQ(event.eventTime().timeSpec(), Qt::LocalTime);
        EXPECT_TRUE(event.deliveryTime().isNull());
    }

    // A default event has type 255 and an empty context, yet it still gets a valid event time.
    const Event none;
    EXPECT_EQ(none.type(), 255);
    EXPECT_TRUE(none.context().isEmpty());
    EXPECT_EQ(none.id(), -1);
    EXPECT_TRUE(none.eventTime().isValid());
    EXPECT_TRUE(none.deliveryTime().isNull());
}

TEST(EventModel, EmailsOfTheFiveEmailTypes)
{
    // Has to be set before toEmail() runs, since the title is read while the text is built.
    AeTitle title("ARCHIVE");
    const struct
    {
        std::function<Event()> make;
        const char *subject;
        const char *body;
    } cases[] = {
        { [] { return TestEmailEvent(); }, "Server test", "Test email from ARCHIVE." },
        { [] { return SaveFileFailedError("a.dcm", "no device"); }, "Error saving file on server",
          "Error saving the file 'a.dcm' on the server ARCHIVE: no device." },
        { [] { return RunningOutFreeSpaceEvent(3, 120, "D:/store"); }, "The server is running out of free space",
          "The free space in storage 3 (D:/store) on the server ARCHIVE is running out. Remaining space: 120 MB." },
        { [] { return FreeSpaceIsOverEvent(7, "/data"); }, "The server storage has run out of space",
          "Free space ends in storage 7 (/data) on the server ARCHIVE." },
        { [] { return UnavailableStorageEvent(2, "/mnt/nas"); }, "Unavailable storage",
          "Storage 2 (/mnt/nas) is enabled, but unavailable on the server ARCHIVE." },
        // Placeholders inside values are not filled again.
        { [] { return SaveFileFailedError("%2%3.dcm", "%1 lost"); }, "Error saving file on server",
          "Error saving the file '%2%3.dcm' on the server ARCHIVE: %1 lost." },
        // Numbers missing from the context are 0, texts empty.
        { [] { return FreeSpaceIsOverEvent(QJsonObject()); }, "The server storage has run out of space",
          "Free space ends in storage 0 () on the server ARCHIVE." },
    };
    for (const auto &c : cases) {
        // A plain Event that has lost the overrides of its type; only its payload is used from
        // here on.
        const Event typed = c.make();
        SCOPED_TRACE(c.body);
        // What the delivery does: rebuild the typed event from the payload.
        const EventPtr event = Event::fromData(typed.data());
        // fromData() returns null for a type it does not know, and the pointer is dereferenced
        // next, so the test must stop here.
        ASSERT_TRUE(event);
        const Email::Message message = event->toEmail();
        EXPECT_EQ(message.subject(), QLatin1String(c.subject));
        EXPECT_EQ(textsOf(message), QStringList { QLatin1String(c.body) });
        // The event supplies subject and text only; recipient and sender are still empty at this
        // point.
        EXPECT_TRUE(message.to().isEmpty());
        EXPECT_TRUE(message.sender().address.isEmpty());
        // An e-mail type has no AMQP form and answers with an empty routing key and body instead
        // of failing.
        const AmqpMessage none = event->toAmqpMessage();
        EXPECT_TRUE(none.routingKey.isEmpty());
        EXPECT_TRUE(none.body.isEmpty());
    }
}

TEST(EventModel, EmailNamesTheServerAsItIsWhenBuilt)
{
    AeTitle title("FIRST");
    const TestEmailEvent event;
    // Changes the setting directly, after the event was built under "FIRST". The guard still
    // restores the value from before the test, because it saved that one and not "FIRST".
    Config::dicomAeTitle.setValue("SECOND");
    EXPECT_EQ(textsOf(event.toEmail()), QStringList { "Test email from SECOND." });
}

TEST(EventModel, AmqpMessagesOfTheThreeAmqpTypes)
{
    // In the escaping cases "</uid>" becomes "&lt;/uid&gt;", so a value cannot close its own
    // element. U+001B turns into "&#x1B;", a reference XML 1.1 allows and 1.0 does not, and
    // U+0000, which neither allows, is dropped. The study UID of a status change stays in the
    // context but is not part of the body.
    const struct
    {
        std::function<Event()> make;
        const char *routingKey;
        const char *body;
    } cases[] = {
        { [] { return MwlStatusChangedEvent("ACC-7", "1.2.840.1", "IN PROGRESS"); }, "mwl_state_rk",
          R"(<?xml version="1.1" encoding="UTF-8" ?><mwl>  <accession_number>ACC-7</accession_number>  )"
          R"(<status>IN PROGRESS</status></mwl>)" },
        { [] { return NewStudyReceivedEvent("1.2.3"); }, "pacs_new_study_rk",
          R"(<?xml version="1.1" encoding="UTF-8" ?><study>  <uid>1.2.3</uid></study>)" },
        { [] { return NewSeriesReceivedEvent("1.2.3.4"); }, "pacs_new_series_rk",
          R"(<?xml version="1.1" encoding="UTF-8" ?><series>  <uid>1.2.3.4</uid></series>)" },
        // Values are XML-escaped; control characters become references.
        { [] { return NewStudyReceivedEvent("1.2</uid><uid>9"); }, "pacs_new_study_rk",
          R"(<?xml version="1.1" encoding="UTF-8" ?><study>  <uid>1.2&lt;/uid&gt;&lt;uid&gt;9</uid></study>)" },
        { [] { return MwlStatusChangedEvent("A&B \"x\" 'y'", "", QString("DONE") + QChar(0x1b) + QChar(0)); },
          "mwl_state_rk",
          R"(<?xml version="1.1" encoding="UTF-8" ?><mwl>  <accession_number>A&amp;B &quot;x&quot; &apos;y&apos;)"
          R"(</accession_number>  <status>DONE&#x1B;</status></mwl>)" },
        // Placeholders inside values are not filled again.
        { [] { return MwlStatusChangedEvent("%2", "", "%1"); }, "mwl_state_rk",
          R"(<?xml version="1.1" encoding="UTF-8" ?><mwl>  <accession_number>%2</accession_number>  )"
          R"(<status>%1</status></mwl>)" },
    };
    for (const auto &c : cases) {
        const Event typed = c.make();
        SCOPED_TRACE(c.body);
        const EventPtr event = Event::fromData(typed.data());
        ASSERT_TRUE(event);
        const AmqpMessage message = event->toAmqpMessage();
        EXPECT_EQ(message.routingKey, QLatin1String(c.routingKey));
        EXPECT_EQ(message.body, QString::fromUtf8(c.body));
        EXPECT_FALSE(message.body.contains(QLatin1Char('\n')));
        // The reverse of the e-mail types: an AMQP type yields a message without subject and
        // without parts.
        const Email::Message none = event->toEmail();
        EXPECT_TRUE(none.subject().isEmpty());
        EXPECT_TRUE(none.content()->parts().isEmpty());
    }
}

TEST(EventModel, AmqpBodiesParseBackToTheValues)
{
    // Mixes markup, quotes, a ready-made entity, "]]>" and a non-ASCII letter. If the "&" of
    // "&amp;" were not escaped again, the reader would give back a bare "&" and the comparison
    // would fail.
    const QString hostile = QStringLiteral("<a href=\"x\">&amp;</a> ]]> 'ü'");
    const MwlStatusChangedEvent event(hostile, "1.2", hostile + "!");
    // The reader handles XML 1.0: the elements after the declaration.
    const QString body = event.toAmqpMessage().body;
    // The first "?>" is the end of the declaration, as it opens the body; the 2 skips those two
    // characters.
    const QString element = body.mid(body.indexOf(QLatin1String("?>")) + 2);
    QXmlStreamReader reader(element);
    QStringList texts;
    // Continuing on mwl makes the next call descend into its children. readElementText() consumes
    // a child up to its end tag, so the following call finds the sibling, and the end of mwl ends
    // the loop.
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("mwl"))
            continue;
        texts << reader.readElementText();
    }
    EXPECT_FALSE(reader.hasError()) << qPrintable(reader.errorString());
    EXPECT_EQ(texts, QStringList({ hostile, hostile + "!" }));
}

TEST(EventModel, FromDataRestoresTheTypedEventSharingThePayload)
{
    const NewStudyReceivedEvent raised("1.2.3");
    // A queued signal hands over a plain Event.
    const QVariant travelled = QVariant::fromValue<Event>(raised);
    const Event plain = travelled.value<Event>();
    EXPECT_EQ(plain.data(), raised.data());
    EXPECT_TRUE(plain.toAmqpMessage().body.isEmpty());

    // The type number in the payload is enough to bring back the class, and with it the routing
    // key the plain copy could not give.
    const EventPtr typed = Event::fromData(plain.data());
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->data(), raised.data());
    EXPECT_EQ(typed->toAmqpMessage().routingKey, "pacs_new_study_rk");
    EXPECT_NE(dynamic_cast<NewStudyReceivedEvent *>(typed.data()), nullptr);

    // Builds a payload with an empty context, so the type number alone decides the class. The
    // returned pointer owns the event; the raw pointers below are only compared with null while
    // that temporary still lives.
    const auto kind = [](int type) { return Event::fromData(EventDataPtr::create(quint8(type), QJsonObject())); };
    EXPECT_NE(dynamic_cast<TestEmailEvent *>(kind(0).data()), nullptr);
    EXPECT_NE(dynamic_cast<SaveFileFailedError *>(kind(1).data()), nullptr);
    EXPECT_NE(dynamic_cast<RunningOutFreeSpaceEvent *>(kind(2).data()), nullptr);
    EXPECT_NE(dynamic_cast<FreeSpaceIsOverEvent *>(kind(3).data()), nullptr);
    EXPECT_NE(dynamic_cast<UnavailableStorageEvent *>(kind(4).data()), nullptr);
    EXPECT_NE(dynamic_cast<MwlStatusChangedEvent *>(kind(5).data()), nullptr);
    EXPECT_NE(dynamic_cast<NewStudyReceivedEvent *>(kind(6).data()), nullptr);
    EXPECT_NE(dynamic_cast<NewSeriesReceivedEvent *>(kind(7).data()), nullptr);
    // 255 is a plain event's own type, and it too gives null rather than a plain Event.
    for (const int unknown : { 8, 9, 12, 255 })
        EXPECT_FALSE(kind(unknown)) << unknown;
    EXPECT_FALSE(Event::fromData(EventDataPtr()));
}

TEST(EventModel, RegisteredForQueuedSignals)
{
    // The name is looked up before qMetaTypeId<Event>() is called, because that call registers the
    // type as well. Both must lead to the same id for a queued connection to copy the argument.
    registerEventMetaType();
    const int id = QMetaType::type("Event");
    EXPECT_NE(id, QMetaType::UnknownType);
    EXPECT_EQ(id, qMetaTypeId<Event>());
}

} // namespace
