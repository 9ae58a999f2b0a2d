/*
 * Prepares DICOM data for C-FIND tests and runs the findscu tool against a server started by the
 * test fixture. Files are either generated from a fixed table or taken from the pydicom samples,
 * and are then read back and written as study, series and object rows through the DAO classes. The
 * fixture's SetUp builds the database, pool, configuration, peer entry and service in that order,
 * and TearDown takes them apart with the service going first. A query is written to a file, sent
 * by findscu, and its saved responses are loaded into a FindResult, whose helpers turn them into
 * comparable text. The database pool and the configuration are process-wide singletons, so one
 * fixture at a time can own them.
 */
#include "tests/cfind/CFindTestSupport.h"

#include "core/Configuration.h"
#include "core/Logger.h"
#include "database/AETitleDAO.h"
#include "database/DicomObjectsDAO.h"
#include "database/DicomStorageDevicesDAO.h"
#include "database/SearchConditions.h"
#include "database/SeriesDAO.h"
#include "database/StudyDAO.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/objects/DatasetMapping.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/oflog/oflog.h>

namespace CFindTest {

namespace {

const QString uidRoot = QStringLiteral("1.2.826.0.1.3680043.10.5432");

QByteArray encoded(const QString &text, const QString &characterSet)
{
    // Any value other than exactly "ISO_IR 100" falls through to UTF-8. Text meant for ISO_IR 100
    // must stay within Latin-1, because toLatin1() cannot represent other characters and would
    // lose them.
    return characterSet == QLatin1String("ISO_IR 100") ? text.toLatin1() : text.toUtf8();
}

void putText(DcmDataset &dataset, const DcmTagKey &tag, const QString &text, const QString &characterSet)
{
    // The byte array must outlive the call that reads its raw pointer, hence the named local. The
    // length passed on is the number of encoded bytes, not of characters: "ü" counts as two bytes
    // in UTF-8 and one in Latin-1.
    const QByteArray bytes = encoded(text, characterSet);
    dataset.putAndInsertOFStringArray(tag, OFString(bytes.constData(), size_t(bytes.size())));
}

// Stable small numbers for the keys of the generated objects.
int indexOf(QStringList &keys, const QString &key)
{
    if (!keys.contains(key))
        keys.append(key);
    // The key is in the list by now, so the lookup cannot give -1 and the result starts at 1. A
    // repeated key gets its first number again: for keys a, b, a the results are 1, 2, 1.
    return keys.indexOf(key) + 1;
}

} // namespace

// The table holds 17 objects in 10 series, 7 studies and 6 patients. Row order matters, because
// writeGeneratedDataSet() numbers studies, series and objects by first appearance; a row inserted
// in the middle changes the UIDs and file names of the rows after it. Rows sharing a study or
// series key must repeat the same date, modality and series number, as each file carries its own
// copy of them.
QList<GeneratedObject> generatedObjects()
{
    const QString mueller = QStringLiteral("Müller^Jürgen");
    const QString aase = QStringLiteral("Ærøskøbing^Åse");
    const QString yamada = QStringLiteral("山田^太郎");
    const QString ivanov = QStringLiteral("Иванов^Пётр");
    const QString utf8 = QStringLiteral("ISO_IR 192");
    const QString latin1 = QStringLiteral("ISO_IR 100");
    // Two studies mix modalities (aase1 has US and CR, iva1 has CT and MR), one patient has two
    // studies, and two patients share a family name but differ in character set. The two rows sets
    // in ISO_IR 100 use names that Latin-1 can hold.
    return {
        { "P-MUE", mueller, utf8, "mue1", "20230105", "mue1-ct1", "CT", 1, 1 },
        { "P-MUE", mueller, utf8, "mue1", "20230105", "mue1-ct1", "CT", 1, 2 },
        { "P-MUE", mueller, utf8, "mue1", "20230105", "mue1-ct1", "CT", 1, 3 },
        { "P-MUE", mueller, utf8, "mue1", "20230105", "mue1-ct2", "CT", 2, 1 },
        { "P-MUE", mueller, utf8, "mue1", "20230105", "mue1-ct2", "CT", 2, 2 },
        { "P-MUE", mueller, utf8, "mue2", "20240220", "mue2-mr1", "MR", 1, 1 },
        { "P-MUE", mueller, utf8, "mue2", "20240220", "mue2-mr1", "MR", 1, 2 },
        { "P-AASE", aase, latin1, "aase1", "20230610", "aase1-us", "US", 1, 1 },
        { "P-AASE", aase, latin1, "aase1", "20230610", "aase1-cr", "CR", 2, 1 },
        { "P-YAMADA", yamada, utf8, "yam1", "20240115", "yam1-mr", "MR", 5, 1 },
        { "P-YAMADA", yamada, utf8, "yam1", "20240115", "yam1-mr", "MR", 5, 2 },
        { "P-YAMADA", yamada, utf8, "yam1", "20240115", "yam1-mr", "MR", 5, 3 },
        { "P-IVANOV", ivanov, utf8, "iva1", "20240301", "iva1-ct", "CT", 1, 1 },
        { "P-IVANOV", ivanov, utf8, "iva1", "20240301", "iva1-mr", "MR", 2, 1 },
        { "P-DOE1", "DOE^JOHN", utf8, "doe1", "20221231", "doe1-cr", "CR", 3, 1 },
        { "P-DOE1", "DOE^JOHN", utf8, "doe1", "20221231", "doe1-cr", "CR", 3, 2 },
        { "P-DOE2", "DOE^JANE", latin1, "doe2", "20240101", "doe2-us", "US", 1, 1 },
    };
}

// Returns the paths in the order of the objects, so entry i belongs to objects[i]. The first file
// that cannot be saved makes the result empty, though files written before it stay in the folder.
QStringList writeGeneratedDataSet(const QString &folder, const QList<GeneratedObject> &objects)
{
    QDir().mkpath(folder);
    QStringList studies;
    QStringList series;
    QStringList paths;
    int objectIndex = 0;
    for (const GeneratedObject &object : objects) {
        const int study = indexOf(studies, object.studyKey);
        const QString studyUid = QStringLiteral("%1.%2").arg(uidRoot).arg(study);
        // Series numbers run across all studies rather than restarting in each one.
        const QString seriesUid = QStringLiteral("%1.%2").arg(studyUid).arg(indexOf(series, object.seriesKey));
        // The object counter also runs across the whole set, which keeps every SOP instance UID
        // distinct. The sixth table row is in the second study and the third series, so its UID is
        // the root followed by .2.3.6 and its file is generated-6.dcm.
        const QString sopUid = QStringLiteral("%1.%2").arg(seriesUid).arg(++objectIndex);
        const QString &charset = object.characterSet;

        DcmDataset dataset;
        dataset.putAndInsertString(DCM_SpecificCharacterSet, charset.toLatin1().constData());
        dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
        dataset.putAndInsertString(DCM_SOPInstanceUID, sopUid.toLatin1().constData());
        dataset.putAndInsertString(DCM_StudyInstanceUID, studyUid.toLatin1().constData());
        dataset.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.toLatin1().constData());
        putText(dataset, DCM_PatientID, object.patientId, charset);
        putText(dataset, DCM_PatientName, object.patientName, charset);
        // Derived from the patient ID alone, so all objects of one patient agree. "P-MUE" has five
        // characters and gives F; the other IDs in the table have an even length and give M.
        dataset.putAndInsertString(DCM_PatientSex, object.patientId.size() % 2 ? "F" : "M");
        dataset.putAndInsertString(DCM_PatientBirthDate, "19700315");
        dataset.putAndInsertString(DCM_StudyDate, object.studyDate.toLatin1().constData());
        dataset.putAndInsertString(DCM_StudyTime, "101500");
        putText(dataset, DCM_AccessionNumber, QStringLiteral("ACC-") + object.studyKey, charset);
        putText(dataset, DCM_StudyID, QStringLiteral("ID-") + object.studyKey, charset);
        // The accented fixed texts here and below fit both Latin-1 and UTF-8, so they can be
        // written in whichever character set the row names.
        putText(dataset, DCM_StudyDescription, QStringLiteral("Étude ") + object.studyKey, charset);
        putText(dataset, DCM_ReferringPhysicianName, QStringLiteral("Größe^Ärztin"), charset);
        putText(dataset, DCM_InstitutionName, QStringLiteral("Klinik Süd"), charset);
        dataset.putAndInsertString(DCM_Modality, object.modality.toLatin1().constData());
        dataset.putAndInsertString(DCM_SeriesNumber, QByteArray::number(object.seriesNumber).constData());
        putText(dataset, DCM_SeriesDescription, QStringLiteral("Série ") + object.seriesKey, charset);
        dataset.putAndInsertString(DCM_SeriesDate, object.studyDate.toLatin1().constData());
        dataset.putAndInsertString(DCM_InstanceNumber, QByteArray::number(object.instanceNumber).constData());
        dataset.putAndInsertString(DCM_ContentDate, object.studyDate.toLatin1().constData());
        dataset.putAndInsertString(DCM_ContentTime, "101600");

        const QString path = QStringLiteral("%1/generated-%2.dcm").arg(folder).arg(objectIndex);
        // DcmFileFormat makes its own copy of the dataset, so the local one is still destroyed
        // normally at the end of the pass.
        DcmFileFormat file(&dataset);
        if (file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).bad())
            return {};
        paths.append(path);
    }
    return paths;
}

QStringList pydicomSampleFiles()
{
    // PYDICOM_DATA_DIR has to be a string literal supplied by the build, since QStringLiteral does
    // not accept a runtime value. The paths are not checked for existence here; a missing file
    // shows up when indexFile() tries to load it.
    const QString data = QStringLiteral(PYDICOM_DATA_DIR);
    QStringList paths;
    for (const char *name : { "CT_small.dcm", "MR_small.dcm", "JPEG-lossy.dcm", "rtplan.dcm", "rtdose.dcm",
                              "reportsi.dcm", "waveform_ecg.dcm", "liver_1frame.dcm", "test-SR.dcm" })
        paths.append(data + QStringLiteral("/test_files/") + QLatin1String(name));
    for (const char *name : { "chrFren.dcm", "chrGerm.dcm", "chrGreek.dcm", "chrRuss.dcm", "chrX1.dcm", "chrH31.dcm",
                              "chrI2.dcm", "chrHbrw.dcm", "chrArab.dcm" })
        paths.append(data + QStringLiteral("/charset_files/") + QLatin1String(name));
    return paths;
}

// Works from the top down, because a series row needs the id of its study and an object needs its
// series. On failure it returns false with the step and path in error, which must not be null.
// Rows inserted before the failing step are not removed.
bool indexFile(const QString &path, int deviceId, QString *error)
{
    DcmFileFormat file;
    if (file.loadFile(path.toLocal8Bit().constData()).bad()) {
        *error = QStringLiteral("cannot read ") + path;
        return false;
    }
    DcmDataset &dataset = *file.getDataset();
    std::unique_ptr<Study> study(studyFromEntityFields(readStudyFields(dataset)));
    if (!StudyDAO::insertOrSelect(study.get())) {
        *error = QStringLiteral("study of ") + path;
        return false;
    }
    // The series receives a separate Study carrying just the id, so the study above remains owned
    // by its own unique_ptr.
    std::unique_ptr<Series> series(seriesFromEntityFields(readSeriesFields(dataset), new Study(study->id)));
    if (!SeriesDAO::insertOrSelect(series.get())) {
        *error = QStringLiteral("series of ") + path;
        return false;
    }
    SearchFilter objectFields = readObjectFields(dataset);
    OFString transferSyntax;
    // The transfer syntax is stored in the file's meta header, not in the dataset, so
    // readObjectFields() has no way to see it and it is added by hand. Without that element the
    // field is left out of the filter.
    if (file.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, transferSyntax).good())
        objectFields.insert(EntityField::TransferSyntaxUID, QString::fromLatin1(transferSyntax.c_str()));
    // release() hands the series over to the new object; the series pointer is null from here on
    // and must not be used again.
    std::unique_ptr<DicomObject> object(createDicomObject(objectFields, series.release()));
    object->storageDevice = new DicomStorageDevice(deviceId, QString());
    if (!DicomObjectsDAO::insert(*object)) {
        *error = QStringLiteral("object of ") + path;
        return false;
    }
    return true;
}

// Lets pydicom read the same files, which gives expected values that do not depend on the toolkit
// used by the rest of the code. Callers should check error as well as the list: when the record
// count differs from the path count, the records are returned and error is set too.
QList<QVariantMap> expectedAttributes(const QStringList &paths, QString *error)
{
    QProcess python;
    // Standard output must hold nothing but the JSON, so warnings from Python are kept on standard
    // error, which also supplies the error text.
    python.setProcessChannelMode(QProcess::SeparateChannels);
    python.start(QStringLiteral("/usr/bin/python3"),
                 QStringList { TestSupport::sourceDir() + QStringLiteral("/tests/cfind/expected_attributes.py") }
                     + paths);
    if (!python.waitForFinished(120000) || python.exitCode() != 0) {
        *error = QString::fromUtf8(python.readAllStandardError());
        return {};
    }
    QList<QVariantMap> records;
    // Output that is not a JSON array parses to an empty one, and the count check below then
    // reports it as 0 files read.
    const QJsonArray array = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    for (const auto &value : array)
        records.append(value.toObject().toVariantMap());
    if (records.size() != paths.size())
        *error = QStringLiteral("pydicom read %1 of %2 files").arg(records.size()).arg(paths.size());
    return records;
}

// Keeps four outcomes apart: a missing element, an element present with no value, a value that
// cannot be converted, and text. C-FIND tests need the first two to differ, since a returned but
// empty key is not the same as a key left out.
QString responseText(DcmItem &item, const DcmTagKey &tag)
{
    OFString value;
    DcmElement *element = nullptr;
    // OFFalse limits the search to the top level, so a tag found only inside a sequence counts as
    // absent.
    if (item.findAndGetElement(tag, element, OFFalse).bad() || !element)
        return QStringLiteral("<absent>");
    if (element->getLength() == 0)
        return QString();
    if (element->getOFStringArray(value, OFTrue).bad())
        return QStringLiteral("<unreadable>");
    // Bytes are decoded as UTF-8 whatever character set the response declares.
    return QString::fromUtf8(value.c_str());
}

// Picks the text between the parentheses from findscu's verbose output: "Received Final Find
// Response (Success)" gives "Success". Without such a line, for instance after a refused
// association, the result is empty.
QString FindResult::finalStatus() const
{
    const QRegularExpression line(QStringLiteral("Received Final Find Response \\(([^)]*)\\)"));
    const QRegularExpressionMatch match = line.match(output);
    return match.hasMatch() ? match.captured(1) : QString();
}

// Gives one entry per response, placeholders included, so the lists for two tags line up index by
// index.
QStringList FindResult::texts(const DcmTagKey &tag) const
{
    QStringList values;
    for (const auto &response : responses)
        values.append(responseText(*response, tag));
    return values;
}

// A failed ASSERT leaves SetUp at once and GoogleTest skips the test body but still calls
// TearDown, which therefore has to cope with members that were never created.
void CFindServiceTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    // As the server runs: the toolkit's own messages off (the log has ours).
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);
    log = std::make_unique<DatabaseTest::LogCapture>(LogLevel::Debug);
    database = std::make_unique<TestSupport::TestDatabase>(GetParam());
    ASSERT_TRUE(database->isValid()) << qPrintable(database->errorText());

    pool = std::make_unique<DatabaseConnectionPool>(DatabaseTest::settingsOf(*database, 10), QStringLiteral("cfind-"));
    // Installed before the first DAO call, as those calls take no connection of their own.
    DatabaseConnectionPool::setInstance(pool.get());

    const QString path = dir.filePath(QStringLiteral("server.ini"));
    {
        QSettings file(path, QSettings::IniFormat);
        file.setValue(QStringLiteral("dicom/ae_title"), QLatin1String(kServerTitle));
        file.setValue(QStringLiteral("dicom/accept_unknown"), false);
        file.setValue(QStringLiteral("dicom/acse_timeout"), 30);
        file.setValue(QStringLiteral("dicom/dimse_timeout"), 120);
        file.setValue(QStringLiteral("storage/dcm_temporary_folder"), dir.filePath(QStringLiteral("incoming")));
        file.setValue(QStringLiteral("regional_pacs/enabled"), false);
        // The values must be on disk before Configuration loads the same path below.
        file.sync();
    }
    ASSERT_TRUE(Configuration::Settings::instance().load(path));

    // Unknown peers are turned off in the settings above, so the title that findscu() sends has to
    // be registered here.
    AETitle peer(0, QLatin1String(kPeerTitle), QStringLiteral("127.0.0.1"), 104, false, AETitle::Find, AETitle::Dicom,
                 QString(), QStringLiteral("find peer"), QString());
    int id = 0;
    ASSERT_TRUE(AETitleDAO::insert(peer, &id));
    // The cache is refreshed after the insert so that it includes the new peer.
    AETitlesCache::instance().reload();

    DicomStorageDevice device(-1, dir.filePath(QStringLiteral("storage")));
    device.enabled = true;
    ASSERT_TRUE(DicomStorageDevicesDAO::insert(device, &deviceId));

    port = TestSupport::freePort();
    // Started last, when configuration, peer entry and storage device are all in place, because
    // clients can connect as soon as start() succeeds.
    service = std::make_unique<StoreService>(false);
    ASSERT_TRUE(service->start(port)) << qPrintable(logText());
}

void CFindServiceTest::TearDown()
{
    // The service is null when SetUp stopped early. It goes down first so that it no longer runs
    // while the pool and database are removed.
    if (service)
        service->stop();
    service.reset();
    // The global pointer is cleared before the pool is destroyed, so it never refers to a dead
    // object. The pool in turn goes before the database it was configured for.
    DatabaseConnectionPool::setInstance(nullptr);
    pool.reset();
    database.reset();
    Configuration::Settings::instance().close();
    // Released last, so messages logged during the shutdown steps are still captured.
    log.reset();
}

FindResult CFindServiceTest::findscu(const QStringList &options, const QStringList &queryFiles, int timeoutMs)
{
    // A new folder for each run keeps responses of earlier queries out of the result. The counter
    // is shared with writeQueryFile(), so numbers may skip: query-1.dcm can be followed by
    // responses-2.
    const QString outputFolder = dir.filePath(QStringLiteral("responses-%1").arg(++runCounter));
    QDir().mkpath(outputFolder);
    // The -v option is required by finalStatus(), which searches the verbose output, and -X with
    // -od makes findscu save the responses as files in the folder.
    QStringList arguments { QStringLiteral("-v"),        QStringLiteral("-aet"),
                            QLatin1String(kPeerTitle),   QStringLiteral("-aec"),
                            QLatin1String(kServerTitle), QStringLiteral("-X"),
                            QStringLiteral("-od"),       outputFolder };
    arguments << options << QStringLiteral("127.0.0.1") << QString::number(port) << queryFiles;

    const TestSupport::ProcessResult run = TestSupport::runTool(QStringLiteral("findscu"), arguments, timeoutMs);
    FindResult result;
    result.finished = run.finished;
    result.exitCode = run.exitCode;
    result.output = run.output;

    // Sorting by name gives the responses a fixed order instead of whatever the file system
    // returns.
    QStringList files = QDir(outputFolder).entryList({ QStringLiteral("rsp*.dcm") }, QDir::Files, QDir::Name);
    for (const QString &name : files) {
        DcmFileFormat file;
        if (file.loadFile(QDir(outputFolder).filePath(name).toLocal8Bit().constData()).good())
            result.responses.push_back(std::make_unique<DcmDataset>(*file.getDataset()));
        else
            ADD_FAILURE() << "unreadable response " << qPrintable(name);
    }
    return result;
}

QString CFindServiceTest::writeQueryFile(DcmDataset &identifier)
{
    const QString path = dir.filePath(QStringLiteral("query-%1.dcm").arg(++runCounter));
    DcmFileFormat file(&identifier);
    // EXPECT is used because ASSERT needs a function returning void. The path is returned even if
    // saving failed.
    EXPECT_TRUE(file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good());
    return path;
}

void CFindServiceTest::indexFiles(const QStringList &paths)
{
    for (const QString &path : paths) {
        QString error;
        // Stops at the first file that fails. ASSERT leaves just this function, so a calling test
        // carries on unless it checks for fatal failures itself.
        ASSERT_TRUE(indexFile(path, deviceId, &error)) << qPrintable(error);
    }
}

// Fills the tables with many plain studies of one series each, without files or object rows. Ids 1
// to count are written explicitly, so a second call would reuse the same ids. The prefix goes into
// the SQL text as it is and must not contain quotes.
void CFindServiceTest::addStudyRows(int count, const QString &prefix)
{
    constexpr int batch = 500;
    QSqlQuery query(database->connection());
    // Rows are sent in groups to keep the number and size of statements moderate: a count of 1200
    // gives ids 1–500, 501–1000 and 1001–1200. A count of 0 sends nothing.
    for (int first = 1; first <= count; first += batch) {
        QStringList studies;
        QStringList series;
        for (int id = first; id < first + batch && id <= count; ++id) {
            studies.append(
                QStringLiteral("(%1, 'BULK-%1', 'BULK^PATIENT^%1', '%2.%1', '20240101')").arg(id).arg(prefix));
            series.append(QStringLiteral("(%1, %1, '%2.%1.1', 'CT', 1)").arg(id).arg(prefix));
        }
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO DICOM_STUDIES (ID, PID, PATIENT_NAME, STUDY_UID, "
                                              "STUDY_DATE) VALUES ")
                               + studies.join(QLatin1Char(','))))
            << qPrintable(query.lastError().text());
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO DICOM_SERIES (ID, STUDY_ID, SERIES_UID, SERIES_MODALITY, "
                                              "SERIES_NUMBER) VALUES ")
                               + series.join(QLatin1Char(','))))
            << qPrintable(query.lastError().text());
    }
}

void CFindServiceTest::useUnreachablePool()
{
    // The assignment below destroys the old pool, so it is taken out of global use first.
    DatabaseConnectionPool::setInstance(nullptr);
    // The new pool gets a port just reported as free instead of the database's own, so no database
    // server is expected to answer there. The database member is untouched, and TearDown handles
    // the replacement pool like the first one.
    pool = std::make_unique<DatabaseConnectionPool>(DatabaseTest::settingsOf(*database, 4, TestSupport::freePort()),
                                                    QStringLiteral("cfind-unreachable-"));
    // Set before the pool is installed, so no user of the global instance meets the default
    // timeout.
    pool->setAcquireTimeout(0);
    DatabaseConnectionPool::setInstance(pool.get());
}

} // namespace CFindTest
