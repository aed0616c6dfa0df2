#include "gui/app/gui_main.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/headless/headless.h"
#include "agent/system/platform.h"
#include "agent/system/stop_signals.h"
#include "agent/updater/install/system_installer.h"
#include "agent/updater/orchestrator.h"
#include "agent/updater/state/state.h"
#include "gui/app/gui_app.h"
#include "gui/app/rehearsal_hooks.h"
#include "gui/startup/selftest.h"
#include "gui/style/app_icon.h"

namespace velanto {

namespace {

bool wants(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return true;
    return false;
}

int headless_main(int& argc, char** argv, std::shared_ptr<SystemInstaller> installer) {
    std::string error;
    const auto options = read_headless_options(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "velanto_agent: %s\n", error.c_str());
        return 2;
    }
    new QCoreApplication(argc, argv);  // never destroyed: the process ends without destructors
    SessionDeps deps;
    deps.updater.installer = std::move(installer);
    return run_headless(*options, std::move(deps));
}

}  // namespace

int gui_main(int& argc, char** argv) {
    // Nothing else in that mode: no toolkit application, no display, no settings, no update state.
    if (wants(argc, argv, "--selftest")) return selftest();
    const bool headless = wants(argc, argv, HEADLESS_OPTION);
    // Before any thread: the threads started later inherit the block, and only the watcher hears
    // the stop request.
    if (headless) block_stop_signals();

    // The one place that chooses this system's installer. A system without its own installer
    // ends an installation in "当前系统不支持应用内更新，请手动下载".
    const std::shared_ptr<SystemInstaller> installer = make_system_installer(platform_id());
    // Before any window, log file or other thread: a version that fails while its window comes
    // up has been counted already. Its lines go to standard error (no log file yet).
    startup_health_gate(*installer);
    if (headless) return headless_main(argc, argv, installer);

    // Never destroyed: the process ends without destructors (see main.cpp).
    auto* app = new QApplication(argc, argv);
    // The loop ends when the main window is destroyed, not when a message box closes.
    app->setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(app_icon());  // message boxes and the task bar too
    GuiDeps deps;
    deps.session.updater.installer = installer;
    const RehearsalHooks hooks = rehearsal_hooks_from_env();
    apply_rehearsal_hooks(hooks, deps);
    auto* gui = new GuiApp(std::move(deps));
    log_rehearsal_hooks(hooks);
    return gui->run();
}

}  // namespace velanto
