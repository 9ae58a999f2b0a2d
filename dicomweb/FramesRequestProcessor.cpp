#include "dicomweb/FramesRequestProcessor.h"

#include "core/Logger.h"
#include "dicom/objects/ConvertedObjectFile.h"
#include "dicom/objects/FrameConversion.h"
#include "dicom/objects/FrameExtractor.h"
#include "dicom/objects/StoredObjectFile.h"
#include "dicom/objects/TransferSyntaxes.h"
#include "dicomweb/PixelDataParts.h"
#include "dicomweb/RenderedParameters.h"
#include "dicomweb/RetrieveSteps.h"
#include "http/BodyWriter.h"
#include "http/Response.h"

#include <dcmtk/dcmdata/dcfilefo.h>

#include <algorithm>
#include <deque>
#include <utility>

namespace {

const char *const kLogPrefix = " FramesRequestProcessor::getFramePixeldata: ";
const QString kOctetStream = QStringLiteral("application/octet-stream");
const QString kExplicitLittleEndian = QStringLiteral("1.2.840.10008.1.2.1");

// The offered types and the syntax each stands for without a transfer-syntax parameter.
const QList<QPair<QString, QString>> &typeDefaults()
{
    static const QList<QPair<QString, QString>> defaults {
        { QStringLiteral("image/jpeg"), QStringLiteral("1.2.840.10008.1.2.4.70") },
        { QStringLiteral("image/jls"), QStringLiteral("1.2.840.10008.1.2.4.80") },
        { QStringLiteral("image/jp2"), QStringLiteral("1.2.840.10008.1.2.4.90") },
        { QStringLiteral("image/dicom-rle"), QStringLiteral("1.2.840.10008.1.2.5") },
        { kOctetStream, kExplicitLittleEndian },
    };
    return defaults;
}

const QStringList &offeredTypes()
{
    static const QStringList types = [] {
        QStringList list;
        for (const auto &row : typeDefaults())
            list.append(row.first);
        return list;
    }();
    return types;
}

// The uncompressed syntaxes, big endian and deflated included: their frames
// are the same little-endian bytes.
bool isNative(const QString &uid)
{
    return uid == QLatin1String("1.2.840.10008.1.2") || uid == kExplicitLittleEndian
        || uid == QLatin1String("1.2.840.10008.1.2.2") || uid == QLatin1String("1.2.840.10008.1.2.1.99");
}

// What the frames go out in: empty for "as stored", else a transfer syntax UID.
QString targetSyntax(const MediaType &type, const QString &storedSyntax)
{
    const QString asked = type.parameters.value(QStringLiteral("transfer-syntax"));
    if (asked == QLatin1String("*"))
        return QString();
    if (!asked.isEmpty()) {
        if (asked == storedSyntax)
            return QString();
        return TransferSyntaxes::supportedTransferSyntaxes().contains(asked) ? asked : kExplicitLittleEndian;
    }
    const QString text = type.text();
    if (text != kOctetStream && compressedFrameMediaType(storedSyntax) == text)
        return QString();
    for (const auto &row : typeDefaults()) {
        if (row.first == text)
            return row.second;
    }
    return kExplicitLittleEndian;
}

QString partType(const QString &syntax)
{
    return withTransferSyntax(isNative(syntax) ? kOctetStream : compressedFrameMediaType(syntax), syntax);
}

// The frames of one instance in the target syntax, one part each.
class InstanceFrames
{
public:
    InstanceFrames(const std::shared_ptr<DicomObject> &object, const MediaType &type) : object(object), type(type) {}

    // False when the stored file or its conversion could not be had.
    bool prepare()
    {
        QString error;
        if (!readStoredObject(*object, stored, &error)) {
            LogRecord(LogLevel::Warn, LogCategory::Wado) << kLogPrefix << "can't read file. Error: " << error;
            return false;
        }
        extractor = std::make_unique<FrameExtractor>(*stored.fileFormat()->getDataset());
        if (!extractor->isValid()) {
            LogRecord(LogLevel::Warn, LogCategory::Wado)
                << kLogPrefix << "can't find element in dataset. Error: " << extractor->errorText();
            return false;
        }
        const QString storedSyntax = extractor->transferSyntaxUid();
        const QString target = targetSyntax(type, storedSyntax);
        // Native output needs no conversion: compressed frames are decoded one by one.
        decode = !target.isEmpty() && isNative(target);
        // Native frame bytes are the same little-endian bytes in every native
        // syntax; they are labelled Explicit VR Little Endian, the one the web
        // uses (never implicit, big endian nor deflated).
        const QString output = target.isEmpty() ? storedSyntax : target;
        outputSyntax = isNative(output) ? kExplicitLittleEndian : output;
        if (target.isEmpty() || decode)
            return true;
        // An object missing frames is never converted whole: the frames it
        // holds are converted one by one, each as an object of its own.
        if (!extractor->holdsEveryFrame()) {
            convertAlone = DcmXfer(target.toLatin1().constData()).getXfer();
            return true;
        }
        // The frames go without their data set: a reader takes them through
        // the stored attributes (/metadata), so a lossy syntax codes the
        // stored values as they are or is not made (the reason logged).
        converted = loadConvertedObject(object, DcmXfer(target.toLatin1().constData()).getXfer(),
                                        TransferSyntaxes::ValueCoding::StoredValuesOnly);
        if (!converted) {
            LogRecord(LogLevel::Warn, LogCategory::Wado) << kLogPrefix << "change data representation is failed";
            return false;
        }
        extractor = std::make_unique<FrameExtractor>(*converted->getDataset());
        return extractor->isValid();
    }

    int frameCount() const { return extractor->frameCount(); }

    bool frame(int number, QByteArray &bytes)
    {
        QString error;
        bool read = false;
        if (convertAlone != EXS_Unknown) {
            read = convertFrameAlone(*stored.fileFormat()->getDataset(), *extractor, number, convertAlone,
                                     TransferSyntaxes::ValueCoding::StoredValuesOnly, bytes, error);
        } else {
            read = decode ? extractor->decodedFrame(number, bytes) : extractor->storedFrame(number, bytes);
            error = extractor->errorText();
        }
        if (!read)
            LogRecord(LogLevel::Warn, LogCategory::Wado)
                << kLogPrefix << "can't find selected frame in dataset. Error: " << error;
        return read;
    }

    QString contentType() const { return partType(outputSyntax); }
    const DicomObject &dicomObject() const { return *object; }

private:
    std::shared_ptr<DicomObject> object;
    MediaType type;
    StoredObjectFile stored;
    std::shared_ptr<DcmFileFormat> converted;
    std::unique_ptr<FrameExtractor> extractor;
    QString outputSyntax;
    bool decode = false;
    E_TransferSyntax convertAlone = EXS_Unknown; // the target, when frames are converted one by one
};

// Frames read ahead by the handler while they stay within this; the rest
// are read while the answer goes out.
constexpr qint64 kFramesHeldAtOnce = Http::SendWindow;

// The frames an answer names, in order, read one after the other.
class FrameParts
{
public:
    explicit FrameParts(const QString &boundary) : boundary(boundary) {}

    void add(const std::shared_ptr<InstanceFrames> &instance, const QList<qint32> &numbers)
    {
        for (const qint32 number : numbers)
            left.push_back({ instance, number });
    }

    // Reads frames ahead while they stay within the bytes; true when every
    // frame was read. A frame that cannot be read makes the answer partial.
    bool readAhead(qint64 bytes, int &status)
    {
        qint64 held = 0;
        while (held <= bytes && !left.empty()) {
            Http::MultipartPart part;
            if (!readNext(part)) {
                status = 206;
                continue;
            }
            held += part.data.size();
            ready.append(std::move(part));
        }
        return left.empty();
    }

    QList<Http::MultipartPart> takeReady() { return std::exchange(ready, {}); }

    // The next part while the answer goes out. A frame that cannot be read
    // then (its file cut short since, say) breaks the answer off: frames are
    // told apart by their order alone, so one left out would pass the next
    // for it.
    Http::NextPartResult next(Http::MultipartPart &part, std::unique_ptr<Http::PartBody> &)
    {
        if (!ready.isEmpty()) {
            part = ready.takeFirst();
            return Http::NextPartResult::Made;
        }
        if (left.empty())
            return Http::NextPartResult::Finished;
        const Frame frame = left.front();
        if (readNext(part))
            return Http::NextPartResult::Made;
        LogRecord(LogLevel::Error, LogCategory::Wado)
            << kLogPrefix << "frame " << QString::number(frame.number) << " of "
            << frame.instance->dicomObject().filePath() << " cannot be read: the answer under way breaks off";
        return Http::NextPartResult::Failed;
    }

private:
    struct Frame
    {
        std::shared_ptr<InstanceFrames> instance;
        qint32 number;
    };

    bool readNext(Http::MultipartPart &part)
    {
        const Frame frame = left.front();
        left.pop_front();
        part.boundary = boundary;
        if (!frame.instance->frame(frame.number, part.data))
            return false;
        Http::addHeader(part.headers, QStringLiteral("content-type"), frame.instance->contentType());
        return true;
    }

    QString boundary;
    std::deque<Frame> left;
    QList<Http::MultipartPart> ready;
};

} // namespace

namespace FramesRequestProcessor {

Http::ResponseData getFramePixeldata(const Http::Request &request, const Http::PathParameters &parameters)
{
    QList<qint32> numbers;
    if (!readFrameList(parameters.value(QStringLiteral("frames")), numbers))
        return emptyAnswer(400);
    const RetrieveSteps steps(request, parameters, offeredTypes(), kOctetStream);
    if (steps.status() != 200)
        return emptyAnswer(steps.status());

    const QString boundary = makeMultipartBoundary();
    auto parts = std::make_shared<FrameParts>(boundary);
    int status = 200;
    for (const std::shared_ptr<DicomObject> &object : steps.objects()) {
        auto frames = std::make_shared<InstanceFrames>(object, steps.mediaType());
        if (!frames->prepare()) {
            status = 206;
            continue;
        }
        // A frame the instance does not have: nothing is read (a list longer
        // than the instance's frames always names one).
        const qint32 highest = *std::max_element(numbers.cbegin(), numbers.cend());
        if (highest > frames->frameCount()) {
            LogRecord(LogLevel::Warn, LogCategory::Wado)
                << kLogPrefix << "selected frame is more than number of available frames: " << QString::number(highest)
                << "/" << QString::number(frames->frameCount());
            return emptyAnswer(404);
        }
        parts->add(frames, numbers);
    }
    // Many large frames leave while they are read: memory holds a few of them.
    const bool allRead = parts->readAhead(kFramesHeldAtOnce, status);
    if (allRead) {
        const QList<Http::MultipartPart> read = parts->takeReady();
        if (read.isEmpty())
            return emptyAnswer(404);
        return multipartAnswer(status, steps.mediaType().text(), boundary, read);
    }
    return streamedMultipartAnswer(status, steps.mediaType().text(), boundary,
                                   [parts](Http::MultipartPart &part, std::unique_ptr<Http::PartBody> &body) {
                                       return parts->next(part, body);
                                   });
}

} // namespace FramesRequestProcessor
