#include "tests/cfind/CFindTestSupport.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include <dcmtk/dcmdata/dcdeftag.h>

using namespace CFindTest;

namespace {

// Text as the two sides compare it: DICOM pads values with blanks, and a
// person name's trailing empty components and groups say nothing.
QString normalized(const QString &text)
{
    QString value = text.trimmed();
    while (value.endsWith(QLatin1Char('^')) || value.endsWith(QLatin1Char('=')))
        value.chop(1);
    return value;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// The records of the files, with what a study answer is built from.
class ArchiveTest : public CFindServiceTest
{
protected:
    void SetUp() override
    {
        CFindServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        files = writeGeneratedDataSet(dir.filePath(QStringLiteral("generated")), generatedObjects());
        ASSERT_FALSE(files.isEmpty());
        files += pydicomSampleFiles();
        indexFiles(files);
        QString error;
        records = expectedAttributes(files, &error);
        ASSERT_TRUE(error.isEmpty()) << qPrintable(error);
    }

    QString value(const QVariantMap &record, const char *keyword) const
    {
        return normalized(record.value(QLatin1String(keyword)).toString());
    }

    // The distinct values of a keyword over the records that pass.
    QStringList distinct(const char *keyword, const std::function<bool(const QVariantMap &)> &filter = {}) const
    {
        QSet<QString> values;
        for (const QVariantMap &record : records) {
            if (!filter || filter(record))
                values.insert(value(record, keyword));
        }
        return sorted(values.values());
    }

    QList<QVariantMap> recordsWhere(const char *keyword, const QString &wanted) const
    {
        QList<QVariantMap> found;
        for (const QVariantMap &record : records) {
            if (value(record, keyword) == wanted)
                found.append(record);
        }
        return found;
    }

    QStringList files;
    QList<QVariantMap> records;
};

} // namespace

TEST_P(ArchiveTest, StudyLevelAnswersEveryStudyAsItsFilesHoldIt)
{
    const FindResult result = findscu({ "-S",
                                        "-k",
                                        "QueryRetrieveLevel=STUDY",
                                        "-k",
                                        "PatientName",
                                        "-k",
                                        "PatientID",
                                        "-k",
                                        "PatientSex",
                                        "-k",
                                        "PatientBirthDate",
                                        "-k",
                                        "StudyInstanceUID",
                                        "-k",
                                        "StudyDate",
                                        "-k",
                                        "StudyTime",
                                        "-k",
                                        "AccessionNumber",
                                        "-k",
                                        "StudyDescription",
                                        "-k",
                                        "StudyID",
                                        "-k",
                                        "ReferringPhysicianName",
                                        "-k",
                                        "InstitutionName",
                                        "-k",
                                        "ModalitiesInStudy",
                                        "-k",
                                        "NumberOfStudyRelatedInstances",
                                        "-k",
                                        "NumberOfStudyRelatedSeries",
                                        "-k",
                                        "PatientComments=SENT BY THE PEER",
                                        "-k",
                                        "NumberOfPatientRelatedStudies=99",
                                        "-k",
                                        "OtherPatientIDsSequence" });
    ASSERT_TRUE(result.finished) << qPrintable(result.output);
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.output);
    EXPECT_EQ(result.finalStatus(), QStringLiteral("Success")) << qPrintable(result.output);

    const QStringList studyUids = distinct("StudyInstanceUID");
    ASSERT_EQ(sorted(result.texts(DCM_StudyInstanceUID)), studyUids) << qPrintable(result.output);

    for (const auto &response : result.responses) {
        const QString uid = responseText(*response, DCM_StudyInstanceUID);
        SCOPED_TRACE(uid.toStdString());
        const QList<QVariantMap> studyFiles = recordsWhere("StudyInstanceUID", uid);
        const QVariantMap &file = studyFiles.first();
        const auto expectText = [&](const DcmTagKey &tag, const char *keyword) {
            EXPECT_EQ(normalized(responseText(*response, tag)), value(file, keyword)) << keyword;
        };
        expectText(DCM_PatientName, "PatientName");
        expectText(DCM_PatientID, "PatientID");
        expectText(DCM_PatientSex, "PatientSex");
        expectText(DCM_PatientBirthDate, "PatientBirthDate");
        expectText(DCM_StudyDate, "StudyDate");
        expectText(DCM_StudyTime, "StudyTime");
        expectText(DCM_AccessionNumber, "AccessionNumber");
        expectText(DCM_StudyDescription, "StudyDescription");
        expectText(DCM_StudyID, "StudyID");
        expectText(DCM_ReferringPhysicianName, "ReferringPhysicianName");
        expectText(DCM_InstitutionName, "InstitutionName");

        QSet<QString> modalities;
        QSet<QString> series;
        for (const QVariantMap &record : studyFiles) {
            modalities.insert(value(record, "Modality"));
            series.insert(value(record, "SeriesInstanceUID"));
        }
        EXPECT_EQ(sorted(responseText(*response, DCM_ModalitiesInStudy).split(QLatin1Char('\\'))),
                  sorted(modalities.values()));
        EXPECT_EQ(responseText(*response, DCM_NumberOfStudyRelatedInstances).toInt(), studyFiles.size());
        EXPECT_EQ(responseText(*response, DCM_NumberOfStudyRelatedSeries).toInt(), series.size());

        // Keys the server does not keep come back empty, never as sent.
        EXPECT_EQ(responseText(*response, DCM_PatientComments), QString());
        EXPECT_EQ(responseText(*response, DCM_NumberOfPatientRelatedStudies), QString());
        EXPECT_EQ(responseText(*response, DCM_OtherPatientIDsSequence), QString());
        EXPECT_EQ(responseText(*response, DCM_QueryRetrieveLevel), QStringLiteral("STUDY"));
        EXPECT_EQ(responseText(*response, DCM_SpecificCharacterSet), QStringLiteral("ISO_IR 192"));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ArchiveTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);
