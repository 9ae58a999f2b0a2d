#pragma once

#include "dicom/net/CStoreHandler.h"
#include "dicom/net/DicomService.h"

#include <QByteArray>
#include <QList>

// The DICOM Store service, plain ("Store Service") or TLS ("Secure Store
// Service"): verification, storage of every storage SOP class, query and
// retrieve, and storage commitment. Received objects go to the processor,
// by default the archive's incoming-object pipeline.
class StoreService : public DicomService
{
    Q_OBJECT

public:
    explicit StoreService(bool secure, IncomingObjectProcessor processor = storePipelineProcessor());

    // The SOP classes offered besides every storage SOP class.
    static QList<QByteArray> sopClasses();
    // The transfer syntaxes accepted, most preferred first.
    static QList<QByteArray> transferSyntaxes();
};
