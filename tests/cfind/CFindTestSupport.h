#pragma once

#include "database/DatabaseConnectionPool.h"
#include "dicom/net/StoreService.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <memory>
#include <vector>

namespace CFindTest {

// The AE titles of the server under test and of its find peer.
constexpr const char *kServerTitle = "CFIND_PACS";
constexpr const char *kPeerTitle = "FINDSCU";

// One generated object: who, which study and series, and the file's
// character set; the writer makes the UIDs.
struct GeneratedObject
{
    QString patientId;
    QString patientName;
    QString characterSet; // "ISO_IR 192" or "ISO_IR 100"
    QString studyKey; // objects with one key share a study
    QString studyDate;
    QString seriesKey; // objects with one key share a series
    QString modality;
    int seriesNumber = 1;
    int instanceNumber = 1;
};

// Several patients (non-ASCII names in UTF-8 and in Latin-1), studies on
// several dates, series of several modalities; each object a file in the
// folder. Returns the paths.
QStringList writeGeneratedDataSet(const QString &folder, const QList<GeneratedObject> &objects);
QList<GeneratedObject> generatedObjects();
// pydicom's sample files that hold a whole patient-study-series-object path,
// in several character sets.
QStringList pydicomSampleFiles();

// Indexes a file through the stores as the incoming-object pipeline does:
// study and series by UID (insert or select), then the object on the device.
bool indexFile(const QString &path, int deviceId, QString *error);

// The attributes of the files read with pydicom (expected_attributes.py),
// one map per file, keyed by DICOM keyword.
QList<QVariantMap> expectedAttributes(const QStringList &paths, QString *error);

// A text value of a response (all values with their backslashes), decoded
// as UTF-8; "<absent>" when the response lacks the attribute.
QString responseText(DcmItem &item, const DcmTagKey &tag);

// What a findscu run printed and the responses it extracted.
struct FindResult
{
    bool finished = false;
    int exitCode = -1;
    QString output;
    std::vector<std::unique_ptr<DcmDataset>> responses;

    // The final response's status as findscu names it ("Success",
    // "Cancel: ...", "Failed: UnableToProcess"); empty when none came.
    QString finalStatus() const;
    QStringList texts(const DcmTagKey &tag) const;
};

// A database of its own on one server (the test parameter), a pool on it,
// the settings file, the peer's AE title with the find right, and the plain
// Store service listening on a free port.
class CFindServiceTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override;
    void TearDown() override;

    // findscu against the service: the arguments before the peer (-S, -P, -k
    // ...) and query files after it; the responses are extracted.
    FindResult findscu(const QStringList &options, const QStringList &queryFiles = {}, int timeoutMs = 180000);
    // A query file holding the identifier.
    QString writeQueryFile(DcmDataset &identifier);

    // Indexes every file; fails the test on the first that cannot be indexed.
    void indexFiles(const QStringList &paths);
    // Adds studies (each with one CT series) straight to the tables, many
    // rows per statement; their UIDs are prefix + number from 1.
    void addStudyRows(int count, const QString &prefix);
    // Replaces the process-wide pool by one that cannot reach a server.
    void useUnreachablePool();

    QString logText() const { return log ? log->text() : QString(); }
    bool isPostgreSql() const { return database->isPostgreSql(); }

    QTemporaryDir dir;
    std::unique_ptr<DatabaseTest::LogCapture> log;
    std::unique_ptr<TestSupport::TestDatabase> database;
    std::unique_ptr<DatabaseConnectionPool> pool;
    std::unique_ptr<StoreService> service;
    int port = 0;
    int deviceId = -1;
    int runCounter = 0;
};

} // namespace CFindTest
