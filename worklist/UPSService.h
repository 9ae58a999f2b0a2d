#pragma once

#include "dicom/net/DicomService.h"

#include <QByteArray>
#include <QList>

// The unified procedure step service, plain ("UPS Service") or TLS
// ("Secured UPS Service"): verification, UPS C-FIND, and N-CREATE, N-SET,
// N-ACTION and N-GET on workitems, behind the same middlewares as the MWL
// service (the rights: C-FIND find, N-ACTION store, N-CREATE and N-SET
// worklist, N-GET only the regional PACS).
class UPSService : public DicomService
{
    Q_OBJECT

public:
    explicit UPSService(bool secure);

    static QList<QByteArray> sopClasses();
};
