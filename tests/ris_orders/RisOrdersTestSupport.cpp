/*
 * Stands in for the RIS and runs the server under test. Broker operations go through a Python
 * helper process, started anew for each call, which gets its broker settings from the environment
 * and answers in JSON on standard output. The order builders produce the XML to publish. The
 * server is started with a configuration that names the same virtual host, and the tests then
 * follow its progress through queue counts and log output. A scoped pool gives the test process
 * its own database access.
 */
#include "tests/ris_orders/RisOrdersTestSupport.h"

#include "core/Configuration.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <gtest/gtest.h>

using TestSupport::serviceSetting;

namespace RisTest {

namespace {

const char *const kBrokerSettings[]
    = { "PACS_TEST_AMQP_HOST", "PACS_TEST_AMQP_PORT", "PACS_TEST_AMQP_USER", "PACS_TEST_AMQP_PASSWORD" };

} // namespace

// A fresh UUID in the name keeps parallel or repeated runs apart. Success is an explicit JSON null
// from the helper: if it prints nothing, peer() gives an undefined value, for which isNull() is
// false, and the broker counts as invalid.
RisBroker::RisBroker() : m_vhost(QStringLiteral("pacs.ris.") + QUuid::createUuid().toString(QUuid::Id128))
{
    // The RIS owns its exchange; the server only declares and binds its queue.
    m_valid = peer({ QStringLiteral("vhost"), QStringLiteral("add"), m_vhost }).isNull()
        && peer({ QStringLiteral("ris-exchange") }).isNull();
}

RisBroker::~RisBroker()
{
    if (m_valid)
        peer({ QStringLiteral("vhost"), QStringLiteral("delete"), m_vhost });
}

QString RisBroker::configurationSection() const
{
    // The multi-argument arg() fills all places in one pass, so a percent sign in a password is
    // not taken for another placeholder.
    return QStringLiteral("\n[exchange]\nenabled=true\nhost=%1\nport=%2\nuser=%3\npassword=%4\nurl=%5\nchannel=1\n")
        .arg(serviceSetting(QStringLiteral("PACS_TEST_AMQP_HOST")), serviceSetting(QStringLiteral("PACS_TEST_AMQP_PORT")),
             serviceSetting(QStringLiteral("PACS_TEST_AMQP_USER")),
             serviceSetting(QStringLiteral("PACS_TEST_AMQP_PASSWORD")), m_vhost);
}

// The body travels as a command line argument, so it must be UTF-8 text. An empty body is still
// passed, as an empty argument.
void RisBroker::publish(const QByteArray &body, const QString &hash) const
{
    peer({ QStringLiteral("ris-publish"), QString::fromUtf8(body), hash });
}

QPair<int, int> RisBroker::queueCounts() const
{
    const QJsonArray counts = peer({ QStringLiteral("queue-counts"), QStringLiteral("Quarvela.MWL") }).toArray();
    // A failed query gives -1 twice, which waitDrained() cannot mistake for an empty queue.
    if (counts.size() != 3)
        return { -1, -1 };
    return { counts.at(0).toInt(), counts.at(1).toInt() };
}

int RisBroker::consumers() const
{
    const QJsonArray counts = peer({ QStringLiteral("queue-counts"), QStringLiteral("Quarvela.MWL") }).toArray();
    return counts.size() == 3 ? counts.at(2).toInt() : 0;
}

QJsonValue RisBroker::peer(const QStringList &arguments, int timeoutMs) const
{
    QProcess python;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : kBrokerSettings)
        environment.insert(QLatin1String(name), serviceSetting(QLatin1String(name)));
    environment.insert(QStringLiteral("PACS_TEST_AMQP_VHOST"), m_vhost);
    python.setProcessEnvironment(environment);
    python.start(QStringLiteral("/usr/bin/python3"),
                 QStringList { TestSupport::sourceDir() + QStringLiteral("/tests/amqp/amqp_peer.py") } + arguments);
    python.waitForFinished(timeoutMs);
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().constData();
    const QByteArray output = python.readAllStandardOutput().trimmed();
    // The brackets allow a bare value as the answer: null becomes [null], and [0,0,1] becomes
    // [[0,0,1]], whose first element is the answer itself.
    return QJsonDocument::fromJson("[" + output + "]").array().at(0);
}

QByteArray step(const char *modality, const char *station, const QString &description)
{
    return QStringLiteral(
               "<step><modality>%1</modality><station_ae_title>%2</station_ae_title>"
               "<start_date>20250601</start_date><start_time>101500</start_time>"
               "<step_description>%3</step_description><physician_name>Dvořák^Antonín</physician_name>"
               "<spcs_code_value>P1</spcs_code_value><spcs_coding_scheme_designator>RIS</spcs_coding_scheme_designator>"
               "<spcs_code_meaning>Thorax</spcs_code_meaning></step>")
        .arg(QLatin1String(modality), QLatin1String(station), description)
        .toUtf8();
}

// The steps are already UTF-8 and are appended as bytes; without them the order has no step.
// Values go in without XML escaping, and tests compare or replace the fixed ones, such as patient
// 77.
QByteArray order(const QString &studyUid, const QString &accession, const QByteArray &steps, const QString &patientName)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><mwl><procedure><patient_id>77</patient_id>"
                          "<pid>PAT-77</pid><patient_name>%1</patient_name><patient_sex>F</patient_sex>"
                          "<patient_dob>19811224</patient_dob><pregnancy_status>2</pregnancy_status>"
                          "<study_uid>%2</study_uid><accession_number>%3</accession_number>"
                          "<proc_description>Röntgen Thorax</proc_description>")
               .arg(patientName, studyUid, accession)
               .toUtf8()
        + steps + "</procedure></mwl>";
}

QByteArray statusOrder(const char *root, const char *accession)
{
    return QByteArray("<") + root + "><accession_number>" + accession + "</accession_number></" + root + ">";
}

void RisOrdersServer::start(const QString &databaseSection)
{
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(server.startWithConfiguration(
        dir.path(), TestSupport::serverConfiguration(dir.path(), databaseSection) + broker.configurationSection()))
        << qPrintable(server.output());
    // Publishing must wait until the queue is bound, because the exchange drops a message that it
    // can route to no queue. The log line alone does not prove that, so the consumer count is
    // polled as well.
    ASSERT_TRUE(server.waitForOutput(QStringLiteral("Consuming messages from RabbitMQ")))
        << qPrintable(server.output());
    // The listener declares, binds and consumes the queue on its thread.
    ASSERT_TRUE(waitFor([this] { return broker.consumers() == 1; })) << qPrintable(server.output());
}

bool RisOrdersServer::waitDrained()
{
    return waitFor([this] { return broker.queueCounts() == qMakePair(0, 0); });
}

QString RisOrdersServer::output()
{
    server.waitForOutput(QStringLiteral("\x01"), 200); // collects what came so far
    return server.output();
}

ScopedPool::ScopedPool(const DatabaseSettings &settings)
    : m_pool(std::make_unique<DatabaseConnectionPool>(settings, QStringLiteral("ris_")))
{
    // The stores choose their SQL dialect by this key.
    Configuration::Settings::instance().setValue(QStringLiteral("database/driver"), settings.driver);
    DatabaseConnectionPool::setInstance(m_pool.get());
}

// Clears the shared pointer before m_pool is destroyed, which happens after this body. The driver
// setting stays until the next ScopedPool overwrites it.
ScopedPool::~ScopedPool()
{
    DatabaseConnectionPool::setInstance(nullptr);
}

} // namespace RisTest
