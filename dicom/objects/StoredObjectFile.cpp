/*
 * Parses a DICOM file while leaving its large values on disk, and presents an encapsulated
 * document or video as one continuous run of bytes. A file is opened first and then loaded, since
 * loading reads from the device that opening sets. A payload is then built from the parsed tree:
 * it keeps pointers to the elements holding the bytes and shares ownership of the tree, so it can
 * outlive the file object. Reads map an offset in the joined stream onto those elements and fetch
 * just the requested window.
 */
#include "dicom/objects/StoredObjectFile.h"

#include "dicom/objects/DicomDeviceIO.h"

#include <QFile>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <sstream>

StoredObjectFile::StoredObjectFile() : format(std::make_shared<DcmFileFormat>()) {}

StoredObjectFile::~StoredObjectFile() = default;

bool StoredObjectFile::open(const QString &path, QString *errorText)
{
    // The device is stored only after it opens, so a failed call leaves the previous one in place.
    auto file = QSharedPointer<QFile>::create(path);
    if (!file->open(QIODevice::ReadOnly)) {
        *errorText = file->errorString();
        return false;
    }
    device = file;
    return true;
}

bool StoredObjectFile::load(QString *conditionText)
{
    // Values above the length limit are not read here; the elements fetch them from the device
    // later, which is why it must stay open after parsing.
    const OFCondition result
        = DicomDeviceIO::readFileFormat(device, *format, DicomDeviceIO::DelayedLoadingLength);
    if (result.good())
        return true;
    *conditionText = QString::fromLatin1(result.text());
    return false;
}

bool StoredObjectFile::writeXml(QByteArray *xml, QString *conditionText) const
{
    std::ostringstream out;
    const OFCondition result = format->writeXML(out, 0);
    // Both results count: the toolkit's condition reports a failed conversion, the stream state a
    // failed write into the buffer. The output array is untouched on either.
    if (result.bad() || !out) {
        *conditionText = result.bad() ? QString::fromLatin1(result.text()) : QStringLiteral("stream failure");
        return false;
    }
    const std::string text = out.str();
    *xml = QByteArray(text.data(), int(text.size()));
    return true;
}

QString StoredObjectFile::specificCharacterSet() const
{
    // The array form returns all values joined by backslashes, not just the first. A value such as
    // "\ISO 2022 IR 87" therefore keeps its empty first component, which stands for the default
    // character set.
    OFString value;
    if (format->getDataset()->findAndGetOFStringArray(DCM_SpecificCharacterSet, value).bad())
        return {};
    return QString::fromLatin1(value.c_str());
}

// Defined here, where the cache type is complete: the header only declares it, and the unique
// pointer to it needs the full type to be destroyed.
EncapsulatedPayload::EncapsulatedPayload() = default;
EncapsulatedPayload::~EncapsulatedPayload() = default;
EncapsulatedPayload::EncapsulatedPayload(EncapsulatedPayload &&) noexcept = default;
EncapsulatedPayload &EncapsulatedPayload::operator=(EncapsulatedPayload &&) noexcept = default;

EncapsulatedPayload EncapsulatedPayload::document(const StoredObjectFile &file, Failure *failure, QString *conditionText)
{
    EncapsulatedPayload payload;
    DcmElement *element = nullptr;
    // OFFalse keeps the search at the top level, so a document nested inside a sequence item is
    // not taken for the object's own.
    const OFCondition found = file.fileFormat()->getDataset()->findAndGetElement(DCM_EncapsulatedDocument, element, OFFalse);
    if (found.bad() || !element) {
        *failure = Failure::MissingElement;
        *conditionText = QString::fromLatin1(found.text());
        return payload;
    }
    // The part holds a raw pointer into the tree, so sharing the tree's ownership is what keeps
    // that pointer valid.
    payload.format = file.fileFormat();
    payload.parts.push_back({ element, qint64(element->getLength()) });
    payload.total = element->getLength();
    *failure = Failure::None;
    return payload;
}

EncapsulatedPayload EncapsulatedPayload::videoFragments(const StoredObjectFile &file, Failure *failure,
                                                        QString *conditionText)
{
    EncapsulatedPayload payload;
    DcmElement *element = nullptr;
    const OFCondition found = file.fileFormat()->getDataset()->findAndGetElement(DCM_PixelData, element, OFFalse);
    // A null element gives a null cast, so one test covers both a missing element and one of
    // another class.
    auto *pixelData = dynamic_cast<DcmPixelData *>(element);
    if (found.bad() || !pixelData) {
        *failure = Failure::MissingElement;
        *conditionText = found.bad() ? QString::fromLatin1(found.text()) : QStringLiteral("not pixel data");
        return payload;
    }
    // Pixel data can hold several representations; the current key selects the one in use. Native
    // pixels have no fragment sequence and end as NoPixelSequence.
    E_TransferSyntax representation = EXS_Unknown;
    const DcmRepresentationParameter *parameter = nullptr;
    pixelData->getCurrentRepresentationKey(representation, parameter);
    DcmPixelSequence *sequence = nullptr;
    const OFCondition encapsulated = pixelData->getEncapsulatedRepresentation(representation, parameter, sequence);
    if (encapsulated.bad() || !sequence) {
        *failure = Failure::NoPixelSequence;
        *conditionText = encapsulated.bad() ? QString::fromLatin1(encapsulated.text())
                                            : QStringLiteral("no pixel sequence");
        return payload;
    }
    // Item 0 is the offset table; the stream is every fragment after it.
    for (unsigned long index = 1; index < sequence->card(); ++index) {
        DcmPixelItem *item = nullptr;
        if (sequence->getItem(item, index).bad() || !item)
            break;
        // Lengths are recorded per fragment because reads need the boundaries: fragments of 100
        // and 50 bytes give a total of 150, with the second starting at offset 100.
        payload.parts.push_back({ item, qint64(item->getLength()) });
        payload.total += item->getLength();
    }
    if (payload.parts.empty()) {
        *failure = Failure::NoFragment;
        return payload;
    }
    // Fragments that are all of zero length still give a payload with parts, but of size 0, and
    // this is reported as Empty rather than NoFragment.
    payload.format = file.fileFormat();
    *failure = payload.total == 0 ? Failure::Empty : Failure::None;
    return payload;
}

bool EncapsulatedPayload::read(qint64 offset, qint64 count, char *target, QString *conditionText)
{
    if (!cache)
        cache = std::make_unique<DcmFileCache>();
    qint64 partStart = 0;
    for (const Part &part : parts) {
        const qint64 partEnd = partStart + part.length;
        // Parts lying wholly before the offset are skipped. With parts of 10 and 6 bytes, reading
        // 4 bytes at offset 8 takes 2 from the first part; offset becomes 10 and count 2, so the
        // second part supplies the rest from its start.
        if (count > 0 && offset < partEnd) {
            const qint64 within = offset - partStart;
            const qint64 take = qMin(count, part.length - within);
            const OFCondition result
                = part.element->getPartialValue(target, Uint32(within), Uint32(take), cache.get(), EBO_LittleEndian);
            if (result.bad()) {
                *conditionText = QString::fromLatin1(result.text());
                return false;
            }
            target += take;
            offset += take;
            count -= take;
        }
        partStart = partEnd;
    }
    // Bytes still wanted after the last part mean the window passed the end. The target may
    // already hold the part that existed, so its content counts only on true. A count of zero
    // succeeds without reading.
    if (count > 0) {
        *conditionText = QStringLiteral("read beyond the payload");
        return false;
    }
    return true;
}
