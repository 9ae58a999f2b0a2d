/*
 * Runs the findscu tool against the C-FIND service and compares its answers with attributes read
 * from the DICOM files themselves, not from the database. ArchiveTest writes generated files, adds
 * samples, puts them into the archive and then loads one record per file; its tests work out the
 * expected UIDs from these records. FailureTest has no files in its archive and covers refused
 * queries, an unreachable database and cancels. ArchiveOverCStoreTest repeats the study check with
 * files sent by storescu, so that storing and finding are tested together.
 */
#include "database/AETitleDAO.h"
#include "database/DicomStorageDevicesDAO.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "tests/cfind/CFindTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QTextCodec>

#include <dcmtk/dcmdata/dcdeftag.h>

using namespace CFindTest;

namespace {

// Text as the two sides compare it: DICOM pads values with blanks, and a
// person name's trailing empty components and groups say nothing.
QString normalized(const QString &text)
{
    // Blanks go first, because padding after the delimiters would hide them from the loop:
    // "DOE^JOHN^^ " becomes "DOE^JOHN^^" and then "DOE^JOHN". A value made up of delimiters ends
    // up empty.
    QString value = text.trimmed();
    while (value.endsWith(QLatin1Char('^')) || value.endsWith(QLatin1Char('=')))
        value.chop(1);
    return value;
}

// The list is taken by value, so the caller's copy keeps its order. Comparisons sort both sides
// because the tests do not depend on the order of the answers.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// findscu's arguments for a Study Root query; a return key adds nothing
// when a matching key of the same attribute is already there (findscu
// would let the later one win).
QStringList withKeys(const QString &level, const QStringList &keys, const QStringList &returnKeys = {})
{
    // -S selects the Study Root model, and each -k adds one key. A key without "=" is sent empty,
    // which asks for the attribute without restricting the match.
    QStringList arguments { QStringLiteral("-S"), QStringLiteral("-k"), QStringLiteral("QueryRetrieveLevel=") + level };
    for (const QString &key : keys)
        arguments << QStringLiteral("-k") << key;
    for (const QString &key : returnKeys) {
        // The part before "=" is compared: with the key "PatientName=DOE*", the return key
        // PatientName is left out while StudyInstanceUID is still added.
        const bool present = std::any_of(keys.begin(), keys.end(), [&key](const QString &given) {
            return given.section(QLatin1Char('='), 0, 0) == key;
        });
        if (!present)
            arguments << QStringLiteral("-k") << key;
    }
    return arguments;
}

// The records of the files, with what a study answer is built from.
class ArchiveTest : public CFindServiceTest
{
protected:
    // The order matters: the base class prepares the service and dir, then the files are written
    // and archived, and the expected records are read last.
    void SetUp() override
    {
        CFindServiceTest::SetUp();
        // A failed ASSERT in a called function ends only that function, so SetUp has to ask for it
        // and stop by itself.
        if (HasFatalFailure())
            return;
        files = writeGeneratedDataSet(dir.filePath(QStringLiteral("generated")), generatedObjects());
        ASSERT_FALSE(files.isEmpty());
        files += sampleFiles();
        archive(files);
        if (HasFatalFailure())
            return;
        QString error;
        // The records are read from the same list of files that was archived, so expectations and
        // archive content match file by file.
        records = expectedAttributes(files, &error);
        ASSERT_TRUE(error.isEmpty()) << qPrintable(error);
    }

    // This method and archive are what a derived fixture changes. SetUp runs after construction,
    // so its calls reach the overrides.
    virtual QStringList sampleFiles() const { return pydicomSampleFiles(); }
    // Puts the files into the archive: through the stores here.
    virtual void archive(const QStringList &paths) { indexFiles(paths); }

    // A keyword missing from the record gives an empty text, which equals the empty value of an
    // answer. Both sides of a comparison should go through normalized.
    QString value(const QVariantMap &record, const char *keyword) const
    {
        return normalized(record.value(QLatin1String(keyword)).toString());
    }

    // The distinct values of a keyword over the records that pass.
    QStringList distinct(const char *keyword, const std::function<bool(const QVariantMap &)> &filter = {}) const
    {
        // The set drops duplicates but has no order, hence the sort on return. A record without
        // the keyword adds an empty text to the result.
        QSet<QString> values;
        for (const QVariantMap &record : records) {
            if (!filter || filter(record))
                values.insert(value(record, keyword));
        }
        return sorted(values.values());
    }

    // Returns the records in file order. The wanted text is compared with the normalized value, so
    // it must not have padding or trailing delimiters itself. The result is empty when nothing
    // matches, so callers that use first() need a value known to exist.
    QList<QVariantMap> recordsWhere(const char *keyword, const QString &wanted) const
    {
        QList<QVariantMap> found;
        for (const QVariantMap &record : records) {
            if (value(record, keyword) == wanted)
                found.append(record);
        }
        return found;
    }

    // The UIDs of the studies whose files pass (given all files of a study).
    QStringList studiesWhere(const std::function<bool(const QList<QVariantMap> &)> &filter) const
    {
        // distinct returns the UIDs sorted, so the result is sorted too and can be compared
        // directly with a sorted answer list. The filter never gets an empty list, because each
        // UID comes from a record; filters may use first().
        QStringList uids;
        for (const QString &uid : distinct("StudyInstanceUID")) {
            if (filter(recordsWhere("StudyInstanceUID", uid)))
                uids.append(uid);
        }
        return uids;
    }

    // A study query with every key the server keeps and some it does not:
    // one answer per study, each as its files hold it.
    void expectStudyAnswersAsTheFilesHoldThem()
    {
        // No key here restricts the match to certain studies. The last three are attributes the
        // server does not keep, two of them with values, to show that they neither filter the
        // answers nor come back.
        const FindResult result = findscu(withKeys(
            "STUDY",
            { "PatientName", "PatientID", "PatientSex", "PatientBirthDate", "StudyInstanceUID", "StudyDate",
              "StudyTime", "AccessionNumber", "StudyDescription", "StudyID", "ReferringPhysicianName",
              "InstitutionName", "ModalitiesInStudy", "NumberOfStudyRelatedInstances", "NumberOfStudyRelatedSeries",
              "PatientComments=SENT BY THE PEER", "NumberOfPatientRelatedStudies=99", "OtherPatientIDsSequence" }));
        ASSERT_TRUE(result.finished) << qPrintable(result.output);
        EXPECT_EQ(result.exitCode, 0) << qPrintable(result.output);
        EXPECT_EQ(result.finalStatus(), QStringLiteral("Success")) << qPrintable(result.output);

        const QStringList studyUids = distinct("StudyInstanceUID");
        // Comparing sorted lists rather than sets also catches a study that is answered twice.
        // Once this holds, each UID looked up below has at least one record.
        ASSERT_EQ(sorted(result.texts(DCM_StudyInstanceUID)), studyUids) << qPrintable(result.output);

        for (const auto &response : result.responses) {
            const QString uid = responseText(*response, DCM_StudyInstanceUID);
            SCOPED_TRACE(uid.toStdString());
            const QList<QVariantMap> studyFiles = recordsWhere("StudyInstanceUID", uid);
            // Study attributes are compared with the first file of the study, which assumes that
            // the files of one study agree on them.
            const QVariantMap &file = studyFiles.first();
            // The lambda refers to the response and file of the current round. A failure prints
            // the keyword, as the tag alone would be hard to read.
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

            // Modalities and series are gathered over all files of the study, since a single file
            // knows only its own.
            QSet<QString> modalities;
            QSet<QString> series;
            for (const QVariantMap &record : studyFiles) {
                modalities.insert(value(record, "Modality"));
                series.insert(value(record, "SeriesInstanceUID"));
            }
            // The answer holds one text such as "CT\\MR", which is split at the backslash. The
            // order of its values does not matter, but a modality listed twice would fail, because
            // the set has each one once.
            EXPECT_EQ(sorted(responseText(*response, DCM_ModalitiesInStudy).split(QLatin1Char('\\'))),
                      sorted(modalities.values()));
            // There is one record per file, so the number of records is the instance count, while
            // the series count is the number of distinct UIDs: five files in two series give 5 and
            // 2.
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

    QStringList files;
    QList<QVariantMap> records;
};

bool matchesWildcard(const QString &value, const QString &pattern)
{
    // The generated expression is anchored at both ends, so the pattern must cover the whole
    // value: "DOE*" matches "doe^john" but not "JOHN^DOE". Case is ignored.
    const QRegularExpression expression(QRegularExpression::wildcardToRegularExpression(pattern),
                                        QRegularExpression::CaseInsensitiveOption);
    return expression.match(value).hasMatch();
}

} // namespace

TEST_P(ArchiveTest, StudyLevelAnswersEveryStudyAsItsFilesHoldIt)
{
    expectStudyAnswersAsTheFilesHoldThem();
}

INSTANTIATE_TEST_SUITE_P(Servers, ArchiveTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

TEST_P(ArchiveTest, StudyLevelMatchingWithWildcardsDateRangesModalitiesAndUidLists)
{
    // The study is looked up by its accession number, so the test does not have to know the UID in
    // the generated file. first() relies on the generated data containing that number.
    const QString mueller1
        = recordsWhere("AccessionNumber", QStringLiteral("ACC-mue1")).first().value("StudyInstanceUID").toString();
    const QString doe2
        = recordsWhere("AccessionNumber", QStringLiteral("ACC-doe2")).first().value("StudyInstanceUID").toString();
    using Files = QList<QVariantMap>;
    const auto first = [this](const Files &study, const char *keyword) { return value(study.first(), keyword); };
    // Dates in the form YYYYMMDD sort as text in calendar order, so plain comparison is enough. An
    // empty bound leaves that side open, and both bounds are included. A study without a date
    // never matches a range.
    const auto dateWithin = [first](const Files &study, const QString &from, const QString &to) {
        const QString date = first(study, "StudyDate");
        return !date.isEmpty() && (from.isEmpty() || date >= from) && (to.isEmpty() || date <= to);
    };
    // One file with one of the modalities is enough for the whole study to match.
    const auto hasModality = [this](const Files &study, const QStringList &modalities) {
        return std::any_of(study.begin(), study.end(),
                           [&](const QVariantMap &file) { return modalities.contains(value(file, "Modality")); });
    };
    // Each case pairs the keys sent to findscu with a rule that picks the expected studies from
    // the file records. The rules state the meaning of the keys on their own, without using the
    // server's matching. The case with the same UID twice expects its study once.
    const struct
    {
        QStringList keys;
        std::function<bool(const Files &)> expected;
    } cases[] = {
        { { "PatientName=DOE*" }, [&](const Files &s) { return matchesWildcard(first(s, "PatientName"), "DOE*"); } },
        { { "PatientName=*^J?HN" }, [&](const Files &s) { return first(s, "PatientName") == "DOE^JOHN"; } },
        { { "PatientName=*" }, [](const Files &) { return true; } },
        { { "PatientID=P-MUE" }, [&](const Files &s) { return first(s, "PatientID") == "P-MUE"; } },
        { { "StudyDate=20230101-20231231" }, [&](const Files &s) { return dateWithin(s, "20230101", "20231231"); } },
        { { "StudyDate=-20221231" }, [&](const Files &s) { return dateWithin(s, QString(), "20221231"); } },
        { { "StudyDate=20240201-" }, [&](const Files &s) { return dateWithin(s, "20240201", QString()); } },
        { { "StudyDate=20240115" }, [&](const Files &s) { return dateWithin(s, "20240115", "20240115"); } },
        { { "ModalitiesInStudy=CT\\MR" },
          [&](const Files &s) {
              // Several values in one key mean any of them: a study with only CT and one with only
              // MR both match.
              return hasModality(s, { "CT", "MR" });
          } },
        { { "ModalitiesInStudy=US" }, [&](const Files &s) { return hasModality(s, { "US" }); } },
        { { "StudyInstanceUID=" + mueller1 + "\\" + doe2 },
          [&](const Files &s) {
              return QStringList { mueller1, doe2 }.contains(first(s, "StudyInstanceUID"));
          } },
        { { "StudyInstanceUID=" + doe2 }, [&](const Files &s) { return first(s, "StudyInstanceUID") == doe2; } },
        { { "StudyInstanceUID=" + doe2 + "\\" + doe2 },
          [&](const Files &s) { return first(s, "StudyInstanceUID") == doe2; } },
        { { "AccessionNumber=ACC-mue?", "StudyDate=20240101-" },
          [&](const Files &s) {
              // Two different keys must both match, so the accession number and the open-ended
              // date are joined with "and".
              return first(s, "AccessionNumber").startsWith("ACC-mue") && dateWithin(s, "20240101", {});
          } },
        { { "StudyID=ID-doe*" }, [&](const Files &s) { return first(s, "StudyID").startsWith("ID-doe"); } },
        { { "PatientName=NOBODY*" }, [](const Files &) { return false; } },
        // A value that looks like SQL stays a value.
        { { "PatientID=x' OR '1'='1" }, [](const Files &) { return false; } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys.join(QLatin1Char(' ')).toStdString());
        // StudyInstanceUID is requested each time because the comparison below reads it from the
        // answers.
        const FindResult result = findscu(withKeys("STUDY", c.keys, { "StudyInstanceUID", "PatientName" }));
        ASSERT_TRUE(result.finished) << qPrintable(result.output);
        // A query without matches is a success as well; the NOBODY and SQL cases expect this
        // status with an empty list.
        EXPECT_EQ(result.finalStatus(), QStringLiteral("Success")) << qPrintable(result.output);
        const QStringList expected = studiesWhere(c.expected);
        EXPECT_EQ(sorted(result.texts(DCM_StudyInstanceUID)), expected);
    }
    // Guards the test against an empty archive, where empty answers would equal empty expectations
    // in every case.
    EXPECT_FALSE(studiesWhere([](const Files &) { return true; }).isEmpty());
}

TEST_P(ArchiveTest, SeriesLevelAnswersTheSeriesOfAStudyWithTheirStudy)
{
    for (const QString &studyUid : distinct("StudyInstanceUID")) {
        SCOPED_TRACE(studyUid.toStdString());
        // The query fixes the study and asks for attributes of both the series and its study, so
        // each answer has to combine the two. "PatientComments=ECHO?" has a wildcard and matches
        // nothing by design; the series must still be found because the server does not keep that
        // key.
        const FindResult result
            = findscu(withKeys("SERIES",
                               { "StudyInstanceUID=" + studyUid, "SeriesInstanceUID", "Modality", "SeriesNumber",
                                 "SeriesDescription", "SeriesDate", "NumberOfSeriesRelatedInstances", "PatientName",
                                 "StudyDate", "PatientComments=ECHO?", "NumberOfStudyRelatedInstances" }));
        ASSERT_TRUE(result.finished) << qPrintable(result.output);
        EXPECT_EQ(result.finalStatus(), QStringLiteral("Success")) << qPrintable(result.output);
        const QList<QVariantMap> studyFiles = recordsWhere("StudyInstanceUID", studyUid);
        QSet<QString> seriesUids;
        for (const QVariantMap &file : studyFiles)
            seriesUids.insert(value(file, "SeriesInstanceUID"));
        // Besides checking the list, this makes sure that the first() calls below find a record
        // for each answered series.
        ASSERT_EQ(sorted(result.texts(DCM_SeriesInstanceUID)), sorted(seriesUids.values()));

        for (const auto &response : result.responses) {
            const QString seriesUid = responseText(*response, DCM_SeriesInstanceUID);
            const QList<QVariantMap> seriesFiles = recordsWhere("SeriesInstanceUID", seriesUid);
            const QVariantMap &file = seriesFiles.first();
            EXPECT_EQ(normalized(responseText(*response, DCM_Modality)), value(file, "Modality"));
            EXPECT_EQ(normalized(responseText(*response, DCM_SeriesDescription)), value(file, "SeriesDescription"));
            EXPECT_EQ(normalized(responseText(*response, DCM_SeriesDate)), value(file, "SeriesDate"));
            // The index keeps a missing series number as 0.
            const QString number = value(file, "SeriesNumber");
            EXPECT_EQ(normalized(responseText(*response, DCM_SeriesNumber)), number.isEmpty() ? "0" : number);
            // This count covers the files of one series, while the study count further down covers
            // the whole study; in a study with several series the two differ.
            EXPECT_EQ(responseText(*response, DCM_NumberOfSeriesRelatedInstances).toInt(), seriesFiles.size());
            EXPECT_EQ(normalized(responseText(*response, DCM_PatientName)), value(file, "PatientName"));
            EXPECT_EQ(normalized(responseText(*response, DCM_StudyDate)), value(file, "StudyDate"));
            EXPECT_EQ(normalized(responseText(*response, DCM_StudyInstanceUID)), studyUid);
            EXPECT_EQ(responseText(*response, DCM_NumberOfStudyRelatedInstances).toInt(), studyFiles.size());
            EXPECT_EQ(responseText(*response, DCM_PatientComments), QString());
            EXPECT_EQ(responseText(*response, DCM_QueryRetrieveLevel), QStringLiteral("SERIES"));
            EXPECT_EQ(responseText(*response, DCM_SpecificCharacterSet), QStringLiteral("ISO_IR 192"));
        }
    }
}

TEST_P(ArchiveTest, SeriesLevelMatchingKeysAndUidLists)
{
    const QString ivanov
        = recordsWhere("AccessionNumber", QStringLiteral("ACC-iva1")).first().value("StudyInstanceUID").toString();
    const QString mueller
        = recordsWhere("AccessionNumber", QStringLiteral("ACC-mue1")).first().value("StudyInstanceUID").toString();
    const QStringList muellerSeries = distinct(
        "SeriesInstanceUID", [&](const QVariantMap &file) { return value(file, "StudyInstanceUID") == mueller; });
    // The cases below join both UIDs and use the second one by index, so exactly two series are
    // needed.
    ASSERT_EQ(muellerSeries.size(), 2);
    // Here the expectation is a ready list of series UIDs instead of a rule. The last case names a
    // modality the study does not have, which has to give no answers and still succeed.
    const struct
    {
        QStringList keys;
        QStringList expected;
    } cases[] = {
        { { "StudyInstanceUID=" + ivanov, "Modality=MR" },
          distinct("SeriesInstanceUID",
                   [&](const QVariantMap &f) {
                       // Study and modality must both match, so the other series of the study stay
                       // out of the answer.
                       return value(f, "StudyInstanceUID") == ivanov && value(f, "Modality") == "MR";
                   }) },
        { { "StudyInstanceUID=" + mueller, "SeriesInstanceUID=" + muellerSeries.join('\\') }, muellerSeries },
        { { "StudyInstanceUID=" + mueller, "SeriesInstanceUID=" + muellerSeries.at(1) }, { muellerSeries.at(1) } },
        { { "StudyInstanceUID=" + mueller, "SeriesNumber=2" },
          distinct("SeriesInstanceUID",
                   [&](const QVariantMap &f) {
                       return value(f, "StudyInstanceUID") == mueller && value(f, "SeriesNumber") == "2";
                   }) },
        // Without a study: every CR series of the archive, each with its own patient.
        { { "Modality=CR" },
          distinct("SeriesInstanceUID", [&](const QVariantMap &f) { return value(f, "Modality") == "CR"; }) },
        { { "StudyInstanceUID=" + ivanov, "Modality=XA" }, {} },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys.join(QLatin1Char(' ')).toStdString());
        const FindResult result = findscu(withKeys("SERIES", c.keys, { "SeriesInstanceUID", "PatientID" }));
        ASSERT_TRUE(result.finished) << qPrintable(result.output);
        EXPECT_EQ(result.finalStatus(), QStringLiteral("Success")) << qPrintable(result.output);
        EXPECT_EQ(sorted(result.texts(DCM_SeriesInstanceUID)), sorted(c.expected));
        for (const auto &response : result.responses) {
            const QString seriesUid = responseText(*response, DCM_SeriesInstanceUID);
            // The patient is looked up through the series in each answer. This matters for the
            // query without a study, whose answers can belong to different patients.
            EXPECT_EQ(normalized(responseText(*response, DCM_PatientID)),
                      value(recordsWhere("SeriesInstanceUID", seriesUid).first(), "PatientID"));
        }
    }
}

TEST_P(ArchiveTest, ImageLevelAnswersTheObjectsOfASeriesOrOfAStudy)
{
    for (const QString &seriesUid : distinct("SeriesInstanceUID")) {
        const QList<QVariantMap> seriesFiles = recordsWhere("SeriesInstanceUID", seriesUid);
        // The study is taken from the first file of the series, since the query names both UIDs.
        const QString studyUid = value(seriesFiles.first(), "StudyInstanceUID");
        SCOPED_TRACE(seriesUid.toStdString());
        const FindResult result
            = findscu(withKeys("IMAGE",
                               { "StudyInstanceUID=" + studyUid, "SeriesInstanceUID=" + seriesUid, "SOPInstanceUID",
                                 "SOPClassUID", "InstanceNumber", "ContentDate", "Modality", "PatientName",
                                 "NumberOfSeriesRelatedInstances", "ImageComments=ECHO" }));
        ASSERT_TRUE(result.finished) << qPrintable(result.output);
        EXPECT_EQ(result.finalStatus(), QStringLiteral("Success")) << qPrintable(result.output);
        QStringList expected;
        for (const QVariantMap &file : seriesFiles)
            expected.append(value(file, "SOPInstanceUID"));
        // Once the lists agree, each instance UID in an answer is known to the records, and
        // first() below is valid.
        ASSERT_EQ(sorted(result.texts(DCM_SOPInstanceUID)), sorted(expected));
        for (const auto &response : result.responses) {
            const QVariantMap file
                = recordsWhere("SOPInstanceUID", responseText(*response, DCM_SOPInstanceUID)).first();
            EXPECT_EQ(normalized(responseText(*response, DCM_SOPClassUID)), value(file, "SOPClassUID"));
            const QString number = value(file, "InstanceNumber");
            // A missing instance number is expected as 0, the same rule as for the series number.
            EXPECT_EQ(normalized(responseText(*response, DCM_InstanceNumber)), number.isEmpty() ? "0" : number);
            EXPECT_EQ(normalized(responseText(*response, DCM_ContentDate)), value(file, "ContentDate"));
            EXPECT_EQ(normalized(responseText(*response, DCM_Modality)), value(file, "Modality"));
            EXPECT_EQ(normalized(responseText(*response, DCM_PatientName)), value(file, "PatientName"));
            EXPECT_EQ(normalized(responseText(*response, DCM_SeriesInstanceUID)), seriesUid);
            // Even an answer about one object reports the size of its series, so the count is the
            // same in each answer of this query.
            EXPECT_EQ(responseText(*response, DCM_NumberOfSeriesRelatedInstances).toInt(), seriesFiles.size());
            EXPECT_EQ(responseText(*response, DCM_ImageComments), QString());
            EXPECT_EQ(responseText(*response, DCM_QueryRetrieveLevel), QStringLiteral("IMAGE"));
        }
    }

    // The objects of a whole study, in series order.
    const QString mueller
        = recordsWhere("AccessionNumber", QStringLiteral("ACC-mue1")).first().value("StudyInstanceUID").toString();
    // No series UID is given: the study UID alone selects the objects, and the answers must be as
    // many as the study has files.
    const FindResult study = findscu(withKeys("IMAGE", { "StudyInstanceUID=" + mueller, "SOPInstanceUID" }));
    EXPECT_EQ(study.finalStatus(), QStringLiteral("Success")) << qPrintable(study.output);
    EXPECT_EQ(study.responses.size(), size_t(recordsWhere("StudyInstanceUID", mueller).size()));
}

TEST_P(ArchiveTest, ImageLevelWithSopInstanceUidsMatchesThoseInstancesOnly)
{
    const QString mueller
        = recordsWhere("AccessionNumber", QStringLiteral("ACC-mue1")).first().value("StudyInstanceUID").toString();
    const QList<QVariantMap> studyFiles = recordsWhere("StudyInstanceUID", mueller);
    // The picks below use positions up to 4, so the study must have five files. The cases also
    // rely on their order: positions 0 to 2 lie in one series and position 4 in the other.
    ASSERT_EQ(studyFiles.size(), 5);
    const QString seriesUid = value(studyFiles.first(), "SeriesInstanceUID");
    const QString one = value(studyFiles.at(1), "SOPInstanceUID");
    const QString other = value(studyFiles.at(2), "SOPInstanceUID");
    const QString elsewhere = value(studyFiles.at(4), "SOPInstanceUID"); // another series of the study
    // The UIDs of study, series and instance must agree with each other. The instance from the
    // other series is found with the study alone, but not together with the first series. An
    // unknown instance UID gives an empty success, not a failure. Instance number 2 belongs to the
    // file at position 1.
    const struct
    {
        QStringList keys;
        QStringList expected;
    } cases[] = {
        { { "StudyInstanceUID=" + mueller, "SeriesInstanceUID=" + seriesUid, "SOPInstanceUID=" + one }, { one } },
        { { "StudyInstanceUID=" + mueller, "SeriesInstanceUID=" + seriesUid, "SOPInstanceUID=" + one + "\\" + other },
          { one, other } },
        { { "StudyInstanceUID=" + mueller, "SOPInstanceUID=" + elsewhere }, { elsewhere } },
        { { "StudyInstanceUID=" + mueller, "SeriesInstanceUID=" + seriesUid, "SOPInstanceUID=" + elsewhere }, {} },
        { { "StudyInstanceUID=" + mueller, "SeriesInstanceUID=" + seriesUid, "SOPInstanceUID=1.2.3.999" }, {} },
        { { "StudyInstanceUID=" + mueller, "SeriesInstanceUID=" + seriesUid, "InstanceNumber=2" },
          { value(studyFiles.at(1), "SOPInstanceUID") } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys.join(QLatin1Char(' ')).toStdString());
        const FindResult result = findscu(withKeys("IMAGE", c.keys, { "SOPInstanceUID", "InstanceNumber" }));
        ASSERT_TRUE(result.finished) << qPrintable(result.output);
        EXPECT_EQ(result.finalStatus(), QStringLiteral("Success")) << qPrintable(result.output);
        EXPECT_EQ(sorted(result.texts(DCM_SOPInstanceUID)), sorted(c.expected));
    }
}

TEST_P(ArchiveTest, PatientRootPatientLevelIsAnsweredWithStudies)
{
    // -P selects the Patient Root model. withKeys always adds -S, so the arguments are written out
    // here.
    const FindResult result
        = findscu({ "-P", "-k", "QueryRetrieveLevel=PATIENT", "-k", "PatientID=P-MUE", "-k", "PatientName", "-k",
                    "StudyInstanceUID", "-k", "NumberOfPatientRelatedStudies" });
    ASSERT_TRUE(result.finished) << qPrintable(result.output);
    EXPECT_EQ(result.finalStatus(), QStringLiteral("Success")) << qPrintable(result.output);
    // The patient is answered once for each of its studies, not once as a patient.
    EXPECT_EQ(sorted(result.texts(DCM_StudyInstanceUID)),
              distinct("StudyInstanceUID", [this](const QVariantMap &f) { return value(f, "PatientID") == "P-MUE"; }));
    for (const auto &response : result.responses) {
        // The answer states the level it was really given at, STUDY, although PATIENT was asked
        // for.
        EXPECT_EQ(responseText(*response, DCM_QueryRetrieveLevel), QStringLiteral("STUDY"));
        EXPECT_EQ(responseText(*response, DCM_PatientName), QStringLiteral("Müller^Jürgen"));
        EXPECT_EQ(responseText(*response, DCM_NumberOfPatientRelatedStudies), QString());
    }

    // The patient root at study level too.
    const FindResult studies
        = findscu({ "-P", "-k", "QueryRetrieveLevel=STUDY", "-k", "PatientID=P-DOE*", "-k", "StudyInstanceUID" });
    EXPECT_EQ(studies.finalStatus(), QStringLiteral("Success")) << qPrintable(studies.output);
    // The wildcard in the patient ID has to find two studies.
    EXPECT_EQ(studies.responses.size(), 2u);
}

namespace {

// A query identifier in the character set: texts encoded with the codec.
struct EncodedQuery
{
    // characterSet is the DICOM term written into the query and codec is Qt's name for the same
    // encoding. Both must describe the same one, or the name's bytes would contradict the declared
    // character set.
    const char *characterSet;
    const char *codec;
    QString patientName;
    QString expectedName; // of every answer
};

} // namespace

TEST_P(ArchiveTest, NamesMatchInTheRequestsCharacterSetAndComeBackInUtf8)
{
    // The rows cover exact names and wildcards, single-byte and UTF-8 requests, and a name with
    // several groups divided by "=". In that row the wildcard stands in the second group, and the
    // expected name has a third group after it.
    const EncodedQuery queries[] = {
        { "ISO_IR 192", "UTF-8", QStringLiteral("山田*"), QStringLiteral("山田^太郎") },
        { "ISO_IR 192", "UTF-8", QStringLiteral("Müller^Jürgen"), QStringLiteral("Müller^Jürgen") },
        { "ISO_IR 100", "ISO-8859-1", QStringLiteral("Ærøskøbing*"), QStringLiteral("Ærøskøbing^Åse") },
        { "ISO_IR 144", "ISO-8859-5", QStringLiteral("Иванов*"), QStringLiteral("Иванов^Пётр") },
        { "ISO_IR 192", "UTF-8", QStringLiteral("Yamada^Tarou=山田*"),
          QStringLiteral("Yamada^Tarou=山田^太郎=やまだ^たろう") },
        { "ISO_IR 192", "UTF-8", QStringLiteral("Люкceмбypг"), QStringLiteral("Люкceмбypг") },
    };
    for (const EncodedQuery &query : queries) {
        SCOPED_TRACE(query.patientName.toStdString());
        QTextCodec *codec = QTextCodec::codecForName(query.codec);
        // codecForName returns null for an encoding Qt does not have; the test then stops here
        // instead of using the pointer.
        ASSERT_NE(codec, nullptr);
        const QByteArray name = codec->fromUnicode(query.patientName);
        DcmDataset identifier;
        identifier.putAndInsertString(DCM_SpecificCharacterSet, query.characterSet);
        identifier.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
        // The name is stored as encoded bytes, with their length given. The identifier then goes
        // to findscu as a file, so the bytes do not pass through the command line.
        identifier.putAndInsertOFStringArray(DCM_PatientName, OFString(name.constData(), size_t(name.size())));
        identifier.insertEmptyElement(DCM_StudyInstanceUID);
        identifier.insertEmptyElement(DCM_InstitutionName);
        const FindResult result = findscu({ "-S" }, { writeQueryFile(identifier) });
        ASSERT_TRUE(result.finished) << qPrintable(result.output);
        EXPECT_EQ(result.finalStatus(), QStringLiteral("Success")) << qPrintable(result.output);

        const QStringList expected = studiesWhere([&](const QList<QVariantMap> &study) {
            return value(study.first(), "PatientName") == normalized(query.expectedName);
        });
        // An expected name that no file has would make an empty answer look right, so at least one
        // study must be expected.
        ASSERT_FALSE(expected.isEmpty());
        EXPECT_EQ(sorted(result.texts(DCM_StudyInstanceUID)), expected);
        for (const auto &response : result.responses) {
            EXPECT_EQ(responseText(*response, DCM_SpecificCharacterSet), QStringLiteral("ISO_IR 192"));
            EXPECT_EQ(normalized(responseText(*response, DCM_PatientName)), normalized(query.expectedName));
            // The bytes on the wire are UTF-8, whatever the request used.
            OFString raw;
            response->findAndGetOFStringArray(DCM_PatientName, raw);
            // Two characters are enough to tell the encodings apart: "Ær" is C3 86 72 in UTF-8 but
            // C6 72 in Latin-1.
            EXPECT_TRUE(QByteArray(raw.c_str()).startsWith(query.expectedName.left(2).toUtf8()));
        }
    }

    // The Latin-1 file's institution name reaches the answer in UTF-8 too.
    const FindResult result = findscu(withKeys("STUDY", { "PatientID=P-AASE", "InstitutionName" }));
    // Fatal on purpose, because front() on the next line needs an answer to exist.
    ASSERT_EQ(result.responses.size(), 1u) << qPrintable(result.output);
    EXPECT_EQ(responseText(*result.responses.front(), DCM_InstitutionName), QStringLiteral("Klinik Süd"));
}

namespace {

// The service over an empty archive, for the failure statuses.
class FailureTest : public CFindServiceTest
{
};

} // namespace

TEST_P(FailureTest, UnknownLevelsAndImageQueriesWithoutUidsFail)
{
    // The refused cases are an unknown level, a level in lower case, no level at all, and image
    // queries without a study or series UID. A lone backslash is two empty values and counts as no
    // UID. The last three queries are well formed but match nothing, which is a success without
    // answers.
    const struct
    {
        QStringList options;
        const char *status;
    } cases[] = {
        { { "-S", "-k", "QueryRetrieveLevel=STUDIES", "-k", "PatientName" }, "Failed: UnableToProcess" },
        { { "-S", "-k", "QueryRetrieveLevel=study", "-k", "PatientName" }, "Failed: UnableToProcess" },
        { { "-S", "-k", "PatientName=DOE" }, "Failed: UnableToProcess" },
        { { "-S", "-k", "QueryRetrieveLevel=IMAGE", "-k", "SOPInstanceUID=1.2.3" }, "Failed: UnableToProcess" },
        { { "-S", "-k", "QueryRetrieveLevel=IMAGE", "-k", "StudyInstanceUID=\\" }, "Failed: UnableToProcess" },
        { { "-S", "-k", "QueryRetrieveLevel=STUDY", "-k", "PatientName=NOBODY" }, "Success" },
        { { "-S", "-k", "QueryRetrieveLevel=SERIES", "-k", "StudyInstanceUID=1.2.3" }, "Success" },
        { { "-S", "-k", "QueryRetrieveLevel=IMAGE", "-k", "StudyInstanceUID=1.2.3" }, "Success" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.join(QLatin1Char(' ')).toStdString());
        const FindResult result = findscu(c.options);
        ASSERT_TRUE(result.finished) << qPrintable(result.output);
        EXPECT_EQ(result.finalStatus(), QLatin1String(c.status)) << qPrintable(result.output);
        // Neither a refusal nor an empty result may send an answer with data.
        EXPECT_TRUE(result.responses.empty());
    }
    // The log gathers the messages of all cases, so it is checked once after the loop.
    EXPECT_TRUE(logText().contains(QStringLiteral("HandlerCFind: Cannot define search level")));
    EXPECT_TRUE(logText().contains(QStringLiteral("HandlerCFind: find result is false")));

    // UID lists whose combinations would make too many searches are refused.
    QStringList studyUids;
    QStringList seriesUids;
    // 101 study UIDs and 101 series UIDs make 101 * 101 = 10201 combinations, just over the limit
    // of 10000. With 100 each the product would be exactly 10000, which is not more than the
    // limit.
    for (int i = 1; i <= 101; ++i) {
        studyUids.append(QStringLiteral("1.2.3.%1").arg(i));
        seriesUids.append(QStringLiteral("1.2.3.4.%1").arg(i));
    }
    DcmDataset identifier;
    identifier.putAndInsertString(DCM_QueryRetrieveLevel, "SERIES");
    // UIDs consist of digits and dots, so Latin-1 loses nothing. The temporary byte array lives
    // until the call is over, and the dataset keeps its own copy.
    identifier.putAndInsertString(DCM_StudyInstanceUID, studyUids.join('\\').toLatin1().constData());
    identifier.putAndInsertString(DCM_SeriesInstanceUID, seriesUids.join('\\').toLatin1().constData());
    const FindResult tooMany = findscu({ "-S" }, { writeQueryFile(identifier) });
    EXPECT_EQ(tooMany.finalStatus(), QStringLiteral("Failed: UnableToProcess")) << qPrintable(tooMany.output);
    EXPECT_TRUE(logText().contains(QStringLiteral("HandlerCFind: the UID lists of the query make more than 10000")));
}

TEST_P(FailureTest, DatabaseFailureAnswersAFailureStatusAtEveryLevel)
{
    // Has to come before the first query, so that every search in the loop meets the failing
    // connection.
    useUnreachablePool();
    for (const char *level : { "PATIENT", "STUDY", "SERIES", "IMAGE" }) {
        SCOPED_TRACE(level);
        // A study UID is sent at each level. Without one the IMAGE query would be refused before
        // any search, and the failure would not show what the database does.
        const FindResult result
            = findscu({ "-S", "-k", QStringLiteral("QueryRetrieveLevel=") + level, "-k", "StudyInstanceUID=1.2.3", "-k",
                        "SeriesInstanceUID", "-k", "SOPInstanceUID" });
        ASSERT_TRUE(result.finished) << qPrintable(result.output);
        EXPECT_EQ(result.finalStatus(), QStringLiteral("Failed: UnableToProcess")) << qPrintable(result.output);
        // A failing database must end in a failure status; an empty success would tell the peer
        // that nothing exists.
        EXPECT_TRUE(result.responses.empty());
    }
    // The association served every query; nothing ended it.
    EXPECT_FALSE(logText().contains(QStringLiteral("C-FIND provider failed")));
}

INSTANTIATE_TEST_SUITE_P(Servers, FailureTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);

TEST_P(FailureTest, CancelStopsALargeAnswerWithTheCancelStatus)
{
    // Large enough that answers are still being sent when the cancel arrives; with few rows the
    // query could end first, as the next test shows.
    constexpr int studies = 3000;
    // Adds rows to the database without writing files, which is enough for a study level query.
    addStudyRows(studies, QStringLiteral("1.2.826.0.1.3680043.10.5433"));
    if (HasFatalFailure())
        return;

    // "--cancel 1" makes findscu send its cancel after the first answer.
    const FindResult cancelled = findscu(
        { "-S", "--cancel", "1", "-k", "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID", "-k", "PatientName" });
    ASSERT_TRUE(cancelled.finished) << qPrintable(cancelled.output);
    EXPECT_TRUE(cancelled.finalStatus().startsWith(QLatin1String("Cancel"))) << qPrintable(cancelled.finalStatus());
    EXPECT_GE(cancelled.responses.size(), 1u);
    // The number of answers sent before the cancel takes effect depends on timing, so only the
    // bounds are checked: at least one, and fewer than all 3000.
    EXPECT_LT(cancelled.responses.size(), size_t(studies));
    EXPECT_FALSE(logText().contains(QStringLiteral("C-FIND provider failed")));

    // The same query without a cancel streams every study.
    const FindResult whole
        = findscu({ "-S", "-k", "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID", "-k", "PatientName" });
    EXPECT_EQ(whole.finalStatus(), QStringLiteral("Success")) << qPrintable(whole.output.right(2000));
    // Shows that the shorter result above came from the cancel and not from a limit on the number
    // of answers.
    EXPECT_EQ(whole.responses.size(), size_t(studies));
}

TEST_P(FailureTest, ACancelAfterTheFinalResponseIsIgnoredAndTheReleaseAnswered)
{
    addStudyRows(1, QStringLiteral("1.2.826.0.1.3680043.10.5434"));
    if (HasFatalFailure())
        return;

    // findscu sends its C-CANCEL on the first pending response; with one
    // match the final response has mostly gone out by then, and the cancel
    // comes after it. A race: several rounds; either way the association is
    // released, never aborted.
    static const QRegularExpression errorLine(QStringLiteral("^[EF]: "), QRegularExpression::MultilineOption);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const FindResult result
            = findscu({ "-S", "--cancel", "1", "-k", "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID" });
        ASSERT_TRUE(result.finished) << qPrintable(result.output);
        EXPECT_EQ(result.exitCode, 0) << qPrintable(result.output);
        // Both outcomes of the race are right: Success when the final response went out first,
        // Cancel when the server saw the cancel in time.
        EXPECT_TRUE(result.finalStatus() == QLatin1String("Success")
                    || result.finalStatus().startsWith(QLatin1String("Cancel")))
            << qPrintable(result.output);
        // The cancel is sent in reply to the single answer, so that answer has arrived in either
        // outcome.
        EXPECT_EQ(result.responses.size(), 1u);
        EXPECT_TRUE(result.output.contains(QStringLiteral("Releasing Association"))) << qPrintable(result.output);
        // findscu starts error lines with "E: " and fatal ones with "F: ". MultilineOption makes ^
        // match at each line, so one such line anywhere in the output counts.
        EXPECT_FALSE(result.output.contains(errorLine) || result.output.contains(QStringLiteral("Abort")))
            << qPrintable(result.output);
    }
    EXPECT_FALSE(logText().contains(QStringLiteral("is not allowed"))) << qPrintable(logText());
    EXPECT_FALSE(logText().contains(QStringLiteral("C-FIND provider failed")));
}

namespace {

// The same archive filled through the Store service: storescu, C-STORE and
// the incoming-object pipeline.
class ArchiveOverCStoreTest : public ArchiveTest
{
protected:
    // storescu sends a JPEG file only over a JPEG context, and the Store
    // service prefers the uncompressed syntaxes whenever they are proposed:
    // the compressed sample stays out.
    QStringList sampleFiles() const override
    {
        QStringList samples = pydicomSampleFiles();
        // remove_if moves the paths to keep to the front and returns where they end; erase then
        // cuts off the rest. Both calls are needed, since remove_if does not shorten the list.
        samples.erase(
            std::remove_if(samples.begin(), samples.end(),
                           [](const QString &path) { return path.endsWith(QLatin1String("JPEG-lossy.dcm")); }),
            samples.end());
        return samples;
    }

    void archive(const QStringList &paths) override
    {
        // The device's free space, the sender's title and the pipeline are prepared before the
        // first file is sent. A failed ASSERT returns from here, and SetUp then stops before it
        // reads the records.
        ASSERT_TRUE(DicomStorageDevicesDAO::updateFreeSpace(deviceId, 50000));
        // The title has to be the same as the -aet argument of storescu below, and the address is
        // the local one it connects from.
        AETitle sender(0, QStringLiteral("STORESCU"), QStringLiteral("127.0.0.1"), 104, false, AETitle::Store,
                       AETitle::Dicom, QString(), QStringLiteral("sender"), QString());
        int id = 0;
        ASSERT_TRUE(AETitleDAO::insert(sender, &id));
        // The title was inserted straight into the database, so the cache has to be reloaded
        // before the service can know it.
        AETitlesCache::instance().reload();
        OperationHandlerManager::instance()->reinitializePipeline();

        // One association per file: storescu would otherwise send a
        // compressed file over another file's uncompressed context.
        for (const QString &path : paths) {
            // -v is needed because the success line checked below is part of storescu's verbose
            // output. -R proposes only the presentation contexts the file needs, which with one
            // file per call fixes the transfer syntax.
            const TestSupport::ProcessResult sent
                = TestSupport::runTool(QStringLiteral("storescu"),
                                       { "-v", "-R", "-aet", "STORESCU", "-aec", QLatin1String(kServerTitle),
                                         "127.0.0.1", QString::number(port), path });
            ASSERT_TRUE(sent.finished);
            // Each file must be confirmed as stored; otherwise a lost file would show up later as
            // a wrong query answer.
            ASSERT_TRUE(sent.output.contains(QStringLiteral("Received Store Response (Success)")))
                << qPrintable(path) << qPrintable(sent.output);
        }
    }
};

} // namespace

TEST_P(ArchiveOverCStoreTest, StudyLevelAnswersEveryStoredStudyAsItsFilesHoldIt)
{
    expectStudyAnswersAsTheFilesHoldThem();

    // And every stored object is found at image level by its UIDs.
    for (const QVariantMap &file : records) {
        const QString sop = value(file, "SOPInstanceUID");
        // All three UIDs are given, so exactly one object can match. No answer means the object
        // was not indexed, and two would mean it was indexed twice.
        const FindResult result = findscu(withKeys("IMAGE",
                                                   { "StudyInstanceUID=" + value(file, "StudyInstanceUID"),
                                                     "SeriesInstanceUID=" + value(file, "SeriesInstanceUID"),
                                                     "SOPInstanceUID=" + sop, "SOPClassUID" }));
        ASSERT_EQ(result.responses.size(), 1u) << qPrintable(sop) << qPrintable(result.output);
        EXPECT_EQ(normalized(responseText(*result.responses.front(), DCM_SOPClassUID)), value(file, "SOPClassUID"));
    }
}

// Only the tests declared for ArchiveOverCStoreTest run here. Deriving from ArchiveTest shares the
// helpers, not the tests written for that fixture.
INSTANTIATE_TEST_SUITE_P(Servers, ArchiveOverCStoreTest, testing::ValuesIn(TestSupport::TestDatabase::drivers()),
                         TestSupport::TestDatabase::testNameOf);
