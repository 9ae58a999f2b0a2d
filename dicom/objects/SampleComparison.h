#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <QString>

class DcmDataset;

// Whether a re-encoded object gives back the samples of the one it was made
// from, whatever encoder made it: both are decoded through the codec list and
// compared sample by sample in the layout each describes.
namespace SampleComparison {

// The bound of a lossy encoding, in every frame, over the values as a viewer
// reads them (decoded, then through Rescale Slope and Intercept where
// present): the mean signed error (an offset) within 0.5 % of the range of
// the original's values, and the mean absolute error within 1 % of it. Never
// less than the codec's own error on noisy samples: one step of the coarser
// encoding's values (its Rescale Slope) for the offset, four for the mean
// absolute error, eight for colour (JPEG quantises chroma more coarsely).
constexpr double kLossyMeanSignedShare = 0.005;
constexpr double kLossyMeanAbsoluteShare = 0.01;
constexpr double kLossyMeanSignedSteps = 1.0;
constexpr double kLossyMeanAbsoluteSteps = 4.0;
constexpr double kLossyColourMeanAbsoluteSteps = 8.0;

// What an encoding promises of the samples it holds, as the server makes it.
struct Fidelity
{
    enum Kind {
        Exact, // every sample, over Bits Stored
        Bounded, // every sample within allowedDeviation (near-lossless JPEG-LS)
        Lossy, // the values within the lossy bound, in the same shape and colour model
    };
    Kind kind = Exact;
    int allowedDeviation = 0;
};

// The promise of the server's encoding into the syntax: exact for the
// uncompressed syntaxes, deflate and the lossless encodings, NEAR for
// near-lossless JPEG-LS, the lossy bound for the lossy ones.
Fidelity promisedBy(E_TransferSyntax syntax);

// Decodes both data sets into an uncompressed representation (in place) and
// compares them: the same image shape and photometric interpretation (RGB
// and YBR_FULL are one for a lossy encoding), and every sample or value as
// promised. False when the re-encoded one does not keep the promise or
// either does not decode; reason then says how (for samples, the first
// differing one and how many differ; for values, the frame furthest off).
bool keepsSamples(DcmDataset &original, DcmDataset &reencoded, const Fidelity &fidelity, QString *reason);

} // namespace SampleComparison
