#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <QString>

class DcmDataset;

// Whether a re-encoded object gives back the samples of the one it was made
// from, whatever encoder made it: both are decoded through the codec list and
// compared sample by sample in the layout each describes.
namespace SampleComparison {

// What an encoding promises of the samples it holds, as the server makes it.
struct Fidelity
{
    enum Kind {
        Exact, // every sample, over Bits Stored
        Bounded, // every sample within allowedDeviation (near-lossless JPEG-LS)
        DecodesOnly, // lossy: the frames decode, in the same shape
    };
    Kind kind = Exact;
    int allowedDeviation = 0;
};

// The promise of the server's encoding into the syntax: exact for the
// uncompressed syntaxes, deflate and the lossless encodings, NEAR for
// near-lossless JPEG-LS, decoding only for the lossy ones.
Fidelity promisedBy(E_TransferSyntax syntax);

// Decodes both data sets into an uncompressed representation (in place) and
// compares them: the same image shape, and, unless only decoding is
// promised, the same photometric interpretation and every sample as
// promised. False when the re-encoded one does not keep the promise or
// either does not decode; reason then says how (the first differing sample
// and how many differ).
bool keepsSamples(DcmDataset &original, DcmDataset &reencoded, const Fidelity &fidelity, QString *reason);

} // namespace SampleComparison
