#pragma once

#include <QByteArray>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <memory>

// DICOM peers and sample objects shared by the test areas that talk to real
// DCMTK programs (retrieve, upload to the regional PACS). Programs that use
// them link DCMTK through their subsystem libraries and list
// ../support/DicomTestPeers.cpp among their sources.
namespace TestSupport {

// A peer program (storescp, dcmqrscp) listening on a port; killed when the
// object goes.
class PeerProcess
{
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // Starts the program and waits until it listens on the port.
    bool start(const QString &program, const QStringList &arguments, int port,
               const QString &workingDirectory = QString());
    void stop();
    QString output();
    int port() const { return listeningPort; }

private:
    std::unique_ptr<QProcess> process;
    QString collected;
    int listeningPort = 0;
};

// Orthanc (the Debian package) as a DICOM peer: its configuration written
// into folder/orthanc.json, its files under folder, DICOM and HTTP on
// loopback ports of its own, any calling and called AE title accepted, and
// the modalities it may open associations to (name -> AE title and port on
// 127.0.0.1). Started again on the same folder and ports, it keeps what it
// stored.
struct OrthancPeer
{
    QString folder;
    QString aeTitle;
    int dicomPort = 0;
    int httpPort = 0;
    QMap<QString, QPair<QString, int>> modalities;
};
bool startOrthanc(PeerProcess &orthanc, const OrthancPeer &peer);

// One generated image object: CT unless it names another SOP class.
struct SampleObject
{
    QString studyUid;
    QString seriesUid;
    QString sopInstanceUid;
    QString path;
    QString sopClassUid = QString(); // empty: CT Image Storage
};

// Writes a CT image with the UIDs into path, with a meta header, in the
// transfer syntax (compressed ones through the registered codecs). Pixels
// follow a pattern seeded by the instance number.
bool writeObject(const SampleObject &object, E_TransferSyntax transferSyntax, int instanceNumber, int rows = 32,
                 int columns = 32, const QString &patientId = QStringLiteral("RETRIEVE-1"));
// A study of seriesCount series of objectsPerSeries objects under folder,
// UIDs derived from root.
QList<SampleObject> writeStudy(const QString &folder, const QString &root, int seriesCount, int objectsPerSeries,
                               E_TransferSyntax transferSyntax, int rows = 32, int columns = 32);

// What a file holds, for comparing a sent object with the one received.
struct ObjectContents
{
    bool loaded = false;
    QString sopInstanceUid;
    QString sopClassUid;
    QString transferSyntaxUid; // of the file
    QByteArray pixels; // pixel data decompressed to native little endian
    QString moveOriginatorTitle; // (0000,1031) is not in files: filled by callers that know it
};
ObjectContents readObject(const QString &path);

// Every regular file under folder (recursively).
QStringList filesUnder(const QString &folder);
// The objects of the files under folder by SOP Instance UID.
QMap<QString, ObjectContents> objectsUnder(const QString &folder);

// Writes an INI settings file with the values and binds the settings store
// to it.
bool loadSettings(const QString &path, const QMap<QString, QString> &values);

} // namespace TestSupport
