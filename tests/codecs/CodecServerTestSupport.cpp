/*
 * Has the server send one study by C-MOVE to a storescp started just for it, then lists what
 * arrived. The receiver must be listening before movescu makes its request, and it is stopped
 * before the folder is read.
 */
#include "tests/codecs/CodecServerTestSupport.h"

#include "tests/dicom_net/DicomNetTestSupport.h"
#include "tests/support/DicomTestPeers.h"
#include "tests/support/TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

namespace CodecServerTest {

QMap<QString, QString> moveStudyToStorescp(const QString &studyUid, int storePort, const QString &destinationTitle,
                                           int destinationPort, const QString &preference, const QString &folder)
{
    QDir().mkpath(folder);
    TestSupport::PeerProcess storescp;
    // EXPECT rather than ASSERT, as a function that returns a value cannot use ASSERT: after a
    // failure the move still runs and the map may come back empty.
    EXPECT_TRUE(storescp.start(QStringLiteral("storescp"),
                               { preference, QStringLiteral("-aet"), destinationTitle, QStringLiteral("-od"), folder,
                                 QString::number(destinationPort) },
                               destinationPort));
    // C-MOVE carries just the destination's title, so the server must already know the host and
    // port behind it.
    QStringList arguments { QStringLiteral("-S"),
                            QStringLiteral("-aem"),
                            destinationTitle,
                            QStringLiteral("-k"),
                            QStringLiteral("QueryRetrieveLevel=STUDY"),
                            QStringLiteral("-k"),
                            QStringLiteral("StudyInstanceUID=") + studyUid };
    arguments << DicomNetTest::peerArguments(QStringLiteral("MOVESCU"), storePort, QStringLiteral("PACS_TEST"));
    const auto result = TestSupport::runTool(QStringLiteral("movescu"), arguments);
    EXPECT_TRUE(result.succeeded()) << qPrintable(result.output);
    storescp.stop();
    return DicomNetTest::filesByInstance(folder);
}

} // namespace CodecServerTest
