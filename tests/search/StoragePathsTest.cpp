/*
 * Checks how the path of a stored object is built from its record and how the UIDs can be worked
 * out again from such a path. The scheme is year, month, day, first letter of the patient ID,
 * patient ID, study UID, then modality and SOP UID joined by a dot. Tests fill an ObjectFields,
 * makeObject turns it into a linked record tree, and filePath gives the text that the tables
 * compare. The PossibleUids tests send paths the other way and expect the original UIDs among the
 * answers. No database is needed; only the hostile cases write files, in a temporary folder.
 */
#include "database/StoragePaths.h"
#include "database/DicomObject.h"
#include "tests/search/SearchTestHelpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

namespace {

// The values a path depends on besides the device. The tables fill them by position, so changing
// the order of the fields would silently change the meaning of each case.
struct ObjectFields
{
    QString studyDate;
    QString pid;
    QString studyUid;
    QString modality;
    QString sopUid;
};

// A complete record tree, as the stores build it.
std::unique_ptr<DicomObject> makeObject(const QString &devicePath, const ObjectFields &f)
{
    // The tree is linked upwards: the object refers to its series and the series to its study,
    // which is where filePath finds the date, the patient ID and the study UID.
    auto *study = new Study();
    study->studyDate = f.studyDate;
    study->pid = f.pid;
    study->studyUid = f.studyUid;
    auto *series = new Series(study);
    series->modality = f.modality;
    auto object = std::make_unique<DicomObject>(series);
    object->sopInstanceUid = f.sopUid;
    // A null path means no device at all, while an empty but non-null one makes a device without a
    // path. NoDevicePathLogsAndGivesNothing needs both.
    if (!devicePath.isNull())
        object->storageDevice = new DicomStorageDevice(1, devicePath);
    return object;
}

TEST(EscapeFileName, Table)
{
    // Character by character: the colon becomes a dash, each of the two spaces an underscore, and
    // the other six a bracketed two-letter code; the x stays.
    EXPECT_EQ(StoragePaths::escapeFileName(":  ><?*|\"x"), "-__[gt][lt][qs][as][vb][qt]x");
    // Separators are not this function's business.
    EXPECT_EQ(StoragePaths::escapeFileName("a/b\\c"), "a/b\\c");
}

// Holds because no replacement contains a character that is itself replaced: ".." becomes
// "[dt][dt]", which has no dots left. A value that has already been escaped therefore still leads
// to the same folder.
TEST(EscapeFileName, EscapingTwiceChangesNothing)
{
    for (const QString &text : { QString(":  ><?*|\"x"), QString("a/../b\\c"), QString("..") }) {
        const QString once = StoragePaths::escapePathComponent(text);
        EXPECT_EQ(StoragePaths::escapePathComponent(once), once);
        const QString plain = StoragePaths::escapeFileName(text);
        EXPECT_EQ(StoragePaths::escapeFileName(plain), plain);
    }
}

// One row of the well-formed table. The name only identifies the case in messages; the device path
// is the same for all rows and is added by the test.
struct PathCase
{
    const char *name;
    ObjectFields fields;
    QString expected; // after the device path "/data/archive"
};

// GoogleTest finds this overload by the argument's namespace and prints the case name; without it
// a failing case would be shown as raw bytes.
void PrintTo(const PathCase &c, std::ostream *os)
{
    *os << c.name;
}

// Empty, but needed as a type of its own: a value table is tied to a suite by the fixture's name
// and parameter type.
class WellFormedPathTest : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(WellFormedPathTest, GivesTheSchemePath)
{
    const PathCase &c = GetParam();
    const auto object = makeObject("/data/archive", c.fields);
    EXPECT_EQ(object->filePath(), "/data/archive/" + c.expected);
}

// The date is cut by position, so 20240315 gives 2024/03/15 and 202403 gives 2024/03 with an empty
// day. An empty date leaves one empty level instead of three, and an empty patient ID one instead
// of letter and ID. The letter is upper-cased but the ID is not: xy gives X/xy. Names that merely
// contain dots stay as they are; modality "...", the joining dot and "..5" make six dots and a 5.
INSTANTIATE_TEST_SUITE_P(
    Scheme, WellFormedPathTest,
    ::testing::Values(
        PathCase { "plain", { "20240315", "doe42", "1.2.3", "CT", "1.2.3.4" }, "2024/03/15/D/doe42/1.2.3/CT.1.2.3.4" },
        PathCase { "unsafe_characters", { "20240315", "AB:C D", "1.2", "MR", "9" }, "2024/03/15/A/AB-C_D/1.2/MR.9" },
        PathCase { "lower_case_first_letter", { "20240315", "xy", "1", "US", "2" }, "2024/03/15/X/xy/1/US.2" },
        PathCase { "empty_study_date", { "", "doe", "1.2", "CT", "5" }, "/D/doe/1.2/CT.5" },
        PathCase { "empty_patient_id", { "20240315", "", "1.2", "CT", "5" }, "2024/03/15//1.2/CT.5" },
        PathCase { "short_study_date", { "202403", "P", "1", "CT", "5" }, "2024/03//P/P/1/CT.5" },
        PathCase { "wildcards_in_modality", { "20240315", "P", "1", "C*?", "5" }, "2024/03/15/P/P/1/C[as][qs].5" },
        PathCase {
            "dots_inside_names", { "20240315", "a.b", "1..2", "...", "..5" }, "2024/03/15/A/a.b/1..2/......5" }));

// The study's own folder has to agree with the "plain" case above, without device path, file name
// or slashes at either end. If the two ever differed, a study's folder would not be the one its
// files are in.
TEST(StudyFolder, MatchesTheObjectPath)
{
    Study study;
    study.studyDate = "20240315";
    study.pid = "doe42";
    study.studyUid = "1.2.3";
    EXPECT_EQ(study.storageFolder(), "2024/03/15/D/doe42/1.2.3");
}

// Values of a received object that try to leave the storage root.
struct HostileCase
{
    // Same layout as PathCase, but here expected may be empty, which skips the exact comparison
    // and leaves only the general checks.
    const char *name;
    ObjectFields fields;
    QString expected; // after the device path, where fixed
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostilePathTest : public ::testing::TestWithParam<HostileCase>
{
};

// Looks at the path in three ways: as text level by level, after cleanPath has resolved the steps,
// and by creating the file and asking the file system where it is.
TEST_P(HostilePathTest, StaysInsideTheStorageRoot)
{
    const HostileCase &c = GetParam();
    // A new folder for each case, deleted with its contents when the object goes out of scope.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const auto object = makeObject(root.path(), c.fields);
    const QString path = object->filePath();
    ASSERT_TRUE(path.startsWith(root.path() + "/")) << path.toStdString();
    // The extra one drops the slash between root and relative path, which the line above has just
    // confirmed.
    const QString relative = path.mid(root.path().size() + 1);
    if (!c.expected.isEmpty()) {
        EXPECT_EQ(relative, c.expected);
    }

    // Always the seven levels of the scheme, none of them a step up or aside.
    const QStringList parts = relative.split('/');
    EXPECT_EQ(parts.size(), 7) << relative.toStdString();
    // "." and ".." would be resolved by the file system, a null character would end the path in a
    // C interface, and a backslash separates folders on Windows. Empty levels are allowed: a study
    // date of ".." leaves month and day empty.
    for (const QString &part : parts) {
        EXPECT_NE(part, ".");
        EXPECT_NE(part, "..");
        EXPECT_FALSE(part.contains(QChar(0)));
        EXPECT_FALSE(part.contains('\\'));
    }
    // The closing slash matters in these comparisons: without it a neighbour such as /tmp/ab2
    // would pass for something inside /tmp/ab.
    EXPECT_TRUE(QDir::cleanPath(path).startsWith(root.path() + "/"));

    // The file really lands below the root.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    // The file has to exist before the next check, because canonicalFilePath returns an empty
    // string for a missing one.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.close();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // Both sides are made canonical, since the temporary folder may itself be reached through a
    // symbolic link.
    EXPECT_TRUE(canonical.startsWith(QFileInfo(root.path()).canonicalFilePath() + "/")) << canonical.toStdString();
}

// One null character as a string of length one. Written inside a plain literal it would end the
// text there, whereas QString keeps its length and joins it like any other character.
const QString nul = QString(QChar(0));

// A level made only of dots has each dot replaced; dots beside other characters stay, so "../../x"
// gives "..[sl]..[sl]x" while its first letter alone gives "[dt]". The file name is escaped after
// joining: modality "." and an empty UID make "..", hence "[dt][dt]". The date is cut before
// escaping: "../../.." falls into "../.", "./" and "..", which become "..[sl].", ".[sl]" and
// "[dt][dt]".
INSTANTIATE_TEST_SUITE_P(
    Hostile, HostilePathTest,
    ::testing::Values(
        HostileCase { "patient_id_climbs",
                      { "20240315", "../../x", "1.2", "CT", "5" },
                      "2024/03/15/[dt]/..[sl]..[sl]x/1.2/CT.5" },
        HostileCase {
            "patient_id_with_slash", { "20240315", "a/b", "1.2", "CT", "5" }, "2024/03/15/A/a[sl]b/1.2/CT.5" },
        HostileCase { "patient_id_is_slash", { "20240315", "/", "1.2", "CT", "5" }, "2024/03/15/[sl]/[sl]/1.2/CT.5" },
        HostileCase {
            "patient_id_is_backslash", { "20240315", "\\", "1.2", "CT", "5" }, "2024/03/15/[bs]/[bs]/1.2/CT.5" },
        HostileCase {
            "patient_id_is_dot_dot", { "20240315", "..", "1.2", "CT", "5" }, "2024/03/15/[dt]/[dt][dt]/1.2/CT.5" },
        HostileCase {
            "patient_id_with_nul", { "20240315", "a" + nul + "b", "1.2", "CT", "5" }, "2024/03/15/A/a[nu]b/1.2/CT.5" },
        HostileCase { "study_uid_is_dot_dot", { "20240315", "P", "..", "CT", "5" }, "2024/03/15/P/P/[dt][dt]/CT.5" },
        HostileCase { "study_uid_climbs",
                      { "20240315", "P", "../../../etc", "CT", "5" },
                      "2024/03/15/P/P/..[sl]..[sl]..[sl]etc/CT.5" },
        HostileCase { "sop_uid_climbs",
                      { "20240315", "P", "1", "CT", "/../../passwd" },
                      "2024/03/15/P/P/1/CT.[sl]..[sl]..[sl]passwd" },
        HostileCase { "file_name_is_dot_dot", { "20240315", "P", "1", ".", "" }, "2024/03/15/P/P/1/[dt][dt]" },
        HostileCase { "file_name_is_dot", { "20240315", "P", "1", "", "" }, "2024/03/15/P/P/1/[dt]" },
        HostileCase {
            "modality_with_separators", { "20240315", "P", "1", "../CT\\", "5" }, "2024/03/15/P/P/1/..[sl]CT[bs].5" },
        HostileCase { "study_date_climbs", { "../../..", "P", "1", "CT", "5" }, "..[sl]./.[sl]/[dt][dt]/P/P/1/CT.5" },
        HostileCase { "study_date_dot_dot", { "..", "P", "1", "CT", "5" }, "[dt][dt]///P/P/1/CT.5" },
        HostileCase { "everything_hostile", { "/../..", "../" + nul, "..", "..", "/" }, QString() }));

// A stored file's name and folder give back every UID its object may have,
// and only texts that the scheme turns into them: a modality may hold dots,
// a UID characters the scheme escapes.
TEST(PossibleUids, HoldTheObjectsOwnAndOnlyTextsEscapedAsTheName)
{
    // The last three: modalities as long as the index holds them, written longer.
    const ObjectFields cases[] = {
        { "20240315", "P", "1.2", "MR", "1.2.3" },
        { "20240315", "P", "1.2", "C.T", "1.2.3" },
        { "20240315", "P", "1.2:3", "MR", "1.2:3/4_5" },
        { "20240315", "P", "1", "..", "..5" },
        { "20240315", "P", "[gt]>", "C*?", "a>b|c\"d[sl]" },
        { "20240315", "P", "..", "CT", "5" },
        { "20240315", "P", "1.2", "1.2.3.4.5.6.7.89", "1.2.3" },
        { "20240315", "P", "1.2", ">>>>>>>>>>>>>>>>", "1.2.3" },
        { "20240315", "P", "1.2", "A:B C:D.E:F G:H.", "1.2.3" },
    };
    for (const ObjectFields &c : cases) {
        SCOPED_TRACE((c.modality + " " + c.sopUid).toStdString());
        // The path comes from the forward direction, so the test follows any change of the scheme
        // without expected texts of its own.
        const QString path = makeObject("/data", c)->filePath();
        QStringList uids;
        ASSERT_TRUE(StoragePaths::possibleSopInstanceUids(path, 1024, &uids));
        EXPECT_TRUE(uids.contains(c.sopUid)) << uids.join(' ').toStdString();
        const QString name = QFileInfo(path).fileName();
        // Escaping a candidate again must give the end of the file name after a dot; the part
        // before that dot is what the modality would have been.
        for (const QString &uid : qAsConst(uids))
            EXPECT_TRUE(name.endsWith('.' + StoragePaths::escapePathComponent(uid))) << uid.toStdString();
        QStringList studies;
        ASSERT_TRUE(StoragePaths::possibleStudyUids(path, 1024, &studies));
        EXPECT_TRUE(studies.contains(c.studyUid)) << studies.join(' ').toStdString();
        // The folder holds the study UID alone, with no modality in front, so here the whole name
        // must match and not just its end.
        for (const QString &study : qAsConst(studies))
            EXPECT_EQ(StoragePaths::escapePathComponent(study), QFileInfo(path).dir().dirName());
    }
}

// A text after a dot stands for a UID only when what comes before it can be
// a modality: the index holds 16 characters of one.
TEST(PossibleUids, LeaveRoomForAModalityOfTheIndex)
{
    QStringList uids;
    ASSERT_TRUE(
        StoragePaths::possibleSopInstanceUids("/data/2024/03/15/P/P/1/CT.1.2.826.0.1.3680043.10.17", 1024, &uids));
    // The modality grows from "CT" to "CT.1.2.826.0.1", which is 14 characters. Taking in the next
    // group as well would make 22, over the 16 allowed, so six candidates remain, the longest
    // first.
    EXPECT_EQ(uids,
              QStringList({ "1.2.826.0.1.3680043.10.17", "2.826.0.1.3680043.10.17", "826.0.1.3680043.10.17",
                            "0.1.3680043.10.17", "1.3680043.10.17", "3680043.10.17" }))
        << uids.join(' ').toStdString();
    // Each "[gt]" stands for one character.
    ASSERT_TRUE(StoragePaths::possibleSopInstanceUids("/d/P/P/1/[gt][gt][gt][gt][gt][gt][gt][gt].A.B.C.D.E.F.G.H.I",
                                                      1024, &uids));
    // The eight codes count as 8 characters, not 32. Adding ".A.B.C.D" reaches exactly 16, which
    // is still allowed, so the shortest candidate starts at E.
    EXPECT_EQ(uids.first(), "A.B.C.D.E.F.G.H.I");
    EXPECT_EQ(uids.last(), "E.F.G.H.I") << uids.join(' ').toStdString();
}

TEST(PossibleUids, TooManyForTheLimitGiveNone)
{
    // Each "-" may stand for itself or for ":".
    const QString path = "/data/2024/03/15/P/P/1/MR.1-2.3-4";
    QStringList uids;
    // The limit is inclusive and covers the whole result: with modality "MR" the rest has two
    // dashes and 4 forms, with "MR.1-2" it has one dash and 2 forms, together 6.
    EXPECT_TRUE(StoragePaths::possibleSopInstanceUids(path, 6, &uids));
    // the forms of "1-2.3-4" and of "3-4"
    EXPECT_EQ(uids, QStringList({ "1-2.3-4", "1-2.3:4", "1:2.3-4", "1:2.3:4", "3-4", "3:4" }))
        << uids.join(' ').toStdString();
    EXPECT_FALSE(StoragePaths::possibleSopInstanceUids(path, 5, &uids));
    // The list still held the six entries of the previous call, so a refusal has to empty it and
    // not just leave it.
    EXPECT_TRUE(uids.isEmpty());
    QStringList forms;
    EXPECT_TRUE(StoragePaths::unescapedForms("a-b_c[gt]", 8, &forms));
    // Dash, underscore and "[gt]" can each stand for themselves or for the character they replace:
    // 2 x 2 x 2 = 8.
    EXPECT_EQ(forms.size(), 8);
    EXPECT_FALSE(StoragePaths::unescapedForms("a-b_c[gt]", 7, &forms));
    // A text without anything escaped is its one form.
    EXPECT_TRUE(StoragePaths::unescapedForms("1.2.3", 1, &forms));
    EXPECT_EQ(forms, QStringList { "1.2.3" });
    // Even an unchanged text counts as one form, so a limit of zero refuses everything and clears
    // the list.
    EXPECT_FALSE(StoragePaths::unescapedForms("1.2.3", 0, &forms));
    EXPECT_TRUE(forms.isEmpty());
    // No UID holds a control character.
    EXPECT_TRUE(StoragePaths::unescapedForms("a[nu]", 1, &forms));
    // "[nu]" is kept as literal text only, which is why a limit of 1 is enough here.
    EXPECT_EQ(forms, QStringList { "a[nu]" });
}

TEST(FilePath, NoDevicePathLogsAndGivesNothing)
{
    SearchTest::LogCapture log;
    const auto withoutDevice = makeObject(QString(), { "20240315", "P", "1", "CT", "5" });
    EXPECT_TRUE(withoutDevice->filePath().isEmpty());
    const auto emptyDevice = makeObject("", { "20240315", "P", "1", "CT", "5" });
    EXPECT_TRUE(emptyDevice->filePath().isEmpty());
    const QString text = log.text();
    // One message for each of the two calls: a missing device and a device with an empty path are
    // reported alike.
    EXPECT_EQ(text.count("DicomObject: cannot get storage device path"), 2) << text.toStdString();
}

TEST(FilePath, ObjectWithoutStudyHasNoPath)
{
    // This series is built from a number and has no study behind it, while the second object has
    // no series either. Both have a device, so the empty result can only come from the broken
    // chain, and filePath must check each link before following it.
    DicomObject object(new Series(7));
    object.storageDevice = new DicomStorageDevice(1, "/data");
    object.sopInstanceUid = "1.2";
    EXPECT_TRUE(object.filePath().isEmpty());
    DicomObject orphan(nullptr);
    orphan.storageDevice = new DicomStorageDevice(1, "/data");
    EXPECT_TRUE(orphan.filePath().isEmpty());
}

TEST(FilePath, DevicePathIsTakenAsNormalised)
{
    const auto object = makeObject("D:\\store", { "20240315", "P", "1", "CT", "5" });
    // The device path is put in front unchanged and joined with a forward slash, so a drive path
    // gives mixed separators. Any normalising has to be done before the path reaches the device
    // record.
    EXPECT_EQ(object->filePath(), "D:\\store/2024/03/15/P/P/1/CT.5");
}

} // namespace
