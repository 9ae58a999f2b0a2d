/*
 * Delivers pending events on a worker thread, driven by timers on the manager's thread.
 * processEvents starts a pass or, if one runs, sets its again flag; run hands the rows to deliver
 * one by one and reads the list anew when the flag is set. onPassFinished starts another pass for
 * a request that came too late for the last one. Progress is kept in the status of the rows, so a
 * pass can end between two rows and a later one goes on from there.
 */
#include "events/EventManager.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "events/EventDAO.h"
#include "events/NotifySender.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace {

EventManager *g_instance = nullptr;

} // namespace

// ---- delivery thread --------------------------------------------------------

EventManager::ProcessEventsThread::ProcessEventsThread(int attempts) : m_attempts(attempts) { }

void EventManager::ProcessEventsThread::requestAgain()
{
    QWriteLocker locker(&m_againLock);
    m_again = true;
}

void EventManager::ProcessEventsThread::clearAgain()
{
    QWriteLocker locker(&m_againLock);
    m_again = false;
}

bool EventManager::ProcessEventsThread::isAgainRequested() const
{
    QReadLocker locker(&m_againLock);
    return m_again;
}

// Were the test and the clearing done under separate locks, a request made between them would be
// wiped out unseen.
bool EventManager::ProcessEventsThread::finishUnlessAgain()
{
    QWriteLocker locker(&m_againLock);
    if (!m_again)
        return true;
    m_again = false;
    return false;
}

// Left set, the stop flag would end the next run before its first row.
void EventManager::ProcessEventsThread::clearStop()
{
    QWriteLocker locker(&lock);
    stopped = false;
}

void EventManager::ProcessEventsThread::run()
{
    QList<EventDataPtr> rows;
    bool readable = EventDAO::getPendingEvents(rows);
    bool listDone = false;
    int next = 0;
    // Each turn delivers one row or reads the list again. With rows A, B, C and a request made
    // during A, next is 1, so the flag is cleared and the new list holds B, C and whatever was
    // added. The flag is cleared before the read so that a request made during the read stays set
    // and causes another one.
    while (readable && !isStopped()) {
        if (next >= rows.size()) {
            // Done, unless a request came meanwhile (taken atomically, so a
            // later one is left for the manager to start the next pass).
            listDone = finishUnlessAgain();
            if (listDone)
                break;
        } else if (next > 0 && isAgainRequested()) {
            // The rows marked so far are no longer pending: read the list
            // anew instead of merging.
            clearAgain();
        } else {
            deliver(rows.at(next++));
            continue;
        }
        rows.clear();
        readable = EventDAO::getPendingEvents(rows);
        next = 0;
    }
    // After a stop or a failed read a waiting request is dropped, so onPassFinished does not start
    // a new pass at once. After a normal end the flag is left alone, as it may hold a request made
    // since.
    if (!listDone)
        clearAgain();
    clearStop();
}

// Each way out marks the row, because a row left pending would be picked up again by the next
// read.
void EventManager::ProcessEventsThread::deliver(const EventDataPtr &row)
{
    const EventPtr event = Event::fromData(row);
    if (!event) {
        LogRecord(LogLevel::Error, LogCategory::Notifications) << "Unable to process event with id " << row->id;
        EventDAO::setEventFailed(row->id);
        return;
    }
    QString target;
    const NotifySenderPtr sender = findNotifySender(row->subscriber, target);
    if (!sender) {
        LogRecord(LogLevel::Error, LogCategory::Notifications)
            << "Could not find sender entity for address: " << row->subscriber;
        EventDAO::setEventFailed(row->id);
        return;
    }
    bool sent = false;
    // Tries follow one another without a pause and end at the first success. With m_attempts at 0
    // nothing is sent and the row is marked failed.
    for (int attempt = 0; attempt < m_attempts && !sent; ++attempt)
        sent = sender->send(*event, target);
    if (sent) {
        EventDAO::setEventSent(row->id, QDateTime::currentDateTime());
        return;
    }
    LogRecord(LogLevel::Error, LogCategory::Notifications)
        << QStringLiteral("Event (type '%1') delivery error to %2.").arg(eventTypeName(row->type), row->subscriber);
    EventDAO::setEventFailed(row->id);
}

// ---- manager ----------------------------------------------------------------

EventManager *EventManager::instance()
{
    if (!g_instance) {
        g_instance = new EventManager();
        if (QCoreApplication *application = QCoreApplication::instance())
            g_instance->moveToThread(application->thread());
    }
    return g_instance;
}

void EventManager::destroyInstance()
{
    delete g_instance;
    g_instance = nullptr;
}

// The timers are children of the manager, so moveToThread in instance() takes them along. The
// configured interval is in seconds: 30 becomes 30000 ms.
EventManager::EventManager()
    : m_checkIntervalMs(Config::eventsCheckInterval.value() * 1000), m_checkTimer(this), m_purgeTimer(this),
      m_thread(Config::eventsAttemptsProcessEvent.value())
{
    m_checkTimer.setInterval(m_checkIntervalMs);
    m_purgeTimer.setInterval(kPurgeIntervalMs);
    connect(&m_checkTimer, &QTimer::timeout, this, &EventManager::processEvents);
    connect(&m_purgeTimer, &QTimer::timeout, this, &EventManager::removeOutdatedEvents);
    // A request made after the pass took its last look is picked up here.
    connect(&m_thread, &QThread::finished, this, &EventManager::onPassFinished, Qt::QueuedConnection);
}

EventManager::~EventManager()
{
    stop();
    if (g_instance == this)
        g_instance = nullptr;
}

void EventManager::startPurgeTimer()
{
    m_purgeTimer.start(kPurgeIntervalMs);
}

void EventManager::startCheckTimer()
{
    m_checkTimer.start(m_checkIntervalMs);
}

bool EventManager::waitForDelivery(unsigned long timeoutMs)
{
    return m_thread.wait(timeoutMs);
}

void EventManager::processEvents()
{
    if (m_stopping)
        return;
    if (m_thread.isRunning())
        m_thread.requestAgain();
    else
        m_thread.start();
}

void EventManager::removeOutdatedEvents()
{
    // The job calls a static function and needs no manager, so stop() does not wait for it. Its
    // result is dropped.
    QtConcurrent::run(QThreadPool::globalInstance(), &EventDAO::removeOutdatedEvents);
}

void EventManager::onPassFinished()
{
    // The call is queued, so processEvents may have started a pass in the meantime; that pass then
    // deals with the flag itself.
    if (!m_stopping && !m_thread.isRunning() && m_thread.isAgainRequested()) {
        m_thread.clearAgain();
        m_thread.start();
    }
}

void EventManager::stop()
{
    // Set first, so that a timer tick or finished signal handled later starts nothing. A QTimer
    // must be stopped on its own thread, which is therefore where the manager has to be destroyed.
    m_stopping = true;
    m_checkTimer.stop();
    m_purgeTimer.stop();
    m_thread.clearAgain();
    m_thread.requestStop();
    // A send in progress is completed and its row marked; no later row is sent.
    m_thread.wait();
}
