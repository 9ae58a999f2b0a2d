#include "app/CommandLine.h"
#include "core/OpenSslAtExit.h"

#include <QtGlobal>

// The embedded bundles live in a static library: register them explicitly.
static void registerEmbeddedResources()
{
    Q_INIT_RESOURCE(certificate);
    Q_INIT_RESOURCE(webadmin);
}

int main(int argc, char **argv)
{
    keepOpenSslStateUntilExit();
    registerEmbeddedResources();
    return CommandLine::main(argc, argv);
}
