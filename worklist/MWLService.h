#pragma once

#include "dicom/net/DicomService.h"

#include <QByteArray>
#include <QList>

// The modality worklist service, plain ("MWL Service") or TLS ("Secured MWL
// Service"): verification, worklist C-FIND and modality performed procedure
// steps (N-CREATE, N-SET); like every listener it also stores objects of
// every storage SOP class (C-STORE).
class MWLService : public DicomService
{
    Q_OBJECT

public:
    // Received objects go to the processor, by default the archive's
    // incoming-object pipeline, as on the Store service.
    explicit MWLService(bool secure, IncomingObjectProcessor processor = storePipelineProcessor());

    static QList<QByteArray> sopClasses();
    // Implicit VR Little Endian first, then the two explicit syntaxes.
    static QList<QByteArray> transferSyntaxes();
};
