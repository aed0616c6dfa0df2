/*
 * Finds a preset by exact name; CHOICE_CUSTOM matches none and yields empty text.
 */
#include "agent/session/server_presets.h"

namespace velanto {

std::string preset_address(std::string_view name) {
    for (const auto& [preset, address] : SERVER_PRESETS)
        if (preset == name) return std::string(address);
    return {};
}

}  // namespace velanto
