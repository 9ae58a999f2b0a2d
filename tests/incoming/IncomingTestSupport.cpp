#include "tests/incoming/IncomingTestSupport.h"

#include "core/ConfigKeys.h"
#include "core/Logger.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/IndexGeneration.h"
#include "events/EventSource.h"
#include "tests/database/DatabaseTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonValue>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>

#include <dcmtk/dcmdata/dcfilefo.h>

namespace IncomingTest {

QString sampleFile(const QString &name)
{
    return QStringLiteral(PYDICOM_DATA_DIR) + QStringLiteral("/test_files/") + name;
}

bool writeVariant(const QString &sample, const QString &target, const std::function<void(DcmDataset &)> &edit)
{
    DcmFileFormat fileFormat;
    if (fileFormat.loadFile(QFile::encodeName(sample).constData()).bad())
        return false;
    DcmDataset *dataset = fileFormat.getDataset();
    const E_TransferSyntax transferSyntax = dataset->getOriginalXfer();
    if (edit)
        edit(*dataset);
    return fileFormat.saveFile(QFile::encodeName(target).constData(), transferSyntax).good();
}

std::function<void(DcmDataset &)> setText(const DcmTagKey &tag, const QString &value)
{
    return setTexts({ { tag, value } });
}

std::function<void(DcmDataset &)> setTexts(const QList<QPair<DcmTagKey, QString>> &values)
{
    return [values](DcmDataset &dataset) {
        for (const auto &value : values)
            dataset.putAndInsertString(value.first, value.second.toLatin1().constData());
    };
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QStringList filesUnder(const QString &folder)
{
    QStringList files;
    const QDir base(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << base.relativeFilePath(it.next());
    files.sort();
    return files;
}

LogCapture::LogCapture()
{
    // Nothing is logged before the handler is installed.
    Logger::installMessageHandler();
}

EventRecorder::EventRecorder()
{
    connect(
        EventSource::instance(), &EventSource::sendEvent, this,
        [this](const Event &event) {
            QMutexLocker locker(&mutex);
            recorded.append(event);
        },
        Qt::DirectConnection);
}

QList<Event> EventRecorder::events() const
{
    QMutexLocker locker(&mutex);
    return recorded;
}

QList<Event> EventRecorder::ofType(int type) const
{
    QList<Event> matching;
    for (const Event &event : events()) {
        if (event.type() == type)
            matching.append(event);
    }
    return matching;
}

QStringList EventRecorder::values(int type, const QString &key) const
{
    QStringList texts;
    for (const Event &event : ofType(type)) {
        const QJsonValue value = event.context().value(key);
        texts << (value.isDouble() ? QString::number(value.toDouble()) : value.toString());
    }
    return texts;
}

void DatabaseTest::SetUp()
{
    ASSERT_TRUE(root.isValid());
    db = std::make_unique<TestDatabase>(GetParam());
    ASSERT_TRUE(db->isValid()) << qPrintable(db->errorText());
    static int poolNumber = 0;
    pool = std::make_unique<DatabaseConnectionPool>(::DatabaseTest::settingsOf(*db, 16),
                                                    QStringLiteral("incoming%1_").arg(++poolNumber));
    DatabaseConnectionPool::setInstance(pool.get());
}

void DatabaseTest::TearDown()
{
    // Event storing runs in background jobs that use the pool.
    QThreadPool::globalInstance()->waitForDone();
    DatabaseConnectionPool::setInstance(nullptr);
    pool.reset();
    db.reset();
}

QVariant DatabaseTest::scalar(const QString &statement)
{
    QSqlQuery query(db->connection());
    if (!query.exec(statement) || !query.next()) {
        ADD_FAILURE() << qPrintable(statement) << ": " << qPrintable(query.lastError().text());
        return QVariant();
    }
    return query.value(0);
}

int DatabaseTest::count(const QString &table, const QString &condition)
{
    const QString where = condition.isEmpty() ? QString() : QStringLiteral(" WHERE ") + condition;
    return scalar(QStringLiteral("SELECT COUNT(*) FROM ") + table + where).toInt();
}

bool DatabaseTest::exec(const QString &statement)
{
    QSqlQuery query(db->connection());
    const bool ok = query.exec(statement);
    EXPECT_TRUE(ok) << qPrintable(statement) << ": " << qPrintable(query.lastError().text());
    // Rows changed behind the stores' back, as an administrator's SQL would.
    IndexGeneration::parentRowsChanged();
    IndexGeneration::storageDevicesChanged();
    return ok;
}

int DatabaseTest::addDevice(const QString &path, int freeSpaceMb, bool enabled)
{
    DicomStorageDevice device(-1, path);
    device.enabled = enabled;
    device.freeSpace = freeSpaceMb;
    int id = -1;
    EXPECT_TRUE(DicomStorageDevicesDAO::insert(device, &id));
    EXPECT_TRUE(DicomStorageDevicesDAO::updateFreeSpace(id, freeSpaceMb));
    return id;
}

int DatabaseTest::recordedFreeSpace(int deviceId)
{
    return scalar(QStringLiteral("SELECT FREE_SPACE FROM DICOM_STORAGE_DEVICES WHERE ID = %1").arg(deviceId)).toInt();
}

void DatabaseTest::prepareArchiveFolders()
{
    temporaryFolder = root.filePath(QStringLiteral("temp"));
    storage = root.filePath(QStringLiteral("storage"));
    ASSERT_TRUE(QDir().mkpath(temporaryFolder));
    // The server works only in a folder private to its user.
    ASSERT_TRUE(QFile::setPermissions(temporaryFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    Config::storageDcmTemporaryFolder.setValue(temporaryFolder);
    Config::storageFreeDiskSpaceLimit.setValue(1);
    Config::overwriteImage.setValue(false);
    Config::dicomStrictStandard.setValue(false);
    Config::regionalPacsEnabled.setValue(false);
}

} // namespace IncomingTest
