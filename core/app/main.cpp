#include "core/app/CommandLine.h"

int main(int argc, char **argv)
{
    return CommandLine::main(argc, argv);
}
