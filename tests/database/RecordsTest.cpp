/*
 * Pins down the plain record types of the database layer without a database server: the values
 * they start with, which record deletes which, and how some values are changed on their way in.
 * Ownership is observed from outside, through strings whose buffer a record shares until it is
 * freed. The tests that depend on configuration use a fixture around the process-wide settings,
 * and the one on cutting also reads the log to see that a warning was written.
 */
#include "core/ConfigKeys.h"
#include "core/Configuration.h"
#include "core/Logger.h"
#include "database/AETitle.h"
#include "database/DicomObject.h"
#include "database/DicomStorageDevice.h"
#include "database/ScheduleItem.h"
#include "database/Series.h"
#include "database/Study.h"
#include "tests/database/DatabaseTestSupport.h"

#include <gtest/gtest.h>

using DatabaseTest::LogCapture;

namespace {

// A text whose storage is shared with the copy kept in a record: once the
// record is freed, the text is the only owner again.
QString sharedMarker(const char *text)
{
    // The text is built at run time, so its buffer is reference counted; "study" becomes
    // "studystudy". A QStringLiteral would not do, since its static data never reports itself as
    // detached.
    return QString::fromLatin1(text).repeated(2);
}

// Settings are a single instance for the whole process, so they are closed on both sides of a test
// to keep the values of one test out of the next.
class ConfiguredTest : public ::testing::Test
{
protected:
    void SetUp() override { Configuration::Settings::instance().close(); }
    void TearDown() override { Configuration::Settings::instance().close(); }
    void setCutting(bool on) { Config::dicomCutAccessionAndStudyidToStandard.setValue(on); }
};

} // namespace

TEST(RecordDefaults, StudySeriesAndObjectStartEmpty)
{
    // An id of -1 stands for a record without a database row, while counts start at 0.
    const Study study;
    EXPECT_EQ(study.patientId, -1);
    EXPECT_EQ(study.id, -1);
    EXPECT_EQ(study.seriesCount, 0);
    EXPECT_EQ(study.imagesCount, 0);
    EXPECT_TRUE(study.pid.isEmpty());
    EXPECT_TRUE(study.accessionNumber().isEmpty());
    EXPECT_TRUE(study.studyId().isEmpty());
    EXPECT_EQ(Study(42).id, 42);

    // The cast selects the constructor that takes a study, as opposed to the one with an id used
    // further down.
    const Series series(static_cast<Study *>(nullptr));
    EXPECT_EQ(series.id, -1);
    EXPECT_EQ(series.study, nullptr);
    EXPECT_EQ(series.uploaded, 0);
    EXPECT_EQ(series.compressed, 0);
    EXPECT_TRUE(series.sopClassUids.isEmpty());
    EXPECT_TRUE(series.transferSyntaxUids.isEmpty());
    const Series byId(7);
    EXPECT_EQ(byId.id, 7);
    EXPECT_EQ(byId.study, nullptr);

    const DicomObject object(nullptr);
    // The number is kept as text, so its default is the string "0" and not an empty one.
    EXPECT_EQ(object.number, QStringLiteral("0"));
    EXPECT_EQ(object.id, -1);
    EXPECT_EQ(object.rows, 0);
    EXPECT_EQ(object.columns, 0);
    EXPECT_EQ(object.bitsAllocated, 0);
    EXPECT_EQ(object.numberOfFrames, 0);
    EXPECT_EQ(object.storageDevice, nullptr);
    EXPECT_FALSE(object.imageInfoLoaded);
    EXPECT_TRUE(object.frames.isEmpty());
    EXPECT_TRUE(object.pixelData.isEmpty());
    // The slope starts at 0 and not at the neutral 1, so pixels scaled with info that was not
    // loaded would all collapse to one value.
    EXPECT_EQ(object.imageInfo.rescaleSlope, 0.0f);
    // An element after the first is checked here and in imageOrientation, because an initialiser
    // that reached only element 0 would leave the rest undefined.
    EXPECT_EQ(object.imageInfo.pixelSpacing[1], 0.0);
    EXPECT_EQ(object.imageInfo.seriesImageCount, 0);
    EXPECT_FALSE(object.imageInfo.hasPosition);
    EXPECT_EQ(object.frameInfo.imageOrientation[5], 0.0);
    EXPECT_EQ(object.frameInfo.rescaleSlope, 0.0f);
}

TEST(RecordDefaults, ScheduleItemAndStorageDevice)
{
    const auto item = std::make_shared<ScheduleItem>();
    EXPECT_EQ(item->id, -1);
    EXPECT_EQ(item->taskType, -1);
    EXPECT_EQ(item->dayOfWeek, 0);
    EXPECT_TRUE(item->startTime.isNull());
    EXPECT_TRUE(item->endTime.isNull());

    const DicomStorageDevice device(3, QStringLiteral("/data/archive"));
    EXPECT_EQ(device.id, 3);
    // A new device is disabled and reports no free space; the constructor sets just the id and the
    // path.
    EXPECT_EQ(device.freeSpace, 0);
    EXPECT_FALSE(device.enabled);
    EXPECT_EQ(device.path, QStringLiteral("/data/archive"));
}

TEST(RecordDefaults, AETitleConstructors)
{
    const AETitle byTitle(QStringLiteral("MODALITY1"));
    EXPECT_EQ(byTitle.aeTitle, QStringLiteral("MODALITY1"));
    EXPECT_EQ(byTitle.id, -1);
    EXPECT_EQ(byTitle.port, 0);
    EXPECT_EQ(byTitle.rights, 0);
    EXPECT_FALSE(byTitle.useSecurePort);
    // Unlike the other numbers, the type defaults to 1 and not to 0 or -1.
    EXPECT_EQ(byTitle.type, 1);
    EXPECT_TRUE(byTitle.preferredTransferSyntax.isEmpty());

    // The arguments differ from one another, so two members swapped in the constructor would show
    // up. Only the copy is checked, which covers the long constructor and the copying in one go.
    const AETitle full(5, QStringLiteral("WS"), QStringLiteral("10.0.0.5"), 104, true, 15, 2,
                       QStringLiteral("1.2.840.10008.1.2.1"), QStringLiteral("desk"), QStringLiteral("ws.pem"));
    const AETitle copy(full);
    EXPECT_EQ(copy.id, 5);
    EXPECT_EQ(copy.aeTitle, QStringLiteral("WS"));
    EXPECT_EQ(copy.ip, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(copy.port, 104);
    EXPECT_TRUE(copy.useSecurePort);
    EXPECT_EQ(copy.rights, 15);
    EXPECT_EQ(copy.type, 2);
    EXPECT_EQ(copy.preferredTransferSyntax, QStringLiteral("1.2.840.10008.1.2.1"));
    EXPECT_EQ(copy.description, QStringLiteral("desk"));
    EXPECT_EQ(copy.certFileName, QStringLiteral("ws.pem"));
}

TEST(RecordDefaults, AsItIsTransferSyntaxMeansNone)
{
    // The match is exact and case-sensitive: "As it is" is stored as an empty text, but "as it is"
    // is kept like an ordinary value. A null and an empty QString compare equal, so the test does
    // not tell them apart.
    const struct
    {
        QString given;
        QString stored;
    } cases[] = {
        { QStringLiteral("As it is"), QString() },
        { QString(), QString() },
        { QStringLiteral("as it is"), QStringLiteral("as it is") },
        { QStringLiteral("1.2.840.10008.1.2.4.50"), QStringLiteral("1.2.840.10008.1.2.4.50") },
    };
    for (const auto &c : cases) {
        const AETitle title(1, QStringLiteral("A"), QString(), 0, false, 0, 1, c.given, QString(), QString());
        EXPECT_EQ(title.preferredTransferSyntax, c.stored) << c.given.toStdString();
    }
}

// Deleting an object takes its storage device, its series and, through the series, the study with
// it. Code that holds one of these pointers must not delete it again or use it afterwards.
TEST(RecordOwnership, ObjectFreesDeviceSeriesAndStudy)
{
    const QString studyMarker = sharedMarker("study");
    const QString seriesMarker = sharedMarker("series");
    const QString deviceMarker = sharedMarker("/device");
    auto *study = new Study;
    study->pid = studyMarker;
    auto *series = new Series(study);
    series->uid = seriesMarker;
    auto *object = new DicomObject(series);
    object->storageDevice = new DicomStorageDevice(1, deviceMarker);
    object->frames.append(std::make_shared<FramePixels>());
    // These checks make the later ones meaningful: not being detached proves that each record
    // really shares the marker's buffer. Without sharing, the markers would count as detached even
    // if nothing had been freed.
    EXPECT_FALSE(studyMarker.isDetached());
    EXPECT_FALSE(seriesMarker.isDetached());
    EXPECT_FALSE(deviceMarker.isDetached());

    // The only delete in the test; the last reference to each buffer outside the markers has to go
    // with it.
    delete object;
    EXPECT_TRUE(studyMarker.isDetached());
    EXPECT_TRUE(seriesMarker.isDetached());
    EXPECT_TRUE(deviceMarker.isDetached());
}

TEST(RecordOwnership, SeriesFreesItsStudyOnly)
{
    const QString studyMarker = sharedMarker("study");
    auto *study = new Study;
    study->pid = studyMarker;
    // The series is made and deleted in one expression, and the study goes with it, so the test
    // must not delete the study itself.
    delete new Series(study);
    EXPECT_TRUE(studyMarker.isDetached());

    // A series without a study, and an object without series or device.
    delete new Series(static_cast<Study *>(nullptr));
    // Nothing is compared here: the destructors only have to cope with null pointers, and a crash
    // would be the failure.
    delete new DicomObject(nullptr);
}

TEST(StoragePathNormalisation, WindowsAndOtherPaths)
{
    // A drive letter or a leading double backslash marks a Windows path, whose slashes all become
    // backslashes; other paths get forward slashes. A share also gains a closing backslash unless
    // it has one, but a drive path does not. "1:/not/a/drive" stays as it is, because a digit is
    // no drive letter.
    const struct
    {
        const char *given;
        const char *normalised;
    } cases[] = {
        { "/data/archive", "/data/archive" },          { "data\\archive\\", "data/archive/" },
        { "C:/pacs/store", "C:\\pacs\\store" },        { "d:\\pacs", "d:\\pacs" },
        { "\\\\server/share", "\\\\server\\share\\" }, { "\\\\server\\share\\", "\\\\server\\share\\" },
        { "1:/not/a/drive", "1:/not/a/drive" },        { "", "" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalizeStoragePath(QString::fromLatin1(c.given)), QString::fromLatin1(c.normalised)) << c.given;
}

// The limit is 16 characters: 16 pass untouched and without a log entry, and 17 lose the last one.
// The setter does the cutting, so the getter returns what was stored.
TEST_F(ConfiguredTest, AccessionNumberAndStudyIdCutOnlyWhenAsked)
{
    // The lowest level is captured, so the count of 0 below cannot come from a message that was
    // filtered out.
    LogCapture log(LogLevel::Trace);
    const QString sixteen = QStringLiteral("ABCDEFGHIJKLMNOP");
    const QString seventeen = sixteen + QStringLiteral("Q");
    const QString forty = QString(QLatin1Char('9')).repeated(40);

    setCutting(true);
    Study study;
    study.setAccessionNumber(sixteen);
    EXPECT_EQ(study.accessionNumber(), sixteen);
    EXPECT_EQ(log.count(QStringLiteral("big len")), 0);

    study.setAccessionNumber(seventeen);
    EXPECT_EQ(study.accessionNumber(), sixteen);
    // The message must carry the full 17 characters, since the record itself no longer has them.
    EXPECT_EQ(log.count(QStringLiteral("Accession number has big len (>16). Cut here. accession_number: ") + seventeen),
              1);

    study.setStudyId(forty);
    EXPECT_EQ(study.studyId(), forty.left(16));
    EXPECT_EQ(log.count(QStringLiteral("Study ID has big len (>16). Cut here. studyId: ") + forty), 1);
    // One warning for each of the two cuts, and none from elsewhere.
    EXPECT_EQ(log.count(QStringLiteral("[WARN]")), 2) << log.text().toStdString();

    // The switch is read on each call of a setter, so the same study now takes the long values
    // whole. The count of "big len" stays at 2, which shows that the warning belongs to the
    // cutting and not to the length.
    setCutting(false);
    study.setStudyId(forty);
    study.setAccessionNumber(seventeen);
    EXPECT_EQ(study.studyId(), forty);
    EXPECT_EQ(study.accessionNumber(), seventeen);
    EXPECT_EQ(log.count(QStringLiteral("big len")), 2);
}

// The record is put together from six separate keys. It is read after writing the keys by name,
// and written before reading the typed entries, so a wrong key name shows in either direction.
TEST_F(ConfiguredTest, RegionalPacsRecordReadsAndWritesItsKeys)
{
    auto &settings = Configuration::Settings::instance();
    settings.setValue(QStringLiteral("regional_pacs/ae_title"), QStringLiteral("REGIONAL"));
    settings.setValue(QStringLiteral("regional_pacs/address"), QStringLiteral("10.1.1.1"));
    settings.setValue(QStringLiteral("regional_pacs/port"), 11112);
    settings.setValue(QStringLiteral("regional_pacs/use_tls"), true);
    settings.setValue(QStringLiteral("regional_pacs/preferred_ts"), QStringLiteral("1.2.840.10008.1.2.4.90"));
    settings.setValue(QStringLiteral("regional_pacs/cert_filename"), QStringLiteral("regional.pem"));

    const AETitle record = Config::regionalPacs.value();
    EXPECT_EQ(record.aeTitle, QStringLiteral("REGIONAL"));
    EXPECT_EQ(record.ip, QStringLiteral("10.1.1.1"));
    EXPECT_EQ(record.port, 11112);
    EXPECT_TRUE(record.useSecurePort);
    // Rights, type, id and description have no key among the six; they come out as fixed values.
    EXPECT_EQ(record.rights, 7);
    EXPECT_EQ(record.type, 1);
    EXPECT_EQ(record.id, -1);
    EXPECT_TRUE(record.description.isEmpty());
    EXPECT_EQ(record.preferredTransferSyntax, QStringLiteral("1.2.840.10008.1.2.4.90"));
    EXPECT_EQ(record.certFileName, QStringLiteral("regional.pem"));

    AETitle changed(QStringLiteral("OTHER"));
    changed.ip = QStringLiteral("pacs.example");
    changed.port = 104;
    changed.useSecurePort = false;
    changed.preferredTransferSyntax = QStringLiteral("1.2.840.10008.1.2.1");
    changed.certFileName = QStringLiteral("other.pem");
    // Differs from the fixed 7 on purpose: the last check reads 7 again, so the rights of a record
    // are dropped when it is stored.
    changed.rights = 1;
    Config::regionalPacs.setValue(changed);
    EXPECT_EQ(Config::regionalPacsAeTitle.value(), QStringLiteral("OTHER"));
    EXPECT_EQ(Config::regionalPacsAddress.value(), QStringLiteral("pacs.example"));
    EXPECT_EQ(Config::regionalPacsPort.value(), 104);
    EXPECT_FALSE(Config::regionalPacsUseTls.value());
    EXPECT_EQ(Config::regionalPacsPreferredTs.value(), QStringLiteral("1.2.840.10008.1.2.1"));
    EXPECT_EQ(Config::regionalPacsCertFilename.value(), QStringLiteral("other.pem"));
    EXPECT_EQ(Config::regionalPacs.value().rights, 7);
}
