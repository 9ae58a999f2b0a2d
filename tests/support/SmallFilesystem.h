#pragma once

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QString>

namespace TestSupport {

// A tmpfs of the given size ("96k") mounted on a folder (made when missing)
// for the life of the object: a disk that fills up. Root only: a test skips
// when isMounted() is false.
class SmallFilesystem
{
public:
    SmallFilesystem(const QString &folder, const QString &size) : folder(folder)
    {
        QDir().mkpath(folder);
        mounted = runTool(QStringLiteral("mount"),
                          { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                            QStringLiteral("size=%1,mode=0700").arg(size), QStringLiteral("tmpfs"), folder })
                      .succeeded();
    }
    ~SmallFilesystem()
    {
        if (mounted)
            runTool(QStringLiteral("umount"), { folder });
    }
    SmallFilesystem(const SmallFilesystem &) = delete;
    SmallFilesystem &operator=(const SmallFilesystem &) = delete;

    bool isMounted() const { return mounted; }

private:
    QString folder;
    bool mounted = false;
};

} // namespace TestSupport
