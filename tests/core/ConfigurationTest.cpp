/*
 * Exercises the settings store singleton and the typed parameters that read and write through it,
 * working on real INI files in a temporary folder. The fixture closes the store before and after a
 * test, so the parameters shared at namespace scope carry no stored values from one test to the
 * next. A typical test loads INI text, changes a value through a parameter, then compares what the
 * parameter returns with what the files on disk hold. Ordinary changes go straight to the main
 * file, while restart-only changes gather in a pending file beside it until an apply call puts
 * that file in its place. Loading also refreshes a backup copy, which several tests use as proof
 * that a load took place.
 */
#include "core/Configuration.h"

#include "tests/core/CoreTestHelpers.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QSettings>

#include <atomic>
#include <thread>
#include <vector>

using Configuration::Param;
using Configuration::RestartOnly;
using Configuration::Settings;
using CoreTest::fileMode;
using CoreTest::readFile;
using CoreTest::writeFile;

namespace {

// None of these four defaults is zero, false or empty, so a test can tell an absent key (42) from
// a stored value that failed to convert (0).
Param<int> testInt("test/int", 42);
Param<short> testShort("test/short", 7);
Param<bool> testBool("test/bool", true);
Param<QString> testText("test/text", QStringLiteral("dflt"));
// RestartOnly changes what setValue() does: a value that differs from the one in use goes to the
// pending file, and value() keeps returning the old one.
Param<int> testRestartPort("test/restart_port", 100, RestartOnly);
Param<bool> testRestartFlag("test/restart_flag", false, RestartOnly);

// What a second process would read from the file right now.
QVariant valueInFile(const QString &path, const QString &key)
{
    // A missing key gives an invalid QVariant, which converts to 0 or an empty string. Callers
    // therefore expect non-zero numbers or non-empty text, so that a lost key fails the check.
    return QSettings(path, QSettings::IniFormat).value(key);
}

// Gives the shared fixture its own suite name; set-up, clean-up and loadConfig() come from the
// base class.
class ConfigurationTest : public CoreTest::SettingsTest
{
};

// One text stored under all four keys, with the result each parameter type must make of it.
struct ReadCase
{
    const char *name;
    const char *stored; // nullptr: the keys are absent
    int expectedInt;
    short expectedShort;
    bool expectedBool;
    const char *expectedText;
};

} // namespace

TEST_F(ConfigurationTest, ReadRulesForEveryValueType)
{
    // Conversion takes the whole text or nothing, so "12abc" gives 0, not 12. 70000 fits an int
    // but exceeds the short maximum of 32767, and must give 0 rather than the wrapped 4464. A bool
    // is false only for empty text, "0" and "false" in either case, so "abc" counts as true.
    const ReadCase cases[] = {
        { "absent key gives the default", nullptr, 42, 7, true, "dflt" },
        { "empty value gives zero, not the default", "", 0, 0, false, "" },
        { "number", "12", 12, 12, true, "12" },
        { "negative number", "-3", -3, -3, true, "-3" },
        { "zero", "0", 0, 0, false, "0" },
        { "letters in a number read as zero", "abc", 0, 0, true, "abc" },
        { "false text", "false", 0, 0, false, "false" },
        { "upper-case false", "FALSE", 0, 0, false, "FALSE" },
        { "number with trailing letters", "12abc", 0, 0, true, "12abc" },
        { "out of short range", "70000", 70000, 0, true, "70000" },
        { "quoted text with a comma", "\"a, b\"", 0, 0, true, "a, b" },
        // An unquoted comma makes the INI reader return a list: not a number at all.
        { "unquoted list", "10.0.0.1, 10.0.0.2", 42, 7, true, "10.0.0.1,10.0.0.2" },
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // When a case stores nothing this is the whole file: it still has a section to parse, but
        // no key under test/.
        QByteArray ini = "[other]\nkey=1\n";
        // nullptr and "" are different cases: "" writes lines such as "int=", where the key is
        // present with an empty value.
        if (c.stored) {
            const QByteArray v(c.stored);
            ini += "[test]\nint=" + v + "\nshort=" + v + "\nbool=" + v + "\ntext=" + v + "\n";
        }
        loadConfig(ini);
        EXPECT_EQ(testInt.value(), c.expectedInt);
        EXPECT_EQ(testShort.value(), c.expectedShort);
        EXPECT_EQ(testBool.value(), c.expectedBool);
        // A list comes back joined by a bare comma, so the blank after the comma in the file is
        // gone; the quoted "a, b" keeps its blank.
        EXPECT_EQ(testText.value(), QString::fromUtf8(c.expectedText));
    }
}

TEST_F(ConfigurationTest, ValuesTheirParametersCannotReadAreListedWithTheValueUsed)
{
    struct Case
    {
        const char *stored;
        // Being readable is stricter than yielding a value: a bool parameter uses "12" as true,
        // yet the text is still reported because it is not a proper bool.
        bool intReads, shortReads, boolReads;
        // The value the report must name as used. A column is ignored when its matching flag is
        // true, since nothing is reported then.
        const char *intUsed, *shortUsed, *boolUsed;
    };
    const Case cases[] = {
        { "12", true, true, false, "12", "12", "true" },
        { "0", true, true, true, "0", "0", "false" },
        { "TRUE", false, false, true, "0", "0", "true" },
        { "40 oops", false, false, false, "0", "0", "true" },
        { "70000", true, false, false, "70000", "0", "true" },
        { "no", false, false, false, "0", "0", "true" },
        { "", false, false, false, "0", "0", "false" },
        // A list is no number at all: the default is used.
        { "10.0.0.1, 10.0.0.2", false, false, false, "42", "7", "true" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        const QByteArray v(c.stored);
        loadConfig("[test]\nint=" + v + "\nshort=" + v + "\nbool=" + v + "\ntext=" + v + "\n");
        // Indexed by key because the report covers all living parameters, not just the ones under
        // test.
        QMap<QString, Configuration::UnreadableValue> listed;
        for (const Configuration::UnreadableValue &unreadable : Settings::instance().unreadableValues())
            listed.insert(unreadable.key, unreadable);
        EXPECT_EQ(listed.contains(QStringLiteral("test/int")), !c.intReads);
        EXPECT_EQ(listed.contains(QStringLiteral("test/short")), !c.shortReads);
        EXPECT_EQ(listed.contains(QStringLiteral("test/bool")), !c.boolReads);
        // A text parameter accepts any stored text, even a list, so it must not appear in the
        // report.
        EXPECT_FALSE(listed.contains(QStringLiteral("test/text")));
        // For a key that is not listed, QMap::value() returns a default-constructed entry, whose
        // used text is empty. That is why the readable case expects QString().
        EXPECT_EQ(listed.value(QStringLiteral("test/int")).used, c.intReads ? QString() : QLatin1String(c.intUsed));
        EXPECT_EQ(listed.value(QStringLiteral("test/short")).used,
                  c.shortReads ? QString() : QLatin1String(c.shortUsed));
        EXPECT_EQ(listed.value(QStringLiteral("test/bool")).used, c.boolReads ? QString() : QLatin1String(c.boolUsed));
        if (!c.intReads) {
            // The report gives the text as it stands in the file. For the list that means comma
            // and blank, unlike the bare comma a text parameter returns.
            EXPECT_EQ(listed.value(QStringLiteral("test/int")).stored, QLatin1String(c.stored));
            EXPECT_EQ(listed.value(QStringLiteral("test/int")).expected, QStringLiteral("a whole number"));
        }
        // Every value the parameter reads is the one it is reported to use.
        EXPECT_EQ(testInt.value(), c.intReads ? QByteArray(c.stored).toInt() : QByteArray(c.intUsed).toInt());
    }

    // Absent keys read as their defaults: nothing to report.
    loadConfig("[other]\nkey=1\n");
    for (const Configuration::UnreadableValue &unreadable : Settings::instance().unreadableValues())
        EXPECT_FALSE(unreadable.key.startsWith(QLatin1String("test/"))) << qPrintable(unreadable.key);

    // A parameter that is gone is no longer asked.
    {
        // The inner block limits the lifetime of this parameter, so that the check after it runs
        // once the parameter is destroyed.
        Param<int> scoped("test/scoped", 1);
        loadConfig("[test]\nscoped=x\n");
        // The count spans all living parameters: the other test keys are absent here and must add
        // nothing to the one entry for "x".
        EXPECT_EQ(Settings::instance().unreadableValues().size(), 1);
    }
    // The file still holds scoped=x; the entry is gone only because no living parameter asks for
    // that key.
    EXPECT_TRUE(Settings::instance().unreadableValues().isEmpty());
}

// The first slash separates section from key, and later slashes become backslashes, as QSettings
// writes them in INI files. A key without a slash belongs to General.
TEST(ConfigurationNames, UnreadableValuesNameTheirSectionAndKeyAsTheFileDoes)
{
    const Configuration::UnreadableValue nested { QStringLiteral("dicom/store_service/unsecure/port"), {}, {}, {} };
    EXPECT_EQ(nested.section(), QStringLiteral("dicom"));
    EXPECT_EQ(nested.keyInSection(), QStringLiteral("store_service\\unsecure\\port"));
    const Configuration::UnreadableValue general { QStringLiteral("overwrite_image"), {}, {}, {} };
    EXPECT_EQ(general.section(), QStringLiteral("General"));
    EXPECT_EQ(general.keyInSection(), QStringLiteral("overwrite_image"));
}

TEST_F(ConfigurationTest, WrittenValuesReadBackAndReachTheFile)
{
    loadConfig("[test]\nint=1\n");
    // Contains the characters that mean something in an INI file: a comma would make a list, and a
    // semicolon could start a comment. The last two bytes are one accented letter in UTF-8.
    const QString awkwardText = QString::fromUtf8("a, b=c;d#e \"q\" \xc3\xa9");
    testInt.setValue(-17);
    // QSettings has no plain form for a short and would serialise it as @Variant(...), so the
    // value has to be converted before it is stored.
    testShort.setValue(short(-300));
    testBool.setValue(false);
    testText.setValue(awkwardText);

    EXPECT_EQ(testInt.value(), -17);
    EXPECT_EQ(testShort.value(), -300);
    EXPECT_FALSE(testBool.value());
    EXPECT_EQ(testText.value(), awkwardText);

    // Written at once, and in plain INI form (no serialised variants).
    EXPECT_EQ(valueInFile(configPath, "test/int").toString(), "-17");
    EXPECT_EQ(valueInFile(configPath, "test/short").toString(), "-300");
    EXPECT_EQ(valueInFile(configPath, "test/text").toString(), awkwardText);
    EXPECT_FALSE(readFile(configPath).contains("@Variant"));
}

TEST_F(ConfigurationTest, OnChangeRunsAfterTheWrite)
{
    loadConfig("[test]\n");
    Param<int> watched("test/watched", 0);
    int seen = -1;
    // The callback reads the parameter back, so it has to run when the store already holds 5 and
    // must be able to call into the store. Run too early it would see the default 0; a remaining
    // -1 means it did not run.
    watched.onChange = [&] { seen = watched.value(); };
    watched.setValue(5);
    EXPECT_EQ(seen, 5);
}

TEST(ConfigurationNames, PendingFileNameRule)
{
    // The file name is split at its first dot, the dot is dropped and the suffix goes in between:
    // a.b.ini becomes a + _tmp + b.ini. Dots in folder names do not count, as the pacs.d row
    // shows.
    const struct
    {
        const char *path;
        const char *pending;
    } cases[] = {
        { "/etc/pacs/server.ini", "/etc/pacs/server_tmpini" },
        { "/etc/pacs/a.b.ini", "/etc/pacs/a_tmpb.ini" },
        { "/etc/pacs/server", "/etc/pacs/server_tmp" },
        { "/etc/pacs.d/server.ini", "/etc/pacs.d/server_tmpini" },
        { "relative/server.ini", "relative/server_tmpini" },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Settings::pendingFilePath(c.path, QString(), "_tmp"), QString::fromLatin1(c.pending)) << c.path;
    }
}

TEST_F(ConfigurationTest, StorePathsBesideTheConfiguration)
{
    loadConfig("[test]\n");
    EXPECT_EQ(Settings::instance().pendingFilePath(), dir.filePath("server_tmpini"));
    EXPECT_EQ(Settings::instance().backupFilePath(), configPath + ".bak");
    // Only the folder of the key file is checked here, not its name.
    EXPECT_EQ(QFileInfo(Settings::instance().secretKeyFilePath()).absolutePath(),
              QFileInfo(dir.path()).absoluteFilePath());
}

TEST_F(ConfigurationTest, LoadFailsForMissingOrMalformedFiles)
{
    // QSettings treats a missing file as an empty one without an error, so load() has to detect
    // this case itself.
    EXPECT_FALSE(Settings::instance().load(dir.filePath("missing.ini")));
    EXPECT_FALSE(Settings::instance().load(dir.path()));
    const QString malformed = dir.filePath("malformed.ini");
    // The section header lacks its closing bracket, which makes this a format error rather than an
    // empty section.
    ASSERT_TRUE(writeFile(malformed, "[test\nint=1\n"));
    EXPECT_FALSE(Settings::instance().load(malformed));
}

TEST_F(ConfigurationTest, LoadFailsForAFileWithoutReadRight)
{
    ASSERT_TRUE(writeFile(configPath, "[test]\nint=1\n"));
    ASSERT_TRUE(QFile::setPermissions(configPath, QFileDevice::WriteOwner));
    // Permission bits do not stop root, so a trial open decides whether the refusal can be
    // produced at all.
    if (QFile(configPath).open(QIODevice::ReadOnly))
        GTEST_SKIP() << "running with rights that read any file";
    EXPECT_FALSE(Settings::instance().load(configPath));
}

TEST_F(ConfigurationTest, LoadRefreshesTheBackupCopyWithTheFileAsLoaded)
{
    // Starting from other content shows that load() replaces an existing copy and does not merely
    // create a missing one.
    ASSERT_TRUE(writeFile(configPath + ".bak", "stale"));
    loadConfig("[test]\nint=1\n");
    const QString backup = configPath + ".bak";
    EXPECT_EQ(readFile(backup), readFile(configPath));
    EXPECT_EQ(fileMode(backup), 0600);

    testInt.setValue(2); // a change does not touch the copy
    EXPECT_EQ(QSettings(backup, QSettings::IniFormat).value("test/int").toInt(), 1);

    // The file now holds int=2, so this second load must bring the copy from 1 to 2.
    ASSERT_TRUE(Settings::instance().load(configPath));
    EXPECT_EQ(QSettings(backup, QSettings::IniFormat).value("test/int").toInt(), 2);
}

TEST_F(ConfigurationTest, RestartOnlyChangeToTheCurrentValueOpensNoPendingFile)
{
    loadConfig("[test]\nrestart_port=100\n");
    // The new value is compared with the one in use before a file is created; otherwise storing
    // 100 over 100 would ask for a restart without need.
    testRestartPort.setValue(100);
    EXPECT_FALSE(Settings::instance().isRestartRequired());
    EXPECT_FALSE(QFile::exists(dir.filePath("server_tmpini")));
    EXPECT_EQ(testRestartPort.value(), 100);
}

TEST_F(ConfigurationTest, RestartOnlyChangeGoesToThePendingFileOnly)
{
    loadConfig("[test]\nrestart_port=100\nint=1\n");
    testRestartPort.setValue(200);

    const QString pending = dir.filePath("server_tmpini");
    EXPECT_TRUE(Settings::instance().isRestartRequired());
    ASSERT_TRUE(QFile::exists(pending));
    EXPECT_EQ(fileMode(pending), 0600);
    EXPECT_EQ(testRestartPort.value(), 100); // the running process keeps the old value
    EXPECT_EQ(valueInFile(configPath, "test/restart_port").toInt(), 100);
    EXPECT_EQ(valueInFile(pending, "test/restart_port").toInt(), 200);
    EXPECT_EQ(valueInFile(pending, "test/int").toInt(), 1); // a copy of the whole file
}

TEST_F(ConfigurationTest, RestartOnlyChangeOfAnAbsentKeyIsPending)
{
    loadConfig("[test]\n");
    // With the key absent, the comparison is against the default: true differs from false, so the
    // change becomes pending.
    testRestartFlag.setValue(true);
    EXPECT_TRUE(Settings::instance().isRestartRequired());
    EXPECT_FALSE(testRestartFlag.value());
}

TEST_F(ConfigurationTest, OrdinaryChangeAfterRestartOnlyChangeReachesBothFiles)
{
    loadConfig("[test]\nrestart_port=100\nint=1\n");
    testRestartPort.setValue(200);
    // This write must go to both files. If it reached only the main one, the pending copy would
    // still hold int=1 and bring it back when it replaces the main file.
    testInt.setValue(5);
    testRestartPort.setValue(300); // once pending, restart-only changes stay pending

    const QString pending = dir.filePath("server_tmpini");
    EXPECT_EQ(testInt.value(), 5);
    EXPECT_EQ(valueInFile(configPath, "test/int").toInt(), 5);
    EXPECT_EQ(valueInFile(pending, "test/int").toInt(), 5);
    EXPECT_EQ(valueInFile(configPath, "test/restart_port").toInt(), 100);
    EXPECT_EQ(valueInFile(pending, "test/restart_port").toInt(), 300);

    // Orderly shutdown keeps both changes for the next start.
    ASSERT_TRUE(Settings::instance().applyAtShutdown());
    EXPECT_FALSE(QFile::exists(pending));
    EXPECT_FALSE(Settings::instance().isRestartRequired());
    EXPECT_EQ(testInt.value(), 5);
    // Applying also reloads, so the parameter moves from 100 to 300 only at this point.
    EXPECT_EQ(testRestartPort.value(), 300);
    EXPECT_EQ(fileMode(configPath), 0600);
    EXPECT_EQ(QSettings(configPath + ".bak", QSettings::IniFormat).value("test/restart_port").toInt(), 300);

    // Later writes keep the owner-only mode of the replaced file.
    testInt.setValue(6);
    EXPECT_EQ(fileMode(configPath), 0600);
    EXPECT_EQ(valueInFile(configPath, "test/int").toInt(), 6);
}

TEST_F(ConfigurationTest, ShutdownWithoutPendingFileReloads)
{
    loadConfig("[test]\nint=1\n");
    testInt.setValue(3);
    ASSERT_TRUE(Settings::instance().applyAtShutdown());
    // The first load left int=1 in the backup, so finding 3 proves that shutdown loaded the file
    // again.
    EXPECT_EQ(valueInFile(configPath + ".bak", "test/int").toInt(), 3);
    EXPECT_FALSE(QFile::exists(dir.filePath("server_tmpini")));
}

TEST_F(ConfigurationTest, PendingFileLeftByACrashIsNotAppliedAtTheNextStart)
{
    // The leftover is placed before the store knows any path, as it would be found by a fresh
    // process.
    const QString pending = dir.filePath("server_tmpini");
    ASSERT_TRUE(writeFile(pending, "[test]\nrestart_port=999\n"));
    ASSERT_TRUE(writeFile(configPath, "[test]\nrestart_port=100\nint=1\n"));

    // Start-up: apply (the store holds no path yet), then load.
    ASSERT_TRUE(Settings::instance().applyPendingFile());
    ASSERT_TRUE(Settings::instance().load(configPath));
    EXPECT_EQ(testRestartPort.value(), 100);
    EXPECT_TRUE(QFile::exists(pending));
    // A pending file on disk does not by itself mean that a restart is due; the store counts only
    // one it opened since the load.
    EXPECT_FALSE(Settings::instance().isRestartRequired());

    // The next restart-only change starts again from the current file.
    testInt.setValue(2);
    testRestartPort.setValue(150);
    EXPECT_EQ(valueInFile(pending, "test/restart_port").toInt(), 150);
    // The leftover had no int key, so finding 2 here shows that the pending file was rebuilt from
    // the current configuration and not just edited.
    EXPECT_EQ(valueInFile(pending, "test/int").toInt(), 2);
}

TEST_F(ConfigurationTest, ApplyingPendingFileReplacesTheFile)
{
    loadConfig("[test]\nrestart_port=100\n");
    const QString pending = dir.filePath("server_tmpini");
    EXPECT_TRUE(Settings::instance().applyPendingFile()); // nothing pending: success, no change
    EXPECT_EQ(valueInFile(configPath, "test/restart_port").toInt(), 100);

    testRestartPort.setValue(101);
    ASSERT_TRUE(Settings::instance().applyPendingFile());
    EXPECT_FALSE(QFile::exists(pending));
    EXPECT_EQ(valueInFile(configPath, "test/restart_port").toInt(), 101);
}

// A second thread keeps checking that the path exists while the file is replaced 100 times.
// Removing the old file before moving the new one in would open a gap that the watcher could see;
// replacing it in one step does not.
TEST_F(ConfigurationTest, ApplyNeverLeavesTheServerWithoutConfiguration)
{
    loadConfig("[test]\nrestart_port=0\n");
    std::atomic<bool> done { false };
    std::atomic<int> missing { 0 };
    std::thread watcher([&] {
        while (!done.load()) {
            if (!QFileInfo::exists(configPath))
                ++missing;
        }
    });
    for (int round = 1; round <= 100; ++round) {
        // Each round differs from the value loaded before it, starting with 1 against 0, so each
        // one creates a fresh pending file to swap in.
        testRestartPort.setValue(round);
        ASSERT_TRUE(Settings::instance().applyAtShutdown());
        ASSERT_EQ(testRestartPort.value(), round);
    }
    // The watcher's loop ends only on this flag, so it must be set before join(). Reading the
    // counter after join() includes the last check.
    done.store(true);
    watcher.join();
    EXPECT_EQ(missing.load(), 0);
}

TEST_F(ConfigurationTest, FailedPendingFileCreationWritesTheFileItself)
{
    loadConfig("[test]\nrestart_port=100\n");
    // A folder where the pending file should be: it can be neither removed nor written.
    ASSERT_TRUE(QDir(dir.path()).mkpath("server_tmpini/blocker"));
    testRestartPort.setValue(120);
    // Without a pending file the change is treated like an ordinary one: 120 is stored and takes
    // effect at once, so no restart is called for.
    EXPECT_FALSE(Settings::instance().isRestartRequired());
    EXPECT_EQ(testRestartPort.value(), 120);
    EXPECT_EQ(valueInFile(configPath, "test/restart_port").toInt(), 120);
}

TEST_F(ConfigurationTest, MandatoryKeysAreReportedInListOrder)
{
    Settings &settings = Settings::instance();
    settings.addMandatorySetting("test/mandatory_a");
    settings.addMandatorySetting("test/mandatory_b");
    settings.addMandatorySetting("test/mandatory_a"); // listed once
    EXPECT_EQ(settings.mandatorySettings().count("test/mandatory_a"), 1);

    // The list may hold further keys besides the two added here, so the full list is fetched and
    // the others are filled in below.
    const QStringList all = settings.mandatorySettings();
    EXPECT_LT(all.indexOf("test/mandatory_a"), all.indexOf("test/mandatory_b"));

    // Fill every key but the two test keys: the earlier one is reported.
    QSettings writer(configPath, QSettings::IniFormat);
    writer.clear();
    for (const QString &key : all) {
        if (key != "test/mandatory_a" && key != "test/mandatory_b")
            writer.setValue(key, "1");
    }
    // Puts the keys on disk before load() opens the path; QSettings may otherwise hold changes
    // back until later.
    writer.sync();
    ASSERT_TRUE(settings.load(configPath));
    EXPECT_EQ(settings.firstMissingMandatorySetting(), "test/mandatory_a");
    // Presence counts, not content: storing "" satisfies mandatory_a, and the report moves on to
    // mandatory_b.
    settings.setValue("test/mandatory_a", "");
    EXPECT_EQ(settings.firstMissingMandatorySetting(), "test/mandatory_b"); // an empty value is present
    settings.setValue("test/mandatory_b", "1");
    EXPECT_EQ(settings.firstMissingMandatorySetting(), QString());
}

TEST_F(ConfigurationTest, UnboundStoreKeepsValuesInMemory)
{
    // Nothing has been loaded since the fixture closed the store, so there is no file and the
    // default applies.
    EXPECT_EQ(testInt.value(), 42);
    testInt.setValue(9);
    testText.setValue("memory");
    EXPECT_EQ(testInt.value(), 9);
    EXPECT_EQ(testText.value(), "memory");
    EXPECT_TRUE(testInt.isSet());
    EXPECT_TRUE(Settings::instance().path().isEmpty());
    // Closing discards the values held in memory, which is why 42 returns instead of 9.
    Settings::instance().close();
    EXPECT_EQ(testInt.value(), 42);
}

TEST_F(ConfigurationTest, ConcurrentReadersAndWritersKeepTheFileConsistent)
{
    loadConfig("[test]\nint=0\n");
    constexpr int threadCount = 8;
    constexpr int rounds = 150;
    std::vector<std::thread> threads;
    std::atomic<int> badReads { 0 };
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t, &badReads] {
            // Each thread has a key of its own, so no other thread can change what it reads back.
            // The parameters are also created and destroyed while other threads use the store. The
            // default -1 matches no round, so a lost value counts as a bad read.
            Param<int> own(QStringLiteral("threads/key%1").arg(t), -1);
            for (int i = 0; i < rounds; ++i) {
                own.setValue(i);
                if (own.value() != i)
                    ++badReads;
                // Reads of the shared parameters add contention; their results are not checked.
                testInt.value();
                testText.value();
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(badReads.load(), 0);

    // Opened after all threads have joined. NoError means the file still parses, and each key must
    // hold the last round, 149; a lost key would read as 0.
    QSettings reader(configPath, QSettings::IniFormat);
    EXPECT_EQ(reader.status(), QSettings::NoError);
    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ(reader.value(QStringLiteral("threads/key%1").arg(t)).toInt(), rounds - 1);
}
