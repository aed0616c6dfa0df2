/*
 * Keeps the log-in entry as one registry value, reached through the injected calls. Failures come
 * back prefixed with the value's full location.
 */
#include "agent/autostart/autostart_runkey.h"

#include "agent/files/app_paths.h"

namespace velanto {

std::optional<std::string> run_key_command(const std::string& program) {
    for (const char c : program)
        if (c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    return "\"" + program + "\"";
}

std::string RunKeyAutostart::enable(const std::filesystem::path& program) {
    const auto command = run_key_command(path_text(program));
    if (!command) return "程序路径不能放入启动项：" + path_text(program);
    if (std::string failed = calls_.set_value(RUN_VALUE_NAME, *command); !failed.empty()) return where() + ": " + failed;
    return {};
}

std::string RunKeyAutostart::disable() {
    if (std::string failed = calls_.delete_value(RUN_VALUE_NAME); !failed.empty()) return where() + ": " + failed;
    return {};
}

std::string RunKeyAutostart::where() const {
    return std::string("HKEY_CURRENT_USER\\") + RUN_KEY_PATH + "\\" + RUN_VALUE_NAME;
}

}  // namespace velanto
