/*
 * Shuts down sockets that pass a deadline or outlive a stop request. SocketWatch::watch files an
 * entry under a fresh token and returns a handle whose deleter removes it; meanwhile one
 * background thread walks the entries and shuts down those that are due. A single mutex guards the
 * map, the token counter and the ending flag, and the thread lets go of it only while it waits.
 */
#include "dicom/net/SocketWatch.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <sys/socket.h>

using Dicom::SocketWatch;

namespace {

class WatchThread
{
public:
    static WatchThread &instance()
    {
        static WatchThread watch;
        return watch;
    }

    unsigned long long arm(int socket, SocketWatch::Clock::time_point deadline,
                           std::shared_ptr<const std::atomic<bool>> stopFlag, std::chrono::milliseconds grace)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!worker.joinable())
            worker = std::thread([this] { watch(); });
        const unsigned long long token = ++lastToken;
        entries[token] = Entry { socket, deadline, std::move(stopFlag), grace, false };
        return token;
    }

    void disarm(unsigned long long token)
    {
        // The thread holds this lock for its whole pass, so once the entry is erased it no longer
        // touches the socket. A token whose entry the thread has already dropped is simply not
        // found.
        std::lock_guard<std::mutex> lock(mutex);
        entries.erase(token);
    }

private:
    struct Entry
    {
        int socket;
        SocketWatch::Clock::time_point deadline;
        std::shared_ptr<const std::atomic<bool>> stopFlag;
        std::chrono::milliseconds grace;
        bool stopSeen;
    };

    WatchThread() = default;
    ~WatchThread()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending = true;
        }
        wake.notify_all();
        if (worker.joinable())
            worker.join();
    }

    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!ending) {
            wake.wait_for(lock, std::chrono::milliseconds(250));
            const SocketWatch::Clock::time_point now = SocketWatch::Clock::now();
            for (auto it = entries.begin(); it != entries.end();) {
                Entry &entry = it->second;
                // A stop can only bring the deadline forward. With 10 s left and a grace of 2 s
                // the socket is due after 2 s; with 1 s left it is still due after 1 s.
                if (!entry.stopSeen && entry.stopFlag && entry.stopFlag->load()) {
                    entry.stopSeen = true;
                    entry.deadline = std::min(entry.deadline, now + entry.grace);
                }
                if (now >= entry.deadline) {
                    ::shutdown(entry.socket, SHUT_RDWR);
                    it = entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::map<unsigned long long, Entry> entries;
    unsigned long long lastToken = 0;
    bool ending = false;
    std::thread worker;
};

} // namespace

std::shared_ptr<void> SocketWatch::watch(int socket, Clock::time_point deadline,
                                         std::shared_ptr<const std::atomic<bool>> stopFlag,
                                         std::chrono::milliseconds grace)
{
    if (socket < 0)
        return nullptr;
    WatchThread &thread = WatchThread::instance();
    const unsigned long long token = thread.arm(socket, deadline, std::move(stopFlag), grace);
    return std::shared_ptr<void>(nullptr, [&thread, token](void *) { thread.disarm(token); });
}
