// The DICOMweb service of the real binary on PostgreSQL and MariaDB: objects
// stored with storescu, retrieved with curl, parts read back by pydicom.
// Other loopback addresses play other clients: 127.0.0.2 unknown, 127.0.0.3
// a find-only client, 127.0.0.4 a trusted proxy.
#include "tests/dicomweb/WadoRsServiceFixture.h"
#include "tests/support/SmallFilesystem.h"

#include <QFileInfo>
#include <QHostInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>

#include <functional>
#include <memory>
#include <vector>

using namespace TestSupport;
using namespace WadoRsTesting;

namespace {

TEST_P(WadoRsServiceTest, StudiesComeBackAsStored)
{
    const QStringList samples { sample("CT_small.dcm"), sample("MR_small.dcm"), sample("rtdose.dcm"),
                                sample("SC_rgb_small_odd.dcm"), sample("JPEG-lossy.dcm"), sample("JPEG2000.dcm") };
    ASSERT_TRUE(store(samples));
    // Some samples share a study: each study answers all of its own.
    QMap<QString, QStringList> sopsOfStudy;
    for (const QString &file : samples)
        sopsOfStudy[uidOf(file, DCM_StudyInstanceUID)] << uidOf(file, DCM_SOPInstanceUID);
    for (auto study = sopsOfStudy.cbegin(); study != sopsOfStudy.cend(); ++study) {
        SCOPED_TRACE(study.key().toStdString());
        for (const QString &accept : { QString(kDicomAccept), QString(kDicomAccept) + "; transfer-syntax=*" }) {
            const Answer answer = retrieve("/studies/" + study.key(), accept);
            ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
            EXPECT_EQ(answer.header("content-type"),
                      "multipart/related; type=application/dicom; boundary=" + answer.boundary());
            const QList<QJsonObject> parts = partsOf(answer, samples);
            QStringList sops;
            for (const QJsonObject &part : parts) {
                sops << part["sop"].toString();
                // Implicit VR Little Endian never goes over the web: rtdose comes as Explicit VR Little Endian.
                const bool implicit = part["sop"].toString() == uidOf(sample("rtdose.dcm"), DCM_SOPInstanceUID);
                EXPECT_EQ(part["sameAsStoredFile"].toBool(), !implicit);
                if (implicit) {
                    EXPECT_EQ(part["transferSyntax"].toString(), "1.2.840.10008.1.2.1");
                }
                EXPECT_TRUE(part["differences"].toArray().isEmpty()) << QJsonDocument(part).toJson().constData();
                const QJsonObject headers = part["headers"].toObject();
                EXPECT_EQ(headers["content-length"].toString().toInt(), part["size"].toInt());
                EXPECT_EQ(headers["content-type"].toString(), "application/dicom");
                EXPECT_EQ(headers["content-disposition"].toString(),
                          QStringLiteral("form-data; name=\"%1\"; filename=\"%1\"").arg(part["sop"].toString()));
            }
            sops.sort();
            QStringList expected = study.value();
            expected.sort();
            EXPECT_EQ(sops, expected);
        }
    }

    // The series and the instance of CT_small; octet-stream names only the answer's type.
    const QString ct = sample("CT_small.dcm");
    const QString seriesPath = "/studies/" + uidOf(ct, DCM_StudyInstanceUID) + "/series/" + uidOf(ct, DCM_SeriesInstanceUID);
    const QString instancePath = seriesPath + "/instances/" + uidOf(ct, DCM_SOPInstanceUID);
    for (const QString &path : { seriesPath, instancePath }) {
        const Answer answer = retrieve(path, "multipart/related; type=application/octet-stream");
        ASSERT_EQ(answer.status, 200) << qPrintable(path);
        EXPECT_TRUE(answer.header("content-type").startsWith("multipart/related; type=application/octet-stream; "));
        const QList<QJsonObject> parts = partsOf(answer, samples);
        ASSERT_EQ(parts.size(), 1);
        EXPECT_TRUE(parts.first()["sameAsStoredFile"].toBool());
    }
    // An instance under another series than its own.
    const QString mr = sample("MR_small.dcm");
    EXPECT_EQ(retrieve("/studies/" + uidOf(ct, DCM_StudyInstanceUID) + "/series/" + uidOf(mr, DCM_SeriesInstanceUID)
                       + "/instances/" + uidOf(ct, DCM_SOPInstanceUID))
                  .status,
              404);
}

TEST_P(WadoRsServiceTest, ConversionToTheAskedTransferSyntax)
{
    const QString ct = sample("CT_small.dcm");
    ASSERT_TRUE(store({ ct }));
    const QString path = "/studies/" + uidOf(ct, DCM_StudyInstanceUID);

    const Answer j2k = retrieve(path, QString(kDicomAccept) + "; transfer-syntax=1.2.840.10008.1.2.4.90");
    ASSERT_EQ(j2k.status, 200);
    QList<QJsonObject> parts = partsOf(j2k, { ct }, true);
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts.first()["transferSyntax"].toString(), "1.2.840.10008.1.2.4.90");
    EXPECT_TRUE(parts.first()["samePixels"].toBool());
    EXPECT_EQ(parts.first()["headers"].toObject()["content-length"].toString().toInt(), parts.first()["size"].toInt());

    // Not offered for conversion: explicit little endian.
    const Answer other = retrieve(path, QString(kDicomAccept) + "; transfer-syntax=1.2.840.10008.1.2.4.100");
    ASSERT_EQ(other.status, 200);
    parts = partsOf(other, { ct });
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts.first()["transferSyntax"].toString(), "1.2.840.10008.1.2.1");
    EXPECT_TRUE(parts.first()["differences"].toArray().isEmpty())
        << QJsonDocument(parts.first()).toJson().constData();
}

TEST_P(WadoRsServiceTest, PartsInSeriesThenInstanceOrderAndPartialAnswers)
{
    const QString first = "1.2.826.0.1.3680043.2.1125.77.2.1";
    const QString second = "1.2.826.0.1.3680043.2.1125.77.2.2";
    const QStringList files { derived("a.dcm", second, 2, "1.2.826.0.1.3680043.2.1125.77.3.1", 1),
                              derived("b.dcm", first, 1, "1.2.826.0.1.3680043.2.1125.77.3.2", 2),
                              derived("c.dcm", first, 1, "1.2.826.0.1.3680043.2.1125.77.3.3", 1) };
    ASSERT_TRUE(store(files));
    const QString study = "/studies/1.2.826.0.1.3680043.2.1125.77.1";
    const auto sopsOf = [&](const Answer &answer) {
        QStringList sops;
        for (const QJsonObject &part : partsOf(answer, files))
            sops << part["sop"].toString().section('.', -1);
        return sops;
    };
    const Answer answer = retrieve(study);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(sopsOf(answer), (QStringList { "3", "2", "1" }));

    // Converted objects go out one at a time as the answer is sent. One whose
    // file cannot be read once the answer is under way (the second, cut
    // short) breaks the answer off: the status went out with the first part,
    // so the client must see the answer incomplete, never a whole-looking
    // study without it.
    const QString converted = QString(kDicomAccept) + "; transfer-syntax=1.2.840.10008.1.2.1";
    const QString broken = storedFileOf("1.2.826.0.1.3680043.2.1125.77.3.2");
    ASSERT_FALSE(broken.isEmpty());
    ASSERT_TRUE(QFile::resize(broken, 300));
    Answer partial = retrieve(study, converted);
    EXPECT_EQ(partial.status, 200);
    EXPECT_EQ(partial.exitCode, 18) << "curl saw the answer complete";
    EXPECT_EQ(namedParts(partial), (QStringList { "1.2.826.0.1.3680043.2.1125.77.3.3" }));
    EXPECT_FALSE(partial.body.contains("--" + partial.boundary().toLatin1() + "--"));
    EXPECT_TRUE(
        logText().contains("the stored file of object 1.2.826.0.1.3680043.2.1125.77.3.2 cannot be read: " + broken));
    // One that cannot be read before any part is made (the first): left out, 206.
    const QString leading = storedFileOf("1.2.826.0.1.3680043.2.1125.77.3.3");
    ASSERT_FALSE(leading.isEmpty());
    ASSERT_TRUE(QFile::resize(leading, 300));
    partial = retrieve(study, converted);
    EXPECT_EQ(partial.status, 206);
    EXPECT_EQ(partial.exitCode, 0);
    EXPECT_EQ(sopsOf(partial), (QStringList { "1" }));
    // Its instance alone: nothing left.
    EXPECT_EQ(retrieve(study + "/series/" + first + "/instances/1.2.826.0.1.3680043.2.1125.77.3.2", converted).status, 404);
}

// The UIDs value_bound_study.py wrote its objects with (its study, series,
// and "mr8", "mr16", "damaged").
QJsonObject valueBoundStudy(const QString &folder, const QString &first, bool damaged = false)
{
    QStringList arguments { sourceDir() + "/tests/dicomweb/value_bound_study.py", folder, first };
    if (damaged)
        arguments << "--damaged";
    const ProcessResult made = runTool("/usr/bin/python3", arguments);
    EXPECT_TRUE(made.succeeded()) << qPrintable(made.output);
    return QJsonDocument::fromJson(made.output.trimmed().split('\n').last().toUtf8()).object();
}

bool hasClosingDelimiter(const Answer &answer)
{
    return answer.body.contains("--" + answer.boundary().toLatin1() + "--");
}

// A study asked in a syntax that one of its objects cannot go in (a JPEG
// baseline copy of an MR image's 16-bit values): the answer leaves that
// object out and says so, 206 with its closing delimiter, whichever object
// comes first; the series alike, and the instance alone is 404. In a
// lossless syntax both go (200); a study whose every object converts is 200.
TEST_P(WadoRsServiceTest, AnAnswerThatLeavesAnObjectOutIsPartial)
{
    const QString baseline = QString(kDicomAccept) + "; transfer-syntax=1.2.840.10008.1.2.4.50";
    const QString lossless = QString(kDicomAccept) + "; transfer-syntax=1.2.840.10008.1.2.4.70";
    for (const QString first : { "8", "16" }) {
        SCOPED_TRACE(("the " + first + "-bit image first").toStdString());
        const QString folder = dir.filePath("values" + first);
        const QJsonObject uids = valueBoundStudy(folder, first);
        const QStringList files { folder + "/mr8.dcm", folder + "/mr16.dcm" };
        ASSERT_TRUE(store(files));
        const QString study = "/studies/" + uids["study"].toString();
        const QString series = study + "/series/" + uids["series"].toString();
        for (const QString &path : { study, series }) {
            const Answer answer = retrieve(path, baseline);
            EXPECT_EQ(answer.status, 206) << qPrintable(path);
            EXPECT_EQ(answer.exitCode, 0) << "the answer is whole";
            EXPECT_TRUE(hasClosingDelimiter(answer));
            const QList<QJsonObject> parts = partsOf(answer, files);
            ASSERT_EQ(parts.size(), 1);
            EXPECT_EQ(parts.first()["sop"].toString(), uids["mr8"].toString());
            EXPECT_EQ(parts.first()["transferSyntax"].toString(), "1.2.840.10008.1.2.4.50");
        }
        EXPECT_EQ(retrieve(series + "/instances/" + uids["mr16"].toString(), baseline).status, 404);
        EXPECT_EQ(retrieve(series + "/instances/" + uids["mr8"].toString(), baseline).status, 200);
        EXPECT_TRUE(logText().contains("change data representation is failed (" + uids["mr16"].toString()));

        const Answer whole = retrieve(study, lossless);
        EXPECT_EQ(whole.status, 200);
        EXPECT_TRUE(hasClosingDelimiter(whole));
        const QList<QJsonObject> parts = partsOf(whole, files, true);
        ASSERT_EQ(parts.size(), 2);
        QStringList sops;
        for (const QJsonObject &part : parts) {
            sops << part["sop"].toString();
            EXPECT_EQ(part["transferSyntax"].toString(), "1.2.840.10008.1.2.4.70");
            EXPECT_TRUE(part["samePixels"].toBool()) << qPrintable(part["sop"].toString());
        }
        EXPECT_EQ(sops.first(), uids[first == "8" ? "mr8" : "mr16"].toString()) << "instance order";
    }

    // Every object converts (CT, whose Rescale carries its values into 8 bits).
    QStringList copies;
    for (int i = 1; i <= 3; ++i)
        copies << derived(QStringLiteral("ct%1.dcm").arg(i), "1.2.826.0.1.3680043.2.1125.77.7.1", 1,
                          "1.2.826.0.1.3680043.2.1125.77.8." + QString::number(i), i);
    ASSERT_TRUE(store(copies));
    const Answer all = retrieve("/studies/1.2.826.0.1.3680043.2.1125.77.1", baseline);
    EXPECT_EQ(all.status, 200);
    EXPECT_TRUE(hasClosingDelimiter(all));
    const QList<QJsonObject> parts = partsOf(all, copies);
    EXPECT_EQ(parts.size(), 3);
    for (const QJsonObject &part : parts)
        EXPECT_EQ(part["transferSyntax"].toString(), "1.2.840.10008.1.2.4.50");
}

// What cannot be known before the answer starts breaks it off: an object
// stored in JPEG-LS whose stream holds other rows than its data set says is
// found out only when it is decoded. Where nothing in it decides but its
// attributes (decoded into an uncompressed syntax, or a grey image encoded
// without loss again) that is while the answer goes out: under way as 200,
// it ends without its closing delimiter after the objects before it. Where
// its values decide (JPEG baseline of an IOD without a Modality LUT) it is
// decoded before the answer starts and left out: 206, whole.
TEST_P(WadoRsServiceTest, AStreamFoundDamagedWhileItGoesOutBreaksTheAnswerOff)
{
    const QString folder = dir.filePath("damaged");
    const QJsonObject uids = valueBoundStudy(folder, "8", true);
    const QStringList files { folder + "/mr8.dcm", folder + "/mr16.dcm", folder + "/damaged.dcm" };
    ASSERT_TRUE(store(files));
    const QString study = "/studies/" + uids["study"].toString();
    const QString mr8 = uids["mr8"].toString();
    const QString mr16 = uids["mr16"].toString();
    const struct
    {
        const char *syntax;
        int status;
        QStringList parts;
    } asks[] = {
        { "1.2.840.10008.1.2.1", 200, { mr8, mr16 } },
        { "1.2.840.10008.1.2.4.90", 200, { mr8, mr16 } },
        { "1.2.840.10008.1.2.4.50", 206, { mr8 } },
    };
    for (const auto &ask : asks) {
        SCOPED_TRACE(ask.syntax);
        const Answer answer = retrieve(study, QString(kDicomAccept) + "; transfer-syntax=" + ask.syntax);
        EXPECT_EQ(answer.status, ask.status);
        EXPECT_EQ(namedParts(answer), ask.parts);
        const bool whole = ask.status == 206;
        EXPECT_EQ(answer.exitCode, whole ? 0 : 18) << "curl saw the answer whole";
        EXPECT_EQ(hasClosingDelimiter(answer), whole);
        if (whole) {
            EXPECT_EQ(partsOf(answer, files).size(), ask.parts.size());
        }
    }
    EXPECT_TRUE(logText().contains(uids["damaged"].toString() + " could not be made: the answer under way breaks off"));
}

// An indexed object whose stored file is gone, empty or no file at all is
// left out of a study, series or instance retrieval like one that cannot be
// converted: 206 with the others, 404 when none is left, and an ERROR line
// naming the file. Never a part without its object, never 200; the
// metadata and rendered roads, which read the same files, alike.
TEST_P(WadoRsServiceTest, ObjectsWhoseFilesAreGoneAreLeftOut)
{
    const QString series = "1.2.826.0.1.3680043.2.1125.77.5.1";
    const QString prefix = "1.2.826.0.1.3680043.2.1125.77.6.";
    QStringList files;
    for (int i = 1; i <= 3; ++i)
        files << derived(QStringLiteral("gone%1.dcm").arg(i), series, 1, prefix + QString::number(i), i);
    ASSERT_TRUE(store(files));
    const QString study = "/studies/1.2.826.0.1.3680043.2.1125.77.1";
    const QString seriesPath = study + "/series/" + series;
    QMap<QString, QString> stored; // last UID digit -> stored file
    for (int i = 1; i <= 3; ++i) {
        stored[QString::number(i)] = storedFileOf(prefix + QString::number(i));
        ASSERT_FALSE(stored.last().isEmpty());
        ASSERT_TRUE(QFile::copy(stored.last(), dir.filePath("kept" + QString::number(i))));
    }
    const auto restore = [&](const QString &digit) {
        QDir().rmdir(stored[digit]);
        QFile::remove(stored[digit]);
        return QFile::copy(dir.filePath("kept" + digit), stored[digit]);
    };
    const auto partCount = [](const Answer &answer) {
        if (answer.header("content-type").startsWith("application/dicom+json"))
            return int(QJsonDocument::fromJson(answer.body).array().size());
        return int(answer.body.count("--" + answer.boundary().toLatin1() + "\r\n"));
    };
    using Break = std::function<bool(const QString &path)>;
    const struct
    {
        const char *name;
        Break breakFile;
    } breakages[] = {
        { "removed", [](const QString &path) { return QFile::remove(path); } },
        { "emptied", [](const QString &path) { return QFile::resize(path, 0); } },
        { "a folder in its place", [](const QString &path) { return QFile::remove(path) && QDir().mkdir(path); } },
    };
    const struct
    {
        const char *name;
        QString resource;
        QString accept;
        bool instances;
    } roads[] = {
        // Streamed from disk, the length known; and converted while it goes out.
        { "instances as stored", "", kDicomAccept, true },
        { "instances converted", "", QString(kDicomAccept) + "; transfer-syntax=1.2.840.10008.1.2.1", true },
        { "metadata", "/metadata", "application/dicom+json", false },
        { "rendered", "/rendered", "multipart/related; type=\"image/jpeg\"", false },
    };
    for (const auto &breakage : breakages) {
        SCOPED_TRACE(breakage.name);
        ASSERT_TRUE(breakage.breakFile(stored["2"]));
        for (const auto &road : roads) {
            SCOPED_TRACE(road.name);
            for (const QString &path : { study, seriesPath }) {
                const Answer answer = retrieve(path + road.resource, road.accept);
                EXPECT_EQ(answer.status, 206) << qPrintable(path);
                EXPECT_EQ(answer.exitCode, 0);
                EXPECT_EQ(partCount(answer), 2);
                if (road.instances) {
                    QStringList sops;
                    for (const QJsonObject &part : partsOf(answer, files))
                        sops << part["sop"].toString().section('.', -1);
                    EXPECT_EQ(sops, (QStringList { "1", "3" }));
                }
            }
            EXPECT_EQ(retrieve(seriesPath + "/instances/" + prefix + "2" + road.resource, road.accept).status, 404);
        }
        EXPECT_TRUE(logText().contains("the stored file of object " + prefix + "2 cannot be read: " + stored["2"]));
        ASSERT_TRUE(restore("2"));
        EXPECT_EQ(retrieve(study).status, 200);
    }

    // Every file gone: nothing found, at every level, with an empty body.
    for (const QString &digit : stored.keys())
        ASSERT_TRUE(QFile::remove(stored[digit]));
    for (const auto &road : roads) {
        for (const QString &path : { study, seriesPath, seriesPath + "/instances/" + prefix + "1" }) {
            const Answer answer = retrieve(path + road.resource, road.accept);
            EXPECT_EQ(answer.status, 404) << road.name << " " << qPrintable(path);
            EXPECT_TRUE(answer.body.isEmpty());
        }
    }
}

TEST_P(WadoRsServiceTest, BadRequests)
{
    const QString ct = sample("CT_small.dcm");
    ASSERT_TRUE(store({ ct }));
    const QString study = "/studies/" + uidOf(ct, DCM_StudyInstanceUID);
    // No Accept header: any type, the resource's default.
    for (const QString &path : { study, study + "?accept=application/dicom" }) {
        const Answer answer = curl(path, { "-H", "Accept:" });
        EXPECT_EQ(answer.status, 200) << qPrintable(path);
        EXPECT_TRUE(answer.header("content-type").startsWith("multipart/related; type=application/dicom;"));
    }
    // Only types the resource cannot produce: 406, nothing else sent.
    for (const QString &accept : { QStringLiteral("image/png"), QStringLiteral("application/dicom+json, text/html"),
                                   QStringLiteral("multipart/related; type=application/dicom; q=0") }) {
        const Answer answer = retrieve(study, accept);
        EXPECT_EQ(answer.status, 406) << qPrintable(accept);
        EXPECT_TRUE(answer.body.isEmpty());
    }
    EXPECT_EQ(retrieve("/studies/1.2.3.4.5").status, 404);
    EXPECT_EQ(retrieve("/studies/1'%20OR%20'1'='1").status, 404);
    // Paths no other route takes are WADO-URI's, which misses its query.
    EXPECT_EQ(retrieve(study + "/unknown").status, 400);
    // DELETE is no right of any client: refused before the routes.
    const Answer deletion = curl(study, {}, "127.0.0.1", "DELETE");
    EXPECT_EQ(deletion.status, 403);
    EXPECT_EQ(deletion.body, "this method is allowed to no client");

    // Two Accept headers: negotiated in arrival order.
    const Answer two = curl(study, { "-H", "Accept: multipart/related; type=application/octet-stream", "-H",
                                     "Accept: multipart/related; type=application/dicom" });
    EXPECT_TRUE(two.header("content-type").startsWith("multipart/related; type=application/octet-stream"));
}

// A UID in a path or a WADO-URI query is a UID, never a pattern: wildcard
// and LIKE characters match only themselves, control characters are refused.
TEST_P(WadoRsServiceTest, PathUidsAreLiteral)
{
    const QString ct = sample("CT_small.dcm");
    ASSERT_TRUE(store({ ct, sample("MR_small.dcm") }));
    const QString study = uidOf(ct, DCM_StudyInstanceUID);
    const QString series = uidOf(ct, DCM_SeriesInstanceUID);
    const QString sop = uidOf(ct, DCM_SOPInstanceUID);
    const QStringList templates { "/studies/%1", "/studies/%1/metadata", "/studies/%1/rendered",
                                  "/studies/%1/thumbnail", "/studies/%1/series", "/studies/%1/instances",
                                  "/studies/S/series/%1", "/studies/S/series/%1/metadata",
                                  "/studies/S/series/%1/rendered", "/studies/S/series/%1/thumbnail",
                                  "/studies/S/series/%1/instances", "/studies/S/series/E/instances/%1",
                                  "/studies/S/series/E/instances/%1/metadata",
                                  "/studies/S/series/E/instances/%1/bulkdata",
                                  "/studies/S/series/E/instances/%1/pixeldata",
                                  "/studies/S/series/E/instances/%1/frames/1",
                                  "/studies/S/series/E/instances/%1/frames/1/rendered",
                                  "/studies/S/series/E/instances/%1/frames/1/thumbnail",
                                  "/studies/S/series/E/instances/%1/rendered",
                                  "/studies/S/series/E/instances/%1/thumbnail",
                                  "/wado?requestType=WADO&studyUID=S&seriesUID=E&objectUID=%1",
                                  "/wado?requestType=WADO&studyUID=%1&seriesUID=E&objectUID=O",
                                  "/wado?requestType=WADO&studyUID=S&seriesUID=%1&objectUID=O" };
    const struct
    {
        const char *uid;
        int status; // 0: 404, or 204 for a search
    } uids[] = { { "*", 0 }, { "1.3*", 0 }, { "%3F", 0 }, { "%25", 0 }, { "_", 0 }, { "%25%25", 0 },
                 { "1.3.6.1.4.1.5962.1.2.1.20040119072730.1232_", 0 }, { "..", 0 }, { "%2E%2E", 0 },
                 { "1.2%00", 400 }, { "1.2%0A3", 400 }, { "%01", 400 } };
    for (const QString &pattern : templates) {
        QString path = pattern;
        // The other UIDs of the path are real ones: only the one under test can go wrong.
        path.replace("/studies/S/", "/studies/" + study + "/").replace("/series/E/", "/series/" + series + "/");
        path.replace("studyUID=S", "studyUID=" + study).replace("seriesUID=E", "seriesUID=" + series);
        path.replace("objectUID=O", "objectUID=" + sop);
        for (const auto &uid : uids) {
            const QString target = path.arg(QLatin1String(uid.uid));
            const Answer answer = curl(target, { "--path-as-is", "-H", "Accept: */*" });
            const bool search = target.endsWith("/series") || target.endsWith("/instances");
            const int expected = uid.status ? uid.status : search ? 204 : 404;
            EXPECT_EQ(answer.status, expected) << qPrintable(target);
            // Never an object: nothing, or a short text for a 400 of a search.
            EXPECT_TRUE(answer.body.isEmpty() || (expected == 400 && answer.body.size() < 200)) << qPrintable(target);
        }
    }
    // The real UIDs still find the object.
    EXPECT_EQ(curl("/studies/" + study + "/series/" + series + "/instances/" + sop + "/metadata",
                   { "-H", "Accept: */*" })
                  .status,
              200);
}

TEST_P(WadoRsServiceTest, AccessRules)
{
    const Answer unknown = retrieve("/studies/1.2.3");
    EXPECT_EQ(unknown.status, 404); // known client with every right
    const Answer refused = curl("/studies/1.2.3", { "-H", "Accept: */*" }, "127.0.0.2");
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(refused.body.isEmpty());
    EXPECT_TRUE(server.waitForOutput(
        "WADO Connection from 127.0.0.2 can not find in accepted AETitle. Association will be rejected", 5000));

    // A find-only client: searches pass the rules (an empty archive finds nothing), retrieves do not.
    EXPECT_EQ(curl("/studies", { "-H", "Accept: */*" }, "127.0.0.3").status, 204);
    EXPECT_EQ(curl("/studies/1.2.3/series", { "-H", "Accept: */*" }, "127.0.0.3").status, 204);
    const QString object = "/studies/1.2.3/series/1.2.3.4/instances/1.2.3.4.5";
    const QString uri = "?requestType=WADO&studyUID=1.2.3&seriesUID=1.2.3.4&objectUID=1.2.3.4.5";
    for (const QString &path :
         { QString("/studies/1.2.3"), QString("/studies/1.2.3/metadata"), QString("/studies/1.2.3/rendered"),
           QString("/studies/1.2.3/thumbnail"), QString("/studies/1.2.3/series/1.2.3.4"), object,
           object + "/metadata", object + "/bulkdata", object + "/frames/1", object + "/frames/1/rendered",
           object + "/rendered", object + "/thumbnail", object + "/pixeldata", QString("/workitems"), "/" + uri,
           "/wado" + uri, "/wado/instances" + uri, "/wado/studies" + uri, "/studies/" + uri }) {
        const Answer answer = curl(path, { "-H", "Accept: */*" }, "127.0.0.3");
        EXPECT_EQ(answer.status, 403) << qPrintable(path);
        EXPECT_EQ(answer.body, "the get right (allowGet) is needed") << qPrintable(path);
        EXPECT_TRUE(answer.header("content-type").startsWith("text/plain")) << qPrintable(path);
    }
    const Answer store = curl("/studies/1.2.3", { "-H", "Accept: */*" }, "127.0.0.3", "POST");
    EXPECT_EQ(store.status, 403);
    EXPECT_EQ(store.body, "the store right (allowStore) is needed");
    EXPECT_TRUE(server.waitForOutput("WADO Connection from 127.0.0.3 command is not allowed for calling AETitle", 5000));

    // PUT (a workitem's state) needs the store right.
    EXPECT_EQ(curl("/workitems/1.2.3/state", {}, "127.0.0.3", "PUT").status, 403);
    // Let through, the state resource itself refuses a request without a body type.
    EXPECT_EQ(curl("/workitems/1.2.3/state", {}, "127.0.0.1", "PUT").status, 415);

    // OPTIONS of a known client passes; no origin is allowed by default, so no cross-origin lines.
    const Answer options = curl("/studies/1.2.3", {}, "127.0.0.3", "OPTIONS");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.header("access-control-allow-origin"), "");

    // Forwarding headers count only from the trusted proxy.
    const QStringList forwarded { "-H", "X-Forwarded-For: 127.0.0.3", "-H", "Accept: */*" };
    EXPECT_EQ(curl("/studies/1.2.3", forwarded, "127.0.0.4").status, 403);
    EXPECT_EQ(curl("/studies/1.2.3", forwarded, "127.0.0.2").status, 401);
}

// HEAD (curl -I) of the retrieve and search resources: for a client with
// the right, the GET's status and headers (length or chunked framing
// included) without a body; for one without it, the GET's refusal.
TEST_P(WadoRsServiceTest, HeadIsAReadWithoutTheBody)
{
    const QString ct = sample("CT_small.dcm");
    const QString implicit = sample("rtdose.dcm"); // stored in Implicit VR: sent converted, chunked
    ASSERT_TRUE(store({ ct, implicit }));
    const QString study = "/studies/" + uidOf(ct, DCM_StudyInstanceUID);
    const QString series = study + "/series/" + uidOf(ct, DCM_SeriesInstanceUID);
    const QString instance = series + "/instances/" + uidOf(ct, DCM_SOPInstanceUID);
    const QString search = "/studies?StudyInstanceUID=" + uidOf(ct, DCM_StudyInstanceUID);
    const struct
    {
        QString path;
        const char *accept;
        bool searchOnly; // a find-only client may ask it
    } resources[] = {
        { study, kDicomAccept, false },
        { series, kDicomAccept, false },
        { instance, kDicomAccept, false },
        { study + "/metadata", "application/dicom+json", false },
        { instance + "/metadata", "application/dicom+json", false },
        { "/studies/" + uidOf(implicit, DCM_StudyInstanceUID), kDicomAccept, false },
        { "/?requestType=WADO&studyUID=" + uidOf(ct, DCM_StudyInstanceUID)
              + "&seriesUID=" + uidOf(ct, DCM_SeriesInstanceUID) + "&objectUID=" + uidOf(ct, DCM_SOPInstanceUID),
          "*/*", false },
        { search, "application/dicom+json", true },
        { study + "/series", "application/dicom+json", true },
    };
    const auto framing = [](const Answer &answer) {
        QString type = answer.header("content-type");
        type.replace(QRegularExpression("boundary=[A-Za-z0-9]+"), "boundary=B");
        return QStringList { type, answer.header("content-length"), answer.header("transfer-encoding") };
    };
    for (const auto &resource : resources) {
        SCOPED_TRACE(resource.path.toStdString());
        const QStringList accept { "-H", QStringLiteral("Accept: ") + resource.accept };
        const Answer get = curl(resource.path, accept);
        ASSERT_EQ(get.status, 200) << qPrintable(get.head);
        const Answer head = curl(resource.path, accept, "127.0.0.1", "HEAD");
        EXPECT_EQ(head.status, 200) << qPrintable(head.head);
        EXPECT_EQ(framing(head), framing(get));
        EXPECT_FALSE(head.header("content-length").isEmpty() && head.header("transfer-encoding").isEmpty());

        const Answer findOnly = curl(resource.path, accept, "127.0.0.3", "HEAD");
        EXPECT_EQ(findOnly.status, resource.searchOnly ? 200 : 403);
        EXPECT_EQ(curl(resource.path, accept, "127.0.0.2", "HEAD").status, 401);
    }

    // On one connection: the HEAD's answer is its head alone, the next
    // request's answer follows it at once.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(wadoPort));
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(("HEAD " + study + " HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\nGET " + study
                  + "/metadata HTTP/1.1\r\nHost: x\r\nAccept: application/dicom+json\r\nConnection: close\r\n\r\n")
                     .toLatin1());
    QByteArray received;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
        received += socket.readAll();
    received += socket.readAll();
    const int headEnd = received.indexOf("\r\n\r\n");
    ASSERT_GT(headEnd, 0) << received.left(500).constData();
    EXPECT_TRUE(received.startsWith("HTTP/1.1 200 OK\r\n")) << received.left(500).constData();
    EXPECT_TRUE(received.mid(headEnd + 4).startsWith("HTTP/1.1 200 OK\r\n")) << received.left(1000).constData();
    EXPECT_TRUE(received.endsWith("]")) << received.right(200).constData();
}

// Behind the trusted TLS proxy (127.0.0.4) the links of searches, metadata
// and STOW answers name the scheme, host and path prefix the proxy forwards;
// the same headers from anyone else change nothing.
TEST_P(WadoRsServiceTest, LinksBehindAProxy)
{
    const QString ct = sample("CT_small.dcm");
    ASSERT_TRUE(store({ ct }));
    const QString study = uidOf(ct, DCM_StudyInstanceUID);
    const QString instance = "/studies/" + study + "/series/" + uidOf(ct, DCM_SeriesInstanceUID) + "/instances/"
        + uidOf(ct, DCM_SOPInstanceUID);
    const QString direct = QStringLiteral("http://127.0.0.1:%1").arg(wadoPort);
    const struct
    {
        const char *name;
        QString from;
        QStringList headers;
        QString base;
    } cases[] = {
        { "X-Forwarded from the proxy", "127.0.0.4",
          { "-H", "X-Forwarded-For: 127.0.0.1", "-H", "X-Forwarded-Proto: https", "-H",
            "X-Forwarded-Host: pacs.example.org" },
          "https://pacs.example.org" },
        { "Forwarded from the proxy", "127.0.0.4",
          { "-H", "Forwarded: for=127.0.0.1;proto=https;host=\"viewer.example:8443\"" },
          "https://viewer.example:8443" },
        { "a host that is no host", "127.0.0.4",
          { "-H", "X-Forwarded-For: 127.0.0.1", "-H", "X-Forwarded-Proto: https", "-H",
            "X-Forwarded-Host: evil/path\"x" },
          QStringLiteral("https://127.0.0.1:%1").arg(wadoPort) },
        { "a path prefix from the proxy", "127.0.0.4",
          { "-H", "X-Forwarded-For: 127.0.0.1", "-H", "X-Forwarded-Proto: https", "-H",
            "X-Forwarded-Host: pacs.example.org", "-H", "X-Forwarded-Prefix: /dicom-web" },
          "https://pacs.example.org/dicom-web" },
        { "a deeper prefix with a trailing slash", "127.0.0.4",
          { "-H", "X-Forwarded-For: 127.0.0.1", "-H", "X-Forwarded-Prefix: /pacs/dicom-web/" },
          direct + "/pacs/dicom-web" },
        { "a prefix that is no path", "127.0.0.4",
          { "-H", "X-Forwarded-For: 127.0.0.1", "-H", "X-Forwarded-Prefix: https://evil.example/x" }, direct },
        { "the same headers from a client", "127.0.0.1",
          { "-H", "X-Forwarded-Proto: https", "-H", "X-Forwarded-Host: pacs.example.org", "-H",
            "Forwarded: proto=https;host=other.example", "-H", "X-Forwarded-Prefix: /dicom-web" },
          direct },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Answer found = curl("/studies/" + study + "/instances", c.headers + QStringList { "-H", "Accept: */*" }, c.from);
        ASSERT_EQ(found.status, 200) << qPrintable(found.head);
        const QJsonObject result = QJsonDocument::fromJson(found.body).array().at(0).toObject();
        EXPECT_EQ(result["00081190"].toObject()["Value"].toArray().at(0).toString(), c.base + instance);

        const Answer metadata = curl(instance + "/metadata", c.headers + QStringList { "-H", "Accept: */*" }, c.from);
        ASSERT_EQ(metadata.status, 200);
        const QJsonObject object = QJsonDocument::fromJson(metadata.body).array().at(0).toObject();
        EXPECT_EQ(object["7FE00010"].toObject()["BulkDataURI"].toString(), c.base + instance + "/bulk/7FE00010");
    }
    // The STOW answer's links, the study's one too.
    const QString file = derived("p.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.30", 1);
    const QStringList forwarding { "-H", "X-Forwarded-For: 127.0.0.1", "-H", "X-Forwarded-Proto: https", "-H",
                                   "X-Forwarded-Host: pacs.example.org", "-H", "X-Forwarded-Prefix: /dicom-web" };
    for (const auto &from : { std::make_pair("127.0.0.4", "https://pacs.example.org/dicom-web"),
                              std::make_pair("127.0.0.1", "") }) {
        const QString base = *from.second ? QString::fromLatin1(from.second) : direct;
        const Answer stored = curl("/studies",
                                   QStringList { "--data-binary", "@" + file, "-H", "Content-Type: application/dicom" }
                                       + forwarding,
                                   QLatin1String(from.first), "POST");
        ASSERT_EQ(stored.status, 200) << stored.body.constData();
        const QJsonObject answer = QJsonDocument::fromJson(stored.body).object();
        EXPECT_EQ(answer["00081190"].toObject()["Value"].toArray().at(0).toString(),
                  base + "/studies/1.2.826.0.1.3680043.2.1125.77.1");
        EXPECT_EQ(answer["00081199"].toObject()["Value"].toArray().at(0).toObject()["00081190"].toObject()["Value"]
                      .toArray().at(0).toString(),
                  base + "/studies/1.2.826.0.1.3680043.2.1125.77.1/series/1.2.826.0.1.3680043.2.1125.77.2/instances/"
                         "1.2.826.0.1.3680043.2.1125.77.30");
    }
}

// DNS rebinding: a page whose own name its owner re-points at the server
// addresses it under that name; a browser's request under a name that is
// not the server's is refused on both ports, a page of the server's own
// names is served, and a client that is no browser may use any name.
TEST_P(WadoRsServiceTest, BrowsersMustNameTheServerByItsOwnNames)
{
    const QString ct = sample("CT_small.dcm");
    ASSERT_TRUE(store({ ct }));
    const struct
    {
        const char *path;
        int port;
        int served; // the status of a request the host check lets through
    } resources[] = { { "/studies", wadoPort, 200 }, { "/", httpPort, 200 }, { "/v2/about", httpPort, 401 } };
    const QString rebinding = "Sec-Fetch-Site: same-origin";
    const struct
    {
        QString host;
        QString browser; // a header only browsers send; empty: a script
        bool served;
    } cases[] = {
        { "evil.example", rebinding, false },
        { "evil.example", "Referer: http://evil.example/viewer.html", false },
        { "evil.example", "Origin: http://evil.example", false },
        { "evil.example", "Sec-Fetch-Mode: navigate", false },
        { "evil.example", QString(), true },
        { "evil.example", "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                          "Chrome/126.0 Safari/537.36", false },
        { "evil.example", "User-Agent: Mozilla/5.0 (Linux x64) node.js/20.20.2 v8/11.3.244.8", true },
        { QHostInfo::localHostName(), rebinding, true },
        { "PACS.example.org", rebinding, true },
        { "localhost", rebinding, true },
        { "127.0.0.1", rebinding, true },
    };
    for (const auto &resource : resources) {
        for (const auto &c : cases) {
            const QString label = QStringLiteral("%1 on %2 as %3 with %4")
                                      .arg(QLatin1String(resource.path))
                                      .arg(resource.port)
                                      .arg(c.host, c.browser);
            QStringList headers { "-H", QStringLiteral("Host: %1:%2").arg(c.host).arg(resource.port), "-H",
                                  "Accept: application/dicom+json" };
            if (!c.browser.isEmpty())
                headers << "-H" << c.browser;
            // An Origin of the page's own name: a same-origin request of that page.
            if (c.browser.startsWith("Origin:"))
                headers.last() += QStringLiteral(":%1").arg(resource.port);
            const Answer answer = curl(QLatin1String(resource.path), headers, "127.0.0.1", "GET", resource.port);
            EXPECT_EQ(answer.status, c.served ? resource.served : 403) << qPrintable(label);
            if (!c.served) {
                EXPECT_FALSE(answer.body.contains("\"00100010\"")) << qPrintable(label);
                EXPECT_TRUE(answer.header("content-type").startsWith("text/plain")) << qPrintable(label);
            }
        }
    }
    EXPECT_TRUE(server.waitForOutput("request of a browser under an unknown host name refused: GET evil.example", 5000));

    // A page that keeps asking is refused every time, and logged a few times.
    QStringList burst { "-s", "--interface", "127.0.0.5", "-H", QStringLiteral("Host: evil.example:%1").arg(wadoPort),
                        "-H", "Sec-Fetch-Mode: cors", "-w", "%{http_code}\n" };
    for (int i = 0; i < 300; ++i)
        burst << QStringLiteral("http://127.0.0.1:%1/studies").arg(wadoPort) << "-o" << "/dev/null";
    const ProcessResult refusedBurst = runTool("curl", burst);
    EXPECT_EQ(refusedBurst.output.count(QStringLiteral("403")), 300) << qPrintable(refusedBurst.output.left(400));
    QThread::msleep(500);
    const QStringList refusalLines = server.output().split(QLatin1Char('\n')).filter(
        QRegularExpression(QStringLiteral("unknown host name refused.*from 127\\.0\\.0\\.5")));
    EXPECT_GE(refusalLines.size(), 1);
    EXPECT_LE(refusalLines.size(), 6) << qPrintable(refusalLines.join(QLatin1Char('\n')));

    // The administration page opened by name through the trusted proxy
    // (127.0.0.4), which passes the name as X-Forwarded-Host: the page
    // loads, and its sign-in (a POST of its own origin) reaches the server.
    const QStringList proxied { "-H", "X-Forwarded-For: 127.0.0.1", "-H", "X-Forwarded-Proto: https", "-H",
                                "X-Forwarded-Host: pacs.example.org" };
    EXPECT_EQ(curl("/", proxied + QStringList { "-H", "Sec-Fetch-Mode: navigate" }, "127.0.0.4", "GET", httpPort).status,
              200);
    const QStringList signIn { "-H", "Origin: https://pacs.example.org", "--data", "" };
    EXPECT_EQ(curl("/v2/login?login=admin&password=wrong", proxied + signIn, "127.0.0.4", "POST", httpPort).status, 401);
    // Another name forwarded, or the forwarded name from a client that is no proxy: refused.
    QStringList elsewhere = proxied;
    elsewhere.last() = "X-Forwarded-Host: evil.example";
    EXPECT_EQ(curl("/", elsewhere + QStringList { "-H", "Sec-Fetch-Mode: navigate" }, "127.0.0.4", "GET", httpPort).status,
              403);
    EXPECT_EQ(curl("/v2/login?login=admin&password=wrong", proxied + signIn, "127.0.0.1", "POST", httpPort).status, 403);
}

// Metadata is the data set alone: no file meta group; an icon's pixel data
// is no link to the object's own.
TEST_P(WadoRsServiceTest, MetadataLeavesOutTheMetaGroup)
{
    const QString ct = sample("CT_small.dcm");
    const QString icon = dir.filePath("icon.dcm");
    // A copy of CT_small with an icon (Icon Image Sequence holding Pixel Data of its own).
    const ProcessResult made = runTool("/usr/bin/python3", { "-c",
        "import sys, pydicom\n"
        "from pydicom.dataset import Dataset\n"
        "ds = pydicom.dcmread(sys.argv[1])\n"
        "item = Dataset()\n"
        "item.Rows = item.Columns = 4\n"
        "item.SamplesPerPixel, item.PhotometricInterpretation = 1, 'MONOCHROME2'\n"
        "item.BitsAllocated, item.BitsStored, item.HighBit, item.PixelRepresentation = 8, 8, 7, 0\n"
        "item.PixelData = bytes(range(16))\n"
        "ds.IconImageSequence = [item]\n"
        "ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = '1.2.826.0.1.3680043.2.1125.77.31'\n"
        "ds.save_as(sys.argv[2])\n",
        ct, icon });
    ASSERT_TRUE(made.succeeded()) << qPrintable(made.output);
    ASSERT_TRUE(store({ icon }));
    const QString instance = "/studies/" + uidOf(icon, DCM_StudyInstanceUID) + "/series/"
        + uidOf(icon, DCM_SeriesInstanceUID) + "/instances/1.2.826.0.1.3680043.2.1125.77.31";
    const Answer metadata = retrieve(instance + "/metadata", "application/dicom+json");
    ASSERT_EQ(metadata.status, 200);
    const QJsonObject object = QJsonDocument::fromJson(metadata.body).array().at(0).toObject();
    for (const QString &key : object.keys())
        EXPECT_FALSE(key.startsWith("0002")) << qPrintable(key);
    EXPECT_TRUE(object.contains("00080018"));
    EXPECT_FALSE(object.contains("00280008")); // a single frame: no Number of Frames invented
    const QString link = object["7FE00010"].toObject()["BulkDataURI"].toString();
    EXPECT_TRUE(link.endsWith(instance + "/bulk/7FE00010")) << qPrintable(link);
    const QJsonObject iconItem = object["00880200"].toObject()["Value"].toArray().at(0).toObject();
    const QJsonObject iconPixels = iconItem["7FE00010"].toObject();
    EXPECT_FALSE(iconPixels.contains("BulkDataURI")) << QJsonDocument(iconItem).toJson().constData();
    EXPECT_EQ(QByteArray::fromBase64(iconPixels["InlineBinary"].toString().toLatin1()).size(), 16);
}

// The image loader of the Cornerstone viewer reads the server's frames of
// JPEG baseline, JPEG-LS, JPEG 2000 and RLE objects as it does in a browser
// (its Accept value, its multipart reader that looks for "Content-Type:",
// its decoders), and the pixels equal pydicom's decoding of the original.
TEST_P(WadoRsServiceTest, ViewerImageLoaderDecodesFrames)
{
    // A grey JPEG baseline object: dcmcjpeg's compression of an 8-bit sample.
    const ProcessResult compressed = runTool("dcmcjpeg", { "+eb", sample("image_dfl.dcm"), dir.filePath("grey_jpeg.dcm") });
    ASSERT_TRUE(compressed.succeeded()) << qPrintable(compressed.output);
    const struct
    {
        const char *stored;
        const char *original; // decoded by pydicom
        const char *transferSyntax;
    } objects[] = {
        { "grey_jpeg.dcm", "grey_jpeg.dcm", "1.2.840.10008.1.2.4.50" },
        { "MR_small_jpeg_ls_lossless.dcm", "MR_small.dcm", "1.2.840.10008.1.2.4.80" },
        { "JPEG2000.dcm", "JPEG2000.dcm", "1.2.840.10008.1.2.4.91" },
        { "MR_small_RLE.dcm", "MR_small.dcm", "1.2.840.10008.1.2.5" },
    };
    int copy = 0;
    for (const auto &object : objects) {
        SCOPED_TRACE(object.stored);
        // The MR samples share their UIDs: each goes in as an instance of its own.
        const QString file = dir.filePath(QStringLiteral("copy-") + QLatin1String(object.stored));
        const QString source = QFile::exists(dir.filePath(QLatin1String(object.stored)))
            ? dir.filePath(QLatin1String(object.stored))
            : sample(QLatin1String(object.stored));
        ASSERT_TRUE(QFile::copy(source, file));
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
        ++copy;
        const ProcessResult renamed = runTool(
            "dcmodify", { "-nb", "-i", QStringLiteral("(0020,000E)=1.2.826.0.1.3680043.2.1125.79.%1").arg(copy), "-i",
                          QStringLiteral("(0008,0018)=1.2.826.0.1.3680043.2.1125.79.%1.1").arg(copy), file });
        ASSERT_TRUE(renamed.succeeded()) << qPrintable(renamed.output);
        ASSERT_EQ(uidOf(file, DCM_TransferSyntaxUID), QLatin1String(object.transferSyntax));
        ASSERT_TRUE(store({ file }));
        const QString out = dir.filePath(QStringLiteral("viewer-%1").arg(QLatin1String(object.stored)));
        ASSERT_TRUE(QDir().mkpath(out));
        const ProcessResult loaded = runTool(
            "node", { sourceDir() + "/tests/dicomweb/js/viewer_frames.mjs", QStringLiteral("http://127.0.0.1:%1").arg(wadoPort),
                      uidOf(file, DCM_StudyInstanceUID), uidOf(file, DCM_SeriesInstanceUID),
                      uidOf(file, DCM_SOPInstanceUID), out });
        ASSERT_TRUE(loaded.succeeded()) << qPrintable(loaded.output);
        // The loader took the part's type (and so the syntax it decodes) from the part headers.
        EXPECT_TRUE(loaded.output.contains(QStringLiteral("\"transferSyntax\":\"%1\"").arg(QLatin1String(object.transferSyntax))))
            << qPrintable(loaded.output);
        const QString original = QFile::exists(dir.filePath(QLatin1String(object.original)))
            ? dir.filePath(QLatin1String(object.original))
            : sample(QLatin1String(object.original));
        const ProcessResult compared
            = runTool("/usr/bin/python3", { sourceDir() + "/tests/dicomweb/viewer_pixels.py", original, out });
        ASSERT_TRUE(compared.succeeded()) << qPrintable(compared.output);
        int frames = 0;
        for (const QString &line : compared.output.split('\n', Qt::SkipEmptyParts)) {
            if (!line.startsWith('{'))
                continue;
            ++frames;
            EXPECT_TRUE(QJsonDocument::fromJson(line.toUtf8()).object().value("equal").toBool()) << qPrintable(line);
        }
        EXPECT_GE(frames, 1);
    }

    // The frames answer as that viewer reads it: headers in their usual case.
    const QString jls = dir.filePath("copy-MR_small_jpeg_ls_lossless.dcm");
    const Answer frame = retrieve("/studies/" + uidOf(jls, DCM_StudyInstanceUID) + "/series/"
                                      + uidOf(jls, DCM_SeriesInstanceUID) + "/instances/" + uidOf(jls, DCM_SOPInstanceUID)
                                      + "/frames/1",
                                  "multipart/related; type=application/octet-stream; transfer-syntax=*");
    ASSERT_EQ(frame.status, 200);
    EXPECT_TRUE(frame.head.contains("\r\nContent-Type: multipart/related; type=")) << qPrintable(frame.head);
    EXPECT_TRUE(frame.body.contains("\r\nContent-Type: image/jls; transfer-syntax=1.2.840.10008.1.2.4.80\r\n"));
}

// The npm dicomweb-client on Node: each returned instance is the stored file.
TEST_P(WadoRsServiceTest, DicomWebClientRetrieves)
{
    const QString mr = sample("MR_small.dcm");
    ASSERT_TRUE(store({ mr, sample("CT_small.dcm") }));
    const QString out = dir.filePath("client");
    ASSERT_TRUE(QDir().mkpath(out));
    const ProcessResult result = runTool(
        "node", { sourceDir() + "/tests/dicomweb/js/retrieve.js", QStringLiteral("http://127.0.0.1:%1").arg(wadoPort),
                  uidOf(mr, DCM_StudyInstanceUID), uidOf(mr, DCM_SeriesInstanceUID), uidOf(mr, DCM_SOPInstanceUID), out });
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    QFile stored(storedFileOf(uidOf(mr, DCM_SOPInstanceUID)));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QByteArray storedBytes = stored.readAll();
    for (const char *name : { "study-0.dcm", "series-0.dcm", "instance-0.dcm" }) {
        QFile received(out + "/" + name);
        ASSERT_TRUE(received.open(QIODevice::ReadOnly)) << name;
        EXPECT_TRUE(received.readAll() == storedBytes) << name;
    }
    EXPECT_FALSE(QFile::exists(out + "/study-1.dcm"));
}

// A study stored in Implicit VR Little Endian (storescu -xi, as many
// modalities send) goes out converted to Explicit VR Little Endian one object
// at a time while the answer is sent: the answer starts at once (chunked, no
// length known beforehand), each part announces its own length, and four
// retrievals at once add less to the server's memory than one copy of the
// study (which the server held per retrieval before).
TEST_P(WadoRsServiceTest, ImplicitStudyIsConvertedWhileItIsSent)
{
    const int count = 16; // 8 MiB each
    const QString folder = dir.filePath("implicit");
    const ProcessResult made = runTool("/usr/bin/python3", { sourceDir() + "/tests/dicomweb/implicit_study.py", folder,
                                                              QString::number(count) });
    ASSERT_TRUE(made.succeeded()) << qPrintable(made.output);
    const QString study = made.output.trimmed().split('\n').last();
    QStringList files;
    for (const QString &name : QDir(folder).entryList(QDir::Files))
        files << folder + "/" + name;
    ASSERT_EQ(files.size(), count);
    const ProcessResult sent = runTool("storescu", { "-xi", "+sd", "-aet", "STORESCU", "-aec", "PACS_TEST", "127.0.0.1",
                                                     QString::number(storePort), folder },
                                       600000);
    ASSERT_TRUE(sent.succeeded()) << qPrintable(sent.output);
    ASSERT_EQ(uidOf(storedFileOf(uidOf(files.first(), DCM_SOPInstanceUID)), DCM_TransferSyntaxUID), "1.2.840.10008.1.2");

    const qint64 pid = server.processId();
    const qint64 before = processMemoryBytes(pid, "VmRSS");
    ASSERT_TRUE(resetPeakMemory(pid));
    const QString url = QStringLiteral("http://127.0.0.1:%1/studies/%2").arg(wadoPort).arg(study);
    std::vector<std::unique_ptr<QProcess>> others;
    for (int i = 0; i < 3; ++i)
        others.push_back(startTool("curl", { "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-H",
                                             QStringLiteral("Accept: ") + kDicomAccept, url }));
    const Answer answer = retrieve("/studies/" + study);
    for (const std::unique_ptr<QProcess> &other : others) {
        const ProcessResult result = finishTool(*other);
        EXPECT_EQ(result.output.trimmed(), "200 " + QString::number(answer.body.size()));
    }
    const qint64 growth = processMemoryBytes(pid, "VmHWM") - before;
    qint64 studyBytes = 0;
    for (const QString &file : files)
        studyBytes += QFileInfo(file).size();
    if (!sanitizerHoldsFreedMemory()) {
        EXPECT_LT(growth, studyBytes) << "peak resident growth of four retrievals at once, study of " << studyBytes;
    }

    ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
    EXPECT_EQ(answer.header("transfer-encoding"), "chunked");
    const QList<QJsonObject> parts = partsOf(answer, files, true);
    ASSERT_EQ(parts.size(), count);
    for (const QJsonObject &part : parts) {
        EXPECT_EQ(part["transferSyntax"].toString(), "1.2.840.10008.1.2.1");
        EXPECT_TRUE(part["samePixels"].toBool()) << qPrintable(part["sop"].toString());
        EXPECT_TRUE(part["differences"].toArray().isEmpty()) << QJsonDocument(part).toJson().constData();
        EXPECT_EQ(part["headers"].toObject()["content-length"].toString().toLongLong(), part["size"].toInt());
    }
}

TEST_P(WadoRsServiceTest, OversizedBodyRefusedBeforeItIsSent)
{
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", quint16(wadoPort));
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write("POST /studies HTTP/1.1\r\nHost: x\r\nContent-Type: application/dicom\r\n"
                 "Content-Length: 2147483648\r\n\r\n");
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 413")) << answer.constData();
}

// STOW-RS: a multipart/related body of the given parts (content type, bytes,
// extra header lines), written into the test folder.
struct StowPart
{
    QString contentType;
    QByteArray bytes;
    QString extraHeaders;
};

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The SOP Instance UIDs and failure reasons of an answer's sequences.
QStringList itemsOf(const QJsonObject &answer, const char *sequence, const char *member)
{
    QStringList values;
    for (const QJsonValue &item : answer.value(sequence).toObject().value("Value").toArray()) {
        const QJsonValue value = item.toObject().value(member).toObject().value("Value").toArray().first();
        values.append(value.isString() ? value.toString() : QString::number(value.toInt()));
    }
    return values;
}

class StowRsTest : public WadoRsServiceTest
{
protected:
    QString multipartBody(const QList<StowPart> &parts)
    {
        QByteArray body;
        for (const StowPart &part : parts) {
            body += "--stowboundary\r\n";
            if (!part.contentType.isNull())
                body += "Content-Type: " + part.contentType.toUtf8() + "\r\n";
            body += part.extraHeaders.toUtf8() + "\r\n" + part.bytes + "\r\n";
        }
        body += "--stowboundary--\r\n";
        const QString path = dir.filePath("stow-body.bin");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(body);
        return path;
    }

    Answer stow(const QString &path, const QString &bodyPath, const QStringList &extra = {
                    "-H", "Content-Type: multipart/related; type=\"application/dicom\"; boundary=stowboundary" })
    {
        return curl(path, QStringList { "--data-binary", "@" + bodyPath } + extra, "127.0.0.1", "POST");
    }

    static QJsonObject json(const Answer &answer) { return QJsonDocument::fromJson(answer.body).object(); }

    int rowsOf(const QString &sopUid)
    {
        QSqlQuery query(database->connection());
        EXPECT_TRUE(query.exec(QStringLiteral("SELECT COUNT(*) FROM DICOM_OBJECTS WHERE SOP_INSTANCE_UID = '%1'").arg(sopUid)));
        return query.next() ? query.value(0).toInt() : -1;
    }

    bool temporaryFolderEmpty() const { return QDir(dir.filePath("tmp")).entryList(QDir::Files).isEmpty(); }

    const QString study = QStringLiteral("1.2.826.0.1.3680043.2.1125.77.1");
};

TEST_P(StowRsTest, PartsAreStoredAndReferenced)
{
    const QString first = derived("s1.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.3", 1);
    const QString second = derived("s2.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.4", 2);
    Answer answer = stow("/studies", multipartBody({ { "application/dicom", fileBytes(first), {} },
                                                     { "application/dicom", fileBytes(second), {} } }));
    ASSERT_EQ(answer.status, 200) << qPrintable(answer.head);
    EXPECT_TRUE(answer.header("content-type").startsWith("application/dicom+json"));
    EXPECT_EQ(itemsOf(json(answer), "00081199", "00081155"),
              QStringList({ "1.2.826.0.1.3680043.2.1125.77.3", "1.2.826.0.1.3680043.2.1125.77.4" }));
    EXPECT_TRUE(json(answer).value("00081199").toObject().value("Value").toArray().first().toObject()
                    .value("00081190").toObject().value("Value").toArray().first().toString()
                    .startsWith(QStringLiteral("http://127.0.0.1:%1/studies/").arg(wadoPort) + study
                                + "/series/1.2.826.0.1.3680043.2.1125.77.2/instances/"));
    // The study's own link beside the instances' (absolute, as the client may follow it).
    EXPECT_EQ(json(answer).value("00081190").toObject().value("Value").toArray().first().toString(),
              QStringLiteral("http://127.0.0.1:%1/studies/").arg(wadoPort) + study);
    EXPECT_EQ(fileBytes(storedFileOf("1.2.826.0.1.3680043.2.1125.77.3")), fileBytes(first));
    EXPECT_EQ(fileBytes(storedFileOf("1.2.826.0.1.3680043.2.1125.77.4")), fileBytes(second));
    EXPECT_EQ(rowsOf("1.2.826.0.1.3680043.2.1125.77.4"), 1);

    // One plain file as curl sends it (its own form type); then chunked, with a
    // transfer-syntax parameter and a base64 part, to the study's own path.
    const QString third = derived("s3.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.5", 3);
    answer = curl("/studies/" + study, { "--data-binary", "@" + third }, "127.0.0.1", "POST");
    EXPECT_EQ(answer.status, 200) << qPrintable(answer.head);
    EXPECT_EQ(rowsOf("1.2.826.0.1.3680043.2.1125.77.5"), 1);
    const QString fourth = derived("s4.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.6", 4);
    const QString fifth = derived("s5.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.7", 5);
    answer = stow("/studies/" + study,
                  multipartBody({ { "application/dicom; transfer-syntax=1.2.840.10008.1.2.1", fileBytes(fourth), {} },
                                  { "application/dicom", fileBytes(fifth).toBase64(),
                                    "Content-Transfer-Encoding: base64\r\n" } }),
                  { "-H", "Content-Type: multipart/related; type=\"application/dicom\"; boundary=stowboundary", "-H",
                    "Transfer-Encoding: chunked", "-H", "Accept: application/dicom+xml" });
    EXPECT_EQ(answer.status, 200) << qPrintable(answer.head) << answer.body.constData();
    EXPECT_TRUE(answer.header("content-type").startsWith("application/dicom+xml"));
    EXPECT_EQ(fileBytes(storedFileOf("1.2.826.0.1.3680043.2.1125.77.7")), fileBytes(fifth));
    EXPECT_EQ(rowsOf("1.2.826.0.1.3680043.2.1125.77.6"), 1);
    EXPECT_TRUE(temporaryFolderEmpty());
}

TEST_P(StowRsTest, FailedPartsLeaveNothingBehind)
{
    const QString good = derived("g.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.8", 1);
    const QString stored = derived("d.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.9", 2);
    ASSERT_EQ(stow("/studies", multipartBody({ { "application/dicom", fileBytes(stored), {} } })).status, 200);
    const QStringList noContentType { "-H", "Content-Type:" };
    // What can never be stored is a processing failure (never 0xA700, which
    // asks for retries): a value longer than its column, the stored
    // instance's UID under another series.
    const QString longAccession
        = derived("a.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.11", 4);
    const ProcessResult lengthened = runTool("/usr/bin/python3", { "-c",
        "import sys, pydicom\n"
        "ds = pydicom.dcmread(sys.argv[1])\n"
        "ds.AccessionNumber = '7' * 65\n"
        "ds.StudyInstanceUID = '1.2.826.0.1.3680043.2.1125.77.12'\n" // a new study: its row takes the value
        "ds.SeriesInstanceUID = '1.2.826.0.1.3680043.2.1125.77.13'\n"
        "ds.save_as(sys.argv[1])\n",
        longAccession });
    ASSERT_TRUE(lengthened.succeeded()) << qPrintable(lengthened.output);
    const QString elsewhere
        = derived("e.dcm", "1.2.826.0.1.3680043.2.1125.77.3", 2, "1.2.826.0.1.3680043.2.1125.77.9", 5);
    struct Case
    {
        const char *name;
        QString path;
        QList<StowPart> parts;
        QStringList extra;
        int status;
        QStringList referenced;
        QStringList reasons;
    };
    const QList<Case> cases {
        { "garbage beside a good part", "/studies",
          { { "application/dicom", "not a DICOM file", {} }, { "application/dicom", fileBytes(good), {} } }, {},
          202, { "1.2.826.0.1.3680043.2.1125.77.8" }, { "49152" } },
        { "another study than the path's", "/studies/1.2.3.4", { { "application/dicom", fileBytes(good), {} } }, {},
          409, {}, { "272" } },
        { "a part without content type", "/studies", { { QString(), fileBytes(good), {} } }, {}, 409, {},
          { "49152" } },
        { "an image part", "/studies", { { "image/jpeg", "jpeg", {} } }, {}, 409, {}, { "272" } },
        { "an Accession Number of 65 characters", "/studies", { { "application/dicom", fileBytes(longAccession), {} } },
          {}, 409, {}, { "272" } },
        { "a stored instance under another series", "/studies", { { "application/dicom", fileBytes(elsewhere), {} } },
          {}, 409, {}, { "272" } },
        { "empty content type", "/studies", { { "application/dicom", fileBytes(good), {} } }, noContentType, 415,
          {}, {} },
        { "everything already stored", "/studies", { { "application/dicom", fileBytes(stored), {} } }, {}, 200,
          { "1.2.826.0.1.3680043.2.1125.77.9" }, {} },
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        QStringList extra = test.extra;
        if (extra.isEmpty())
            extra = QStringList { "-H", "Content-Type: multipart/related; type=\"application/dicom\"; boundary=stowboundary" };
        const Answer answer = stow(test.path, multipartBody(test.parts), extra);
        EXPECT_EQ(answer.status, test.status) << answer.body.constData();
        if (test.status == 415)
            continue;
        EXPECT_EQ(itemsOf(json(answer), "00081199", "00081155"), test.referenced);
        EXPECT_EQ(itemsOf(json(answer), "00081198", "00081197"), test.reasons);
        EXPECT_TRUE(temporaryFolderEmpty());
    }
    EXPECT_EQ(rowsOf("1.2.826.0.1.3680043.2.1125.77.8"), 1);
    EXPECT_EQ(rowsOf("1.2.826.0.1.3680043.2.1125.77.9"), 1);
    EXPECT_EQ(rowsOf("1.2.826.0.1.3680043.2.1125.77.11"), 0);

    // A multipart body without any part.
    const QString empty = dir.filePath("empty.bin");
    QFile file(empty);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("--stowboundary--\r\n");
    file.close();
    EXPECT_EQ(stow("/studies", empty).status, 400);

    // No storage device with room: 0xA700 and nothing kept.
    QSqlQuery query(database->connection());
    ASSERT_TRUE(query.exec("UPDATE DICOM_STORAGE_DEVICES SET FREE_SPACE = 0"));
    // A change the server did not make itself counts once its device list
    // is older than that (StorageDeviceSelection).
    QThread::msleep(2500);
    const QString late = derived("l.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.10", 3);
    const Answer full = stow("/studies", multipartBody({ { "application/dicom", fileBytes(late), {} } }));
    EXPECT_EQ(full.status, 409);
    EXPECT_EQ(itemsOf(json(full), "00081198", "00081197"), QStringList { "42752" });
    EXPECT_EQ(rowsOf("1.2.826.0.1.3680043.2.1125.77.10"), 0);
    EXPECT_TRUE(storedFileOf("1.2.826.0.1.3680043.2.1125.77.10").isEmpty());
    EXPECT_TRUE(temporaryFolderEmpty());
}

// The disk of the storage device fills up behind its recorded free space
// (another program wrote to it since the last measure): the parts cannot be
// written, and each is refused for want of room (0xA700, 409 when none is
// stored) as when no device has room, and as C-STORE refuses them; nothing
// of them is kept. Not a processing failure: they pass once room is made.
TEST_P(StowRsTest, AFullDiskRefusesEachPartForWantOfRoom)
{
    // The parts' Study Date (2004) is the first folder of their place.
    TestSupport::SmallFilesystem full(storage + "/2004", "16k");
    if (!full.isMounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const QStringList uids { "1.2.826.0.1.3680043.2.1125.77.30", "1.2.826.0.1.3680043.2.1125.77.31",
                             "1.2.826.0.1.3680043.2.1125.77.32" };
    QList<StowPart> parts;
    for (int i = 0; i < 2; ++i) {
        parts.append({ "application/dicom",
                       fileBytes(derived(QStringLiteral("full%1.dcm").arg(i), "1.2.826.0.1.3680043.2.1125.77.2", 1,
                                         uids.at(i), i + 1)),
                       {} });
    }
    const Answer answer = stow("/studies", multipartBody(parts));
    EXPECT_EQ(answer.status, 409) << answer.body.constData();
    EXPECT_EQ(itemsOf(json(answer), "00081198", "00081155"), uids.mid(0, 2));
    EXPECT_EQ(itemsOf(json(answer), "00081198", "00081197"), (QStringList { "42752", "42752" }));
    EXPECT_TRUE(itemsOf(json(answer), "00081199", "00081155").isEmpty());

    const QString byStorescu = derived("full-c-store.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, uids.at(2), 3);
    const ProcessResult sent = runTool("storescu", { "-v", "-aet", "STORESCU", "-aec", "PACS_TEST", "127.0.0.1",
                                                     QString::number(storePort), byStorescu });
    EXPECT_TRUE(sent.output.contains("Received Store Response (Refused: OutOfResources)")) << qPrintable(sent.output);
    for (const QString &uid : uids) {
        EXPECT_EQ(rowsOf(uid), 0) << qPrintable(uid);
        EXPECT_TRUE(storedFileOf(uid).isEmpty()) << qPrintable(uid);
    }
    EXPECT_TRUE(temporaryFolderEmpty());
    EXPECT_TRUE(logText().contains("No space left on device")) << "the reason is in the log";
}

// The database refuses one instance's row in the middle of a 20-part request:
// that part fails with nothing of it kept, the 19 others are stored.
TEST_P(StowRsTest, ARefusedRowKeepsNothingOfItsPart)
{
    const QString refused = QStringLiteral("1.2.826.0.1.3680043.2.1125.77.100.7");
    QSqlQuery query(database->connection());
    if (database->isPostgreSql()) {
        ASSERT_TRUE(query.exec(QStringLiteral(
            "CREATE FUNCTION refuse_object() RETURNS trigger AS $$ BEGIN IF NEW.SOP_INSTANCE_UID = '%1' THEN "
            "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql").arg(refused)))
            << qPrintable(query.lastError().text());
        ASSERT_TRUE(query.exec("CREATE TRIGGER refuse_object BEFORE INSERT ON DICOM_OBJECTS FOR EACH ROW "
                               "EXECUTE FUNCTION refuse_object()"))
            << qPrintable(query.lastError().text());
    } else {
        ASSERT_TRUE(query.exec(QStringLiteral(
            "CREATE TRIGGER refuse_object BEFORE INSERT ON DICOM_OBJECTS FOR EACH ROW BEGIN IF NEW.SOP_INSTANCE_UID = "
            "'%1' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END").arg(refused)))
            << qPrintable(query.lastError().text());
    }
    QList<StowPart> parts;
    QStringList referenced;
    for (int i = 0; i < 20; ++i) {
        const QString sopUid = QStringLiteral("1.2.826.0.1.3680043.2.1125.77.100.%1").arg(i);
        parts.append({ "application/dicom",
                       fileBytes(derived(QStringLiteral("p%1.dcm").arg(i), "1.2.826.0.1.3680043.2.1125.77.2", 1,
                                         sopUid, i + 1)),
                       {} });
        if (sopUid != refused)
            referenced.append(sopUid);
    }
    const Answer answer = stow("/studies", multipartBody(parts));
    EXPECT_EQ(answer.status, 202) << answer.body.constData();
    EXPECT_EQ(itemsOf(json(answer), "00081199", "00081155"), referenced);
    EXPECT_EQ(itemsOf(json(answer), "00081198", "00081155"), QStringList { refused });
    EXPECT_EQ(itemsOf(json(answer), "00081198", "00081197"), QStringList { "272" });
    EXPECT_EQ(rowsOf(refused), 0);
    EXPECT_TRUE(storedFileOf(refused).isEmpty());
    EXPECT_EQ(rowsOf("1.2.826.0.1.3680043.2.1125.77.100.19"), 1);
    EXPECT_TRUE(temporaryFolderEmpty());
}

// The npm dicomweb-client on Node (no Accept header) stores three files with
// storeInstances; each is stored as sent and retrieveInstance returns it.
// A UID with a control character would reach paths, links and part headers
// of later answers: refused with 0xA900 by C-STORE and STOW, nothing kept.
TEST_P(StowRsTest, UidsWithControlCharactersAreRefused)
{
    const QString broken = QStringLiteral("1.2.826.0.1.3680043.2.1125.77.20\r\nX-Injected: 1");
    const QString file = derived("lf.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.20", 1);
    const ProcessResult changed = runTool("/usr/bin/python3", { "-c",
        "import sys, pydicom\n"
        "ds = pydicom.dcmread(sys.argv[1])\n"
        "ds.SOPInstanceUID = sys.argv[2]\n"
        "ds[0x00080018].VR = 'LO'\n" // a UI value would lose its line break to the reader
        "ds.save_as(sys.argv[1])\n",
        file, broken });
    ASSERT_TRUE(changed.succeeded()) << qPrintable(changed.output);
    ASSERT_EQ(uidOf(file, DCM_SOPInstanceUID), broken);
    const ProcessResult sent
        = runTool("storescu", { "-v", "-xe", "-aet", "STORESCU", "-aec", "PACS_TEST", "127.0.0.1", QString::number(storePort), file });
    EXPECT_TRUE(sent.output.contains("Error: DataSetDoesNotMatchSOPClass")) << qPrintable(sent.output); // 0xA900

    const Answer answer = stow("/studies", multipartBody({ { "application/dicom", fileBytes(file), {} } }));
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(itemsOf(json(answer), "00081198", "00081197"), QStringList { "43264" });

    QSqlQuery query(database->connection());
    ASSERT_TRUE(query.exec("SELECT COUNT(*) FROM DICOM_OBJECTS"));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.value(0).toInt(), 0);
    EXPECT_TRUE(temporaryFolderEmpty());
}

// A part that is a bare data set (no preamble, no meta information) is
// stored with its meta group: it reads and renders like any other.
TEST_P(StowRsTest, BareDataSetsGetTheirMetaGroup)
{
    const QString source = derived("bare-source.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1,
                                   "1.2.826.0.1.3680043.2.1125.77.21", 1);
    const QString bare = dir.filePath("bare.dcm");
    const ProcessResult written = runTool("dcmconv", { "-F", "+te", source, bare });
    ASSERT_TRUE(written.succeeded()) << qPrintable(written.output);
    ASSERT_NE(fileBytes(bare).mid(128, 4), QByteArray("DICM"));
    const Answer answer = stow("/studies", multipartBody({ { "application/dicom", fileBytes(bare), {} } }));
    ASSERT_EQ(answer.status, 200) << answer.body.constData();
    const QString stored = storedFileOf("1.2.826.0.1.3680043.2.1125.77.21");
    ASSERT_FALSE(stored.isEmpty());
    EXPECT_EQ(fileBytes(stored).mid(128, 4), QByteArray("DICM"));
    EXPECT_EQ(uidOf(stored, DCM_MediaStorageSOPInstanceUID), "1.2.826.0.1.3680043.2.1125.77.21");
    EXPECT_EQ(uidOf(stored, DCM_TransferSyntaxUID), "1.2.840.10008.1.2.1");
    const QString object = "/studies/" + study + "/series/1.2.826.0.1.3680043.2.1125.77.2/instances/"
        + "1.2.826.0.1.3680043.2.1125.77.21";
    EXPECT_EQ(curl(object + "/rendered", { "-H", "Accept: image/jpeg" }).status, 200);
    EXPECT_EQ(curl(object + "/thumbnail", { "-H", "Accept: image/jpeg" }).status, 200);
}

// A body of a type the store cannot read is refused as such.
TEST_P(StowRsTest, UnreadableBodyTypesAnswer415)
{
    const QString file = derived("t.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.22", 1);
    const QString text = dir.filePath("text.bin");
    QFile plain(text);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("not a DICOM file at all");
    plain.close();
    const struct
    {
        const char *contentType;
        QString body;
        int status;
    } cases[] = {
        { "multipart/related; type=\"application/dicom+json\"; boundary=stowboundary",
          multipartBody({ { "application/dicom+json", "[]", {} } }), 415 },
        { "application/json", text, 415 },
        { "text/plain", text, 415 },
        { "application/x-www-form-urlencoded", text, 415 },
        { "application/dicom", file, 200 },
    };
    for (const auto &c : cases) {
        const Answer answer = stow("/studies", c.body, { "-H", QStringLiteral("Content-Type: ") + c.contentType });
        EXPECT_EQ(answer.status, c.status) << c.contentType;
    }
    // An answer type the client does not accept: nothing is stored.
    const QString other = derived("u.dcm", "1.2.826.0.1.3680043.2.1125.77.2", 1, "1.2.826.0.1.3680043.2.1125.77.23", 2);
    EXPECT_EQ(stow("/studies", other, { "-H", "Content-Type: application/dicom", "-H", "Accept: text/html" }).status, 406);
    EXPECT_EQ(rowsOf("1.2.826.0.1.3680043.2.1125.77.23"), 0);
}

// A large body the store takes long to read (zeros, which the toolkit walks
// as empty elements) is read off the HTTP worker threads: searches on every
// worker thread, the one of the upload included, are answered meanwhile.
TEST_P(StowRsTest, SearchesAreAnsweredWhileALargeBodyIsRead)
{
    const QString zeros = dir.filePath("zeros.bin");
    QFile body(zeros);
    ASSERT_TRUE(body.open(QIODevice::WriteOnly) && body.resize(64 * 1024 * 1024));
    body.close();
    const std::unique_ptr<QProcess> upload = startTool(
        "curl", { "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/dicom", "-H",
                  "Accept: application/dicom+json", "--data-binary", "@" + zeros,
                  QStringLiteral("http://127.0.0.1:%1/studies").arg(wadoPort) });
    ASSERT_TRUE(server.waitForOutput("POST /studies"));
    // Connections go to the worker threads in turn: as many searches as
    // there are workers meet the upload's own.
    // (QProcess learns that a process ended only when it looks.)
    const auto uploading = [&] { return !upload->waitForFinished(0) && upload->state() != QProcess::NotRunning; };
    const int workers = QThread::idealThreadCount();
    int answered = 0;
    for (int i = 0; i < workers && uploading(); ++i)
        answered += curl("/studies?PatientID=NOBODY", { "-H", "Accept: application/dicom+json" }).status == 204 ? 1 : 0;
    const bool uploadStillRunning = uploading();
    EXPECT_EQ(answered, workers);
    EXPECT_TRUE(uploadStillRunning) << "a search waited for the upload to end (or the body was read too fast to tell)";
    const ProcessResult stored = finishTool(*upload, 600000);
    EXPECT_EQ(stored.output.trimmed(), "409") << "nothing in the zeros is stored";
}

TEST_P(StowRsTest, DicomWebClientStores)
{
    QStringList arguments { sourceDir() + "/tests/dicomweb/js/store.js",
                            QStringLiteral("http://127.0.0.1:%1").arg(wadoPort), dir.filePath("client") };
    ASSERT_TRUE(QDir().mkpath(arguments.last()));
    QStringList files;
    for (int i = 0; i < 3; ++i) {
        const QString sopUid = QStringLiteral("1.2.826.0.1.3680043.2.1125.77.200.%1").arg(i);
        files << derived(QStringLiteral("js%1.dcm").arg(i), "1.2.826.0.1.3680043.2.1125.77.2", 1, sopUid, i + 1);
        arguments << QStringList { files.last(), study, "1.2.826.0.1.3680043.2.1125.77.2", sopUid }.join(':');
    }
    const ProcessResult result = runTool("node", arguments);
    ASSERT_TRUE(result.succeeded()) << qPrintable(result.output);
    EXPECT_TRUE(result.output.contains("retrieved: 3")) << qPrintable(result.output);
    for (int i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        const QString sopUid = QStringLiteral("1.2.826.0.1.3680043.2.1125.77.200.%1").arg(i);
        EXPECT_EQ(rowsOf(sopUid), 1);
        EXPECT_TRUE(fileBytes(storedFileOf(sopUid)) == fileBytes(files.at(i)));
        EXPECT_TRUE(fileBytes(dir.filePath(QStringLiteral("client/stored-%1.dcm").arg(i))) == fileBytes(files.at(i)));
    }
    EXPECT_TRUE(temporaryFolderEmpty());
}

INSTANTIATE_TEST_SUITE_P(Servers, StowRsTest, testing::ValuesIn(TestDatabase::drivers()), TestDatabase::testNameOf);

INSTANTIATE_TEST_SUITE_P(Servers, WadoRsServiceTest, testing::ValuesIn(TestDatabase::drivers()),
                         TestDatabase::testNameOf);

} // namespace
