#pragma once

#include <QMap>
#include <QString>

namespace CodecServerTest {

// The study moved by movescu from the server (its store port, called
// PACS_TEST) to a storescp started for it under `destinationTitle` on
// `destinationPort`, with `preference` (+xs, +xy, ...) choosing the syntax it
// prefers, into `folder`; the files it received by SOP Instance UID.
QMap<QString, QString> moveStudyToStorescp(const QString &studyUid, int storePort, const QString &destinationTitle,
                                           int destinationPort, const QString &preference, const QString &folder);

} // namespace CodecServerTest
