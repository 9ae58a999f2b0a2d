#pragma once

#include "database/DatabaseConnectionPool.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace RisTest {

// A virtual host of its own on the shared test broker (so that the server's
// fixed queue and exchange names never meet another test's), removed at the
// end. The tests' pika client (tests/amqp/amqp_peer.py) plays the RIS in it.
class RisBroker
{
public:
    RisBroker();
    ~RisBroker();
    RisBroker(const RisBroker &) = delete;
    RisBroker &operator=(const RisBroker &) = delete;

    bool isValid() const { return m_valid; }
    QString vhost() const { return m_vhost; }
    // The [exchange] section of a server configuration that consumes here.
    QString configurationSection() const;

    // One order to "Quarvela.RIS" with the routing key "MWL" and a "hash" header.
    void publish(const QByteArray &body, const QString &hash = QStringLiteral("ris-test")) const;
    // Ready and unacknowledged messages of the server's queue; -1, -1 while it does not exist.
    QPair<int, int> queueCounts() const;
    // Consumers of the server's queue (the server consumes once its queue is bound).
    int consumers() const;
    // Runs the pika client with the broker settings of this virtual host.
    QJsonValue peer(const QStringList &arguments, int timeoutMs = 120000) const;

private:
    QString m_vhost;
    bool m_valid = false;
};

// A worklist insert order as the RIS sends it, with the given steps.
QByteArray order(const QString &studyUid, const QString &accession, const QByteArray &steps = QByteArray(),
                 const QString &patientName = QStringLiteral("Ström^Åsa"));
// One "step" element of an insert order.
QByteArray step(const char *modality, const char *station, const QString &description);
// A status order ("mwl-missed" or "mwl-canceled") for an accession number.
QByteArray statusOrder(const char *root, const char *accession);

// One running server per test, its queue in a virtual host of its own.
class RisOrdersServer
{
public:
    explicit RisOrdersServer(const RisBroker &broker) : broker(broker) { }

    // Starts the server on the database and waits until it consumes the queue.
    void start(const QString &databaseSection);
    // Nothing ready, nothing unacknowledged.
    bool waitDrained();
    // All that the server wrote so far.
    QString output();

    const RisBroker &broker;
    QTemporaryDir dir;
    TestSupport::ServerProcess server;
};

// Polls until the condition holds or a minute is up.
inline bool waitFor(const std::function<bool()> &condition, int timeoutMs = 60000)
{
    return DatabaseTest::waitUntil(condition, timeoutMs);
}

// The process-wide connection pool pointed at a database while it lives, so
// a test reads back through the stores.
class ScopedPool
{
public:
    explicit ScopedPool(const DatabaseSettings &settings);
    ~ScopedPool();

private:
    std::unique_ptr<DatabaseConnectionPool> m_pool;
};

} // namespace RisTest
