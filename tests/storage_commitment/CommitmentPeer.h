#pragma once

#include "tests/support/PeerListener.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <atomic>

// A storage commitment peer on DCMTK for the tests: it requests commitment
// with N-ACTION, takes the N-EVENT-REPORT on its own listening port, and can
// itself report to a server as an SCP would.
namespace CommitmentPeer {

using Instance = QPair<QString, QString>; // SOP class UID, SOP instance UID

// One received report.
struct Report
{
    QByteArray callingTitle;
    int proposedRole = -1; // T_ASC_SC_ROLE the reporter proposed
    QByteArray transferSyntax; // of the context the report came on
    int eventTypeId = 0;
    QString transactionUid;
    QList<Instance> referenced;
    QList<QPair<Instance, int>> failed; // with the failure reason
};

// Sends an N-ACTION storage commitment request from callingTitle to the
// server; *status is the response status (0xFFFF when none came). A request
// without transactionUid or without instances leaves those out.
bool requestCommitment(int serverPort, const QString &callingTitle, const QString &calledTitle,
                       const QString &transactionUid, const QList<Instance> &instances, Uint16 *status,
                       bool withSequence = true);

// The server's answer to a report.
struct ReportAnswer
{
    Uint16 status = 0xFFFF; // 0xFFFF when none came
    Uint16 messageId = 0; // the Message ID Being Responded To
    // Affected SOP Class and Instance UID and Event Type ID, as echoed; empty
    // (0) when the response left them out.
    QString affectedClassUid;
    QString affectedInstanceUid;
    int eventTypeId = 0;
};

// Sends an N-EVENT-REPORT (event type 1, 2 with failures) with the transaction
// UID to the server, as the SCP of a commitment the server requested, with
// Message ID 4711, the storage commitment class and its well-known instance.
bool sendReport(int serverPort, const QString &callingTitle, const QString &calledTitle, const QString &transactionUid,
                ReportAnswer *answer, const QList<Instance> &committed = {}, const QList<Instance> &failed = {});

// The SCP of storage commitment, and with a store folder the whole regional
// PACS: takes C-STORE requests (keeping each object as <SOP instance UID>.dcm)
// and N-ACTION requests on its own port, each association on a thread of its
// own, answers them and reports on a new association to the server's port as
// its script says.
class CommitmentProvider
{
public:
    enum Script {
        CommitAll, // event type 1 naming every requested instance
        FailOne, // event type 2: the first requested instance in the Failed SOP Sequence
        OtherUids, // event type 1 naming as many instances, under other UIDs
        NoReport, // a successful response, then nothing
        RefuseRequest, // N-ACTION-RSP 0xA700, no report
        ReportBeforeResponse, // event type 1, reported before the N-ACTION-RSP goes out
    };

    // Commits every instance except those whose instance UID is in failing.
    CommitmentProvider(const QString &aeTitle, int serverPort, const QString &serverTitle, const QStringList &failing);
    CommitmentProvider(const QString &aeTitle, int serverPort, const QString &serverTitle, Script script,
                       const QString &storeFolder);
    ~CommitmentProvider();
    // Reports are sent under this calling AE title (default: the peer's own).
    void setReportingTitle(const QString &reportingTitle) { reporter = reportingTitle; }
    // Milliseconds to wait before reporting.
    void setReportDelay(int delayMs) { reportDelayMs = delayMs; }
    // Closes an association (without release or abort) after this many
    // seconds without a command, as PACS do with idle associations; 0: never.
    void setIdleLimit(int seconds) { idleLimitSeconds = seconds; }
    bool start();
    int port() const { return listener.port(); }
    int requests() const { return handled; }
    int reportsSent() const { return reported; }
    int stored() const { return storedObjects; }
    // Status the server answered the last report with (0xFFFF: none yet).
    int lastReportStatus() const { return reportStatus; }
    // Answers to reports that echoed the Affected SOP Class and Instance UID
    // and the Event Type ID of their report.
    int completeAnswers() const { return completeReportAnswers; }

private:
    bool negotiate(T_ASC_Association *association) const;
    void serve(T_ASC_Association *association);
    bool storeObject(T_ASC_Association *association, T_ASC_PresentationContextID contextId,
                     const T_DIMSE_C_StoreRQ &request);
    void report(const QString &transactionUid, const QList<Instance> &requested);

    QString title;
    int serverPort;
    QString serverTitle;
    QStringList failing;
    Script script = CommitAll;
    QString storeFolder;
    QString reporter;
    int reportDelayMs = 0;
    int idleLimitSeconds = 0;
    std::atomic<int> handled { 0 };
    std::atomic<int> reported { 0 };
    std::atomic<int> storedObjects { 0 };
    std::atomic<int> reportStatus { 0xFFFF };
    std::atomic<int> completeReportAnswers { 0 };
    TestSupport::PeerListener listener { 131072, 30 }; // last: its threads end before the rest goes
};

// Listens on a port and takes the reports of the associations that arrive,
// in Explicit or Implicit VR Little Endian, or in Implicit VR alone.
class ReportReceiver
{
public:
    explicit ReportReceiver(const QString &aeTitle, bool implicitVrOnly = false);
    ~ReportReceiver();
    bool start(); // picks a free port
    int port() const { return listener.port(); }
    // Waits up to the time for the nth report (1-based).
    bool waitForReports(int count, int timeoutMs);
    QList<Report> reports() const;

private:
    bool acceptReporter(T_ASC_Association *association) const;
    static int proposedRole(T_ASC_Association *association);
    void serve(T_ASC_Association *association);
    bool takeReport(T_ASC_Association *association);

    QByteArray title;
    bool implicitOnly;
    mutable QMutex mutex;
    QList<Report> received;
    TestSupport::PeerListener listener { 131072, 30 }; // last: its threads end before the rest goes
};

} // namespace CommitmentPeer
