/*
 * Runs peer programs as child processes and produces, reads back and compares-ready sample DICOM
 * files for tests. A peer is started, probed on its TCP port until it accepts a connection, and
 * stopped by hand or on destruction, while its output gathers in one string. Studies are built
 * object by object with predictable UIDs and pixels, and files are read back into plain structures
 * with decompressed pixels. Compressed transfer syntaxes depend on DCMTK codecs registered by the
 * caller beforehand.
 */
#include "tests/support/DicomTestPeers.h"

#include "core/Configuration.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djrplol.h>

#include <vector>

namespace TestSupport {

PeerProcess::~PeerProcess()
{
    stop();
}

// Returns true once a TCP connection to the port succeeds, and false when the program does not
// start, exits early or stays silent for about 30 seconds. After such a timeout the process is
// still running, until stop() or the destructor ends it.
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
            // The connection was only a probe, so it is dropped at once without any DICOM
            // exchange.
            socket.abort();
            return true;
        }
        QThread::msleep(100);
    }
    return false;
}

void PeerProcess::stop()
{
    // Makes a second call harmless, as when the destructor follows an explicit stop().
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(10000);
    }
    // The remaining output must be read before reset() destroys the process, so that output() can
    // still return it afterwards.
    collected += QString::fromLocal8Bit(process->readAll());
    process.reset();
}

// Moves whatever has arrived since the last read into the collected text and returns all of it, so
// repeated calls give a growing string, not just the new part.
QString PeerProcess::output()
{
    if (process)
        collected += QString::fromLocal8Bit(process->readAll());
    return collected;
}

bool startOrthanc(PeerProcess &orthanc, const OrthancPeer &peer)
{
    QStringList modalities;
    for (auto it = peer.modalities.cbegin(); it != peer.modalities.cend(); ++it)
        modalities << QStringLiteral(R"(    "%1": { "AET": "%2", "Host": "127.0.0.1", "Port": %3 })")
                          .arg(it.key(), it.value().first)
                          .arg(it.value().second);
    const QString configuration = peer.folder + QStringLiteral("/orthanc.json");
    QFile json(configuration);
    if (!QDir().mkpath(peer.folder) || !json.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    json.write(QStringLiteral(R"({
  "Name": "%1",
  "StorageDirectory": "%2/storage",
  "IndexDirectory": "%2/index",
  "HttpPort": %3,
  "DicomPort": %4,
  "DicomAet": "%1",
  "RemoteAccessAllowed": false,
  "AuthenticationEnabled": false,
  "DicomCheckCalledAet": false,
  "Plugins": [],
  "DicomModalities": {
%5
  }
}
)")
                   .arg(peer.aeTitle, peer.folder)
                   .arg(peer.httpPort)
                   .arg(peer.dicomPort)
                   .arg(modalities.join(QStringLiteral(",\n")))
                   .toUtf8());
    // Closing flushes the configuration to disk before Orthanc is started to read it.
    json.close();
    // Readiness is judged by the DICOM port alone; the HTTP port is not probed.
    return orthanc.start(QStringLiteral("Orthanc"), { configuration }, peer.dicomPort, peer.folder);
}

bool writeObject(const SampleObject &object, E_TransferSyntax transferSyntax, int instanceNumber, int rows, int columns,
                 const QString &patientId)
{
    DcmFileFormat file;
    DcmDataset *dataset = file.getDataset();
    dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    // toLatin1() and the macro give different types, so both branches are made a QByteArray, which
    // also keeps the text alive for constData().
    const QByteArray sopClass
        = object.sopClassUid.isEmpty() ? QByteArray(UID_CTImageStorage) : object.sopClassUid.toLatin1();
    dataset->putAndInsertString(DCM_SOPClassUID, sopClass.constData());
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
    // The mask keeps values within the 12 stored bits declared above. For instance 1, pixel 0 is
    // 101, pixel 1 is 138, and pixel 108 is 3996 + 101 = 4097, which wraps to 1.
    std::vector<Uint16> pixels(size_t(rows) * size_t(columns));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = Uint16((i * 37 + size_t(instanceNumber) * 101) & 0x0fff);
    dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));

    if (DcmXfer(transferSyntax).isEncapsulated()) {
        // Lossless parameters where the codec has them, so pixels survive.
        DJ_RPLossless lossless(6, 0);
        const DcmRepresentationParameter *parameter
            = (transferSyntax == EXS_JPEGProcess14SV1 || transferSyntax == EXS_JPEGProcess14) ? &lossless : nullptr;
        // Fails when no registered codec can produce the requested syntax, so nothing is written
        // then.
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
    // Runs on across series, so that objects in different series get different instance numbers
    // and pixel seeds: with two series of three, the second starts at 4.
    int number = 0;
    for (int series = 1; series <= seriesCount; ++series) {
        for (int index = 1; index <= objectsPerSeries; ++index) {
            SampleObject object;
            object.studyUid = root;
            object.seriesUid = QStringLiteral("%1.%2").arg(root).arg(series);
            object.sopInstanceUid = QStringLiteral("%1.%2.%3").arg(root).arg(series).arg(index);
            object.path = QStringLiteral("%1/%2.dcm").arg(folder, object.sopInstanceUid);
            // One failure gives an empty list, though files written before it stay in the folder.
            if (!writeObject(object, transferSyntax, ++number, rows, columns))
                return {};
            objects.append(object);
        }
    }
    return objects;
}

// On a decompression failure the UIDs may already be filled in while loaded stays false, so
// callers must check loaded first. An object without pixel data still counts as loaded, with empty
// pixels.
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
    // The array belongs to the dataset, which goes with this function, so the bytes are copied: 32
    // x 32 pixels give 1024 words, 2048 bytes.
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
    // Directory iteration has no guaranteed order; sorting makes results repeatable.
    files.sort();
    return files;
}

QMap<QString, ObjectContents> objectsUnder(const QString &folder)
{
    QMap<QString, ObjectContents> objects;
    for (const QString &path : filesUnder(folder)) {
        const ObjectContents contents = readObject(path);
        // Unreadable files are skipped. If two files share a SOP Instance UID, the one later in
        // path order replaces the earlier.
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
        // The inner scope ends this QSettings object before the settings store loads the same
        // file.
        QSettings file(path, QSettings::IniFormat);
        for (auto value = values.begin(); value != values.end(); ++value)
            file.setValue(value.key(), value.value());
        // Forces the write now, so that status() reports its outcome.
        file.sync();
        if (file.status() != QSettings::NoError)
            return false;
    }
    return Configuration::Settings::instance().load(path);
}

} // namespace TestSupport
