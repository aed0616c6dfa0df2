#include "gui/style/constants.h"

namespace velanto {

std::string command_text(std::string_view command) {
    if (command == "play") return "起播";
    if (command == "pause") return "暂停";
    if (command == "test") return "测试";
    return {};
}

std::string preset_address(std::string_view name) {
    for (const auto& [preset, address] : SERVER_PRESETS)
        if (preset == name) return std::string(address);
    return {};
}

}  // namespace velanto
