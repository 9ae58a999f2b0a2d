// One thread of the server's rendering beside DCMTK's command-line renderers
// in the same run, on a real 512 x 512 CT (pydicom's 693_J2KI decoded by
// GDCM): one 50-frame object rendered frame by frame as full-size PNG, and
// 50 files in explicit little endian, RLE, JPEG lossless and JPEG-LS each
// rendered as a 150-pixel JPEG thumbnail and as a full-size PNG. The tools'
// process start is measured apart and printed on its own line. Prints
// figures; asserts nothing.
//
//   render_bench

#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/ImageRendering.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Objects rendered per transfer syntax, and the divisor of the per-file figures.
constexpr int FileCount = 50;
// writeMultiFrame also writes this number as text into NumberOfFrames; the two must agree, or the
// header no longer matches the pixel data.
constexpr int FrameCount = 50;

// Runs a tool to its end, for at most ten minutes, and prints its merged output if it fails. It is
// also called inside the measured work, where its time includes starting the process.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAll().constData());
        return false;
    }
    return true;
}

// Times everything the callable does, so preparation has to be done before the call. A callable
// that returns false gives -1 instead of a time.
double milliseconds(const std::function<bool()> &work)
{
    QElapsedTimer timer;
    timer.start();
    if (!work())
        return -1;
    return double(timer.nsecsElapsed()) / 1e6;
}

// The 50-frame object: the slice's pixels 50 times.
bool writeMultiFrame(const QString &single, const QString &target)
{
    DcmFileFormat file;
    if (file.loadFile(single.toLocal8Bit().constData()).bad())
        return false;
    DcmDataset *dataset = file.getDataset();
    const Uint16 *pixels = nullptr;
    unsigned long count = 0;
    // The pointer leads into the dataset's own memory and count is in 16-bit words, 262144 for a
    // 512 x 512 slice. The pixels are therefore gathered in a separate vector before the element
    // is replaced.
    if (dataset->findAndGetUint16Array(DCM_PixelData, pixels, &count).bad())
        return false;
    std::vector<Uint16> frames;
    for (int i = 0; i < FrameCount; ++i)
        frames.insert(frames.end(), pixels, pixels + count);
    // Replaces the single slice with 50 x 262144 = 13107200 words, about 26 MB.
    dataset->putAndInsertUint16Array(DCM_PixelData, frames.data(), frames.size());
    dataset->putAndInsertString(DCM_NumberOfFrames, "50");
    return file.saveFile(target.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good();
}


// Builds a study, series and object in memory, without a database, and places a copy of the source
// where the object expects its file. The number goes into both UIDs, 7 giving 1.2.826.0.1.7 and
// 1.2.826.0.2.7, so each call needs a new one to describe a different object. The caller owns the
// returned object; study, series and device are linked by plain pointers.
std::unique_ptr<DicomObject> objectFor(const QString &deviceFolder, const QString &source, int number)
{
    auto *study = new Study;
    study->studyUid = QStringLiteral("1.2.826.0.1.%1").arg(number);
    study->studyDate = QStringLiteral("20240101");
    study->pid = QStringLiteral("BENCH");
    auto *series = new Series(study);
    series->modality = QStringLiteral("CT");
    auto object = std::make_unique<DicomObject>(series);
    object->storageDevice = new DicomStorageDevice(1, deviceFolder);
    object->sopInstanceUid = QStringLiteral("1.2.826.0.2.%1").arg(number);
    // The path is asked of the object only after its UIDs, study data and device are set, so that
    // it can be built from them. The folder must exist before the copy, since QFile::copy creates
    // none.
    const QString path = object->filePath();
    QDir().mkpath(QFileInfo(path).path());
    QFile::copy(source, path);
    return object;
}

// Takes the total times and prints them per picture: 500 ms and 1000 ms for 50 pictures become
// 10.00, 20.00 and ratio 0.50. A ratio below 1 means the server is faster.
void printRow(const char *what, double ours, double reference, int count)
{
    std::printf("%-44s server %8.2f ms   dcmtk %8.2f ms   ratio %.2f\n", what, ours / count, reference / count,
                ours / reference);
}

} // namespace

int main(int argc, char **argv)
{
    // The platform is chosen when the application object is constructed, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (!DicomCodecs::registerAll())
        return 1;
    QTemporaryDir work;
    const QString sample = QStringLiteral(PYDICOM_TEST_FILES "/693_J2KI.dcm");
    const QString raw = work.filePath("raw.dcm");
    const QString multi = work.filePath("multi.dcm");
    // The second step reads the raw file the first one writes; the short circuit skips it if
    // gdcmconv fails.
    if (!run("gdcmconv", { "--raw", sample, raw }) || !writeMultiFrame(raw, multi))
        return 1;

    // One row of the comparison. An empty converter means that the raw file is used as it is;
    // otherwise the converter writes file from it. The tool is the DCMTK renderer that can read
    // this syntax.
    struct Syntax
    {
        const char *name;
        QString converter;
        QStringList options;
        QString tool;
        QString file;
    };
    std::vector<Syntax> syntaxes = {
        { "explicit little endian", QString(), {}, "dcm2pnm", raw },
        { "RLE", "dcmcrle", {}, "dcm2pnm", work.filePath("rle.dcm") },
        { "JPEG lossless", "dcmcjpeg", {}, "dcmj2pnm", work.filePath("jpeg.dcm") },
        { "JPEG-LS", "dcmcjpls", {}, "dcml2pnm", work.filePath("jpls.dcm") },
    };
    for (Syntax &syntax : syntaxes) {
        // The options are copied into a new list before input and output are appended, which
        // leaves the table entry unchanged.
        if (!syntax.converter.isEmpty() && !run(syntax.converter, QStringList(syntax.options) << raw << syntax.file))
            return 1;
    }

    // Asking for the version does next to no work, so the time is nearly all process start. It is
    // printed for comparison and not subtracted from any figure.
    const double start = milliseconds([] { return run("dcm2pnm", { "--version" }); });
    std::printf("process start of a DCMTK tool: %.2f ms (included in the dcmtk figures below)\n\n", start);

    const Palette grey = Palette::makeGreyLevel();
    const QString outputs = work.filePath("out");
    QDir().mkpath(outputs);

    // The multi-frame object: one full-size PNG per frame.
    {
        auto object = objectFor(work.filePath("device"), multi, 0);
        // All frames come from the same object, so what it keeps loaded after one frame can serve
        // the next. One failed frame ends the run and gives -1.
        const double ours = milliseconds([&] {
            for (int frame = 0; frame < FrameCount; ++frame) {
                QByteArray png;
                if (makeRenderedImage(object.get(), frame, png, 0, 0, 0, WindowLevel(), grey, "png", -1,
                                      std::nullopt)
                    != RenderStatus::Ok)
                    return false;
            }
            return true;
        });
        // +Fa lets one process write all frames, so the start of the tool is spread over 50
        // pictures here, while the per-file figures below pay it for every picture.
        const double reference = milliseconds(
            [&] { return run("dcm2pnm", { "+Fa", "+Wi", "1", "+on", multi, outputs + "/frame.png" }); });
        printRow("50-frame object, PNG per frame", ours, reference, FrameCount);
    }

    // 50 files per syntax: thumbnail and full-size PNG per file.
    int number = 1;
    for (const Syntax &syntax : syntaxes) {
        std::vector<std::unique_ptr<DicomObject>> objects;
        // Copying the files happens before the timers start. The counter runs on across the
        // syntaxes, 1 to 50 for the first and 51 to 100 for the second, so no object shares its
        // UIDs with another.
        for (int i = 0; i < FileCount; ++i)
            objects.push_back(objectFor(work.filePath("device"), syntax.file, number++));
        const double thumbnails = milliseconds([&] {
            for (auto &object : objects) {
                QByteArray jpeg;
                // Pixel data and image information are reset so that each thumbnail has to load
                // them from the file.
                object->pixelData.clear();
                object->imageInfoLoaded = false;
                if (makeThumbnailImage(object.get(), jpeg, 150, 150, 0, WindowLevel(), grey, "jpeg", 90, std::nullopt)
                    != RenderStatus::Ok)
                    return false;
            }
            return true;
        });
        const double pngs = milliseconds([&] {
            for (auto &object : objects) {
                QByteArray png;
                // The thumbnails were made from these same objects; dropping the frames keeps a
                // frame decoded there from being reused for the PNG.
                object->frames.clear();
                if (makeRenderedImage(object.get(), 0, png, 0, 0, 0, WindowLevel(), grey, "png", -1, std::nullopt)
                    != RenderStatus::Ok)
                    return false;
            }
            return true;
        });
        // Starts one process per file. Each overwrites the same output, which is never read.
        const double toolPngs = milliseconds([&] {
            for (auto &object : objects) {
                if (!run(syntax.tool, { "+Wi", "1", "+on", object->filePath(), outputs + "/file.png" }))
                    return false;
            }
            return true;
        });
        // dcmj2pnm reads no JPEG-LS: dcml2pnm scales and writes PNG instead.
        const bool jpegLs = syntax.tool == QLatin1String("dcml2pnm");
        // JPEG output (+oj) is an option of dcmj2pnm and not of dcm2pnm, so the uncompressed and
        // RLE files also use dcmj2pnm for thumbnails, though their PNGs come from dcm2pnm.
        const QString thumbnailTool = jpegLs ? syntax.tool : QStringLiteral("dcmj2pnm");
        const QString thumbnailFormat = jpegLs ? QStringLiteral("+on") : QStringLiteral("+oj");
        const double toolThumbnails = milliseconds([&] {
            for (auto &object : objects) {
                // +Sxv 150 sets the width and keeps the aspect ratio, so the 512 x 512 slice
                // becomes 150 x 150, the size asked of the server.
                if (!run(thumbnailTool, { "+Wi", "1", "+Sxv", "150", thumbnailFormat, object->filePath(),
                                          outputs + "/file.out" }))
                    return false;
            }
            return true;
        });
        std::printf("%s, %d files\n", syntax.name, FileCount);
        // The label is a temporary string that lives until the end of this statement, long enough
        // for printRow to print it.
        printRow(qPrintable(QStringLiteral("  150-pixel JPEG thumbnail per file (%1 %2)").arg(thumbnailTool, thumbnailFormat)),
                 thumbnails, toolThumbnails, FileCount);
        printRow(qPrintable(QStringLiteral("  full-size PNG per file (%1)").arg(syntax.tool)), pngs, toolPngs, FileCount);
    }

    // JPEG 2000: no DCMTK renderer here; the server alone.
    {
        // Uses the sample as it was before gdcmconv, still compressed. After four syntaxes of 50
        // files its number is 201.
        auto object = objectFor(work.filePath("device"), sample, number++);
        QByteArray bytes;
        const double thumbnail = milliseconds([&] {
            return makeThumbnailImage(object.get(), bytes, 150, 150, 0, WindowLevel(), grey, "jpeg", 90, std::nullopt)
                == RenderStatus::Ok;
        });
        // As above, the PNG must not profit from a frame decoded for the thumbnail.
        object->frames.clear();
        const double png = milliseconds([&] {
            return makeRenderedImage(object.get(), 0, bytes, 0, 0, 0, WindowLevel(), grey, "png", -1, std::nullopt)
                == RenderStatus::Ok;
        });
        // Each figure is a single run on one file, not a mean over 50, so it varies more than the
        // rows above.
        std::printf("JPEG 2000 (server alone): thumbnail %.2f ms, full-size PNG %.2f ms\n", thumbnail, png);
    }
    // The objects have gone out of scope by now, so no rendering can still need the codecs.
    DicomCodecs::deregisterAll();
    return 0;
}
