#pragma once

#include "database/DicomObject.h"
#include "tests/support/PictureComparison.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace RenderingTest {

// pydicom's sample file of that name.
QString sampleFile(const QString &name);

// Codecs registered once for the whole program; the fixtures of
// make_fixtures.py written once into a folder of the program's own.
void registerCodecs();
QString fixtureFile(const QString &name);

// A stored object over a copy of the file under a device folder of its own
// (its series has the file's Modality, "OT" when it has none, or the one
// given). Owns its series, study and device.
std::unique_ptr<DicomObject> storedObject(const QTemporaryDir &device, const QString &source,
                                          const QString &modality = QString());

using TestSupport::largestChannelDifference;
using TestSupport::runDcmtkRender;

// Converts a file with a command-line tool into the folder; the new path, or
// empty on failure.
QString convertedFile(const QString &program, const QStringList &options, const QString &source,
                      const QString &target);

} // namespace RenderingTest
