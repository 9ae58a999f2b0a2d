#pragma once

#include "core/Configuration.h"

#include <QString>

#include <memory>

// One row of AE_TITLES: a known application entity and what it may do here.
class AETitle
{
public:
    // Bits of rights; the DICOM network services enforce them.
    enum Right : int { Find = 1, GetMove = 2, Store = 4, Worklist = 8 };
    // Kinds of entry; the AE-title list is held per kind.
    enum Type : int { Dicom = 1, DicomWeb = 2 };

    explicit AETitle(const QString &aeTitle = QString()) : aeTitle(aeTitle) { }
    // "As it is" as the transfer syntax means: no preferred syntax.
    AETitle(int id, const QString &aeTitle, const QString &ip, int port, bool useSecurePort, int rights, int type,
            const QString &preferredTransferSyntax, const QString &description, const QString &certFileName);

    static constexpr const char *kAsItIsTransferSyntax = "As it is";

    QString aeTitle;
    QString description;
    QString preferredTransferSyntax; // empty: send each object as stored
    QString ip;
    QString certFileName; // for TLS toward this entity
    int port = 0;
    int id = -1;
    int rights = 0;
    bool useSecurePort = false;
    int type = Dicom;
};

using AETitlePtr = std::shared_ptr<AETitle>;

namespace Configuration {

// The regional PACS record: six keys of the regional_pacs group read and
// written together. Its default value is never used.
template<> class Param<AETitle> : public Param_Base<AETitle, const AETitle &>
{
public:
    Param();

    AETitle value() const override;
    void setValue(const AETitle &v) override;
};

} // namespace Configuration

namespace Config {
extern Configuration::Param<AETitle> regionalPacs; // regional_pacs/ae_title, address, port, use_tls, ...
} // namespace Config
