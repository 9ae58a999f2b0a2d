#pragma once

#include "dicom/net/DicomService.h"

#include <QByteArray>
#include <QList>

// The unified procedure step service, plain ("UPS Service") or TLS
// ("Secured UPS Service"): verification, UPS C-FIND, and N-CREATE, N-SET,
// N-ACTION and N-GET on workitems, behind the same middlewares as the MWL
// service (the rights: C-FIND find, N-ACTION store, N-CREATE and N-SET
// worklist, N-GET only the regional PACS); like every listener it also
// stores objects of every storage SOP class (C-STORE, the store right).
class UPSService : public DicomService
{
    Q_OBJECT

public:
    // Received objects go to the processor, by default the archive's
    // incoming-object pipeline, as on the Store service.
    explicit UPSService(bool secure, IncomingObjectProcessor processor = storePipelineProcessor());

    static QList<QByteArray> sopClasses();
};
