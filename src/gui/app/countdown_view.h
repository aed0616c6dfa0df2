#pragma once
// The countdown line: the nearest waiting command and the time left until it fires.

#include <string>
#include <vector>

#include "agent/session/pending_commands.h"

namespace velanto {

// What the countdown shows for the nearest pending command at `now`.
struct CountdownView {
    std::string text;
    std::string colour;
};
CountdownView countdown_view(const std::vector<PendingCommands::Entry>& pending, double now);

}  // namespace velanto
