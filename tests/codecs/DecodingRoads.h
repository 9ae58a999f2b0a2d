#pragma once

// Every road of the server that decodes a stored compressed object, taken
// in-process: the WADO-RS instance converted whole, the conversion for a
// C-MOVE, C-GET or upload peer, WADO-RS frames one by one, the frames loaded
// for pictures and thumbnails, and the compression at level 7. Whatever a
// road gives back is written to a file with write(), so that under valgrind
// memcheck (codec_tests_memcheck) a byte no decoder wrote fails the run.

#include <QByteArray>
#include <QString>

#include <functional>

namespace CodecTest {

struct RoadExpectation
{
    int framesThere = 0; // frames that decode one by one
    bool decodesWhole = false; // the object converts whole (and compresses)
    // The native bytes of frame number (from 1) as every road must give
    // them, with the depth they are compared in; null: not compared.
    std::function<QByteArray(int number)> frame;
    int bitsAllocated = 16;
    int bitsStored = 16;
};

// Takes every road for the stored file (the device folder holds the
// server's copy; stem names the outputs) and expects of each what the
// expectation says.
void expectDecodingRoads(const QString &storedFile, const QString &deviceFolder, const QString &stem,
                         const RoadExpectation &expected);

} // namespace CodecTest
