#pragma once

// A stored object for the conversion pipeline: a storage device in a
// temporary folder and an object record whose stored file is a copy of a
// sample.

#include "database/DicomObject.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace ConversionTest {

// Registers the server's codecs once per test program.
class CodecEnvironment : public ::testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;
};

// An object record (with series, study and device) whose stored file is a
// copy of sourceFile under deviceFolder; null when the copy failed.
std::shared_ptr<DicomObject> storedObject(const QString &deviceFolder, const QString &sourceFile);

struct Conversion
{
    bool succeeded = false;
    std::shared_ptr<DcmFileFormat> fileFormat;
};
// Runs the conversion pipeline on the object for the target syntax.
Conversion convert(const std::shared_ptr<DicomObject> &object, int target);

} // namespace ConversionTest
