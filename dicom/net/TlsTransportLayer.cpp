/*
 * Builds a DCMTK TLS layer from key and certificate files and attaches it to a network.
 * createTlsTransportLayer does the loading and checking and returns null at the first step that
 * fails, except for a trusted certificate, which it skips; setupTlsTransportLayer calls it with
 * the network's own role and hands the result over. One process-wide mutex is held during the
 * whole creation, so layers are built one at a time.
 */
#include "dicom/net/TlsTransportLayer.h"

#include <QDebug>
#include <QFileInfo>
#include <QMutex>

#include <dcmtk/dcmtls/tlslayer.h>

#include <memory>

namespace {

// A local static is constructed on first use, and by one thread only, so the mutex exists whenever
// a caller needs it.
QMutex &tlsSetupMutex()
{
    static QMutex mutex;
    return mutex;
}

// OpenSSL is initialised by the first layer created in the process only.
bool firstLayerOfProcess = true;

QByteArray absoluteLocalPath(const QString &path)
{
    return QFileInfo(path).absoluteFilePath().toLocal8Bit();
}

void setProblem(QString *problem, const QString &text)
{
    if (problem)
        *problem = text;
}

} // namespace

std::unique_ptr<DcmTransportLayer> createTlsTransportLayer(T_ASC_NetworkRole role, const QString &privateKeyFile,
                                                          const QString &certificateFile,
                                                          const QStringList &trustedCertificates, QString *problem)
{
    QMutexLocker locker(&tlsSetupMutex());
    auto layer = std::make_unique<DcmTLSTransportLayer>(role, "", firstLayerOfProcess);
    // Read and cleared under the lock; otherwise two threads could both pass true and initialise
    // OpenSSL twice.
    firstLayerOfProcess = false;

    for (const QString &file : trustedCertificates) {
        // A file that cannot be loaded does not stop the setup, but peers whose certificate
        // depends on it will not verify.
        if (layer->addTrustedCertificateFile(file.toLocal8Bit().constData(), DCF_Filetype_PEM).bad())
            qWarning() << "unable to load certificate file '" << file << "', ignoring";
    }
    if (layer->setPrivateKeyFile(absoluteLocalPath(privateKeyFile).constData(), DCF_Filetype_PEM).bad()) {
        qWarning() << "unable to load private TLS key from '" << privateKeyFile << "'";
        setProblem(problem, QStringLiteral("unable to load the private TLS key from %1").arg(privateKeyFile));
        return nullptr;
    }
    if (layer->setCertificateFile(absoluteLocalPath(certificateFile).constData(), DCF_Filetype_PEM).bad()) {
        qWarning() << "unable to load certificate from '" << certificateFile << "'";
        setProblem(problem, QStringLiteral("unable to load the TLS certificate from %1").arg(certificateFile));
        return nullptr;
    }
    // Needs both files loaded, so it comes after them; it catches a key and a certificate that are
    // each readable but do not form a pair.
    if (!layer->checkPrivateKeyMatchesCertificate()) {
        qWarning() << "private key '" << privateKeyFile << "' and certificate '" << certificateFile << "' do not match";
        setProblem(problem, QStringLiteral("the private TLS key %1 and the certificate %2 do not match")
                                .arg(privateKeyFile, certificateFile));
        return nullptr;
    }
    // BCP 195: TLS 1.2 or later with the ciphers today's DICOM toolkits offer
    // by default; the older AES profile's ciphers are refused by them.
    if (layer->setTLSProfile(TSP_Profile_BCP195).bad() || layer->activateCipherSuites().bad()) {
        qWarning() << "unable to set selected security profile";
        setProblem(problem, QStringLiteral("unable to set the TLS security profile"));
        return nullptr;
    }
    layer->setCertificateVerification(DCV_requireCertificate);
    return layer;
}

bool setupTlsTransportLayer(T_ASC_Network *network, const QString &privateKeyFile, const QString &certificateFile,
                            const QStringList &trustedCertificates)
{
    if (!network)
        return false;
    // No problem pointer is passed, so a caller of this function finds the reason for a failure in
    // the log only.
    std::unique_ptr<DcmTransportLayer> layer
        = createTlsTransportLayer(network->role, privateKeyFile, certificateFile, trustedCertificates);
    if (!layer)
        return false;

    // The network owns the layer from here on, also when the call fails.
    const OFCondition condition = ASC_setTransportLayer(network, layer.release(), 1);
    if (condition.bad()) {
        qWarning() << condition.text();
        return false;
    }
    return true;
}
