/*
 * Turns data sets into the bodies of DICOMweb answers: native XML, DICOM JSON, or the encoded data
 * set itself. The text forms are written to a string stream first and then copied into the
 * caller's byte array. Both JSON writers go through jsonMembers(), which yields an object's
 * members without braces, so that each caller can frame them as it needs. BulkDataJsonUri is a
 * format that plugs into DCMTK's JSON writing and decides, element by element, between a link and
 * inline data. queryItemForTag() works the other way, looking up a request's value for a tag.
 */
#include "dicomweb/DicomWebWriters.h"

#include "core/Logger.h"
#include "dicom/objects/DcmQIODeviceOutputStream.h"

#include <QBuffer>
#include <QSharedPointer>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <sstream>

namespace {

QByteArray streamBytes(const std::ostringstream &stream)
{
    const std::string text = stream.str();
    return QByteArray(text.data(), int(text.size()));
}

// The members of the data set in the pretty JSON format; the toolkit's condition.
OFCondition jsonMembers(DcmDataset &dataset, DcmJsonFormat &format, QByteArray &members)
{
    std::ostringstream stream;
    const OFCondition condition = dataset.writeJsonExt(stream, format, OFFalse, OFFalse);
    // members is filled whatever the condition says, so a caller that must not pass on partial
    // output has to check the condition.
    members = streamBytes(stream);
    return condition;
}

QString topLevelText(DcmDataset &dataset, const DcmTagKey &tag)
{
    OFString value;
    // OFFalse keeps the search out of sequences, so a UID in a referenced item is not mistaken for
    // the data set's own. A missing element gives a null string.
    if (dataset.findAndGetOFString(tag, value, 0, OFFalse).bad())
        return QString();
    return QString::fromUtf8(value.c_str());
}

QString tagKeyword(const DcmTagKey &tag)
{
    const DcmDataDictionary &dictionary = dcmDataDict.rdlock();
    const DcmDictEntry *entry = dictionary.findEntry(tag, nullptr);
    // The entry belongs to the dictionary, so its name is copied before the read lock is released.
    const QString keyword = entry ? QString::fromLatin1(entry->getTagName()) : QString();
    dcmDataDict.rdunlock();
    return keyword;
}

// Takes the first of several items with the same name; the comparison is case-sensitive, and value
// is left alone when none matches.
bool firstItemValue(const Http::QueryItems &query, const QString &name, QString &value)
{
    for (const auto &item : query) {
        if (item.first == name) {
            value = item.second;
            return true;
        }
    }
    return false;
}

// Pixel Data elements inside sequence items of the data set.
int nestedPixelDataCount(DcmDataset &dataset)
{
    int count = 0;
    DcmStack stack;
    // The stack holds the place of the last hit and the search resumes from there, so it must not
    // be cleared between rounds.
    while (dataset.search(DCM_PixelData, stack, ESM_afterStackTop, OFTrue).good()) {
        // Below the element: the item that holds it, the data set itself at the top level.
        if (stack.card() > 1 && stack.elem(1) != &dataset)
            ++count;
    }
    return count;
}

} // namespace

void datasetToXml(DcmDataset &dataset, QByteArray &bytes)
{
    std::ostringstream stream;
    dataset.writeXML(stream, DCMTypes::XF_useNativeModel | DCMTypes::XF_encodeBase64);
    bytes = streamBytes(stream);
}

void datasetToJson(DcmDataset &dataset, QByteArray &bytes)
{
    DcmJsonFormatPretty format(OFTrue);
    QByteArray members;
    jsonMembers(dataset, format, members);
    bytes = QByteArrayLiteral("{\n") + members + QByteArrayLiteral("\n}");
}

void writeDatasetToBuffer(DcmDataset &dataset, QByteArray &bytes)
{
    QSharedPointer<QBuffer> buffer(new QBuffer(&bytes));
    if (!buffer->open(QIODevice::WriteOnly)) {
        LogRecord(LogLevel::Error, LogCategory::Wado)
            << " StudiesRequestProcessor::insertStudy: can't open buffer. Error: " << buffer->errorString();
        return;
    }
    DcmQIODeviceOutputStream stream(buffer);
    // A data set that was not read from a file or stream may have no original syntax; Explicit VR
    // Little Endian is used then.
    const E_TransferSyntax transferSyntax = dataset.getOriginalXfer() == EXS_Unknown
        ? EXS_LittleEndianExplicit
        : dataset.getOriginalXfer();
    // DCMTK's write() needs the transfer state set up by transferInit(), and transferEnd() closes
    // it.
    dataset.transferInit();
    dataset.write(stream, transferSyntax, EET_ExplicitLength, nullptr);
    dataset.transferEnd();
}

void queryItemForTag(const Http::QueryItems &query, const DcmTagKey &tag, QString &value)
{
    const QString keyword = tagKeyword(tag);
    if (!keyword.isEmpty())
        firstItemValue(query, keyword, value);
    // Each half is padded to four digits: (0008,103E) becomes "0008103E".
    const QString number = QStringLiteral("%1%2")
                               .arg(tag.getGroup(), 4, 16, QLatin1Char('0'))
                               .arg(tag.getElement(), 4, 16, QLatin1Char('0'))
                               .toUpper();
    // Looked up second so that it overwrites the keyword's value: "PatientID=A&00100020=B" gives
    // B.
    firstItemValue(query, number, value);
}

// The UIDs and the count of nested Pixel Data are taken once, here, so the data set must not
// change before it is written. Use one object for one writing, since pixelDataSeen is never reset.
BulkDataJsonUri::BulkDataJsonUri(DcmDataset &dataset, LinkBuilder linkBuilder)
    : DcmJsonFormatPretty(OFTrue),
      studyInstanceUid(topLevelText(dataset, DCM_StudyInstanceUID)),
      seriesInstanceUid(topLevelText(dataset, DCM_SeriesInstanceUID)),
      sopInstanceUid(topLevelText(dataset, DCM_SOPInstanceUID)),
      linkBuilder(std::move(linkBuilder)),
      nestedPixelData(nestedPixelDataCount(dataset))
{
}

BulkDataJsonUri::~BulkDataJsonUri() = default;

OFBool BulkDataJsonUri::asBulkDataURI(const DcmTagKey &tag, OFString &uri)
{
    if (tag != DCM_PixelData && tag != DCM_EncapsulatedDocument)
        return OFFalse;
    // Nested pixel data (an icon) comes before the top-level value, which
    // ends the data set: it is written inline, never linked to the top-level value.
    if (tag == DCM_PixelData && pixelDataSeen++ < nestedPixelData)
        return OFFalse;
    // With one icon, nestedPixelData is 1: the first Pixel Data call compares 0 < 1 and stays
    // inline, the second compares 1 < 1 and gets here. Encapsulated Document does not move the
    // counter.
    uri = OFString(linkBuilder(studyInstanceUid, seriesInstanceUid, sopInstanceUid, tag).toLocal8Bit().constData());
    return OFTrue;
}

namespace MetadataWriter {

void getMetadataInJSon(const QList<DcmDataset *> &datasets, QByteArray &bytes)
{
    QByteArray text;
    bool first = true;
    for (DcmDataset *dataset : datasets) {
        DcmJsonFormatPretty format(OFTrue);
        QByteArray members;
        const OFCondition condition = jsonMembers(*dataset, format, members);
        if (condition.bad()) {
            LogRecord(LogLevel::Error, LogCategory::Main)
                << "void MetadataWriter::getMetadataInJSon(const QList<DcmDataset *> &, QByteArray &)"
                << " DataSet converting error: " << condition.text();
            continue;
        }
        // first turns false only once an object has been written, so a failed data set leaves no
        // stray comma: if the first of three fails, the array holds two objects with one
        // separator. An empty list gives "[]".
        if (!first)
            text += ",\n";
        first = false;
        text += QByteArrayLiteral("{\n") + members + QByteArrayLiteral("\n}");
    }
    bytes = '[' + text + ']';
}

} // namespace MetadataWriter
