// A study whose series carry different Study Dates (images and a document
// made on another day), stored with storescu, its index refreshed, then
// fetched whole with getscu and removed: every object comes back, and
// nothing is left on disk.

#include "database/IndexRemoval.h"
#include "maintenance/MaintenanceTasks.h"
#include "tests/retrieve/RetrieveServerFixture.h"

#include <QDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

using namespace RetrieveTest;

namespace {

const QString kStudyUid = QStringLiteral("1.2.826.0.1.3680043.9.7433.5");

class RefreshThenRetrieveTest : public RetrieveServerTest
{
protected:
    // Three images of the study's date and one object of another series
    // made five days later.
    QList<SampleObject> writeTwoDates()
    {
        QList<SampleObject> objects = writeStudy(path(QStringLiteral("originals")), kStudyUid, 1, 3, EXS_LittleEndianExplicit);
        SampleObject document { kStudyUid, kStudyUid + QStringLiteral(".2"), kStudyUid + QStringLiteral(".2.1"),
                                path(QStringLiteral("originals/document.dcm")) };
        // The common helper writes a complete object first, and the steps below reopen it and
        // overwrite just the three attributes that must differ, so the document still belongs to
        // the same study through its UIDs.
        EXPECT_TRUE(writeObject(document, EXS_LittleEndianExplicit, 1));
        DcmFileFormat file;
        EXPECT_TRUE(file.loadFile(document.path.toLocal8Bit().constData()).good());
        // The images are expected under 20240315, so 20240320 gives one study two conflicting
        // Study Dates, five days apart.
        file.getDataset()->putAndInsertString(DCM_StudyDate, "20240320");
        file.getDataset()->putAndInsertString(DCM_Modality, "DOC");
        file.getDataset()->putAndInsertString(DCM_SeriesNumber, "2");
        EXPECT_TRUE(file.saveFile(document.path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good());
        objects.append(document);
        return objects;
    }

    // The ID is the key the refresh task takes. A UID without a row would come out as 0, because
    // toInt turns an invalid QVariant into 0 and reports nothing.
    int seriesId(const QString &seriesUid)
    {
        return database->scalar(QStringLiteral("SELECT ID FROM DICOM_SERIES WHERE SERIES_UID = '%1'").arg(seriesUid))
            .toInt();
    }
};

TEST_P(RefreshThenRetrieveTest, StudyOfTwoDatesComesBackWholeAndGoesWithoutATrace)
{
    const QList<SampleObject> objects = writeTwoDates();
    QString output;
    ASSERT_TRUE(archive(objects, &output)) << qPrintable(output);
    // The count is 4, three images and the document. It is an assert because the refresh, the
    // fetch and the removal below all mean nothing on a partly archived study.
    ASSERT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), objects.size()) << qPrintable(logText());
    // Marks the statuses as older than 2.1, so that the count after both tasks, which looks for
    // rows below 2.1, shows whether the refresh really reached them.
    ASSERT_TRUE(database->exec(QStringLiteral("UPDATE SERIES_STATUSES SET VERSION = 2.0")));

    // The document's series first: its date is the one that must not win.
    UpdateDatabaseEntitiesTask(seriesId(kStudyUid + QStringLiteral(".2")), 1).execute();
    UpdateDatabaseEntitiesTask(seriesId(kStudyUid + QStringLiteral(".1")), 2).execute();
    EXPECT_EQ(database->scalar(QStringLiteral("SELECT COUNT(*) FROM SERIES_STATUSES WHERE VERSION < 2.1")).toInt(), 0)
        << qPrintable(logText());
    // A result of 20240320 would mean that the document's series had set the date of the whole
    // study. No WHERE is needed, as this test archives a single study into its own database.
    EXPECT_EQ(database->scalar(QStringLiteral("SELECT STUDY_DATE FROM DICOM_STUDIES")).toString(),
              QStringLiteral("20240315"));

    const QString fetched = path(QStringLiteral("fetched"));
    const ToolResult result = getScu(fetched, { "QueryRetrieveLevel=STUDY", "StudyInstanceUID=" + kStudyUid });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output + logText());
    EXPECT_TRUE(sameObjects(objects, objectsUnder(fetched))) << qPrintable(result.output);
    EXPECT_FALSE(logText().contains(QStringLiteral("Can not open the file")));

    const IndexRemoval removal = StudyDAO::removeWithFiles(kStudyUid);
    ASSERT_EQ(removal.outcome, IndexRemoval::Removed);
    // Works from the list that removeWithFiles handed back, which is why the outcome is asserted
    // before the list is used.
    removeRecordedFiles(removal.recordedFiles);
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_OBJECTS")), 0);
    EXPECT_EQ(rowCount(QStringLiteral("DICOM_UNREMOVED_PATHS")), 0);
    EXPECT_EQ(filesUnder(storageFolder()), QStringList());
    // The check above looks for files and would miss folders left empty. Listing the top level is
    // enough here, since a nested leftover would still show its outermost folder.
    EXPECT_EQ(QDir(storageFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList())
        << "no empty study, patient or date folder";
}

INSTANTIATE_TEST_SUITE_P(Servers, RefreshThenRetrieveTest, ::testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

} // namespace
