// The real binary stops cleanly on SIGTERM right after a mix of DICOMweb
// traffic on kept-alive connections: retrieve, search, metadata, pictures,
// WADO-URI, and one connection left open and idle.
#include "tests/dicomweb/WadoRsServiceFixture.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QThread>

#include <csignal>

using namespace TestSupport;
using namespace WadoRsTesting;

namespace {

// Server, storage and port come from the base fixture; this class adds only the traffic.
class ShutdownAfterTrafficTest : public WadoRsServiceTest
{
protected:
    // One curl run: every URL over one kept-alive connection.
    bool runTraffic(const QStringList &paths)
    {
        // A single curl process receives all the URLs, which lets it reuse the connection for the
        // same host and port. The one Accept header goes with each request, so it has to list the
        // types of all the paths. Without a fail option curl does not count an HTTP error status
        // as a failure: success means the transfers went through.
        QStringList arguments { "-s", "-o", "/dev/null", "--interface", "127.0.0.1", "-H",
                                "Accept: " + QString::fromLatin1(kDicomAccept) + ", application/dicom+json, "
                                "image/jpeg, application/dicom, */*" };
        for (const QString &path : paths)
            arguments << QStringLiteral("http://127.0.0.1:%1%2").arg(wadoPort).arg(path);
        return runTool("curl", arguments).succeeded();
    }
};

TEST_P(ShutdownAfterTrafficTest, StopsWithExitCodeZeroRightAfterAnswers)
{
    const QString ct = sample("CT_small.dcm");
    const QString mr = sample("MR_small.dcm");
    ASSERT_TRUE(store({ ct, mr }));
    // The paths build on each other: study, then series, then instance. The WADO-URI address names
    // the same CT object through query parameters.
    const QString study = "/studies/" + uidOf(ct, DCM_StudyInstanceUID);
    const QString instance = study + "/series/" + uidOf(ct, DCM_SeriesInstanceUID) + "/instances/"
        + uidOf(ct, DCM_SOPInstanceUID);
    const QString uri = "/?requestType=WADO&studyUID=" + uidOf(ct, DCM_StudyInstanceUID) + "&seriesUID="
        + uidOf(ct, DCM_SeriesInstanceUID) + "&objectUID=" + uidOf(ct, DCM_SOPInstanceUID);
    const QStringList paths { study, "/studies?PatientID=*", study + "/metadata", instance + "/rendered",
                              instance + "/frames/1", uri + "&contentType=application/dicom",
                              uri + "&contentType=image/jpeg", study + "/series", instance };
    constexpr int runs = 6;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        // Each run ends with a stopped server, so from the second run on it has to be started
        // again.
        if (!server.isRunning())
            startServer();
        ASSERT_TRUE(runTraffic(paths)) << qPrintable(server.output());
        // A client that keeps its connection open without a request.
        QTcpSocket idle;
        // One request is answered first, so the server has accepted and served this connection
        // before it falls idle. waitForReadyRead() returns at the first bytes; the rest may still
        // be on its way.
        idle.connectToHost(QHostAddress::LocalHost, quint16(wadoPort));
        ASSERT_TRUE(idle.waitForConnected(5000));
        idle.write("GET " + study.toLatin1() + "/metadata HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(idle.waitForBytesWritten(5000));
        ASSERT_TRUE(idle.waitForReadyRead(10000));
        // The short pause places the signal just behind the start of the answer. The socket is
        // still open then, as it is closed only at the end of the loop body.
        QThread::msleep(5);
        ASSERT_TRUE(server.terminate(60000)) << qPrintable(server.output());
        EXPECT_EQ(server.exitCode(), 0) << qPrintable(server.output());
        EXPECT_TRUE(server.output().contains("Server stopped")) << qPrintable(server.output());
        EXPECT_FALSE(server.output().contains("exception\n")) << qPrintable(server.output());
        EXPECT_FALSE(server.output().contains("ERROR: AddressSanitizer")) << qPrintable(server.output());
        const QDir logs(dir.filePath("logs"));
        // If there is no log folder the list is empty and nothing is reported. Each report found
        // becomes a failure that carries its full text.
        for (const QString &report : logs.entryList({ "crash_*" })) {
            QFile file(logs.filePath(report));
            file.open(QIODevice::ReadOnly);
            ADD_FAILURE() << "crash report " << qPrintable(report) << ":\n" << file.readAll().constData();
        }
        // Stops at the first bad run, counting non-fatal failures too, so later runs do not bury
        // its output.
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ShutdownAfterTrafficTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
