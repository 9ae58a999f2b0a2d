#include "core/OpenSslAtExit.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

int main(int argc, char **argv)
{
    keepOpenSslStateUntilExit();
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases needs no application (and leaves no platform plugin
    // behind for the leak checker of sanitizer builds).
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
