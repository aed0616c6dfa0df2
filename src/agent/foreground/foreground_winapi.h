#pragma once
// The foreground on Windows, as logic that builds and runs everywhere: the foreground window's
// process and its image name; brought forward with SetForegroundWindow, which the system grants
// only under its foreground rules (roughly: to the process that received the last input event,
// which the agent is when its own press was the last one). The calls come from the Windows
// binding (agent/desktop/user32.h), which tests fill with fakes.

#include <string>
#include <vector>

#include "agent/desktop/user32.h"
#include "agent/foreground/foreground.h"

namespace velanto {

class WindowsForeground final : public ForegroundApps {
public:
    explicit WindowsForeground(const WinWindowApi& api) : api_(api) {}
    std::string front_program() override;
    // With the integrity check: the system drops keys into a window of a process of higher
    // integrity (a player run as administrator) without an error.
    FrontWindow front_window() override;
    bool bring_forward(const std::string& target) override;
    std::vector<std::string> visible_programs() override;

private:
    std::string program_of(void* window) const;
    const WinWindowApi& api_;
};

}  // namespace velanto
