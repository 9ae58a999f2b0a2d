// Pictures are made on several worker threads at once, text included.

#include "dicom/objects/Annotations.h"
#include "dicom/objects/ImageRendering.h"
#include "tests/rendering/RenderingTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace RenderingTest;

namespace {

// Renders each of two files once on the main thread, then 32 times in all from eight threads, and
// expects the same PNG bytes. State shared between renderings would show up as a differing picture
// or status.
TEST(RenderingThreadsTest, EightThreadsGiveOneThreadsBytes)
{
    registerCodecs();
    QTemporaryDir device;
    const QString file = sampleFile("CT_small.dcm");
    const QString j2k = sampleFile("693_J2KI.dcm");
    auto makePicture = [&](const QString &path, QByteArray &bytes) {
        auto object = storedObject(device, path);
        return makeRenderedImage(object.get(), 0, bytes, 400, 400, AnnotationMode::Technique, WindowLevel(),
                                 Palette::makeGreyLevel(), QStringLiteral("png"), -1, std::nullopt);
    };
    QByteArray expectedCt, expectedJ2k;
    ASSERT_EQ(makePicture(file, expectedCt), RenderStatus::Ok);
    ASSERT_EQ(makePicture(j2k, expectedJ2k), RenderStatus::Ok);

    constexpr int threadCount = 8;
    constexpr int rounds = 4;
    // Sized before the threads start: each thread writes its own elements and nothing reallocates,
    // so no lock is needed.
    std::vector<QByteArray> results(threadCount * rounds);
    std::vector<int> statuses(threadCount * rounds, 0);
    // Objects are prepared up front: each thread then works on its own.
    std::vector<std::unique_ptr<DicomObject>> objects;
    // Even indexes hold the CT file and odd ones the JPEG 2000 file. Thread 1 takes indexes 4 to 7
    // and so alternates between both.
    for (int i = 0; i < threadCount * rounds; ++i)
        objects.push_back(storedObject(device, i % 2 ? j2k : file));
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The thread number is captured by value because the loop changes it while threads run.
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                const int i = t * rounds + r;
                statuses[size_t(i)] = makeRenderedImage(objects[size_t(i)].get(), 0, results[size_t(i)], 400, 400,
                                                        AnnotationMode::Technique, WindowLevel(),
                                                        Palette::makeGreyLevel(), QStringLiteral("png"), -1,
                                                        std::nullopt);
            }
        });
    }
    // Joining comes before the checks, which read what the threads wrote.
    for (std::thread &thread : threads)
        thread.join();
    for (int i = 0; i < threadCount * rounds; ++i) {
        EXPECT_EQ(statuses[size_t(i)], RenderStatus::Ok) << i;
        EXPECT_EQ(results[size_t(i)], i % 2 ? expectedJ2k : expectedCt) << i;
    }
}

} // namespace
