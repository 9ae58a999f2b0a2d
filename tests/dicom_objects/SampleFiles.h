#pragma once

#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <memory>

namespace SampleFiles {

// Folder of pydicom's sample data ("charset_files", "test_files").
QString pydicomDataDir();
QString charsetFile(const QString &name);
QString testFile(const QString &name);

// Loads a whole file through a QFile and the device input stream; null on failure.
std::unique_ptr<DcmFileFormat> load(const QString &path);

// The raw bytes of a string attribute of the item (all values with their
// backslashes); empty when absent.
QByteArray rawValue(DcmItem &item, const DcmTagKey &tag);
// The raw (0008,0005) value of the item, all values joined by backslashes.
QString characterSet(DcmItem &item);

} // namespace SampleFiles
