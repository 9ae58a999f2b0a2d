#pragma once

#include "dicom/net/DicomService.h"

#include <QByteArray>
#include <QList>

// The modality worklist service, plain ("MWL Service") or TLS ("Secured MWL
// Service"): verification, worklist C-FIND and modality performed procedure
// steps (N-CREATE, N-SET).
class MWLService : public DicomService
{
    Q_OBJECT

public:
    explicit MWLService(bool secure);

    static QList<QByteArray> sopClasses();
    // Implicit VR Little Endian first, then the two explicit syntaxes.
    static QList<QByteArray> transferSyntaxes();
};
