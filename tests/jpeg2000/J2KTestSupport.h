#pragma once

// Codec registration and small helpers shared by the JPEG 2000 tests.

#include "dicom/objects/jpeg2000/DJ2KParameters.h"
#include "tests/jpeg2000/DicomTestImages.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace J2KTest {

// The parameter values the server registers the codecs with.
DJ2KCodecParameter serverParameter();
// Registers the JPEG 2000 codecs with the given parameters (replacing any
// registration) and the toolkit's RLE and JPEG decoders for reading samples.
void registerCodecs(const DJ2KCodecParameter &encoder = serverParameter(),
                    const DJ2KCodecParameter &decoder = serverParameter());
void unregisterCodecs();

// Test environment: registers the server's codec setup once per test program.
class CodecEnvironment : public ::testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;
};

// Encodes the data set's (uncompressed) pixel data to the syntax.
OFCondition encode(DcmDataset *dataset, E_TransferSyntax syntax,
                   const DJ2KRepresenatationParameter *parameter = nullptr);

// The code stream bytes of every fragment after the offset table.
std::vector<std::vector<Uint8>> fragments(DcmDataset *dataset);
// Replaces the pixel data by an encapsulated sequence with an empty offset
// table and the given fragments, originally in the given syntax.
void setFragments(DcmDataset *dataset, const std::vector<std::vector<Uint8>> &fragments,
                  E_TransferSyntax syntax = EXS_JPEG2000LosslessOnly);

// A J2K (or JP2) code stream made directly with OpenJPEG, bypassing the codec:
// components of width x height (subsampled by dx, dy), origin (x0, y0).
struct StreamSpec
{
    Uint32 width = 64;
    Uint32 height = 64;
    int components = 1;
    int precision = 16;
    bool isSigned = false;
    Uint32 x0 = 0;
    Uint32 y0 = 0;
    int dx = 1;
    int dy = 1;
    bool jp2 = false;
};
std::vector<Uint8> makeCodeStream(const StreamSpec &spec);

} // namespace J2KTest
