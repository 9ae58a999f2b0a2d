// The study, series and object stores together, against real PostgreSQL and
// MariaDB: concurrent stores of one new study and series, Unicode names.

#include "database/DicomObjectsDAO.h"
#include "database/IncomingObjectRows.h"
#include "database/SeriesDAO.h"
#include "database/SqlConnection.h"
#include "database/SqlTransaction.h"
#include "database/StudyDAO.h"
#include "database/UnremovedPathsDAO.h"
#include "tests/stores/StoresTestSupport.h"
#include "tests/support/TestSupport.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace StoresTest;

namespace {

// Lets a fixed number of threads start each round together.
class Barrier
{
public:
    // The count must equal the number of threads that call wait. With fewer callers they would
    // sleep for good, as the wait has no timeout.
    explicit Barrier(int parties) : parties(parties) { }

    // The last thread to arrive opens the barrier and the others sleep until then. With four
    // parties the first three raise the counter to 1, 2 and 3 and wait; the fourth reaches 4, sets
    // it back to 0, moves the generation on and wakes them.
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Remembered under the lock before sleeping. A woken thread compares generations rather
        // than the counter, because a fast thread may already have entered the next round and
        // raised the counter again. The comparison also covers spurious wake-ups.
        const int round = generation;
        if (++waiting == parties) {
            // Reset before the lock is released, so the same barrier serves the next round.
            waiting = 0;
            ++generation;
            released.notify_all();
            return;
        }
        released.wait(lock, [&] { return generation != round; });
    }

private:
    // Guards the counter and the generation.
    std::mutex mutex;
    std::condition_variable released;
    const int parties;
    int waiting = 0;
    int generation = 0;
};

// What one thread got for one round.
struct Outcome
{
    bool studyStored = false;
    bool seriesStored = false;
    bool objectStored = false;
    int studyId = -1;
    int seriesId = -1;
};

using IndexStoresTest = StoreTest;

TEST_P(IndexStoresTest, ConcurrentObjectsOfOneNewStudyAndSeriesShareTheirRows)
{
    constexpr int threadCount = 4;
    constexpr int rounds = 15;
    const int device = addDevice(QStringLiteral("/data/store"));

    // Each round, every thread stores one object of the same new study and
    // series at the same moment, as associations of one modality would.
    Barrier barrier(threadCount);
    // Sized in full before the threads start. Each thread writes just its own element of a round,
    // so no lock is needed and nothing is reallocated under a running thread.
    std::vector<std::vector<Outcome>> outcomes(rounds, std::vector<Outcome>(threadCount));
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The thread number is captured by value, since the loop variable changes while the
        // threads run. The rest is captured by reference and outlives them because of the join
        // below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                // Lines the threads up anew for each round; otherwise a quick thread would store
                // the next study alone and there would be no race.
                barrier.wait();
                Outcome &outcome = outcomes[round][t];
                const QString studyUid = QStringLiteral("9.%1").arg(round);
                Study study = studyRecord(studyUid);
                // One thread inserts the study and the others have to end up with that row's id,
                // which the series record below needs as its parent.
                outcome.studyStored = StudyDAO::insertOrSelect(&study);
                outcome.studyId = study.id;
                auto series = seriesRecord(study.id, studyUid + QStringLiteral(".1"), QStringLiteral("CT"));
                outcome.seriesStored = SeriesDAO::insertOrSelect(series.get());
                outcome.seriesId = series->id;
                DicomObject object(new Series(series->id));
                object.storageDevice = new DicomStorageDevice(device, QString());
                object.sopInstanceUid = studyUid + QStringLiteral(".1.%1").arg(t);
                outcome.objectStored = DicomObjectsDAO::insert(object);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    // Fifteen rounds give 15 studies, 15 series, 15 status rows and 60 objects. A thread that
    // wrote a second row after losing the race would raise one of the first three counts.
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), rounds);
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), rounds);
    EXPECT_EQ(count(QStringLiteral("SERIES_STATUSES")), rounds);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), rounds * threadCount);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // The result of thread 0 is the reference. Which thread did the insert doesn't matter, as
        // long as the ids agree.
        const Outcome &first = outcomes[round][0];
        EXPECT_GT(first.studyId, 0);
        EXPECT_GT(first.seriesId, 0);
        for (const Outcome &outcome : outcomes[round]) {
            EXPECT_TRUE(outcome.studyStored && outcome.seriesStored && outcome.objectStored);
            EXPECT_EQ(outcome.studyId, first.studyId);
            EXPECT_EQ(outcome.seriesId, first.seriesId);
        }
        EXPECT_EQ(scalar(QStringLiteral("SELECT STUDY_ID FROM DICOM_SERIES WHERE ID = %1").arg(first.seriesId)).toInt(),
                  first.studyId);
        Series *read = nullptr;
        ASSERT_TRUE(SeriesDAO::selectSeriesByUid(QStringLiteral("9.%1.1").arg(round), &read));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->objectsCount, threadCount);
        delete read;
    }
}

TEST_P(IndexStoresTest, UnicodePatientNamesRoundTripUnchanged)
{
    const int device = addDevice(QStringLiteral("/data/store"));
    // The emoji takes four bytes in UTF-8, more than MariaDB's three-byte character set can store.
    // The last name holds a quote, a percent sign, an underscore and one backslash, which would do
    // harm if they reached the SQL text or a LIKE pattern unescaped.
    const QStringList names = {
        QString::fromUtf8("Müller^Jürgen=ミュラー^ユルゲン"),
        QString::fromUtf8("Иванов^Иван"),
        QString::fromUtf8("山田^太郎=やまだ^たろう"),
        QString::fromUtf8("Ωmega^Ünïcödé 😀"),
        QString::fromUtf8("O'Brien^100%_\\x"),
    };
    for (int i = 0; i < names.size(); ++i) {
        Study study = studyRecord(QStringLiteral("8.%1").arg(i), QStringLiteral("PID%1").arg(i));
        study.patientName = names.at(i);
        study.description = names.at(i);
        const int studyId = addStudy(study);
        const int seriesId = addSeries(studyId, QStringLiteral("8.%1.1").arg(i), QStringLiteral("CT"));
        // The series needs an object, because the series search further down passes over empty
        // series.
        addObject(seriesId, device, QStringLiteral("8.%1.1.1").arg(i));
    }

    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names.at(i).toStdString());
        const QString uid = QStringLiteral("8.%1").arg(i);
        Study *read = nullptr;
        ASSERT_TRUE(StudyDAO::selectStudyByUid(uid, &read));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->patientName, names.at(i));
        EXPECT_EQ(read->description, names.at(i));
        delete read;

        // Found by the exact name, also where it holds LIKE's own characters.
        SearchFilter byName;
        byName.insert(EntityField::PatientName, names.at(i));
        QVector<Study *> studies;
        ASSERT_TRUE(StudyDAO::searchStudies(byName, &studies, nullptr, 10, 0, QStringLiteral("patientName"), true));
        // The limit of 10 leaves room for wrong matches to show up, so a single hit means the name
        // was compared exactly.
        ASSERT_EQ(studies.size(), 1);
        EXPECT_EQ(studies.first()->studyUid, uid);
        EXPECT_EQ(studies.first()->patientName, names.at(i));
        qDeleteAll(studies);

        QList<Series *> series;
        SearchFilter byUid;
        byUid.insert(EntityField::StudyInstanceUID, uid);
        ASSERT_TRUE(SeriesDAO::searchSeriesWithStudy(byUid, &series, false, 10, 0));
        ASSERT_EQ(series.size(), 1);
        EXPECT_EQ(series.first()->study->patientName, names.at(i));
        qDeleteAll(series);
    }

    // A pattern in another script.
    SearchFilter pattern;
    pattern.insert(EntityField::PatientName, QString::fromUtf8("山田*"));
    QVector<Study *> studies;
    ASSERT_TRUE(StudyDAO::searchStudiesForQido(pattern, &studies, false, 10, 0));
    // Only the third name starts with these two characters; the asterisk stands for the rest.
    ASSERT_EQ(studies.size(), 1);
    EXPECT_EQ(studies.first()->patientName, names.at(2));
    qDeleteAll(studies);
}

// The journal record of a placed file leaves in the transaction that writes
// the object's rows. Here another transaction holds the key of the object's
// new study and then asks for the record, which the store's transaction has
// deleted already: the server breaks the cycle by rolling the store's
// transaction back (the lighter one), and the store writes its rows again,
// the record's removal with them, never without it.
TEST_P(IndexStoresTest, AJournalRecordLeavesWithTheRowsWhenTheirWriteLosesADeadlock)
{
    const int device = addDevice(QStringLiteral("/data/store"));
    int recordId = 0;
    ASSERT_TRUE(UnremovedPathsDAO::insert(QStringLiteral("/data/store/placed"), &recordId));
    ASSERT_GT(recordId, 0);
    const Study study = studyRecord(QStringLiteral("7.1"));
    // Counts the sessions of this test database that are waiting for a lock, each server through
    // its own system views.
    const QString waitingForLock = isPostgreSql()
        ? QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                         "wait_event_type = 'Lock'")
        : QStringLiteral("SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p "
                         "ON p.ID = t.trx_mysql_thread_id WHERE p.DB = DATABASE() AND t.trx_state = 'LOCK WAIT'");

    std::promise<void> studyKeyHeld;
    // A plain bool is enough: the blocker writes it and the main thread reads it after the join.
    bool blockerCommitted = false;
    std::thread blocker([&] {
        SqlConnection connection;
        SqlTransaction transaction(connection);
        // These rows make the blocker's transaction the heavier one. InnoDB prefers to roll back
        // the transaction that changed fewer rows, which is then the store's.
        for (int i = 0; i < 30; ++i)
            connection.exec(QStringLiteral("INSERT INTO DICOM_UNREMOVED_PATHS (PATH) VALUES ('/elsewhere/%1')").arg(i),
                            SqlConnection::Retry::Never);
        // A copy, because the call gets a pointer to the record while the main thread goes on to
        // read the original.
        Study same = study;
        bool inserted = false;
        StudyDAO::insertOrFind(connection, &same, &inserted);
        // Signalled after the insert and before any commit, so the store is sure to run into the
        // held key.
        studyKeyHeld.set_value();
        {
            // Until the store waits for the study's key.
            SqlConnection watcher;
            // Without this wait the blocker could lock the journal record before the store has
            // deleted it, and no cycle would form.
            TestSupport::waitUntil([&] {
                return watcher.exec(waitingForLock) && watcher.query().next() && watcher.query().value(0).toInt() > 0;
            });
        }
        // Closes the cycle: the store holds the deleted record and waits for the study's key,
        // while the blocker holds the key and now waits for the record.
        connection.prepare(QStringLiteral("SELECT ID FROM DICOM_UNREMOVED_PATHS WHERE ID = :id FOR UPDATE"));
        connection.bindValue(QStringLiteral(":id"), recordId);
        // If the blocker were the victim, this statement would fail and the flag would stay false.
        if (connection.exec(SqlConnection::Retry::Never))
            blockerCommitted = transaction.commit();
    });
    studyKeyHeld.get_future().wait();

    DicomObject object(new Series(new Study(study)));
    object.series->uid = QStringLiteral("7.1.1");
    object.series->modality = QStringLiteral("CT");
    object.storageDevice = new DicomStorageDevice(device, QStringLiteral("/data/store"));
    object.sopInstanceUid = QStringLiteral("7.1.1.1");
    IncomingObjectRows::Written written;
    // Runs on the main thread while the blocker holds the key. The record id is handed in so that
    // its removal belongs to the same transaction as the rows.
    const bool stored = IncomingObjectRows::write(&object, false, &written, recordId);
    blocker.join();

    EXPECT_TRUE(blockerCommitted) << "the store's transaction is the deadlock's victim";
    ASSERT_TRUE(stored);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS"), QStringLiteral("SOP_INSTANCE_UID = '7.1.1.1'")), 1);
    // The blocker committed this study first, so the store's second attempt has to take that row
    // instead of adding another.
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 1);
    // Filtered by id, since the blocker's thirty rows stay in the table.
    EXPECT_EQ(count(QStringLiteral("DICOM_UNREMOVED_PATHS"), QStringLiteral("ID = %1").arg(recordId)), 0)
        << "the record outlived the commit of the rows";
}

STORES_ON_BOTH_SERVERS(IndexStoresTest);

} // namespace
