// JPEG 2000 lossless throughput of the server's codec, with OpenJPEG's
// worker threads off and on, beside GDCM's command-line converter on the same
// file in the same run. Prints figures; asserts nothing.
//
//   jpeg2000_bench [repetitions]

#include "dicom/objects/jpeg2000/DJ2KRegistration.h"
#include "tests/jpeg2000/DicomTestImages.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <openjpeg.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <thread>

using namespace DicomTestImages;

namespace {

// One result row for the table. A ratio of 0 stands for "not measured": measureGdcm leaves it so,
// and printRow then omits that column.
struct Figure
{
    double encodeMs = 0; // per image
    double decodeMs = 0;
    double ratio = 0;
};

// Times the whole loop and divides, so 10 runs in 250 ms give 25. The first run that fails ends
// the measurement with -1, which printRow shows as a rate of 0.0. The count must be at least 1,
// which main ensures.
double millisecondsPerRun(int repetitions, const std::function<bool()> &run)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < repetitions; ++i) {
        if (!run())
            return -1;
    }
    return double(timer.nsecsElapsed()) / 1e6 / repetitions;
}

// DCMTK keeps its codecs in one list for the whole process, so the settings last until the next
// call or the cleanup in main. The caller passes 1 for the "threads off" row and 0 for "threads
// on".
void registerWithThreads(int threads)
{
    DJ2KCodecParameter parameter;
    parameter.threadCount = threads;
    parameter.threadPixelThreshold = 0; // every frame, so that the effect shows on 512 x 512 too
    DJ2KEncoderRegistration::cleanup();
    DJ2KDecoderRegistration::cleanup();
    DJ2KEncoderRegistration::registerCodecs(parameter);
    DJ2KDecoderRegistration::registerCodecs(parameter);
}

// Meant for the uncompressed dataset, with 0 when it has no Pixel Data. The compressed size needs
// getLength with the JPEG 2000 syntax, as measureCodec does itself.
size_t pixelBytes(DcmDataset *dataset)
{
    DcmElement *element = nullptr;
    dataset->findAndGetElement(DCM_PixelData, element);
    return element ? element->getLength() : 0;
}

// Encoding is timed in memory. The result then goes through a file, because a dataset encoded in
// memory still holds its uncompressed pixels and "decoding" it would cost nothing.
Figure measureCodec(const QString &plainFile, const QString &folder, int threads, int repetitions)
{
    registerWithThreads(threads);
    Figure figure;
    auto plain = load(plainFile);
    const size_t uncompressed = pixelBytes(plain->getDataset());
    figure.encodeMs = millisecondsPerRun(repetitions, [&] {
        // Each run needs a fresh copy: chooseRepresentation keeps its result in the dataset, so a
        // second call on the same one would find the work done. The copying is part of the time.
        DcmDataset copy(*plain->getDataset());
        return copy.chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good();
    });
    DcmFileFormat encoded(*plain);
    encoded.getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr);
    const QString encodedPath = folder + QStringLiteral("/ours-%1.dcm").arg(threads);
    save(encoded, encodedPath, EXS_JPEG2000LosslessOnly);
    auto compressed = load(encodedPath);
    // DCMTK may leave large values in the file until they are used. Loading them here keeps disk
    // reads out of the decoding time.
    compressed->loadAllDataIntoMemory();
    size_t compressedBytes = 0;
    {
        DcmDataset copy(*compressed->getDataset());
        DcmElement *element = nullptr;
        copy.findAndGetElement(DCM_PixelData, element);
        compressedBytes = element ? element->getLength(EXS_JPEG2000LosslessOnly) : 0;
    }
    // 524288 bytes of pixels compressed to 262144 give 2.0; without a compressed size the ratio
    // stays 0.
    figure.ratio = compressedBytes ? double(uncompressed) / double(compressedBytes) : 0;
    figure.decodeMs = millisecondsPerRun(repetitions, [&] {
        DcmDataset copy(*compressed->getDataset());
        return copy.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good();
    });
    return figure;
}

// Encoding must come first, since the decoding runs read the file that the last encoding run left
// behind.
Figure measureGdcm(const QString &plainFile, const QString &folder, int repetitions)
{
    Figure figure;
    const QString encoded = folder + QStringLiteral("/gdcm-j2k.dcm");
    const QString decoded = folder + QStringLiteral("/gdcm-raw.dcm");
    figure.encodeMs = millisecondsPerRun(repetitions, [&] {
        return runTool(QStringLiteral("gdcmconv"), { QStringLiteral("--j2k"), plainFile, encoded }).exitCode == 0;
    });
    figure.decodeMs = millisecondsPerRun(repetitions, [&] {
        return runTool(QStringLiteral("gdcmconv"), { QStringLiteral("--raw"), encoded, decoded }).exitCode == 0;
    });
    return figure;
}

// A 16-bit image of the given size: pydicom's 128 x 128 CT sample tiled, or,
// with synthetic set or without the sample, a noisy gradient over the full
// 16-bit range.
bool writePlainImage(int size, bool synthetic, const QString &path)
{
    auto sample = synthetic ? nullptr : load(samplePath(QStringLiteral("CT_small.dcm")));
    Pixels source;
    // The tests run in this order so that a null sample is never dereferenced. Other dimensions
    // than 128 x 128 take the synthetic image too, because the tiling below has that size built
    // in.
    if (!sample || !decodePixels(sample->getDataset(), source) || source.rows != 128 || source.columns != 128) {
        ImageSpec spec;
        spec.rows = spec.columns = size;
        spec.bitsStored = 16;
        auto file = makeImage(spec);
        return save(*file, path, EXS_LittleEndianExplicit);
    }
    DcmDataset *dataset = sample->getDataset();
    std::vector<Uint16> words(size_t(size) * size);
    // Pixel (x 300, y 130) takes column 300 % 128 = 44 of row 130 % 128 = 2, which is source value
    // 2 * 128 + 44 = 300.
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            words[size_t(y) * size + x] = Uint16(source.values[size_t(y % 128) * 128 + (x % 128)]);
    // The other attributes stay as the sample has them; Rows and Columns must match the number of
    // words written below.
    dataset->putAndInsertUint16(DCM_Rows, Uint16(size));
    dataset->putAndInsertUint16(DCM_Columns, Uint16(size));
    dataset->putAndInsertUint16Array(DCM_PixelData, words.data(), Uint32(words.size()));
    return save(*sample, path, EXS_LittleEndianExplicit);
}

void printRow(const char *name, const Figure &figure, double megabytes)
{
    // 0.5 MiB in 10 ms is 50 MiB/s. A failed measurement (-1) gives 0 instead of a negative rate.
    auto rate = [megabytes](double ms) { return ms > 0 ? megabytes / (ms / 1000.0) : 0.0; };
    std::printf("  %-34s %9.2f %9.1f %9.2f %9.1f", name, figure.encodeMs, rate(figure.encodeMs), figure.decodeMs,
                rate(figure.decodeMs));
    if (figure.ratio > 0)
        std::printf(" %7.2f", figure.ratio);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // An argument that is not a number reads as 0 and is raised to 1, so the division in
    // millisecondsPerRun holds.
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    DcmRLEDecoderRegistration::registerCodecs();
    DJDecoderRegistration::registerCodecs();
    QTemporaryDir folder;
    const bool haveGdcm = toolAvailable(QStringLiteral("gdcmconv"));

    std::printf("JPEG 2000 lossless, 16 bits allocated, %d repetitions, %u cores, OpenJPEG %s\n", repetitions,
                std::thread::hardware_concurrency(), opj_version());
    std::printf("(gdcmconv figures include starting the process and reading and writing the files)\n");
    struct Input
    {
        const char *name;
        int size;
        bool synthetic;
    };
    for (const Input &input : { Input { "CT sample tiled", 512, false }, Input { "noisy full-range 16-bit", 512, true },
                                Input { "CT sample tiled", 2048, false } }) {
        // The flag prints as 0 or 1, which keeps the two 512 x 512 inputs in separate files.
        const QString plain = folder.filePath(QStringLiteral("plain-%1-%2.dcm").arg(input.size).arg(input.synthetic));
        if (!writePlainImage(input.size, input.synthetic, plain)) {
            std::printf("cannot write the %d x %d image\n", input.size, input.size);
            return 1;
        }
        // Two bytes per pixel: 0.5 MiB at 512 x 512, 8 MiB at 2048 x 2048.
        const double megabytes = double(input.size) * input.size * 2 / (1024.0 * 1024.0);
        std::printf("\n%s, %d x %d (%.1f MiB per image)\n", input.name, input.size, input.size, megabytes);
        std::printf("  %-34s %9s %9s %9s %9s %7s\n", "", "enc ms", "enc MiB/s", "dec ms", "dec MiB/s", "ratio");
        printRow("server codec, threads off", measureCodec(plain, folder.path(), 1, repetitions), megabytes);
        printRow("server codec, threads on", measureCodec(plain, folder.path(), 0, repetitions), megabytes);
        if (haveGdcm)
            printRow("gdcmconv --j2k / --raw (process)", measureGdcm(plain, folder.path(), repetitions), megabytes);
        else
            std::printf("  gdcmconv not found (install libgdcm-tools)\n");
    }
    DJ2KEncoderRegistration::cleanup();
    DJ2KDecoderRegistration::cleanup();
    return 0;
}
