#pragma once

// The server binary with its DICOMweb and Store services on a TestDatabase
// (one per driver), a storage device in the test folder and 127.0.0.1 known
// as a store peer and as a DICOMweb viewer with every right. Objects are
// stored with storescu, answers fetched with curl.
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <memory>

namespace DicomWebTesting {

// A file of pydicom's test data.
QString sample(const QString &name);
// A UID of a DICOM file (meta header or data set); empty when absent.
QString uidOf(const QString &path, const DcmTagKey &tag);
QByteArray fileBytes(const QString &path);

struct Answer
{
    int status = 0;
    QString head;
    QByteArray body;

    QString header(const QString &name) const;
    QString boundary() const;
};

class DicomWebServerTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override;
    void TearDown() override;

    // One association per file, each proposing the file's own transfer syntax.
    bool store(const QStringList &files);
    // extra: curl arguments (headers); the body is kept in memory.
    Answer curl(const QString &path, const QStringList &extra = {});
    // An empty accept sends no Accept header.
    Answer get(const QString &path, const QString &accept)
    {
        return curl(path, { "-H", accept.isEmpty() ? QStringLiteral("Accept:") : "Accept: " + accept });
    }
    // The stored file of a SOP Instance UID; empty when there is none.
    QString storedFileOf(const QString &sopUid) const;
    // A copy of a file in the test folder with the attributes changed
    // (dcmodify -i "(gggg,eeee)=value" items).
    QString modifiedCopy(const QString &source, const QString &name, const QStringList &assignments);

    QTemporaryDir dir;
    std::unique_ptr<TestSupport::TestDatabase> database;
    TestSupport::ServerProcess server;
    QString storage;
    int wadoPort = 0;
    int storePort = 0;
};

} // namespace DicomWebTesting
