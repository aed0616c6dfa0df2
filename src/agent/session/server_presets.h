#pragma once
// The servers the join form offers by name, and the choice of an address of one's own.

#include <string>
#include <string_view>
#include <utility>

namespace velanto {

// The drop-down's presets, in display order: name -> server address.
inline constexpr std::pair<std::string_view, std::string_view> SERVER_PRESETS[] = {
    {"线路1（默认）", "https://cue.velanto.net:8443"},
};
inline constexpr char DEFAULT_PRESET[] = "线路1（默认）";
inline constexpr char CHOICE_CUSTOM[] = "自定义";

// The preset's address, or empty when `name` is no preset.
std::string preset_address(std::string_view name);

}  // namespace velanto
