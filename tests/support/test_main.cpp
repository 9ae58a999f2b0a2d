/*
 * Runs the registered GoogleTest cases while one QCoreApplication exists.
 */
#include "core/OpenSslAtExit.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char **argv)
{
    keepOpenSslStateUntilExit();
    ::testing::InitGoogleTest(&argc, argv);
    // Sees argv without the flags GoogleTest consumed.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
