// /v2/storages on the real server: devices written and checked, and the
// removal of a device that holds stored objects, with and without its files.
#include "tests/rest/AdminApiFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>

using namespace AdminApi;
using namespace TestSupport;

namespace {

// Drives the storage device resource over HTTP and compares its answers with the database rows and
// the files on disk. One test sends bad bodies to both creation and change and checks that the
// single device row remains. The other fills a device through the real store path, deletes it, and
// looks at what is left of rows and files. Each test starts its own server first, and the helpers
// rely on it running.
class StoragesResourceTest : public AdminApiTest
{
protected:
    // The folder goes into the JSON unescaped, so it must hold no quote or backslash. Both values
    // are filled in by one call of arg, so a percent sign in the folder is not taken for a place
    // marker.
    Answer createDevice(const QString &folder, bool enabled)
    {
        return sendJson(QStringLiteral("POST"), QStringLiteral("/v2/storages"),
                        QStringLiteral(R"({"storagePath":"%1","enabled":%2})")
                            .arg(folder, enabled ? QStringLiteral("true") : QStringLiteral("false"))
                            .toUtf8());
    }

    // Files under the folder, recursively.
    static int filesUnder(const QString &folder)
    {
        int files = 0;
        // Hidden files count as well, so a leftover with a leading dot would not go unseen.
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++files;
        }
        return files;
    }

    // Stores two objects of two series through storescu; the device's id.
    int deviceWithObjects(const QString &folder)
    {
        QDir().mkpath(folder);
        const Answer created = createDevice(folder, true);
        // The helper returns a value, and the ASSERT macros need a void function. A failure here
        // is therefore recorded and the helper runs on.
        EXPECT_EQ(created.status, 201) << qPrintable(created.body);
        const int id = created.object().value(QStringLiteral("id")).toInt();
        // The storing peer, once: a second entry with its title is refused.
        if (column(QStringLiteral("SELECT ID FROM AE_TITLES WHERE AE_TITLE = 'STORER'")).isEmpty()) {
            EXPECT_EQ(sendJson(QStringLiteral("POST"), QStringLiteral("/v2/aetitles"),
                               R"({"title":"STORER","address":"127.0.0.1","port":104,"type":"dicom","allowStore":true})")
                          .status,
                      201);
        }
        for (int series = 1; series <= 2; ++series) {
            const QString uid = QStringLiteral("1.2.826.0.1.3680043.2.1125.8.1.%1").arg(series);
            const QString file = writeObject(QStringLiteral("object%1").arg(series),
                                             QStringLiteral("1.2.826.0.1.3680043.2.1125.8.1"), uid, uid + QStringLiteral(".1"));
            const ProcessResult stored = store(QStringLiteral("STORER"), file);
            EXPECT_EQ(stored.exitCode, 0) << qPrintable(stored.output);
        }
        // This counts the whole table, so the index must hold no objects when the helper is
        // called.
        EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 2);
        EXPECT_EQ(filesUnder(folder), 2);
        return id;
    }
};

TEST_P(StoragesResourceTest, DevicesAreCheckedBeforeTheyAreWritten)
{
    startServer();
    const QString folder = path(QStringLiteral("device"));
    QDir().mkpath(folder);
    const Answer created = createDevice(folder, true);
    ASSERT_EQ(created.status, 201) << qPrintable(created.body);
    const int id = created.object().value(QStringLiteral("id")).toInt();
    EXPECT_EQ(created.header(QStringLiteral("location")), QStringLiteral("/v2/storages/%1").arg(id));
    const ProcessResult df = runTool(QStringLiteral("df"), { QStringLiteral("-m"), QStringLiteral("--output=avail"), folder });
    // The first line from df is the column heading, so the figure is on the second, at index 1.
    const int available = df.output.split(QLatin1Char('\n')).value(1).trimmed().toInt();
    // Other processes may write to the disk between the two readings, hence the margin of 100 MiB
    // plus one percent. With 50000 MiB available, a difference of up to 600 passes.
    EXPECT_NEAR(created.object().value(QStringLiteral("freeSpace")).toInt(), available, 100 + available / 100);
    EXPECT_EQ(column(QStringLiteral("SELECT STORAGE_PATH FROM DICOM_STORAGE_DEVICES")), QStringList { folder });

    struct Case
    {
        const char *body;
        const char *message;
    };
    // Only the path is formed here. The folder is never created, which both the refusal and the
    // later disabled device depend on.
    const QString missing = path(QStringLiteral("missing"));
    const QByteArray missingEnabled = QStringLiteral(R"({"storagePath":"%1","enabled":true})").arg(missing).toUtf8();
    // Sent as disabled, so that the rule of absolute paths is shown to hold without the device
    // being in use.
    const QByteArray relative = R"({"storagePath":"relative/folder","enabled":false})";
    const QByteArray enabledAsText = QStringLiteral(R"({"storagePath":"%1","enabled":"true"})").arg(folder).toUtf8();
    const QByteArray noEnabled = QStringLiteral(R"({"storagePath":"%1"})").arg(folder).toUtf8();
    const QList<QPair<QByteArray, QString>> cases {
        { missingEnabled, QStringLiteral("storagePath must be an existing directory") },
        { relative, QStringLiteral("storagePath must be an absolute path") },
        { enabledAsText, QStringLiteral("enabled must be true or false") },
        { noEnabled, QStringLiteral("request json has no enabled") },
        { "[1]", QStringLiteral("storagePath") },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first.constData());
        const Answer refused = sendJson(QStringLiteral("POST"), QStringLiteral("/v2/storages"), c.first);
        EXPECT_EQ(refused.status, 400);
        EXPECT_TRUE(refused.body.contains(c.second)) << qPrintable(refused.body);
        // The same body is sent as a change of the existing device, so both ways of writing must
        // apply the same checks.
        EXPECT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/storages/%1").arg(id), c.first).status, 400);
    }
    // The id in the body differs from the one in the URL, and everything else is valid, so the
    // mismatch alone causes the refusal.
    EXPECT_EQ(sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/storages/%1").arg(id),
                       QStringLiteral(R"({"id":%1,"storagePath":"%2","enabled":true})").arg(id + 1).arg(folder).toUtf8())
                  .status,
              400);
    // One row means that no refused POST left a device behind.
    EXPECT_EQ(count(QStringLiteral("DICOM_STORAGE_DEVICES")), 1);

    // A disabled device without objects may name a folder that is not there yet.
    const Answer disabled = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/storages/%1").arg(id),
                                     QStringLiteral(R"({"storagePath":"%1","enabled":false})").arg(missing).toUtf8());
    ASSERT_EQ(disabled.status, 200) << qPrintable(disabled.body);
    EXPECT_EQ(disabled.object().value(QStringLiteral("freeSpace")).toInt(), 0);
    const Answer list = call(QStringLiteral("GET"), QStringLiteral("/v2/storages"));
    EXPECT_EQ(list.header(QStringLiteral("content-range")), QStringLiteral("items */1"));
    // The table holds one device, so no row can have this id.
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/v2/storages/%1").arg(id + 7)).status, 404);
}

TEST_P(StoragesResourceTest, RemovingADeviceKeepsOrRemovesItsFiles)
{
    startServer();
    const QString parent = path(QStringLiteral("volume"));
    const QString kept = parent + QStringLiteral("/kept");
    const int keptId = deviceWithObjects(kept);
    // A device holding objects keeps a usable folder, enabled or not.
    const Answer moved = sendJson(QStringLiteral("PUT"), QStringLiteral("/v2/storages/%1").arg(keptId),
                                  QStringLiteral(R"({"storagePath":"%1","enabled":false})").arg(path(QStringLiteral("gone"))).toUtf8());
    EXPECT_EQ(moved.status, 400);
    EXPECT_TRUE(moved.body.contains(QLatin1String("existing directory"))) << qPrintable(moved.body);
    EXPECT_EQ(column(QStringLiteral("SELECT STORAGE_PATH FROM DICOM_STORAGE_DEVICES")), QStringList { kept });
    // A value other than a boolean, or no value at all, is refused rather than read as a choice
    // about the files. The count below shows that neither request removed anything.
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/storages/%1?remove-files=yes").arg(keptId)).status, 400);
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/storages/%1?remove-files").arg(keptId)).status, 400);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 2);
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/storages/%1").arg(keptId)).status, 204);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 0);
    EXPECT_EQ(count(QStringLiteral("DICOM_SERIES")), 0);
    EXPECT_EQ(count(QStringLiteral("DICOM_STUDIES")), 0);
    EXPECT_EQ(count(QStringLiteral("DICOM_STORAGE_DEVICES")), 0);
    // Without remove-files the index is emptied, but the two files stay where they were.
    EXPECT_EQ(filesUnder(kept), 2);

    const QString removed = parent + QStringLiteral("/removed");
    // The same UIDs are stored again. The helper's count of two holds only because the first
    // deletion emptied the index, and its entry for the sending peer is still there and is not
    // posted twice.
    const int removedId = deviceWithObjects(removed);
    // Upper case is accepted for the value.
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/storages/%1?remove-files=TRUE").arg(removedId)).status, 204);
    EXPECT_EQ(count(QStringLiteral("DICOM_OBJECTS")), 0);
    EXPECT_EQ(count(QStringLiteral("DICOM_STORAGE_DEVICES")), 0);
    // The files go after the answer.
    waitUntil([&] { return QDir(removed).isEmpty(); }, 30000, 50);
    // The contents go but the folder itself stays, which is why its existence is checked apart
    // from its emptiness.
    EXPECT_TRUE(QDir(removed).exists());
    EXPECT_TRUE(QDir(removed).isEmpty()) << qPrintable(QDir(removed).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(','));
    // The sibling folder of the device deleted earlier must not be touched by this removal.
    EXPECT_EQ(filesUnder(kept), 2);
    EXPECT_EQ(call(QStringLiteral("DELETE"), QStringLiteral("/v2/storages/%1").arg(removedId)).status, 404);
}

// Each test runs once for every database driver in the list, with the driver as part of its name.
INSTANTIATE_TEST_SUITE_P(Servers, StoragesResourceTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

} // namespace
