/*
 * Takes one compressed frame out of a data set, wraps it in a temporary data set of a single frame
 * and transcodes that. The frame's stream comes from the caller's FrameExtractor, and a second
 * extractor reads the result back out of the temporary object. The other attributes are cloned, so
 * the conversion changes the copy and not the source.
 */
#include "dicom/objects/FrameConversion.h"

#include "dicom/objects/FrameExtractor.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <memory>

namespace {

// The data set's attributes with the frame as its only pixels.
std::unique_ptr<DcmDataset> objectOfOneFrame(DcmDataset &dataset, E_TransferSyntax syntax, const QByteArray &stream)
{
    auto single = std::make_unique<DcmDataset>();
    for (unsigned long index = 0; index < dataset.card(); ++index) {
        DcmElement *element = dataset.getElement(index);
        // The extended offset tables describe positions in the original pixel sequence and would
        // not fit the new one.
        const DcmTagKey tag = element->getTag();
        if (tag == DCM_PixelData || tag == DCM_ExtendedOffsetTable || tag == DCM_ExtendedOffsetTableLengths)
            continue;
        single->insert(static_cast<DcmElement *>(element->clone()));
    }
    if (dataset.tagExists(DCM_NumberOfFrames))
        single->putAndInsertString(DCM_NumberOfFrames, "1");
    // The first item of a pixel sequence is reserved for the offset table, which may be empty, so
    // the frame has to be the second. Each object made here passes to the one it is put into, and
    // is not deleted separately.
    auto *sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
    sequence->insert(new DcmPixelItem(DCM_PixelItemTag)); // an empty offset table
    auto *item = new DcmPixelItem(DCM_PixelItemTag);
    item->putUint8Array(reinterpret_cast<const Uint8 *>(stream.constData()), Uint32(stream.size()));
    sequence->insert(item);
    auto *pixels = new DcmPixelData(DCM_PixelData);
    pixels->putOriginalRepresentation(syntax, nullptr, sequence);
    single->insert(pixels);
    return single;
}

} // namespace

bool convertFrameAlone(DcmDataset &dataset, FrameExtractor &frames, int number, E_TransferSyntax target,
                       TransferSyntaxes::ValueCoding coding, QByteArray &bytes, QString &error)
{
    bytes.clear();
    QByteArray stream;
    // The frame is read only when both syntaxes are encapsulated. If an earlier test fails, the
    // extractor may have no error text, hence the fallback message.
    if (!frames.isEncapsulated() || !DcmXfer(target).isEncapsulated() || !frames.storedFrame(number, stream)) {
        error = frames.errorText().isEmpty() ? QStringLiteral("no encapsulated frame %1").arg(number)
                                             : frames.errorText();
        return false;
    }
    const std::unique_ptr<DcmDataset> single = objectOfOneFrame(dataset, frames.transferSyntax(), stream);
    OFCondition result = single->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    if (result.good())
        result = TransferSyntaxes::changeRepresentationWithCondition(target, single.get(), coding);
    if (result.bad()) {
        error = QStringLiteral("frame %1 alone not converted: %2").arg(number).arg(QString::fromLatin1(result.text()));
        return false;
    }
    // The temporary object holds a single frame, so its number is 1 whatever `number` was.
    FrameExtractor converted(*single);
    if (!converted.storedFrame(1, bytes)) {
        error = converted.errorText();
        return false;
    }
    return true;
}
