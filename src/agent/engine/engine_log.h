#pragma once
// The log line of each engine event, apart from the engine so that every line can be checked.

#include <string>

#include "agent/engine/engine_events.h"
#include "agent/log/logsetup.h"

namespace velanto {

struct EventLine {
    LogLevel level;
    std::string text;
};

// What the engine logs for `event` before the owner sees it. Server text is cut to a length a
// line can show.
EventLine event_line(const EngineEvent& event);

}  // namespace velanto
