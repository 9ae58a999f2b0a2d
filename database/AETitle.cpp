/*
 * Builds application entity records and maps the regional PACS between one AETitle and its
 * separate settings keys. Reading assembles a new record from the current settings on each call,
 * while writing spreads the record's fields over the same keys.
 */
#include "database/AETitle.h"

#include "core/ConfigKeys.h"

// The text "As it is" becomes an empty preferred syntax, so users of the record need to test only
// for empty; other values are kept unchanged.
AETitle::AETitle(int id, const QString &aeTitle, const QString &ip, int port, bool useSecurePort, int rights, int type,
                 const QString &preferredTransferSyntax, const QString &description, const QString &certFileName)
    : aeTitle(aeTitle), description(description),
      preferredTransferSyntax(
          preferredTransferSyntax == QLatin1String(kAsItIsTransferSyntax) ? QString() : preferredTransferSyntax),
      ip(ip), certFileName(certFileName), port(port), id(id), rights(rights), useSecurePort(useSecurePort), type(type)
{
}

namespace Configuration {

Param<AETitle>::Param() : Param_Base<AETitle, const AETitle &>(false, AETitle()) { }

AETitle Param<AETitle>::value() const
{
    // No key holds an id or a description, so the record keeps id -1 and an empty description.
    AETitle record(Config::regionalPacsAeTitle.value());
    record.ip = Config::regionalPacsAddress.value();
    record.port = Config::regionalPacsPort.value();
    record.useSecurePort = Config::regionalPacsUseTls.value();
    // Rights are fixed, not configured: 1 | 2 | 4 = 7, which leaves out Worklist (8).
    record.rights = AETitle::Find | AETitle::GetMove | AETitle::Store;
    record.type = AETitle::Dicom;
    record.preferredTransferSyntax = Config::regionalPacsPreferredTs.value();
    record.certFileName = Config::regionalPacsCertFilename.value();
    return record;
}

// Rights, type, id and description of v are not saved; value() supplies its own on the next read.
void Param<AETitle>::setValue(const AETitle &v)
{
    Settings &settings = Settings::instance();
    settings.setValue(Config::regionalPacsAeTitle.key, v.aeTitle);
    settings.setValue(Config::regionalPacsAddress.key, v.ip);
    settings.setValue(Config::regionalPacsPort.key, v.port);
    settings.setValue(Config::regionalPacsUseTls.key, v.useSecurePort);
    Config::regionalPacsPreferredTs.setValue(v.preferredTransferSyntax);
    Config::regionalPacsCertFilename.setValue(v.certFileName);
}

} // namespace Configuration

namespace Config {
Configuration::Param<AETitle> regionalPacs;
} // namespace Config
