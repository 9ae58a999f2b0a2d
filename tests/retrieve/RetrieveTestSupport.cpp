#include "tests/retrieve/RetrieveTestSupport.h"

#include "core/Configuration.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>

namespace RetrieveTest {

std::unique_ptr<QProcess> startTool(const QString &program, const QStringList &arguments,
                                    const QString &workingDirectory)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TCP_NODELAY"), QStringLiteral("1"));
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDirectory.isEmpty())
        process->setWorkingDirectory(workingDirectory);
    process->start(program, arguments);
    return process;
}

ToolResult finishTool(QProcess &process, int timeoutMs)
{
    ToolResult result;
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAll());
    return result;
}

ToolResult runTool(const QString &program, const QStringList &arguments, int timeoutMs)
{
    std::unique_ptr<QProcess> process = startTool(program, arguments);
    return finishTool(*process, timeoutMs);
}

bool waitForPort(int port, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (socket.waitForConnected(500)) {
            socket.disconnectFromHost();
            return true;
        }
        QThread::msleep(100);
    }
    return false;
}

PeerProcess::~PeerProcess()
{
    stop();
}

bool PeerProcess::start(const QString &program, const QStringList &arguments, int port, const QString &workingDirectory)
{
    listeningPort = port;
    process = startTool(program, arguments, workingDirectory);
    if (!process->waitForStarted(10000))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        if (process->state() != QProcess::Running)
            return false;
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (socket.waitForConnected(500)) {
            socket.abort();
            return true;
        }
        QThread::msleep(100);
    }
    return false;
}

void PeerProcess::stop()
{
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(10000);
    }
    collected += QString::fromLocal8Bit(process->readAll());
    process.reset();
}

QString PeerProcess::output()
{
    if (process)
        collected += QString::fromLocal8Bit(process->readAll());
    return collected;
}

bool writeObject(const SampleObject &object, E_TransferSyntax transferSyntax, int instanceNumber, int rows, int columns,
                 const QString &patientId)
{
    auto *dataset = new DcmDataset;
    DcmFileFormat file(dataset);
    dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    dataset->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    dataset->putAndInsertString(DCM_SOPInstanceUID, object.sopInstanceUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_StudyInstanceUID, object.studyUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_SeriesInstanceUID, object.seriesUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_PatientID, patientId.toUtf8().constData());
    dataset->putAndInsertString(DCM_PatientName, "Retrieve^Test");
    dataset->putAndInsertString(DCM_StudyDate, "20240315");
    dataset->putAndInsertString(DCM_StudyTime, "101500");
    dataset->putAndInsertString(DCM_AccessionNumber, "ACC-RETRIEVE");
    dataset->putAndInsertString(DCM_StudyID, "1");
    dataset->putAndInsertString(DCM_Modality, "CT");
    dataset->putAndInsertString(DCM_SeriesNumber, "1");
    dataset->putAndInsertString(DCM_InstanceNumber, QByteArray::number(instanceNumber).constData());
    dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    dataset->putAndInsertUint16(DCM_Rows, Uint16(rows));
    dataset->putAndInsertUint16(DCM_Columns, Uint16(columns));
    dataset->putAndInsertUint16(DCM_BitsAllocated, 16);
    dataset->putAndInsertUint16(DCM_BitsStored, 12);
    dataset->putAndInsertUint16(DCM_HighBit, 11);
    dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
    std::vector<Uint16> pixels(size_t(rows) * size_t(columns));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = Uint16((i * 37 + size_t(instanceNumber) * 101) & 0x0fff);
    dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));

    if (DcmXfer(transferSyntax).isEncapsulated()) {
        // Lossless parameters where the codec has them, so pixels survive.
        DJ_RPLossless lossless(6, 0);
        const DcmRepresentationParameter *parameter
            = (transferSyntax == EXS_JPEGProcess14SV1 || transferSyntax == EXS_JPEGProcess14) ? &lossless : nullptr;
        if (dataset->chooseRepresentation(transferSyntax, parameter).bad() || !dataset->canWriteXfer(transferSyntax))
            return false;
    }
    return file.saveFile(object.path.toLocal8Bit().constData(), transferSyntax).good();
}

QList<SampleObject> writeStudy(const QString &folder, const QString &root, int seriesCount, int objectsPerSeries,
                               E_TransferSyntax transferSyntax, int rows, int columns)
{
    QList<SampleObject> objects;
    QDir().mkpath(folder);
    int number = 0;
    for (int series = 1; series <= seriesCount; ++series) {
        for (int index = 1; index <= objectsPerSeries; ++index) {
            SampleObject object;
            object.studyUid = root;
            object.seriesUid = QStringLiteral("%1.%2").arg(root).arg(series);
            object.sopInstanceUid = QStringLiteral("%1.%2.%3").arg(root).arg(series).arg(index);
            object.path = QStringLiteral("%1/%2.dcm").arg(folder, object.sopInstanceUid);
            if (!writeObject(object, transferSyntax, ++number, rows, columns))
                return {};
            objects.append(object);
        }
    }
    return objects;
}

ObjectContents readObject(const QString &path)
{
    ObjectContents contents;
    DcmFileFormat file;
    if (file.loadFile(path.toLocal8Bit().constData()).bad())
        return contents;
    OFString text;
    if (file.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, text).good())
        contents.transferSyntaxUid = QString::fromLatin1(text.c_str());
    DcmDataset *dataset = file.getDataset();
    if (dataset->findAndGetOFString(DCM_SOPInstanceUID, text).good())
        contents.sopInstanceUid = QString::fromLatin1(text.c_str());
    if (dataset->findAndGetOFString(DCM_SOPClassUID, text).good())
        contents.sopClassUid = QString::fromLatin1(text.c_str());
    if (dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
        return contents;
    const Uint16 *pixels = nullptr;
    unsigned long count = 0;
    if (dataset->findAndGetUint16Array(DCM_PixelData, pixels, &count).good() && pixels)
        contents.pixels = QByteArray(reinterpret_cast<const char *>(pixels), int(count * sizeof(Uint16)));
    contents.loaded = true;
    return contents;
}

QStringList filesUnder(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    files.sort();
    return files;
}

QMap<QString, ObjectContents> objectsUnder(const QString &folder)
{
    QMap<QString, ObjectContents> objects;
    for (const QString &path : filesUnder(folder)) {
        const ObjectContents contents = readObject(path);
        if (contents.loaded)
            objects.insert(contents.sopInstanceUid, contents);
    }
    return objects;
}

bool loadSettings(const QString &path, const QMap<QString, QString> &values)
{
    Configuration::Settings::instance().close();
    QFile::remove(path);
    {
        QSettings file(path, QSettings::IniFormat);
        for (auto value = values.begin(); value != values.end(); ++value)
            file.setValue(value.key(), value.value());
        file.sync();
        if (file.status() != QSettings::NoError)
            return false;
    }
    return Configuration::Settings::instance().load(path);
}

TlsFiles makeCertificates(const QString &folder)
{
    TlsFiles files;
    QDir().mkpath(folder);
    const auto path = [&folder](const QString &name) { return folder + QLatin1Char('/') + name; };
    files.caCertificate = path(QStringLiteral("ca.pem"));
    files.serverKey = path(QStringLiteral("server.key"));
    files.serverCertificate = path(QStringLiteral("server.crt"));
    files.clientKey = path(QStringLiteral("client.key"));
    files.clientCertificate = path(QStringLiteral("client.crt"));
    files.trustedFolder = path(QStringLiteral("trusted"));

    const auto openssl = [&files](const QStringList &arguments) {
        const ToolResult result = runTool(QStringLiteral("openssl"), arguments);
        if (!result.succeeded() && files.error.isEmpty())
            files.error = QStringLiteral("openssl %1: %2").arg(arguments.join(QLatin1Char(' ')), result.output);
    };
    openssl({ "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2", "-nodes", "-keyout",
              path(QStringLiteral("ca.key")), "-out", files.caCertificate, "-subj", "/CN=Retrieve Test CA" });
    for (const QString &party : { QStringLiteral("server"), QStringLiteral("client") }) {
        openssl({ "req", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", path(party + ".key"), "-out",
                  path(party + ".csr"), "-subj", "/CN=" + party });
        openssl({ "x509", "-req", "-in", path(party + ".csr"), "-CA", files.caCertificate, "-CAkey",
                  path(QStringLiteral("ca.key")), "-CAcreateserial", "-days", "2", "-sha256", "-out",
                  path(party + ".crt") });
    }
    QDir().mkpath(files.trustedFolder);
    if (!QFile::copy(files.caCertificate, files.trustedFolder + QStringLiteral("/ca.crt")) && files.error.isEmpty())
        files.error = QStringLiteral("cannot copy the CA certificate");
    return files;
}

TestAcceptor::TestAcceptor(bool reject, Uint16 echoStatus) : reject(reject), echoStatus(echoStatus) { }

TestAcceptor::~TestAcceptor()
{
    stopping = true;
    if (listener.joinable())
        listener.join();
    std::vector<std::thread> running;
    {
        QMutexLocker locker(&mutex);
        running.swap(workers);
    }
    for (std::thread &worker : running)
        worker.join();
    if (network)
        ASC_dropNetwork(&network);
}

bool TestAcceptor::start()
{
    for (int attempt = 0; attempt < 5 && !network; ++attempt) {
        listeningPort = TestSupport::freePort();
        if (ASC_initializeNetwork(NET_ACCEPTOR, listeningPort, 10, &network).bad())
            network = nullptr;
    }
    if (!network)
        return false;
    listener = std::thread([this] { listen(); });
    return true;
}

QList<TestAcceptor::Proposal> TestAcceptor::proposals() const
{
    QMutexLocker locker(&mutex);
    return recorded;
}

int TestAcceptor::associationCount() const
{
    QMutexLocker locker(&mutex);
    return recorded.size();
}

void TestAcceptor::listen()
{
    while (!stopping) {
        T_ASC_Association *association = nullptr;
        const OFCondition condition
            = ASC_receiveAssociation(network, &association, 16384, nullptr, nullptr, OFFalse, DUL_NOBLOCK, 1);
        if (condition.bad()) {
            if (association)
                ASC_destroyAssociation(&association);
            continue;
        }

        Proposal proposal;
        DIC_AE calling, called;
        ASC_getAPTitles(association->params, calling, sizeof(calling), called, sizeof(called), nullptr, 0);
        proposal.callingTitle = calling;
        proposal.calledTitle = called;
        const int count = ASC_countPresentationContexts(association->params);
        for (int i = 0; i < count; ++i) {
            T_ASC_PresentationContext context;
            ASC_getPresentationContext(association->params, i, &context);
            proposal.contextIds.append(context.presentationContextID);
            proposal.abstractSyntaxes.append(QByteArray(context.abstractSyntax));
            QList<QByteArray> syntaxes;
            for (int j = 0; j < int(context.transferSyntaxCount); ++j)
                syntaxes.append(QByteArray(context.proposedTransferSyntaxes[j]));
            proposal.transferSyntaxes.append(syntaxes);
            if (!reject && context.transferSyntaxCount > 0)
                ASC_acceptPresentationContext(association->params, context.presentationContextID,
                                              context.proposedTransferSyntaxes[0]);
        }
        {
            QMutexLocker locker(&mutex);
            recorded.append(proposal);
        }

        if (reject) {
            T_ASC_RejectParameters rejection
                = { ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED };
            ASC_rejectAssociation(association, &rejection);
            ASC_dropAssociation(association);
            ASC_destroyAssociation(&association);
            continue;
        }
        if (ASC_acknowledgeAssociation(association).bad()) {
            ASC_dropAssociation(association);
            ASC_destroyAssociation(&association);
            continue;
        }
        ++open;
        QMutexLocker locker(&mutex);
        workers.emplace_back([this, association] { serve(association); });
    }
}

void TestAcceptor::serve(T_ASC_Association *association)
{
    while (!stopping) {
        T_ASC_PresentationContextID contextId = 0;
        T_DIMSE_Message message;
        const OFCondition condition
            = DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, 1, &contextId, &message, nullptr);
        if (condition == DIMSE_NODATAAVAILABLE)
            continue;
        if (condition == DUL_PEERREQUESTEDRELEASE) {
            ASC_acknowledgeRelease(association);
            ++released;
            break;
        }
        if (condition.bad())
            break;
        if (message.CommandField != DIMSE_C_ECHO_RQ)
            break;
        DIMSE_sendEchoResponse(association, contextId, &message.msg.CEchoRQ, echoStatus, nullptr);
    }
    --open;
    ASC_dropSCPAssociation(association, 1);
    ASC_destroyAssociation(&association);
}

} // namespace RetrieveTest
