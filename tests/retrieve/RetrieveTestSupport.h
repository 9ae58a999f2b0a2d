#pragma once

#include "tests/support/DicomTestPeers.h"
#include "tests/support/PeerListener.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <atomic>
#include <functional>
#include <memory>

// Helpers of the retrieve tests: DCMTK command-line peers, sample objects,
// and a small in-process acceptor for what the command-line tools cannot do.
namespace RetrieveTest {

// Command-line peers and test certificates come from the shared test support.
using TestSupport::finishTool;
using TestSupport::makeCertificates;
using TestSupport::runTool;
using TestSupport::startTool;
using TestSupport::TlsFiles;
using ToolResult = TestSupport::ProcessResult;

// Peer programs and sample objects come from the shared test support.
using TestSupport::filesUnder;
using TestSupport::loadSettings;
using TestSupport::ObjectContents;
using TestSupport::objectsUnder;
using TestSupport::PeerProcess;
using TestSupport::readObject;
using TestSupport::SampleObject;
using TestSupport::writeObject;
using TestSupport::writeStudy;

// An in-process DICOM acceptor: records what each association proposed,
// accepts every context with the first transfer syntax proposed that it
// takes (or rejects every association), answers C-ECHO with the status given,
// receives C-STOREs (answering each with the status the store status
// function gives, 0 by default) and acknowledges releases. Associations are
// served at once, each on its own thread.
class TestAcceptor
{
public:
    struct Proposal
    {
        QByteArray callingTitle;
        QByteArray calledTitle;
        QList<int> contextIds;
        QList<QByteArray> abstractSyntaxes;
        QList<QList<QByteArray>> transferSyntaxes;
    };

    struct Store
    {
        QByteArray sopInstanceUid;
        QByteArray transferSyntax; // of the context it came on
        QByteArray moveOriginatorTitle; // empty when absent
        int moveOriginatorId = -1; // -1 when absent
        int messageId = 0;
    };

    explicit TestAcceptor(bool reject = false, Uint16 echoStatus = 0);
    ~TestAcceptor();
    TestAcceptor(const TestAcceptor &) = delete;
    TestAcceptor &operator=(const TestAcceptor &) = delete;

    // Only these transfer syntaxes are accepted (empty: any).
    void setAcceptedSyntaxes(const QList<QByteArray> &uids) { acceptedSyntaxes = uids; }
    // Status of the n-th C-STORE (counted from 0 over all associations).
    void setStoreStatus(std::function<Uint16(int)> status) { storeStatus = std::move(status); }
    // Aborts the association instead of answering the n-th C-STORE.
    void setAbortAtStore(int n) { abortAtStore = n; }
    // Keeps the n-th C-STORE unanswered until releaseHeldStore() (or 30 s),
    // so that a test can act while a retrieve is surely still running.
    void setHoldAtStore(int n) { holdAtStore = n; }
    void releaseHeldStore();
    // The held C-STORE has come and waits for its release.
    bool holdsStore() const { return storeHeld.load(); }
    // The n-th association (counted from 0) goes silent once accepted, as a
    // peer that hangs: it answers nothing, records the types of the PDUs that
    // reach it, and keeps the connection open until the other side closes
    // it, letSilentGo() or 30 s. With endsFirst it first sends a release
    // request of its own, as a PACS that ends idle associations does, and
    // completes nothing after it.
    void setSilentAt(int n, bool endsFirst)
    {
        silentAt = n;
        silentEndsFirst = endsFirst;
    }
    void letSilentGo();
    bool silentHasEnded() const { return silentEnded.load(); } // its release request went out
    bool silentIsHeld() const { return silentHeld.load(); } // still open on its side
    bool silentClosedByOtherSide() const { return silentSawClose.load(); }
    QList<int> silentPduTypes() const;

    // Listens on a free port; false when that fails.
    bool start();
    int port() const { return listener.port(); }

    QList<Proposal> proposals() const;
    QList<Store> stores() const;
    int associationCount() const;
    // Associations whose peer has not released or aborted them yet.
    int openAssociations() const { return open.load(); }
    int releasedAssociations() const { return released.load(); }

private:
    bool negotiate(T_ASC_Association *association);
    void serve(T_ASC_Association *association);
    bool acceptsSyntax(const char *uid) const;
    bool receiveStore(T_ASC_Association *association, T_ASC_PresentationContextID contextId,
                      T_DIMSE_C_StoreRQ &request);
    void staySilent(T_ASC_Association *association);

    const bool reject;
    const Uint16 echoStatus;
    QList<QByteArray> acceptedSyntaxes;
    std::function<Uint16(int)> storeStatus;
    int abortAtStore = -1;
    int holdAtStore = -1;
    bool holdReleased = false;
    QWaitCondition holdChanged;
    std::atomic<int> open { 0 };
    std::atomic<int> released { 0 };
    std::atomic<int> storeCount { 0 };
    std::atomic<int> served { 0 };
    int silentAt = -1;
    bool silentEndsFirst = false;
    bool silentLetGo = false;
    std::atomic<bool> silentEnded { false };
    std::atomic<bool> silentHeld { false };
    std::atomic<bool> storeHeld { false };
    std::atomic<bool> silentSawClose { false };
    QList<int> silentReceived;
    mutable QMutex mutex;
    QList<Proposal> recorded;
    QList<Store> received;
    TestSupport::PeerListener listener; // last: its threads end before the rest goes
};

// What a requester saw of one C-MOVE or C-GET response.
struct RetrieveResponseRecord
{
    Uint16 status = 0;
    int remaining = -1; // -1: absent
    int completed = -1;
    int failed = -1;
    int warning = -1;
};

// The responses of a C-MOVE sent by the test's own requester.
struct MoveOutcome
{
    bool associated = false;
    OFCondition condition = EC_Normal;
    QList<RetrieveResponseRecord> responses; // pending ones, then the final one
    QStringList failedSopInstanceUids; // of the final response's identifier
    int messageId = 0;

    const RetrieveResponseRecord & final() const { return responses.last(); }
};

// Sends one Study Root C-MOVE from the calling title to the server; with
// cancelAfter >= 0, a C-CANCEL follows that many pending responses and then
// afterCancel runs.
MoveOutcome requestMove(int port, const QString &callingTitle, const QString &calledTitle, const QString &destination,
                        const QMap<QString, QString> &keys, int cancelAfter = -1,
                        std::function<void()> afterCancel = {});

// When a C-GET requester of the test's own sends a C-CANCEL.
struct GetCancel
{
    enum When { Never, OnStore, AfterFinal };
    When when = Never;
    int store = 0; // OnStore: sent on receiving this C-STORE (counted from 1), before answering it
    int messageIdOffset = 0; // added to the C-GET's message ID (another one names no operation)
};

// The one storage context on which a C-GET requester of the test's own
// takes objects, as SCP.
struct GetStorageContext
{
    const char *sopClass = UID_CTImageStorage;
    const char *transferSyntax = UID_LittleEndianExplicitTransferSyntax;
};

// What a C-GET requester of the test's own saw.
struct GetOutcome
{
    bool associated = false;
    OFCondition condition = EC_Normal; // of the exchange up to the final response
    QList<RetrieveResponseRecord> responses; // pending ones, then the final one
    bool finalHasDataSet = false;
    QStringList stored; // SOP Instance UIDs of the C-STOREs received, in order
    bool releaseAnswered = false; // the server answered the release request

    const RetrieveResponseRecord & final() const { return responses.last(); }
};

// Sends one Study Root C-GET (taking objects on the storage context given,
// by default CT images in Explicit VR Little Endian), answers every C-STORE
// with success, sends a C-CANCEL as told, then asks for the release.
GetOutcome requestGet(int port, const QString &callingTitle, const QString &calledTitle,
                      const QMap<QString, QString> &keys, GetCancel cancel = {}, GetStorageContext storage = {});

// The counters of the last C-GET response a getscu -v run printed (-1 when
// absent).
struct GetscuCounts
{
    int completed = -1;
    int failed = -1;
};
GetscuCounts finalGetscuCounts(const QString &output);

} // namespace RetrieveTest
