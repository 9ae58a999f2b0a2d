// The AE-title store against real PostgreSQL and MariaDB.

#include "database/AETitleDAO.h"
#include "tests/selections/IndexDatabaseFixture.h"

namespace {

using namespace SelectionsTest;

// Takes database, pool and settings from the shared fixture and adds small helpers that check the
// DAO's result themselves, so the tests read as a list of steps.
class AETitleDAOTest : public IndexDatabaseFixture
{
protected:
    // Fills every field the tests compare with a recognisable value, so one that is not written or
    // not read back stands out. The id stays at the constructor's -1, and the certificate name is
    // set although insert does not store it.
    static AETitle entry(const QString &title, int type)
    {
        AETitle aeTitle(title);
        aeTitle.description = title + QStringLiteral(" description");
        aeTitle.preferredTransferSyntax = QStringLiteral("1.2.840.10008.1.2.4.90");
        aeTitle.ip = QStringLiteral("192.0.2.10");
        aeTitle.port = 11112;
        aeTitle.useSecurePort = true;
        aeTitle.rights = AETitle::Find | AETitle::Store;
        aeTitle.type = type;
        aeTitle.certFileName = QStringLiteral("peer.pem");
        return aeTitle;
    }

    QList<AETitlePtr> list(int type)
    {
        // A new list on each call, because selectAETitles adds to what it is given, as
        // StoredValuesReadAsTheCacheExpects shows.
        QList<AETitlePtr> aeTitles;
        EXPECT_TRUE(AETitleDAO::selectAETitles(&aeTitles, type));
        return aeTitles;
    }

    // The record is passed as const, so the new id can only come back through the pointer. After a
    // failed insert the -1 is returned and the test carries on.
    int add(const AETitle &aeTitle)
    {
        int id = -1;
        EXPECT_TRUE(AETitleDAO::insert(aeTitle, &id));
        return id;
    }
};

// Follows three entries through their life, two of one type and one of the other. Later steps
// reuse lists read earlier, so moving a block changes which rows the records stand for.
TEST_P(AETitleDAOTest, AddedChangedAndRemoved)
{
    const AETitle modality = entry(QStringLiteral("MODALITY"), AETitle::Dicom);
    const int modalityId = add(modality);
    const int webId = add(entry(QStringLiteral("VIEWER"), AETitle::DicomWeb));
    const int workstationId = add(entry(QStringLiteral("WORKSTATION"), AETitle::Dicom));
    EXPECT_GT(modalityId, 0);
    EXPECT_EQ(modality.id, -1); // the record keeps its id

    QList<AETitlePtr> dicom = list(AETitle::Dicom);
    // Guards the at() calls below. The entries are expected in the order they were added.
    ASSERT_EQ(dicom.size(), 2);
    EXPECT_EQ(dicom.at(0)->id, modalityId);
    EXPECT_EQ(dicom.at(1)->id, workstationId);
    const AETitle &read = *dicom.at(0);
    EXPECT_EQ(read.aeTitle, modality.aeTitle);
    EXPECT_EQ(read.description, modality.description);
    EXPECT_EQ(read.preferredTransferSyntax, modality.preferredTransferSyntax);
    EXPECT_EQ(read.ip, modality.ip);
    EXPECT_EQ(read.port, 11112);
    EXPECT_TRUE(read.useSecurePort);
    EXPECT_EQ(read.rights, AETitle::Find | AETitle::Store);
    EXPECT_EQ(read.type, AETitle::Dicom);
    // The insert leaves the certificate file name to a later update.
    EXPECT_TRUE(read.certFileName.isEmpty());

    const QList<AETitlePtr> web = list(AETitle::DicomWeb);
    ASSERT_EQ(web.size(), 1);
    EXPECT_EQ(web.first()->id, webId);
    EXPECT_EQ(web.first()->type, AETitle::DicomWeb);

    // Copied from the record that was read, since that one carries the id of the row; the original
    // still has -1 and could not address it.
    AETitle changed = *dicom.at(0);
    changed.aeTitle = QStringLiteral("MODALITY2");
    changed.port = 104;
    changed.useSecurePort = false;
    changed.rights = AETitle::GetMove;
    changed.certFileName = QStringLiteral("modality.pem");
    changed.preferredTransferSyntax.clear();
    // Unlike insert, update also stores the certificate file name, and a cleared transfer syntax
    // reads back empty.
    ASSERT_TRUE(AETitleDAO::update(changed));
    dicom = list(AETitle::Dicom);
    ASSERT_EQ(dicom.size(), 2);
    EXPECT_EQ(dicom.at(0)->aeTitle, QStringLiteral("MODALITY2"));
    EXPECT_EQ(dicom.at(0)->port, 104);
    EXPECT_FALSE(dicom.at(0)->useSecurePort);
    EXPECT_EQ(dicom.at(0)->rights, AETitle::GetMove);
    EXPECT_EQ(dicom.at(0)->certFileName, QStringLiteral("modality.pem"));
    EXPECT_TRUE(dicom.at(0)->preferredTransferSyntax.isEmpty());

    // Changing the type moves the entry to the other list.
    changed.type = AETitle::DicomWeb;
    ASSERT_TRUE(AETitleDAO::update(changed));
    EXPECT_EQ(list(AETitle::DicomWeb).size(), 2);

    ASSERT_TRUE(AETitleDAO::remove(changed));
    // The list was read before the type change, so its second record is still the workstation.
    // With both removed, the first type has no entries and the other has only VIEWER left.
    ASSERT_TRUE(AETitleDAO::remove(*dicom.at(1)));
    EXPECT_TRUE(list(AETitle::Dicom).isEmpty());
    EXPECT_EQ(list(AETitle::DicomWeb).size(), 1);
}

// Writes a row directly with values the helpers never produce. The text 'As it is' reads as an
// empty transfer syntax, a secure-port value of 2 reads as true, and the rights come back as the
// plain number.
TEST_P(AETitleDAOTest, StoredValuesReadAsTheCacheExpects)
{
    exec(QStringLiteral("INSERT INTO AE_TITLES (AE_TITLE, PREFERRED_TRANSFER_SYNTAX, IP, PORT, USE_SECURE_PORT, "
                        "RIGHTS, TITLE_TYPE) VALUES ('A', 'As it is', 'a.example', 1, 2, 15, 1)"));
    // Filled beforehand to show that the select appends: the earlier entry stays first and the row
    // from the table follows.
    QList<AETitlePtr> aeTitles { std::make_shared<AETitle>(QStringLiteral("EARLIER")) };
    ASSERT_TRUE(AETitleDAO::selectAETitles(&aeTitles, AETitle::Dicom));
    ASSERT_EQ(aeTitles.size(), 2);
    EXPECT_EQ(aeTitles.first()->aeTitle, QStringLiteral("EARLIER"));
    EXPECT_TRUE(aeTitles.last()->preferredTransferSyntax.isEmpty());
    EXPECT_TRUE(aeTitles.last()->useSecurePort);
    EXPECT_EQ(aeTitles.last()->rights, 15);
}

TEST_P(AETitleDAOTest, MissingIdChangesNothing)
{
    const int id = add(entry(QStringLiteral("KEEP"), AETitle::Dicom));
    AETitle missing = entry(QStringLiteral("OTHER"), AETitle::Dicom);
    // The table holds a single row, so this id matches nothing. Update and remove still return
    // true; success does not mean that a row was found.
    missing.id = id + 1000;
    EXPECT_TRUE(AETitleDAO::update(missing));
    EXPECT_TRUE(AETitleDAO::remove(missing));
    const QList<AETitlePtr> dicom = list(AETitle::Dicom);
    ASSERT_EQ(dicom.size(), 1);
    EXPECT_EQ(dicom.first()->aeTitle, QStringLiteral("KEEP"));
}

TEST_P(AETitleDAOTest, FailuresAreReported)
{
    // From here on the DAO uses a pool with a wrong password. The database stays up, so every call
    // fails on opening the connection and none gets as far as its statement.
    useRefusingPool();
    SearchTest::LogCapture log;
    QList<AETitlePtr> aeTitles;
    EXPECT_FALSE(AETitleDAO::selectAETitles(&aeTitles, AETitle::Dicom));
    // A value no insert would return, so any write to the id by the failed call would be noticed.
    int id = -5;
    EXPECT_FALSE(AETitleDAO::insert(entry(QStringLiteral("X"), AETitle::Dicom), &id));
    EXPECT_EQ(id, -5);
    EXPECT_FALSE(AETitleDAO::update(entry(QStringLiteral("X"), AETitle::Dicom)));
    EXPECT_FALSE(AETitleDAO::remove(entry(QStringLiteral("X"), AETitle::Dicom)));
    for (const char *message :
         { "AETitleDAO: Error during selecting AETitles list. Cannot open connection(no connection)",
           "AETitleDAO: Error during insertion AETitle. Cannot open connection(no connection)",
           "AETitleDAO: Error while updating AETitle. Cannot open connection(no connection)",
           "AETitleDAO: Error while removing AETitle. Cannot open connection(no connection)" })
        EXPECT_TRUE(log.text().contains(QLatin1String(message))) << message;
}

// Creates the suite once per driver; without it the tests above would be defined but have no
// parameters to run with.
INSTANTIATE_ON_BOTH_SERVERS(AETitleDAOTest);

} // namespace
