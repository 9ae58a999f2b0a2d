/*
 * Opens and closes associations in which this process is the requester. Both connect overloads end
 * in one path: the network is made if there is none, the parameters get addresses, titles and
 * presentation contexts, and request() sends them under the configured time-outs. The object holds
 * at most one association, and only one that was established; a failed request is logged and
 * leaves none behind. close() releases the association in order, drop() cuts it off without a
 * release, and both discard the network too.
 */
#include "dicom/net/AssociationUser.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "core/SystemHelpers.h"
#include "dicom/net/SocketWatch.h"
#include "dicom/net/TlsTransportLayer.h"

#include <QHash>
#include <QHostInfo>
#include <QMutex>
#include <QStringList>

#include <dcmtk/dcmnet/cond.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const long kMaxReceivePdu = 131072;
const int kMaxPresentationAddressLength = 270;

// Storage SOP classes proposed, as suffixes of "1.2.840.10008.5.1.4.1.1.".
const char *const kStorageClassSuffixes[] = {
    "1",        "1.1",      "1.1.1",  "1.2",      "1.2.1",  "1.3",    "1.3.1",    "2",        "2.1",      "2.2",
    "3",        "3.1",      "4",      "4.1",      "4.2",    "4.3",    "5",        "6",        "6.1",      "6.2",
    "7",        "7.1",      "7.2",    "7.3",      "7.4",    "8",      "9",        "9.1.1",    "9.1.2",    "9.1.3",
    "9.2.1",    "9.3.1",    "9.4.1",  "9.4.2",    "9.5.1",  "9.6.1",  "10",       "11",       "11.1",     "11.2",
    "11.3",     "11.4",     "11.5",   "12.1",     "12.1.1", "12.2",   "12.2.1",   "13.1.1",   "13.1.2",   "13.1.3",
    "12.3",     "20",       "66",     "66.1",     "66.2",   "66.3",   "66.4",     "66.5",     "67",       "77.1",
    "77.1.1",   "77.1.1.1", "77.1.2", "77.1.2.1", "77.1.3", "77.1.4", "77.1.4.1", "77.1.5.1", "77.1.5.2", "77.1.5.3",
    "77.1.5.4", "77.1.6",   "78.1",   "78.2",     "78.3",   "78.4",   "78.5",     "78.6",     "78.7",     "78.8",
    "79.1",     "80.1",     "88.11",  "88.22",    "88.33",  "88.40",  "88.50",    "88.59",    "88.65",    "88.67",
    "88.69",    "88.70",    "104.1",  "104.2",    "128",    "129",    "130",      "131",      "481.1",    "481.2",
    "481.3",    "481.4",    "481.5",  "481.6",    "481.7",  "481.8",  "481.9",
};

// The list has 8 + 107 + 3 = 118 entries, and connect() proposes one presentation context for
// each. Context ids are odd numbers in one byte, which allows 128 contexts in a request, so only
// ten more classes fit.
QList<QByteArray> buildAbstractSyntaxes()
{
    QList<QByteArray> uids {
        "1.2.840.10008.1.1", // Verification
        "1.2.840.10008.5.1.4.1.2.2.1", // Study Root Query/Retrieve, FIND
        "1.2.840.10008.5.1.4.1.2.2.2", // Study Root Query/Retrieve, MOVE
        "1.2.840.10008.5.1.4.1.2.2.3", // Study Root Query/Retrieve, GET
        "1.2.840.10008.1.20.1", // Storage Commitment Push Model
        "1.2.840.10008.5.1.1.27", // Stored Print Storage (retired)
        "1.2.840.10008.5.1.1.29", // Hardcopy Grayscale Image Storage (retired)
        "1.2.840.10008.5.1.1.30", // Hardcopy Color Image Storage (retired)
    };
    for (const char *suffix : kStorageClassSuffixes)
        uids.append(QByteArray("1.2.840.10008.5.1.4.1.1.") + suffix);
    uids.append("1.2.840.10008.5.1.4.43.1"); // Hanging Protocol Storage
    uids.append("1.2.840.10008.5.1.4.44.1"); // Color Palette Storage
    uids.append("1.2.840.10008.5.1.4.45.1"); // Generic Implant Template Storage
    return uids;
}

// Whole seconds for a time-out in milliseconds, rounded up.
int secondsFromMilliseconds(int milliseconds)
{
    // Rounding up keeps a short time-out from becoming 0, which request() takes for no limit: 1 ms
    // gives 1 second, 1500 ms give 2499 / 1000 = 2.
    return milliseconds <= 0 ? 0 : (milliseconds + 999) / 1000;
}

QString fullConditionText(const OFCondition &condition)
{
    OFString text;
    DimseCondition::dump(text, condition);
    return QString::fromLocal8Bit(text.c_str());
}

} // namespace

const QList<QByteArray> &scuAbstractSyntaxes()
{
    // Built on the first call and kept until the program ends, so the reference stays valid for
    // callers.
    static const QList<QByteArray> uids = buildAbstractSyntaxes();
    return uids;
}

// The syntax asked for comes first, followed by the uncompressed ones it does not already name.
// Asking for implicit little endian gives implicit, explicit; asking for a compressed syntax gives
// three entries.
QList<QByteArray> offeredTransferSyntaxes(const QByteArray &asked)
{
    QList<QByteArray> syntaxes { asked };
    for (const char *uncompressed :
         { UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax }) {
        if (!syntaxes.contains(uncompressed))
            syntaxes.append(uncompressed);
    }
    return syntaxes;
}

// Lists the accepted contexts of one SOP class with the transfer syntax agreed for each, in the
// order of the association's contexts. The same class can appear several times when it was
// proposed in several contexts. A null association gives an empty list.
QList<StorageContext> acceptedContextsOf(T_ASC_Association *association, const QByteArray &sopClass,
                                         bool requesterAsScp)
{
    QList<StorageContext> contexts;
    if (!association)
        return contexts;
    const int count = ASC_countPresentationContexts(association->params);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context;
        if (ASC_getPresentationContext(association->params, i, &context).bad()
            || context.resultReason != ASC_P_ACCEPTANCE || sopClass != context.abstractSyntax)
            continue;
        // Keeps the contexts on which the requester may receive objects itself, as it does for
        // C-GET; an accepted context without the SCP role does not serve for that.
        if (requesterAsScp && context.acceptedRole != ASC_SC_ROLE_SCP && context.acceptedRole != ASC_SC_ROLE_SCUSCP)
            continue;
        contexts.append({ context.presentationContextID, DcmXfer(context.acceptedTransferSyntax).getXfer() });
    }
    return contexts;
}

AssociationUser::AssociationUser(int transferSyntaxKey, QObject *parent) : QObject(parent), key(transferSyntaxKey)
{
    // The title is read once, here: a later change of the setting reaches only objects made
    // afterwards. The cut to 16 bytes is the limit for AE titles, and callingTitle needs a 17th
    // byte for the closing zero.
    const QByteArray title = Config::dicomAeTitle.value().toLocal8Bit().left(16);
    std::memcpy(callingTitle, title.constData(), size_t(title.size()));
    callingTitle[title.size()] = '\0';
}

AssociationUser::~AssociationUser()
{
    close();
}

// Proposes every class of scuAbstractSyntaxes() with the given transfer syntax and the
// uncompressed fall-backs, then goes on in the other overload.
OFCondition AssociationUser::connect(const AETitle *remote, const char *transferSyntaxUid)
{
    if (!transferSyntaxUid)
        return EC_IllegalParameter;
    // Built once per syntax asked for: the list is the same for every request.
    static QMutex mutex;
    static QHash<QByteArray, QList<ProposedContext>> proposals;
    QList<ProposedContext> contexts;
    {
        // The lock covers the look-up and the building only. The list is copied out before it is
        // released, so no thread waits here while another one talks to its peer.
        QMutexLocker locker(&mutex);
        auto found = proposals.find(transferSyntaxUid);
        if (found == proposals.end()) {
            const QList<QByteArray> offered = offeredTransferSyntaxes(transferSyntaxUid);
            QList<ProposedContext> built;
            for (const QByteArray &abstractSyntax : scuAbstractSyntaxes())
                built.append({ abstractSyntax, offered });
            found = proposals.insert(transferSyntaxUid, built);
        }
        contexts = *found;
    }
    return connect(remote, contexts);
}

// Builds the request parameters and leaves sending them to request(). Every failure before that
// point frees what it made, apart from the network, which is kept for the next attempt.
OFCondition AssociationUser::connect(const AETitle *remote, const QList<ProposedContext> &contexts)
{
    if (!remote)
        return EC_IllegalParameter;
    // An open association is kept and reported as success, without comparing its peer or contexts
    // with the arguments. To reach another peer, call close() or drop() first.
    if (assoc)
        return EC_Normal;
    QStringList proposed; // for the log lines of a failed request
    for (const ProposedContext &context : contexts) {
        for (const QByteArray &syntax : context.transferSyntaxes) {
            if (!proposed.contains(QLatin1String(syntax)))
                proposed.append(QString::fromLatin1(syntax));
        }
    }
    const QString proposedText = proposed.join(QStringLiteral(", "));

    if (!network) {
        // Made once and reused by later attempts until close() drops it.
        const OFCondition condition = ASC_initializeNetwork(NET_REQUESTOR, remote->port, 0, &network);
        if (condition.bad()) {
            LogRecord(LogLevel::Warn, LogCategory::DicomCore)
                << " AssociationUser: initialize network failed. Text: " << condition.text();
            network = nullptr;
            return condition;
        }
    }

    T_ASC_Parameters *parameters = nullptr;
    OFCondition condition = ASC_createAssociationParameters(&parameters, kMaxReceivePdu);
    if (condition.bad()) {
        LogRecord(LogLevel::Error, LogCategory::DicomCore)
            << " AssociationUser: cannot build parameters:" << condition.text();
        LogRecord(LogLevel::Error, LogCategory::DicomCore)
            << " Association Request Failed: \n"
            << fullConditionText(condition) << "\n Proposed transfer syntax: " << proposedText;
        return condition;
    }

    const QByteArray callingAddress = QHostInfo::localHostName().toLocal8Bit().left(kMaxPresentationAddressLength);
    // The toolkit takes the host and port to connect to from this text, in the form "host:port".
    const QByteArray calledAddress
        = QStringLiteral("%1:%2").arg(remote->ip).arg(remote->port).toLocal8Bit().left(kMaxPresentationAddressLength);
    ASC_setPresentationAddresses(parameters, callingAddress.constData(), calledAddress.constData());
    const QByteArray calledTitle = remote->aeTitle.toLocal8Bit().left(16);
    ASC_setAPTitles(parameters, callingTitle, calledTitle.constData(), nullptr);

    // Here the parameters still belong to this method, so the failure path destroys them; once
    // request() is called they are no longer its concern.
    condition = ASC_setTransportLayerType(parameters, remote->useSecurePort ? OFTrue : OFFalse);
    if (condition.bad()) {
        LogRecord(LogLevel::Error, LogCategory::DicomCore) << fullConditionText(condition);
        ASC_destroyAssociationParameters(&parameters);
        return EC_IllegalParameter;
    }

    addPresentationContexts(parameters, contexts);

    // A failed TLS set-up shows as a failed request.
    if (remote->useSecurePort)
        setupTlsTransportLayer(network, Config::dicomTlsScuPrivateKey.value(), Config::dicomTlsScuPublicCert.value(),
                               trustedCertificateFiles());

    return request(parameters, proposedText);
}

// Takes over the parameters in every case: on success they belong to the new association, on
// failure they are freed here. Afterwards assoc is set only if the result is good.
OFCondition AssociationUser::request(T_ASC_Parameters *parameters, const QString &proposedSyntaxes)
{
    // The regional PACS time-outs bound every outgoing request: the TCP
    // connect, and the wait for the peer's answer (effective only when the
    // request does not block).
    int requestTimeout = secondsFromMilliseconds(Config::regionalPacsConnectionTimeout.value());
    // The shorter limit wins, and 0 in the configuration counts as none. With 30 seconds
    // configured, an answerTimeoutMs of 4500 becomes 5 seconds and replaces them; with 0
    // configured it is the only limit.
    if (answerTimeoutMs > 0 && (requestTimeout <= 0 || secondsFromMilliseconds(answerTimeoutMs) < requestTimeout))
        requestTimeout = secondsFromMilliseconds(answerTimeoutMs);
    const int connectTimeout = secondsFromMilliseconds(Config::regionalPacsTcpConnectionTimeout.value());
    // A process-wide variable of the toolkit, read while it connects, so it has to be set before
    // the request. -1 leaves the connect to the system's own time-out.
    dcmConnectionTimeout.set(connectTimeout > 0 ? connectTimeout : -1);

    const OFCondition condition = ASC_requestAssociation(network, parameters, &assoc, nullptr, nullptr,
                                                         requestTimeout > 0 ? DUL_NOBLOCK : DUL_BLOCK, requestTimeout);
    // Cleared for each request, so that an earlier rejection is not taken for the result of this
    // one.
    permanentRejection = false;
    if (condition.good()) {
        // The watch has no deadline of its own, hence the largest time point; only the stop flag
        // makes it act. It can start no earlier, as the socket exists only now.
        if (stopFlag)
            stopWatch = Dicom::SocketWatch::watch(socket(), Dicom::SocketWatch::Clock::time_point::max(), stopFlag,
                                                  stopGrace);
        return condition;
    }

    if (condition == DUL_ASSOCIATIONREJECTED) {
        T_ASC_RejectParameters rejection;
        OFString rejectionText;
        // The reason for the rejection lies in the association's parameters if the toolkit made
        // one, otherwise in those passed in. It has to be read before the clean-up below frees
        // them.
        ASC_getRejectParameters(assoc ? assoc->params : parameters, &rejection);
        permanentRejection = rejection.result == ASC_RESULT_REJECTEDPERMANENT;
        ASC_printRejectParameters(rejectionText, &rejection);
        LogRecord(LogLevel::Error, LogCategory::DicomCore)
            << " Association Rejected: " << condition.text() << "(" << unsigned(condition.code()) << ")\n"
            << QString::fromLocal8Bit(rejectionText.c_str()) << "\n Proposed transfer syntax: " << proposedSyntaxes;
    } else {
        LogRecord(LogLevel::Error, LogCategory::DicomCore)
            << " Association Request Failed: \n"
            << fullConditionText(condition) << "\n Proposed transfer syntax: " << proposedSyntaxes;
    }
    // The parameters belong to the association once the toolkit made one; a
    // half-made association is freed here, so that only a working one is held.
    if (assoc) {
        ASC_dropAssociation(assoc);
        ASC_destroyAssociation(&assoc);
        assoc = nullptr;
    } else {
        ASC_destroyAssociationParameters(&parameters);
    }
    return condition;
}

// Contexts beyond the limit are dropped from the end of the list, so the ones that matter most
// belong at its front. One that the toolkit refuses is logged and skipped, and the request goes
// out with the others.
void AssociationUser::addPresentationContexts(T_ASC_Parameters *parameters, const QList<ProposedContext> &contexts)
{
    const int count = std::min(int(contexts.size()), kMaxPresentationContexts);
    if (count < contexts.size())
        LogRecord(LogLevel::Error, LogCategory::DicomCore)
            << " AssociationUser: " << int(contexts.size()) << " presentation contexts asked for; the last "
            << int(contexts.size()) - count << " left out";
    for (int i = 0; i < count; ++i) {
        const ProposedContext &context = contexts.at(i);
        std::vector<const char *> transferSyntaxes;
        for (const QByteArray &syntax : context.transferSyntaxes)
            transferSyntaxes.push_back(syntax.constData());
        // Ids are the odd numbers 1, 3, 5 and so on, as the standard asks of the requester: the
        // third context, i = 2, gets 5. A skipped context leaves its id unused.
        const OFCondition condition = ASC_addPresentationContext(parameters, T_ASC_PresentationContextID(2 * i + 1),
                                                                 context.abstractSyntax.constData(),
                                                                 transferSyntaxes.data(), int(transferSyntaxes.size()));
        if (condition.bad())
            LogRecord(LogLevel::Error, LogCategory::DicomCore)
                << " AssociationUser: Cannot add presentation context: " << condition.text();
    }
}

// Has to be called before connect(): request() hands the flag to the watch when the association is
// made, and a flag set later is not watched until the next one.
void AssociationUser::setStopFlag(std::shared_ptr<const std::atomic<bool>> flag, std::chrono::milliseconds grace)
{
    stopFlag = std::move(flag);
    stopGrace = grace;
}

void AssociationUser::close()
{
    if (assoc) {
        // The watch still runs during the release, which waits for the peer's answer, so the stop
        // flag can end that wait. It is taken off before the association is dropped, because it
        // knows the socket by number only and that number may be reused once closed.
        ASC_releaseAssociation(assoc);
        stopWatch.reset();
        ASC_dropAssociation(assoc);
        ASC_destroyAssociation(&assoc);
        assoc = nullptr;
    }
    if (network) {
        ASC_dropNetwork(&network);
        network = nullptr;
    }
}

void AssociationUser::drop()
{
    stopWatch.reset();
    if (assoc) {
        ASC_dropAssociation(assoc);
        ASC_destroyAssociation(&assoc);
        assoc = nullptr;
    }
    // assoc is null by now, so close() sends no release and has only the network left to drop.
    close();
}

namespace {

// The toolkit keeps a connection's socket to itself (a protected member),
// which a derived class may name.
struct ConnectionSocket : DcmTransportConnection
{
    // The member is named through the derived class, which gives access, yet the pointer has the
    // base class's type because getSocket is inherited. It can thus be applied to any connection
    // without a cast.
    static int of(DcmTransportConnection &connection) { return int((connection.*(&ConnectionSocket::getSocket))()); }
};

} // namespace

// Gives -1 when there is no association or it has no transport connection.
int AssociationUser::socket() const
{
    DcmTransportConnection *connection = assoc ? DUL_getTransportConnection(assoc->DULassociation) : nullptr;
    return connection ? ConnectionSocket::of(*connection) : -1;
}

// Each call uses up one number of the association; without an association the result is 0.
DIC_US AssociationUser::nextMessageId()
{
    return assoc ? assoc->nextMsgID++ : 0;
}

// Returns 0 when nothing matches, which cannot be mistaken for a context since their ids are odd.
// Without a transfer syntax, any accepted context of the class will do.
T_ASC_PresentationContextID AssociationUser::acceptedContext(const char *sopClassUid,
                                                             const char *transferSyntaxUid) const
{
    if (!assoc || !sopClassUid)
        return 0;
    return transferSyntaxUid ? ASC_findAcceptedPresentationContextID(assoc, sopClassUid, transferSyntaxUid)
                             : ASC_findAcceptedPresentationContextID(assoc, sopClassUid);
}
