#pragma once

#include "database/DatabaseConnectionPool.h"
#include "database/RequestedProcedure.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <memory>

namespace MwlTest {

// The AE titles of the server under test and of its peers.
constexpr const char *kServerTitle = "PACS_TEST";
constexpr const char *kFindPeer = "MWL_FINDSCU"; // find right
constexpr const char *kModalityPeer = "MODALITY"; // find and worklist rights
constexpr const char *kStorePeer = "STORE_ONLY"; // store right only

// A key of a worklist query: a top-level attribute, or one of the
// Scheduled Procedure Step item when inStep is set.
struct QueryKey
{
    DcmTagKey tag;
    QString value;
    bool inStep = false;
};

// The worklist query with every compared key as a return key, the given
// matching keys, and Specific Character Set ISO_IR 192.
std::unique_ptr<DcmDataset> worklistQuery(const QList<QueryKey> &keys);

// Runs a python3 helper of this folder with the arguments and the standard
// input; its output parsed as JSON (null when it failed).
QJsonValue runHelper(const QString &script, const QStringList &arguments, const QByteArray &input,
                     QString *output = nullptr);

// What a findscu -W run printed and its answers as worklist_files.py reads them.
struct WorklistAnswers
{
    bool finished = false;
    QString output;
    QJsonArray answers;
    QStringList files; // the answers as findscu wrote them

    QString finalStatus() const; // "Success", "Cancel: ...", "Failed: UnableToProcess"
};

// The procedures and steps the tests query, in the worklist file form of
// worklist_files.py (one object per scheduled step).
QJsonArray stepRecords(const QVector<ScheduledProceduresWorklist> &procedures);

// A database of its own on one server (the test parameter), a pool on it for
// the test's own writes and reads, the peers' AE titles, and the server
// binary running on it with its MWL services (plain, and TLS when asked).
class MwlServiceTest : public ::testing::TestWithParam<QString>
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the server; extra INI text is appended to its configuration.
    void startServer(const QString &extraConfiguration = {});

    // findscu -W against a port with a query file; the answers extracted.
    WorklistAnswers findWorklist(int port, const QString &callingTitle, DcmDataset &query,
                                 const QStringList &extraOptions = {});
    QString writeQueryFile(DcmDataset &query);

    bool exec(const QString &statement);
    // The integer of the first column of the first row, -1 without a row.
    int integerOf(const QString &statement);
    QString textOf(const QString &statement);

    QTemporaryDir dir;
    std::unique_ptr<TestSupport::TestDatabase> database;
    std::unique_ptr<DatabaseConnectionPool> pool;
    TestSupport::ServerProcess server;
    int mwlPort = 0;
    int secureMwlPort = 0;
    int runCounter = 0;
};

} // namespace MwlTest
