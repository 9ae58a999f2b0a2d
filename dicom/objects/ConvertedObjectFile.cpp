#include "dicom/objects/ConvertedObjectFile.h"

#include "dicom/objects/ConvertObjectOperationHandler.h"
#include "dicom/objects/DcmQIODeviceOutputStream.h"
#include "dicom/objects/PipelineContexts.h"

#include <QBuffer>
#include <QSharedPointer>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcwcache.h>

namespace {

// The least the toolkit is given to write into at once: an element's head
// must fit.
constexpr qint64 kSmallestPiece = 64 * 1024;

// The bytes the file will have: the meta header (with preamble) and each
// top-level element in the syntax, summed in 64 bits (a file may pass 4 GiB).
qint64 encodedLength(DcmFileFormat &file, E_TransferSyntax syntax, E_EncodingType encoding)
{
    qint64 length = file.getMetaInfo()->calcElementLength(syntax, encoding);
    DcmDataset &dataset = *file.getDataset();
    for (unsigned long index = 0; index < dataset.card(); ++index)
        length += dataset.getElement(index)->calcElementLength(syntax, encoding);
    return length;
}

// A new meta header, as the toolkit's own file writers make: the file is
// this server's encoding of the object.
OFCondition writeFile(DcmFileFormat &file, DcmOutputStream &stream, E_TransferSyntax syntax, E_EncodingType encoding,
                      DcmWriteCache *cache)
{
    return file.write(stream, syntax, encoding, cache, EGL_recalcGL, EPD_noChange, 0, 0, 0, EWM_createNewMeta);
}

} // namespace

std::shared_ptr<DcmFileFormat> loadConvertedObject(const std::shared_ptr<DicomObject> &object, E_TransferSyntax target,
                                                   TransferSyntaxes::ValueCoding coding, bool *fileUnreadable)
{
    ConvertFileContextData data;
    data.object = object;
    data.transferSyntax = int(target);
    data.valueCoding = coding;
    QVariant context = QVariant::fromValue(data);
    ConvertObjectOperationHandler handler;
    const bool converted = handler.run(&context);
    // The loading command hands the parsed file on; without it the file was never read.
    std::shared_ptr<DcmFileFormat> file = context.value<ConvertFileContextData>().fileFormat;
    if (fileUnreadable)
        *fileUnreadable = !converted && !file;
    return converted ? file : nullptr;
}

ConvertedObjectFile::ConvertedObjectFile() = default;

ConvertedObjectFile::~ConvertedObjectFile() = default;

bool ConvertedObjectFile::open(const std::shared_ptr<DicomObject> &object, E_TransferSyntax target)
{
    // The whole object goes with its attributes: a Rescale may carry its values.
    file = loadConvertedObject(object, target, TransferSyntaxes::ValueCoding::MayRescale, &unreadable);
    if (!file)
        return fail(QStringLiteral("the object could not be loaded or converted"));
    DcmDataset &dataset = *file->getDataset();
    syntax = dataset.canWriteXfer(target) ? target : dataset.getCurrentXfer();
    // Uncompressed syntaxes with explicit lengths, as a stored file has them.
    encoding = int(syntax) <= int(EXS_BigEndianExplicit) ? EET_ExplicitLength : EET_UndefinedLength;
    file->validateMetaInfo(syntax, EWM_createNewMeta);
    if (DcmXfer(syntax).getStreamCompression() == ESC_none) {
        total = encodedLength(*file, syntax, encoding);
        cache = std::make_unique<DcmWriteCache>();
        return true;
    }
    QSharedPointer<QBuffer> buffer(new QBuffer(&whole));
    buffer->open(QIODevice::WriteOnly);
    OFCondition condition;
    {
        DcmQIODeviceOutputStream stream(buffer);
        file->transferInit();
        condition = writeFile(*file, stream, syntax, encoding, nullptr);
        file->transferEnd();
    }
    file.reset();
    total = whole.size();
    return condition.good() || fail(QString::fromLatin1(condition.text()));
}

bool ConvertedObjectFile::read(QByteArray &piece, qint64 count)
{
    if (!error.isEmpty())
        return false;
    if (atEnd())
        return true;
    if (!file) {
        const qint64 taken = qMin(count, total - made);
        piece += whole.mid(int(made), int(taken));
        made += taken;
        if (atEnd())
            whole.clear();
        return true;
    }
    if (!writing) {
        file->transferInit();
        writing = true;
    }
    const int start = piece.size();
    const qint64 room = qMax(kSmallestPiece, qMin(count, total - made));
    piece.resize(start + int(room));
    DcmOutputBufferStream stream(piece.data() + start, offile_off_t(room));
    const OFCondition condition = writeFile(*file, stream, syntax, encoding, cache.get());
    void *bytes = nullptr;
    offile_off_t length = 0;
    stream.flushBuffer(bytes, length);
    piece.resize(start + int(length));
    made += length;
    if (condition == EC_Normal) {
        finish();
        if (made != total)
            return fail(QStringLiteral("%1 bytes made instead of %2").arg(made).arg(total));
        return true;
    }
    if (condition != EC_StreamNotifyClient)
        return fail(QString::fromLatin1(condition.text()));
    if (made >= total)
        return fail(QStringLiteral("more than the %1 bytes announced").arg(total));
    return true;
}

void ConvertedObjectFile::finish()
{
    if (writing)
        file->transferEnd();
    writing = false;
    file.reset();
    cache.reset();
}

bool ConvertedObjectFile::fail(const QString &text)
{
    error = text;
    finish();
    made = total;
    return false;
}
