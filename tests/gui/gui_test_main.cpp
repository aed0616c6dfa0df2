// gtest main with a QApplication, which widgets need. Headless on a full-HD offscreen screen
// unless told otherwise, also when ctest lists the tests.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", VELANTO_TEST_PLATFORM);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // As the program does: engine threads of a window that left a room a moment ago may still
    // be winding down, so leave without global destructors that they could race. (No leak check
    // then: the application and the font caches it would free are still alive.)
    std::fflush(nullptr);
    std::_Exit(status);
}
