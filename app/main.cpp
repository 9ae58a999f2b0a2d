#include "app/CommandLine.h"

#include <QtGlobal>

// The embedded bundles live in a static library: register them explicitly.
static void registerEmbeddedResources()
{
    Q_INIT_RESOURCE(certificate);
    Q_INIT_RESOURCE(webadmin);
}

int main(int argc, char **argv)
{
    registerEmbeddedResources();
    return CommandLine::main(argc, argv);
}
