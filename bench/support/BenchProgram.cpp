/*
 * Sets up the console filter right after the application object, reads arguments with fallbacks
 * and offers timing helpers. The scratch folder is created along with the object, so isReady
 * should be asked before folder or path is used.
 */
#include "bench/support/BenchProgram.h"

#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <cstdio>

namespace {

void warningsOnly(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // The types are compared by name because QtInfoMsg has the highest enum value, so a test by
    // order would let it through.
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

void nothing(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

BenchProgram::BenchProgram(int &argc, char **argv, Console console) : application(argc, argv)
{
    qInstallMessageHandler(console == Console::Silent ? nothing : warningsOnly);
}

QString BenchProgram::text(int index, const QString &fallback) const
{
    return QCoreApplication::arguments().value(index, fallback);
}

int BenchProgram::number(int index, int fallback, int minimum) const
{
    const QStringList arguments = QCoreApplication::arguments();
    // Text that is no number converts to 0 and is then raised to minimum, as is a fallback below
    // it.
    return std::max(minimum, index < arguments.size() ? arguments.at(index).toInt() : fallback);
}

bool BenchProgram::isReady() const
{
    if (!scratch.isValid())
        std::fprintf(stderr, "no scratch folder: %s\n", qPrintable(scratch.errorString()));
    return scratch.isValid();
}

double BenchProgram::median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // With an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
    return values.empty() ? -1 : values.at(values.size() / 2);
}

double BenchProgram::shellSeconds(const QString &command)
{
    QElapsedTimer timer;
    timer.start();
    QProcess::execute(QStringLiteral("bash"), { QStringLiteral("-c"), command });
    return timer.elapsed() / 1000.0;
}
