// Replays the fuzzing seed corpus (and crashers found since, with their
// fixes) in every build.
#include "tests/fuzz/HttpFuzzTarget.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

TEST(HttpFuzzCorpus, EveryInputIsHandled)
{
    const QDir corpus(QStringLiteral(PACS_FUZZ_CORPUS_DIR "/http"));
    const QStringList names = corpus.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(names.isEmpty());
    for (const QString &name : names) {
        QFile file(corpus.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(name);
        const QByteArray bytes = file.readAll();
        SCOPED_TRACE(qPrintable(name));
        HttpFuzz::feed(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
    }
}
