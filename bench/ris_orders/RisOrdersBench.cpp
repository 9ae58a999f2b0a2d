// Worklist orders from the RIS: how fast the running server drains a queue of
// insert orders into PostgreSQL, beside a bare pika consumer with the same
// prefetch that only takes and acknowledges the same messages (what the
// broker can deliver). The database is a private PostgreSQL that flushes as
// in production (fsync and synchronous commit on); the broker is the shared
// test broker, in a virtual host of the bench's own. Asserts nothing.
//
//   ris_orders_bench [orders]

#include "tests/database/DatabaseTestSupport.h"
#include "tests/database/PrivateServer.h"
#include "tests/ris_orders/RisOrdersTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTemporaryDir>

#include <cstdio>

using namespace RisTest;

namespace {

const int kPrefetch = 8; // the server's listener takes as many at once

// One insert order with two steps per line, as a JSON string.
bool writeOrders(const QString &path, int count)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (int i = 0; i < count; ++i) {
        QString step;
        for (const char *modality : { "CT", "MR" })
            step += QStringLiteral("<step><modality>%1</modality><station_ae_title>ROOM_%1</station_ae_title>"
                                   "<start_date>20250601</start_date><start_time>101500</start_time>"
                                   "<step_description>Schritt %2</step_description>"
                                   "<physician_name>Dvořák^Antonín</physician_name></step>")
                        .arg(QLatin1String(modality))
                        .arg(i);
        const QString order = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><mwl><procedure>"
                                             "<patient_id>%1</patient_id><pid>BENCH-%1</pid>"
                                             "<patient_name>Ström^Åsa</patient_name><pregnancy_status>4</pregnancy_status>"
                                             "<study_uid>1.2.826.0.1.3680043.10.543.77.%1</study_uid>"
                                             "<accession_number>B%1</accession_number>"
                                             "<proc_description>Röntgen</proc_description>%2</procedure></mwl>")
                                  .arg(i)
                                  .arg(step);
        file.write(QJsonDocument::fromVariant(QVariantList { order }).toJson(QJsonDocument::Compact).mid(1).chopped(1)
                   + "\n");
    }
    return true;
}

bool publishOrders(const RisBroker &broker, const QString &path, int count)
{
    // The queue must exist and be bound before the orders come, as the server would leave it.
    broker.peer({ QStringLiteral("declare"), QStringLiteral("Quarvela.RIS"), QStringLiteral("Quarvela.MWL"),
                  QStringLiteral("MWL") });
    return broker.peer({ QStringLiteral("ris-publish-file"), path }, 600000).toInt() == count
        && broker.queueCounts().first == count;
}

int fail(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "ris_orders_bench: %s %s\n", what, qPrintable(detail));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 5000;
    QTemporaryDir dir;
    const QString ordersPath = dir.filePath(QStringLiteral("orders.jsonl"));
    if (!dir.isValid() || !writeOrders(ordersPath, count))
        return fail("cannot write the orders");

    DatabaseTest::PrivateServer postgres(QStringLiteral("QPSQL"), DatabaseTest::PrivateServer::Durability::Production);
    if (!postgres.setUp())
        return fail("private PostgreSQL:", postgres.error());
    DatabaseTest::ScratchDatabase database(QStringLiteral("QPSQL"), postgres.login(), true);
    if (!database.isReady())
        return fail("database:", database.error());
    RisBroker broker;
    if (!broker.isValid())
        return fail("cannot make a virtual host");

    // The server: orders published before it starts, timed from the moment it consumes.
    if (!publishOrders(broker, ordersPath, count))
        return fail("publishing failed");
    double serverSeconds = 0;
    {
        TestSupport::ServerProcess server;
        QFile config(dir.filePath(QStringLiteral("server.ini")));
        if (!config.open(QIODevice::WriteOnly))
            return fail("cannot write the configuration");
        // Logging at the production default level (the tests' configuration says DEBUG).
        QString ini = TestSupport::serverConfiguration(dir.path(), database.configurationSection(16))
            + broker.configurationSection();
        ini.replace(QStringLiteral("\nlevel=DEBUG\n"), QStringLiteral("\nlevel=INFO\n"));
        config.write(ini.toUtf8());
        config.close();
        if (!server.start(dir.filePath(QStringLiteral("run")), { QStringLiteral("-c"), config.fileName() }))
            return fail("the server did not start");
        if (!server.waitForOutput(QStringLiteral("Consuming messages from RabbitMQ"), 120000))
            return fail("the server does not consume:", server.output().right(2000));
        QElapsedTimer timer;
        timer.start();
        const QString stored = QStringLiteral("SELECT COUNT(*) FROM DICOM_REQUESTED_PROC");
        // Reading the server's output keeps its pipe from filling up.
        const bool done = waitFor(
            [&] {
                server.waitForOutput(QStringLiteral("\x01"), 20);
                return database.scalar(stored).toInt() >= count;
            },
            1800000);
        serverSeconds = timer.elapsed() / 1000.0;
        if (!done)
            return fail("the server did not store every order");
        if (!waitFor([&] { return broker.queueCounts() == qMakePair(0, 0); }, 60000))
            return fail("the queue did not drain");
        server.terminate();
    }

    // The bare consumer on the same messages.
    if (!publishOrders(broker, ordersPath, count))
        return fail("publishing failed");
    const double bareSeconds
        = broker.peer({ QStringLiteral("consume"), QStringLiteral("Quarvela.MWL"), QString::number(count),
                        QString::number(kPrefetch) },
                      1800000)
              .toDouble();
    if (bareSeconds <= 0)
        return fail("the bare consumer failed");

    const double serverRate = count / serverSeconds;
    const double bareRate = count / bareSeconds;
    std::printf("RIS insert orders (2 steps each), prefetch %d, %d orders\n", kPrefetch, count);
    std::printf("  server storing into PostgreSQL: %8.1f orders/s (%.2f s)\n", serverRate, serverSeconds);
    std::printf("  bare consumer (ack only):       %8.1f orders/s (%.2f s)\n", bareRate, bareSeconds);
    std::printf("  ratio server / bare:            %8.3f (target at least 0.25)\n", serverRate / bareRate);
    return 0;
}
