#include "quietoffscreen.h"

#include <QApplication>
#include <gtest/gtest.h>

// One QApplication for the whole test binary, so sockets, timers and widgets
// all run on a real event loop.

int main(int argc, char **argv)
{
    quietOffscreenNotes();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
