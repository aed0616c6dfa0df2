#pragma once
// Whether an installation or a rollback may start now, as the window judges it.

#include <cstddef>

namespace velanto {

class AgentEngine;

// Safe while not connected; connected, safe only when not ready and neither the engine nor the
// window (`gui_pending` commands in its countdown) knows of a command yet to fire. Any thread.
bool safety_window(const AgentEngine* engine, std::size_t gui_pending);

}  // namespace velanto
