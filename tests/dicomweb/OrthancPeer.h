/*
 * Runs a second DICOMweb server beside the tested one, so that a test can store the same files in
 * both and compare their answers. The constructor picks the ports and starts the server through
 * the script, and the destructor stops it through the same script. Callers ask installed() first
 * and check running before they use the ports or base().
 */
#pragma once

#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <QStandardPaths>
#include <QString>

namespace TestSupport {

// Orthanc with its DICOMweb plugin on an index database of its own on the
// PostgreSQL test server, for as long as the object lives
// (scripts/test-services.d/orthanc.sh).
class OrthancPeer
{
public:
    // Members are initialised in the order of their declaration, so the folder, the database and
    // the ports are ready when run() reads them.
    explicit OrthancPeer(const QString &folder)
        : folder(folder), index("QPSQL", TestDatabase::Schema::None), httpPort(freePort()), dicomPort(freePort())
    {
        const ProcessResult started = run("start");
        running = index.isValid() && started.succeeded();
        output = index.errorText() + started.output;
    }
    // The body runs before the members are destroyed, so the index database still exists while the
    // server stops.
    ~OrthancPeer() { run("stop"); }

    static bool installed() { return !QStandardPaths::findExecutable("Orthanc", { "/usr/sbin", "/usr/bin" }).isEmpty(); }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1/dicom-web").arg(httpPort); }

    QString folder;
    TestDatabase index;
    int httpPort;
    int dicomPort;
    bool running = false;
    QString output;

private:
    ProcessResult run(const char *command)
    {
        // env passes the settings to the script alone and leaves the test's own environment
        // unchanged.
        return runTool("env", { "DIR=" + folder, "PACS_TEST_ORTHANC=1",
                                QStringLiteral("PACS_TEST_ORTHANC_HTTP_PORT=%1").arg(httpPort),
                                QStringLiteral("PACS_TEST_ORTHANC_DICOM_PORT=%1").arg(dicomPort),
                                "PACS_ORTHANC_PG_HOST=" + index.host(),
                                QStringLiteral("PACS_ORTHANC_PG_PORT=%1").arg(index.port()),
                                "PACS_ORTHANC_PG_DATABASE=" + index.name(), "PACS_ORTHANC_PG_USER=" + index.user(),
                                "PACS_ORTHANC_PG_PASSWORD=" + index.password(), "bash",
                                sourceDir() + "/scripts/test-services.d/orthanc.sh", command });
    }
};

} // namespace TestSupport
