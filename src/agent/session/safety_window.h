#pragma once
// Whether an installation or a rollback may start now: the show's safety rule.

#include <cstddef>

namespace velanto {

class AgentEngine;

// Safe while not connected; connected, safe only when not ready and neither the engine nor the
// session (`pending` commands counted down) knows of a command yet to fire. Any thread.
bool safety_window(const AgentEngine* engine, std::size_t pending);

}  // namespace velanto
