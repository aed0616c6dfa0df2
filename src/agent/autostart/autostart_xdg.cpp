#include "agent/autostart/autostart_xdg.h"

#include "agent/autostart/entry_file.h"
#include "agent/files/app_paths.h"

namespace velanto {

std::filesystem::path xdg_autostart_dir(const std::string& config_home, const std::filesystem::path& home) {
    const std::filesystem::path base(std::u8string(config_home.begin(), config_home.end()));
    // Desktops ignore a relative XDG_CONFIG_HOME; so do we.
    return (base.is_absolute() ? base : home / ".config") / "autostart";
}

std::optional<std::string> desktop_exec(const std::string& program) {
    std::string quoted = "\"";
    for (const char c : program) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
        // Inside the quotes these four take a backslash; a percent sign would start a field code.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The string escapes come on top of the quoting: each backslash is written twice, a tab as \t.
    std::string value;
    for (const char c : quoted) {
        if (c == '\t') {
            value += "\\t";
            continue;
        }
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::string XdgAutostart::enable(const std::filesystem::path& program) {
    const auto exec = desktop_exec(path_text(program));
    if (!exec) return "程序路径含有控制字符：" + path_text(program);
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Velanto agent\n"
        "Name[zh_CN]=弦汐 Velanto 被控端\n"
        "Exec=" + *exec + "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return write_entry_file(file_, entry);
}

std::string XdgAutostart::disable() { return remove_entry_file(file_); }

std::string XdgAutostart::where() const { return path_text(file_); }

}  // namespace velanto
