/*
 * Helpers for tests that drive a DICOM service over real sockets. Sample objects are built,
 * written and read back through DCMTK, so that what was sent can be compared with what arrived.
 * Peers come in three strengths: command line tools whose output is parsed, an in-process
 * requester built on DCMTK's association calls, and a raw socket that sends hand-built PDU bytes,
 * whole or one at a time. A recording processor stands at the receiving end and keeps each object
 * under a lock, since it may be called from several threads. The test fixture sets up the
 * database, pool, settings file and AE title cache in that order and takes them down so that no
 * global refers to a destroyed object.
 */
#include "tests/dicom_net/DicomNetTestSupport.h"

#include "core/Configuration.h"
#include "database/AETitleDAO.h"
#include "dicom/net/AETitlesCache.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>
#include <QtEndian>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dul.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace DicomNetTest {

// An unreadable file and a file without the attribute both give an empty string, so callers cannot
// tell the two apart.
QString sopInstanceOf(const QString &path)
{
    DcmFileFormat file;
    OFString uid;
    if (file.loadFile(path.toLocal8Bit().constData()).bad()
        || file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).bad())
        return {};
    return QString::fromLatin1(uid.c_str());
}

// Keys are the SOP Instance UIDs read from the files, not their names. Files that share a UID
// collapse into one entry, the last one visited, and unreadable files share the empty key, so the
// map can be smaller than the number of files.
QMap<QString, QString> filesByInstance(const QString &folder)
{
    QMap<QString, QString> files;
    QDirIterator entries(folder, QDir::Files, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        files.insert(sopInstanceOf(path), path);
    }
    return files;
}

QStringList peerArguments(const QString &callingTitle, int port, const QString &calledTitle)
{
    return { QStringLiteral("-aet"),      callingTitle,         QStringLiteral("-aec"), calledTitle,
             QStringLiteral("127.0.0.1"), QString::number(port) };
}

// Runs storescu once per batch of 50 paths and stops at the first failing run: 120 paths give runs
// of 50, 50 and 20. The result returned is that of the last run, not a sum of all of them.
ToolResult storeFiles(const QString &callingTitle, int port, const QString &calledTitle, const QStringList &paths)
{
    ToolResult result;
    // Starting from success lets the loop condition hold for the first batch and makes an empty
    // list succeed without running the tool.
    result.finished = true;
    result.exitCode = 0;
    for (int first = 0; first < paths.size() && result.succeeded(); first += 50)
        result = runTool(QStringLiteral("storescu"),
                         peerArguments(callingTitle, port, calledTitle) + paths.mid(first, 50));
    return result;
}

namespace {

// The result depends on the arguments alone, so two calls with the same values build equal data
// sets that can be compared byte by byte.
DcmDataset sampleDataset(const QString &sopInstanceUid, int rows, int columns)
{
    DcmDataset dataset;
    const QByteArray instance = sopInstanceUid.toLatin1();
    // Series and study UIDs are derived from the instance UID, so each instance gets its own
    // series and study. The suffix adds two characters; with the 64 character limit on UIDs, the
    // instance UID may have at most 62.
    const QByteArray series = instance + ".1";
    const QByteArray study = instance + ".2";
    dataset.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    dataset.putAndInsertString(DCM_SOPInstanceUID, instance.constData());
    dataset.putAndInsertString(DCM_StudyInstanceUID, study.constData());
    dataset.putAndInsertString(DCM_SeriesInstanceUID, series.constData());
    dataset.putAndInsertString(DCM_PatientID, "NET-TEST");
    dataset.putAndInsertString(DCM_PatientName, "Network^Test");
    dataset.putAndInsertString(DCM_Modality, "CT");
    dataset.putAndInsertString(DCM_StudyDate, "20240102");
    dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    dataset.putAndInsertUint16(DCM_Rows, Uint16(rows));
    dataset.putAndInsertUint16(DCM_Columns, Uint16(columns));
    dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
    dataset.putAndInsertUint16(DCM_BitsStored, 12);
    dataset.putAndInsertUint16(DCM_HighBit, 11);
    dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
    std::vector<Uint16> pixels(size_t(rows) * size_t(columns));
    // A repeating ramp cut to the 12 stored bits: pixel 110 is 4070, pixel 111 is 4107 and wraps
    // to 11. Neighbouring pixels differ, so shifted or lost data shows up in a comparison.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = Uint16((i * 37) & 0x0fff);
    dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    return dataset;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool writeSampleObject(const QString &path, const QString &sopInstanceUid, E_TransferSyntax transferSyntax, int rows,
                       int columns)
{
    // The file takes a copy of the data set.
    DcmDataset dataset(sampleDataset(sopInstanceUid, rows, columns));
    DcmFileFormat file(&dataset);
    return file.saveFile(path.toLocal8Bit().constData(), transferSyntax).good();
}

// Returns the data set exactly as stored, without parsing it, so even a change of encoding alone
// is visible. Use normalisedDataset() where such differences should not count.
QByteArray datasetBytes(const QString &path)
{
    const QByteArray bytes = readAll(path);
    // Preamble, "DICM", then (0002,0000) UL: its value is the length of the
    // rest of the meta header.
    if (bytes.size() < 144 || bytes.mid(128, 4) != "DICM")
        return {};
    // The preamble takes 128 bytes, "DICM" 4, and the tag, VR and length of the group length
    // element 8, so its value is at 140 and the rest of the meta header starts at 144. A value of
    // 180 puts the data set at 324.
    const quint32 groupLength = qFromLittleEndian<quint32>(bytes.constData() + 140);
    return bytes.mid(144 + int(groupLength));
}

// Rewrites the data set in its own transfer syntax with explicit lengths, recalculated group
// lengths and no padding. Two files that differ just in those choices then give equal bytes. Empty
// means that loading or saving failed.
QByteArray normalisedDataset(const QString &path)
{
    DcmFileFormat file;
    if (file.loadFile(path.toLocal8Bit().constData()).bad())
        return {};
    QTemporaryDir folder;
    const QString written = folder.filePath(QStringLiteral("dataset"));
    DcmDataset *dataset = file.getDataset();
    if (dataset
            ->saveFile(written.toLocal8Bit().constData(), dataset->getOriginalXfer(), EET_ExplicitLength, EGL_recalcGL,
                       EPD_withoutPadding)
            .bad())
        return {};
    return readAll(written);
}

// Gives the syntax the meta header declares; the encoding of the data set itself is not examined
// here.
QString transferSyntaxOf(const QString &path)
{
    DcmFileFormat file;
    OFString uid;
    if (file.loadFile(path.toLocal8Bit().constData()).bad()
        || file.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, uid).bad())
        return {};
    return QString::fromLatin1(uid.c_str());
}

// Yields a bare data set in Implicit VR Little Endian, with no preamble or meta header, which is
// the form that travels in data PDVs. sendPartialStore() can take its bytes as they are.
QByteArray encodedDataset(const QString &sopInstanceUid, int rows, int columns)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("dataset"));
    DcmDataset dataset = sampleDataset(sopInstanceUid, rows, columns);
    if (dataset.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianImplicit, EET_ExplicitLength).bad())
        return {};
    return readAll(path);
}

RecordingProcessor::RecordingProcessor(const QString &keepFolder) : keepFolder(keepFolder)
{
    QDir().mkpath(keepFolder);
}

// The returned function holds a plain pointer to this recorder, so the recorder must outlive
// whatever service is given it.
IncomingObjectProcessor RecordingProcessor::processor()
{
    return [this](const ReceivedObject &object) { return process(object); };
}

void RecordingProcessor::setResult(bool value)
{
    QMutexLocker locker(&mutex);
    result = value;
}

void RecordingProcessor::setDelayMs(int value)
{
    QMutexLocker locker(&mutex);
    delayMs = value;
}

QStringList RecordingProcessor::keptFiles() const
{
    QMutexLocker locker(&mutex);
    return kept;
}

// process() adds one path per call before it does any work, so this counts calls started,
// including those still in their delay.
int RecordingProcessor::calls() const
{
    QMutexLocker locker(&mutex);
    return kept.size();
}

int RecordingProcessor::maxConcurrent() const
{
    QMutexLocker locker(&mutex);
    return mostRunning;
}

QStringList RecordingProcessor::senders() const
{
    QMutexLocker locker(&mutex);
    return sentBy;
}

// The delay and the target are fixed under the lock, while the rename and the sleep run outside
// it. Holding the lock across the sleep would serialise the callers, and maxConcurrent() could
// then never exceed 1.
bool RecordingProcessor::process(const ReceivedObject &object)
{
    int delay;
    QString target;
    {
        QMutexLocker locker(&mutex);
        mostRunning = std::max(mostRunning, ++running);
        delay = delayMs;
        // The number is the count of files kept so far, so the first is 0.dcm and the next 1.dcm.
        // Taking it and appending under one lock keeps names unique between threads.
        target = QStringLiteral("%1/%2.dcm").arg(keepFolder).arg(kept.size());
        kept.append(target);
        sentBy.append(object.callingAeTitle + QLatin1Char('@') + object.peerAddress);
    }
    // The object is moved out of its received path, which no longer exists afterwards if the
    // rename succeeds. The path was already listed in kept, so a test may see the name shortly
    // before the file.
    QFile::rename(object.filePath, target);
    if (delay > 0)
        QThread::msleep(unsigned(delay));
    // Locked again because running is shared. The result is read here, after the delay, so a
    // setResult() made during the delay applies to this call too.
    QMutexLocker locker(&mutex);
    --running;
    return result;
}

// A constructor cannot return the outcome, so it goes to lastCondition, and connect() refuses to
// work without a network.
TestRequester::TestRequester()
{
    lastCondition = ASC_initializeNetwork(NET_REQUESTOR, 0, 10, &network);
}

// An association still open is aborted, not released, so cleanup does not wait for the peer's
// agreement. It has to go before the network it runs on.
TestRequester::~TestRequester()
{
    if (association) {
        ASC_abortAssociation(association);
        ASC_destroyAssociation(&association);
    }
    if (network)
        ASC_dropNetwork(&network);
}

// Proposes one presentation context per SOP class, each offering all the given transfer syntaxes.
// True means the association was accepted; single contexts may still be refused, which
// contextFor() and resultFor() tell.
bool TestRequester::connect(const QString &callingTitle, int port, const QList<QByteArray> &sopClasses,
                            const QString &calledTitle, const QList<QByteArray> &transferSyntaxes)
{
    if (!network)
        return false;
    T_ASC_Parameters *parameters = nullptr;
    lastCondition = ASC_createAssociationParameters(&parameters, 16384);
    if (lastCondition.bad())
        return false;
    ASC_setAPTitles(parameters, callingTitle.toLatin1().constData(), calledTitle.toLatin1().constData(), nullptr);
    ASC_setPresentationAddresses(parameters, "localhost",
                                 QStringLiteral("127.0.0.1:%1").arg(port).toLatin1().constData());
    // These are borrowed pointers into transferSyntaxes, valid because that list outlives the
    // calls below.
    std::vector<const char *> syntaxes;
    for (const QByteArray &uid : transferSyntaxes)
        syntaxes.push_back(uid.constData());
    // Presentation context ids must be odd, so the classes get 1, 3, 5 and so on: the third class
    // has id 5.
    int contextId = 1;
    for (const QByteArray &sopClass : sopClasses) {
        ASC_addPresentationContext(parameters, T_ASC_PresentationContextID(contextId), sopClass.constData(),
                                   syntaxes.data(), int(syntaxes.size()));
        contextId += 2;
    }
    lastCondition = ASC_requestAssociation(network, parameters, &association);
    // The reject reasons have to be copied out now, because the cleanup below frees the
    // parameters.
    if (lastCondition == DUL_ASSOCIATIONREJECTED)
        ASC_getRejectParameters(parameters, &rejection);
    // Once an association object exists it owns the parameters, and destroying it frees both.
    // Without one the parameters still belong to this method. Freeing both separately would be a
    // double free.
    if (lastCondition.bad()) {
        if (association)
            ASC_destroyAssociation(&association);
        else
            ASC_destroyAssociationParameters(&parameters);
        association = nullptr;
        return false;
    }
    return true;
}

// Returns 0 when there is no association or the class was not accepted. Valid ids are odd, so 0
// cannot be mistaken for one, and the senders below use it as their single precondition check.
T_ASC_PresentationContextID TestRequester::contextFor(const char *sopClass) const
{
    return association ? ASC_findAcceptedPresentationContextID(association, sopClass) : 0;
}

QByteArray TestRequester::acceptedTransferSyntax(const char *sopClass) const
{
    const T_ASC_PresentationContextID contextId = contextFor(sopClass);
    T_ASC_PresentationContext context;
    if (!contextId || ASC_findAcceptedPresentationContext(association->params, contextId, &context).bad())
        return {};
    return QByteArray(context.acceptedTransferSyntax);
}

// Unlike contextFor(), this also finds refused contexts and gives the reason the peer answered
// with. It is -1 when there is no association or the class was never proposed.
int TestRequester::resultFor(const char *sopClass) const
{
    if (!association)
        return -1;
    const int count = ASC_countPresentationContexts(association->params);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext context;
        if (ASC_getPresentationContext(association->params, i, &context).good()
            && qstrcmp(context.abstractSyntax, sopClass) == 0)
            return int(context.resultReason);
    }
    return -1;
}

// Sends a complete C-STORE command followed by the first sendBytes bytes of the data set, then
// returns without reading a response. The peer is left in the middle of a transfer, which the test
// can end with abort() or by waiting.
bool TestRequester::sendPartialStore(const QString &sopInstanceUid, const QByteArray &dataset, int sendBytes)
{
    const T_ASC_PresentationContextID contextId = contextFor(UID_CTImageStorage);
    if (!contextId)
        return false;

    // The command set, encoded as the standard requires (Implicit VR Little
    // Endian with its group length).
    DcmDataset command;
    command.putAndInsertString(DCM_AffectedSOPClassUID, UID_CTImageStorage);
    command.putAndInsertUint16(DCM_CommandField, 0x0001);
    command.putAndInsertUint16(DCM_MessageID, 1);
    command.putAndInsertUint16(DCM_Priority, 0);
    // Any value other than 0x0101 announces that a data set follows, so the receiver goes on to
    // wait for data PDVs.
    command.putAndInsertUint16(DCM_CommandDataSetType, 0x0000);
    command.putAndInsertString(DCM_AffectedSOPInstanceUID, sopInstanceUid.toLatin1().constData());
    QTemporaryDir folder;
    const QString commandPath = folder.filePath(QStringLiteral("command"));
    if (command
            .saveFile(commandPath.toLocal8Bit().constData(), EXS_LittleEndianImplicit, EET_ExplicitLength, EGL_withGL)
            .bad())
        return false;
    // Both arrays must live until DUL_WritePDVs() returns, since the PDVs below merely point into
    // them.
    QByteArray commandBytes = readAll(commandPath);
    QByteArray dataBytes = dataset.left(sendBytes);

    DUL_PDV pdvs[2];
    pdvs[0]
        = { static_cast<unsigned long>(commandBytes.size()), contextId, DUL_COMMANDPDV, OFTrue, commandBytes.data() };
    // OFFalse marks this fragment as not the last one, so the receiver expects more even if
    // sendBytes covers the whole data set. The command above carries OFTrue because it is
    // complete.
    pdvs[1] = { static_cast<unsigned long>(dataBytes.size()), contextId, DUL_DATASETPDV, OFFalse, dataBytes.data() };
    DUL_PDVLIST list {};
    list.count = 2;
    list.pdv = pdvs;
    lastCondition = DUL_WritePDVs(&association->DULassociation, &list);
    return lastCondition.good();
}

// True means that an N-GET response arrived, whatever its status; a refusal by the service is
// therefore true with an error in *status. On false, *status is left untouched.
bool TestRequester::requestNGet(const char *sopClass, DIC_US *status)
{
    const T_ASC_PresentationContextID contextId = contextFor(sopClass);
    if (!contextId)
        return false;
    T_DIMSE_Message request;
    // The message is a C structure with a union inside, so clearing it first gives the fields not
    // set below a defined value.
    std::memset(static_cast<void *>(&request), 0, sizeof request);
    request.CommandField = DIMSE_N_GET_RQ;
    request.msg.NGetRQ.MessageID = association->nextMsgID++;
    OFStandard::strlcpy(request.msg.NGetRQ.RequestedSOPClassUID, sopClass,
                        sizeof request.msg.NGetRQ.RequestedSOPClassUID);
    OFStandard::strlcpy(request.msg.NGetRQ.RequestedSOPInstanceUID, "1.2.826.0.1.3680043.10.543.5",
                        sizeof request.msg.NGetRQ.RequestedSOPInstanceUID);
    request.msg.NGetRQ.DataSetType = DIMSE_DATASET_NULL;
    lastCondition = DIMSE_sendMessageUsingMemoryData(association, contextId, &request, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr);
    if (lastCondition.bad())
        return false;
    T_ASC_PresentationContextID responseContext = 0;
    T_DIMSE_Message response;
    lastCondition = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, 30, &responseContext, &response, nullptr);
    if (lastCondition.bad() || response.CommandField != DIMSE_N_GET_RSP)
        return false;
    *status = response.msg.NGetRSP.DimseStatus;
    return true;
}

bool TestRequester::requestEcho(DIC_US *status)
{
    const T_ASC_PresentationContextID contextId = contextFor(UID_VerificationSOPClass);
    if (!contextId)
        return false;
    DcmDataset *statusDetail = nullptr;
    lastCondition = DIMSE_echoUser(association, association->nextMsgID++, DIMSE_NONBLOCKING, 30, status, &statusDetail);
    // DIMSE_echoUser() may allocate the detail and leaves it to the caller. Deleting a null
    // pointer does nothing.
    delete statusDetail;
    return lastCondition.good();
}

// messageId names the request to cancel. It is not checked against requests sent earlier, and no
// answer is awaited, so true means just that the cancel was sent.
bool TestRequester::sendCancel(const char *sopClass, DIC_US messageId)
{
    const T_ASC_PresentationContextID contextId = contextFor(sopClass);
    if (!contextId)
        return false;
    lastCondition = DIMSE_sendCancelRequest(association, contextId, messageId);
    return lastCondition.good();
}

// The association is destroyed even if the peer did not take part in the release; lastCondition
// keeps the outcome. A second call does nothing.
void TestRequester::release()
{
    if (!association)
        return;
    lastCondition = ASC_releaseAssociation(association);
    ASC_destroyAssociation(&association);
    association = nullptr;
}

void TestRequester::abort()
{
    if (!association)
        return;
    ASC_abortAssociation(association);
    ASC_destroyAssociation(&association);
    association = nullptr;
}

// Waits for one incoming command. A timeout gives false, and so does a command that arrives, which
// is consumed; a release, abort or lost connection gives true. The association object remains and
// still has to be cleaned up.
bool TestRequester::endedByPeerWithin(int seconds)
{
    if (!association)
        return false;
    T_ASC_PresentationContextID contextId = 0;
    T_DIMSE_Message message;
    lastCondition = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, seconds, &contextId, &message, nullptr);
    if (lastCondition == DIMSE_NODATAAVAILABLE)
        return false;
    return lastCondition.bad();
}

// Each step needs the ones before it: the pool takes its settings from the scratch database, and
// the title cache is loaded once the pool and the configuration are in place. A failed assertion
// leaves at once, and GoogleTest still calls TearDown().
void ServiceTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    qputenv("TCP_NODELAY", "1");
    log = std::make_unique<DatabaseTest::LogCapture>(1);
    database = std::make_unique<DatabaseTest::ScratchDatabase>(driver());
    ASSERT_TRUE(database->isReady()) << qPrintable(database->error());
    pool = std::make_unique<DatabaseConnectionPool>(database->settings(20), QStringLiteral("dicom-net-"));
    DatabaseConnectionPool::setInstance(pool.get());
    loadSettings();
    AETitlesCache::instance().reload();
}

void ServiceTest::TearDown()
{
    // The global pointer is cleared before the pool is destroyed, so nobody can fetch a dangling
    // one. The pool then goes before the database its connections lead to.
    DatabaseConnectionPool::setInstance(nullptr);
    pool.reset();
    database.reset();
    Configuration::Settings::instance().close();
    log.reset();
}

// Writes the defaults, overlaid with the given values, to a fresh file and loads it. Each call
// starts from the defaults again: passing dicom/acse_timeout as 2 changes that entry, and a later
// call without it brings back 10.
void ServiceTest::loadSettings(const QMap<QString, QString> &values)
{
    QMap<QString, QString> all { { QStringLiteral("dicom/ae_title"), QLatin1String(kServerTitle) },
                                 { QStringLiteral("dicom/accept_unknown"), QStringLiteral("false") },
                                 { QStringLiteral("dicom/acse_timeout"), QStringLiteral("10") },
                                 { QStringLiteral("dicom/dimse_timeout"), QStringLiteral("60") },
                                 { QStringLiteral("storage/dcm_temporary_folder"), temporaryFolder() } };
    for (auto value = values.begin(); value != values.end(); ++value)
        all.insert(value.key(), value.value());

    const QString path = dir.filePath(QStringLiteral("server.ini"));
    Configuration::Settings::instance().close();
    // QSettings merges into an existing file, so without the removal, keys from an earlier call
    // would survive.
    QFile::remove(path);
    {
        // The inner scope ends the writer's life before the same file is loaded through
        // Configuration.
        QSettings file(path, QSettings::IniFormat);
        for (auto value = all.begin(); value != all.end(); ++value)
            file.setValue(value.key(), value.value());
        file.sync();
        ASSERT_EQ(file.status(), QSettings::NoError);
    }
    ASSERT_TRUE(Configuration::Settings::instance().load(path));
}

void ServiceTest::addAeTitle(const QString &title, const QString &ip, int rights, int type)
{
    AETitle record(0, title, ip, 104, false, rights, type, QString(), QStringLiteral("test peer"), QString());
    int id = 0;
    ASSERT_TRUE(AETitleDAO::insert(record, &id));
    // The row went straight into the table, so the cache is reloaded to pick it up before the next
    // association.
    AETitlesCache::instance().reload();
}

// Hidden files are included so that leftovers with a leading dot are seen too. Subfolders are not
// searched.
QStringList ServiceTest::filesIn(const QString &folder) const
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

namespace {

// PDU fields are big endian, so the high byte goes first: 16384 becomes 40 00.
void appendUint16(QByteArray &bytes, int value)
{
    bytes.append(char((value >> 8) & 0xff));
    bytes.append(char(value & 0xff));
}

void appendUint32(QByteArray &bytes, quint32 value)
{
    appendUint16(bytes, int(value >> 16));
    appendUint16(bytes, int(value & 0xffff));
}

// AE title fields are always 16 bytes: shorter titles are padded with spaces and longer ones cut.
QByteArray aeField(const char *title)
{
    return QByteArray(title).leftJustified(16, ' ', true);
}

} // namespace

// Builds type, a zero byte, a 16 bit length and the value. The length covers the value alone, so a
// 17 character UID gives length 17 and an item of 21 bytes. Values must stay below 65536 bytes.
QByteArray pduItem(int type, const QByteArray &value)
{
    QByteArray bytes;
    bytes.append(char(type));
    bytes.append('\0');
    appendUint16(bytes, value.size());
    return bytes + value;
}

QByteArray verificationContext()
{
    QByteArray context;
    context.append(char(1)); // presentation context id
    context.append(QByteArray(3, '\0'));
    context += pduItem(0x30, UID_VerificationSOPClass);
    context += pduItem(0x40, UID_LittleEndianImplicitTransferSyntax);
    return pduItem(0x20, context);
}

// The inner item is 8 bytes, a 4 byte header and a 4 byte number, which makes the outer length 8
// and the whole 12 bytes.
QByteArray maximumLengthInformation()
{
    QByteArray maxLength;
    appendUint32(maxLength, 16384);
    return pduItem(0x50, pduItem(0x51, maxLength));
}

// The items are appended unchecked, so a test can pass missing, repeated or malformed ones while
// the length of the PDU still fits.
QByteArray associateRequestWithItems(const char *calledTitle, const char *callingTitle, const QByteArray &items)
{
    QByteArray body;
    appendUint16(body, 1); // protocol version
    appendUint16(body, 0);
    // With the two 16 bit fields, the titles and the 32 reserved bytes, the fixed part is 68
    // bytes. The PDU length excludes its own 6 byte header, so a request without items carries 68.
    body += aeField(calledTitle) + aeField(callingTitle) + QByteArray(32, '\0');
    body += items;

    QByteArray pdu;
    pdu.append(char(0x01));
    pdu.append('\0');
    appendUint32(pdu, quint32(body.size()));
    return pdu + body;
}

// Adds the refusals logged line by line to the numbers in the summary lines that stand for
// suppressed ones: 3 single lines and a summary of 7 more give 10.
int refusalsInLog(const QString &log, const QString &serviceName, const QString &address)
{
    int count = 0;
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (line.contains(QStringLiteral(" %1 can not find called ").arg(serviceName))
            && line.contains(QStringLiteral("Association will be rejected (peer %1)").arg(address)))
            ++count;
    }
    // Both values are escaped because the dots of an address would otherwise match any character.
    const QRegularExpression summary(QStringLiteral("%1: (\\d+) more refused associations from %2 not logged")
                                         .arg(QRegularExpression::escape(serviceName),
                                              QRegularExpression::escape(address)));
    for (auto match = summary.globalMatch(log); match.hasNext();)
        count += match.next().captured(1).toInt();
    return count;
}

QByteArray associateRequest(const char *calledTitle, const char *callingTitle)
{
    return associateRequestWithItems(calledTitle, callingTitle,
                                     pduItem(0x10, "1.2.840.10008.3.1.1.1") + verificationContext()
                                         + maximumLengthInformation());
}

// SOCK_CLOEXEC keeps tools started by the test from inheriting the socket, which would hold the
// connection open after this peer closes it.
RawPeer::RawPeer() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) { }

RawPeer::~RawPeer()
{
    // The thread uses the socket, so it has to end before the close; destroying a thread that is
    // still joinable would also terminate the program.
    stopDripping();
    if (socket >= 0)
        ::close(socket);
}

bool RawPeer::connectTo(int port, const QString &fromAddress)
{
    sockaddr_in source {};
    source.sin_family = AF_INET;
    if (socket < 0 || ::inet_pton(AF_INET, fromAddress.toLatin1().constData(), &source.sin_addr) != 1
        || ::bind(socket, reinterpret_cast<sockaddr *>(&source), sizeof(source)) != 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
}

bool RawPeer::send(const QByteArray &bytes)
{
    // MSG_NOSIGNAL turns a write to a closed connection into a failed call instead of a SIGPIPE
    // that would end the test process. A partial write counts as failure.
    return ::send(socket, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// Returns at once while a thread sends one byte per pause: 100 bytes at 20 ms take about two
// seconds. The thread has its own copy of the bytes and ends early when a send fails. An earlier
// drip must be stopped before a new one starts.
void RawPeer::drip(const QByteArray &bytes, int pauseMs)
{
    dripper = std::thread([this, bytes, pauseMs] {
        for (char byte : bytes) {
            if (stopping || !send(QByteArray(1, byte)))
                return;
            QThread::msleep(unsigned(pauseMs));
        }
    });
}

// Waits for the thread, which may first finish its current pause. The flag is not reset here, so a
// drip() started afterwards sends nothing.
void RawPeer::stopDripping()
{
    stopping = true;
    if (dripper.joinable())
        dripper.join();
}

// The socket turns readable on data as well as on a close, so one read decides: 0 bytes or an
// error such as a reset means closed. Pending data gives false and up to 512 bytes of it are lost.
bool RawPeer::closedByServerWithin(int waitMs)
{
    pollfd waiting { socket, POLLIN, 0 };
    if (::poll(&waiting, 1, waitMs) <= 0)
        return false;
    char buffer[512];
    const ssize_t received = ::recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT);
    return received <= 0 && !(received < 0 && errno == EAGAIN);
}

// Reads just the first byte of the answer, for example 2 for an accepted and 3 for a rejected
// association. 0 stands for a timeout, a close or an error. The rest stays unread, so a second
// call would not return a type.
int RawPeer::answerPduType(int waitMs)
{
    pollfd waiting { socket, POLLIN, 0 };
    if (::poll(&waiting, 1, waitMs) <= 0)
        return 0;
    unsigned char type = 0;
    return ::recv(socket, &type, 1, 0) == 1 ? type : 0;
}

namespace {

// Calls seen(file, response) for each response of a storescu -v run, in
// order: the text within "Received Store Response (...)" for the file of
// the "Sending file" line before it.
void forEachStoreResponse(const QString &output, const std::function<void(const QString &, const QString &)> &seen)
{
    const QLatin1String sendingLine("I: Sending file: ");
    const QLatin1String response("Received Store Response (");
    QString sending;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const int start = line.indexOf(response);
        if (line.startsWith(sendingLine)) {
            sending = line.mid(sendingLine.size()).trimmed();
        } else if (start >= 0 && !sending.isEmpty()) {
            // Searching for the last bracket keeps brackets inside the response text: "(Error
            // (x))" yields "Error (x)".
            const int from = start + response.size();
            seen(sending, line.mid(from, line.lastIndexOf(QLatin1Char(')')) - from));
        }
    }
}

} // namespace

// Counts a file when its response is exactly "Success"; warnings and errors are left out. Order
// and repeated files are preserved.
QStringList acknowledgedFiles(const QString &output)
{
    QStringList files;
    forEachStoreResponse(output, [&files](const QString &file, const QString &response) {
        if (response == QLatin1String("Success"))
            files.append(file);
    });
    return files;
}

// A file sent twice keeps its last response, and a file without a response has no entry.
QMap<QString, QString> storeResponses(const QString &output)
{
    QMap<QString, QString> responses;
    forEachStoreResponse(
        output, [&responses](const QString &file, const QString &response) { responses.insert(file, response); });
    return responses;
}

// One part per file, with a boundary that the request's Content-Type header must name as well. A
// single unreadable file makes the whole body empty, while an empty list still gives the closing
// delimiter.
QByteArray stowBody(const QStringList &files)
{
    QByteArray body;
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        body += "--stowboundary\r\nContent-Type: application/dicom\r\n\r\n" + file.readAll() + "\r\n";
    }
    return body + "--stowboundary--\r\n";
}

bool writeServerIni(const QString &folder, const QString &databaseSection, QString *configPath, int *storePort)
{
    const QString ini = TestSupport::serverConfiguration(folder, databaseSection);
    *storePort = TestSupport::configuredNumber(ini, QStringLiteral("store_service\\unsecure\\port"));
    // *storePort is set even on this failure, whereas *configPath is untouched and no file is
    // written.
    if (*storePort == 0)
        return false;
    *configPath = QDir(folder).filePath(QStringLiteral("server.ini"));
    QFile config(*configPath);
    // Comparing the byte count makes a short write fail. The size is taken from the UTF-8 form,
    // since the character count differs for non-ASCII text.
    return config.open(QIODevice::WriteOnly) && config.write(ini.toUtf8()) == ini.toUtf8().size();
}

} // namespace DicomNetTest
