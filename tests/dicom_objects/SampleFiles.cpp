/*
 * Builds paths into pydicom's sample folder, fixed at compile time, loads a file through the
 * device stream, and reads raw attribute values, with a null or empty result on failure.
 */
#include "tests/dicom_objects/SampleFiles.h"

#include "dicom/objects/DicomDeviceIO.h"

#include <QFile>
#include <QSharedPointer>

#include <dcmtk/dcmdata/dcdeftag.h>

namespace SampleFiles {

QString pydicomDataDir()
{
    return QStringLiteral(PYDICOM_DATA_DIR);
}

QString charsetFile(const QString &name)
{
    return pydicomDataDir() + QStringLiteral("/charset_files/") + name;
}

QString testFile(const QString &name)
{
    return pydicomDataDir() + QStringLiteral("/test_files/") + name;
}

std::unique_ptr<DcmFileFormat> load(const QString &path)
{
    QSharedPointer<QIODevice> file(new QFile(path));
    if (!file->open(QIODevice::ReadOnly))
        return nullptr;
    std::unique_ptr<DcmFileFormat> fileFormat(new DcmFileFormat);
    if (DicomDeviceIO::readFileFormat(file, *fileFormat).bad())
        return nullptr;
    return fileFormat;
}

QByteArray rawValue(DcmItem &item, const DcmTagKey &tag)
{
    DcmElement *element = nullptr;
    // OFFalse keeps the search out of nested sequences, so only the item's own element counts.
    if (item.findAndGetElement(tag, element, OFFalse).bad() || !element)
        return {};
    char *value = nullptr;
    Uint32 length = 0;
    // A null value ends as empty too, so a caller cannot tell an attribute without a value from an
    // absent one.
    if (element->getString(value, length).bad() || !value)
        return {};
    // Copied, because value points into the element.
    return QByteArray(value, int(length));
}

QString characterSet(DcmItem &item)
{
    OFString value;
    if (item.findAndGetOFStringArray(DCM_SpecificCharacterSet, value, OFFalse).bad())
        return {};
    return QString::fromLatin1(value.c_str(), int(value.length()));
}

} // namespace SampleFiles
