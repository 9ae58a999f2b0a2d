/*
 * Puts a copy of a sample file where a new object record expects its stored file, then runs the
 * conversion handler on that record and hands back its outcome. The codecs are registered around
 * the whole test run, not for each conversion.
 */
#include "tests/transfer_syntax/ConversionTestSupport.h"

#include "database/Series.h"
#include "database/Study.h"
#include "dicom/objects/ConvertObjectOperationHandler.h"
#include "dicom/objects/DicomCodecs.h"
#include "dicom/objects/PipelineContexts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace ConversionTest {

void CodecEnvironment::SetUp()
{
    ASSERT_TRUE(DicomCodecs::registerAll());
}

void CodecEnvironment::TearDown()
{
    DicomCodecs::deregisterAll();
}

std::shared_ptr<DicomObject> storedObject(const QString &deviceFolder, const QString &sourceFile)
{
    auto *study = new Study(1);
    study->studyUid = QStringLiteral("1.2.826.0.1.3680043.2.1143.") + QString::number(qHash(sourceFile));
    study->studyDate = QStringLiteral("20240102");
    study->pid = QStringLiteral("PID-1");
    auto *series = new Series(study);
    series->modality = QStringLiteral("OT");
    series->uid = study->studyUid + QStringLiteral(".1");
    auto object = std::make_shared<DicomObject>(series);
    object->id = 42;
    // A fresh random UID, so the record's UID does not match the one inside the copied file.
    object->sopInstanceUid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    object->storageDevice = new DicomStorageDevice(1, deviceFolder);
    const QString path = object->filePath();
    // The folder must come first, since QFile::copy creates no directories; it also fails if the
    // target already exists.
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()) || !QFile::copy(sourceFile, path))
        return nullptr;
    return object;
}

Conversion convert(const std::shared_ptr<DicomObject> &object, int target)
{
    ConvertFileContextData data;
    data.object = object;
    data.transferSyntax = target;
    QVariant context = QVariant::fromValue(data);
    ConvertObjectOperationHandler handler;
    Conversion conversion;
    conversion.succeeded = handler.run(&context);
    // The variant holds its own copy of the data, so the result is read from there; the local
    // struct stays unchanged.
    conversion.fileFormat = context.value<ConvertFileContextData>().fileFormat;
    return conversion;
}

} // namespace ConversionTest
