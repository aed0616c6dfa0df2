/*
 * Turns a command name into its Chinese label by exact, case-sensitive comparison.
 */
#include "gui/style/constants.h"

namespace velanto {

std::string command_text(std::string_view command) {
    if (command == "play") return "起播";
    if (command == "pause") return "暂停";
    if (command == "test") return "测试";
    return {};
}

}  // namespace velanto
