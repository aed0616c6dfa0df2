// velanto_agent: the agent's desktop program.
#include <cstdio>
#include <cstdlib>

#include "agent/log/logsetup.h"
#include "gui/app/gui_main.h"

int main(int argc, char** argv) {
    const int status = velanto::gui_main(argc, argv);
    // Detached engine, fire and update threads may still run: leave without global
    // destructors, so none of them can touch a destroyed object.
    velanto::flush_log();
    std::fflush(nullptr);
    std::_Exit(status);
}
