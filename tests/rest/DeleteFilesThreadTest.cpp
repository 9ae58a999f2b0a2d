// DeleteFilesThread on a folder tree: a storage device's files leave the
// device folder and everything outside it alone; the study and series form
// removes its folder with the parents it empties.
#include "rest/DeleteFilesThread.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

class DeleteFilesThreadTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString file(const QString &name)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("x");
        return path;
    }

    bool exists(const QString &name) const { return QFileInfo::exists(dir.filePath(name)); }

    QTemporaryDir dir;
};

TEST_F(DeleteFilesThreadTest, DeviceFilesGoWithTheFoldersTheyEmptyInsideTheDeviceFolder)
{
    const QStringList paths { file(QStringLiteral("volume/device/2024/1.2/1.2.3/a.dcm")),
                              file(QStringLiteral("volume/device/2024/1.2/1.2.3/b.dcm")),
                              file(QStringLiteral("volume/device/top.dcm")),
                              file(QStringLiteral("volume/other/outside.dcm")),
                              dir.filePath(QStringLiteral("volume/device/../other/sneaky.dcm")),
                              dir.filePath(QStringLiteral("volume/device/2024/missing.dcm")) };
    file(QStringLiteral("volume/other/sneaky.dcm"));
    file(QStringLiteral("volume/device/2024/1.2/1.2.4/kept.dcm"));
    DeleteFilesThread thread(paths, dir.filePath(QStringLiteral("volume/device")),
                             DeleteFilesThread::Folders::EmptiedInsideDirectory);
    thread.setAutoDelete(false);
    thread.run();

    EXPECT_FALSE(exists(QStringLiteral("volume/device/top.dcm")));
    EXPECT_FALSE(exists(QStringLiteral("volume/device/2024/1.2/1.2.3")));
    // A folder that still holds a file stays, and so does everything above it.
    EXPECT_TRUE(exists(QStringLiteral("volume/device/2024/1.2/1.2.4/kept.dcm")));
    // Nothing outside the device folder is touched, whatever the path says.
    EXPECT_TRUE(exists(QStringLiteral("volume/other/outside.dcm")));
    EXPECT_TRUE(exists(QStringLiteral("volume/other/sneaky.dcm")));

    DeleteFilesThread rest({ dir.filePath(QStringLiteral("volume/device/2024/1.2/1.2.4/kept.dcm")) },
                           dir.filePath(QStringLiteral("volume/device")),
                           DeleteFilesThread::Folders::EmptiedInsideDirectory);
    rest.setAutoDelete(false);
    rest.run();
    // The device folder stays, empty; its parent keeps its other folder.
    EXPECT_TRUE(exists(QStringLiteral("volume/device")));
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("volume/device"))).isEmpty());
    EXPECT_TRUE(exists(QStringLiteral("volume/other")));
}

TEST_F(DeleteFilesThreadTest, SeriesFolderGoesWithTheParentsItEmpties)
{
    file(QStringLiteral("storage/study/other-series/c.dcm"));
    const QStringList paths { file(QStringLiteral("storage/study/series/a.dcm")),
                              file(QStringLiteral("storage/study/series/b.dcm")) };
    DeleteFilesThread thread(paths, dir.filePath(QStringLiteral("storage/study/series")));
    thread.setAutoDelete(false);
    thread.run();
    EXPECT_FALSE(exists(QStringLiteral("storage/study/series")));
    EXPECT_TRUE(exists(QStringLiteral("storage/study/other-series/c.dcm")));
}

} // namespace
