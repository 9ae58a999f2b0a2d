#pragma once

// The real server with a storage device, driven over /v2/receiver and
// /v2/archiver by curl with the master cookie, as another server would.
#include "tests/rest/AdminApiFixture.h"

#include <QHash>

namespace ExchangeTests {

class ExchangeTest : public AdminApi::AdminApiTest
{
protected:
    // Starts the server (extra settings appended), adds the storage device
    // and takes a master cookie.
    void startExchangeServer(const QString &extraIni = {});
    // After a restart: the cookie and the device are kept by the server.
    void restartExchangeServer();

    // curl with the master cookie; extra arguments go before the URL.
    AdminApi::Answer exchange(const QString &method, const QString &path, const QStringList &extra = {});
    // The body goes to bodyFile (bytes as they came); the answer's body stays empty.
    AdminApi::Answer download(const QString &path, const QString &bodyFile, const QStringList &extra = {});

    // A new receiver session; its id (0 on failure).
    qint64 createReceiver();
    // One whole file under the File-Id (none: the server names it).
    AdminApi::Answer uploadWhole(qint64 session, const QString &file, const QString &fileId = {});
    // Bytes sent as one chunk with the Content-Range value.
    AdminApi::Answer uploadChunk(qint64 session, const QString &fileId, const QByteArray &bytes, const QString &range);
    QJsonArray listOf(qint64 session, const QString &type, const QStringList &extra = {});

    // A CT image of side x side 16-bit pixels (64: 8 KiB of pixel data) with the UIDs.
    QString writeImage(const QString &name, const QString &studyUid, const QString &seriesUid, const QString &sopUid,
                       int side = 64);
    // The stored files by their SOP instance UID (from "<modality>.<UID>").
    QHash<QString, QString> storedFiles() const;
    // The stored files once no more than count are left (a start-up garbage
    // pass removes those placed without their rows), or after a bounded wait.
    QHash<QString, QString> storedFilesDownTo(int count) const;
    QString storageFolder() const { return path(QStringLiteral("storage")); }
    QString temporaryFolder() const { return path(QStringLiteral("tmp")); }

    QString masterCookie;
};

QByteArray fileBytes(const QString &path);
QByteArray sha256Of(const QString &path);

} // namespace ExchangeTests
