/*
 * Decides from the arguments whether the process prints help, resets flags or runs the server.
 * main() sets the environment, then calls parseCommandLine(), which builds a first application
 * object for the parser, the instance check and the resets. That object is gone before
 * runApplication() builds a second one, as Qt allows one at a time. The configuration path crosses
 * between the two through the static behind configFilePath(), and the parse result picks the exit
 * code or lets the run begin.
 */
#include "app/CommandLine.h"

#include "core/BuildInfo.h"
#include "core/CrashReport.h"
#include "core/RuntimeDirectory.h"
#include "core/StopSignals.h"
#include "app/PacsServerApplication.h"

#include <QCommandLineParser>
#include <QFile>
#include <QTextStream>

#include <clocale>
#include <cstdio>

namespace {

const char *const kCfgMissing = "--cfg (-c) key must be specified";

void printOut(const QString &text)
{
    QTextStream out(stdout);
    out << text;
    out.flush();
}

int runReset(PacsServerApplication &app, bool uploaded)
{
    printOut(uploaded ? QStringLiteral("Resetting uploaded to the regional PACS server flag for all dicom objects...\n")
                      : QStringLiteral("Resetting compressed flag for all dicom objects...\n"));
    // The settings come first: loading them also opens the log and checks the database. When that
    // fails, && skips the reset and the flags stay as they were.
    const bool ok = app.loadSettings(CommandLine::configFilePath())
        && (uploaded ? app.resetUploadedFlag() : app.resetCompressedFlag());
    if (uploaded)
        printOut(ok ? QStringLiteral("Reset uploaded to the regional pacs flag for dicom objects successfully\n")
                    : QStringLiteral(
                        "Reset uploaded to the regional pacs flag for dicom objects. See the log file for details\n"));
    else
        printOut(ok ? QStringLiteral("Reset compressed flag for dicom objects successfully\n")
                    : QStringLiteral("Reset compressed flag for dicom objects. See the log file for details\n"));
    return ok ? 0 : 1;
}

} // namespace

QString &CommandLine::configFilePath()
{
    static QString path;
    return path;
}

int CommandLine::parseCommandLine(int argc, char **argv)
{
    CrashReport::install();

    PacsServerApplication app(argc, argv, QLatin1String(kInstanceKey));

    QCommandLineParser parser;
    parser.setApplicationDescription(QLatin1String(BuildInfo::kApplicationName));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    // Makes -cfg mean the long option cfg. Qt's default mode would read it as the short option c
    // with the value fg.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption cfgOption(QStringList { QStringLiteral("c"), QStringLiteral("cfg") },
                                       QStringLiteral("Path to server configuration file."),
                                       QStringLiteral("file_path"));
    const QCommandLineOption resetUploaded(
        QStringLiteral("reset-uploaded-flag"),
        QStringLiteral("Reset uploaded to the regional PACS server flag for all objects then stop server."));
    const QCommandLineOption resetCompressed(QStringLiteral("reset-compressed-flag"),
                                             QStringLiteral("Reset compressed flag for all objects then stop server."));
    parser.addOption(cfgOption);
    parser.addOption(resetUploaded);
    parser.addOption(resetCompressed);

    if (!parser.parse(app.arguments())) {
        QTextStream err(stderr);
        err << parser.errorText() << '\n';
        return 1;
    }
    // Answered here rather than by the parser, which would exit() with the
    // application and its listener thread still alive.
    if (parser.isSet(helpOption)) {
        printOut(parser.helpText());
        // main() turns this negative value into exit code 0, whereas the errors here return 1.
        return -1;
    }
    if (parser.isSet(versionOption)) {
        printOut(QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion()
                 + QLatin1Char('\n'));
        return -1;
    }

    const QString cfg = parser.value(cfgOption);
    // Covers both a missing option and an empty value, as the parser returns an empty string for
    // either.
    if (cfg.isEmpty()) {
        printOut(QLatin1String(kCfgMissing) + QLatin1Char('\n'));
        printOut(parser.helpText());
        return 1;
    }
    configFilePath() = cfg;
    // Flags reset under a live server would race its maintenance tasks.
    if ((parser.isSet(resetUploaded) || parser.isSet(resetCompressed)) && !app.isPrimary()) {
        printOut(QStringLiteral("Another instance of the PACS server is already running on this machine: "
                                "stop it before resetting the series flags. Nothing was reset.\n"));
        return 1;
    }
    if (parser.isSet(resetUploaded))
        return runReset(app, true);
    if (parser.isSet(resetCompressed))
        return runReset(app, false);
    return 0;
}

int CommandLine::runApplication()
{
    // The arguments have been read already, so an empty list will do. Both variables come before
    // app because QCoreApplication keeps a reference to argc, which must stay valid as long as app
    // lives.
    int argc = 0;
    char *argv[] = { nullptr };
    PacsServerApplication app(argc, argv, QLatin1String(kInstanceKey));
    if (!app.isPrimary()) {
        printOut(QStringLiteral("Another instance of the PACS server is already running on this machine."));
        return 1;
    }
    StopSignals stopSignals;
    stopSignals.install();
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &app, [] { QCoreApplication::exit(0); });
    if (!app.start(configFilePath()))
        return 1;
    QCoreApplication::exec();
    // The event loop has ended, but the services have not been stopped yet: app's destructor does
    // that as this function returns.
    return 0;
}

// The variables are set before an application object exists, as Qt reads them while it starts its
// platform plugin. Values already in the environment are kept.
int CommandLine::main(int argc, char **argv)
{
    // Rendering needs a GUI application; there is never a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's platform layer wants a private runtime folder; give it ours.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(RuntimeDirectory::path()));

    const int parsed = parseCommandLine(argc, argv);
    if (parsed < 0)
        return 0; // help or version printed
    if (parsed != 0)
        return 1;
    std::setlocale(LC_ALL, "");
    return runApplication();
}
