/*
 * Sends DICOM files with the storescu tool to a StoreService running inside the test process, then
 * compares three results: the response that the tool prints, the files on the storage device and
 * the rows in the database. The fixture registers a storage device and the calling title MODALITY
 * before it starts the service, because objects need a place to go and a known sender. Successful
 * objects must be filed unchanged and indexed once. Refused ones must be answered with their
 * status and leave nothing behind, in the storage, the index or the temporary folder.
 */
#include "database/DicomStorageDevicesDAO.h"
#include "dicom/net/StoreService.h"
#include "tests/dicom_net/DicomNetTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

using namespace DicomNetTest;

namespace {

// The Store service with the archive's own incoming-object pipeline: objects
// sent by storescu end up on a storage device and in the index.
class ArchiveStoreTest : public ServiceTest, public ::testing::WithParamInterface<QString>
{
protected:
    QString driver() const override { return GetParam(); }

    void SetUp() override
    {
        ServiceTest::SetUp();
        // An ASSERT that fails in the base SetUp() returns from that function only, so without
        // this check the code below would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        storage = dir.filePath(QStringLiteral("storage"));
        ASSERT_TRUE(QDir().mkpath(storage));
        DicomStorageDevice device(-1, storage);
        device.enabled = true;
        device.freeSpace = 50000;
        int id = -1;
        ASSERT_TRUE(DicomStorageDevicesDAO::insert(device, &id));
        // The free space is written by a separate update, which needs the id that insert() has
        // just filled in.
        ASSERT_TRUE(DicomStorageDevicesDAO::updateFreeSpace(id, 50000));
        addAeTitle(QStringLiteral("MODALITY"), QStringLiteral("127.0.0.1"), AETitle::Store);

        port = TestSupport::freePort();
        service = std::make_unique<StoreService>(false);
        ASSERT_TRUE(service->start(port)) << qPrintable(logText());
    }

    void TearDown() override
    {
        // The service is destroyed before the base class takes down what the service works with.
        service.reset();
        ServiceTest::TearDown();
    }

    // Reads the storage folder anew at each call, giving file paths keyed by SOP Instance UID.
    QMap<QString, QString> storedFilesByInstance() const { return filesByInstance(storage); }

    QString storage;
    std::unique_ptr<StoreService> service;
    int port = 0;
};

} // namespace

TEST_P(ArchiveStoreTest, StoredObjectsAreFiledIndexedAndEqualToWhatWasSent)
{
    const struct
    {
        const char *name;
        const char *option; // proposes the file's own transfer syntax
    } samples[] = {
        // Distinct instances (pydicom's MR_small variants share one UID).
        { "CT_small.dcm", "-x=" },          { "rtplan.dcm", "-xi" },
        { "JPEG2000.dcm", "-xw" },          { "MR_small_RLE.dcm", "-xr" },
        { "SC_rgb_jpeg_dcmtk.dcm", "-xy" },
    };
    // Keyed by UID because the archive chooses its own file names. QMap keeps its keys sorted, so
    // the two key lists compare equal whatever the order of sending.
    QMap<QString, QString> sentByInstance;
    for (const auto &sample : samples) {
        const QString file = QStringLiteral(PYDICOM_TEST_FILES "/") + QLatin1String(sample.name);
        const ToolResult stored = runTool(QStringLiteral("storescu"),
                                          QStringList { QLatin1String(sample.option), QStringLiteral("-v") }
                                              + peerArguments(QStringLiteral("MODALITY"), port) + QStringList { file });
        // The tool prints the response text because of -v.
        EXPECT_TRUE(stored.output.contains(QStringLiteral("Received Store Response (Success)")))
            << sample.name << qPrintable(stored.output) << qPrintable(logText());
        sentByInstance.insert(sopInstanceOf(file), file);
    }

    const QMap<QString, QString> storedByInstance = storedFilesByInstance();
    EXPECT_EQ(storedByInstance.keys(), sentByInstance.keys());
    for (auto sent = sentByInstance.begin(); sent != sentByInstance.end(); ++sent) {
        const QString stored = storedByInstance.value(sent.key());
        ASSERT_FALSE(stored.isEmpty()) << qPrintable(sent.value());
        // The object must be kept in the transfer syntax it was sent in, so the compressed samples
        // stay compressed.
        EXPECT_EQ(transferSyntaxOf(stored), transferSyntaxOf(sent.value())) << qPrintable(sent.value());
        EXPECT_TRUE(normalisedDataset(stored) == normalisedDataset(sent.value())) << qPrintable(sent.value());

        // Exactly one row is required, so a missing entry and a duplicate both fail.
        EXPECT_EQ(
            database
                ->scalar(
                    QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sent.key()))
                .toInt(),
            1)
            << qPrintable(sent.key());
    }
    EXPECT_TRUE(filesIn(temporaryFolder()).isEmpty()) << "the pipeline took every received file";
}

TEST_P(ArchiveStoreTest, AnObjectThePipelineRefusesIsAnsweredA700)
{
    // With the only storage device gone there is no room anywhere.
    ASSERT_TRUE(database->exec(QStringLiteral("DELETE FROM DICOM_STORAGE_DEVICES")));
    const QString file = QStringLiteral(PYDICOM_TEST_FILES "/CT_small.dcm");
    const ToolResult stored = runTool(QStringLiteral("storescu"),
                                      QStringList { QStringLiteral("-v") }
                                          + peerArguments(QStringLiteral("MODALITY"), port) + QStringList { file });
    EXPECT_TRUE(stored.output.contains(QStringLiteral("Received Store Response (Refused: OutOfResources)")))
        << qPrintable(stored.output) << qPrintable(logText());
    EXPECT_EQ(database->scalar(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS")).toInt(), 0);
    // The object was received and the service began to save it, so the refusal came from the
    // storing step and not from the negotiation.
    EXPECT_EQ(logText().count(QStringLiteral(" C-Store: saving file with uid ")), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, ArchiveStoreTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

namespace {

// Objects that the index cannot take, each with the comment it is answered with.
struct UnusableObject
{
    const char *name;
    DcmTagKey tag;
    // A byte array rather than a C string, because some values hold a NUL in the middle.
    QByteArray value;
    const char *comment;
    // Applies unless an entry names its own status, as the one with the damaged SOP Instance UID
    // does.
    const char *status = "0xc000"; // as storescu -d prints it
};

// The lengths lie just past or well past the limits: the UID prefix has 27 characters and 38 more
// make 65, over the limit of 64. Values with a NUL pass their size explicitly (28 + 1 + 1 = 30),
// since the constructor would otherwise stop at the NUL. The literal is split after \0 so that the
// following 1 is not read as part of the octal escape.
const UnusableObject kUnusableObjects[] = {
    { "65-character Series Instance UID", DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.10.543." + QByteArray(38, '7'),
      "Series Instance UID is longer than 64 characters" },
    { "300-character Series Description", DCM_SeriesDescription, QByteArray(300, 'd'),
      "Series Description is longer than 256 characters" },
    { "NUL in the SOP Instance UID", DCM_SOPInstanceUID, QByteArray("1.2.826.0.1.3680043.10.543.9\0" "1", 30),
      "SOP Instance UID holds a control character", "0xa900" },
    { "NUL in Modality", DCM_Modality, QByteArray("C\0T", 3), "Modality holds a NUL character" },
};

} // namespace

TEST_P(ArchiveStoreTest, ObjectsTheIndexCannotTakeAreRefusedAndLeaveNoRowOrFile)
{
    const QString folder = dir.filePath(QStringLiteral("unusable"));
    ASSERT_TRUE(QDir().mkpath(folder));
    int sample = 0;
    for (const UnusableObject &unusable : kUnusableObjects) {
        SCOPED_TRACE(unusable.name);
        // The counter keeps file names and UIDs distinct: the first object is 1.dcm with a UID
        // ending in .8.1.
        const QString path = QStringLiteral("%1/%2.dcm").arg(folder).arg(++sample);
        const QString uid = QStringLiteral("1.2.826.0.1.3680043.10.543.8.%1").arg(sample);
        ASSERT_TRUE(writeSampleObject(path, uid, EXS_LittleEndianExplicit));
        {
            DcmFileFormat file;
            ASSERT_TRUE(file.loadFile(path.toLocal8Bit().constData()).good());
            DcmElement *element = nullptr;
            // Puts an empty element in place whether or not the sample already has the tag, so the
            // next call has one to fill.
            ASSERT_TRUE(file.getDataset()->insertEmptyElement(unusable.tag).good());
            ASSERT_TRUE(file.getDataset()->findAndGetElement(unusable.tag, element).good());
            // The explicit length makes the bytes after a NUL part of the value.
            ASSERT_TRUE(element->putString(unusable.value.constData(), Uint32(unusable.value.size())).good());
            ASSERT_TRUE(file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good());
        }

        // The -d output shows the status as a hexadecimal number together with the comment, and
        // both are searched for below.
        const ToolResult stored = runTool(QStringLiteral("storescu"),
                                          QStringList { QStringLiteral("-d") }
                                              + peerArguments(QStringLiteral("MODALITY"), port) + QStringList { path });
        EXPECT_TRUE(stored.output.contains(QLatin1String(unusable.status))) << qPrintable(stored.output);
        EXPECT_TRUE(stored.output.contains(QLatin1String(unusable.comment))) << qPrintable(stored.output);

        // Checked after each object, so a leftover is reported against the sample that caused it.
        // A study or series row without its object would count as a leftover too.
        for (const char *table : { "DICOM_STUDIES", "DICOM_SERIES", "DICOM_OBJECTS" })
            EXPECT_EQ(database->scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).toInt(), 0)
                << table;
        EXPECT_TRUE(storedFilesByInstance().isEmpty());
        EXPECT_TRUE(filesIn(temporaryFolder()).isEmpty());
    }
    // One line for each, nothing more.
    EXPECT_EQ(logText().count(QStringLiteral("[WARN]")), int(std::size(kUnusableObjects))) << qPrintable(logText());
}
