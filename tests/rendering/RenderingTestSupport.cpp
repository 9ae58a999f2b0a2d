/*
 * Gives the rendering tests their input files and stored objects. Input comes from pydicom's
 * samples, from a generator script run once per process, or from a command-line converter.
 * storedObject copies such a file to the path the object itself reports, so the code under test
 * can read it from the device folder. Problems are reported through gtest without stopping the
 * calling test, which then goes on with whatever path or object it was given.
 */
#include "tests/rendering/RenderingTestSupport.h"

#include "dicom/objects/DicomCodecs.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>

#include <gtest/gtest.h>

namespace RenderingTest {

QString sampleFile(const QString &name)
{
    return QStringLiteral(PYDICOM_TEST_FILES "/") + name;
}

void registerCodecs()
{
    // The static runs registerAll once, even with several threads calling, and keeps its result,
    // so a failure shows in each test that calls this.
    static const bool registered = DicomCodecs::registerAll();
    ASSERT_TRUE(registered);
}

QString fixtureFile(const QString &name)
{
    // Static, so the folder and its fixtures last until the program ends and are then removed.
    static QTemporaryDir folder;
    static const bool made = [] {
        const auto result = TestSupport::runTool(QStringLiteral("/usr/bin/python3"),
                                                 { TestSupport::sourceDir() + QStringLiteral("/tests/rendering/make_fixtures.py"),
                                                   folder.path() });
        if (result.exitCode != 0)
            ADD_FAILURE() << result.output.toStdString();
        return result.exitCode == 0;
    }();
    // The script's output is reported by the first call alone; later calls fail here on the
    // remembered result.
    EXPECT_TRUE(made);
    return folder.path() + QLatin1Char('/') + name;
}

namespace {

// The file's Modality; null when the file cannot be read at all.
QString modalityOfFile(const QString &path)
{
    const auto result = TestSupport::runTool(QStringLiteral("dcmdump"), { QStringLiteral("+P"), QStringLiteral("0008,0060"), path });
    if (result.exitCode != 0)
        return QString();
    if (!result.output.contains(QLatin1Char('[')))
        return QStringLiteral("");
    // dcmdump prints a value in brackets, so "CS [CT]" gives "CT"; an element without a value has
    // none.
    const int open = result.output.indexOf(QLatin1Char('['));
    const int close = result.output.indexOf(QLatin1Char(']'), open);
    return close < 0 ? QStringLiteral("") : result.output.mid(open + 1, close - open - 1).trimmed();
}

} // namespace

std::unique_ptr<DicomObject> storedObject(const QTemporaryDir &device, const QString &source, const QString &modality)
{
    static int counter = 0;
    static QMutex counterMutex;
    int number;
    {
        // Numbers stay distinct across threads, and with them the UIDs built from them.
        QMutexLocker lock(&counterMutex);
        number = ++counter;
    }
    auto *study = new Study;
    study->studyUid = QStringLiteral("1.2.3.%1").arg(number);
    study->studyDate = QStringLiteral("20240102");
    study->pid = QStringLiteral("P%1").arg(number);
    study->patientName = QStringLiteral("Render^Test");
    study->patientSex = QStringLiteral("F");
    study->patientDob = QStringLiteral("19700101");
    auto *series = new Series(study);
    series->description = QStringLiteral("Series text");
    auto object = std::make_unique<DicomObject>(series);
    object->storageDevice = new DicomStorageDevice(1, device.path());
    object->sopInstanceUid = QStringLiteral("1.2.3.4.%1").arg(number);
    const QString fileModality = modalityOfFile(source);
    // A given modality wins over the file's; an unreadable file and an absent value both end as
    // "OT".
    series->modality = modality.isEmpty() ? (fileModality.isEmpty() ? QStringLiteral("OT") : fileModality) : modality;
    const QString target = object->filePath();
    QDir().mkpath(QFileInfo(target).path());
    // QFile::copy does not overwrite an existing target.
    QFile::remove(target);
    EXPECT_TRUE(QFile::copy(source, target)) << source.toStdString();
    return object;
}

QString convertedFile(const QString &program, const QStringList &options, const QString &source, const QString &target)
{
    const auto result = TestSupport::runTool(program, QStringList(options) << source << target);
    if (result.exitCode != 0) {
        ADD_FAILURE() << program.toStdString() << ": " << result.output.toStdString();
        return QString();
    }
    return target;
}

} // namespace RenderingTest
