#include <gtest/gtest.h>

#include <QProcess>

namespace {

QString probeOutput(const QStringList &arguments)
{
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QStringLiteral(OPENSSL_EXIT_PROBE), arguments);
    if (!probe.waitForFinished(30000))
        return QStringLiteral("the probe did not end");
    const QString output = QString::fromUtf8(probe.readAll());
    if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return QStringLiteral("exit %1: %2").arg(probe.exitCode()).arg(output);
    return output.trimmed();
}

} // namespace

// OpenSSL's exit handler frees the thread state of every thread that used it
// (a database session's authentication draws random bytes); a thread still
// ending then frees it again and the process aborts on its way out. The
// programs keep OpenSSL's state whole until the very end.
TEST(OpenSslAtExit, ThreadsEndingWhileTheProcessExitsFindOpenSslWhole)
{
    EXPECT_EQ(probeOutput({ QStringLiteral("keep") }), QStringLiteral("OpenSSL at the end of the exit: whole"));
    // The probe tells: by default OpenSSL is gone by then.
    EXPECT_EQ(probeOutput({}), QStringLiteral("OpenSSL at the end of the exit: torn down"));
}
