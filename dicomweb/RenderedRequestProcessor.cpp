#include "dicomweb/RenderedRequestProcessor.h"

#include "dicom/objects/ImageRendering.h"
#include "dicom/objects/Palette.h"
#include "dicomweb/RetrieveSteps.h"
#include "http/BodyWriter.h"
#include "http/Builders.h"

#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace {

const QString &framesParameter()
{
    static const QString name = QStringLiteral("frames");
    return name;
}

// What a thumbnail is drawn as; JPEG without an Accept header.
const QStringList &thumbnailTypes()
{
    static const QStringList types { QStringLiteral("image/jpeg"), QStringLiteral("image/png"),
                                     QStringLiteral("image/gif") };
    return types;
}

// Side of a thumbnail or rendered picture when the request names no viewport.
constexpr int kDefaultSide = 150;

// How every picture of one request is drawn.
struct PictureSettings
{
    int width = kDefaultSide;
    int height = kDefaultSide;
    int annotation = 0;
    int quality = 100;
    WindowLevel window;
    Palette palette;
    QString format = QStringLiteral("jpeg");
};

PictureSettings settingsOf(const RenderedParameters &parameters, const MediaType &chosen)
{
    PictureSettings settings;
    if (!isViewportEmpty(parameters)) {
        settings.width = parameters.columns;
        settings.height = parameters.rows;
    }
    settings.annotation = parameters.annotation;
    // The encoders know no quality above 100.
    settings.quality = int(std::min<quint32>(parameters.quality, 100));
    settings.window = WindowLevel(parameters.windowCenter, parameters.windowWidth);
    settings.palette = parameters.windowFunction == RenderedParameters::Sigmoid ? Palette::makeGreySigmoid()
                                                                                 : Palette::makeGreyLevel();
    settings.format = chosen.subtype;
    return settings;
}

int renderFrame(DicomObject &object, int frameIndex, const PictureSettings &settings, QByteArray &picture)
{
    return makeRenderedImage(&object, frameIndex, picture, settings.height, settings.width, settings.annotation,
                             settings.window, settings.palette, settings.format, settings.quality, std::nullopt);
}

// Decoded frames go as soon as their pictures are made: a study's objects
// wait in memory for their turn.
void dropFrames(DicomObject &object)
{
    object.frames.clear();
    object.pixelData.clear();
}

// Pixels that cannot be drawn: 406 with a text saying so.
Http::ResponseData notDrawableAnswer()
{
    return Http::notAcceptable(notDrawableText());
}

// 200 with the picture, or the renderer's status with an empty body (406
// with a text when the pixels cannot be drawn).
Http::ResponseData pictureAnswer(int status, const QByteArray &picture, const MediaType &chosen)
{
    if (status == RenderStatus::NotDrawable)
        return notDrawableAnswer();
    if (status != RenderStatus::Ok)
        return emptyAnswer(status);
    Http::ResponseData response(200);
    Http::addHeader(response.headers, QStringLiteral("content-type"), chosen.text());
    Http::ByteArrayBodyWriter::create(response, picture);
    return response;
}

// The pictures of one answer, in order, and whether any was left out.
class RenderedParts
{
public:
    explicit RenderedParts(const MediaType &chosen) : chosen(chosen), boundary(makeMultipartBoundary()) { }

    void add(const QByteArray &picture)
    {
        Http::MultipartPart part;
        part.boundary = boundary;
        Http::addHeader(part.headers, QStringLiteral("content-type"), chosen.text());
        part.data = picture;
        parts.append(std::move(part));
    }
    void leaveOut() { status = 206; }
    // Renders one frame into a part, or counts it as left out.
    void render(DicomObject &object, int frameIndex, const PictureSettings &settings)
    {
        QByteArray picture;
        const int rendered = renderFrame(object, frameIndex, settings, picture);
        if (rendered == RenderStatus::Ok) {
            add(picture);
            return;
        }
        notDrawable = notDrawable || rendered == RenderStatus::NotDrawable;
        leaveOut();
    }

    // 404 when no picture was made; 406 with a text when pixels that were
    // there could not be drawn.
    Http::ResponseData answer() const
    {
        if (parts.isEmpty())
            return notDrawable ? notDrawableAnswer() : emptyAnswer(404);
        Http::ResponseData response(status);
        Http::addHeader(response.headers, QStringLiteral("content-type"),
                        multipartRelatedContentType(chosen.text(), boundary));
        Http::MultipartBodyWriter::create(response, parts);
        return response;
    }

private:
    MediaType chosen;
    QString boundary;
    QList<Http::MultipartPart> parts;
    int status = 200;
    bool notDrawable = false;
};

// A single picture, as an Accept of one image type (or none) asks: the
// first frame of the first object that has one to show.
Http::ResponseData firstPicture(const std::vector<std::shared_ptr<DicomObject>> &objects,
                                const PictureSettings &settings, const MediaType &chosen)
{
    for (const std::shared_ptr<DicomObject> &object : objects) {
        if (renderableFrameCount(*object) < 1)
            continue;
        QByteArray picture;
        const int status = renderFrame(*object, 0, settings, picture);
        dropFrames(*object);
        return pictureAnswer(status, picture, chosen);
    }
    return emptyAnswer(404);
}

Http::ResponseData thumbnail(const Http::Request &request, const Http::PathParameters &pathParameters)
{
    const RetrieveSteps steps(request, pathParameters, thumbnailTypes(), QString(), 1);
    if (steps.status() != 200)
        return emptyAnswer(steps.status());
    const PictureSettings settings = settingsOf(steps.parameters(), steps.mediaType());
    QByteArray picture;
    const int status = makeThumbnailImage(steps.objects().front().get(), picture, settings.height, settings.width,
                                          settings.annotation, settings.window, settings.palette, settings.format,
                                          settings.quality, std::nullopt);
    return pictureAnswer(status, picture, steps.mediaType());
}

// Every frame of every object of the lookup.
Http::ResponseData rendered(const Http::Request &request, const Http::PathParameters &pathParameters)
{
    static const QStringList offered { QStringLiteral("image/jpeg"), QStringLiteral("image/gif"),
                                       QStringLiteral("image/png") };
    const RetrieveSteps steps(request, pathParameters, offered);
    if (steps.status() != 200)
        return emptyAnswer(steps.status());
    const PictureSettings settings = settingsOf(steps.parameters(), steps.mediaType());
    if (!steps.mediaType().multipart)
        return firstPicture(steps.objects(), settings, steps.mediaType());
    RenderedParts parts(steps.mediaType());
    for (const std::shared_ptr<DicomObject> &object : steps.objects()) {
        // Objects without pixel data (reports, documents) have no frame to show.
        const int frames = renderableFrameCount(*object);
        if (frames < 0)
            parts.leaveOut();
        for (int index = 0; index < frames; ++index)
            parts.render(*object, index, settings);
        dropFrames(*object);
    }
    return parts.answer();
}

} // namespace

namespace StudiesRequestProcessor {

Http::ResponseData getStudyThumbnail(const Http::Request &request, const Http::PathParameters &parameters)
{
    return thumbnail(request, parameters);
}

Http::ResponseData getSeriesThumbnail(const Http::Request &request, const Http::PathParameters &parameters)
{
    return thumbnail(request, parameters);
}

Http::ResponseData getInstanceThumbnail(const Http::Request &request, const Http::PathParameters &parameters)
{
    return thumbnail(request, parameters);
}

Http::ResponseData getStudyRendered(const Http::Request &request, const Http::PathParameters &parameters)
{
    return rendered(request, parameters);
}

Http::ResponseData getSeriesRendered(const Http::Request &request, const Http::PathParameters &parameters)
{
    return rendered(request, parameters);
}

Http::ResponseData getInstanceRendered(const Http::Request &request, const Http::PathParameters &parameters)
{
    return rendered(request, parameters);
}

} // namespace StudiesRequestProcessor

namespace FramesRequestProcessor {

// The Accept header and the frame list are checked before the lookup: a bad
// list is 400 whether or not the instance exists.
Http::ResponseData getFrameRendered(const Http::Request &request, const Http::PathParameters &parameters)
{
    static const QStringList offered { QStringLiteral("image/jpeg"), QStringLiteral("image/png") };
    QList<qint32> frames;
    if (!readFrameList(parameters.value(framesParameter()), frames))
        return emptyAnswer(400);
    const qint32 highest = *std::max_element(frames.cbegin(), frames.cend());
    const RetrieveSteps steps(request, parameters, offered);
    if (steps.status() != 200)
        return emptyAnswer(steps.status());
    const PictureSettings settings = settingsOf(steps.parameters(), steps.mediaType());
    if (!steps.mediaType().multipart && frames.size() == 1) {
        // One frame, one image type accepted: the single picture.
        DicomObject &object = *steps.objects().front();
        if (highest > renderableFrameCount(object))
            return emptyAnswer(404);
        QByteArray picture;
        return pictureAnswer(renderFrame(object, frames.first() - 1, settings, picture), picture, steps.mediaType());
    }
    RenderedParts parts(steps.mediaType());
    for (const std::shared_ptr<DicomObject> &object : steps.objects()) {
        if (highest > renderableFrameCount(*object)) {
            parts.leaveOut();
            continue;
        }
        for (const qint32 number : frames)
            parts.render(*object, number - 1, settings);
        dropFrames(*object);
    }
    return parts.answer();
}

Http::ResponseData getFrameThumbnail(const Http::Request &request, const Http::PathParameters &parameters)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QString text = parameters.value(framesParameter());
    bool isNumber = false;
    const int number = text.toInt(&isNumber);
    if (!digits.match(text).hasMatch() || !isNumber || number < 1)
        return emptyAnswer(400);
    const RetrieveSteps steps(request, parameters, thumbnailTypes(), QString(), 1);
    if (steps.status() != 200)
        return emptyAnswer(steps.status());
    DicomObject &object = *steps.objects().front();
    const int frames = renderableFrameCount(object);
    if (frames < 0)
        return emptyAnswer(500);
    if (frames < number)
        return emptyAnswer(400);
    const PictureSettings settings = settingsOf(steps.parameters(), steps.mediaType());
    QByteArray picture;
    return pictureAnswer(renderFrame(object, number - 1, settings, picture), picture, steps.mediaType());
}

} // namespace FramesRequestProcessor
