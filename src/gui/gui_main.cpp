#include "gui/gui_main.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

#include "agent/updater/state.h"
#include "gui/gui_app.h"

namespace velanto {

int gui_main(int& argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--selftest") == 0) {
            // The pre-flight check comes with the start-up checks; until then it cannot pass.
            std::fputs("--selftest: 自检尚不可用\n", stderr);
            return 1;
        }
    // Before any window, log file or other thread: a version that fails while its window comes
    // up has been counted already. Its lines go to standard error (no log file yet).
    startup_health_gate();

    // Never destroyed: the process ends without destructors (see main.cpp).
    auto* app = new QApplication(argc, argv);
    // The loop ends when the main window is destroyed, not when a message box closes.
    app->setQuitOnLastWindowClosed(false);
    auto* gui = new GuiApp();
    gui->run();
    return 0;
}

}  // namespace velanto
