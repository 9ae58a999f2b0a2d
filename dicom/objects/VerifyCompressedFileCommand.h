#pragma once

#include "dicom/objects/Command.h"

// The compression's check before its commit: the file written in the target
// syntax and the stored file are read again, decoded through the codec list
// and compared (SampleComparison) as the target promises (every sample for
// a lossless syntax, within NEAR for near-lossless JPEG-LS; for a lossy one,
// that it decodes in the same shape). A file that breaks the promise, from
// whatever encoder, is removed and the object left as it is, with a WARN
// line saying why: the pipeline ends as for an object no codec takes.
class VerifyCompressedFileCommand : public Command
{
public:
    void execute(CommandResult *out, QVariant *context) override;
};
