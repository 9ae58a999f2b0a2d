// The DICOM JSON, XML and binary writers, read back by pydicom where the
// format is a standard one.
#include "dicomweb/DicomWebWriters.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>

namespace {

const char *const kPython = "/usr/bin/python3";
const char *const kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

QString sample(const char *name)
{
    return QStringLiteral("%1/%2").arg(QLatin1String(kSamples), QLatin1String(name));
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as a failure. The file closes on return, so the bytes are flushed
    // before another process opens the path.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The callback that BulkDataJsonUri gets for building a link. The tag is written in DCMTK's own
// form, as in "(7fe0,0010)".
QString link(const QString &study, const QString &series, const QString &instance, const DcmTagKey &tag)
{
    return QStringLiteral("http://host/%1/%2/%3/%4").arg(study, series, instance, QString::fromLatin1(tag.toString().c_str()));
}

// pydicom reads the JSON and compares it with the stored file element by
// element (private elements aside: their value representations come from
// each reader's own private dictionary).
TEST(DicomWebWritersTest, JsonReadsBackAsTheDataSet)
{
    QTemporaryDir dir;
    for (const char *name : { "CT_small.dcm", "MR_small.dcm", "SC_rgb_small_odd.dcm" }) {
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile(sample(name).toLocal8Bit().constData()).good()) << name;
        QByteArray json;
        datasetToJson(*file.getDataset(), json);
        // The exact line breaks next to the braces matter: the list test below expects them around
        // and between the data sets of an array.
        ASSERT_TRUE(json.startsWith("{\n") && json.endsWith("\n}")) << name;
        const QString jsonPath = dir.filePath("dataset.json");
        ASSERT_TRUE(writeFile(jsonPath, json));
        // Compares both ways: stored elements that are missing or differ in the JSON, then
        // elements the JSON has but the file does not.
        const QString script = QStringLiteral(
            "import sys, pydicom\n"
            "from pydicom.dataset import Dataset\n"
            "stored = pydicom.dcmread(sys.argv[1])\n"
            "read = Dataset.from_json(open(sys.argv[2]).read())\n"
            "public = lambda d: [e for e in d if not e.tag.is_private]\n"
            "bad = [str(e.tag) for e in public(stored) if e.tag not in read or read[e.tag].value != e.value]\n"
            "bad += [str(e.tag) for e in public(read) if e.tag not in stored]\n"
            "print('differ', bad) if bad else print('same')\n");
        const TestSupport::ProcessResult result =
            TestSupport::runTool(kPython, { "-c", script, sample(name), jsonPath });
        // Only the end of the output is checked, so warnings printed before the verdict do no
        // harm; a difference ends in a list instead.
        EXPECT_TRUE(result.output.trimmed().endsWith("same")) << name << ": " << qPrintable(result.output);
    }
}

TEST(DicomWebWritersTest, JsonOfOneElementAndOfLists)
{
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_PatientName, "Doe^Jane");
    QByteArray json;
    datasetToJson(dataset, json);
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    EXPECT_EQ(object.keys(), QStringList { "00100010" });
    EXPECT_EQ(object["00100010"].toObject()["Value"].toArray()[0].toObject()["Alphabetic"].toString(), "Doe^Jane");

    QByteArray array;
    // An empty list still has to be valid JSON.
    MetadataWriter::getMetadataInJSon({}, array);
    EXPECT_EQ(array, "[]");
    DcmDataset second;
    second.putAndInsertString(DCM_PatientID, "P2");
    // The array still holds "[]" from the call before, so the check on its start also shows that
    // the writer replaces the content and does not append.
    MetadataWriter::getMetadataInJSon({ &dataset, &second }, array);
    EXPECT_TRUE(array.startsWith("[{\n") && array.contains("\n},\n{\n") && array.endsWith("\n}]"));
    EXPECT_EQ(QJsonDocument::fromJson(array).array().size(), 2);
}

TEST(DicomWebWritersTest, XmlIsTheNativeModelWithBase64)
{
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_PatientName, "Doe^Jane");
    const Uint8 bytes[] = { 1, 2, 3, 4 };
    dataset.putAndInsertUint8Array(DCM_EncapsulatedDocument, bytes, 4);
    QByteArray xml;
    datasetToXml(dataset, xml);
    EXPECT_TRUE(xml.contains("<NativeDicomModel")) << xml.constData();
    // The bytes 1, 2, 3 encode as AQID and the lone 4 as BA==, padded to four characters.
    EXPECT_TRUE(xml.contains("<InlineBinary>AQIDBA==</InlineBinary>")) << xml.constData();
    // The result has to come without an XML declaration.
    EXPECT_FALSE(xml.contains("<?xml"));
}

TEST(DicomWebWritersTest, BinaryStreamReadsBack)
{
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_PatientID, "P1");
    QByteArray bytes;
    writeDatasetToBuffer(dataset, bytes);
    DcmInputBufferStream stream;
    stream.setBuffer(bytes.constData(), offile_off_t(bytes.size()));
    // Marks the buffer as complete; otherwise the parser would take its end for a pause and wait
    // for more data.
    stream.setEos();
    DcmDataset read;
    // DCMTK needs transferInit before a read from a stream and transferEnd after it, as both reset
    // the transfer state of the data set.
    read.transferInit();
    // The buffer holds the bare data set without a meta header, so the syntax has to be given
    // here.
    ASSERT_TRUE(read.read(stream, EXS_LittleEndianExplicit).good());
    read.transferEnd();
    OFString id;
    EXPECT_TRUE(read.findAndGetOFString(DCM_PatientID, id).good());
    EXPECT_EQ(id, "P1");
}

TEST(DicomWebWritersTest, QueryItemForTag)
{
    // 00100010 is the tag of PatientName. The numeric form wins over the keyword in either order,
    // the first of two equal keys counts, and a keyword in the wrong case is no match.
    const struct
    {
        QByteArray query;
        QString expected;
    } cases[] = { { "PatientName=A&00100010=B", "B" },
                  { "00100010=B&PatientName=A", "B" },
                  { "PatientName=A&PatientName=C", "A" },
                  { "patientname=A", "kept" } };
    for (const auto &c : cases) {
        // Set beforehand to show that a query without a match leaves the value alone.
        QString value = "kept";
        queryItemForTag(Http::queryItems(c.query), DCM_PatientName, value);
        EXPECT_EQ(value, c.expected) << c.query.constData();
    }
}

TEST(DicomWebWritersTest, BulkDataLinksForPixelDataAndDocumentsOnly)
{
    DcmDataset dataset;
    // The three UIDs must be in the data set, since the links expected below are made of them.
    dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2");
    dataset.putAndInsertString(DCM_SeriesInstanceUID, "1.2.3");
    dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
    const Uint8 bytes[] = { 1, 2, 3, 4 };
    dataset.putAndInsertUint8Array(DCM_EncapsulatedDocument, bytes, 4);
    dataset.putAndInsertUint8Array(DCM_PixelData, bytes, 4);
    // This element holds the same bytes as the other two but is neither pixel data nor a document,
    // so it must stay inline as base64.
    dataset.putAndInsertUint8Array(DcmTagKey(0x6000, 0x3000), bytes, 4);
    BulkDataJsonUri format(dataset, &link);
    std::ostringstream stream;
    ASSERT_TRUE(dataset.writeJsonExt(stream, format, OFTrue, OFFalse).good());
    // Prints the whole JSON with any failure below.
    SCOPED_TRACE(stream.str());
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(stream.str())).object();
    // The JSON key is the tag in upper case without punctuation, while the link carries the form
    // that the callback wrote.
    EXPECT_EQ(object["7FE00010"].toObject()["BulkDataURI"].toString(), "http://host/1.2/1.2.3/1.2.3.4/(7fe0,0010)");
    EXPECT_EQ(object["00420011"].toObject()["BulkDataURI"].toString(), "http://host/1.2/1.2.3/1.2.3.4/(0042,0011)");
    EXPECT_EQ(object["60003000"].toObject()["InlineBinary"].toString(), "AQIDBA==");
}

} // namespace
