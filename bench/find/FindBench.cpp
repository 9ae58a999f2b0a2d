// Latency of study-level C-FIND queries (findscu, Study Root) over an archive
// of 10,000 indexed studies: this server's Store service on a real database
// beside DCMTK's dcmqrscp holding the same studies, in the same run. Prints
// figures; asserts nothing.
//
// dcmqrscp's index holds at most 500 studies per storage area (a limit built
// into DCMTK), so it holds the studies in areas of 500, each its own AE
// title. The figures come in two tables: the first 500 studies, one area
// against this server holding the same 500; then all studies, this server
// answering one query against dcmqrscp answering the same query area by area
// (the sum of its runs).
//
//   find_bench [QPSQL|QMYSQL] [studies] [repetitions]

#include "bench/support/BenchProgram.h"
#include "core/Configuration.h"
#include "database/AETitle.h"
#include "database/AETitleDAO.h"
#include "database/DatabaseConnectionPool.h"
#include "dicom/net/AETitlesCache.h"
#include "dicom/net/StoreService.h"
#include "tests/database/DatabaseTestSupport.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const char *const serverTitle = "BENCH_PACS";
// dcmqrscp's largest storage area (DB_UpperMaxStudies of its index).
constexpr int kAreaStudies = 500;
const char *const peerTitle = "BENCHSCU";
const QString uidRoot = QStringLiteral("1.2.826.0.1.3680043.10.5434");

// The values of study n, the same in the files and in the index rows.
struct StudyValues
{
    QString patientId;
    QString patientName;
    QString studyUid;
    QString seriesUid;
    QString sopUid;
    QString date;
    QString modality;
};

StudyValues studyValues(int n)
{
    static const char *const modalities[] = { "CT", "MR", "US", "CR", "DX" };
    StudyValues values;
    values.patientId = QStringLiteral("PAT%1").arg(n % 2500, 5, 10, QLatin1Char('0'));
    values.patientName = QStringLiteral("BENCH^PATIENT%1").arg(n % 2500, 5, 10, QLatin1Char('0'));
    values.studyUid = QStringLiteral("%1.%2").arg(uidRoot).arg(n);
    values.seriesUid = values.studyUid + QStringLiteral(".1");
    values.sopUid = values.seriesUid + QStringLiteral(".1");
    values.date
        = QStringLiteral("2024%1%2").arg(1 + n % 12, 2, 10, QLatin1Char('0')).arg(1 + n % 28, 2, 10, QLatin1Char('0'));
    values.modality = QLatin1String(modalities[n % 5]);
    return values;
}

bool writeStudyFile(const QString &path, const StudyValues &values)
{
    DcmFileFormat file;
    DcmDataset *dataset = file.getDataset();
    dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    dataset->putAndInsertString(DCM_SOPInstanceUID, values.sopUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_StudyInstanceUID, values.studyUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_SeriesInstanceUID, values.seriesUid.toLatin1().constData());
    dataset->putAndInsertString(DCM_PatientID, values.patientId.toLatin1().constData());
    dataset->putAndInsertString(DCM_PatientName, values.patientName.toLatin1().constData());
    dataset->putAndInsertString(DCM_StudyDate, values.date.toLatin1().constData());
    dataset->putAndInsertString(DCM_StudyTime, "101500");
    dataset->putAndInsertString(DCM_AccessionNumber, values.studyUid.right(8).toLatin1().constData());
    dataset->putAndInsertString(DCM_StudyID, "1");
    dataset->putAndInsertString(DCM_Modality, values.modality.toLatin1().constData());
    dataset->putAndInsertString(DCM_SeriesNumber, "1");
    dataset->putAndInsertString(DCM_InstanceNumber, "1");
    return file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).good();
}

// The index rows of studies from to last, many per statement.
bool indexStudies(QSqlDatabase connection, int from, int last, int deviceId)
{
    constexpr int batch = 500;
    QSqlQuery query(connection);
    for (int first = from; first <= last; first += batch) {
        QStringList studies;
        QStringList series;
        QStringList statuses;
        QStringList objects;
        for (int n = first; n < first + batch && n <= last; ++n) {
            const StudyValues v = studyValues(n);
            studies.append(
                QStringLiteral("(%1, '%2', '%3', '%4', '%5', '101500', '%6', '1')")
                    .arg(QString::number(n), v.patientId, v.patientName, v.studyUid, v.date, v.studyUid.right(8)));
            series.append(QStringLiteral("(%1, %1, '%2', '%3', 1)").arg(QString::number(n), v.seriesUid, v.modality));
            statuses.append(QStringLiteral("(%1, 2.1)").arg(n));
            objects.append(QStringLiteral("(%1, %1, '%2', '%3', '1.2.840.10008.1.2.1', '1', %4)")
                               .arg(QString::number(n), v.sopUid, QLatin1String(UID_SecondaryCaptureImageStorage),
                                    QString::number(deviceId)));
        }
        const QStringList statements {
            QStringLiteral("INSERT INTO DICOM_STUDIES (ID, PID, PATIENT_NAME, STUDY_UID, STUDY_DATE, STUDY_TIME, "
                           "STUDY_ACCESSION_NUMBER, STUDY_ID) VALUES ")
                + studies.join(QLatin1Char(',')),
            QStringLiteral(
                "INSERT INTO DICOM_SERIES (ID, STUDY_ID, SERIES_UID, SERIES_MODALITY, SERIES_NUMBER) VALUES ")
                + series.join(QLatin1Char(',')),
            QStringLiteral("INSERT INTO SERIES_STATUSES (SERIES_ID, VERSION) VALUES ")
                + statuses.join(QLatin1Char(',')),
            QStringLiteral("INSERT INTO DICOM_OBJECTS (ID, SERIES_ID, SOP_INSTANCE_UID, SOP_CLASS_UID, "
                           "TRANSFER_SYNTAX_UID, OBJECT_NUMBER, STORAGE_DEVICE_ID) VALUES ")
                + objects.join(QLatin1Char(',')),
        };
        for (const QString &statement : statements) {
            if (!query.exec(statement)) {
                std::fprintf(stderr, "indexing failed: %s\n", qPrintable(query.lastError().text()));
                return false;
            }
        }
    }
    return true;
}

bool waitForPort(int port, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(100);
    }
    return false;
}

// Wall time of one findscu run in milliseconds; -1 when it failed. verbose
// counts the answers (findscu then prints every one, which costs time).
double findscuMs(int port, const QString &calledTitle, const QStringList &keys, bool verbose, int *answers)
{
    QStringList arguments { verbose ? QStringLiteral("-v") : QStringLiteral("-q"), QStringLiteral("-S") };
    arguments << QStringLiteral("-aet") << QLatin1String(peerTitle) << QStringLiteral("-aec") << calledTitle;
    for (const QString &key : keys)
        arguments << QStringLiteral("-k") << key;
    arguments << QStringLiteral("127.0.0.1") << QString::number(port);
    QElapsedTimer timer;
    timer.start();
    const std::unique_ptr<QProcess> process = TestSupport::startTool(QStringLiteral("findscu"), arguments);
    QByteArray output;
    // Read while it runs: a full pipe would stall findscu and the timing.
    while (!process->waitForFinished(50))
        output += process->readAll();
    const double elapsed = double(timer.nsecsElapsed()) / 1e6;
    output += process->readAll();
    if (answers)
        *answers = output.count("Find Response: ");
    if (process->exitCode() != 0 || (verbose && !output.contains("Received Final Find Response (Success)"))) {
        std::fprintf(stderr, "findscu against %s failed:\n%s\n", qPrintable(calledTitle),
                     output.right(2000).constData());
        return -1;
    }
    return elapsed;
}

// One query against each server: this one on its port, dcmqrscp once per
// given storage area (the runs summed).
struct Servers
{
    int port = 0;
    int referencePort = 0;
    QStringList referenceTitles;
};

void measure(const Servers &servers, const char *name, const QStringList &keys, int repetitions)
{
    int ourAnswers = 0;
    int theirAnswers = 0;
    findscuMs(servers.port, QLatin1String(serverTitle), keys, true, &ourAnswers);
    for (const QString &title : servers.referenceTitles) {
        int answers = 0;
        findscuMs(servers.referencePort, title, keys, true, &answers);
        theirAnswers += answers;
    }
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < repetitions; ++i) {
        ours.push_back(findscuMs(servers.port, QLatin1String(serverTitle), keys, false, nullptr));
        double sum = 0;
        for (const QString &title : servers.referenceTitles)
            sum += findscuMs(servers.referencePort, title, keys, false, nullptr);
        theirs.push_back(sum);
    }
    std::printf("%-30s %8d %12.1f %8d %12.1f\n", name, ourAnswers, BenchProgram::median(ours), theirAnswers, BenchProgram::median(theirs));
    std::fflush(stdout);
}

void measureAll(const Servers &servers, int repetitions)
{
    const struct
    {
        const char *name;
        QStringList keys;
    } queries[] = {
        { "all studies",
          { "QueryRetrieveLevel=STUDY", "StudyInstanceUID", "PatientName", "PatientID", "StudyDate", "AccessionNumber",
            "ModalitiesInStudy" } },
        { "one patient by ID",
          { "QueryRetrieveLevel=STUDY", "PatientID=PAT00042", "StudyInstanceUID", "PatientName", "StudyDate" } },
        { "name wildcard and date range",
          { "QueryRetrieveLevel=STUDY", "PatientName=BENCH^PATIENT001*", "StudyDate=20240301-20240331",
            "StudyInstanceUID" } },
    };
    std::printf("%-30s %8s %12s %8s %12s\n", "query", "answers", "this server", "answers", "dcmqrscp");
    for (const auto &query : queries)
        measure(servers, query.name, query.keys, repetitions);
}

QString areaTitle(int area)
{
    return QStringLiteral("BENCH_QR%1").arg(area + 1, 2, 10, QLatin1Char('0'));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The listener's connection lines would drown the figures.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QString driver = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("QPSQL");
    const int studies = argc > 2 ? std::max(1, atoi(argv[2])) : 10000;
    const int repetitions = argc > 3 ? std::max(1, atoi(argv[3])) : 5;
    const int areas = (studies + kAreaStudies - 1) / kAreaStudies;

    QTemporaryDir dir;
    TestSupport::TestDatabase database(driver);
    if (!dir.isValid() || !database.isValid()) {
        std::fprintf(stderr, "no database: %s\n", qPrintable(database.errorText()));
        return 1;
    }

    // The files, in dcmqrscp's storage areas, registered with its index.
    std::printf("Writing %d study files into %d storage areas of dcmqrscp...\n", studies, areas);
    std::fflush(stdout);
    QString aeTable;
    for (int area = 0; area < areas; ++area) {
        const QString storage = dir.filePath(QStringLiteral("dcmqrscp/area%1").arg(area + 1));
        QDir().mkpath(storage);
        QStringList files;
        for (int n = area * kAreaStudies + 1; n <= std::min(studies, (area + 1) * kAreaStudies); ++n) {
            const QString path = QStringLiteral("%1/study%2.dcm").arg(storage).arg(n);
            if (!writeStudyFile(path, studyValues(n))) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
            files.append(path);
        }
        QProcess index;
        index.setProcessChannelMode(QProcess::MergedChannels);
        index.start(QStringLiteral("dcmqridx"), QStringList { storage } + files);
        if (!index.waitForFinished(600000) || index.exitStatus() != QProcess::NormalExit || index.exitCode() != 0) {
            std::fprintf(stderr, "dcmqridx failed: %s\n", index.readAll().constData());
            return 1;
        }
        aeTable += QStringLiteral("%1 %2 RW (%3, 1024mb) ANY\n").arg(areaTitle(area), storage).arg(kAreaStudies);
    }
    Servers servers;
    servers.referencePort = TestSupport::freePort();
    const QString config = dir.filePath(QStringLiteral("dcmqrscp.cfg"));
    {
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("NetworkTCPPort = %1\nMaxPDUSize = 131072\nMaxAssociations = 16\n"
                                  "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
                                  "AETable BEGIN\n%2AETable END\n")
                       .arg(servers.referencePort)
                       .arg(aeTable)
                       .toLatin1());
    }
    QProcess reference;
    reference.setProcessChannelMode(QProcess::MergedChannels);
    // One process per association, as it runs by default.
    reference.start(QStringLiteral("dcmqrscp"), { QStringLiteral("-c"), config });
    if (!waitForPort(servers.referencePort, 20000)) {
        std::fprintf(stderr, "dcmqrscp does not listen: %s\n", reference.readAll().constData());
        return 1;
    }

    // This server: settings, pool, the peer's right to query, the Store service.
    const QString settingsPath = dir.filePath(QStringLiteral("server.ini"));
    {
        QSettings settings(settingsPath, QSettings::IniFormat);
        settings.setValue(QStringLiteral("dicom/ae_title"), QLatin1String(serverTitle));
        settings.setValue(QStringLiteral("dicom/accept_unknown"), false);
        settings.setValue(QStringLiteral("storage/dcm_temporary_folder"), dir.filePath(QStringLiteral("incoming")));
    }
    Configuration::Settings::instance().load(settingsPath);
    DatabaseConnectionPool pool(DatabaseTest::settingsOf(database, 8), QStringLiteral("find-bench-"));
    DatabaseConnectionPool::setInstance(&pool);
    int id = 0;
    AETitleDAO::insert(AETitle(0, QLatin1String(peerTitle), QStringLiteral("127.0.0.1"), 104, false, AETitle::Find,
                               AETitle::Dicom, QString(), QStringLiteral("bench"), QString()),
                       &id);
    AETitlesCache::instance().reload();
    QSqlQuery statement(database.connection());
    statement.exec(QStringLiteral("INSERT INTO DICOM_STORAGE_DEVICES (ID, STORAGE_PATH, ENABLED, FREE_SPACE) VALUES "
                                  "(1, '%1', 1, 1000)")
                       .arg(dir.filePath(QStringLiteral("storage"))));
    servers.port = TestSupport::freePort();
    StoreService service(false);
    if (!service.start(servers.port)) {
        std::fprintf(stderr, "the Store service does not listen\n");
        return 1;
    }
    const auto index = [&](int from, int last) {
        std::printf("Indexing studies %d to %d in %s...\n", from, last, qPrintable(driver));
        std::fflush(stdout);
        const bool indexed = indexStudies(database.connection(), from, last, 1);
        statement.exec(QStringLiteral("ANALYZE %1 DICOM_STUDIES, DICOM_SERIES, DICOM_OBJECTS")
                           .arg(database.isPostgreSql() ? QString() : QStringLiteral("TABLE")));
        return indexed;
    };

    const int firstArea = std::min(studies, kAreaStudies);
    if (!index(1, firstArea))
        return 1;
    servers.referenceTitles = QStringList { areaTitle(0) };
    std::printf("\nStudy-level C-FIND over %d studies, %s; median of %d quiet findscu runs, ms per run\n", firstArea,
                qPrintable(driver), repetitions);
    measureAll(servers, repetitions);

    if (studies > firstArea) {
        if (!index(firstArea + 1, studies))
            return 1;
        servers.referenceTitles.clear();
        for (int area = 0; area < areas; ++area)
            servers.referenceTitles.append(areaTitle(area));
        std::printf("\nStudy-level C-FIND over %d studies, %s; median of %d quiet findscu runs, ms per run; "
                    "dcmqrscp: the sum of one run per storage area (%d areas)\n",
                    studies, qPrintable(driver), repetitions, areas);
        measureAll(servers, repetitions);
    }

    reference.kill();
    reference.waitForFinished();
    service.stop();
    DatabaseConnectionPool::setInstance(nullptr);
    return 0;
}
