/*
 * Tests the engine first: a null or unconnected one gives true whatever `pending` says.
 */
#include "agent/session/safety_window.h"

#include "agent/engine/engine.h"

namespace velanto {

bool safety_window(const AgentEngine* engine, std::size_t pending) {
    if (!engine || !engine->connected()) return true;
    if (engine->ready()) return false;
    if (engine->has_pending_fires()) return false;
    return pending == 0;
}

}  // namespace velanto
