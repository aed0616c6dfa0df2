/*
 * Decides by early returns: without a connected engine, commands still in the window's countdown
 * do not matter.
 */
#include "gui/app/safety_window.h"

#include "agent/engine/engine.h"

namespace velanto {

bool safety_window(const AgentEngine* engine, std::size_t gui_pending) {
    if (!engine || !engine->connected()) return true;
    if (engine->ready()) return false;
    if (engine->has_pending_fires()) return false;
    return gui_pending == 0;
}

}  // namespace velanto
